#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/Directories.h"
#include "platform/NamedObjects.h"
#include "tests/support/TestSupport.h"

TEST(PosixDirectories, DefaultsAndEnvironment)
{
    unsetenv("VELQUIST_WINDOWS_DIR");
    unsetenv("TOLVEX_RUN_DIR");
    std::string dir;
    ASSERT_TRUE(platform::WindowsDirectory(dir));
    EXPECT_EQ(dir, "/etc");
    EXPECT_EQ(platform::RunDirectory(), "/run/tolvex");
    setenv("VELQUIST_WINDOWS_DIR", "/tmp/wd", 1);
    setenv("TOLVEX_RUN_DIR", "/tmp/rd", 1);
    ASSERT_TRUE(platform::WindowsDirectory(dir));
    EXPECT_EQ(dir, "/tmp/wd");
    EXPECT_EQ(platform::RunDirectory(), "/tmp/rd");
    platform::SetRunDirectoryOverride("/tmp/set"); // the setter wins over the variable
    EXPECT_EQ(platform::RunDirectory(), "/tmp/set");
    platform::SetRunDirectoryOverride("");
    unsetenv("VELQUIST_WINDOWS_DIR");
    unsetenv("TOLVEX_RUN_DIR");
}

TEST(PosixNamedObjects, ReadOnlyMappingCannotBeMadeWritable)
{
    std::string run = suite::test::ScratchDir("ro-map");
    platform::SetRunDirectoryOverride(run);
    platform::NamedMapping server, client;
    ASSERT_EQ(server.Create("QarnCallBackArea", 4), platform::CreateResult::Created);
    ASSERT_EQ(client.Open("QarnCallBackArea", 4), platform::OpenResult::Ok);
    EXPECT_FALSE(client.IsWritable());
    EXPECT_EQ(client.WritableData(), nullptr);
    // The file behind the client's view was opened read-only: the kernel
    // refuses to make the shared page writable.
    long page = sysconf(_SC_PAGESIZE);
    void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(client.Data()) & ~(page - 1));
    errno = 0;
    EXPECT_NE(mprotect(start, static_cast<size_t>(page), PROT_READ | PROT_WRITE), 0);
    EXPECT_EQ(errno, EACCES);
    // The server's writes are seen.
    static_cast<unsigned char*>(server.WritableData())[0] = 7;
    EXPECT_EQ(static_cast<const unsigned char*>(client.Data())[0], 7);
    platform::SetRunDirectoryOverride("");
}

TEST(PosixNamedObjects, SquattedOrOpenFoldersAreRefused)
{
    std::string run = suite::test::ScratchDir("squat");
    platform::SetRunDirectoryOverride(run);
    // A file that others could write is not trusted by a client.
    platform::NamedEvent server;
    ASSERT_EQ(server.Create("SmartCardInsertedEvent"), platform::CreateResult::Created);
    ASSERT_EQ(chmod((run + "/SmartCardInsertedEvent").c_str(), 0666), 0);
    platform::NamedEvent client;
    EXPECT_EQ(client.Open("SmartCardInsertedEvent"), platform::OpenResult::Failed);
    // A run directory everyone may write is refused on both sides.
    ASSERT_EQ(chmod(run.c_str(), 0777), 0);
    platform::NamedEvent other;
    EXPECT_EQ(other.Create("SmartCardRemovedEvent"), platform::CreateResult::Failed);
    EXPECT_EQ(client.Open("SmartCardInsertedEvent"), platform::OpenResult::Failed);
    ASSERT_EQ(chmod(run.c_str(), 0755), 0);
    // Names cannot leave the folder.
    EXPECT_EQ(other.Create("../escape"), platform::CreateResult::Failed);
    EXPECT_EQ(other.Create(".hidden"), platform::CreateResult::Failed);
    platform::SetRunDirectoryOverride("");
}

namespace {

// Child: prints nothing, answers 0 when the Windows directory is /etc although
// VELQUIST_WINDOWS_DIR names another folder.
suite::test::ChildRegistrar windowsDir("windows-dir", [](const std::vector<std::string>&) {
    std::string dir;
    return platform::WindowsDirectory(dir) && dir == "/etc" ? 0 : 1;
});

} // namespace

TEST(PosixDirectories, AProgramWithMoreRightsThanItsCallerIgnoresTheVariable)
{
    // A set-user-id program: started by an account (real id) but running as
    // another (effective id).  The caller's VELQUIST_WINDOWS_DIR must not choose
    // the folder of its base configuration.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can start a program with a real id other than its effective one";
    const std::string self = suite::test::SelfPath();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("VELQUIST_WINDOWS_DIR", "/tmp/chosen-by-the-caller", 1);
        if (::setresuid(65534, 0, 0) != 0)
            ::_exit(77);
        ::execl(self.c_str(), self.c_str(), "--child=windows-dir", static_cast<char*>(nullptr));
        ::_exit(78);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "this system does not let the test change its real id";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
