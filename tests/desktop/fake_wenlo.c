/* A language library without "LoadTextA": the binding must release it at once and use
   neither its font nor its logo. */
#include <windows.h>

__declspec(dllexport) int GetFontA(char* buffer, unsigned int* size)
{
    if (*size < 9)
        return 4;
    lstrcpyA(buffer, "FakeFont");
    *size = 9;
    return 0;
}

__declspec(dllexport) HANDLE LoadLogo(unsigned int id, unsigned int type, int cx, int cy, unsigned int flags)
{
    return CreateBitmap(2, 2, 1, 32, NULL);
}

__declspec(dllexport) int SetLanguage(unsigned int code) { return 0; }
