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
// Starts the program registered for ".htm" (HKEY_CLASSES_ROOT) with the URL in place
// of its "%1"; true when the process started.
bool OpenInBrowser(const char* url);
// True when [Options] HelpBase is not empty.
bool IsHelpAvailable();
// Opens the help URL of the topic (NULL or "" for the start page) in the browser;
// nothing without a HelpBase or when HelpBase or topic cannot be quoted.
void ShowHelpTopic(const char* topic);
#endif

}  // namespace desktop

#ifdef _WIN32
#include <windows.h>
namespace desktop {
// Reads a string value (valueName NULL: the default value) into buffer; a REG_EXPAND_SZ
// value has its environment variables expanded when the expansion fits.  0, or the
// error of opening the key; a value that cannot be read leaves the buffer as it was.
LONG RegQueryExpandString(HKEY root, const char* subkey, const char* valueName, char* buffer,
                          DWORD size);
}  // namespace desktop
#endif

#endif
