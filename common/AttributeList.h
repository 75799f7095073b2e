// A lockable list of PKCS#11 attributes held in one heap block, and its flat
// relocatable form, the AttributeBlock, in which templates travel between the
// PKCS#11 library and the card server and in which default templates are stored.
//
// The block holds `capacity` 16-byte AttributeEntry records, then the value bytes
// of the entries in use, packed.  CK_BBOOL and CK_ULONG values of the inline types
// are kept in the record itself.  In memory a record's value word is a marker or
// the offset of its bytes from the block start, so the block can move freely.
//
// AttributeBlock wire form (little-endian 32-bit words, the same on every target):
//   full form:       count records {type, flags, value, length}, then the value
//                    bytes; a value word that is not a marker (0, 1, 4, 0xFFFFFFFF)
//                    is the offset of its bytes from the block start.
//   types-only form: count records; value words other than 0, 1, 4 become 0xFFFFFFFF
//                    while the length stays.
// Blocks come from other processes: Import checks every record, offset and length
// against the bytes given and refuses a bad block with CKR_ARGUMENTS_BAD.
//
// Lengths at this interface are the list's own: an inline CK_ULONG is 4 bytes.
// SetTemplate and GetValues take the application's CK_ATTRIBUTE arrays and also
// accept sizeof(CK_ULONG) bytes for the inline CK_ULONG types (8 on Linux).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/ByteBuffer.h"
#include "common/Mutex.h"
#include "pkcs11.h"

// One record, in memory and (field by field) on the wire.
struct AttributeEntry {
    std::uint32_t type;
    std::uint32_t flags;
    std::uint32_t value;   // marker, or offset of the value bytes from the block start
    std::uint32_t length;  // length of the bytes; for the inline markers the value itself
};
static_assert(sizeof(AttributeEntry) == 16, "AttributeEntry is four 32-bit words");

// Entry flags.
constexpr std::uint32_t ATTR_FLAG_SENSITIVE = 1;      // hidden while CKA_SENSITIVE is TRUE
constexpr std::uint32_t ATTR_FLAG_EXTRACTABLE = 2;    // readable although CKA_EXTRACTABLE is FALSE
constexpr std::uint32_t ATTR_FLAG_READ_ONLY = 4;      // not changeable by C_SetAttributeValue

// Value-word markers.
constexpr std::uint32_t ATTR_VALUE_EMPTY = 0;
constexpr std::uint32_t ATTR_VALUE_BOOL = 1;
constexpr std::uint32_t ATTR_VALUE_ULONG = 4;
constexpr std::uint32_t ATTR_VALUE_UNAVAILABLE = 0xFFFFFFFF;

// Kinds reported by NextEntry.
constexpr CK_ULONG ATTR_KIND_BOOL = 1;
constexpr CK_ULONG ATTR_KIND_ULONG = 2;
constexpr CK_ULONG ATTR_KIND_BYTES = 3;

// The enumeration cursor's start value (0xFFFFFFFF is accepted as well).
constexpr CK_ULONG ATTR_CURSOR_START = ~CK_ULONG{0};

// The vendor attribute types of the card server's objects; applications cannot set them.
constexpr bool IsVendorAttributeType(CK_ATTRIBUTE_TYPE type)
{
    return type >= 0x80000000UL && type <= 0x80000003UL;
}

// Where a template handed to SetTemplate comes from.
enum class TemplateSource {
    Application,  // an application's template: the vendor types are refused (0x12)
    Internal,     // built by the suite itself
};

class CAttributeList {
public:
    CAttributeList();
    ~CAttributeList();
    CAttributeList(const CAttributeList&) = delete;
    CAttributeList& operator=(const CAttributeList&) = delete;

    // Building.
    CK_RV Allocate(CK_ULONG records);
    CK_RV SetTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count,
                      TemplateSource source = TemplateSource::Application);
    CK_RV SetAttribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);
    CK_RV SetULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    CK_RV SetBool(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    CK_RV SetBuffer(CK_ATTRIBUTE_TYPE type, const CByteBuffer& buffer);
    CK_RV Remove(CK_ATTRIBUTE_TYPE type);
    CK_RV SetFlags(CK_ATTRIBUTE_TYPE type, CK_ULONG flags);
    CK_RV GetFlags(CK_ATTRIBUTE_TYPE type, CK_ULONG* flags);
    bool HasFlag(CK_ATTRIBUTE_TYPE type, CK_ULONG mask);

    // Flat form.  Export always writes the needed length back (0x150 when short).
    CK_RV Export(void* buffer, CK_ULONG* length, bool withValues);
    CK_RV Import(const void* bytes, CK_ULONG length, bool withValues);

    // Reading.
    CK_RV GetValue(CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG* length);
    CK_RV GetULong(CK_ATTRIBUTE_TYPE type, CK_ULONG* value);
    CK_RV GetBool(CK_ATTRIBUTE_TYPE type, CK_BBOOL* value);
    CK_RV GetBuffer(CK_ATTRIBUTE_TYPE type, CByteBuffer* buffer);
    CK_RV GetValues(CK_ATTRIBUTE* attributes, CK_ULONG count, bool internal);
    CK_RV CopyTo(CAttributeList& target, bool internal);
    // The value's address, or the marker (1, 4, 0xFFFFFFFF) as an address; null when
    // absent or empty.  Not locked: the address is valid until the list changes.
    const void* FindValue(CK_ATTRIBUTE_TYPE type);
    CK_ULONG GetValueLength(CK_ATTRIBUTE_TYPE type);
    CK_RV NextValue(CK_ATTRIBUTE_TYPE* type, void* buffer, CK_ULONG* length, CK_ULONG* cursor);
    CK_RV NextEntry(CK_ATTRIBUTE_TYPE* type, CK_ULONG* flags, void* buffer, CK_ULONG* length, CK_ULONG* kind,
                    CK_ULONG* cursor);

    // Comparing and checking.
    bool Contains(CK_ATTRIBUTE_TYPE type);
    bool HasValue(CK_ATTRIBUTE_TYPE type, const void* bytes, CK_ULONG length);
    bool IsBool(CK_ATTRIBUTE_TYPE type, CK_BBOOL value);
    bool IsULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    bool Matches(CAttributeList& templ);
    bool IsComplete();
    static bool IsKnownType(CK_ATTRIBUTE_TYPE type);
    bool IsCreateTemplateValid();
    bool IsGenerateTemplateValid();
    bool IsUnwrapTemplateValid();
    bool IsCopyTemplateValid(CAttributeList& change);

    // Changing: C_SetAttributeValue, all or nothing.
    CK_RV Update(CAttributeList& change, bool internal);

    // Entries in use.
    CK_ULONG Count();

private:
    AttributeEntry* m_Entry(std::uint32_t i) const;
    long m_Find(CK_ATTRIBUTE_TYPE type) const;
    CK_RV m_EnsureBlock();
    CK_RV m_Reallocate(std::size_t size);
    CK_RV m_AddRecord();
    void m_ReleaseValue(std::uint32_t i);
    CK_RV m_Store(std::uint32_t i, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);
    CK_RV m_SetMarker(CK_ATTRIBUTE_TYPE type, std::uint32_t marker, std::uint32_t length);
    CK_RV m_CopyEntry(const AttributeEntry& e, const std::uint8_t* bytes);
    void m_Release() noexcept;
    void m_RemoveAt(std::uint32_t i);
    const std::uint8_t* m_Bytes(const AttributeEntry& e) const;

    std::uint8_t* m_block = nullptr;
    std::size_t m_blockSize = 0;
    std::uint32_t m_capacity = 0;
    std::uint32_t m_count = 0;
    std::size_t m_nextFree = 0;  // offset of the first unused value byte
    MutexHandle m_lock = nullptr;
};
