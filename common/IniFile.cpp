#include "common/IniFile.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>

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

bool HasLineBreak(const char* text)
{
    return std::strpbrk(text, "\r\n") != nullptr;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

// The text of one file and the lines the reading rules see: pieces of at most
// 511 characters, each ending after its LF (what a stdio line read into a
// 512-byte buffer gives), read as text up to a piece's first NUL byte.
struct CIniReadState {
    std::unordered_map<std::string, std::shared_ptr<const CIniText>> texts;
};

struct CIniText {
    struct Piece {
        std::size_t begin;
        std::size_t end;
    };
    std::string bytes;
    std::vector<Piece> lines;
    std::vector<std::size_t> headers; // the lines that begin with "[", in file order
    // The first header line of each "[name]" (in lower case, up to the line's
    // first "]").
    std::unordered_map<std::string, std::size_t> firstHeader;

    std::string_view Line(std::size_t i) const
    {
        std::string_view piece(bytes.data() + lines[i].begin, lines[i].end - lines[i].begin);
        return piece.substr(0, piece.find('\0'));
    }
};

namespace {

constexpr std::size_t kMaxFileSize = std::size_t{64} << 20; // far above any configuration file

std::string LowerText(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = Lower(c);
    return out;
}

// Whether the line begins with the text, in any case.
bool BeginsWithNoCase(std::string_view line, std::string_view text)
{
    if (line.size() < text.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (Lower(line[i]) != Lower(text[i]))
            return false;
    return true;
}

bool IsBlankLine(std::string_view line)
{
    return line == "\r\n";
}

std::shared_ptr<const CIniText> MakeText(std::string bytes)
{
    auto text = std::make_shared<CIniText>();
    text->bytes = std::move(bytes);
    const char* data = text->bytes.data();
    const std::size_t size = text->bytes.size();
    for (std::size_t at = 0; at < size;) {
        const std::size_t limit = std::min(size, at + kLineSize - 1);
        const void* lf = std::memchr(data + at, '\n', limit - at);
        const std::size_t end = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1 : limit;
        text->lines.push_back({at, end});
        at = end;
    }
    for (std::size_t i = 0; i < text->lines.size(); ++i) {
        const std::string_view line = text->Line(i);
        if (line.empty() || line[0] != '[')
            continue;
        text->headers.push_back(i);
        const std::size_t close = line.find(']');
        if (close != std::string_view::npos)
            text->firstHeader.emplace(LowerText(line.substr(0, close + 1)), i);
    }
    return text;
}

// The whole file through a stream opened with the object's mode.
int ReadFileText(const std::string& path, const std::string& mode, std::string& out)
{
    std::FILE* f = platform::OpenFileStream(path, mode.c_str());
    if (f == nullptr)
        return ini::kNoFile;
    int rc = ini::kOk;
    try {
        char chunk[16384];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
            if (out.size() + n > kMaxFileSize) {
                rc = ini::kNoMemory;
                break;
            }
            out.append(chunk, n);
        }
        if (rc == ini::kOk && std::ferror(f) != 0)
            rc = ini::kNoFile;
    } catch (const std::bad_alloc&) {
        rc = ini::kNoMemory;
    }
    std::fclose(f);
    return rc;
}

// The texts the outermost CIniReadScope of this thread holds, by path; null
// without a scope.  A plain pointer: thread-local objects that need a
// destructor at thread exit are not safe with every runtime (mingw's static one).
thread_local CIniReadState* t_readOnce = nullptr;

// Where a key is, or where it would go: byte positions in the text.
struct KeySpot {
    std::size_t header = 0;  // the section's header line
    std::size_t keyLine = 0; // the key's line (kOk)
    std::size_t keyPos = 0;  // the key's line, or the insertion point for a missing key
    std::size_t keyEnd = 0;  // after that line, or the end of the section
};

// The first line that begins with "[section]"; npos when there is none.
std::size_t FindHeader(const CIniText& text, const char* section)
{
    const std::string header = std::string("[") + section + "]";
    if (std::strchr(section, ']') == nullptr) {
        const auto it = text.firstHeader.find(LowerText(header));
        return it == text.firstHeader.end() ? std::string::npos : it->second;
    }
    // A name that holds "]" itself is looked for line by line.
    for (std::size_t i : text.headers)
        if (BeginsWithNoCase(text.Line(i), header))
            return i;
    return std::string::npos;
}

// Finds the section and, in it, the first line that begins with the key.
int FindKey(const CIniText& text, const char* section, const char* key, KeySpot& spot)
{
    if (section == nullptr || *section == '\0')
        return ini::kNoSection;
    if (key == nullptr)
        return ini::kNoKey;
    spot.header = FindHeader(text, section);
    if (spot.header == std::string::npos)
        return ini::kNoSection;
    const std::string_view wanted(key);
    std::size_t lastNonBlank = text.lines[spot.header].end;
    std::size_t i = spot.header + 1;
    for (; i < text.lines.size(); ++i) {
        const std::string_view line = text.Line(i);
        if (!line.empty() && line[0] == '[')
            break;
        if (BeginsWithNoCase(line, wanted)) {
            spot.keyLine = i;
            spot.keyPos = text.lines[i].begin;
            spot.keyEnd = text.lines[i].end;
            return ini::kOk;
        }
        if (!IsBlankLine(line))
            lastNonBlank = text.lines[i].end;
    }
    // Not there: the insertion point is after the section's last non-blank
    // line; in the last section the blank lines up to the end of the file go.
    spot.keyPos = lastNonBlank;
    spot.keyEnd = i == text.lines.size() ? text.bytes.size() : lastNonBlank;
    return ini::kNoKey;
}

} // namespace

CIniReadScope::CIniReadScope()
{
    if (t_readOnce == nullptr) {
        m_state = std::make_unique<CIniReadState>();
        t_readOnce = m_state.get();
    }
}

CIniReadScope::~CIniReadScope()
{
    if (m_state)
        t_readOnce = nullptr;
}

CIniFile::~CIniFile()
{
    Close();
}

std::shared_ptr<const CIniText> CIniFile::m_Text(int& rc)
{
    rc = ini::kOk;
    if (!m_open) {
        rc = ini::kNoFile;
        return nullptr;
    }
    if (t_readOnce != nullptr) {
        const auto held = t_readOnce->texts.find(m_path);
        if (held != t_readOnce->texts.end())
            return held->second;
    }
    std::string bytes;
    rc = ReadFileText(m_path, m_mode, bytes);
    if (rc != ini::kOk)
        return nullptr;
    try {
        std::shared_ptr<const CIniText> text = MakeText(std::move(bytes));
        if (t_readOnce != nullptr)
            t_readOnce->texts[m_path] = text;
        return text;
    } catch (const std::bad_alloc&) {
        rc = ini::kNoMemory;
        return nullptr;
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
    m_open = false;
    m_ResetCursor();
    return ini::kOk;
}

void CIniFile::m_ResetCursor()
{
    m_sectionPattern.clear();
    m_sections.clear();
    m_sections.shrink_to_fit();
    m_haveSections = false;
    m_sectionsBySlot = false;
    m_entries.clear();
    m_entries.shrink_to_fit();
    m_entriesText.reset();
    m_entriesHeader = 0;
}

int CIniFile::GetString(const char* section, const char* key, char* out, std::size_t outSize)
{
    if (out == nullptr || outSize == 0)
        return m_open ? ini::kBufferTooSmall : ini::kNoFile;
    std::memset(out, 0, outSize);
    int rc = ini::kOk;
    const std::shared_ptr<const CIniText> text = m_Text(rc);
    if (!text)
        return rc;
    KeySpot spot;
    rc = FindKey(*text, section, key, spot);
    if (rc != ini::kOk)
        return rc;
    const std::string_view line = text->Line(spot.keyLine);
    const std::size_t equals = line.find('=');
    std::string_view value = equals != std::string_view::npos ? line.substr(equals + 1) : std::string_view();
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
        value.remove_suffix(1);
    if (outSize < value.size() + 1)
        return ini::kBufferTooSmall;
    if (!value.empty())
        std::memcpy(out, value.data(), value.size());
    out[value.size()] = '\0';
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

    // One rewrite at a time, each from the file as it is now (never from a
    // held text).  Other processes' rewrites of the same file wait on the file lock.
    std::lock_guard<std::mutex> guard(g_rewriteLock);
    platform::FileRewriteLock fileLock;
    if (!fileLock.Acquire(m_path))
        return ini::kNoFile;
    std::string updated;
    try {
        std::string content;
        int rc = ReadFileText(m_path, m_mode, content);
        if (rc != ini::kOk)
            return rc == ini::kNoMemory ? rc : ini::kNoFile;
        const std::shared_ptr<const CIniText> text = MakeText(content);
        KeySpot spot;
        rc = FindKey(*text, section, key, spot);
        std::string line;
        if (rc == ini::kOk || rc == ini::kNoKey) {
            line = std::string(key) + "=" + value + "\r\n";
        } else if (rc == ini::kNoSection) {
            line = std::string("[") + section + "]\r\n" + key + "=" + value + "\r\n";
            spot.keyPos = spot.keyEnd = 0; // a new section goes at the start of the file
        } else {
            return rc;
        }
        if (line.size() > kLineSize - 1)
            return ini::kWriteFailed;
        if (spot.keyPos > 0 && content[spot.keyPos - 1] != '\n')
            line.insert(0, "\r\n"); // the last line had no line end: keep it a line of its own
        updated = content.substr(0, spot.keyPos) + line + content.substr(spot.keyEnd);
    } catch (const std::bad_alloc&) {
        return ini::kNoMemory;
    }
    // Replace the file whole.
    const bool written = platform::WriteFileAtomically(m_path, updated.data(), updated.size());
    m_ResetCursor();
    if (t_readOnce != nullptr) {
        // What this thread reads next in the scope is what it wrote (or, when
        // the write failed, the file read again).
        t_readOnce->texts.erase(m_path);
        if (written) {
            try {
                t_readOnce->texts[m_path] = MakeText(std::move(updated));
            } catch (const std::bad_alloc&) {
                t_readOnce->texts.erase(m_path);
            }
        }
    }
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
    const bool cached = m_haveSections && pattern != nullptr && SameNoCase(m_sectionPattern, pattern);
    int rc = ini::kOk;
    std::shared_ptr<const CIniText> text;
    if (cached && t_readOnce == nullptr) {
        // The list is kept; the file need only still be there.
        std::FILE* probe = m_open ? platform::OpenFileStream(m_path, m_mode.c_str()) : nullptr;
        if (probe == nullptr)
            return ini::kNoFile;
        std::fclose(probe);
    } else {
        text = m_Text(rc);
        if (!text)
            return rc;
    }
    if (pattern == nullptr || *pattern == '\0')
        return ini::kNoSection;
    if (out == nullptr)
        return ini::kBufferTooSmall;
    if (!cached) {
        m_sections.clear();
        m_haveSections = false;
        m_sectionsBySlot = false;
        try {
            char buf[kLineSize];
            for (std::size_t i : text->headers) {
                const std::string_view line = text->Line(i);
                std::memcpy(buf, line.data(), line.size());
                buf[line.size()] = '\0';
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
    int rc = ini::kOk;
    const std::shared_ptr<const CIniText> text = m_Text(rc);
    if (!text)
        return rc;
    if (section == nullptr || *section == '\0')
        return ini::kNoSection;
    if (valueOut == nullptr)
        return ini::kBufferTooSmall;
    if (index < 0)
        return ini::kNoMatch;
    KeySpot spot;
    rc = FindKey(*text, section, "", spot);
    if (rc != ini::kOk && rc != ini::kNoKey)
        return rc;

    if (m_entriesText != text || m_entriesHeader != spot.header) {
        m_entries.clear();
        m_entriesText.reset();
        try {
            for (std::size_t i = spot.header + 1; i < text->lines.size(); ++i) {
                const std::string_view line = text->Line(i);
                if (!line.empty() && line[0] == '[')
                    break;
                if (!line.empty() && (line[0] == '\r' || line[0] == '\n' || line[0] == ';'))
                    continue;
                m_entries.emplace_back(line);
            }
        } catch (const std::bad_alloc&) {
            m_entries.clear();
            return ini::kNoMemory;
        }
        m_entriesText = text;
        m_entriesHeader = spot.header;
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
