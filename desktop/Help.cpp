/*
 * Opens help pages in the user's browser and, separately, reads strings from the registry.
 * ShowHelpTopic takes HelpBase from the configuration, BuildHelpUrl joins it with the topic inside
 * quotes, and OpenInBrowser finds the program registered for ".htm" and starts it with that URL.
 * Base and topic are checked before they are joined, because a quote in either would end the
 * argument early on the command line.
 */
#include "desktop/Help.h"

#include "desktop/Config.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace desktop {

bool IsQuotableText(const char* text) {
  // Read as unsigned, so bytes from 0x80 up are not taken for control characters. A null text
  // passes, which lets BuildHelpUrl accept a null topic.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; ++p)
    if (*p == '"' || *p < 0x20 || *p == 0x7F) return false;
  return true;
}

std::string BuildHelpUrl(const char* helpBase, const char* topic) {
  if (!helpBase || !*helpBase || !IsQuotableText(helpBase) || !IsQuotableText(topic))
    return std::string();
  std::string url = "\"";
  url += helpBase;
  url += "?context=Velquist_Ondrel_Online_Help";
  if (topic && *topic) {
    url += "&topic=";
    url += topic;
  }
  url += '"';
  return url;
}

std::string BuildBrowserCommandLine(const std::string& command, const std::string& url) {
  // The quoted form is tried first so that its opening quote is cut off too, since the URL brings
  // its own quotes. Anything after the placeholder is dropped: from b.exe "%1" -x just b.exe and
  // the URL remain.
  size_t cut = command.find("\"%1\"");
  if (cut == std::string::npos) cut = command.find("%1");
  std::string line = cut == std::string::npos ? command : command.substr(0, cut);
  return line + " " + url;
}

std::string CommandLineProgram(const std::string& command) {
  size_t start = command.find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  // For "C:\b.exe" -x the quotes are at 0 and 9, which gives the 8 characters between them.
  // Without a closing quote the result is empty and OpenInBrowser gives up.
  if (command[start] == '"') {
    size_t end = command.find('"', start + 1);
    return end == std::string::npos ? std::string() : command.substr(start + 1, end - start - 1);
  }
  size_t end = command.find_first_of(" \t", start);
  return command.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

#ifdef _WIN32
static bool ReadDefaultValue(const char* subkey, char* buf, DWORD size) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subkey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  // One byte is held back for the terminator; a value that does not fit makes the read fail
  // instead of being cut.
  DWORD type = 0, len = size - 1;
  LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &len);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return false;
  buf[len < size ? len : size - 1] = '\0';
  return true;
}

bool OpenInBrowser(const char* url) {
  if (!url) return false;
  char buf[521] = {};
  if (!ReadDefaultValue(".htm", buf, 520)) return false;
  // The default value of ".htm" names the class whose open command is wanted. The key is built
  // before buf is reused for that command.
  std::string key = std::string(buf) + "\\shell\\open\\command";
  if (!ReadDefaultValue(key.c_str(), buf, 520)) return false;
  // The URL is inserted as given, so the caller must supply it already quoted.
  std::string line = BuildBrowserCommandLine(buf, url);
  std::string program = CommandLineProgram(buf);
  if (program.empty()) return false;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(program.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi))
    return false;
  // Closing the handles does not end the browser; it only gives up this process's references to
  // it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

bool IsHelpAvailable() {
  char base[261];
  return ConfigGetString("Options", "HelpBase", base, sizeof base) != 0;
}

void ShowHelpTopic(const char* topic) {
  char base[261];
  if (ConfigGetString("Options", "HelpBase", base, sizeof base) == 0) return;
  const std::string url = BuildHelpUrl(base, topic);
  if (!url.empty()) OpenInBrowser(url.c_str());
}
#endif

}  // namespace desktop

#ifdef _WIN32
LONG desktop::RegQueryExpandString(HKEY root, const char* subkey, const char* valueName, char* buffer,
                          DWORD size) {
  HKEY key;
  LONG rc = RegOpenKeyExA(root, subkey, 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) return rc;
  if (buffer && size) {
    DWORD type = 0, len = size;
    if (RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &len) ==
        ERROR_SUCCESS) {
      // The value need not be terminated in the registry.
      buffer[len < size ? len : size - 1] = '\0';
      if (type == REG_EXPAND_SZ) {
        // ExpandEnvironmentStrings needs separate source and target buffers.
        char* expanded = new char[size];
        DWORD n = ExpandEnvironmentStringsA(buffer, expanded, size);
        // n counts the terminator. An n above size means the expansion did not fit, and the
        // unexpanded text stays in the buffer.
        if (n != 0 && n <= size) std::memcpy(buffer, expanded, n);
        delete[] expanded;
      }
    }
  }
  RegCloseKey(key);
  return 0;
}
#endif
