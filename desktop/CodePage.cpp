/*
 * Converts text between code pages by way of UTF-16, into buffers that the caller receives and
 * deletes. Utf8ToAnsi and AnsiToUtf8 go through Convert, which runs the two converters in turn and
 * wipes the UTF-16 copy afterwards. Both converters pass their code page through
 * EffectiveCodePage, which relies on the cached answer of SupportsUtf8.
 */
#include "desktop/CodePage.h"

#ifdef _WIN32
#include <windows.h>

#include <cstring>
#include <cwchar>

bool SupportsUtf8() {
  // Computed without a lock: two threads computing it get the same answer.
  static int cached = -1;
  if (cached < 0) {
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    BOOL ok = GetVersionExA(&v);
#pragma GCC diagnostic pop
    // When the version query fails the answer is true, so UTF-8 is assumed.
    cached = !(ok && v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS && v.dwMajorVersion == 4 &&
               v.dwMinorVersion == 0);
  }
  return cached != 0;
}

// Without UTF-8 support both steps of Utf8ToAnsi use the ANSI code page, so its input is read as
// ANSI.
static unsigned EffectiveCodePage(unsigned codePage) {
  return codePage == CP_UTF8 && !SupportsUtf8() ? CP_ACP : codePage;
}

size_t MultiByteToUtf16(unsigned codePage, const char* text, wchar_t** out) {
  if (!out) return 0;
  *out = nullptr;
  if (!text) return 0;
  const size_t length = std::strlen(text);
  const size_t room = length > 256 ? length : 256;
  if (room > 0x7FFFFFFE) return 0;
  wchar_t* buf = new wchar_t[room + 1];
  // The length leaves out the terminator, so n does too and one is added below; an empty text
  // makes the call fail.
  int n = MultiByteToWideChar(EffectiveCodePage(codePage), 0, text, int(length), buf, int(room));
  if (n <= 0) {
    delete[] buf;
    return 0;
  }
  buf[n] = L'\0';
  *out = buf;
  return size_t(n);
}

size_t Utf16ToMultiByte(unsigned codePage, const wchar_t* text, char** out) {
  if (!out) return 0;
  *out = nullptr;
  if (!text) return 0;
  const size_t length = std::wcslen(text);
  // One UTF-16 unit can need three bytes in UTF-8: 100 euro signs need 300, exceed the room of 256
  // and fail.
  const size_t room = length > 256 ? length : 256;
  if (room > 0x7FFFFFFE) return 0;
  char* buf = new char[room + 1];
  int n = WideCharToMultiByte(EffectiveCodePage(codePage), 0, text, int(length), buf, int(room), nullptr,
                              nullptr);
  if (n <= 0) {
    delete[] buf;
    return 0;
  }
  buf[n] = '\0';
  *out = buf;
  return size_t(n);
}

static size_t Convert(unsigned from, unsigned to, const char* text, char** out) {
  wchar_t* wide = nullptr;
  if (!out || MultiByteToUtf16(from, text, &wide) == 0) return 0;
  size_t n = Utf16ToMultiByte(to, wide, out);
  // The text may be a PIN: the intermediate copy does not stay in freed memory.
  SecureZeroMemory(wide, std::wcslen(wide) * sizeof(wchar_t));
  delete[] wide;
  return n;
}

size_t Utf8ToAnsi(const char* text, char** out) { return Convert(CP_UTF8, CP_ACP, text, out); }
size_t AnsiToUtf8(const char* text, char** out) { return Convert(CP_ACP, CP_UTF8, text, out); }

#endif
