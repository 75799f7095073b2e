// The help URL and the browser command line: a HelpBase or topic that would leave
// the command line's quoting is refused.
#include "desktop/Help.h"

#include "desktop/Config.h"
#include "tests/desktop/DesktopTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace desktop;

// The result carries its own quotes, so it can be put on a command line as one argument. A null
// topic drops the "&topic=" part, and an empty base gives an empty string instead of a URL.
TEST(Help, UrlEndsWithTheTopicAndAQuote) {
  EXPECT_EQ(BuildHelpUrl("http://help.example/h.htm", "ChangingPIN"),
            "\"http://help.example/h.htm?context=Velquist_Ondrel_Online_Help&topic=ChangingPIN\"");
  EXPECT_EQ(BuildHelpUrl("C:\\Help\\h.htm", nullptr),
            "\"C:\\Help\\h.htm?context=Velquist_Ondrel_Online_Help\"");
  EXPECT_EQ(BuildHelpUrl("", "x"), "");
}

TEST(Help, TextThatWouldLeaveTheQuotesIsRefused) {
  // A double quote would end the quoted argument early and let the rest pass as browser switches.
  // The others are control characters: newline, tab and DEL. Each text is tried both as base and
  // as topic, and refusal is an empty string.
  const char* bad[] = {"a\" --remote-debugging", "a\nb", "a\tb", "\x7f"};
  for (const char* b : bad) {
    EXPECT_EQ(BuildHelpUrl(b, "ChangingPIN"), "") << b;
    EXPECT_EQ(BuildHelpUrl("http://h/", b), "") << b;
  }
}

TEST(Help, BrowserCommandIsCutAtThePlaceholder) {
  // The command is cut where %1 begins, together with a quote in front of it, and then a blank and
  // the URL are added. As the blank before %1 stays, -nohome "%1" gives two blanks before U. The
  // URL needs no quotes from the command because it brings its own.
  struct { const char* command; const char* line; const char* program; } cases[] = {
      {"\"C:\\Program Files\\B\\b.exe\" -nohome \"%1\"", "\"C:\\Program Files\\B\\b.exe\" -nohome  U",
       "C:\\Program Files\\B\\b.exe"},
      {"C:\\b.exe %1", "C:\\b.exe  U", "C:\\b.exe"},
      {"C:\\b.exe -new", "C:\\b.exe -new U", "C:\\b.exe"},  // no %1: blank and URL appended
  };
  for (auto& c : cases) {
    EXPECT_EQ(BuildBrowserCommandLine(c.command, "U"), c.line);
    // A quoted program path runs to the closing quote and may contain blanks; an unquoted one ends
    // at the first blank.
    EXPECT_EQ(CommandLineProgram(c.command), c.program);
  }
  EXPECT_EQ(CommandLineProgram("\"unterminated"), "");
}

#ifdef _WIN32

namespace {

std::string Windows(const std::string& path) { return desktop_test::WindowsPath(path); }

// Writes the default value of a key, which is the one with a null name, and creates the key if
// needed. The size counts the terminator, as REG_SZ requires. A failed assertion leaves only this
// helper, not the SetUp that called it.
void SetDefault(const char* subkey, const std::string& value) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, subkey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 DWORD(value.size() + 1));
  RegCloseKey(key);
}

// The stub browser registered for ".htm" under HKEY_CLASSES_ROOT (Wine's view of it does
// not include the user's own classes); it logs its command line.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string base = std::string(SUITE_TEST_TMP_DIR) + "/help_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    log_ = base + ".log";
    std::remove(log_.c_str());
    // Set in this process's environment, which the browser started from here inherits; that is how
    // the stub learns where to log.
    SetEnvironmentVariableA("STUB_BROWSER_LOG", log_.c_str());
    stub_ = Windows(STUB_BROWSER_PATH);
    // The lookup has two steps: the extension names a class, and the class's open command names
    // the program.
    SetDefault(".htm", "VelquistTest.htm");
    SetDefault("VelquistTest.htm\\shell\\open\\command",
               "\"" + stub_ + "\" -new \"%1\"");
    ini_ = Windows(base + ".ini");
    desktop::SetConfigBaseFile(ini_.c_str());
  }
  void TearDown() override {
    RegDeleteTreeA(HKEY_CLASSES_ROOT, "VelquistTest.htm");
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ".htm");
    desktop::SetConfigBaseFile(nullptr);
  }
  void HelpBase(const std::string& value) {
    // Each call replaces the whole file, so only the latest HelpBase counts. The stream closes at
    // the end of the statement, before the setting is read.
    std::ofstream(ini_, std::ios::binary) << "[Options]\r\nHelpBase=" << value << "\r\n";
  }
  // The logged command lines, after waiting up to 20 s for the first of them.
  std::vector<std::string> Lines(bool wait) {
    std::vector<std::string> out;
    // 200 rounds of 100 ms make the 20 seconds; without wait there is a single look. The file is
    // opened anew in each round because the browser runs as a separate process and may not have
    // created it yet.
    for (int i = 0; i < (wait ? 200 : 1); ++i) {
      std::ifstream in(log_);
      std::string line;
      while (std::getline(in, line)) out.push_back(line);
      if (!out.empty() || !wait) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
  }
  std::string log_, stub_, ini_;
};

TEST_F(BrowserTest, ShowHelpTopicStartsTheRegisteredBrowserWithTheQuotedUrl) {
  HelpBase("http://help.example/vq/index.htm");
  EXPECT_TRUE(desktop::IsHelpAvailable());
  desktop::ShowHelpTopic("ChangingPIN");
  auto lines = Lines(true);
  ASSERT_EQ(lines.size(), 1u);
  const std::string tail = "?context=Velquist_Ondrel_Online_Help&topic=ChangingPIN\"";
  // Two blanks follow -new: one from the registered command and one added before the URL.
  EXPECT_EQ(lines[0], "\"" + stub_ + "\" -new  \"http://help.example/vq/index.htm" + tail) << lines[0];
}

TEST_F(BrowserTest, AHelpBaseThatWouldLeaveTheQuotesStartsNothing) {
  // The quote after the slash would close the URL and turn the rest into a switch for the browser.
  HelpBase("http://help.example/\" --user-data-dir=C:\\x");
  desktop::ShowHelpTopic("ChangingPIN");
  desktop::ShowHelpTopic("a\" b");
  // An empty base means that there is no help, so the call after it must start nothing either.
  HelpBase("");
  EXPECT_FALSE(desktop::IsHelpAvailable());
  desktop::ShowHelpTopic("ChangingPIN");
  // A good one afterwards shows that the stub would have logged the others.
  HelpBase("http://h/i.htm");
  desktop::ShowHelpTopic(nullptr);
  auto lines = Lines(true);
  // Four calls were made, but only the last may leave a line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"http://h/i.htm?context=Velquist_Ondrel_Online_Help\""), std::string::npos)
      << lines[0];
}

TEST(RegQueryExpandString, ExpandsExpandableValuesAndKeepsTheBufferOnAMissingValue) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\VelquistTest", 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char value[] = "%SystemRoot%\\x";
  // Stored as REG_EXPAND_SZ, with %SystemRoot% still unexpanded; sizeof includes the terminator.
  RegSetValueExA(key, "Path", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value), sizeof value);
  RegCloseKey(key);
  char buf[MAX_PATH] = "kept";
  // A missing value under an existing key returns 0 just like a found one and leaves the buffer
  // alone. A caller can therefore put its default there first, but cannot tell the two apart by
  // the result. Only a missing key gives an error.
  EXPECT_EQ(desktop::RegQueryExpandString(HKEY_CURRENT_USER, "Software\\VelquistTest", "None", buf,
                                          sizeof buf),
            0);
  EXPECT_STREQ(buf, "kept");
  EXPECT_EQ(desktop::RegQueryExpandString(HKEY_CURRENT_USER, "Software\\VelquistTest", "Path", buf,
                                          sizeof buf),
            0);
  char root[MAX_PATH];
  GetEnvironmentVariableA("SystemRoot", root, sizeof root);
  EXPECT_EQ(std::string(buf), std::string(root) + "\\x");
  EXPECT_EQ(desktop::RegQueryExpandString(HKEY_CURRENT_USER, "Software\\NoSuchVelquistKey", nullptr,
                                          buf, sizeof buf),
            ERROR_FILE_NOT_FOUND);
  RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\VelquistTest");
}

}  // namespace

#endif
