// The desktop programs' language binding: texts from the language library or the
// program's own table, the window-title rule, the logo and the dialog font.
#include "desktop/LanguageLibrary.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "tests/language/TextTable.h"

namespace {

// A null value deletes the key, which is how the fixture makes an option absent again. The bare
// file name means Windows keeps the ini file in its own directory, so an option outlives the test
// process unless it is removed.
void SetOption(const char* key, const char* value)
{
    WritePrivateProfileStringA("Options", key, value, "velquist.ini");
}

std::string Ansi(const std::wstring& text)
{
    // Two bytes for each UTF-16 unit plus the terminator. A text that needs more makes the
    // conversion return 0, and the result is then empty.
    std::string out(text.size() * 2 + 1, '\0');
    int n =
        WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out.data(), static_cast<int>(out.size()), nullptr, nullptr);
    // With length -1 the returned count includes the terminator, so one is taken off; 0 means
    // failure.
    out.resize(n > 0 ? n - 1 : 0);
    return out;
}

// The return value is copied into a string before the local buffer goes away.
std::string Text(TextId id)
{
    char buffer[512] = {};
    return theLanguageLibrary.GetText(id, buffer, sizeof buffer);
}

// The size passed on may be smaller than the real buffer, so a test can probe the limit; it must
// not exceed 512. The prefilled word shows whether an empty title was really written.
std::string Title(TextId id, unsigned int size = 256)
{
    char buffer[512] = "untouched";
    return theLanguageLibrary.BuildTitle(id, buffer, size);
}

SIZE ImageSize(HANDLE bitmap)
{
    BITMAP bm{};
    GetObjectA(bitmap, sizeof bm, &bm);
    return {bm.bmWidth, bm.bmHeight};
}

// Looks the module up without loading it or raising its reference count.
bool WenloLoaded() { return GetModuleHandleA("Wenlo.dll") != nullptr; }

// The binding is one global object and the options live in a file, so state would leak from test
// to test. Both ends of a test unbind the library and delete the options; SetUp does it too
// because an aborted run may have left them behind.
class LanguageLibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        theLanguageLibrary.Unload();
        SetOption("Language", nullptr);
        SetOption("Font", nullptr);
    }
    void TearDown() override
    {
        theLanguageLibrary.Unload();
        // Checked after Unload: a module still present here means a reference was not given back.
        EXPECT_FALSE(WenloLoaded());
        SetOption("Language", nullptr);
        SetOption("Font", nullptr);
    }
};

TEST_F(LanguageLibraryTest, WithoutTheLibraryEverythingComesFromTheProgram)
{
    // Both options are set to show that they have no effect while no library is bound.
    SetOption("Language", "Swedish");
    SetOption("Font", "Tahoma");
    theLanguageLibrary.Load(MISSING_WENLO_PATH);
    EXPECT_FALSE(theLanguageLibrary.IsBound());
    // The program's own table is the English text-id table.
    for (const auto& [id, text] : texttable::Read(WENLO_TEXTS_DIR "/en.txt"))
        EXPECT_EQ(Text(id), Ansi(text)) << id;
    EXPECT_EQ(Text(9001), "A");
    EXPECT_EQ(Text(4999), "");
    EXPECT_EQ(Title(4303), "Administration - Velquist Ondrel");
    HANDLE logo = theLanguageLibrary.LoadLogoImage(130, IMAGE_BITMAP, 0, 0, 0);
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(ImageSize(logo).cx, 24);
    DeleteObject(logo);
    // Prefilled so that the empty string below proves the function wrote the terminator.
    char font[64] = "x";
    EXPECT_EQ(theLanguageLibrary.GetFontName(font, sizeof font), 0u);
    EXPECT_STREQ(font, "");
    // The load was tried once: the library in the installation folder is not bound now.
    EXPECT_EQ(Text(4202), "Sign");
    EXPECT_FALSE(theLanguageLibrary.IsBound());
}

TEST_F(LanguageLibraryTest, LibraryWithoutLoadTextIsReleasedAtOnce)
{
    SetOption("Font", "Tahoma");
    theLanguageLibrary.Load(FAKE_WENLO_PATH);
    EXPECT_FALSE(theLanguageLibrary.IsBound());
    // Checked straight after Load, before any Unload, so Load itself must have freed the module.
    EXPECT_FALSE(WenloLoaded());
    char font[64];
    EXPECT_EQ(theLanguageLibrary.GetFontName(font, sizeof font), 0u);
    HANDLE logo = theLanguageLibrary.LoadLogoImage(130, IMAGE_BITMAP, 0, 0, 0);
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(ImageSize(logo).cx, 24);
    DeleteObject(logo);
    EXPECT_EQ(Text(4202), "Sign");
}

TEST_F(LanguageLibraryTest, FirstTextRequestBindsTheLibraryOfTheInstallationFolder)
{
    // Set before the first text request, because that request does the binding; no test code calls
    // Load here.
    SetOption("Language", "Svenska");
    EXPECT_EQ(Text(4202), "Signera");
    EXPECT_TRUE(theLanguageLibrary.IsBound());
    EXPECT_TRUE(WenloLoaded());
    EXPECT_EQ(Title(4304), Ansi(L"L\x00e4gg till mjukvarutoken") + " - Velquist Ondrel");
    // Texts the library does not hold come from the program's table.
    EXPECT_EQ(Text(9001), "A");
    EXPECT_EQ(GetUiText(4331, std::string(64, '\0').data(), 64), std::string("Avbryt"));
}

TEST_F(LanguageLibraryTest, TitleIsEmptyWhenItDoesNotFit)
{
    theLanguageLibrary.Load(MISSING_WENLO_PATH);
    // "A - Velquist Ondrel" is 19 characters: it fits 20 with its terminator.
    EXPECT_EQ(Title(9001, 20), "A - Velquist Ondrel");
    // "AB - Velquist Ondrel" is 20 characters and needs 21 bytes. Title 4303 is 14 + 3 + 15 = 32
    // characters, so 33 is its smallest size. A title that is too long gives an empty string, not
    // a cut one.
    EXPECT_EQ(Title(9002, 20), "");
    EXPECT_EQ(Title(9002, 21), "AB - Velquist Ondrel");
    EXPECT_EQ(Title(4303, 20), "");
    EXPECT_EQ(Title(4303, 33), "Administration - Velquist Ondrel");
    EXPECT_EQ(Title(4303, 32), "");
}

TEST_F(LanguageLibraryTest, GermanTitlesTakeTheProgramsProductWords)
{
    SetOption("Language", "Deutsch");
    // The German table has no 100 and 101: the program's own words fill the title.
    EXPECT_EQ(Title(4303), "Verwaltung - Velquist Ondrel");
    EXPECT_TRUE(theLanguageLibrary.IsBound());
}

// The width tells the two images apart: 24 is the program's, 240 the library's. Asking for a logo
// does not bind the library, so the same call answers differently once a text has been requested.
TEST_F(LanguageLibraryTest, LogoBeforeAnyTextIsTheProgramsOwn)
{
    HANDLE own = theLanguageLibrary.LoadLogoImage(130, IMAGE_BITMAP, 0, 0, 0);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(ImageSize(own).cx, 24);
    EXPECT_FALSE(WenloLoaded());
    DeleteObject(own);
    // Called for its side effect: the first text request binds the library.
    Text(4202);
    ASSERT_TRUE(theLanguageLibrary.IsBound());
    HANDLE library = theLanguageLibrary.LoadLogoImage(130, IMAGE_BITMAP, 0, 0, 0);
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(ImageSize(library).cx, 240);
    DeleteObject(library);
    // An image neither has.
    EXPECT_EQ(theLanguageLibrary.LoadLogoImage(131, IMAGE_BITMAP, 0, 0, 0), nullptr);
}

INT_PTR CALLBACK QuietDialogProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

std::string FaceOf(HWND window)
{
    HFONT font = reinterpret_cast<HFONT>(SendMessageA(window, WM_GETFONT, 0, 0));
    LOGFONTA description{};
    // A control that uses the system font answers null to WM_GETFONT.
    if (!font || !GetObjectA(font, sizeof description, &description))
        return "(none)";
    return description.lfFaceName;
}

TEST_F(LanguageLibraryTest, DialogFontIsCutToTheFaceNameRoom)
{
    HWND dialog = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(200), nullptr, QuietDialogProc, 0);
    ASSERT_NE(dialog, nullptr);
    HWND label = GetDlgItem(dialog, 201);
    std::string original = FaceOf(label);

    // No font configured: nothing changes.
    EXPECT_EQ(ApplyDialogFont(dialog, nullptr), nullptr);
    EXPECT_EQ(FaceOf(label), original);

    // LOGFONT has room for 32 characters with the terminator, so of these 40 the font keeps 31,
    // while GetFontName still reports the full 40.
    std::string face = "Velquist Extra Condensed Sans Serif Font"; // 40 characters
    ASSERT_EQ(face.size(), 40u);
    SetOption("Font", face.c_str());
    char name[256];
    EXPECT_EQ(theLanguageLibrary.GetFontName(name, sizeof name), 40u);
    HFONT font = ApplyDialogFont(dialog, nullptr);
    ASSERT_NE(font, nullptr);
    LOGFONTA description{};
    ASSERT_NE(GetObjectA(font, sizeof description, &description), 0);
    EXPECT_EQ(std::string(description.lfFaceName), face.substr(0, 31));
    EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageA(label, WM_GETFONT, 0, 0)), font);
    EXPECT_EQ(FaceOf(GetDlgItem(dialog, IDOK)), face.substr(0, 31));

    // A face given by the caller.
    HFONT tahoma = ApplyDialogFont(dialog, "Tahoma");
    ASSERT_NE(tahoma, nullptr);
    EXPECT_EQ(FaceOf(label), "Tahoma");
    // The controls still hold the font handles, so the window goes before the fonts are deleted.
    DestroyWindow(dialog);
    DeleteObject(font);
    DeleteObject(tahoma);
}

TEST_F(LanguageLibraryTest, DllBindingUsesTheDllsOwnTable)
{
    theLanguageLibrary.Load(MISSING_WENLO_PATH);
    EXPECT_EQ(Text(9003), "from the program");
    HMODULE dll = LoadLibraryExA(BINDING_DLL_PATH, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(dll, nullptr);
    using TextFn = const char* (*)(unsigned int);
    auto libraryText = reinterpret_cast<TextFn>(reinterpret_cast<void*>(GetProcAddress(dll, "LibraryText")));
    ASSERT_NE(libraryText, nullptr);
    // Its folder has no language library, so the text comes from its own table.
    EXPECT_STREQ(libraryText(9003), "from the library");
    // The returned text lives in the DLL, so it has to be read before this call.
    FreeLibrary(dll);
}

} // namespace
