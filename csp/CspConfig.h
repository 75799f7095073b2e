// The provider's reads and writes of the suite's configuration through the Windows
// profile functions: the file that [Velquist Ondrel Base] "ConfFile" of the Windows
// directory's velquist.ini names, with the base file behind it for missing keys.
// Kept here until the desktop programs' shared configuration helpers stand.
#ifndef CSP_CSPCONFIG_H
#define CSP_CSPCONFIG_H

#include <cstddef>

namespace csp {

// Characters read (0: not found or empty).
size_t ConfigGetString(const char* section, const char* key, char* buffer, size_t size);
// Characters read; *value is written only when something was read (leading digits).
size_t ConfigGetInt(const char* section, const char* key, int* value);
// Writes to the ConfFile file only, through a temporary copy renamed over it.
bool ConfigSetString(const char* section, const char* key, const char* value);
// The ConfFile path of the base file, or 0.
size_t ConfigFilePath(char* buffer, size_t size);

// Code-page conversions into a caller's buffer (terminated); the length written, 0 on
// failure or when the text does not fit.  The intermediate UTF-16 copy is wiped.
size_t Utf8ToAnsi(const char* text, char* out, size_t size);
size_t AnsiToUtf8(const char* text, char* out, size_t size);

} // namespace csp

#endif
