// Checked access to a request's data area (CDataArea, CAreaSecret) and the
// layouts of the areas live in the protocol header that the server, the
// PKCS#11 library's client and the tools share.
#pragma once

#include "common/IpcProtocol.h"
