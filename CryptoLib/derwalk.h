// Small helpers for walking and writing DER by hand, for codecs whose file
// layouts are simplest to follow element by element (the token files).  Every
// element read is bounded by the range it lies in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CryptoLib/der.h"
#include "platform/SecureMemory.h"

namespace derwalk {

// One element: identifier byte(s) as der.h's tag word, contents and total size.
struct Element {
    std::uint32_t tag = 0;
    const std::uint8_t* contents = nullptr;
    std::size_t length = 0;
    const std::uint8_t* start = nullptr;
    std::size_t size = 0;
};

// Elements one after the other within a bounded range.
struct Reader {
    const std::uint8_t* p;
    std::size_t left;
    Reader(const std::uint8_t* data, std::size_t length) : p(data), left(length) {}
    explicit Reader(const Element& e) : p(e.contents), left(e.length) {}
    bool AtEnd() const { return left == 0; }
    // Next element; with a tag, it must carry that tag.
    bool Next(Element& e, std::uint32_t tag = 0xFFFFFFFF)
    {
        if (left == 0)
            return false;
        std::uint32_t t = 0, len = 0;
        const std::uint8_t* contents = nullptr;
        int header = derReadHeader(p, left, &t, &len, &contents);
        if (header < 0)
            return false;
        long total = derElementSize(p, left);
        if (total < header || static_cast<std::size_t>(total) > left)
            return false;
        if (tag != 0xFFFFFFFF && t != tag)
            return false;
        e.tag = t;
        e.start = p;
        e.size = static_cast<std::size_t>(total);
        e.contents = contents;
        // Indefinite form: the contents end before the end-of-contents pair.
        e.length = len == 0xFFFFFFFF ? e.size - header - 2 : len;
        p += e.size;
        left -= e.size;
        return true;
    }
    // Next element only when it carries the tag.
    bool NextIf(Element& e, std::uint32_t tag)
    {
        Reader probe = *this;
        if (!probe.Next(e, tag))
            return false;
        *this = probe;
        return true;
    }
};

// ---- writing ----

inline void PutHeader(SecureBytes& out, std::uint8_t tag, std::size_t length)
{
    out.push_back(tag);
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
        return;
    }
    std::uint8_t bytes[8];
    int n = 0;
    for (std::size_t l = length; l; l >>= 8)
        bytes[n++] = static_cast<std::uint8_t>(l);
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
    while (n)
        out.push_back(bytes[--n]);
}

inline void Put(SecureBytes& out, std::uint8_t tag, const std::uint8_t* data, std::size_t length)
{
    PutHeader(out, tag, length);
    out.insert(out.end(), data, data + length);
}
inline void Put(SecureBytes& out, std::uint8_t tag, const SecureBytes& data)
{
    Put(out, tag, data.data(), data.size());
}

}  // namespace derwalk
