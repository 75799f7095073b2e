// A DLL with its own copy of the language binding, as the CryptoAPI provider has.
#include "desktop/LanguageLibrary.h"

extern "C" __declspec(dllexport) const char* LibraryText(unsigned int id)
{
    static char text[256];
    text[0] = '\0';
    return theLanguageLibrary.GetText(id, text, sizeof text);
}
