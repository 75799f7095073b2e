// The desktop configuration: reads with the base-file fallback, ConfigGetInt's digits,
// writes to the ConfFile file only through a temporary copy renamed over it, an
// interrupted write, and the section scan.
#include "desktop/Config.h"
#include "tests/desktop/DesktopTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Checks how configuration entries are read, written and scanned, using small files made for the
// running test. The two section tests work on one file each and run on every platform; the tests
// under _WIN32 share a fixture that writes a base file, whose ConfFile entry names a second file,
// and registers the base file with SetConfigBaseFile. Each of those tests calls the Config
// functions and then compares the answers, the bytes on disk and the folder's contents. The base
// file and the write hook are process-wide, so TearDown clears both.
[[maybe_unused]] std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Puts the name of the running test into the path, so that tests do not share files. It reads
// current_test_info, so it may only be called while a test or its SetUp runs.
std::string TestFile(const char* suffix) {
  return std::string(SUITE_TEST_TMP_DIR) + "/config_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
}

TEST(ConfigSections, NamesStartLinesAreCutToTheBufferAndEmptyOnesAreSkipped) {
  const std::string path = TestFile(".ini");
  // The text mixes the line ends: "[Options]" follows a lone carriage return and must still be
  // found, while "[x]" and "[y]" stand inside lines, "[]" is empty and the last name has no
  // closing bracket.
  WriteText(path, "[Slot1000]\r\nName=a [x] b\n[]\nK=[y]\r[Options]\nHelpBase=h\n[unterminated");
  // Room for 7 characters and the terminator, so "Slot1000" comes back as "Slot100" and "Options"
  // just fits.
  char name[8];
  long pos = 0;
  std::vector<std::string> names;
  size_t n;
  while ((n = desktop::NextSectionInFile(path.c_str(), name, sizeof name, &pos)) != 0) {
    EXPECT_EQ(n, std::string(name).size());
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Slot100", "Options"}));
  EXPECT_EQ(name[0], '\0');
  pos = 19;  // the start of a scan counts as a line start, here at the "[x]" inside a line
  EXPECT_EQ(desktop::NextSectionInFile(path.c_str(), name, sizeof name, &pos), 1u);
  EXPECT_STREQ(name, "x");
  // The scan goes on behind the closing bracket: "[x]" starts at 19 and is 3 characters long.
  EXPECT_EQ(pos, 22);
  EXPECT_EQ(desktop::NextSectionInFile((path + ".missing").c_str(), name, sizeof name, &pos), 0u);
}

TEST(ConfigSections, LeadingDigitsMakeTheNumber) {
  struct {
    const char* text;
    // Reading stops at the first character that is not a digit; a sign or a blank in front already
    // stops it, which gives 0.
    int value;
  } cases[] = {{"12abc", 12}, {"-5", 0}, {"+5", 0}, {" 7", 0}, {"0042", 42}, {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(desktop::LeadingNumber(c.text), c.value) << c.text;
}

#ifdef _WIN32

std::string Windows(const std::string& path) { return desktop_test::WindowsPath(path); }

// A base file naming a ConfFile, both in the test's own folder.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = Windows(TestFile(""));
    CreateDirectoryA(dir_.c_str(), nullptr);
    base_ = dir_ + "\\base.ini";
    conf_ = dir_ + "\\velquist.ini";
    // Each key stands for one case: A is in both files, Empty has a value only in the base file
    // although the other file names it, and OnlyBase is missing from the other file.
    WriteText(base_, "[Velquist Ondrel Base]\r\nConfFile=" + conf_ +
                         "\r\n[Options]\r\nA=base\r\nEmpty=frombase\r\nOnlyBase=b\r\n");
    WriteText(conf_, "[Options]\r\nA=conf\r\nEmpty=\r\nNum=12abc\r\nNeg=-5\r\n");
    desktop::SetConfigBaseFile(base_.c_str());
  }
  // Without this the next test would still read this test's files or have its writes stopped by
  // the hook.
  void TearDown() override {
    desktop::SetConfigBaseFile(nullptr);
    desktop::SetConfigWriteHook(nullptr);
  }
  // The files in the folder, to see that no temporary copy is left behind.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir_ + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
      if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) out.push_back(fd.cFileName);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return out;
  }
  std::string dir_, base_, conf_;
};

TEST_F(ConfigTest, ReadsFallBackToTheBaseFileForMissingAndEmptyKeys) {
  struct {
    const char* key;
    const char* value;
  } cases[] = {{"A", "conf"}, {"Empty", "frombase"}, {"OnlyBase", "b"}, {"Missing", ""}};
  for (const auto& c : cases) {
    // The buffer starts as "x", so the Missing case shows that it is emptied and not left alone.
    char buf[64] = "x";
    EXPECT_EQ(ConfigGetString("Options", c.key, buf, sizeof buf), std::string(c.value).size()) << c.key;
    EXPECT_STREQ(buf, c.value) << c.key;
  }
  int v = 77;
  // The answer is the length of the text, 5 for "12abc", while the number goes to v.
  EXPECT_EQ(ConfigGetInt("Options", "Num", &v), 5u);
  EXPECT_EQ(v, 12);
  EXPECT_EQ(ConfigGetInt("Options", "Neg", &v), 2u);
  EXPECT_EQ(v, 0);
  v = 77;
  EXPECT_EQ(ConfigGetInt("Options", "Missing", &v), 0u);
  EXPECT_EQ(v, 77) << "a missing key keeps the caller's default";
}

TEST_F(ConfigTest, WritesGoToTheConfFileThroughARenamedCopy) {
  ASSERT_TRUE(ConfigSetString("Options", "HelpBase", "http://h/x.htm"));
  ASSERT_TRUE(ConfigSetInt("Slot1000", "Type", -3));
  const std::string text = ReadText(conf_);
  EXPECT_NE(text.find("HelpBase=http://h/x.htm"), std::string::npos) << text;
  EXPECT_NE(text.find("[Slot1000]"), std::string::npos) << text;
  EXPECT_NE(text.find("A=conf"), std::string::npos) << "the other entries stay";
  char buf[64];
  EXPECT_EQ(ConfigGetString("Options", "HelpBase", buf, sizeof buf), 14u) << "seen at once";
  int v = 0;
  ConfigGetInt("Slot1000", "Type", &v);
  EXPECT_EQ(v, 0) << "no sign is read";
  EXPECT_EQ(ReadText(base_).find("HelpBase"), std::string::npos) << "the base file is not written";
  std::vector<std::string> files = Files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"base.ini", "velquist.ini"}));

  // A ConfFile that does not exist yet is made by the first write.
  DeleteFileA(conf_.c_str());
  ASSERT_TRUE(ConfigSetString("Options", "A", "new"));
  EXPECT_EQ(ReadText(conf_), "[Options]\r\nA=new\r\n");

  // Without a ConfFile entry nothing is written, even though the base file is writable.
  WriteText(base_, "[Options]\r\nA=base\r\n");
  EXPECT_FALSE(ConfigSetString("Options", "A", "x"));
  EXPECT_FALSE(ConfigSetInt("Options", "N", 1));
  EXPECT_EQ(ReadText(base_), "[Options]\r\nA=base\r\n");
  EXPECT_EQ(ConfigGetString("Options", "A", buf, sizeof buf), 4u) << "reads use the base file";
}

// Globals, because the hook is a lambda without captures and has no other way to hand over what it
// saw.
std::string theConfDuringWrite, theCopyDuringWrite, theConfPath;

TEST_F(ConfigTest, AWriteInterruptedAfterTheCopyLeavesTheFileIntact) {
  const std::string before = ReadText(conf_);
  theConfPath = conf_;
  // The hook sees the finished copy while the file itself is still untouched.
  desktop::SetConfigWriteHook([](const char* temp) {
    theCopyDuringWrite = ReadText(temp);
    theConfDuringWrite = ReadText(theConfPath);
    // Answering false ends the write before the copy replaces the file.
    return false;
  });
  EXPECT_FALSE(ConfigSetString("Options", "A", "changed"));
  EXPECT_NE(theCopyDuringWrite.find("A=changed"), std::string::npos) << theCopyDuringWrite;
  EXPECT_NE(theCopyDuringWrite.find("Num=12abc"), std::string::npos);
  EXPECT_EQ(theConfDuringWrite, before);
  EXPECT_EQ(ReadText(conf_), before);
  std::vector<std::string> files = Files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"base.ini", "velquist.ini"})) << "the copy is removed";
  char buf[64];
  ConfigGetString("Options", "A", buf, sizeof buf);
  EXPECT_STREQ(buf, "conf");
}

TEST_F(ConfigTest, SectionsAreScannedInTheConfFile) {
  WriteText(conf_, "[Slot1000]\r\nx=1\r\n[SLOT2]\r\n");
  char name[8];
  long pos = 0;
  EXPECT_EQ(ConfigNextSection(name, sizeof name, &pos), 7u);
  EXPECT_STREQ(name, "Slot100");
  EXPECT_EQ(ConfigNextSection(name, sizeof name, &pos), 5u);
  EXPECT_STREQ(name, "SLOT2");
  EXPECT_EQ(ConfigNextSection(name, sizeof name, &pos), 0u);
}

#endif

}  // namespace
