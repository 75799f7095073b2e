// The desktop programs' binding to the language library: every user-visible text by
// its TextId in the configured language, with the program's own English string table
// behind it; the suite's window-title rule; the logo with the program's own image
// behind it; the dialog font that the language library names.  Windows only.
#ifndef DESKTOP_LANGUAGELIBRARY_H
#define DESKTOP_LANGUAGELIBRARY_H

#include <windows.h>

#include <cstddef>

#include "language/Wenlo.h"

class CLanguageLibrary {
public:
    CLanguageLibrary() = default;
    CLanguageLibrary(const CLanguageLibrary&) = delete;
    CLanguageLibrary& operator=(const CLanguageLibrary&) = delete;
    ~CLanguageLibrary();

    // Binds the library once per process (until Unload): a bare file name is taken from
    // the installation folder (the folder of the module holding this code), never from a
    // search.  A library without "LoadTextA" is released at once.
    void Load(const char* fileName);
    void Unload();
    // The text in the buffer: the language library's, else the program's own, else empty.
    char* GetText(TextId id, char* buffer, unsigned int size);
    // "<text id> - <text 100> <text 101>", or empty when it does not fit in size.
    char* BuildTitle(TextId id, char* out, unsigned int size);
    // The language library's image when it is bound and has one, else the program's own.
    // Does not bind the library by itself.
    HANDLE LoadLogoImage(unsigned int id, unsigned int type, int cx, int cy, unsigned int flags);
    // The face name the language library names into the buffer; its length (0: none).
    size_t GetFontName(char* buffer, unsigned int size);

    bool IsBound() const { return m_module != nullptr; }

private:
    void m_Clear();

    BOOL m_loadTried = FALSE;
    HMODULE m_module = nullptr;
    WenloLoadTextAFn m_loadTextA = nullptr;
    WenloSetLanguageFn m_setLanguage = nullptr; // bound and kept; no program calls it
    WenloGetFontAFn m_getFontA = nullptr;
    WenloLoadLogoFn m_loadLogo = nullptr;
};

extern CLanguageLibrary theLanguageLibrary;

// Gives a dialog and all its child windows its font with the face name replaced by the
// given one, or by the language library's when face is NULL; the new font (owned by the
// caller), or NULL when nothing changed.
HFONT ApplyDialogFont(HWND dialog, const char* face);
// The administration utility's one call for texts.
char* GetUiText(TextId id, char* buffer, unsigned int size);

#endif
