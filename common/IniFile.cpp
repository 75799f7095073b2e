#include "common/IniFile.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/Files.h"

namespace {

constexpr std::size_t kLineSize = 512; // a line is read in pieces of at most 511 characters
constexpr std::size_t kNameSize = 128;

std::mutex g_rewriteLock;

char Lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Case-insensitive comparison of the first `n` characters (stops at a NUL in either).
bool EqualNoCase(const char* a, const char* b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (Lower(a[i]) != Lower(b[i]))
            return false;
        if (a[i] == '\0')
            return true;
    }
    return true;
}

bool SameNoCase(const std::string& a, const char* b)
{
    return a.size() == std::strlen(b) && EqualNoCase(a.c_str(), b, a.size());
}

bool IsBlankLine(const char* line)
{
    return std::strcmp(line, "\r\n") == 0;
}

bool HasLineBreak(const char* text)
{
    return std::strpbrk(text, "\r\n") != nullptr;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

CIniFile::~CIniFile()
{
    Close();
}

// The stream of one operation: opened at its start, closed at its end.
class CIniFile::StreamScope {
public:
    explicit StreamScope(CIniFile& file) : m_file(file), m_ok(file.m_BeginStream()) {}
    ~StreamScope() { Release(); }
    StreamScope(const StreamScope&) = delete;
    StreamScope& operator=(const StreamScope&) = delete;
    explicit operator bool() const { return m_ok; }
    void Release()
    {
        if (m_ok)
            m_file.m_EndStream();
        m_ok = false;
    }

private:
    CIniFile& m_file;
    bool m_ok;
};

bool CIniFile::m_BeginStream()
{
    if (!m_open)
        return false;
    if (m_streamDepth == 0) {
        m_file = platform::OpenFileStream(m_path, m_mode.c_str());
        if (m_file == nullptr)
            return false;
    }
    ++m_streamDepth;
    return true;
}

void CIniFile::m_EndStream()
{
    if (m_streamDepth > 0 && --m_streamDepth == 0 && m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

int CIniFile::Open(const char* path, const char* mode)
{
    if (path == nullptr || *path == '\0' || mode == nullptr || *mode == '\0')
        return ini::kNoFile;
    Close();
    std::FILE* probe = platform::OpenFileStream(path, mode);
    if (probe == nullptr)
        return ini::kNoFile;
    std::fclose(probe);
    m_path = path;
    m_mode = mode;
    m_open = true;
    return ini::kOk;
}

int CIniFile::Close()
{
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    m_streamDepth = 0;
    m_open = false;
    m_ResetCursor();
    return ini::kOk;
}

void CIniFile::m_ResetCursor()
{
    m_sectionPos = m_sectionEnd = m_keyPos = m_keyEnd = 0;
    m_sectionPattern.clear();
    m_sections.clear();
    m_sections.shrink_to_fit();
    m_haveSections = false;
    m_entries.clear();
    m_entries.shrink_to_fit();
}

bool CIniFile::m_ReadLine(char* buf, long& start, long& next)
{
    start = std::ftell(m_file);
    if (start < 0 || std::fgets(buf, static_cast<int>(kLineSize), m_file) == nullptr)
        return false;
    next = std::ftell(m_file);
    return next >= 0;
}

// Finds the section and, in it, the first line that begins with the key.  The
// positions are worked out afresh on every search (they stay valid because
// the file is only ever replaced whole).
int CIniFile::m_FindKey(const char* section, const char* key, char* line, std::size_t lineSize)
{
    if (m_file == nullptr)
        return ini::kNoFile;
    if (section == nullptr || *section == '\0')
        return ini::kNoSection;
    if (key == nullptr)
        return ini::kNoKey;
    if (line == nullptr)
        return ini::kBufferTooSmall;

    std::string header = std::string("[") + section + "]";
    char buf[kLineSize];
    long start = 0, next = 0;

    // The section: from its header line to the next line that begins with "[".
    std::rewind(m_file);
    bool found = false;
    long lastNonBlank = 0;
    m_sectionPos = m_sectionEnd = m_keyPos = m_keyEnd = 0;
    for (;;) {
        if (!m_ReadLine(buf, start, next)) {
            if (found) {
                std::fseek(m_file, 0, SEEK_END);
                m_sectionEnd = std::ftell(m_file);
            }
            break;
        }
        if (!found) {
            if (EqualNoCase(buf, header.c_str(), header.size())) {
                found = true;
                m_sectionPos = start;
                lastNonBlank = next;
            }
            continue;
        }
        if (buf[0] == '[') {
            m_sectionEnd = lastNonBlank;
            break;
        }
        if (!IsBlankLine(buf))
            lastNonBlank = next;
    }
    if (!found) {
        m_ResetCursor();
        return ini::kNoSection;
    }

    // The key: the first line after the header that begins with it.
    std::fseek(m_file, m_sectionPos, SEEK_SET);
    if (!m_ReadLine(buf, start, next))
        return ini::kNoSection;
    m_keyPos = m_keyEnd = next;
    lastNonBlank = next;
    std::size_t keyLength = std::strlen(key);
    for (;;) {
        if (!m_ReadLine(buf, start, next) || buf[0] == '[')
            break;
        if (EqualNoCase(buf, key, keyLength) && std::strlen(buf) >= keyLength) {
            m_keyPos = start;
            m_keyEnd = next;
            if (std::strlen(buf) + 1 > lineSize)
                return ini::kBufferTooSmall;
            std::memcpy(line, buf, std::strlen(buf) + 1);
            return ini::kOk;
        }
        if (!IsBlankLine(buf))
            lastNonBlank = next;
        m_keyPos = next;
    }
    // Not there: the insertion point is after the section's last non-blank line.
    m_keyPos = lastNonBlank;
    m_keyEnd = m_sectionEnd;
    return ini::kNoKey;
}

int CIniFile::GetString(const char* section, const char* key, char* out, std::size_t outSize)
{
    if (out == nullptr || outSize == 0)
        return m_open ? ini::kBufferTooSmall : ini::kNoFile;
    std::memset(out, 0, outSize);
    StreamScope stream(*this);
    if (!stream)
        return ini::kNoFile;
    char line[kLineSize];
    int rc = m_FindKey(section, key, line, sizeof(line));
    if (rc != ini::kOk)
        return rc;
    const char* equals = std::strchr(line, '=');
    std::string value = equals ? std::string(equals + 1) : std::string();
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
        value.pop_back();
    if (outSize < value.size() + 1)
        return ini::kBufferTooSmall;
    std::memcpy(out, value.c_str(), value.size() + 1);
    return ini::kOk;
}

int CIniFile::GetInt(const char* section, const char* key, int* out)
{
    char text[kLineSize];
    int rc = GetString(section, key, text, sizeof(text));
    if (rc != ini::kOk)
        return rc;
    if (out == nullptr)
        return ini::kBufferTooSmall;
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX)
        value = INT_MAX;
    if (value < INT_MIN)
        value = INT_MIN;
    *out = static_cast<int>(value);
    if (value == 0 && std::strcmp(text, "0") != 0)
        return ini::kNotANumber;
    return ini::kOk;
}

int CIniFile::SetString(const char* section, const char* key, const char* value)
{
    if (section == nullptr || *section == '\0')
        return ini::kNoSection;
    if (key == nullptr || *key == '\0')
        return ini::kNoKey;
    if (!m_open)
        return ini::kNoFile;
    if (value == nullptr)
        value = "";
    // A line break in any text would add lines of the caller's making.
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value))
        return ini::kWriteFailed;
    if (m_mode.find_first_of("+wa") == std::string::npos)
        return ini::kWriteFailed; // opened for reading only

    // One rewrite at a time, each from the file as it is now.
    // Other processes' rewrites of the same file wait on the file lock.
    std::lock_guard<std::mutex> guard(g_rewriteLock);
    platform::FileRewriteLock fileLock;
    if (!fileLock.Acquire(m_path))
        return ini::kNoFile;
    std::string updated;
    {
        StreamScope stream(*this);
        if (!stream)
            return ini::kNoFile;
        char line[kLineSize];
        int rc = m_FindKey(section, key, line, sizeof(line));
        std::string text;
        if (rc == ini::kOk || rc == ini::kNoKey) {
            text = std::string(key) + "=" + value + "\r\n";
        } else if (rc == ini::kNoSection) {
            text = std::string("[") + section + "]\r\n" + key + "=" + value + "\r\n";
            m_keyPos = m_keyEnd = 0; // a new section goes at the start of the file
        } else {
            return rc;
        }
        if (text.size() > kLineSize - 1)
            return ini::kWriteFailed;

        // Read the whole file and splice the new line in.
        std::string content;
        if (std::fseek(m_file, 0, SEEK_END) != 0)
            return ini::kWriteFailed;
        long size = std::ftell(m_file);
        if (size < 0 || m_keyPos > size || m_keyEnd > size || m_keyPos > m_keyEnd)
            return ini::kWriteFailed;
        try {
            content.resize(static_cast<std::size_t>(size));
            std::rewind(m_file);
            if (size > 0 && std::fread(content.data(), 1, content.size(), m_file) != content.size())
                return ini::kWriteFailed;
            std::size_t at = static_cast<std::size_t>(m_keyPos);
            if (at > 0 && content[at - 1] != '\n')
                text.insert(0, "\r\n"); // the last line had no line end: keep it a line of its own
            updated = content.substr(0, at) + text + content.substr(static_cast<std::size_t>(m_keyEnd));
        } catch (const std::bad_alloc&) {
            return ini::kNoMemory;
        }
    }
    // The stream is closed: replace the file whole.
    bool written = platform::WriteFileAtomically(m_path, updated.data(), updated.size());
    m_ResetCursor();
    return written ? ini::kOk : ini::kWriteFailed;
}

int CIniFile::SetInt(const char* section, const char* key, int value)
{
    return SetString(section, key, std::to_string(value).c_str());
}

bool CIniFile::m_MatchSection(const char* pattern, char* line, bool copyName)
{
    if (line == nullptr || pattern == nullptr || line[0] != '[')
        return false;
    const char* name = line + 1;
    std::size_t nameLength = std::strcspn(name, "]\r\n");
    const char* star = std::strchr(pattern, '*');
    bool match;
    if (star == nullptr) {
        // The pattern must begin with the name: "[S]" matches "Slot1".
        match = EqualNoCase(pattern, name, nameLength);
        if (match && std::strlen(pattern) < nameLength)
            match = false;
    } else {
        std::size_t patternLength = std::strlen(pattern);
        std::size_t head = static_cast<std::size_t>(star - pattern);
        std::size_t tail = patternLength - head - 1;
        match = nameLength + 1 >= patternLength && EqualNoCase(name, pattern, head) &&
                EqualNoCase(name + nameLength - tail, star + 1, tail);
    }
    if (match && copyName) {
        std::memmove(line, name, nameLength);
        line[nameLength] = '\0';
    }
    return match;
}

int CIniFile::EnumSections(int index, const char* pattern, char* out, std::size_t outSize)
{
    StreamScope stream(*this);
    if (!stream)
        return ini::kNoFile;
    if (pattern == nullptr || *pattern == '\0')
        return ini::kNoSection;
    if (out == nullptr)
        return ini::kBufferTooSmall;
    if (!m_haveSections || !SameNoCase(m_sectionPattern, pattern)) {
        m_sections.clear();
        m_haveSections = false;
        try {
            char buf[kLineSize];
            long start = 0, next = 0;
            std::rewind(m_file);
            while (m_ReadLine(buf, start, next)) {
                if (m_MatchSection(pattern, buf, true)) {
                    if (std::strlen(buf) >= kNameSize)
                        buf[kNameSize - 1] = '\0';
                    m_sections.emplace_back(buf);
                }
            }
        } catch (const std::bad_alloc&) {
            m_sections.clear();
            return ini::kNoMemory;
        }
        if (m_sections.empty())
            return ini::kNoMatch;
        m_haveSections = true;
        m_sectionPattern = pattern;
    }
    if (index < 0 || static_cast<std::size_t>(index) >= m_sections.size())
        return ini::kNoMatch;
    const std::string& name = m_sections[static_cast<std::size_t>(index)];
    if (outSize < name.size() + 1)
        return ini::kBufferTooSmall;
    std::memcpy(out, name.c_str(), name.size() + 1);
    return ini::kOk;
}

int CIniFile::GetEntry(int index, const char* section, char* keyOut, std::size_t keySize, char* valueOut,
                       std::size_t valueSize)
{
    StreamScope stream(*this);
    if (!stream)
        return ini::kNoFile;
    if (section == nullptr || *section == '\0')
        return ini::kNoSection;
    if (valueOut == nullptr)
        return ini::kBufferTooSmall;
    if (index < 0)
        return ini::kNoMatch;
    char line[kLineSize];
    int rc = m_FindKey(section, "", line, sizeof(line));
    if (rc != ini::kOk && rc != ini::kNoKey && rc != ini::kBufferTooSmall)
        return rc;

    m_entries.clear();
    try {
        char buf[kLineSize];
        long start = 0, next = 0;
        std::fseek(m_file, m_sectionPos, SEEK_SET);
        m_ReadLine(buf, start, next); // the header
        while (m_ReadLine(buf, start, next) && buf[0] != '[') {
            if (buf[0] == '\r' || buf[0] == '\n' || buf[0] == ';')
                continue;
            m_entries.emplace_back(buf);
        }
    } catch (const std::bad_alloc&) {
        m_entries.clear();
        return ini::kNoMemory;
    }
    if (m_entries.empty() || static_cast<std::size_t>(index) >= m_entries.size())
        return ini::kNoMatch;

    const char* p = m_entries[static_cast<std::size_t>(index)].c_str();
    std::size_t keyLength = std::strcspn(p, "=\r\n");
    if (keyOut != nullptr && keySize > 0) {
        std::size_t n = keyLength < keySize - 1 ? keyLength : keySize - 1;
        std::memcpy(keyOut, p, n);
        keyOut[n] = '\0';
        while (n > 0 && IsBlank(keyOut[n - 1]))
            keyOut[--n] = '\0';
    }
    p += keyLength;
    while (*p == '=' || IsBlank(*p))
        ++p;
    std::size_t valueLength = std::strcspn(p, ";\r\n");
    if (valueSize > 0) {
        std::size_t n = valueLength < valueSize - 1 ? valueLength : valueSize - 1;
        std::memcpy(valueOut, p, n);
        valueOut[n] = '\0';
    }
    return ini::kOk;
}
