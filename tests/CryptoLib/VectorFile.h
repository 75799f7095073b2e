// Reader for the known-answer files below tests/fixtures/crypto.
//
// The format: "[name]" starts a section naming the algorithm of the cases that
// follow; "Name = value" lines fill a case; a blank line (or a new section)
// ends it; "#" starts a comment line. Values of Key, In and Out are hex; other
// fields (Repeat, Bits, Offset, ...) are read as the runner needs them.
#pragma once

#include "CryptoTestUtil.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace cryptotest {

struct VectorCase {
    std::string algorithm;  // the section the case stands in
    std::string where;      // "file:line" of the case's first field, for messages
    std::map<std::string, std::string> fields;

    bool Has(const std::string& name) const { return fields.count(name) != 0; }

    const std::string& Text(const std::string& name) const
    {
        auto it = fields.find(name);
        if (it == fields.end())
            throw std::runtime_error(where + ": no field " + name);
        return it->second;
    }

    std::vector<std::uint8_t> Bytes(const std::string& name) const { return Hex(Text(name)); }

    // Canonical lower-case hex of a field, for comparing against ToHex().
    std::string HexText(const std::string& name) const { return ToHex(Bytes(name)); }

    unsigned long Number(const std::string& name, unsigned long fallback) const
    {
        if (!Has(name))
            return fallback;
        char* end = nullptr;
        const std::string& text = Text(name);
        const unsigned long value = std::strtoul(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0')
            throw std::runtime_error(where + ": " + name + " is not a number");
        return value;
    }
};

namespace detail {

inline std::string Trim(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

inline bool IsHexField(const std::string& name) { return name == "Key" || name == "In" || name == "Out"; }

} // namespace detail

// Reads tests/fixtures/crypto/<name>; throws on a file that cannot be read or
// a malformed line (a field outside a section, a line without "=", a repeated
// field, hex that is not whole bytes).
inline std::vector<VectorCase> LoadVectors(const std::string& name)
{
    const std::string path = suite::test::FixturePath("crypto/" + name);
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::vector<VectorCase> cases;
    std::string section;
    VectorCase current;
    auto finish = [&] {
        if (!current.fields.empty())
            cases.push_back(current);
        current = VectorCase();
    };
    std::string raw;
    for (int lineNo = 1; std::getline(in, raw); ++lineNo) {
        const std::string line = detail::Trim(raw);
        const std::string where = name + ":" + std::to_string(lineNo);
        if (!line.empty() && line[0] == '#')
            continue;
        if (line.empty()) {
            finish();
            continue;
        }
        if (line.front() == '[') {
            if (line.back() != ']' || line.size() < 3)
                throw std::runtime_error(where + ": bad section line");
            finish();
            section = detail::Trim(line.substr(1, line.size() - 2));
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            throw std::runtime_error(where + ": expected Name = value");
        if (section.empty())
            throw std::runtime_error(where + ": field before the first [section]");
        const std::string field = detail::Trim(line.substr(0, eq));
        const std::string value = detail::Trim(line.substr(eq + 1));
        if (field.empty())
            throw std::runtime_error(where + ": empty field name");
        if (detail::IsHexField(field)) {
            if (value.size() % 2 != 0 || value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                throw std::runtime_error(where + ": " + field + " is not hex bytes");
        }
        if (current.fields.empty()) {
            current.algorithm = section;
            current.where = where;
        }
        if (!current.fields.emplace(field, value).second)
            throw std::runtime_error(where + ": " + field + " given twice");
    }
    finish();
    return cases;
}

// The cases of one [algorithm] of a file. Every section of the file must be
// one the family's runner knows (so no case is silently skipped), and the
// asked-for section must have cases.
inline std::vector<VectorCase> SectionOf(const std::string& file, const std::string& algorithm,
                                         std::initializer_list<const char*> known)
{
    std::vector<VectorCase> picked;
    for (const auto& v : LoadVectors(file)) {
        bool found = false;
        for (const char* k : known)
            found = found || v.algorithm == k;
        EXPECT_TRUE(found) << v.where << ": no runner for [" << v.algorithm << "]";
        if (v.algorithm == algorithm)
            picked.push_back(v);
    }
    EXPECT_FALSE(picked.empty()) << file << ": no [" << algorithm << "] cases";
    return picked;
}

} // namespace cryptotest
