// The slot description of a software-token slot: the token file's path,
// shortened in the middle to fit a blank-padded field.
#pragma once

#include <cstddef>

#include "pkcs11.h"

// Fills `width` bytes with blanks, then writes the path; a longer path keeps
// its drive or root prefix, "..." and the part of its end that starts at a
// separator.
void ShortenSlotDescription(const char* path, CK_UTF8CHAR* description, std::size_t width);
