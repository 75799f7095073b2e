// The card server's request record and function codes live in the protocol
// header that the server, the PKCS#11 library's client and the tools share.
#pragma once

#include "common/IpcProtocol.h"
