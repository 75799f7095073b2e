// The language library's state: which module holds the texts and images, and which
// language was chosen.  One instance per process, made when the library is loaded.
#ifndef LANGUAGE_LANGUAGEAPP_H
#define LANGUAGE_LANGUAGEAPP_H

#include <string>

#include "language/Wenlo.h"

class CLanguageApp {
public:
    static constexpr WORD kNoChoice = 255; // no language chosen yet

    // The module whose resources hold the texts and images (the library itself).
    void SetModule(HINSTANCE module) { m_moduleState = module; }

    // Code -> LANGID; TEXT_OK, or TEXT_BAD_LANGUAGE with English for an unknown code.
    int MapLanguageCode(unsigned int code, WORD* langId);
    // [Options] "Language" of the Windows directory's velquist.ini -> LANGID; always TEXT_OK.
    int ReadLanguageSetting(WORD* langId);
    // The body of SetLanguage.
    int SelectLanguage(unsigned int code);
    // The body of LoadTextExW.
    int FindText(TextId id, wchar_t* buffer, unsigned int* size, unsigned int code);
    // The body of GetFontW.
    int ReadFontSetting(wchar_t* buffer, unsigned int* size);

    HINSTANCE ResourceModule() const { return m_resourceModule; }
    WORD CurrentLanguage() const { return m_currentLanguage; }

private:
    int m_FindInLanguage(TextId id, WORD langId, wchar_t* buffer, unsigned int* size);

    HINSTANCE m_moduleState = nullptr;    // the library's instance, from its entry point
    HINSTANCE m_resourceModule = nullptr; // set at the first language choice
    WORD m_currentLanguage = kNoChoice;
};

extern CLanguageApp theLanguageApp;

// [section] key of the Windows directory's velquist.ini (the bare file name given to
// the profile functions), empty default; the characters read.
DWORD IniGetString(const char* section, const char* key, char* buffer, DWORD size);
// 0 when a and b have the same length and are equal with ASCII A-Z taken as a-z (other
// bytes compared exactly); non-zero otherwise.
int StrCompareNoCase(const char* a, const char* b);
// UTF-8 to UTF-16 and UTF-16 to the ANSI code page through the desktop's code-page
// converters (output room max(length, 256)); false when a conversion fails or gives nothing.
bool Utf8ToUtf16(const char* text, std::wstring* out);
bool Utf16ToAnsi(const wchar_t* text, std::string* out);

#endif
