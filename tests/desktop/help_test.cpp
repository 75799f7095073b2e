// The help URL and the browser command line: a HelpBase or topic that would leave
// the command line's quoting is refused.
#include "desktop/Help.h"

#include <gtest/gtest.h>

using namespace desktop;

TEST(Help, UrlEndsWithTheTopicAndAQuote) {
  EXPECT_EQ(BuildHelpUrl("http://help.example/h.htm", "ChangingPIN"),
            "\"http://help.example/h.htm?context=Velquist_Ondrel_Online_Help&topic=ChangingPIN\"");
  EXPECT_EQ(BuildHelpUrl("C:\\Help\\h.htm", nullptr),
            "\"C:\\Help\\h.htm?context=Velquist_Ondrel_Online_Help\"");
  EXPECT_EQ(BuildHelpUrl("", "x"), "");
}

TEST(Help, TextThatWouldLeaveTheQuotesIsRefused) {
  const char* bad[] = {"a\" --remote-debugging", "a\nb", "a\tb", "\x7f"};
  for (const char* b : bad) {
    EXPECT_EQ(BuildHelpUrl(b, "ChangingPIN"), "") << b;
    EXPECT_EQ(BuildHelpUrl("http://h/", b), "") << b;
  }
}

TEST(Help, BrowserCommandIsCutAtThePlaceholder) {
  struct { const char* command; const char* line; const char* program; } cases[] = {
      {"\"C:\\Program Files\\B\\b.exe\" -nohome \"%1\"", "\"C:\\Program Files\\B\\b.exe\" -nohome  U",
       "C:\\Program Files\\B\\b.exe"},
      {"C:\\b.exe %1", "C:\\b.exe  U", "C:\\b.exe"},
      {"C:\\b.exe -new", "C:\\b.exe -new U", "C:\\b.exe"},  // no %1: blank and URL appended
  };
  for (auto& c : cases) {
    EXPECT_EQ(BuildBrowserCommandLine(c.command, "U"), c.line);
    EXPECT_EQ(CommandLineProgram(c.command), c.program);
  }
  EXPECT_EQ(CommandLineProgram("\"unterminated"), "");
}
