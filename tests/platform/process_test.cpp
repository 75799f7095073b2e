/*
 * Runs the test program again as a child that ends with a requested code, checks that Wait hands
 * back that code, and checks that starting a missing program fails.
 */
#include <gtest/gtest.h>

#include "platform/Process.h"
#include "tests/support/TestSupport.h"

namespace {
suite::test::ChildRegistrar exitWith("exit-with", [](const std::vector<std::string>& args) {
    return args.empty() ? 1 : std::stoi(args[0]);
});
}

TEST(ChildProcess, ReportsTheChildsExitCode)
{
    for (int code : {0, 3, 42}) {
        platform::ChildProcess child;
        ASSERT_TRUE(child.Start(suite::test::SelfPath(), {"--child=exit-with", std::to_string(code)}));
        // No case uses -1, so a Wait that left the variable alone would fail.
        int exitCode = -1;
        ASSERT_TRUE(child.Wait(30000, exitCode));
        EXPECT_EQ(exitCode, code);
    }
}

TEST(ChildProcess, StartOfAMissingProgramFails)
{
    platform::ChildProcess child;
    EXPECT_FALSE(child.Start(suite::test::ScratchDir("missing") + "/no-such-program", {}));
}
