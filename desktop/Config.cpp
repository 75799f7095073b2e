#include "desktop/Config.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace desktop {

int LeadingNumber(const char* text) {
  unsigned value = 0;
  for (const char* p = text; p && *p >= '0' && *p <= '9'; ++p) value = value * 10u + unsigned(*p - '0');
  return int(value);
}

size_t NextSectionInFile(const char* path, char* buffer, size_t size, long* position) {
  if (!buffer || size == 0 || !position) return 0;
  buffer[0] = '\0';
  FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  size_t found = 0;
  if (std::fseek(f, *position, SEEK_SET) == 0) {
    bool lineStart = true;
    int c;
    while (found == 0 && (c = std::getc(f)) != EOF) {
      ++*position;
      if (c == '[' && lineStart) {
        size_t n = 0;
        while ((c = std::getc(f)) != EOF) {
          ++*position;
          if (c == ']') break;
          if (n + 1 < size) buffer[n++] = char(c);
        }
        buffer[n] = '\0';
        if (c == EOF) break;  // an unterminated name is no section
        found = n;
        lineStart = false;
        continue;
      }
      lineStart = c == '\r' || c == '\n';
    }
  }
  std::fclose(f);
  if (found == 0) buffer[0] = '\0';
  return found;
}

#ifdef _WIN32

namespace {

std::string theBaseFile = CONFIG_BASE_FILE;
ConfigWriteHook theWriteHook = nullptr;

bool IsFull(const std::string& path) {
  return (path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) ||
         (path.size() > 1 && path[0] == '\\' && path[1] == '\\');
}

std::string ConfFileEntry() {
  char buf[261] = {};
  GetPrivateProfileStringA(CONFIG_BASE_SECTION, "ConfFile", "", buf, sizeof buf, theBaseFile.c_str());
  return buf;
}

}  // namespace

void SetConfigBaseFile(const char* path) { theBaseFile = path && *path ? path : CONFIG_BASE_FILE; }
void SetConfigWriteHook(ConfigWriteHook hook) { theWriteHook = hook; }

std::string ConfigFilePath() {
  std::string name = ConfFileEntry();
  if (name.empty() || IsFull(name)) return name;
  char dir[MAX_PATH + 1] = {};
  UINT n = GetWindowsDirectoryA(dir, MAX_PATH);
  if (n == 0 || n > MAX_PATH) return std::string();
  return std::string(dir) + "\\" + name;
}

}  // namespace desktop

size_t ConfigGetString(const char* section, const char* key, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = '\0';
  const DWORD room = size > 0x7FFFFFFF ? 0x7FFFFFFF : DWORD(size);
  const std::string conf = desktop::ConfFileEntry();
  if (!conf.empty()) {
    DWORD n = GetPrivateProfileStringA(section, key, "", buffer, room, conf.c_str());
    if (n) return n;
  }
  return GetPrivateProfileStringA(section, key, "", buffer, room, desktop::theBaseFile.c_str());
}

size_t ConfigGetInt(const char* section, const char* key, int* value) {
  char buf[32];
  size_t n = ConfigGetString(section, key, buf, sizeof buf);
  if (n && value) *value = desktop::LeadingNumber(buf);
  return n;
}

bool ConfigSetString(const char* section, const char* key, const char* value) {
  const std::string path = desktop::ConfigFilePath();
  if (path.empty() || !section || !key) return false;
  const size_t slash = path.find_last_of("\\/");
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  char temp[MAX_PATH + 1] = {};
  // A new, uniquely named file in the same folder, so the rename stays on one volume.
  if (!GetTempFileNameA(folder.c_str(), "vqi", 0, temp)) return false;
  bool ok = true;
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
    ok = CopyFileA(path.c_str(), temp, FALSE) != 0;
  else
    ok = true;  // the first write creates the file
  ok = ok && WritePrivateProfileStringA(section, key, value, temp) != 0;
  // Flush the profile cache of the copy before it is renamed.
  WritePrivateProfileStringA(nullptr, nullptr, nullptr, temp);
  if (ok && desktop::theWriteHook) ok = desktop::theWriteHook(temp);
  ok = ok && MoveFileExA(temp, path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!ok) {
    DeleteFileA(temp);
    return false;
  }
  // Other readers of the file see the change at once.
  WritePrivateProfileStringA(nullptr, nullptr, nullptr, path.c_str());
  return true;
}

bool ConfigSetInt(const char* section, const char* key, int value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d", value);
  return ConfigSetString(section, key, buf);
}

size_t ConfigNextSection(char* buffer, size_t size, long* position) {
  const std::string path = desktop::ConfigFilePath();
  if (path.empty()) {
    if (buffer && size) buffer[0] = '\0';
    return 0;
  }
  return desktop::NextSectionInFile(path.c_str(), buffer, size, position);
}

#else

}  // namespace desktop

#endif
