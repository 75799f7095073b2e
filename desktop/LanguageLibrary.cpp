/*
 * Supplies texts, window titles, logo images and the dialog font from the language library, with
 * the module's own resources behind the texts and images. The first GetText or GetFontName binds
 * the library through Load, and the outcome, good or bad, is kept until Unload. After that each
 * method tests its entry pointer and takes its fallback when the pointer is null or the call
 * fails. BuildTitle and GetUiText build on GetText, and ApplyDialogFont on GetFontName. The
 * binding state has no lock.
 */
#include "desktop/LanguageLibrary.h"

#include <cstring>
#include <string>

#include "desktop/DynamicLibrary.h"

// Constructing this object loads nothing, so a program or DLL can start before the library is
// needed.
CLanguageLibrary theLanguageLibrary;

namespace {

constexpr const char* kLibraryName = "Wenlo.dll";
constexpr unsigned int kTitlePart = 256;
constexpr TextId kProductWord = 100;
constexpr TextId kEditionWord = 101;

// The module this code is linked into: the program, or the DLL (the CryptoAPI provider)
// whose own string table and images are the fallback.
HMODULE OwnModule()
{
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&OwnModule), &module);
    return module;
}

// A missing export gives a null pointer, which the methods test before each call.
template <typename Fn>
Fn Entry(HMODULE module, const char* name)
{
    return reinterpret_cast<Fn>(desktop::LibrarySymbol(module, name));
}

// The font handle travels in the enumeration's LPARAM. Returning TRUE keeps the enumeration going
// to the next window.
BOOL CALLBACK SetFontOnChildProc(HWND child, LPARAM font)
{
    SendMessageA(child, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
    return TRUE;
}

} // namespace

CLanguageLibrary::~CLanguageLibrary()
{
    // At process exit (a DLL detach under the loader lock) the library is left to the
    // system rather than freed.
    if (desktop::ProcessTerminating())
        return;
    Unload();
}

// Forgets the binding without releasing the module, so a caller that still holds it must close it
// first. The m_loadTried flag is left alone.
void CLanguageLibrary::m_Clear()
{
    m_module = nullptr;
    m_loadTextA = nullptr;
    m_setLanguage = nullptr;
    m_getFontA = nullptr;
    m_loadLogo = nullptr;
}

void CLanguageLibrary::Load(const char* fileName)
{
    if (m_loadTried)
        return;
    // Set before the attempt, so a missing library is not looked for again at every text. A file
    // name given to a later Load is ignored until Unload.
    m_loadTried = TRUE;
    std::string path = desktop::ResolveInstalledPath(fileName);
    m_module = static_cast<HMODULE>(desktop::OpenLibrary(path.c_str()));
    if (!m_module)
        return;
    m_loadTextA = Entry<WenloLoadTextAFn>(m_module, "LoadTextA");
    m_setLanguage = Entry<WenloSetLanguageFn>(m_module, "SetLanguage");
    m_getFontA = Entry<WenloGetFontAFn>(m_module, "GetFontA");
    m_loadLogo = Entry<WenloLoadLogoFn>(m_module, "LoadLogo");
    // A library without texts is dropped as a whole, its font and logo entries included.
    // m_loadTried stays set, so the fallbacks serve from then on.
    if (!m_loadTextA) {
        desktop::CloseLibrary(m_module);
        m_Clear();
    }
}

void CLanguageLibrary::Unload()
{
    // Clearing the flag lets the next GetText or GetFontName bind again.
    m_loadTried = FALSE;
    if (m_module)
        desktop::CloseLibrary(m_module);
    m_Clear();
}

char* CLanguageLibrary::GetText(TextId id, char* buffer, unsigned int size)
{
    if (!buffer || size == 0)
        return buffer;
    if (!m_loadTried)
        Load(kLibraryName);
    if (m_loadTextA) {
        // A copy, because the call receives a pointer to it while the fallback below still needs
        // the full size.
        unsigned int room = size;
        if (m_loadTextA(id, buffer, &room) == TEXT_OK)
            return buffer;
    }
    // The program's own table; LoadString leaves an empty text when it has none.
    if (LoadStringA(OwnModule(), id, buffer, static_cast<int>(size)) <= 0)
        buffer[0] = '\0';
    return buffer;
}

char* CLanguageLibrary::BuildTitle(TextId id, char* out, unsigned int size)
{
    if (!out || size == 0)
        return out;
    out[0] = '\0';
    char product[kTitlePart] = {}, edition[kTitlePart] = {}, text[kTitlePart] = {};
    GetText(kProductWord, product, kTitlePart);
    GetText(kEditionWord, edition, kTitlePart);
    GetText(id, text, kTitlePart);
    size_t length = std::strlen(text) + std::strlen(product) + std::strlen(edition);
    // The separators take 3 + 1 characters and the terminator one more. Parts totalling 20
    // characters need a size of 25; with 24 the test 24 >= 24 holds and the title stays empty
    // rather than cut.
    if (length + 4 >= size)
        return out; // the separators " - " and " "
    std::string title = std::string(text) + " - " + product + " " + edition;
    std::memcpy(out, title.c_str(), title.size() + 1);
    return out;
}

HANDLE CLanguageLibrary::LoadLogoImage(unsigned int id, unsigned int type, int cx, int cy, unsigned int flags)
{
    if (m_loadLogo) {
        HANDLE image = m_loadLogo(id, type, cx, cy, flags);
        if (image)
            return image;
    }
    // The id is a resource number, so the flag that would make LoadImage read it as a file name is
    // masked out.
    return LoadImageA(OwnModule(), MAKEINTRESOURCEA(id), type, cx, cy,
                      flags & ~static_cast<unsigned int>(LR_LOADFROMFILE));
}

size_t CLanguageLibrary::GetFontName(char* buffer, unsigned int size)
{
    if (!buffer || size == 0)
        return 0;
    buffer[0] = '\0';
    if (!m_loadTried)
        Load(kLibraryName);
    if (m_getFontA) {
        unsigned int room = size;
        // Whatever a failed call left in the buffer is discarded, so the length returned is 0.
        if (m_getFontA(buffer, &room) != TEXT_OK)
            buffer[0] = '\0';
    }
    return std::strlen(buffer);
}

HFONT ApplyDialogFont(HWND dialog, const char* face)
{
    char configured[256];
    if (!face) {
        if (theLanguageLibrary.GetFontName(configured, sizeof configured) == 0)
            return nullptr;
        face = configured;
    }
    // A dialog that uses the system font answers null here, and then there is no description to
    // start from.
    HFONT current = reinterpret_cast<HFONT>(SendMessageA(dialog, WM_GETFONT, 0, 0));
    if (!current)
        return nullptr;
    LOGFONTA description{};
    if (GetObjectA(current, sizeof description, &description) == 0)
        return current;
    // The face name is cut to the room of the description's face field.
    std::strncpy(description.lfFaceName, face, LF_FACESIZE - 1);
    description.lfFaceName[LF_FACESIZE - 1] = '\0';
    // Only the face differs from the current font; height, weight and character set carry over
    // from its description.
    HFONT font = CreateFontIndirectA(&description);
    if (!font)
        return nullptr;
    // WM_SETFONT does not hand over ownership, so the new font must outlive its use by the dialog
    // and its children.
    SendMessageA(dialog, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    // The dialog's own message does not reach its controls, so each child window is sent the font
    // as well; the enumeration includes nested children.
    EnumChildWindows(dialog, SetFontOnChildProc, reinterpret_cast<LPARAM>(font));
    UpdateWindow(dialog);
    return font;
}

char* GetUiText(TextId id, char* buffer, unsigned int size) { return theLanguageLibrary.GetText(id, buffer, size); }
