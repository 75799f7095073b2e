// String routines shared by the desktop programs and the language library.
#ifndef DESKTOP_STRINGHELPERS_H
#define DESKTOP_STRINGHELPERS_H

#include <cstddef>

char* StrCopy(char* dest, const char* src);
char* StrAppend(char* dest, const char* src);
size_t StrLength(const char* text);
// 0 when both have the same length and bytes; -1 for different lengths, else non-zero.
int StrCompare(const char* a, const char* b);
// 0 when the first n characters are equal (ASCII letters without case), -1 otherwise.
int StrCompareNoCaseN(const char* a, const char* b, size_t n);
const char* StrFind(const char* text, const char* part);
const char* StrFindLastChar(const char* text, char c);
void RemoveChar(char* text, char c);
// A new copy (delete[] by the caller); NULL text gives 0 and leaves out untouched.
size_t DuplicateString(const char* text, char** out);
size_t CopyString(const char* text, char** out);

#endif
