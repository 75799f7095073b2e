// The desktop programs' configuration: velquist.ini through the Windows profile
// functions.  The base file "velquist.ini" in the Windows directory names the file in
// use in [Velquist Ondrel Base] "ConfFile"; reads fall back to the base file, writes go
// to the ConfFile file only.  A write goes to a temporary copy in the same folder that
// is then renamed over the file, so an interrupted write leaves the file as it was.
#ifndef DESKTOP_CONFIG_H
#define DESKTOP_CONFIG_H

#include <cstddef>
#include <string>

#define CONFIG_BASE_FILE "velquist.ini"
#define CONFIG_BASE_SECTION "Velquist Ondrel Base"

// Characters read (0: not found or empty in both files).
size_t ConfigGetString(const char* section, const char* key, char* buffer, size_t size);
// Characters read; *value becomes the leading decimal digits' number (0 when the value
// does not start with a digit) and is left alone when nothing was read.
size_t ConfigGetInt(const char* section, const char* key, int* value);
// True when written to the ConfFile file; false without a ConfFile entry.
bool ConfigSetString(const char* section, const char* key, const char* value);
bool ConfigSetInt(const char* section, const char* key, int value);
// The next section name of the ConfFile file from byte *position on (advanced past
// what was read), cut to size - 1 characters; 0 when there is none.
size_t ConfigNextSection(char* buffer, size_t size, long* position);

namespace desktop {

// The number formed by the text's leading decimal digits; 0 when it has none.
int LeadingNumber(const char* text);
// Scans an open file from *position for the next "[name]" at a line start.
size_t NextSectionInFile(const char* path, char* buffer, size_t size, long* position);

// The ConfFile file (empty without an entry), as the profile functions find it: a
// name that is not a full path lies in the Windows directory.
std::string ConfigFilePath();

// For tests: the base file (default CONFIG_BASE_FILE in the Windows directory), and a
// step run after the temporary copy has been written and before it replaces the file;
// answering false abandons the write as an interruption would.
void SetConfigBaseFile(const char* path);
using ConfigWriteHook = bool (*)(const char* temporaryPath);
void SetConfigWriteHook(ConfigWriteHook hook);

}  // namespace desktop

#endif
