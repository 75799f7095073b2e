/*
 * Small wrappers over the C string functions, working on zero-terminated bytes. The copying ones
 * trust the caller for room in the destination, while the duplicating ones allocate it.
 */
#include "desktop/StringHelpers.h"

#include <cstring>

char* StrCopy(char* dest, const char* src) {
  // memmove allows overlap, so text can be shifted within its own buffer; the added 1 carries the
  // terminator.
  std::memmove(dest, src, std::strlen(src) + 1);
  return dest;
}

char* StrAppend(char* dest, const char* src) {
  StrCopy(dest + std::strlen(dest), src);
  return dest;
}

size_t StrLength(const char* text) { return text ? std::strlen(text) : 0; }

int StrCompare(const char* a, const char* b) {
  size_t la = StrLength(a), lb = StrLength(b);
  // The result tells equal from different and gives no sort order. A null pointer counts as an
  // empty text.
  if (la != lb) return -1;
  return la == 0 ? 0 : std::memcmp(a, b, la);
}

static char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

int StrCompareNoCaseN(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return -1;
    // Both texts end here, so nothing behind the terminators is read.
    if (a[i] == '\0') return 0;
  }
  return 0;
}

const char* StrFind(const char* text, const char* part) { return std::strstr(text, part); }

const char* StrFindLastChar(const char* text, char c) { return std::strrchr(text, c); }

void RemoveChar(char* text, char c) {
  // Compacts in place: w never overtakes r, so "a-b-c" without '-' becomes "abc".
  char* w = text;
  for (const char* r = text; *r; ++r)
    if (*r != c) *w++ = *r;
  *w = '\0';
}

size_t DuplicateString(const char* text, char** out) {
  if (!text) return 0;
  size_t n = std::strlen(text);
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n + 1);
  *out = copy;
  return n;
}

size_t CopyString(const char* text, char** out) { return DuplicateString(text, out); }
