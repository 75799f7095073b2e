// Text conversions between the ANSI code page, UTF-16 and UTF-8.  PKCS#11 labels and
// PINs are UTF-8: a PIN typed into a dialog (ANSI) goes through AnsiToUtf8 before it
// reaches the library, and labels come back through Utf8ToAnsi.  Windows only.
#ifndef DESKTOP_CODEPAGE_H
#define DESKTOP_CODEPAGE_H

#include <cstddef>

#ifdef _WIN32

// False only on Windows 95 (asked once and kept).
bool SupportsUtf8();
// Each converter allocates its output with new[] (the caller deletes it with delete[]).
// The output holds max(input length, 256) units plus a terminator; a conversion that
// needs more fails.  Failure: 0 and *out = NULL.
size_t MultiByteToUtf16(unsigned codePage, const char* text, wchar_t** out);
size_t Utf16ToMultiByte(unsigned codePage, const wchar_t* text, char** out);
// Through UTF-16; 0 and *out untouched when the first step gives nothing (so an empty
// text gives 0 and no buffer).
size_t Utf8ToAnsi(const char* text, char** out);
size_t AnsiToUtf8(const char* text, char** out);

#endif

#endif
