// A bounded walk over BER elements for the profiles that read card
// structures element by element: each element must lie wholly within its
// parent; an indefinite length or one past the end stops the walk with `bad`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CryptoLib/der.h"

namespace profile_tlv {

struct Tlv {
    std::uint32_t tag = 0;               // the DER codec's tag word
    const std::uint8_t* value = nullptr;
    std::uint32_t length = 0;
    const std::uint8_t* element = nullptr;   // the header's first byte
    std::uint32_t elementLength = 0;
};

class Walk {
public:
    Walk(const std::uint8_t* p, std::uint32_t n) : m_p(p), m_end(p + n) {}
    explicit Walk(const Tlv& t) : Walk(t.value, t.length) {}
    // false at the end, or with `bad` set for an element that does not fit.
    bool Next(Tlv& t)
    {
        if (m_p >= m_end)
            return false;
        const std::uint8_t* contents = nullptr;
        int h = derReadHeader(m_p, static_cast<std::size_t>(m_end - m_p), &t.tag, &t.length, &contents);
        if (h < 0 || t.length == 0xFFFFFFFFu || t.length > static_cast<std::size_t>(m_end - contents)) {
            bad = true;
            return false;
        }
        t.value = contents;
        t.element = m_p;
        t.elementLength = static_cast<std::uint32_t>(contents + t.length - m_p);
        m_p = contents + t.length;
        return true;
    }
    bool AtEnd() const { return m_p >= m_end; }
    bool bad = false;

private:
    const std::uint8_t* m_p;
    const std::uint8_t* m_end;
};

// The first element of the data when it has the tag (trailing bytes, a file's rest, stay alone).
inline bool First(const std::uint8_t* data, std::uint32_t length, std::uint32_t tag, Tlv& out)
{
    Walk w(data, length);
    return data != nullptr && w.Next(out) && out.tag == tag;
}

constexpr std::uint32_t Application(std::uint32_t n) { return DER_CLASS_APPLICATION | n; }
constexpr std::uint32_t Context(std::uint32_t n) { return DER_CLASS_CONTEXT | n; }
constexpr std::uint32_t ContextC(std::uint32_t n) { return DER_CLASS_CONTEXT | DER_CONSTRUCTED | n; }
constexpr std::uint32_t PrivateC(std::uint32_t n) { return DER_CLASS_PRIVATE | DER_CONSTRUCTED | n; }

// An INTEGER's low 32 bits (two's complement, at most 4 bytes taken); false for none.
inline bool SmallInteger(const Tlv& t, std::uint32_t& out)
{
    if (t.length == 0 || t.length > 5 || (t.length == 5 && t.value[0] != 0))
        return false;
    std::uint32_t v = (t.value[0] & 0x80) ? 0xFFFFFFFFu : 0;
    for (std::uint32_t i = 0; i < t.length; ++i)
        v = (v << 8) | t.value[i];
    out = v;
    return true;
}

} // namespace profile_tlv
