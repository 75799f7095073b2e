// DER template codec.
//
// A template describes one ASN.1 type as a run of DerTemplateItem records that
// ends with an item carrying DER_END.  derDecodeStruct turns an encoding into a
// structure of fixed-size slots (one per item, in template order) that point into
// the encoding; derEncodeStruct turns such a structure back into DER.
//
// Slot kinds (see DerSlot, DerArraySlot and the CHOICE layout below):
//   plain element, INTEGER, BIT STRING, times     DerSlot {contents, length}
//   BOOLEAN, converted INTEGER, ENUMERATED        DerSlot {DER_VALUE, value}
//   OBJECT IDENTIFIER in the OID table            DerSlot {row's dotted text, OID id}
//   item with a sub-template                      the nested structure inline
//   SEQUENCE OF / SET OF                          DerArraySlot {count, elements}
//   CHOICE group                                  int32 tag number at offset 0, the
//                                                 chosen alternative's slot at
//                                                 DER_CHOICE_HEADER
//   absent OPTIONAL item                          all zero
// Structure sizes are computed from the template (derStructSize); never hard-code them.
//
// Everything handed to the decoder is treated as hostile: every element is bounded
// by its parent, indefinite lengths are resolved by parsing the nested elements,
// and template and element nesting are limited in depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

struct DerTemplateItem;

// A template argument: a directory id (below 0x7FFF) or the address of a template.
struct DerTemplateRef {
    const DerTemplateItem* items = nullptr;
    std::uint32_t id = 0;
    constexpr DerTemplateRef() = default;
    constexpr DerTemplateRef(int templateId) : id(static_cast<std::uint32_t>(templateId)) {}
    constexpr DerTemplateRef(const DerTemplateItem* address) : items(address) {}
    constexpr bool IsNone() const { return items == nullptr && id == 0; }
};

struct DerTemplateItem {
    std::uint32_t tag;    // class (bits 31-30), constructed (bit 29), number; 0 = any element
    std::uint32_t flags;  // DER_* flags below
    DerTemplateRef sub;   // sub-template (id or address), none when empty
    std::uint32_t size;   // informational only: sizes are computed from the templates
};

// Tag words.
constexpr std::uint32_t DER_CLASS_UNIVERSAL = 0x00000000;
constexpr std::uint32_t DER_CLASS_APPLICATION = 0x40000000;
constexpr std::uint32_t DER_CLASS_CONTEXT = 0x80000000;
constexpr std::uint32_t DER_CLASS_PRIVATE = 0xC0000000;
constexpr std::uint32_t DER_CLASS_MASK = 0xC0000000;
constexpr std::uint32_t DER_CONSTRUCTED = 0x20000000;
constexpr std::uint32_t DER_TAG_NUMBER_MASK = 0x1FFFFFFF;

constexpr std::uint32_t DER_BOOLEAN = 0x01;
constexpr std::uint32_t DER_INTEGER = 0x02;
constexpr std::uint32_t DER_BIT_STRING = 0x03;
constexpr std::uint32_t DER_OCTET_STRING = 0x04;
constexpr std::uint32_t DER_NULL = 0x05;
constexpr std::uint32_t DER_OID = 0x06;
constexpr std::uint32_t DER_ENUMERATED = 0x0A;
constexpr std::uint32_t DER_UTF8_STRING = 0x0C;
constexpr std::uint32_t DER_PRINTABLE_STRING = 0x13;
constexpr std::uint32_t DER_T61_STRING = 0x14;
constexpr std::uint32_t DER_IA5_STRING = 0x16;
constexpr std::uint32_t DER_UTC_TIME = 0x17;
constexpr std::uint32_t DER_GENERALIZED_TIME = 0x18;
constexpr std::uint32_t DER_UNIVERSAL_STRING = 0x1C;
constexpr std::uint32_t DER_BMP_STRING = 0x1E;
constexpr std::uint32_t DER_SEQUENCE = 0x20000010;
constexpr std::uint32_t DER_SET = 0x20000011;

constexpr std::uint32_t DerContext(std::uint32_t n, bool constructed)
{
    return DER_CLASS_CONTEXT | (constructed ? DER_CONSTRUCTED : 0) | n;
}

// Item flags.
constexpr std::uint32_t DER_IMPLICIT_TYPE_MASK = 0x1F;  // universal type of an IMPLICIT item
constexpr std::uint32_t DER_ANY_TAG = 0x40;             // any tag accepted here
constexpr std::uint32_t DER_CHOICE = 0x80;              // alternative of a CHOICE group
constexpr std::uint32_t DER_END = 0x100;                // end of template
constexpr std::uint32_t DER_RAW = 0x200;                // slot takes the whole element undecoded
constexpr std::uint32_t DER_CONVERT = 0x400;            // INTEGER to 32-bit value; BMP/Universal to 8-bit text
constexpr std::uint32_t DER_OPTIONAL = 0x800;
constexpr std::uint32_t DER_DEFINED_BY = 0x1000;        // type given by the last OID's table row
constexpr std::uint32_t DER_HEADER = 0x2000;            // first item: the SEQUENCE/SET around the rest
constexpr std::uint32_t DER_EXPLICIT = 0x4000;          // outer tag of the next item, no slot
constexpr std::uint32_t DER_IMPLICIT = 0x8000;          // universal type in the low 5 bits
constexpr std::uint32_t DER_SUB = 0x10000;              // nested structure by the sub-template
constexpr std::uint32_t DER_ARRAY = 0x20000;            // SEQUENCE OF / SET OF
constexpr std::uint32_t DER_SORTED = 0x40000;           // SET OF sorted when encoding
constexpr std::uint32_t DER_IN_PLACE = 0x80000;         // accepted; conversions use the allocation area
constexpr std::uint32_t DER_UNSIGNED = 0x100000;        // INTEGER: 0x00 put before a top bit when encoding
constexpr std::uint32_t DER_POINTERS = 0x200000;        // array of element pointers, then the elements
constexpr std::uint32_t DER_NAMED_BITS = 0x400000;      // BIT STRING of named bits

// Error results.
constexpr int DER_ERR_STRUCT = -1;    // structure too small, no CHOICE alternative, bad template
constexpr int DER_ERR_SPACE = -3;     // output or allocation area exhausted
constexpr int DER_ERR_TAG = -9;       // tag mismatch, bad element or constructed string
constexpr int DER_ERR_LENGTH = -10;   // length not ending where the input ends, mandatory item missing

// A slot whose pointer word is DER_VALUE (or null when encoding) carries a 32-bit
// value in its length word (BOOLEAN, converted INTEGER, ENUMERATED, time values).
struct DerSlot {
    const std::uint8_t* ptr;
    std::uint32_t len;
};

struct DerArraySlot {
    std::uint32_t count;
    void* elements;  // count elements; with DER_POINTERS count pointers, then the elements
};

// The chosen tag number of a CHOICE group (-1 for an alternative with tag 0) sits at
// offset 0; the alternative's slot follows at this offset.
constexpr std::size_t DER_CHOICE_HEADER = alignof(DerSlot) > 4 ? alignof(DerSlot) : 4;

inline const std::uint8_t* DerValueMarker() { return reinterpret_cast<const std::uint8_t*>(std::uintptr_t{1}); }
inline bool derIsValue(const DerSlot& s) { return reinterpret_cast<std::uintptr_t>(s.ptr) <= 1; }
inline DerSlot derValueSlot(std::int32_t v) { return DerSlot{DerValueMarker(), static_cast<std::uint32_t>(v)}; }

// Resolves a template argument; null for an id that names no item.
const DerTemplateItem* derResolveTemplate(DerTemplateRef t);

// Size in bytes of the slot structure of a template (0 for an invalid template).
std::size_t derStructSize(DerTemplateRef t);

// Decodes exactly `length` bytes at data.  Clears outSize bytes of out, fills the
// slots and places arrays, converted strings and defined-by structures in the area
// after the slots.  Returns the bytes consumed or a negative error; on an error the
// first 32-bit word of out holds the offset of the failing element when known.
int derDecodeStruct(void* out, std::size_t outSize, DerTemplateRef t, const std::uint8_t* data,
                    std::size_t length);
// As derDecodeStruct, but the first element's own header gives the length, which
// must lie within the `available` bytes (trailing bytes are left alone).
int derDecodePrefix(void* out, std::size_t outSize, DerTemplateRef t, const std::uint8_t* data,
                    std::size_t available);

// Room for one decoding: the slot structure, then what the decoder places behind
// it (arrays, converted text, the joined bytes of a constructed string).  Decoded
// slots may point into it, so it must live as long as they are used; it is not
// copyable (a copy would leave the slots pointing into the original) and it is
// wiped when it goes or is reused, since it may hold a key's bytes.
class DerArea {
public:
    DerArea() = default;
    DerArea(const DerArea&) = delete;
    DerArea& operator=(const DerArea&) = delete;
    ~DerArea();
    // Zeroed room of at least `bytes` bytes, 8-byte aligned; earlier contents are wiped.
    void* Reset(std::size_t bytes);
    void* Data() { return m_words.data(); }
    std::size_t Size() const { return m_words.size() * sizeof(std::uint64_t); }

private:
    void Wipe();
    std::vector<std::uint64_t> m_words;
};

// Typed decoding into a slot structure T of the template `t`: `out` is zeroed,
// then receives the slots.  They point into `data` or into `area` (which gets
// room for the slots and, behind them, for what the decoder places there), so
// both must outlive the use of `out`.  derDecode decodes exactly `length`
// bytes; derDecodeFirst decodes the element at the start of `data` (its own
// header gives the length, trailing bytes are left alone).  Both return the
// decoded length or a negative error: DER_ERR_LENGTH for no bytes,
// DER_ERR_STRUCT when T is larger than the template's structure.
template <class T>
int derDecode(T& out, DerArea& area, DerTemplateRef t, const std::uint8_t* data, std::size_t length);
template <class T>
int derDecodeFirst(T& out, DerArea& area, DerTemplateRef t, const std::uint8_t* data, std::size_t length);

// Encodes the structure; out null only measures.  Returns the length or a negative error.
int derEncodeStruct(std::uint8_t* out, std::size_t outSize, const void* structure,
                    std::size_t structSize, DerTemplateRef t);

// Reads one element header within `available` bytes: tag word, length (0xFFFFFFFF for
// the indefinite form) and contents pointer.  Returns the header length or a negative error.
int derReadHeader(const std::uint8_t* data, std::size_t available, std::uint32_t* tag,
                  std::uint32_t* length, const std::uint8_t** contents);
// Total size of the element at data (header, contents and, for the indefinite form,
// the end-of-contents pair), bounded by `available`; negative error when malformed.
long derElementSize(const std::uint8_t* data, std::size_t available);
// Writes a header (definite length) into out (null measures); returns its length or -3.
int derWriteHeader(std::uint8_t* out, std::size_t outSize, std::uint32_t tag, std::uint32_t length);

// OID contents to dotted text; returns the text length, or 0 (empty text) when it does not fit.
int derOidToText(const std::uint8_t* contents, std::size_t length, char* text, std::size_t textSize);
// Dotted text to OID contents; returns the byte count, 0 for bad text or a too small buffer.
int derTextToOid(const char* text, std::uint8_t* out, std::size_t outSize);
// Minimal two's-complement bytes of a 32-bit value (1 to 4 bytes); returns the count.
int derIntToBytes(std::int32_t value, std::uint8_t out[4]);
// Decimal text (length bytes, or up to its zero with length 0) to minimal big-endian
// two's-complement INTEGER contents; returns the count or -3 (too long, bad text).
int derDecimalToBytes(const char* text, std::size_t length, std::uint8_t* out, std::size_t outSize);

// --- typed decoding ------------------------------------------------------------------

namespace derdetail {
template <class T>
int decodeTyped(T& out, DerArea& area, DerTemplateRef t, const std::uint8_t* data, std::size_t length, bool first)
{
    static_assert(std::is_trivially_copyable_v<T>, "a slot structure is plain data");
    std::memset(&out, 0, sizeof out);
    if (data == nullptr || length == 0)
        return DER_ERR_LENGTH;
    const std::size_t slots = derStructSize(t);
    if (slots < sizeof(T))
        return DER_ERR_STRUCT;
    void* room = area.Reset(slots + 2 * length + 2048);
    const int rc = first ? derDecodePrefix(room, area.Size(), t, data, length)
                         : derDecodeStruct(room, area.Size(), t, data, length);
    if (rc >= 0)
        std::memcpy(&out, room, sizeof out);
    return rc;
}
} // namespace derdetail

template <class T>
int derDecode(T& out, DerArea& area, DerTemplateRef t, const std::uint8_t* data, std::size_t length)
{
    return derdetail::decodeTyped(out, area, t, data, length, false);
}

template <class T>
int derDecodeFirst(T& out, DerArea& area, DerTemplateRef t, const std::uint8_t* data, std::size_t length)
{
    return derdetail::decodeTyped(out, area, t, data, length, true);
}
