#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "platform/Directories.h"
#include "platform/FileReadLoop.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

namespace {
std::string ReadBinary(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
} // namespace

TEST(Files, AtomicWriteReplacesTheWholeFileAndLeavesNoTemporary)
{
    std::string dir = suite::test::ScratchDir("atomic");
    std::string path = platform::JoinPath(dir, "velquist.ini");
    std::string first = "[A]\r\nkey=1\r\n";
    ASSERT_TRUE(platform::WriteFileAtomically(path, first.data(), first.size()));
    EXPECT_EQ(ReadBinary(path), first);
    std::string second(100000, 'x');
    ASSERT_TRUE(platform::WriteFileAtomically(path, second.data(), second.size()));
    EXPECT_EQ(ReadBinary(path), second);
    ASSERT_TRUE(platform::WriteFileAtomically(path, "", 0));
    EXPECT_EQ(ReadBinary(path), "");
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    // A folder that does not exist: refused, nothing made.
    EXPECT_FALSE(platform::WriteFileAtomically(platform::JoinPath(dir, "missing/x.ini"), "a", 1));
    EXPECT_FALSE(platform::WriteFileAtomically(dir, "a", 1)); // a directory in the file's place
}

TEST(Files, AppendTextAddsToTheEnd)
{
    std::string path = platform::JoinPath(suite::test::ScratchDir("append"), "trace.log");
    ASSERT_TRUE(platform::AppendTextToFile(path, "one\n"));
    ASSERT_TRUE(platform::AppendTextToFile(path, "two"));
    std::string text = ReadBinary(path);
    EXPECT_TRUE(text == "one\ntwo" || text == "one\r\ntwo") << text;
    EXPECT_FALSE(platform::AppendTextToFile("", "x"));
}

TEST(Files, PathsAndDirectoryOverrides)
{
    std::string scratch = suite::test::ScratchDir("dirs");
    EXPECT_TRUE(platform::IsAbsolutePath(scratch));
    EXPECT_FALSE(platform::IsAbsolutePath("velquist.ini"));
    EXPECT_FALSE(platform::IsAbsolutePath("sub/velquist.ini"));
    EXPECT_FALSE(platform::IsAbsolutePath(""));
    std::string joined = platform::JoinPath("folder", "name");
    EXPECT_TRUE(joined == "folder/name" || joined == "folder\\name") << joined;
    EXPECT_EQ(platform::JoinPath(joined.substr(0, 7), "name"), joined); // no double separator

    std::string defaultDir;
    ASSERT_TRUE(platform::WindowsDirectory(defaultDir));
    EXPECT_FALSE(defaultDir.empty());
    platform::SetWindowsDirectoryOverride(scratch);
    std::string moved;
    ASSERT_TRUE(platform::WindowsDirectory(moved));
    EXPECT_EQ(moved, scratch);
    platform::SetWindowsDirectoryOverride("");
    ASSERT_TRUE(platform::WindowsDirectory(moved));
    EXPECT_EQ(moved, defaultDir);

    std::string run = platform::RunDirectory();
    platform::SetRunDirectoryOverride(scratch);
    EXPECT_EQ(platform::RunDirectory(), scratch);
    platform::SetRunDirectoryOverride("");
    EXPECT_EQ(platform::RunDirectory(), run);
}

namespace {

// ReadRegularFile into a string.
platform::FileReadStatus ReadWhole(const std::string& path, std::size_t limit, std::string& out)
{
    out.clear();
    return platform::ReadRegularFile(path, limit, [&out](std::size_t n) {
        out.resize(n);
        return reinterpret_cast<std::uint8_t*>(out.data());
    });
}

void WriteBinary(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

} // namespace

TEST(Files, ReadRegularFileTellsAMissingFileFromOneThatIsNoFile)
{
    const std::string dir = suite::test::ScratchDir("read-regular");
    const std::string text = "0123456789";
    WriteBinary(platform::JoinPath(dir, "ten"), text);
    WriteBinary(platform::JoinPath(dir, "empty"), "");
    const std::string big(100000, 'b');
    WriteBinary(platform::JoinPath(dir, "big"), big);
    std::filesystem::create_directories(platform::JoinPath(dir, "folder.p12"));
    using S = platform::FileReadStatus;
    const struct {
        const char* name;
        std::size_t limit;
        S status;
        std::string contents;
    } cases[] = {
        {"ten", 1000, S::Read, text},
        {"ten", 10, S::Read, text},        // the limit itself is allowed
        {"ten", 9, S::TooLarge, ""},
        {"empty", 1000, S::Read, ""},
        {"big", 1 << 20, S::Read, big},
        {"none", 1000, S::Missing, ""},
        {"no-folder/none", 1000, S::Missing, ""},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(ReadWhole(platform::JoinPath(dir, c.name), c.limit, out), c.status) << c.name << " " << c.limit;
        if (c.status == S::Read) {
            EXPECT_EQ(out, c.contents) << c.name;
        }
    }
    // A folder in the file's place is there and is no file: never "missing".
    std::string out;
    const S folder = ReadWhole(platform::JoinPath(dir, "folder.p12"), 1000, out);
    EXPECT_TRUE(folder == S::NotRegular || folder == S::Failed) << static_cast<int>(folder);
    // A buffer the caller refuses is a failure, not a short read.
    EXPECT_EQ(platform::ReadRegularFile(platform::JoinPath(dir, "ten"), 1000, [](std::size_t) { return nullptr; }),
              S::Failed);
}

// The loop behind ReadRegularFile, with a file whose size changes between
// the size being asked and the reading: it grows (within the limit and past
// it), shrinks, or the read fails half way.
TEST(Files, ReadToEndFollowsAFileThatChangesWhileItIsRead)
{
    using S = platform::FileReadStatus;
    const struct {
        std::size_t said;     // the size the file had when asked
        std::size_t actual;   // the bytes it gives
        std::size_t limit;
        std::size_t failAt;   // the read fails once this many bytes are read (0: never)
        S status;
    } cases[] = {
        {10, 10, 100, 0, S::Read},
        {0, 5000, 10000, 0, S::Read},      // grown from empty: the buffer grows with it
        {10, 9000, 10000, 0, S::Read},
        {10, 10000, 10000, 0, S::Read},    // grown to the limit itself
        {10, 10001, 10000, 0, S::TooLarge},
        {100, 40, 1000, 0, S::Read},       // shrunk: cut to what was read
        {100, 100, 1000, 50, S::Failed},
        {10, 5000, 10000, 4000, S::Failed},
    };
    for (const auto& c : cases) {
        std::string source(c.actual, '\0');
        for (std::size_t i = 0; i < source.size(); ++i)
            source[i] = static_cast<char>('a' + i % 26);
        std::size_t at = 0;
        std::string out;
        const S status = platform::ReadToEnd(
            c.said, c.limit,
            [&out](std::size_t n) {
                out.resize(n);
                return reinterpret_cast<std::uint8_t*>(out.data());
            },
            [&](std::uint8_t* buffer, std::size_t room, std::size_t& got) {
                if (c.failAt != 0 && at >= c.failAt)
                    return false;
                // A few bytes at a time, as a pipe-like source would give them.
                got = std::min({room, source.size() - at, std::size_t{700}});
                std::copy_n(source.data() + at, got, buffer);
                at += got;
                return true;
            });
        EXPECT_EQ(status, c.status) << c.said << " " << c.actual << " " << c.limit;
        if (status == S::Read) {
            EXPECT_EQ(out, source) << c.said << " " << c.actual;
        }
    }
}

namespace {

// The name WriteFileAtomically gives its copy of `name`, made by process `pid`.
std::string CopyName(const std::string& name, unsigned long pid, int counter)
{
#ifdef _WIN32
    return name + ".tmp" + std::to_string(pid) + "." + std::to_string(counter) + ".123456";
#else
    return name + ".tmp" + std::to_string(pid) + "." + std::to_string(counter) + "aB3xYz";
#endif
}

// The process id of a program that has ended.
unsigned long EndedProcessId()
{
    platform::ChildProcess child;
    EXPECT_TRUE(child.Start(suite::test::SelfPath(), {"--child=files-exit"}));
    int code = -1;
    EXPECT_TRUE(child.Wait(30000, code));
    return child.Id();
}

suite::test::ChildRegistrar exiter("files-exit", [](const std::vector<std::string>&) { return 0; });

std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(Files, StaleRewriteCopiesOfTheFileAloneAreRemoved)
{
    const std::string dir = suite::test::ScratchDir("stale-copies");
    const std::string file = platform::JoinPath(dir, "key.p12");
    WriteBinary(file, "key");
    const unsigned long ended = EndedProcessId();
    const std::string stale1 = CopyName("key.p12", ended, 0), stale2 = CopyName("key.p12", ended, 17);
    // Names that are not this file's copies: another file's, other suffixes.
    const std::vector<std::string> others = {
        "key.p12",
        CopyName("other.p12", ended, 0),
        CopyName("key.p12x", ended, 0),
        "key.p12.tmp",
        "key.p12.tmp" + std::to_string(ended),
        "key.p12.tmpx" + std::to_string(ended) + ".0aB3xYz",
        CopyName("key.p12", ended, 0) + ".bak",
        "key.p12.bak",
    };
    for (const std::string& name : others)
        WriteBinary(platform::JoinPath(dir, name), "other");
    WriteBinary(platform::JoinPath(dir, stale1), "stale key");
    WriteBinary(platform::JoinPath(dir, stale2), "");
    platform::RemoveStaleRewriteCopies(file);
    std::vector<std::string> expected = others;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir), expected);
    // A missing file or folder is no fault.
    platform::RemoveStaleRewriteCopies(platform::JoinPath(dir, "none/x.p12"));
    platform::RemoveStaleRewriteCopies("");
}

namespace {

// Runs until killed: a live process whose id a copy's name may carry.
suite::test::ChildRegistrar sleeper("files-sleep", [](const std::vector<std::string>&) {
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    return 0;
});

} // namespace

TEST(Files, CopiesOfLiveWritersStay)
{
    const std::string dir = suite::test::ScratchDir("live-copies");
    const std::string file = platform::JoinPath(dir, "key.p12");
    WriteBinary(file, "key");
    platform::ChildProcess live;
    ASSERT_TRUE(live.Start(suite::test::SelfPath(), {"--child=files-sleep"}));
    const std::string ours = CopyName("key.p12", platform::CurrentProcessId(), 3);
    const std::string theirs = CopyName("key.p12", live.Id(), 4);
    WriteBinary(platform::JoinPath(dir, ours), "being written");
    WriteBinary(platform::JoinPath(dir, theirs), "being written");
#ifndef _WIN32
    // A writer holds a lock on its copy until the copy has become the file.
    const int heldOurs = ::open(platform::JoinPath(dir, ours).c_str(), O_RDONLY);
    const int heldTheirs = ::open(platform::JoinPath(dir, theirs).c_str(), O_RDONLY);
    ASSERT_EQ(::flock(heldOurs, LOCK_EX), 0);
    ASSERT_EQ(::flock(heldTheirs, LOCK_EX), 0);
#endif
    platform::RemoveStaleRewriteCopies(file);
    std::vector<std::string> expected = {"key.p12", ours, theirs};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir), expected);
#ifndef _WIN32
    ::close(heldOurs);
    ::close(heldTheirs);
#endif
    // Its writer gone, the copy is stale.
    live.Kill();
    int code = 0;
    ASSERT_TRUE(live.Wait(30000, code));
    platform::RemoveStaleRewriteCopies(file);
    expected = {"key.p12"};
#ifdef _WIN32
    expected.push_back(ours); // this process is alive: its copy stays
    std::sort(expected.begin(), expected.end());
#endif
    EXPECT_EQ(Names(dir), expected);
}

TEST(Files, ACleanerNeverTakesTheCopyOfARewriteInProgress)
{
    // One thread rewrites the file while another opens it again and again (a
    // second program starting on the same token): every rewrite succeeds.
    const std::string dir = suite::test::ScratchDir("cleaner-race");
    const std::string file = platform::JoinPath(dir, "key.p12");
    WriteBinary(file, "key");
    std::atomic<bool> done{false};
    std::thread cleaner([&] {
        while (!done)
            platform::RemoveStaleRewriteCopies(file);
    });
    const std::string data(4096, 'k');
    int failed = 0;
    for (int i = 0; i < 150; ++i)
        failed += platform::WriteFileAtomically(file, data.data(), data.size()) ? 0 : 1;
    done = true;
    cleaner.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(Names(dir), std::vector<std::string>{"key.p12"});
}

TEST(Files, ACopyLeftInAFolderLookedThroughBeforeIsFound)
{
    // Many tokens in one folder have it looked through once; a copy left there
    // later is still found at the next open.
    const std::string dir = suite::test::ScratchDir("stale-later");
    const std::string file = platform::JoinPath(dir, "key.p12");
    WriteBinary(file, "key");
    std::error_code unchanged; // Windows keeps no such record and may refuse the change
    std::filesystem::last_write_time(dir, std::filesystem::last_write_time(dir) - std::chrono::hours(1), unchanged);
    platform::RemoveStaleRewriteCopies(file);
    platform::RemoveStaleRewriteCopies(platform::JoinPath(dir, "other.p12"));
    const std::string stale = CopyName("key.p12", EndedProcessId(), 5);
    WriteBinary(platform::JoinPath(dir, stale), "stale key");
    platform::RemoveStaleRewriteCopies(file);
    EXPECT_EQ(Names(dir), std::vector<std::string>{"key.p12"});
}
