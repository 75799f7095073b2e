/*
 * Finds texts in a module's string tables in a language picked by code, and reads the language and
 * font names from an ini file. A code passes through MapLanguageCode to a LANGID, with the ini
 * value standing in until a choice is made, and m_FindInLanguage then walks the string-table block
 * of that LANGID. SetModule has to run first, because SelectLanguage takes the module handle from
 * it and lookups fail without one. The chosen language is process-wide state that SelectLanguage
 * alone writes, and nothing here locks it.
 */
#include "language/LanguageApp.h"

#include "desktop/CodePage.h"

#include <cstring>
#include <cwchar>
#include <string>

CLanguageApp theLanguageApp;

namespace {

constexpr WORD kLangEnglish = 1033;
constexpr WORD kLangAuto = 1024;

// [Options] "Language" values and the codes they choose; "Blank" is LANGID 0 itself.
struct LanguageName {
    const char* name;
    unsigned int code;
};
constexpr LanguageName kLanguageNames[] = {
    {"Auto", LANGCODE_AUTO},       {"Swedish", LANGCODE_SWEDISH},  {"Svenska", LANGCODE_SWEDISH},
    {"Soumi", LANGCODE_FINNISH},   {"Finnish", LANGCODE_FINNISH},  {"Finska", LANGCODE_FINNISH},
    {"German", LANGCODE_GERMAN},   {"Tyska", LANGCODE_GERMAN},     {"Deutsch", LANGCODE_GERMAN},
    {"Spanish", LANGCODE_SPANISH}, {"Spanska", LANGCODE_SPANISH},  {"Espa\xF1ol", LANGCODE_SPANISH},
    {"Espanol", LANGCODE_SPANISH}, {"Engelska", LANGCODE_ENGLISH}, {"English", LANGCODE_ENGLISH},
};

struct LanguageSearch {
    WORD wanted;
    bool found;
};

// Returning FALSE ends the enumeration at the first match, so the answer travels in the found flag
// and not in the return value of EnumResourceLanguagesW.
BOOL CALLBACK FindLanguageProc(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param)
{
    auto* search = reinterpret_cast<LanguageSearch*>(param);
    if (language != search->wanted)
        return TRUE;
    search->found = true;
    return FALSE;
}

} // namespace

// The desktop's code-page converters (each allocates with new[]), with the language
// library's shape: false when the conversion fails or gives nothing.
bool Utf8ToUtf16(const char* text, std::wstring* out)
{
    wchar_t* converted = nullptr;
    size_t n = MultiByteToUtf16(CP_UTF8, text, &converted);
    if (n == 0)
        return false;
    out->assign(converted, n);
    delete[] converted;
    return true;
}

bool Utf16ToAnsi(const wchar_t* text, std::string* out)
{
    char* converted = nullptr;
    size_t n = Utf16ToMultiByte(CP_ACP, text, &converted);
    if (n == 0)
        return false;
    out->assign(converted, n);
    delete[] converted;
    return true;
}

DWORD IniGetString(const char* section, const char* key, char* buffer, DWORD size)
{
    // With an empty default, a missing file, section or key looks just like an empty value.
    // ReadFontSetting then reports an error, while ReadLanguageSetting falls back to English.
    return GetPrivateProfileStringA(section, key, "", buffer, size, "velquist.ini");
}

// Only zero or non-zero means anything. The sign gives no order: differing characters return 1,
// and a string that is a prefix of the other, such as "Span" against "Spanish", returns -1.
int StrCompareNoCase(const char* a, const char* b)
{
    size_t i = 0;
    for (; a[i] && b[i]; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return 1;
    }
    return (a[i] || b[i]) ? -1 : 0;
}

int CLanguageApp::MapLanguageCode(unsigned int code, WORD* langId)
{
    switch (code) {
    case LANGCODE_CURRENT:
        // Before the first choice the ini value answers for the current language, but it is not
        // stored here; only SelectLanguage does that.
        if (m_currentLanguage != kNoChoice) {
            *langId = m_currentLanguage;
            return TEXT_OK;
        }
        return ReadLanguageSetting(langId);
    case LANGCODE_CONFIGURED:
        return ReadLanguageSetting(langId);
    case LANGCODE_NONE:
        *langId = 0;
        return TEXT_OK;
    case LANGCODE_AUTO:
        *langId = kLangAuto;
        return TEXT_OK;
    case LANGCODE_ENGLISH:
        *langId = kLangEnglish;
        return TEXT_OK;
    case LANGCODE_SWEDISH:
        *langId = 1053;
        return TEXT_OK;
    case LANGCODE_FINNISH:
        *langId = 1035;
        return TEXT_OK;
    case LANGCODE_GERMAN:
        *langId = 1031;
        return TEXT_OK;
    case LANGCODE_SPANISH:
        *langId = 1034;
        return TEXT_OK;
    // The output is filled with English even though the result is an error, so a caller can go on
    // with a usable LANGID.
    default:
        *langId = kLangEnglish;
        return TEXT_BAD_LANGUAGE;
    }
}

int CLanguageApp::ReadLanguageSetting(WORD* langId)
{
    char value[32] = {};
    IniGetString("Options", "Language", value, sizeof value);
    if (StrCompareNoCase(value, "Blank") == 0) {
        *langId = 0;
        return TEXT_OK;
    }
    // A value that matches no name, the empty one included, leaves this English default in place.
    unsigned int code = LANGCODE_ENGLISH;
    for (const LanguageName& entry : kLanguageNames) {
        if (StrCompareNoCase(value, entry.name) == 0) {
            code = entry.code;
            break;
        }
    }
    // The two methods call each other, but the recursion ends here: the name table holds only
    // fixed languages and LANGCODE_AUTO, never the current or configured codes that lead back to
    // this method.
    MapLanguageCode(code, langId);
    return TEXT_OK;
}

int CLanguageApp::SelectLanguage(unsigned int code)
{
    // The handle is copied once, at the first choice, and later calls keep it. If SetModule has
    // not run, the choice fails and the current language stays unset.
    if (!m_resourceModule) {
        m_resourceModule = m_moduleState;
        if (!m_resourceModule)
            return TEXT_ERROR;
    }
    WORD langId = kLangEnglish;
    // With Swedish current, an unknown code such as 999 returns TEXT_BAD_LANGUAGE and Swedish
    // stays.
    int result = MapLanguageCode(code, &langId);
    // An unknown code sets English only as the first choice.
    if (result == TEXT_OK || m_currentLanguage == kNoChoice)
        m_currentLanguage = langId;
    return result;
}

int CLanguageApp::m_FindInLanguage(TextId id, WORD langId, wchar_t* buffer, unsigned int* size)
{
    // MAKEINTRESOURCEW keeps 16 bits. Without this test id 0x100000 would give block 0x10001,
    // which is cut to block 1, and a text of another id would be returned.
    if (id > 0xFFFF)
        return TEXT_NOT_FOUND;
    // A string-table block holds 16 texts: block id / 16 + 1.
    LPCWSTR block = MAKEINTRESOURCEW(id / 16 + 1);
    HRSRC resource = FindResourceExW(m_resourceModule, reinterpret_cast<LPCWSTR>(RT_STRING), block, langId);
    if (!resource)
        return TEXT_NOT_FOUND;
    // Exactly that language: a loader that falls back to another language for a specific
    // LANGID must not answer in it.  Neutral LANGIDs (1024, the system default) resolve.
    if (PRIMARYLANGID(langId) != LANG_NEUTRAL) {
        LanguageSearch search{langId, false};
        EnumResourceLanguagesW(m_resourceModule, reinterpret_cast<LPCWSTR>(RT_STRING), block, FindLanguageProc,
                               reinterpret_cast<LONG_PTR>(&search));
        if (!search.found)
            return TEXT_NOT_FOUND;
    }
    HGLOBAL loaded = LoadResource(m_resourceModule, resource);
    const WCHAR* data = loaded ? static_cast<const WCHAR*>(LockResource(loaded)) : nullptr;
    if (!data)
        return TEXT_ERROR;
    size_t units = SizeofResource(m_resourceModule, resource) / sizeof(WCHAR);
    size_t at = 0;
    // Each of the 16 slots is a length word followed by that many characters without a terminator,
    // so earlier slots must be stepped over one by one. Id 4105 lies in block 257, slot 9: nine
    // slots are skipped.
    for (unsigned int skip = id % 16; skip > 0; --skip) {
        if (at >= units)
            return TEXT_NOT_FOUND;
        at += 1 + data[at];
    }
    if (at >= units)
        return TEXT_NOT_FOUND;
    size_t length = data[at];
    // An unused id is a slot of length 0. The second test keeps the copy below inside the
    // resource.
    if (length == 0 || at + 1 + length > units)
        return TEXT_NOT_FOUND;
    // One more character is needed for the terminator. A text of 5 characters with *size 5 is
    // refused and *size becomes 6.
    if (length >= *size) {
        *size = static_cast<unsigned int>(length + 1);
        return TEXT_BUFFER_TOO_SMALL;
    }
    std::wmemcpy(buffer, data + at + 1, length);
    buffer[length] = L'\0';
    *size = static_cast<unsigned int>(length + 1);
    return TEXT_OK;
}

int CLanguageApp::FindText(TextId id, wchar_t* buffer, unsigned int* size, unsigned int code)
{
    if (!buffer || !size)
        return TEXT_ERROR;
    // The first lookup also makes the first choice: asking for a German text first makes German
    // the current language. SelectLanguage sets the resource module as well, and its failure shows
    // in the test after this block.
    if (m_currentLanguage == kNoChoice) {
        if (code == LANGCODE_CURRENT)
            code = LANGCODE_CONFIGURED;
        SelectLanguage(code);
    }
    if (!m_resourceModule)
        return TEXT_ERROR;
    WORD langId = kLangEnglish;
    int mapped = MapLanguageCode(code, &langId);
    if (langId != 0) {
        int found = m_FindInLanguage(id, langId, buffer, size);
        // A text found for an unknown code still returns TEXT_BAD_LANGUAGE, with the English text
        // in the buffer.
        return found == TEXT_OK ? mapped : found;
    }
    // No language: an existing English text comes back as five blanks.
    unsigned int room = *size;
    // The nested call overwrites *size, hence the saved room. It goes one level deep only, since
    // English never maps to LANGID 0. A missing id or a buffer too short for the English text is
    // reported as for English.
    int english = FindText(id, buffer, size, LANGCODE_ENGLISH);
    if (english != TEXT_OK)
        return english;
    constexpr wchar_t kBlanks[] = L"     ";
    // Six characters: five blanks and the terminator.
    constexpr unsigned int kBlankSize = sizeof kBlanks / sizeof kBlanks[0];
    *size = kBlankSize;
    // A short English text can fit where the blanks do not: "OK" needs 3 characters, the blanks
    // need 6.
    if (room < kBlankSize)
        return TEXT_BUFFER_TOO_SMALL;
    std::wmemcpy(buffer, kBlanks, kBlankSize);
    return TEXT_OK;
}

int CLanguageApp::ReadFontSetting(wchar_t* buffer, unsigned int* size)
{
    if (!buffer || !size)
        return TEXT_ERROR;
    char font[64] = {};
    if (IniGetString("Options", "Font", font, sizeof font) == 0)
        return TEXT_ERROR;
    std::wstring name;
    if (!Utf8ToUtf16(font, &name))
        return TEXT_ERROR;
    // The name and its terminator must both fit, so a length equal to *size is already too long.
    if (name.size() >= *size)
        return TEXT_BUFFER_TOO_SMALL;
    std::wmemcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<unsigned int>(name.size() + 1);
    return TEXT_OK;
}
