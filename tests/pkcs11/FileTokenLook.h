// For tests that change a file token's file from outside.
#pragma once

#include <chrono>
#include <thread>

#include "pkcs11/TokenFile.h"

// A file token's present answer stands for CTokenFile::kPresenceTrustNs
// (by a coarse clock, which may add a tick of up to about 16 ms) before it
// looks at its file again.  After this wait the next call looks.
inline void AwaitNextPresenceLook()
{
    std::this_thread::sleep_for(std::chrono::nanoseconds(CTokenFile::kPresenceTrustNs) + std::chrono::milliseconds(20));
}
