#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Directories.h"
#include "platform/Files.h"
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
