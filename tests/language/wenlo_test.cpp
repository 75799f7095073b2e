// The language library Wenlo.dll: its texts by id and language, the result codes of
// its exports, the [Options] "Language" and "Font" settings and the logo images.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "language/Wenlo.h"
#include "tests/language/TextTable.h"

namespace {

using GetFontAFn = int (*)(char*, unsigned*);
using GetFontWFn = int (*)(wchar_t*, unsigned*);
using LoadLogoFn = HANDLE (*)(unsigned, unsigned, int, int, unsigned);
using LoadTextAFn = int (*)(unsigned, char*, unsigned*);
using LoadTextWFn = int (*)(unsigned, wchar_t*, unsigned*);
using LoadTextExAFn = int (*)(unsigned, unsigned, char*, unsigned*);
using LoadTextExWFn = int (*)(unsigned, unsigned, wchar_t*, unsigned*);
using SetLanguageFn = int (*)(unsigned);

std::string TablePath(const char* language) { return std::string(WENLO_TEXTS_DIR) + "/" + language + ".txt"; }

// Sets or removes (NULL) a key of [Options] in the Windows directory's velquist.ini.
void SetOption(const char* key, const char* value)
{
    WritePrivateProfileStringA("Options", key, value, "velquist.ini");
}

// Each test binds a freshly loaded library, so no language was chosen yet.
class WenloTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetOption("Language", nullptr);
        SetOption("Font", nullptr);
        module_ = LoadLibraryExA(WENLO_PATH, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(module_, nullptr) << WENLO_PATH;
        Bind(getFontA, "GetFontA");
        Bind(getFontW, "GetFontW");
        Bind(loadLogo, "LoadLogo");
        Bind(loadText, "LoadText");
        Bind(loadTextA, "LoadTextA");
        Bind(loadTextW, "LoadTextW");
        Bind(loadTextEx, "LoadTextEx");
        Bind(loadTextExA, "LoadTextExA");
        Bind(loadTextExW, "LoadTextExW");
        Bind(setLanguage, "SetLanguage");
    }
    void TearDown() override
    {
        if (module_)
            FreeLibrary(module_);
        ASSERT_EQ(GetModuleHandleA("Wenlo.dll"), nullptr) << "the library stayed loaded";
        SetOption("Language", nullptr);
        SetOption("Font", nullptr);
    }
    template <typename Fn>
    void Bind(Fn& fn, const char* name)
    {
        fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
        ASSERT_NE(fn, nullptr) << name;
    }

    // A text in a language code: the result, the text and the size reported.
    struct Wide {
        int result;
        std::wstring text;
        unsigned size;
    };
    Wide TextW(unsigned id, unsigned code, unsigned room = 1024)
    {
        std::vector<wchar_t> buffer(room + 1, L'#');
        unsigned size = room;
        int result = loadTextExW(id, code, buffer.data(), &size);
        return {result, result == TEXT_OK || result == TEXT_BAD_LANGUAGE ? std::wstring(buffer.data()) : L"", size};
    }

    HMODULE module_ = nullptr;
    GetFontAFn getFontA = nullptr;
    GetFontWFn getFontW = nullptr;
    LoadLogoFn loadLogo = nullptr;
    LoadTextAFn loadText = nullptr, loadTextA = nullptr;
    LoadTextWFn loadTextW = nullptr;
    LoadTextExAFn loadTextEx = nullptr, loadTextExA = nullptr;
    LoadTextExWFn loadTextExW = nullptr;
    SetLanguageFn setLanguage = nullptr;
};

TEST_F(WenloTest, EnglishTableHoldsExactlyTheTextsOfTheTextIdTable)
{
    auto english = texttable::Read(TablePath("en"));
    ASSERT_EQ(english.size(), 191u);
    for (const auto& [id, text] : english) {
        Wide w = TextW(id, LANGCODE_ENGLISH);
        EXPECT_EQ(w.result, TEXT_OK) << id;
        EXPECT_EQ(w.text, text) << id;
        EXPECT_EQ(w.size, text.size() + 1) << id;
    }
    // No other id of the 16-bit range answers.
    for (unsigned id = 0; id <= 0xFFFF; ++id) {
        if (english.count(id))
            continue;
        wchar_t buffer[8];
        unsigned size = 8;
        ASSERT_EQ(loadTextExW(id, LANGCODE_ENGLISH, buffer, &size), TEXT_NOT_FOUND) << id;
    }
}

// The printf conversions of a text, in order: the programs format translations with
// the arguments of the English text.
std::wstring Conversions(const std::wstring& text)
{
    std::wstring out;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != L'%')
            continue;
        out += text.substr(i, 2);
        ++i;
    }
    return out;
}

TEST_F(WenloTest, EachLanguageHoldsItsIdsWithTheEnglishConversions)
{
    auto english = texttable::Read(TablePath("en"));
    struct Language {
        const char* table;
        unsigned code;
        bool productTexts; // ids 100..116
    } languages[] = {
        {"sv", LANGCODE_SWEDISH, true},
        {"de", LANGCODE_GERMAN, false},
        {"fi", LANGCODE_FINNISH, false},
    };
    for (const Language& language : languages) {
        SCOPED_TRACE(language.table);
        auto texts = texttable::Read(TablePath(language.table));
        // The table's ids: the English ones, without 100..116 where the language has none.
        for (const auto& [id, text] : english) {
            bool product = id >= 100 && id <= 116;
            EXPECT_EQ(texts.count(id), product && !language.productTexts ? 0u : 1u) << id;
        }
        size_t differing = 0;
        for (const auto& [id, text] : texts) {
            ASSERT_EQ(english.count(id), 1u) << "no English text " << id;
            Wide w = TextW(id, language.code);
            EXPECT_EQ(w.result, TEXT_OK) << id;
            EXPECT_EQ(w.text, text) << id;
            EXPECT_EQ(Conversions(text), Conversions(english[id])) << id;
            if (text != english[id])
                ++differing;
        }
        EXPECT_GT(differing, texts.size() * 3 / 4) << "mostly untranslated";
        // Nothing else is in the language's table.
        for (unsigned id = 0; id <= 0xFFFF; ++id) {
            if (texts.count(id))
                continue;
            wchar_t buffer[8];
            unsigned size = 8;
            ASSERT_EQ(loadTextExW(id, language.code, buffer, &size), TEXT_NOT_FOUND) << id;
        }
    }
}

// [Options] "Language" decides the language of the first text request; SetLanguage
// with the configured code reads it again.
TEST_F(WenloTest, LanguageSettingChoosesTheTable)
{
    const std::wstring english = L"Sign", swedish = L"Signera", german = L"Signieren", finnish = L"Allekirjoita",
                       blank = L"     ";
    struct Case {
        const char* value; // NULL: no key
        std::wstring text; // empty: not found (Spanish)
    } cases[] = {
        {nullptr, english},      {"", english},        {"English", english}, {"Engelska", english},
        {"Klingon", english},    {"Swedish", swedish}, {"Svenska", swedish}, {"svenska", swedish},
        {"SVENSKA", swedish},    {"Soumi", finnish},   {"Suomi", english},   {"Finnish", finnish},
        {"Finska", finnish},     {"German", german},   {"Tyska", german},    {"deutsch", german},
        {"Spanish", L""},        {"Spanska", L""},     {"Espa\xF1ol", L""},  {"ESPA\xF1OL", L""},
        {"espa\xD1ol", english}, {"Espanol", L""},     {"Blank", blank},     {"Auto", english},
        {"Swedish ", swedish},   {"Swedis", english},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        SetOption("Language", c.value);
        ASSERT_EQ(setLanguage(LANGCODE_CONFIGURED), TEXT_OK);
        wchar_t buffer[64];
        unsigned size = 64;
        int result = loadTextW(4202, buffer, &size);
        if (c.text.empty()) {
            EXPECT_EQ(result, TEXT_NOT_FOUND);
        } else {
            ASSERT_EQ(result, TEXT_OK);
            EXPECT_EQ(std::wstring(buffer), c.text);
        }
    }
}

TEST_F(WenloTest, FirstTextRequestFixesTheLanguageUntilItIsSetAgain)
{
    SetOption("Language", "svenska");
    char buffer[64];
    unsigned size = sizeof buffer;
    ASSERT_EQ(loadTextA(4202, buffer, &size), TEXT_OK);
    EXPECT_STREQ(buffer, "Signera");
    // A changed setting is not read again for the current language...
    SetOption("Language", "German");
    size = sizeof buffer;
    ASSERT_EQ(loadTextA(4202, buffer, &size), TEXT_OK);
    EXPECT_STREQ(buffer, "Signera");
    // ...but the configured code reads it for that request.
    size = sizeof buffer;
    ASSERT_EQ(loadTextExA(4202, LANGCODE_CONFIGURED, buffer, &size), TEXT_OK);
    EXPECT_STREQ(buffer, "Signieren");
    // An unknown code after the first choice keeps the language.
    EXPECT_EQ(setLanguage(150), TEXT_BAD_LANGUAGE);
    size = sizeof buffer;
    ASSERT_EQ(loadTextA(4202, buffer, &size), TEXT_OK);
    EXPECT_STREQ(buffer, "Signera");
    ASSERT_EQ(setLanguage(LANGCODE_FINNISH), TEXT_OK);
    size = sizeof buffer;
    ASSERT_EQ(loadTextA(4202, buffer, &size), TEXT_OK);
    EXPECT_STREQ(buffer, "Allekirjoita");
}

TEST_F(WenloTest, GermanAndFinnishHaveNoProductWords)
{
    for (unsigned code : {unsigned(LANGCODE_GERMAN), unsigned(LANGCODE_FINNISH)}) {
        for (unsigned id : {100u, 101u, 102u, 103u, 110u, 113u, 116u})
            EXPECT_EQ(TextW(id, code).result, TEXT_NOT_FOUND) << code << " " << id;
    }
    EXPECT_EQ(TextW(101, LANGCODE_SWEDISH).text, L"Ondrel");
}

TEST_F(WenloTest, AnsiEntryConvertsTranslationsToTheAnsiCodePage)
{
    // "Lägg till mjukvarutoken": the ANSI code page of the prefix holds the letter.
    std::wstring wide = TextW(4304, LANGCODE_SWEDISH).text;
    ASSERT_EQ(wide, L"L\x00e4gg till mjukvarutoken");
    char expected[64];
    int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, expected, sizeof expected, nullptr, nullptr);
    ASSERT_GT(n, 0);
    char buffer[64];
    unsigned size = sizeof buffer;
    ASSERT_EQ(loadTextExA(4304, LANGCODE_SWEDISH, buffer, &size), TEXT_OK);
    EXPECT_STREQ(buffer, expected);
    EXPECT_EQ(size, unsigned(n));
    // Room for the letters but not the terminator: the wide answer goes back as it is.
    size = static_cast<unsigned>(wide.size());
    EXPECT_EQ(loadTextExA(4304, LANGCODE_SWEDISH, buffer, &size), TEXT_BUFFER_TOO_SMALL);
}

// Texts whose blanks, quotes, line breaks and conversions must survive the tables as the
// programs quote them.
TEST_F(WenloTest, QuotedEnglishTextsAreDeliveredAsWritten)
{
    struct Case {
        unsigned id;
        const char* text;
    } cases[] = {
        {100, "Velquist"},
        {101, "Ondrel"},
        {102, "3.2.1"},
        {4001, "Sign"},
        {4202, "Sign"},
        {4233, "PIN is blocked. "},
        {4303, "Administration"},
        {4389, "<Card Not Present>"},
        {4442, "The specified file is not a Software Token.  Valid extensions are '.pse' or '.p12'."},
        {4453, "You may need to shut down and restart all applications using Ondrel before\nthe new settings "
               "will take effect in these applications."},
        {4108, "Your smart card has been removed from the reader. If you are engaged in a secure connection "
               "with a website, we recommend that you close your browser to terminate any open secure "
               "sessions.\n\nClose all browsers now?"},
        {4438, "PIN length must be between %d and %d for this token."},
    };
    for (const Case& c : cases) {
        char buffer[512];
        unsigned size = sizeof buffer;
        ASSERT_EQ(loadTextExA(c.id, LANGCODE_ENGLISH, buffer, &size), TEXT_OK) << c.id;
        EXPECT_STREQ(buffer, c.text) << c.id;
        EXPECT_EQ(size, strlen(c.text) + 1) << c.id;
    }
}

TEST_F(WenloTest, BufferTooSmallReportsTheSizeNeeded)
{
    // "Sign" needs 5 characters with its terminator.
    for (unsigned room : {0u, 3u, 4u}) {
        Wide w = TextW(4202, LANGCODE_ENGLISH, room);
        EXPECT_EQ(w.result, TEXT_BUFFER_TOO_SMALL) << room;
        EXPECT_EQ(w.size, 5u) << room;
    }
    Wide fits = TextW(4202, LANGCODE_ENGLISH, 5);
    EXPECT_EQ(fits.result, TEXT_OK);
    EXPECT_EQ(fits.text, L"Sign");
    EXPECT_EQ(fits.size, 5u);

    // The ANSI entry passes the wide answer on without reporting a size.
    char buffer[8] = "xxxxxxx";
    unsigned size = 3;
    EXPECT_EQ(loadTextExA(4202, LANGCODE_ENGLISH, buffer, &size), TEXT_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 3u);
    EXPECT_STREQ(buffer, "xxxxxxx");
}

TEST_F(WenloTest, UnknownLanguageCodeDeliversEnglishWithItsOwnResult)
{
    Wide w = TextW(4202, 150);
    EXPECT_EQ(w.result, TEXT_BAD_LANGUAGE);
    EXPECT_EQ(w.text, L"Sign");
    EXPECT_EQ(w.size, 5u);

    char buffer[16] = "untouched";
    unsigned size = sizeof buffer;
    EXPECT_EQ(loadTextExA(4202, 150, buffer, &size), TEXT_BAD_LANGUAGE);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(size, sizeof buffer);

    EXPECT_EQ(setLanguage(150), TEXT_BAD_LANGUAGE);
    EXPECT_EQ(setLanguage(LANGCODE_ENGLISH), TEXT_OK);
}

TEST_F(WenloTest, TwoNamesShareEachAnsiEntry)
{
    EXPECT_EQ(reinterpret_cast<void*>(loadText), reinterpret_cast<void*>(loadTextA));
    EXPECT_EQ(reinterpret_cast<void*>(loadTextEx), reinterpret_cast<void*>(loadTextExA));
}

TEST_F(WenloTest, SpanishHasNoTableSoEveryLookupIsNotFound)
{
    EXPECT_EQ(TextW(4202, LANGCODE_SPANISH).result, TEXT_NOT_FOUND);
    SetOption("Language", "Spanish");
    char buffer[64] = "";
    unsigned size = sizeof buffer;
    EXPECT_EQ(loadTextA(4202, buffer, &size), TEXT_NOT_FOUND);
    wchar_t wide[64];
    size = 64;
    EXPECT_EQ(loadTextW(100, wide, &size), TEXT_NOT_FOUND);
}

TEST_F(WenloTest, BlankGivesFiveBlanksForEveryExistingText)
{
    ASSERT_EQ(setLanguage(LANGCODE_NONE), TEXT_OK);
    for (unsigned id : {100u, 4202u, 4108u, 4330u}) {
        wchar_t buffer[256];
        unsigned size = 256;
        ASSERT_EQ(loadTextW(id, buffer, &size), TEXT_OK) << id;
        EXPECT_STREQ(buffer, L"     ") << id;
        EXPECT_EQ(size, 6u) << id;
    }
    // Room below six characters (after the English text fitted).
    wchar_t small[6];
    unsigned size = 5;
    EXPECT_EQ(loadTextW(4202, small, &size), TEXT_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 6u);
    // The English lookup's own failures are the answer.
    size = 3;
    EXPECT_EQ(loadTextW(4202, small, &size), TEXT_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5u);
    size = 6;
    EXPECT_EQ(loadTextW(4999, small, &size), TEXT_NOT_FOUND);
    char ansi[8];
    size = 8;
    EXPECT_EQ(loadTextA(4202, ansi, &size), TEXT_OK);
    EXPECT_STREQ(ansi, "     ");
}

TEST_F(WenloTest, AutoResolvesThroughTheSystemDefaultLanguage)
{
    // Under the test prefix's English locale the neutral LANGID finds the English table.
    Wide w = TextW(4202, LANGCODE_AUTO);
    EXPECT_EQ(w.result, TEXT_OK);
    EXPECT_EQ(w.text, L"Sign");
    SetOption("Language", "Auto");
    char buffer[16];
    unsigned size = sizeof buffer;
    EXPECT_EQ(loadTextA(4303, buffer, &size), TEXT_OK);
    EXPECT_STREQ(buffer, "Administration");
}

TEST_F(WenloTest, FontSettingIsDeliveredInBothForms)
{
    wchar_t wide[64];
    char ansi[64];
    unsigned size = 64;
    EXPECT_EQ(getFontW(wide, &size), TEXT_ERROR);
    EXPECT_EQ(getFontA(ansi, &size), TEXT_ERROR);
    EXPECT_EQ(size, 64u);

    // UTF-8 in the file, the ANSI code page out of GetFontA.
    SetOption("Font", "Caf\xC3\xA9 Sans");
    size = 64;
    ASSERT_EQ(getFontW(wide, &size), TEXT_OK);
    EXPECT_STREQ(wide, L"Caf\x00E9 Sans");
    size = 64;
    ASSERT_EQ(getFontA(ansi, &size), TEXT_OK);
    std::string expected(16, '\0');
    expected.resize(WideCharToMultiByte(CP_ACP, 0, L"Caf\x00E9 Sans", -1, expected.data(), 16, nullptr, nullptr) - 1);
    EXPECT_EQ(std::string(ansi), expected);
    EXPECT_EQ(size, 10u);

    // Too small: the wide entry answers 4, the ANSI entry too (its wide call failed),
    // both leaving the size.
    size = 9;
    EXPECT_EQ(getFontW(wide, &size), TEXT_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(getFontA(ansi, &size), TEXT_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 9u);

    // The setting is read into 64 bytes: a longer name comes back cut to 63.
    std::string longName(80, 'F');
    SetOption("Font", longName.c_str());
    size = 64;
    ASSERT_EQ(getFontA(ansi, &size), TEXT_OK);
    EXPECT_EQ(std::string(ansi), longName.substr(0, 63));
}

TEST_F(WenloTest, LogoComesFromTheLibraryOnlyAfterTheFirstLanguageChoice)
{
    EXPECT_EQ(loadLogo(WENLO_BITMAP_LOGO, IMAGE_BITMAP, 0, 0, 0), nullptr);
    ASSERT_EQ(setLanguage(LANGCODE_ENGLISH), TEXT_OK);
    HANDLE logo = loadLogo(WENLO_BITMAP_LOGO, IMAGE_BITMAP, 0, 0, 0);
    ASSERT_NE(logo, nullptr);
    BITMAP bm{};
    ASSERT_NE(GetObjectA(logo, sizeof bm, &bm), 0);
    EXPECT_EQ(bm.bmWidth, 240);
    EXPECT_EQ(bm.bmHeight, 48);
    DeleteObject(logo);
    // The icon group in each of its sizes.
    for (int px : {16, 32, 48}) {
        HANDLE icon = loadLogo(WENLO_ICON_PROGRAM, IMAGE_ICON, px, px, 0);
        ASSERT_NE(icon, nullptr) << px;
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(static_cast<HICON>(icon), &info));
        BITMAP colour{};
        GetObjectA(info.hbmColor, sizeof colour, &colour);
        EXPECT_EQ(colour.bmWidth, px);
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
        DestroyIcon(static_cast<HICON>(icon));
    }
    EXPECT_EQ(loadLogo(999, IMAGE_BITMAP, 0, 0, 0), nullptr);
}

// The icon group holds nine images: 16, 32 and 48 pixels, each in 16 colours, 256
// colours and 32-bit colour; the version block gives the About page the file version.
TEST_F(WenloTest, IconGroupAndVersionBlock)
{
    HRSRC group = FindResourceA(module_, MAKEINTRESOURCEA(WENLO_ICON_PROGRAM), RT_GROUP_ICON);
    ASSERT_NE(group, nullptr);
    const BYTE* dir = static_cast<const BYTE*>(LockResource(LoadResource(module_, group)));
    ASSERT_NE(dir, nullptr);
    unsigned count = dir[4] | dir[5] << 8;
    ASSERT_EQ(count, 9u);
    std::vector<std::pair<int, int>> images;
    for (unsigned i = 0; i < count; ++i) {
        const BYTE* entry = dir + 6 + 14 * i; // GRPICONDIRENTRY
        images.emplace_back(entry[0], entry[6] | entry[7] << 8);
    }
    std::sort(images.begin(), images.end());
    EXPECT_EQ(images, (std::vector<std::pair<int, int>>{
                          {16, 4}, {16, 8}, {16, 32}, {32, 4}, {32, 8}, {32, 32}, {48, 4}, {48, 8}, {48, 32}}));

    char path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(module_, path, MAX_PATH), 0u);
    DWORD handle = 0;
    DWORD length = GetFileVersionInfoSizeA(path, &handle);
    ASSERT_GT(length, 0u);
    std::vector<BYTE> info(length);
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, length, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedLength = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedLength));
    EXPECT_EQ(fixed->dwFileVersionMS, (3u << 16) | 2u);
    EXPECT_EQ(fixed->dwFileVersionLS, 1u << 16);
}

TEST_F(WenloTest, MissingArgumentsAreRefused)
{
    unsigned size = 16;
    char buffer[16];
    EXPECT_EQ(loadTextA(4202, nullptr, &size), TEXT_ERROR);
    EXPECT_EQ(loadTextA(4202, buffer, nullptr), TEXT_ERROR);
    EXPECT_EQ(loadTextExW(4202, LANGCODE_ENGLISH, nullptr, &size), TEXT_ERROR);
    EXPECT_EQ(getFontA(nullptr, &size), TEXT_ERROR);
    EXPECT_EQ(getFontW(nullptr, &size), TEXT_ERROR);
}

} // namespace
