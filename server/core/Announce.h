// How the card server reports progress: to the console when it runs with
// "-v", and to the trace log when tracing is on.  The text is always passed to
// the trace as an argument, never as its format.
#pragma once

#include <string>

void SetAnnounceConsole(bool on);
bool AnnounceConsole();

void Announce(const std::string& text);
// Writes a text to the console only, when there is one (for lines that their
// writer traces itself).
void AnnounceConsoleText(const char* text);

// printf-style formatting for the announced texts (callers pass literals).
std::string AnnounceFormat(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
