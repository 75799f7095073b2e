/*
 * Looks up settings in INI files through the Windows profile functions, writes them back, and
 * converts text between UTF-8 and the ANSI code page. A read fetches the path of the named file
 * from the base file, tries that file, and falls back to the base file when nothing comes back.
 * The path is fetched anew on each read or write, so no state is kept here between calls.
 */
#include "csp/CspConfig.h"

#include <windows.h>

#include <cstring>
#include <string>

namespace csp {

size_t ConfigFilePath(char* buffer, size_t size)
{
    if (size == 0)
        return 0;
    buffer[0] = '\0';
    return GetPrivateProfileStringA("Velquist Ondrel Base", "ConfFile", "", buffer, static_cast<DWORD>(size),
                                    "velquist.ini");
}

size_t ConfigGetString(const char* section, const char* key, char* buffer, size_t size)
{
    if (size == 0)
        return 0;
    char conf[261];
    if (ConfigFilePath(conf, sizeof conf) > 0) {
        DWORD n = GetPrivateProfileStringA(section, key, "", buffer, static_cast<DWORD>(size), conf);
        // An empty value counts as missing, so a key left blank in the named file still yields the
        // base file's value.
        if (n > 0)
            return n;
    }
    return GetPrivateProfileStringA(section, key, "", buffer, static_cast<DWORD>(size), "velquist.ini");
}

size_t ConfigGetInt(const char* section, const char* key, int* value)
{
    char text[32];
    size_t n = ConfigGetString(section, key, text, sizeof text);
    if (n == 0)
        return 0;
    int v = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p)
        v = v * 10 + (*p - '0');
    *value = v;
    return n;
}

bool ConfigSetString(const char* section, const char* key, const char* value)
{
    char conf[261];
    if (ConfigFilePath(conf, sizeof conf) == 0)
        return false;
    // The change is made on a copy beside the file, which then replaces it: an
    // interrupted write leaves the old file whole.
    std::string temp = std::string(conf) + ".tmp";
    // A failed copy is tolerated when the file does not exist yet: the write below then creates
    // the temporary file from nothing.
    if (!CopyFileA(conf, temp.c_str(), FALSE) && GetFileAttributesA(conf) != INVALID_FILE_ATTRIBUTES)
        return false;
    bool ok = WritePrivateProfileStringA(section, key, value, temp.c_str()) != 0;
    // The all-null call flushes the cached profile, so the copy is complete on disk before it is
    // renamed.
    WritePrivateProfileStringA(nullptr, nullptr, nullptr, temp.c_str());
    if (ok)
        ok = MoveFileExA(temp.c_str(), conf, MOVEFILE_REPLACE_EXISTING) != 0;
    if (!ok)
        DeleteFileA(temp.c_str());
    WritePrivateProfileStringA(nullptr, nullptr, nullptr, conf);
    return ok;
}

static size_t Convert(UINT from, UINT to, const char* text, char* out, size_t size)
{
    if (size == 0)
        return 0;
    out[0] = '\0';
    int wide = MultiByteToWideChar(from, 0, text, -1, nullptr, 0);
    if (wide <= 0)
        return 0;
    wchar_t* w = new wchar_t[wide];
    size_t result = 0;
    if (MultiByteToWideChar(from, 0, text, -1, w, wide) > 0) {
        int n = WideCharToMultiByte(to, 0, w, -1, out, static_cast<int>(size), nullptr, nullptr);
        // n counts the terminator: "abc" gives n = 4 and a result of 3.
        if (n > 0)
            result = static_cast<size_t>(n - 1);
        else
            out[0] = '\0';
    }
    SecureZeroMemory(w, sizeof(wchar_t) * wide);
    delete[] w;
    return result;
}

size_t Utf8ToAnsi(const char* text, char* out, size_t size) { return Convert(CP_UTF8, CP_ACP, text, out, size); }
size_t AnsiToUtf8(const char* text, char* out, size_t size) { return Convert(CP_ACP, CP_UTF8, text, out, size); }

} // namespace csp
