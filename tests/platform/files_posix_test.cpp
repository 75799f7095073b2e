// Files on Linux: what is no regular file is refused without blocking, an
// unreadable file is not a missing one, the permissions of new and rewritten
// files, and the copies a killed rewrite leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Files.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Unprivileged.h"

namespace {

namespace fs = std::filesystem;
using S = platform::FileReadStatus;

platform::FileReadStatus ReadWhole(const std::string& path, std::string& out)
{
    out.clear();
    return platform::ReadRegularFile(path, 1 << 20, [&out](std::size_t n) {
        out.resize(n);
        return reinterpret_cast<std::uint8_t*>(out.data());
    });
}

void WriteBinary(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

unsigned Mode(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

// Child: reads the path (and takes its rewrite lock), after giving root up
// when asked; the exit code is the status read, 10 + the status when the lock
// was granted on something that is no file.
suite::test::ChildRegistrar reader("files-read", [](const std::vector<std::string>& args) {
    if (args.size() > 1 && args[1] == "unprivileged" && !suite::test::DropPrivileges())
        return suite::test::kCannotDropPrivileges;
    std::string out;
    const S status = ReadWhole(args.at(0), out);
    platform::FileRewriteLock lock;
    if (status == S::NotRegular && lock.Acquire(args.at(0)))
        return 10 + static_cast<int>(status);
    return static_cast<int>(status);
});

// Runs the reader child on the path; -1 when it is still blocked after 10 s.
int ReadInChild(const std::string& path, const char* mode = "")
{
    platform::ChildProcess child;
    EXPECT_TRUE(child.Start(suite::test::SelfPath(), {"--child=files-read", path, mode}));
    int code = -1;
    if (!child.Wait(10000, code)) {
        child.Kill();
        child.Wait(10000, code);
        return -1;
    }
    return code;
}

} // namespace

TEST(PosixFiles, WhatIsNoRegularFileIsRefusedAtOnce)
{
    const std::string dir = suite::test::ScratchDir("no-regular");
    const std::string fifo = dir + "/fifo.p12";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = dir + "/zero.p12";
    fs::create_symlink("/dev/zero", zero);
    // A FIFO with a writer that never writes still blocks a plain read.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    for (const std::string& path : {fifo, zero, std::string("/dev/null"), dir}) {
        EXPECT_EQ(ReadInChild(path), static_cast<int>(S::NotRegular)) << path;
    }
    ::close(writer);
    EXPECT_EQ(ReadInChild(fifo), static_cast<int>(S::NotRegular)) << "a FIFO without a writer";
}

TEST(PosixFiles, AFileThatCannotBeReadIsNotMissing)
{
    const std::string dir = suite::test::ScratchDir("unreadable");
    const std::string path = dir + "/key.p12";
    WriteBinary(path, "secret key");
    ASSERT_TRUE(suite::test::GiveToUnprivileged(path));
    ASSERT_EQ(::chmod(path.c_str(), 0200), 0); // its owner may write it, not read it
    const int code = ReadInChild(path, "unprivileged");
    if (code == suite::test::kCannotDropPrivileges)
        GTEST_SKIP() << "this system does not let the test give root up";
    EXPECT_EQ(code, static_cast<int>(S::Failed));
    // A folder on the way that the account may not enter: also there, not missing.
    // No one may enter it (run without root, the child is the folder's owner);
    // it is opened again afterwards so that the scratch folder can be removed.
    const std::string closed = dir + "/closed";
    fs::create_directories(closed);
    WriteBinary(closed + "/key.p12", "secret key");
    ASSERT_EQ(::chmod(closed.c_str(), 0000), 0);
    EXPECT_EQ(ReadInChild(closed + "/key.p12", "unprivileged"), static_cast<int>(S::Failed));
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    // What does not exist is missing for everyone.
    EXPECT_EQ(ReadInChild(dir + "/none.p12", "unprivileged"), static_cast<int>(S::Missing));
}

TEST(PosixFiles, NewFilesAreTheOwnersAndRewritesKeepTheirMode)
{
    const std::string dir = suite::test::ScratchDir("modes");
    const mode_t saved = ::umask(0);
    for (const mode_t mask : {0000, 0022, 0077}) {
        ::umask(mask);
        SCOPED_TRACE(mask);
        const std::string fresh = dir + "/new" + std::to_string(mask) + ".p12";
        ASSERT_TRUE(platform::WriteFileAtomically(fresh, "key", 3));
        EXPECT_EQ(Mode(fresh), 0600u);
        for (const unsigned mode : {0600u, 0640u, 0644u, 0400u}) {
            const std::string old = dir + "/old" + std::to_string(mask) + "-" + std::to_string(mode) + ".p12";
            WriteBinary(old, "old");
            ASSERT_EQ(::chmod(old.c_str(), mode), 0);
            ASSERT_TRUE(platform::WriteFileAtomically(old, "new key", 7));
            EXPECT_EQ(Mode(old), mode) << std::oct << mode;
            std::string out;
            ASSERT_EQ(ReadWhole(old, out), S::Read);
            EXPECT_EQ(out, "new key");
        }
    }
    ::umask(saved);
}

TEST(PosixFiles, TheCopyIsTheOwnersWhileItIsWritten)
{
    const std::string dir = suite::test::ScratchDir("copy-mode");
    const std::string path = dir + "/key.p12";
    WriteBinary(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM), 0);
    const std::string data(1 << 16, 'k');
    ASSERT_TRUE(platform::WriteFileAtomically(path, data.data(), data.size()));
    EXPECT_EQ(Mode(path), 0644u);
    // The events on the copy, in order: it is made (0600), filled, and only then
    // given the old file's mode, just before it is renamed over the file.
    std::map<std::string, std::string> events;
    alignas(inotify_event) char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            const std::string name = e->len ? e->name : "";
            if (name != "key.p12") {
                char kind = (e->mask & IN_CREATE) ? 'c' : (e->mask & IN_MODIFY) ? 'w' : (e->mask & IN_ATTRIB) ? 'a' : 'r';
                std::string& seen = events[name];
                if (seen.empty() || seen.back() != kind)
                    seen += kind;
            }
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    ASSERT_EQ(events.size(), 1u);
    const std::string& order = events.begin()->second;
    EXPECT_EQ(order.substr(0, 2), "cw") << order << " (c made, w written, a mode changed, r renamed)";
    EXPECT_EQ(order.find('a'), order.rfind('a')) << order;
    EXPECT_GT(order.find('a'), order.find('w')) << order;
}

namespace {

// Child: rewrites the file with a few MiB until it is killed.
suite::test::ChildRegistrar rewriter("files-rewrite", [](const std::vector<std::string>& args) {
    const std::string data(std::size_t{4} << 20, 'k');
    WriteBinary(args.at(0) + ".started", "");
    for (;;)
        if (!platform::WriteFileAtomically(args.at(0), data.data(), data.size()))
            return 3;
});

} // namespace

TEST(PosixFiles, ARewriteKilledMidwayLeavesAStaleCopyThatTheNextOpenRemoves)
{
    const std::string dir = suite::test::ScratchDir("killed-rewrite");
    const std::string path = dir + "/key.p12";
    WriteBinary(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    std::mt19937 random(4711);
    int left = 0;
    for (int round = 0; round < 12; ++round) {
        platform::ChildProcess child;
        fs::remove(path + ".started");
        ASSERT_TRUE(child.Start(suite::test::SelfPath(), {"--child=files-rewrite", path}));
        for (int wait = 0; wait < 1000 && !fs::exists(path + ".started"); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 60));
        child.Kill();
        int code = 0;
        ASSERT_TRUE(child.Wait(30000, code));
        fs::remove(path + ".started");
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name == "key.p12")
                continue;
            ++left;
            // A copy is the owner's until it is complete.
            if (fs::file_size(e.path()) < (std::size_t{4} << 20)) {
                EXPECT_EQ(Mode(e.path().string()), 0600u) << name;
            }
        }
        platform::RemoveStaleRewriteCopies(path);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"key.p12"}) << "round " << round;
        EXPECT_EQ(Mode(path), 0644u);
    }
    // Most kills land while a copy is being written.
    EXPECT_GT(left, 0);
}
