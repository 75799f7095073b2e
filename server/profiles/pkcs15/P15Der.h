// Small DER helpers for what the PKCS #15 profile writes: one TLV at a time
// into a byte vector, and a bounded reader of one TLV.  The writers are used
// for values and entries the profile builds itself; everything read back goes
// through TlvReader, which refuses any length past the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace p15 {

using Bytes = std::vector<std::uint8_t>;

inline void PutLength(Bytes& out, std::size_t n)
{
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x83);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
}

inline void PutTlv(Bytes& out, std::uint8_t tag, const std::uint8_t* p, std::size_t n)
{
    out.push_back(tag);
    PutLength(out, n);
    if (n)
        out.insert(out.end(), p, p + n);
}
inline void PutTlv(Bytes& out, std::uint8_t tag, const Bytes& contents)
{
    PutTlv(out, tag, contents.data(), contents.size());
}
inline Bytes Tlv(std::uint8_t tag, const Bytes& contents)
{
    Bytes out;
    PutTlv(out, tag, contents);
    return out;
}

// A non-negative INTEGER (minimal two's complement form) with the given tag.
inline void PutUnsigned(Bytes& out, std::uint8_t tag, std::uint64_t v)
{
    Bytes c;
    do {
        c.insert(c.begin(), static_cast<std::uint8_t>(v));
        v >>= 8;
    } while (v);
    if (c[0] & 0x80)
        c.insert(c.begin(), 0);
    PutTlv(out, tag, c);
}

// A big-endian magnitude as a positive INTEGER (leading zeros dropped, one added for the sign).
inline void PutMagnitude(Bytes& out, const std::uint8_t* p, std::size_t n)
{
    while (n > 1 && p[0] == 0) {
        ++p;
        --n;
    }
    Bytes c;
    if (n == 0 || (p[0] & 0x80))
        c.push_back(0);
    c.insert(c.end(), p, p + n);
    PutTlv(out, 0x02, c);
}

// A BIT STRING of named bits from `n` octets, with trailing zero octets and
// bits left out as DER asks (an all-zero value is 03 01 00).
inline void PutNamedBits(Bytes& out, const std::uint8_t* bits, std::size_t n)
{
    while (n && bits[n - 1] == 0)
        --n;
    Bytes c;
    std::uint8_t unused = 0;
    if (n) {
        std::uint8_t last = bits[n - 1];
        while (!(last & 1)) {
            last >>= 1;
            ++unused;
        }
    }
    c.push_back(unused);
    c.insert(c.end(), bits, bits + n);
    PutTlv(out, 0x03, c);
}

// One TLV read from [p, end): tag (one octet), contents and the whole element.
struct Tlv1 {
    std::uint8_t tag = 0;
    const std::uint8_t* contents = nullptr;
    std::size_t length = 0;
    const std::uint8_t* element = nullptr;
    std::size_t elementLength = 0;
};

class TlvReader {
public:
    TlvReader(const std::uint8_t* p, std::size_t n) : m_p(p), m_end(p + n) {}
    bool AtEnd() const { return m_p == m_end; }
    std::uint8_t PeekTag() const { return AtEnd() ? 0 : *m_p; }
    // False for a multi-octet tag, an indefinite or over-long length, or contents past the data.
    bool Next(Tlv1* t)
    {
        if (m_end - m_p < 2)
            return false;
        const std::uint8_t* q = m_p;
        std::uint8_t tag = *q++;
        if ((tag & 0x1F) == 0x1F)
            return false;
        std::size_t len = *q++;
        if (len & 0x80) {
            std::size_t k = len & 0x7F;
            if (k == 0 || k > 3 || static_cast<std::size_t>(m_end - q) < k)
                return false;
            len = 0;
            for (std::size_t i = 0; i < k; ++i)
                len = (len << 8) | *q++;
        }
        if (static_cast<std::size_t>(m_end - q) < len)
            return false;
        t->tag = tag;
        t->contents = q;
        t->length = len;
        t->element = m_p;
        t->elementLength = static_cast<std::size_t>(q - m_p) + len;
        m_p = q + len;
        return true;
    }

private:
    const std::uint8_t* m_p;
    const std::uint8_t* m_end;
};

// A DER INTEGER's contents as a signed 64-bit value; false when over 8 octets or empty.
inline bool ReadInteger(const std::uint8_t* p, std::size_t n, std::int64_t* v)
{
    if (n == 0 || n > 8)
        return false;
    std::int64_t x = (p[0] & 0x80) ? -1 : 0;
    for (std::size_t i = 0; i < n; ++i)
        x = static_cast<std::int64_t>((static_cast<std::uint64_t>(x) << 8) | p[i]);
    *v = x;
    return true;
}

} // namespace p15
