// A discovery probe: CReader::Create for an address without a name, on a
// thread of its own, given up when it does not end in time.  The thread keeps
// its own record, so a probe that hangs in a reader library is left behind
// without holding anything the caller needs; it is never killed.
#pragma once

#include <chrono>
#include <memory>

#include "pkcs11.h"
#include "server/readers/Reader.h"

// The reader the probe made (null for none), its rc, and whether it was given up.
std::unique_ptr<CReader> ProbeReader(ReaderAddress address, std::uint32_t baud, std::chrono::milliseconds limit,
                                     CK_RV& rc, bool& abandoned);
