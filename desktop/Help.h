// Online help: the help URL and the browser's command line.
#ifndef DESKTOP_HELP_H
#define DESKTOP_HELP_H

#include <string>

namespace desktop {

// True when the text can stand inside the double quotes of a command line: no quote
// and no control character.
bool IsQuotableText(const char* text);

// The quoted help URL: '"' HelpBase "?context=Velquist_Ondrel_Online_Help" ["&topic=" topic]
// '"'.  Empty when the HelpBase is empty or when HelpBase or topic would leave the quotes.
std::string BuildHelpUrl(const char* helpBase, const char* topic);

// The browser's command cut at "\"%1\"" (or "%1", or its end) followed by " " and the URL.
std::string BuildBrowserCommandLine(const std::string& command, const std::string& url);

// The program a command line starts: the quoted first word, or the text up to the
// first blank.  Given to CreateProcess as the application name, so that an unquoted
// path with blanks does not start some other program.
std::string CommandLineProgram(const std::string& command);

#ifdef _WIN32
bool OpenInBrowser(const char* url);
#endif

}  // namespace desktop

#endif
