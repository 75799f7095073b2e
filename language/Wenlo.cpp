// The language library's exports and its entry point.
#include <cstring>
#include <string>
#include <vector>

#include "language/LanguageApp.h"

namespace {

// A UTF-16 answer of the wide entry point, converted to the ANSI code page into the
// caller's buffer: 0 and size = length + 1 when it fits, else TEXT_ERROR.
int DeliverAnsi(const wchar_t* wide, char* buffer, unsigned int* size)
{
    std::string ansi;
    if (!Utf16ToAnsi(wide, &ansi) || ansi.size() >= *size)
        return TEXT_ERROR;
    std::memcpy(buffer, ansi.c_str(), ansi.size() + 1);
    *size = static_cast<unsigned int>(ansi.size() + 1);
    return TEXT_OK;
}

} // namespace

extern "C" {

int GetFontW(wchar_t* buffer, unsigned int* size) { return theLanguageApp.ReadFontSetting(buffer, size); }

int GetFontA(char* buffer, unsigned int* size)
{
    if (!buffer || !size)
        return TEXT_ERROR;
    std::vector<wchar_t> wide(*size + 1);
    unsigned int wideSize = *size;
    int result = GetFontW(wide.data(), &wideSize);
    if (result != TEXT_OK)
        return result;
    return DeliverAnsi(wide.data(), buffer, size);
}

HANDLE LoadLogo(unsigned int id, unsigned int type, int cx, int cy, unsigned int flags)
{
    // Before the first language choice there is no resource module: callers use their own.
    HINSTANCE module = theLanguageApp.ResourceModule();
    if (!module)
        return nullptr;
    // The id names a resource, never a file.
    return LoadImageW(module, MAKEINTRESOURCEW(id), type, cx, cy, flags & ~static_cast<unsigned int>(LR_LOADFROMFILE));
}

int LoadTextExW(TextId id, unsigned int code, wchar_t* buffer, unsigned int* size)
{
    return theLanguageApp.FindText(id, buffer, size, code);
}

int LoadTextExA(TextId id, unsigned int code, char* buffer, unsigned int* size)
{
    if (!buffer || !size)
        return TEXT_ERROR;
    std::vector<wchar_t> wide(*size + 1);
    unsigned int wideSize = *size;
    int result = LoadTextExW(id, code, wide.data(), &wideSize);
    // Any other answer goes back as it is, with the caller's size and buffer untouched.
    if (result != TEXT_OK)
        return result;
    return DeliverAnsi(wide.data(), buffer, size);
}

int LoadTextW(TextId id, wchar_t* buffer, unsigned int* size)
{
    return LoadTextExW(id, LANGCODE_CURRENT, buffer, size);
}

int LoadTextA(TextId id, char* buffer, unsigned int* size) { return LoadTextExA(id, LANGCODE_CURRENT, buffer, size); }

int SetLanguage(unsigned int code) { return theLanguageApp.SelectLanguage(code); }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        theLanguageApp.SetModule(instance);
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

} // extern "C"
