// The suite's INI-style configuration files (velquist.ini, smartcard.def).
//
// CIniFile reads and writes one such file: plain ANSI text, CR LF line ends,
// "[name]" section lines and key=value entries, readable by the Windows
// profile functions as well.  Its reading rules are the suite's own and files
// rely on them:
// - a key is found at the first line of its section that BEGINS with the key
//   text (case-insensitive; "Trace" also finds "TraceFile=..."); the value is
//   what follows the first "=", blanks kept, CR and LF removed;
// - lines are read in pieces of at most 511 characters;
// - a new key goes after the section's last non-blank line, a new section at
//   the start of the file.
// A change rewrites the whole file through a temporary file and a rename, so a
// crash or a full disk leaves the old or the new file, never a broken one.
//
// CConfigFile finds the suite's configuration file; GetConfiguredSlotId and
// ReadSlotConfig read the configured software-token slots.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Results of the INI operations (plain numbers, not CK_RV).
namespace ini {
constexpr int kOk = 0;
constexpr int kNoFile = 1;         // no open file, an empty name or mode, or the open failed
constexpr int kNoSection = 2;      // section name empty, or section not found
constexpr int kNoKey = 3;          // key missing (or empty when writing), or not in the section
constexpr int kBufferTooSmall = 4; // output buffer missing or too small
constexpr int kWriteFailed = 5;    // the file could not be read or written while rewriting it
constexpr int kNoMatch = 6;        // index out of range, or no matching section or entry
constexpr int kNotANumber = 7;
constexpr int kNoMemory = 8;
} // namespace ini

struct CIniText;

class CIniFile {
public:
    CIniFile() = default;
    ~CIniFile();
    CIniFile(const CIniFile&) = delete;
    CIniFile& operator=(const CIniFile&) = delete;

    // Opens with a stdio mode: "rb" to read, "r+b" to change ("r+b" never
    // creates).  The file is read again for each operation (unless a
    // CIniReadScope holds it), so every operation sees the file as it is then
    // and no open object keeps another program from replacing it.
    int Open(const char* path, const char* mode);
    int Close();
    bool IsOpen() const { return m_open; }

    // Clears the whole output buffer, then copies the value.
    int GetString(const char* section, const char* key, char* out, std::size_t outSize);
    // The decimal value (leading digits); 7 with 0 for text that is not a number.
    int GetInt(const char* section, const char* key, int* out);
    // Replaces the key's line with key=value, or adds it (with the section when
    // missing).  Needs a file opened for update.  Texts holding CR or LF, or a
    // line over 511 characters, are refused with 5 and change nothing.  Always
    // reads the file as it is now, under the file's rewrite lock.
    int SetString(const char* section, const char* key, const char* value);
    int SetInt(const char* section, const char* key, int value);
    // The name of the index-th section (file order) matching `pattern`, which
    // may hold one "*": "Slot*" matches Slot, Slot1, Slot12.
    int EnumSections(int index, const char* pattern, char* out, std::size_t outSize);
    // The index-th entry of a section split into key and value (lines that
    // begin with CR, LF or ";" are not entries).
    int GetEntry(int index, const char* section, char* keyOut, std::size_t keySize, char* valueOut,
                 std::size_t valueSize);

private:
    friend int GetConfiguredSlotId(CIniFile& file, int index, int* slotId);

    // The file's text for one operation: the held one of a CIniReadScope, or
    // read now.  Null with the result code when it cannot be read.
    std::shared_ptr<const CIniText> m_Text(int& rc);
    static bool m_MatchSection(const char* pattern, char* line, bool copyName);
    void m_ResetCursor();

    bool m_open = false;
    std::string m_path;
    std::string m_mode;
    // The last section enumeration: its pattern and the names, kept per object.
    std::string m_sectionPattern;
    std::vector<std::string> m_sections;
    bool m_haveSections = false;
    bool m_sectionsBySlot = false; // m_sections sorted by slot number (GetConfiguredSlotId)
    // The entries of the section GetEntry read last, with the text and the
    // header line they came from.
    std::vector<std::string> m_entries;
    std::shared_ptr<const CIniText> m_entriesText;
    std::size_t m_entriesHeader = 0;
};

// Reads each configuration file once while it lives: every CIniFile on the
// same thread answers from the text the first operation on a path read
// (an index of its sections), instead of reading the file again for each
// lookup.  A SetString still reads the file as it is, under its rewrite lock,
// and the held text becomes the one it wrote.  Scopes nest; the outermost one
// lets the texts go.  A call that looks up many keys (the library's start, a
// card identification) holds one for its duration.
struct CIniReadState;

class CIniReadScope {
public:
    CIniReadScope();
    ~CIniReadScope();
    CIniReadScope(const CIniReadScope&) = delete;
    CIniReadScope& operator=(const CIniReadScope&) = delete;

private:
    std::unique_ptr<CIniReadState> m_state; // the outermost scope's texts
};

// The suite's configuration file, located when the object is made:
// 1. the environment variable VELQUISTONDRELCONFIG names it; otherwise
// 2. "velquist.ini" in the Windows directory (platform/Directories.h); when that
//    file opens, it is the base file and its [Velquist Ondrel Base] "ConfFile"
//    names the file in use; without that key the path is left empty, so every
//    open fails and each program runs on its built-in defaults.
class CConfigFile : public CIniFile {
public:
    CConfigFile();
    ~CConfigFile();
    using CIniFile::Open;
    int Open(const char* mode);
    // The file in use (may be empty) and the base file in the Windows directory
    // (empty unless it opened).
    const std::string& Path() const { return m_path; }
    const std::string& WindowsDirectoryPath() const { return m_windowsPath; }

private:
    std::string m_path;
    std::string m_windowsPath;
};

// The index-th configured software-token slot number: from RERAZUZUDOV (or else
// PEXLOSLOTS: "number,setting,description;..."), otherwise from the "Slot*"
// sections in ascending order of their number.
int GetConfiguredSlotId(CIniFile& file, int index, int* slotId);

// The slot's setting (token file or kind) and description.  w1..w3 are set to
// -1; when the slot comes from the file, w2 becomes 2 and w4, w5 become 1.
int ReadSlotConfig(CIniFile& file, int slotId, char* setting, std::size_t settingSize, char* description,
                   std::size_t descriptionSize, int* w1, int* w2, int* w3, int* w4, int* w5);
