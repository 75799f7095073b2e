// Reads a text table of the language library (language/texts/<lang>.txt): lines of an
// id and a quoted text with \n, \t, \" and \\ escapes, as UTF-16 texts by id.
#ifndef TESTS_LANGUAGE_TEXTTABLE_H
#define TESTS_LANGUAGE_TEXTTABLE_H

#include <windows.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace texttable {

// Converts in two passes, the first measuring and the second filling. Throws on bytes that are not
// valid UTF-8.
inline std::wstring FromUtf8(const std::string& text)
{
    // A zero length makes MultiByteToWideChar fail, so without this an empty text would be
    // reported as bad UTF-8.
    if (text.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0)
        throw std::runtime_error("text table: not UTF-8: " + text);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Blank lines and lines starting with # are skipped; any other line without two quotes throws.
inline std::map<unsigned, std::wstring> Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("text table: cannot open " + path);
    std::map<unsigned, std::wstring> texts;
    std::string line;
    while (std::getline(in, line)) {
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        size_t open = line.find('"');
        // The last quote on the line closes the text, so escaped quotes inside need no special
        // search and whatever follows, such as a carriage return, is dropped.
        size_t close = line.rfind('"');
        if (open == std::string::npos || close <= open)
            throw std::runtime_error("text table: bad line " + line);
        // stoul skips leading blanks and stops at the one before the quote; it throws when no
        // number is there.
        unsigned id = static_cast<unsigned>(std::stoul(line.substr(0, open)));
        std::string text;
        for (size_t i = open + 1; i < close; ++i) {
            if (line[i] != '\\') {
                text += line[i];
                continue;
            }
            // Any character but n and t stands for itself, which covers \" and \\.
            char e = line[++i];
            text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
        // A repeated id keeps its last text.
        texts[id] = FromUtf8(text);
    }
    return texts;
}

} // namespace texttable

#endif
