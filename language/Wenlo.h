// The language library's exports: every user-visible text of the suite by TextId in
// several languages, the dialog font named by the configuration and the logo images.
#ifndef LANGUAGE_WENLO_H
#define LANGUAGE_WENLO_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// One numbering of user-visible texts for the whole suite: 100 the product word, 101
// the edition word, 102 the version, 103 the rights notice, 110..116 component names,
// 501..510 and 4000..4043 the browser signing plug-in, 4100..4111 the certificate
// mover, 4200..4235 the CryptoAPI provider, 4300..4459 the administration utility.
typedef unsigned int TextId;

// Language codes of the exports.
enum {
    LANGCODE_CURRENT = 100,    // the current language (before any choice: the configured one)
    LANGCODE_CONFIGURED = 101, // [Options] "Language"
    LANGCODE_NONE = 102,       // texts come back blank
    LANGCODE_AUTO = 103,       // the system's default language
    LANGCODE_ENGLISH = 104,
    LANGCODE_SWEDISH = 105,
    LANGCODE_FINNISH = 106,
    LANGCODE_GERMAN = 107,
    LANGCODE_SPANISH = 108
};

// Results of the exports.
enum {
    TEXT_OK = 0,
    TEXT_ERROR = 1,           // resource not loadable, no resource module, no font, no fit
    TEXT_BAD_LANGUAGE = 2,    // a code outside the table: English was used
    TEXT_NOT_FOUND = 3,       // no such text in the language's table
    TEXT_BUFFER_TOO_SMALL = 4 // the wide-character exports report the size needed
};

// Image ids in the library's resources.
enum { WENLO_ICON_PROGRAM = 120, WENLO_BITMAP_LOGO = 130 };

// Sizes are in characters and in/out: the room given, and on success the length plus one.
int GetFontA(char* buffer, unsigned int* size);                                          // @1
int GetFontW(wchar_t* buffer, unsigned int* size);                                       // @2
HANDLE LoadLogo(unsigned int id, unsigned int type, int cx, int cy, unsigned int flags); // @3
int LoadTextA(TextId id, char* buffer, unsigned int* size);                              // @5, also LoadText @4
int LoadTextExA(TextId id, unsigned int code, char* buffer, unsigned int* size);         // @7, LoadTextEx @6
int LoadTextExW(TextId id, unsigned int code, wchar_t* buffer, unsigned int* size);      // @8
int LoadTextW(TextId id, wchar_t* buffer, unsigned int* size);                           // @9
int SetLanguage(unsigned int code);                                                      // @10

// The same entries as pointer types, for callers that bind the library at run time.
typedef int (*WenloGetFontAFn)(char*, unsigned int*);
typedef HANDLE (*WenloLoadLogoFn)(unsigned int, unsigned int, int, int, unsigned int);
typedef int (*WenloLoadTextAFn)(TextId, char*, unsigned int*);
typedef int (*WenloSetLanguageFn)(unsigned int);

#ifdef __cplusplus
}
#endif

#endif
