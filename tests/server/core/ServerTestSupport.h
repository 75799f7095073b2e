// Helpers of the card-server tests.
#pragma once

#include <string>

#include "platform/Environment.h"
#include "tests/support/TestSupport.h"

namespace tolvex_test {

// Points the card server's run directory (socket, instance guard, events) at a
// fresh scratch folder, for this process and the children it starts.
inline std::string UseScratchRunDirectory(const std::string& hint)
{
    std::string dir = suite::test::ScratchDir(hint);
    platform::SetEnvironment("TOLVEX_RUN_DIR", dir.c_str());
    return dir;
}

} // namespace tolvex_test
