/*
 * Settles which ini file holds the configuration, and looks up slot numbers and per-slot settings.
 * The constructor fixes m_path and leaves the file closed, so Open has to follow before the file
 * is read. The two slot functions work on a CIniFile handed to them and ask an environment list
 * first, turning to the file when the list has no usable answer. List entries are separated by ";"
 * and hold a slot number, a setting and a description separated by commas.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/IniFile.h"
#include "platform/Directories.h"
#include "platform/Environment.h"
#include "platform/Files.h"

namespace {

constexpr std::size_t kMaxPath = 259;

// The second variable is read only when the first yields null; the two lists are not merged.
const char* SlotListFromEnvironment()
{
    const char* list = platform::TrustedEnvironment("RERAZUZUDOV");
    if (list == nullptr)
        list = platform::TrustedEnvironment("PEXLOSLOTS");
    return list;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Copies up to the next "," or ";" (or the end), keeping at most size - 1
// characters and skipping the rest; returns where it stopped.
const char* CopyField(const char* p, char* out, std::size_t size)
{
    std::size_t kept = 0;
    // The separator itself is not consumed. With size 4, "abcdef,x" stores "abc" and returns the
    // address of the comma. A null out still advances, so a caller who skips the setting can reach
    // the description.
    while (*p != '\0' && *p != ',' && *p != ';') {
        if (out != nullptr && kept + 1 < size)
            out[kept++] = *p;
        ++p;
    }
    if (out != nullptr && size > 0)
        out[kept] = '\0';
    return p;
}

// Stops at ";", so an entry with missing fields does not borrow text from the next one.
const char* SkipCommasAndBlanks(const char* p)
{
    while (*p == ',' || IsBlank(*p))
        ++p;
    return p;
}

} // namespace

CConfigFile::CConfigFile()
{
    // A path named here is used directly, cut to kMaxPath characters, without looking for
    // "ConfFile" in a base file.
    if (const char* named = platform::TrustedEnvironment("VELQUISTONDRELCONFIG")) {
        m_path.assign(named, std::min(std::strlen(named), kMaxPath));
        return;
    }
    std::string windowsDir;
    if (!platform::WindowsDirectory(windowsDir) || windowsDir.size() >= kMaxPath) {
        m_path = "velquist.ini";
        return;
    }
    m_path = platform::JoinPath(windowsDir, "velquist.ini");
    // If the base file cannot be opened, m_path keeps pointing at it.
    if (CIniFile::Open(m_path.c_str(), "rb") == ini::kOk) {
        // The base file names the file in use; without "ConfFile" the path
        // stays empty and every program runs on its built-in defaults.
        m_windowsPath = m_path;
        char conf[kMaxPath + 1];
        if (GetString("Velquist Ondrel Base", "ConfFile", conf, sizeof(conf)) == ini::kOk)
            m_path = conf;
        else
            m_path.clear();
        // The base file was opened only to read "ConfFile"; the later Open may name a different
        // path.
        Close();
    }
}

CConfigFile::~CConfigFile()
{
    Close();
}

int CConfigFile::Open(const char* mode)
{
    return CIniFile::Open(m_path.c_str(), mode);
}

int GetConfiguredSlotId(CIniFile& file, int index, int* slotId)
{
    if (slotId == nullptr)
        return ini::kBufferTooSmall;
    if (index < 0)
        return ini::kNoMatch;
    if (const char* list = SlotListFromEnvironment()) {
        // Entry n starts just after the n-th ";".
        const char* p = list;
        // For "3,A;7,B" and index 1 this leaves p at "7,B", and atoi stops at the comma and gives
        // 7. Index 2 finds no further ";" and leaves p null.
        for (int n = 0; n < index && p != nullptr; ++n) {
            p = std::strchr(p, ';');
            if (p != nullptr)
                ++p;
        }
        if (p != nullptr && *p != '\0') {
            *slotId = std::atoi(p);
            return ini::kOk;
        }
        // No such entry in the list: the file is asked with the same index.
    }
    char name[128];
    // The returned name is not used; what counts is the return code and the section list read
    // next.
    int rc = file.EnumSections(0, "Slot*", name, sizeof(name));
    if (rc != ini::kOk)
        return rc;
    auto& sections = file.m_sections;
    if (static_cast<std::size_t>(index) >= sections.size())
        return ini::kNoMatch;
    // In place, by the number after "Slot"; equal numbers keep their order.
    // Sorted once per enumeration, not once per index.
    if (!file.m_sectionsBySlot) {
        // Compares numbers, not text, so "Slot2" comes before "Slot10". Skipping four characters
        // relies on the "Slot*" pattern.
        std::stable_sort(sections.begin(), sections.end(), [](const std::string& a, const std::string& b) {
            return std::atoi(a.c_str() + 4) < std::atoi(b.c_str() + 4);
        });
        // Holds only while m_sections keeps this order; whatever refills the list must clear the
        // flag.
        file.m_sectionsBySlot = true;
    }
    *slotId = std::atoi(sections[static_cast<std::size_t>(index)].c_str() + 4);
    return ini::kOk;
}

// The environment list supplies only the setting and description: w1 to w3 then stay -1, and w4
// and w5 are not written, so callers should preset those two.
int ReadSlotConfig(CIniFile& file, int slotId, char* setting, std::size_t settingSize, char* description,
                   std::size_t descriptionSize, int* w1, int* w2, int* w3, int* w4, int* w5)
{
    for (int* w : {w1, w2, w3})
        if (w != nullptr)
            *w = -1;
    if (setting != nullptr && settingSize > 0)
        std::memset(setting, 0, settingSize);
    if (description != nullptr && descriptionSize > 0)
        std::memset(description, 0, descriptionSize);

    if (const char* list = SlotListFromEnvironment()) {
        const char* p = list;
        for (;;) {
            while (*p == ';' || IsBlank(*p))
                ++p;
            if (*p == '\0')
                break;
            // The digit test matters for slot 0, because atoi also gives 0 for text that is not a
            // number.
            if (std::isdigit(static_cast<unsigned char>(*p)) && std::atoi(p) == slotId) {
                // For slot 7, "7,abc,Front desk;9,x" yields "abc" and "Front desk"; blanks inside
                // a field are kept.
                while (*p != '\0' && *p != ',' && *p != ';')
                    ++p;
                p = SkipCommasAndBlanks(p);
                p = CopyField(p, setting, settingSize);
                p = SkipCommasAndBlanks(p);
                CopyField(p, description, descriptionSize);
                break;
            }
            p = std::strchr(p, ';');
            if (p == nullptr)
                break;
            ++p;
        }
        // Both fields must be present and wanted. Otherwise the partial result is cleared, so that
        // environment and file values do not mix, and the file is asked.
        if (setting != nullptr && *setting != '\0' && description != nullptr && *description != '\0')
            return ini::kOk;
        if (setting != nullptr && settingSize > 0)
            std::memset(setting, 0, settingSize);
        if (description != nullptr && descriptionSize > 0)
            std::memset(description, 0, descriptionSize);
    }

    std::string section = "Slot" + std::to_string(slotId);
    // The setting is mandatory: without it the code is passed on and w2, w4 and w5 do not get
    // their file values.
    int rc = file.GetString(section.c_str(), "Setting", setting, settingSize);
    if (rc != ini::kOk)
        return rc;
    if (w2 != nullptr)
        *w2 = 2;
    if (w4 != nullptr)
        *w4 = 1;
    if (description != nullptr && descriptionSize > 0)
        file.GetString(section.c_str(), "Description", description, descriptionSize); // optional
    if (w5 != nullptr)
        *w5 = 1;
    return ini::kOk;
}
