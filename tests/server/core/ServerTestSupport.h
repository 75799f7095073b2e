// Helpers of the card-server tests.
#pragma once

#include <cstdlib>
#include <string>

#include "tests/support/TestSupport.h"

namespace tolvex_test {

// Points the card server's run directory (socket, lock file, events) at a
// fresh scratch folder, for this process and the children it starts.
inline std::string UseScratchRunDirectory(const std::string& hint)
{
    std::string dir = suite::test::ScratchDir(hint);
    auto* setting = new std::string("TOLVEX_RUN_DIR=" + dir); // putenv keeps the pointer
    ::putenv(setting->data());
    return dir;
}

} // namespace tolvex_test
