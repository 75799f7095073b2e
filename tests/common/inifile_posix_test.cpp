/*
 * Checks that a rewrite stopped by a file size limit reports kWriteFailed and leaves the old bytes
 * in place; a child process takes the limit so that it does not bind the test runner.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include "common/IniFile.h"
#include "platform/Process.h"
#include "tests/common/IniTestSupport.h"

namespace {

// Child: with files limited to 600 bytes, rewrites a longer file.  Exit code:
// the SetString result.
suite::test::ChildRegistrar limited("ini-limited-writer", [](const std::vector<std::string>& args) {
    // By default SIGXFSZ ends the process. Ignored, the write fails with an error instead and
    // SetString can return its code.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {600, 600};
    setrlimit(RLIMIT_FSIZE, &limit);
    CIniFile f;
    if (f.Open(args.at(0).c_str(), "r+b") != ini::kOk)
        return 99;
    return f.SetString("Big", "Key", "new value");
});

} // namespace

TEST(IniFilePosix, AFailedWriteLeavesTheOldFileIntact)
{
    std::string path = suite::test::ScratchDir("ini-full") + "/velquist.ini";
    // The filler brings the file to 2018 bytes, so a full rewrite cannot fit into 600.
    std::string original = "[Big]\r\nKey=old\r\n" + std::string(2000, ';') + "\r\n";
    initest::WriteBinary(path, original);
    platform::ChildProcess child;
    ASSERT_TRUE(child.Start(suite::test::SelfPath(), {"--child=ini-limited-writer", path}));
    int code = -1;
    ASSERT_TRUE(child.Wait(30000, code));
    EXPECT_EQ(code, ini::kWriteFailed);
    EXPECT_EQ(initest::ReadBinary(path), original);
}
