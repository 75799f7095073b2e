// CAttributeList: the attribute block, its PKCS#11 read, change and check rules,
// and the AttributeBlock wire form.
#include "common/AttributeList.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/Trace.h"
#include "platform/SecureMemory.h"

namespace {

// A list that starts with SetAttribute rather than Allocate or SetTemplate gets this many blank
// records. It is no limit, since m_AddRecord adds more one at a time.
constexpr std::uint32_t kInitialRecords = 17;
// Values and blocks stay addressable by the 32-bit words of the wire form.
constexpr std::size_t kMaxBlock = 0x7FFFFFFF;

// The value word of a record is either one of these four markers or the offset of the value's
// bytes from the start of the block. Test it here before using it as an offset, and before
// shifting it when bytes move.
bool IsMarker(std::uint32_t v)
{
    return v == ATTR_VALUE_EMPTY || v == ATTR_VALUE_BOOL || v == ATTR_VALUE_ULONG || v == ATTR_VALUE_UNAVAILABLE;
}

// For these types a 4-byte value is kept as a number in the record's own length word and takes no
// room in the value area. Another length is stored as bytes, and m_Store reports it.
bool IsInlineULongType(CK_ATTRIBUTE_TYPE t)
{
    switch (t) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
    case CKA_KEY_GEN_MECHANISM:
    case 0x80000002UL:
    case 0x80000003UL:
        return true;
    default:
        return false;
    }
}

// The same rule for one-byte truth values: they live in the length word as 0 or 1. Both ranges
// include their end points.
bool IsInlineBoolType(CK_ATTRIBUTE_TYPE t)
{
    return t == CKA_TOKEN || t == CKA_PRIVATE || (t >= 0x103 && t <= 0x10C) || (t >= 0x162 && t <= 0x165) ||
           t == CKA_MODIFIABLE || t == 0x80000000UL;
}

// The bytes are joined by shifts, so the result does not depend on the host's byte order or on the
// alignment of p. The bytes 78 56 34 12 give 0x12345678.
std::uint32_t ReadLe32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void WriteLe32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Fixes the order of the four words on the wire: type at 0, flags at 4, value at 8, length at 12.
// WriteRecord has to keep the same order.
AttributeEntry ReadRecord(const std::uint8_t* p)
{
    return AttributeEntry{ReadLe32(p), ReadLe32(p + 4), ReadLe32(p + 8), ReadLe32(p + 12)};
}

void WriteRecord(std::uint8_t* p, const AttributeEntry& e)
{
    WriteLe32(p, e.type);
    WriteLe32(p + 4, e.flags);
    WriteLe32(p + 8, e.value);
    WriteLe32(p + 12, e.length);
}

// Returns zeroed memory, or null when there is none. A size of 0 still gets one byte, so a list
// with no records has a non-null block and can be told from one that was never allocated.
std::uint8_t* NewBlock(std::size_t size)
{
    auto* p = static_cast<std::uint8_t*>(::operator new(size == 0 ? 1 : size, std::nothrow));
    if (p != nullptr)
        std::memset(p, 0, size == 0 ? 1 : size);
    return p;
}

// Wipes the memory before giving it back, since blocks may hold key values. The size has to be the
// one given to NewBlock, and 0 again stands for the one byte that was really allocated.
void FreeBlock(std::uint8_t* p, std::size_t size) noexcept
{
    if (p == nullptr)
        return;
    platform::SecureFill(p, size == 0 ? 1 : size, 0);
    ::operator delete(p);
}

// Serves the trace output of SetTemplate. A type outside the table gets a general name, so the
// result can be printed without a null check.
const char* TypeName(CK_ATTRIBUTE_TYPE t)
{
    struct Name {
        CK_ATTRIBUTE_TYPE type;
        const char* name;
    };
    static const Name kNames[] = {
        {CKA_CLASS, "CKA_CLASS"}, {CKA_TOKEN, "CKA_TOKEN"}, {CKA_PRIVATE, "CKA_PRIVATE"},
        {CKA_LABEL, "CKA_LABEL"}, {CKA_APPLICATION, "CKA_APPLICATION"}, {CKA_VALUE, "CKA_VALUE"},
        {CKA_OBJECT_ID, "CKA_OBJECT_ID"}, {CKA_CERTIFICATE_TYPE, "CKA_CERTIFICATE_TYPE"},
        {CKA_ISSUER, "CKA_ISSUER"}, {CKA_SERIAL_NUMBER, "CKA_SERIAL_NUMBER"}, {CKA_KEY_TYPE, "CKA_KEY_TYPE"},
        {CKA_SUBJECT, "CKA_SUBJECT"}, {CKA_ID, "CKA_ID"}, {CKA_SENSITIVE, "CKA_SENSITIVE"},
        {CKA_ENCRYPT, "CKA_ENCRYPT"}, {CKA_DECRYPT, "CKA_DECRYPT"}, {CKA_WRAP, "CKA_WRAP"},
        {CKA_UNWRAP, "CKA_UNWRAP"}, {CKA_SIGN, "CKA_SIGN"}, {CKA_SIGN_RECOVER, "CKA_SIGN_RECOVER"},
        {CKA_VERIFY, "CKA_VERIFY"}, {CKA_VERIFY_RECOVER, "CKA_VERIFY_RECOVER"}, {CKA_DERIVE, "CKA_DERIVE"},
        {CKA_START_DATE, "CKA_START_DATE"}, {CKA_END_DATE, "CKA_END_DATE"}, {CKA_MODULUS, "CKA_MODULUS"},
        {CKA_MODULUS_BITS, "CKA_MODULUS_BITS"}, {CKA_PUBLIC_EXPONENT, "CKA_PUBLIC_EXPONENT"},
        {CKA_PRIVATE_EXPONENT, "CKA_PRIVATE_EXPONENT"}, {CKA_PRIME_1, "CKA_PRIME_1"},
        {CKA_PRIME_2, "CKA_PRIME_2"}, {CKA_EXPONENT_1, "CKA_EXPONENT_1"}, {CKA_EXPONENT_2, "CKA_EXPONENT_2"},
        {CKA_COEFFICIENT, "CKA_COEFFICIENT"}, {CKA_PRIME, "CKA_PRIME"}, {CKA_SUBPRIME, "CKA_SUBPRIME"},
        {CKA_BASE, "CKA_BASE"}, {CKA_VALUE_BITS, "CKA_VALUE_BITS"}, {CKA_VALUE_LEN, "CKA_VALUE_LEN"},
        {CKA_EXTRACTABLE, "CKA_EXTRACTABLE"}, {CKA_LOCAL, "CKA_LOCAL"},
        {CKA_NEVER_EXTRACTABLE, "CKA_NEVER_EXTRACTABLE"}, {CKA_ALWAYS_SENSITIVE, "CKA_ALWAYS_SENSITIVE"},
        {CKA_KEY_GEN_MECHANISM, "CKA_KEY_GEN_MECHANISM"},
        {CKA_MODIFIABLE, "CKA_MODIFIABLE"}, {CKA_ECDSA_PARAMS, "CKA_ECDSA_PARAMS"},
        {CKA_EC_POINT, "CKA_EC_POINT"},
    };
    for (const Name& n : kNames)
        if (n.type == t)
            return n.name;
    return IsVendorAttributeType(t) ? "CKA_VENDOR_DEFINED" : "unknown";
}

}  // namespace

// No block is made here. The first SetAttribute makes one through m_EnsureBlock, and until a block
// exists the GetValue family answers CKR_GENERAL_ERROR.
CAttributeList::CAttributeList() { MutexCreate(&m_lock); }

CAttributeList::~CAttributeList()
{
    m_Release();
    MutexDestroy(&m_lock);
}

// Puts the list back to having no block at all. It takes no lock, so the caller must hold it or,
// like the destructor, be the last user. Pointers into the block are dead afterwards.
void CAttributeList::m_Release() noexcept
{
    FreeBlock(m_block, m_blockSize);
    m_block = nullptr;
    m_blockSize = 0;
    m_capacity = 0;
    m_count = 0;
    m_nextFree = 0;
}

// Records are 16 bytes each from the start of the block, so record 3 is at byte 48. There is no
// range check: i must be below the capacity, and m_block must be set. The pointer dies when the
// block is reallocated.
AttributeEntry* CAttributeList::m_Entry(std::uint32_t i) const
{
    return reinterpret_cast<AttributeEntry*>(m_block + static_cast<std::size_t>(i) * sizeof(AttributeEntry));
}

const std::uint8_t* CAttributeList::m_Bytes(const AttributeEntry& e) const
{
    return IsMarker(e.value) ? nullptr : m_block + e.value;
}

// Returns the index of the first record of this type, or -1. SetAttribute keeps to one record per
// type, but Import takes the records as they come, and then the first one counts. Searching goes
// over the records in use, not the blank ones behind them.
long CAttributeList::m_Find(CK_ATTRIBUTE_TYPE type) const
{
    if (m_block == nullptr || type > 0xFFFFFFFFUL)
        return -1;
    for (std::uint32_t i = 0; i < m_count; ++i)
        if (m_Entry(i)->type == type)
            return static_cast<long>(i);
    return -1;
}

// Moves the used bytes into a new block of exactly this size and wipes the old one. Offsets stay
// right because they count from the start of the block, but AttributeEntry pointers must be
// fetched again. On failure the old block is untouched. Capacity and m_nextFree are left to the
// caller.
CK_RV CAttributeList::m_Reallocate(std::size_t size)
{
    if (size > kMaxBlock)
        return CKR_HOST_MEMORY;
    std::uint8_t* block = NewBlock(size);
    if (block == nullptr)
        return CKR_HOST_MEMORY;
    if (m_block != nullptr)
        std::memcpy(block, m_block, m_nextFree < size ? m_nextFree : size);
    FreeBlock(m_block, m_blockSize);
    m_block = block;
    m_blockSize = size;
    return CKR_OK;
}

// A block made by Allocate(0) counts as present, so it is not replaced here; such a list grows
// record by record instead.
CK_RV CAttributeList::m_EnsureBlock()
{
    return m_block != nullptr ? CKR_OK : Allocate(kInitialRecords);
}

// Makes room for one more record between the record table and the value area. With 2 records and
// values in bytes 32 to 49, the values move to 48 to 65, each offset grows by 16 and m_nextFree
// goes from 50 to 66. If memory runs out, nothing has changed.
CK_RV CAttributeList::m_AddRecord()
{
    if (m_blockSize - m_nextFree < sizeof(AttributeEntry)) {
        CK_RV rv = m_Reallocate(m_nextFree + sizeof(AttributeEntry));
        if (rv != CKR_OK)
            return rv;
    }
    std::size_t recordsEnd = static_cast<std::size_t>(m_capacity) * sizeof(AttributeEntry);
    // The source and target ranges overlap, which needs memmove. The room was secured above, so
    // the shifted bytes stay inside the block.
    std::memmove(m_block + recordsEnd + sizeof(AttributeEntry), m_block + recordsEnd, m_nextFree - recordsEnd);
    // Offsets follow their bytes; markers are not positions and must keep their value.
    for (std::uint32_t j = 0; j < m_count; ++j)
        if (!IsMarker(m_Entry(j)->value))
            m_Entry(j)->value += sizeof(AttributeEntry);
    *m_Entry(m_capacity) = AttributeEntry{0, 0, ATTR_VALUE_UNAVAILABLE, 0};
    ++m_capacity;
    m_nextFree += sizeof(AttributeEntry);
    return CKR_OK;
}

// Drops the bytes of record i and closes the gap, so the value area has no holes and new values
// can go at m_nextFree. With m_nextFree at 100 and a 10-byte value at 40, bytes 50 to 99 move down
// to 40, later offsets drop by 10 and m_nextFree becomes 90. The record keeps its type and flags
// and is left empty.
void CAttributeList::m_ReleaseValue(std::uint32_t i)
{
    AttributeEntry* e = m_Entry(i);
    if (!IsMarker(e->value)) {
        std::size_t off = e->value, len = e->length;
        std::memmove(m_block + off, m_block + off + len, m_nextFree - off - len);
        for (std::uint32_t j = 0; j < m_count; ++j) {
            AttributeEntry* o = m_Entry(j);
            // A zero-length value may share this offset. It is not moved, because its position is
            // still right once the gap is closed.
            if (j != i && !IsMarker(o->value) && o->value > off)
                o->value -= static_cast<std::uint32_t>(len);
        }
        m_nextFree -= len;
        // After the move the tail still holds a copy of the last bytes of the value area, so it is
        // wiped.
        platform::SecureFill(m_block + m_nextFree, len, 0);
    }
    e->value = ATTR_VALUE_EMPTY;
    e->length = 0;
}

// Stores into record i, whose old value has been released.
CK_RV CAttributeList::m_Store(std::uint32_t i, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    // The value argument has three forms: null, a marker cast to a pointer, or the address of real
    // bytes. The first two must be sorted out before anything is read through it.
    AttributeEntry* e = m_Entry(i);
    e->type = static_cast<std::uint32_t>(type);
    auto marker = reinterpret_cast<std::uintptr_t>(value);
    // The given length is kept in the record, but the reading methods that hand out bytes treat an
    // empty value as having none, whatever this word says.
    if (value == nullptr) {
        e->value = ATTR_VALUE_EMPTY;
        e->length = static_cast<std::uint32_t>(length);
        return CKR_OK;
    }
    if (marker == ATTR_VALUE_BOOL || marker == ATTR_VALUE_ULONG || marker == ATTR_VALUE_UNAVAILABLE) {
        e->value = static_cast<std::uint32_t>(marker);
        e->length = static_cast<std::uint32_t>(length);
        return CKR_OK;
    }
    // CKA_MODULUS_BITS with the 4 bytes of 2048 becomes the number marker with 2048 in the length
    // word, and the value area does not grow.
    if (IsInlineULongType(type) && length == 4) {
        std::uint32_t v;
        std::memcpy(&v, value, 4);
        e->value = ATTR_VALUE_ULONG;
        e->length = v;
        return CKR_OK;
    }
    if (IsInlineBoolType(type) && length == 1) {
        e->value = ATTR_VALUE_BOOL;
        // Any nonzero byte is stored as 1, so 0xFF and 1 give equal records.
        e->length = *static_cast<const std::uint8_t*>(value) != 0 ? 1 : 0;
        return CKR_OK;
    }
    // Bytes.  A value inside this block is copied out first: growing may move it.
    SecureBytes copy;
    const auto* src = static_cast<const std::uint8_t*>(value);
    if (src >= m_block && src < m_block + m_blockSize) {
        copy.assign(src, src + length);
        src = copy.data();
    }
    // m_nextFree does not pass m_blockSize, so the subtraction cannot wrap. The block grows by
    // just what is missing, which means that a later value usually reallocates again.
    if (m_blockSize - m_nextFree < length) {
        CK_RV rv = m_Reallocate(m_nextFree + length);
        if (rv != CKR_OK) {
            // The old value was released before this call, so on failure the record is left empty
            // rather than with its former content.
            e = m_Entry(i);
            e->value = ATTR_VALUE_EMPTY;
            e->length = 0;
            return rv;
        }
        // The old block has been freed, and e pointed into it.
        e = m_Entry(i);
    }
    // A non-null pointer with length 0 gives a value of no bytes at m_nextFree. That is a
    // different state from the empty marker set for a null pointer.
    if (length != 0)
        std::memcpy(m_block + m_nextFree, src, length);
    e->value = static_cast<std::uint32_t>(m_nextFree);
    e->length = static_cast<std::uint32_t>(length);
    m_nextFree += length;
    if (IsInlineULongType(type) || IsInlineBoolType(type))
        return CKR_ATTRIBUTE_VALUE_INVALID;  // stored all the same, with the wrong length
    return CKR_OK;
}

// Throws away the whole content and starts with the given number of blank records. The new block
// is made before the old one is released, so a failure leaves the list as it was. The lock is
// taken here although SetTemplate and SetAttribute already hold it, so m_lock must be re-entrant
// within a thread.
CK_RV CAttributeList::Allocate(CK_ULONG records)
{
    MutexGuard guard(&m_lock);
    // Dividing the limit avoids an overflow in the product below. With 16-byte records the largest
    // count is 134217727.
    if (records > kMaxBlock / sizeof(AttributeEntry))
        return CKR_HOST_MEMORY;
    std::size_t size = static_cast<std::size_t>(records) * sizeof(AttributeEntry);
    std::uint8_t* block = NewBlock(size);
    if (block == nullptr)
        return CKR_HOST_MEMORY;
    m_Release();
    m_block = block;
    m_blockSize = size;
    m_capacity = static_cast<std::uint32_t>(records);
    // The value area begins right behind the record table, blank records included, so it starts
    // out empty.
    m_nextFree = size;
    return CKR_OK;
}

// Adds the attribute or replaces its value; a replaced one keeps its place and its flags. The work
// is split: this method finds or makes the record, and m_Store decides how the value is held.
// CKR_ATTRIBUTE_VALUE_INVALID can come back although the value was stored, when an inline type has
// the wrong length.
CK_RV CAttributeList::SetAttribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    MutexGuard guard(&m_lock);
    CK_RV rv = m_EnsureBlock();
    if (rv != CKR_OK)
        return rv;
    if (!IsKnownType(type))
        return CKR_ATTRIBUTE_TYPE_INVALID;
    // A Boolean or CK_ULONG marker carries its value in the length word, any
    // 32-bit value (CK_UNAVAILABLE_INFORMATION's word included).
    const auto marker = reinterpret_cast<std::uintptr_t>(value);
    if (marker != ATTR_VALUE_BOOL && marker != ATTR_VALUE_ULONG && length > kMaxBlock)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // A value taken from this very block is copied first: the block may move or shift.
    SecureBytes copy;
    const auto* src = static_cast<const std::uint8_t*>(value);
    if (src != nullptr && src >= m_block && src < m_block + m_blockSize) {
        // The range has to end inside the block, or the copy below would read past it.
        if (length > static_cast<CK_ULONG>(m_block + m_blockSize - src))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        copy.assign(src, src + length);
        // The copy lives until this method returns, so the pointer stays good through
        // m_ReleaseValue and m_AddRecord, both of which shift bytes.
        value = copy.data();
    }
    long found = m_Find(type);
    std::uint32_t i;
    if (found >= 0) {
        i = static_cast<std::uint32_t>(found);
        // The new bytes go to the end of the value area, so after a replacement the values no
        // longer lie in record order. Export puts them back in that order.
        m_ReleaseValue(i);
        return m_Store(i, type, value, length);
    }
    if (m_count == m_capacity) {
        rv = m_AddRecord();
        if (rv != CKR_OK)
            return rv;
    }
    // The record just behind those in use is filled first and counted afterwards, so a failed
    // store does not add an attribute.
    i = m_count;
    m_Entry(i)->flags = 0;
    rv = m_Store(i, type, value, length);
    // An inline type with the wrong length has been stored, so its record must be counted as well.
    // After other failures the slot is blanked again.
    if (rv == CKR_OK || rv == CKR_ATTRIBUTE_VALUE_INVALID)
        ++m_count;
    else
        *m_Entry(i) = AttributeEntry{};
    return rv;
}

// The marker travels as a pointer value that is never dereferenced; SetAttribute and m_Store
// compare it with the known markers. For these the length argument is the value itself, so a true
// flag is sent with length 1.
CK_RV CAttributeList::m_SetMarker(CK_ATTRIBUTE_TYPE type, std::uint32_t marker, std::uint32_t length)
{
    return SetAttribute(type, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(marker)), length);
}

CK_RV CAttributeList::SetULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    // The number has to fit the 32-bit length word.
    if (value > 0xFFFFFFFFUL)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return m_SetMarker(type, ATTR_VALUE_ULONG, static_cast<std::uint32_t>(value));
}

CK_RV CAttributeList::SetBool(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    // The low byte alone is kept, and whoever reads the record takes nonzero as true.
    return m_SetMarker(type, ATTR_VALUE_BOOL, static_cast<std::uint8_t>(value));
}

CK_RV CAttributeList::SetBuffer(CK_ATTRIBUTE_TYPE type, const CByteBuffer& buffer)
{
    static const std::uint8_t kNothing = 0;
    // An empty buffer is passed as a real address with length 0. Null would instead set the empty
    // marker.
    const std::uint8_t* data = buffer.Length() != 0 ? buffer.Data() : &kNothing;
    return SetAttribute(type, data, buffer.Length());
}

// Replaces the whole content by the template. A bad entry does not stop the walk: the others are
// still stored, and the first error is returned at the end. A caller that gets an error therefore
// has a partly filled list.
CK_RV CAttributeList::SetTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count, TemplateSource source)
{
    MutexGuard guard(&m_lock);
    if (attributes == nullptr && count != 0)
        return CKR_ARGUMENTS_BAD;
    // The trace shows types alone and keeps values out of the log.
    if (TraceEnabled()) {
        for (CK_ULONG k = 0; k < count; ++k) {
            char line[96];
            std::snprintf(line, sizeof(line), "Template[%lu] type:  0x%.8lx  %s\n", static_cast<unsigned long>(k),
                          static_cast<unsigned long>(attributes[k].type), TypeName(attributes[k].type));
            TraceLog("%s", line);
            TraceLog("              value: <Value only shown in DEBUG mode.>\n");
        }
    }
    // With one record per template entry, m_AddRecord is not needed during the loop. The old
    // content is gone from here on, even if an entry below is refused.
    CK_RV result = Allocate(count);
    if (result != CKR_OK)
        return result;
    for (CK_ULONG k = 0; k < count; ++k) {
        const CK_ATTRIBUTE& a = attributes[k];
        CK_ATTRIBUTE_TYPE type = a.type;
        const void* value = a.pValue;
        CK_ULONG length = a.ulValueLen;
        CK_RV rv = CKR_OK;
        // An application may not set vendor types; other template sources may.
        if (source == TemplateSource::Application && IsVendorAttributeType(type)) {
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (m_Find(type) >= 0) {
            // The first entry of a type stays and later ones are refused.
            rv = CKR_TEMPLATE_INCONSISTENT;
        } else if (value != nullptr && IsInlineULongType(type) && (length == 4 || length == sizeof(CK_ULONG))) {
            CK_ULONG v;
            if (length == 4) {
                std::uint32_t v32;
                std::memcpy(&v32, value, 4);
                v = v32;
            } else {
                std::memcpy(&v, value, sizeof(v));
            }
            // A number above 32 bits does not fit inline. SetAttribute then keeps it as bytes and
            // returns CKR_ATTRIBUTE_VALUE_INVALID.
            rv = v > 0xFFFFFFFFUL ? SetAttribute(type, value, length) : SetULong(type, v);
        } else if (value != nullptr && IsInlineBoolType(type) && length == 1) {
            rv = m_SetMarker(type, ATTR_VALUE_BOOL, *static_cast<const std::uint8_t*>(value) != 0 ? 1 : 0);
        } else if (type == CKA_SERIAL_NUMBER && value != nullptr) {
            const auto* v = static_cast<const std::uint8_t*>(value);
            // The value is taken as already encoded when it starts with tag 02 and its length byte
            // covers exactly the rest, as in 02 03 followed by 3 bytes. This test knows the short
            // length form.
            if (length > 2 && v[0] == 0x02 && length == static_cast<CK_ULONG>(v[1]) + 2) {
                rv = SetAttribute(type, value, length);
            } else {
                // Wrapped as a DER INTEGER, with a long-form length where needed.
                if (length > 0xFFFFFF)
                    rv = CKR_ATTRIBUTE_VALUE_INVALID;
                else {
                    SecureBytes der;
                    der.push_back(0x02);
                    // Lengths below 0x80 fit one byte, so a 5-byte serial number starts with 02
                    // 05.
                    if (length < 0x80) {
                        der.push_back(static_cast<std::uint8_t>(length));
                    } else {
                        // n is the number of length bytes, written high byte first. A length of
                        // 200 gives 02 81 C8, and 300 gives 02 82 01 2C. The limit of 0xFFFFFF
                        // above keeps n at 3 or less.
                        int n = length > 0xFFFF ? 3 : length > 0xFF ? 2 : 1;
                        der.push_back(static_cast<std::uint8_t>(0x80 | n));
                        for (int b = n - 1; b >= 0; --b)
                            der.push_back(static_cast<std::uint8_t>(length >> (8 * b)));
                    }
                    der.insert(der.end(), v, v + length);
                    rv = SetAttribute(type, der.data(), der.size());
                }
            }
        } else {
            // Without a pointer the template's length means nothing and is stored as 0.
            rv = SetAttribute(type, value, value == nullptr ? 0 : length);
        }
        if (rv != CKR_OK && result == CKR_OK)
            result = rv;
    }
    return result;
}

// Releases the bytes first, while record i still holds their offset, then slides the later records
// down by one. The next record ends up at index i, so a loop that removes while walking must not
// advance. The capacity stays as it is.
void CAttributeList::m_RemoveAt(std::uint32_t i)
{
    m_ReleaseValue(i);
    for (std::uint32_t j = i; j + 1 < m_count; ++j)
        *m_Entry(j) = *m_Entry(j + 1);
    --m_count;
    *m_Entry(m_count) = AttributeEntry{};
}

CK_RV CAttributeList::Remove(CK_ATTRIBUTE_TYPE type)
{
    MutexGuard guard(&m_lock);
    long i = m_Find(type);
    if (i < 0)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    m_RemoveAt(static_cast<std::uint32_t>(i));
    return CKR_OK;
}

// A type that is not in the list is ignored and still gives CKR_OK. Flags belong to the record and
// survive a change of value.
CK_RV CAttributeList::SetFlags(CK_ATTRIBUTE_TYPE type, CK_ULONG flags)
{
    MutexGuard guard(&m_lock);
    long i = m_Find(type);
    if (i >= 0)
        m_Entry(static_cast<std::uint32_t>(i))->flags = static_cast<std::uint32_t>(flags);
    return CKR_OK;
}

// For a missing type the result is CKR_OK and the output is left alone, so the caller should set
// it beforehand.
CK_RV CAttributeList::GetFlags(CK_ATTRIBUTE_TYPE type, CK_ULONG* flags)
{
    MutexGuard guard(&m_lock);
    long i = m_Find(type);
    if (i >= 0 && flags != nullptr)
        *flags = m_Entry(static_cast<std::uint32_t>(i))->flags;
    return CKR_OK;
}

// One matching bit of the mask is enough, and a missing attribute has no flags.
bool CAttributeList::HasFlag(CK_ATTRIBUTE_TYPE type, CK_ULONG mask)
{
    MutexGuard guard(&m_lock);
    long i = m_Find(type);
    return i >= 0 && (m_Entry(static_cast<std::uint32_t>(i))->flags & mask) != 0;
}

// ---------------------------------------------------------------------------
// Flat form

CK_RV CAttributeList::Export(void* buffer, CK_ULONG* length, bool withValues)
{
    MutexGuard guard(&m_lock);
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Blank records are not counted. Two records, one a truth value and one of 20 bytes, need 32 +
    // 20 = 52 bytes with values and 32 without.
    std::size_t needed = static_cast<std::size_t>(m_count) * sizeof(AttributeEntry);
    if (withValues)
        for (std::uint32_t i = 0; i < m_count; ++i)
            if (!IsMarker(m_Entry(i)->value))
                needed += m_Entry(i)->length;
    // The offered size is saved before the output is overwritten. The needed size is reported in
    // each case, so a caller can ask with a null buffer, allocate and call again. A short buffer
    // is not written to.
    CK_ULONG room = *length;
    *length = static_cast<CK_ULONG>(needed);
    if (buffer == nullptr)
        return CKR_OK;
    if (room < needed)
        return CKR_BUFFER_TOO_SMALL;
    // The records in use, then their bytes in record order, offsets for that layout.
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t at = static_cast<std::size_t>(m_count) * sizeof(AttributeEntry);
    for (std::uint32_t i = 0; i < m_count; ++i) {
        // Works on a copy, since the offset is rewritten for the output and the list itself must
        // not change. In the example above the 20 bytes go to offset 32, whatever their place in
        // this block.
        AttributeEntry e = *m_Entry(i);
        if (withValues) {
            if (!IsMarker(e.value)) {
                std::memcpy(out + at, m_block + e.value, e.length);
                e.value = static_cast<std::uint32_t>(at);
                at += e.length;
            }
        } else if (e.value != ATTR_VALUE_EMPTY && e.value != ATTR_VALUE_BOOL && e.value != ATTR_VALUE_ULONG) {
            // Without values the offset would point nowhere, so it becomes the unavailable marker.
            // The length word stays and still tells the size of the value.
            e.value = ATTR_VALUE_UNAVAILABLE;
        }
        WriteRecord(out + static_cast<std::size_t>(i) * sizeof(AttributeEntry), e);
    }
    return CKR_OK;
}

// Replaces the content by a block in the form that Export writes. Everything is checked and built
// before the old block is released, so a refused or failed import leaves the list unchanged. The
// withValues argument must be the same as in the export.
CK_RV CAttributeList::Import(const void* bytes, CK_ULONG length, bool withValues)
{
    MutexGuard guard(&m_lock);
    if (length == 0) {
        // Empty input just sets the count to 0 and keeps the block.
        m_count = 0;
        return CKR_OK;
    }
    if (bytes == nullptr || length > kMaxBlock)
        return CKR_ARGUMENTS_BAD;
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    const std::uint64_t total = length;
    std::uint32_t count = 0;
    std::uint64_t valueBytes = 0;
    // The wire form carries no record count, so it is worked out here. For 52 bytes, a truth value
    // and a 20-byte value: after the first record 16 bytes are walked, which is within 52 - 16 =
    // 36, and after the second 52, which ends the walk with 2 records. The sums are 64 bits wide
    // so that large lengths cannot wrap.
    if (withValues) {
        // Records and their values follow one another; the walk reads a record only
        // while 16 more bytes are there.
        std::uint64_t walked = 0;
        if (total >= sizeof(AttributeEntry)) {
            do {
                AttributeEntry e = ReadRecord(in + static_cast<std::size_t>(count) * sizeof(AttributeEntry));
                walked += sizeof(AttributeEntry) + (IsMarker(e.value) ? 0 : e.length);
                ++count;
            } while (walked <= total - sizeof(AttributeEntry));
        }
        // Every value must lie inside the value area, which the values cannot exceed.
        const std::uint64_t recordsEnd = static_cast<std::uint64_t>(count) * sizeof(AttributeEntry);
        for (std::uint32_t i = 0; i < count; ++i) {
            AttributeEntry e = ReadRecord(in + static_cast<std::size_t>(i) * sizeof(AttributeEntry));
            if (IsMarker(e.value))
                continue;
            // An offset below recordsEnd would take record words for value bytes. The sum is made
            // in 64 bits, so an offset and length that wrap in 32 bits are still caught.
            if (e.value < recordsEnd || static_cast<std::uint64_t>(e.value) + e.length > total)
                return CKR_ARGUMENTS_BAD;
            valueBytes += e.length;
        }
        // Records may point at the same bytes and pass one by one. The packed copy gives each its
        // own bytes, so the sum has to be limited too.
        if (valueBytes > total - recordsEnd)
            return CKR_ARGUMENTS_BAD;
    } else {
        // Left-over bytes that do not fill a record are ignored: 40 bytes give 2 records.
        count = static_cast<std::uint32_t>(length / sizeof(AttributeEntry));
    }
    // A fresh block: the records, then their values packed in record order.
    std::size_t recordsSize = static_cast<std::size_t>(count) * sizeof(AttributeEntry);
    std::size_t size = recordsSize + static_cast<std::size_t>(valueBytes);
    std::uint8_t* block = NewBlock(size);
    if (block == nullptr)
        return CKR_HOST_MEMORY;
    std::size_t at = recordsSize;
    for (std::uint32_t i = 0; i < count; ++i) {
        AttributeEntry e = ReadRecord(in + static_cast<std::size_t>(i) * sizeof(AttributeEntry));
        if (withValues) {
            if (!IsMarker(e.value)) {
                std::memcpy(block + at, in + e.value, e.length);
                e.value = static_cast<std::uint32_t>(at);
                at += e.length;
            }
        } else if (e.value != ATTR_VALUE_EMPTY && e.value != ATTR_VALUE_BOOL && e.value != ATTR_VALUE_ULONG) {
            e.value = ATTR_VALUE_UNAVAILABLE;
        }
        // In memory the words are in host order, which m_Entry relies on. ReadRecord has already
        // converted them from the wire's order.
        std::memcpy(block + static_cast<std::size_t>(i) * sizeof(AttributeEntry), &e, sizeof(e));
    }
    m_Release();
    m_block = block;
    m_blockSize = size;
    // The table is exactly full, so the next new attribute goes through m_AddRecord.
    m_capacity = count;
    m_count = count;
    m_nextFree = size;
    return CKR_OK;
}

// ---------------------------------------------------------------------------
// Reading

CK_RV CAttributeList::GetValue(CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG* length)
{
    MutexGuard guard(&m_lock);
    if (m_block == nullptr)
        return CKR_GENERAL_ERROR;
    if (!IsKnownType(type))
        return CKR_ATTRIBUTE_TYPE_INVALID;
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    long i = m_Find(type);
    if (i < 0) {
        *length = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    const AttributeEntry& e = *m_Entry(static_cast<std::uint32_t>(i));
    switch (e.value) {
    // The value itself is not here, but the record may still know its length, so the length query
    // succeeds and the fetch does not.
    case ATTR_VALUE_UNAVAILABLE:
        *length = e.length;
        return buffer != nullptr ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    case ATTR_VALUE_BOOL:
        if (buffer == nullptr) {
            *length = 1;
            return CKR_OK;
        }
        if (*length == 0) {
            *length = CK_UNAVAILABLE_INFORMATION;
            return CKR_BUFFER_TOO_SMALL;
        }
        *static_cast<CK_BBOOL*>(buffer) = e.length != 0 ? CK_TRUE : CK_FALSE;
        *length = 1;
        return CKR_OK;
    // Numbers are given out as 4 bytes here, not as a CK_ULONG. GetValues widens them for
    // applications.
    case ATTR_VALUE_ULONG:
        if (buffer == nullptr) {
            *length = 4;
            return CKR_OK;
        }
        if (*length < 4) {
            *length = CK_UNAVAILABLE_INFORMATION;
            return CKR_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffer, &e.length, 4);
        *length = 4;
        return CKR_OK;
    default: {
        // Bytes; the empty value has none.
        CK_ULONG n = e.value == ATTR_VALUE_EMPTY ? 0 : e.length;
        if (buffer == nullptr) {
            *length = n;
            return CKR_OK;
        }
        if (*length < n) {
            *length = CK_UNAVAILABLE_INFORMATION;
            return CKR_BUFFER_TOO_SMALL;
        }
        if (n != 0)
            std::memcpy(buffer, m_block + e.value, n);
        *length = n;
        return CKR_OK;
    }
    }
}

// Reads inline numbers alone. A number type that was stored as bytes because of its length gives
// CKR_GENERAL_ERROR, unlike a missing one. A null output pointer turns the call into a test.
CK_RV CAttributeList::GetULong(CK_ATTRIBUTE_TYPE type, CK_ULONG* value)
{
    MutexGuard guard(&m_lock);
    if (m_block == nullptr)
        return CKR_GENERAL_ERROR;
    long i = m_Find(type);
    if (!IsKnownType(type) || i < 0)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    const AttributeEntry& e = *m_Entry(static_cast<std::uint32_t>(i));
    if (e.value != ATTR_VALUE_ULONG)
        return CKR_GENERAL_ERROR;
    if (value != nullptr)
        *value = e.length;
    return CKR_OK;
}

CK_RV CAttributeList::GetBool(CK_ATTRIBUTE_TYPE type, CK_BBOOL* value)
{
    MutexGuard guard(&m_lock);
    if (m_block == nullptr)
        return CKR_GENERAL_ERROR;
    long i = m_Find(type);
    if (!IsKnownType(type) || i < 0)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    const AttributeEntry& e = *m_Entry(static_cast<std::uint32_t>(i));
    if (e.value != ATTR_VALUE_BOOL)
        return CKR_GENERAL_ERROR;
    if (value != nullptr)
        *value = e.length != 0 ? CK_TRUE : CK_FALSE;
    return CKR_OK;
}

CK_RV CAttributeList::GetBuffer(CK_ATTRIBUTE_TYPE type, CByteBuffer* buffer)
{
    MutexGuard guard(&m_lock);
    if (m_block == nullptr)
        return CKR_GENERAL_ERROR;
    long i = m_Find(type);
    if (!IsKnownType(type) || i < 0)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    const AttributeEntry& e = *m_Entry(static_cast<std::uint32_t>(i));
    // Inline and unavailable values have no bytes in the block to hand over.
    if (e.value == ATTR_VALUE_BOOL || e.value == ATTR_VALUE_ULONG || e.value == ATTR_VALUE_UNAVAILABLE)
        return CKR_GENERAL_ERROR;
    if (buffer == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (e.value == ATTR_VALUE_EMPTY) {
        buffer->Clear();
        return CKR_OK;
    }
    return buffer->Assign(m_block + e.value, e.length);
}

// Fills a whole template and goes on after an error, so each entry gets its own length or
// CK_UNAVAILABLE_INFORMATION. The first error is returned.
CK_RV CAttributeList::GetValues(CK_ATTRIBUTE* attributes, CK_ULONG count, bool internal)
{
    MutexGuard guard(&m_lock);
    if (attributes == nullptr && count != 0)
        return CKR_ARGUMENTS_BAD;
    // Both tests are false when the attribute is missing, so a list without CKA_SENSITIVE and
    // CKA_EXTRACTABLE, such as one for a data object, withholds nothing.
    bool sensitive = IsBool(CKA_SENSITIVE, CK_TRUE);
    bool nonExtractable = IsBool(CKA_EXTRACTABLE, CK_FALSE);
    CK_RV result = CKR_OK;
    for (CK_ULONG k = 0; k < count; ++k) {
        CK_ATTRIBUTE& a = attributes[k];
        CK_RV rv = CKR_OK;
        long i = m_Find(a.type);
        if (i < 0) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else {
            const AttributeEntry& e = *m_Entry(static_cast<std::uint32_t>(i));
            // The two flags work in opposite ways. In a non-extractable object, only records
            // flagged ATTR_FLAG_EXTRACTABLE can be read; in a sensitive one, records flagged
            // ATTR_FLAG_SENSITIVE are held back. Internal callers skip both tests.
            if (!internal && ((nonExtractable && !(e.flags & ATTR_FLAG_EXTRACTABLE)) ||
                              (sensitive && (e.flags & ATTR_FLAG_SENSITIVE)))) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_ATTRIBUTE_SENSITIVE;
            } else if (e.value == ATTR_VALUE_ULONG && a.pValue != nullptr && a.ulValueLen >= sizeof(CK_ULONG)) {
                // The application's CK_ULONG (8 bytes on Linux).
                CK_ULONG v = e.length;
                std::memcpy(a.pValue, &v, sizeof(v));
                a.ulValueLen = sizeof(CK_ULONG);
            } else if (e.value == ATTR_VALUE_ULONG && a.pValue == nullptr) {
                // The length query must name the same width that the branch above writes, or the
                // caller's buffer would be too small for it.
                a.ulValueLen = sizeof(CK_ULONG);
            } else {
                // A number asked for with a buffer shorter than a CK_ULONG also comes here and is
                // given out as 4 bytes if they fit.
                CK_ULONG len = a.ulValueLen;
                rv = GetValue(a.type, a.pValue, &len);
                a.ulValueLen = len;
            }
        }
        if (rv != CKR_OK && result == CKR_OK)
            result = rv;
    }
    return result;
}

// The target's records act as the request: they say which types are wanted and, by their length,
// how much room each has. Types missing here are removed from the target; the others get this
// list's value and flags. As in GetValues, the walk goes on after an error and the first one is
// returned.
CK_RV CAttributeList::CopyTo(CAttributeList& target, bool internal)
{
    MutexGuard guard(&m_lock);
    if (&target == this)
        return CKR_ARGUMENTS_BAD;
    // The target gets both protection attributes even if it did not ask for them, so a copy made
    // for outside use carries the state that decided what was withheld.
    if (!internal) {
        if (m_Find(CKA_EXTRACTABLE) >= 0)
            target.SetBool(CKA_EXTRACTABLE, IsBool(CKA_EXTRACTABLE, CK_TRUE) ? CK_TRUE : CK_FALSE);
        if (m_Find(CKA_SENSITIVE) >= 0)
            target.SetBool(CKA_SENSITIVE, IsBool(CKA_SENSITIVE, CK_TRUE) ? CK_TRUE : CK_FALSE);
    }
    bool sensitive = IsBool(CKA_SENSITIVE, CK_TRUE);
    bool nonExtractable = IsBool(CKA_EXTRACTABLE, CK_FALSE);
    // This list is locked first and the other one second, the same order as in Matches and Update.
    MutexGuard targetGuard(&target.m_lock);
    CK_RV result = CKR_OK;
    for (std::uint32_t k = 0; target.m_block != nullptr && k < target.m_count;) {
        // Taken as a copy, because m_ReleaseValue resets the record, and its old kind and length
        // are still needed to work out the room.
        AttributeEntry t = *target.m_Entry(k);
        long i = m_Find(t.type);
        if (i < 0) {
            target.m_RemoveAt(k);  // the walk goes on at the same position
            continue;
        }
        const AttributeEntry e = *m_Entry(static_cast<std::uint32_t>(i));
        CK_RV rv = CKR_OK;
        // m_Store does not free earlier bytes, so they have to be released first.
        target.m_ReleaseValue(k);
        if (!internal && ((nonExtractable && !(e.flags & ATTR_FLAG_EXTRACTABLE)) ||
                          (sensitive && (e.flags & ATTR_FLAG_SENSITIVE)))) {
            // A protected value never leaves: marked as unavailable, without its length.
            target.m_Store(k, t.type, reinterpret_cast<const void*>(std::uintptr_t{ATTR_VALUE_UNAVAILABLE}),
                           0xFFFFFFFF);
            rv = CKR_ATTRIBUTE_SENSITIVE;
        } else if (e.value == ATTR_VALUE_BOOL || e.value == ATTR_VALUE_ULONG || e.value == ATTR_VALUE_UNAVAILABLE) {
            target.m_Store(k, t.type, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(e.value)), e.length);
        } else {
            std::uint32_t n = e.value == ATTR_VALUE_EMPTY ? 0 : e.length;
            // An inline record in the target has the size of its type, not its length word, as
            // room. If the target holds 128 bytes and the value has 256, the target is marked
            // unavailable with length 256, which tells the caller what to ask for next time.
            std::uint32_t room = t.value == ATTR_VALUE_BOOL ? 1 : t.value == ATTR_VALUE_ULONG ? 4 : t.length;
            if (n <= room) {
                static const std::uint8_t kNothing = 0;
                const std::uint8_t* bytes = n != 0 ? m_block + e.value : &kNothing;
                rv = target.m_Store(k, t.type, e.value == ATTR_VALUE_EMPTY ? nullptr : bytes, n);
                if (rv == CKR_ATTRIBUTE_VALUE_INVALID)
                    rv = CKR_OK;  // an inline type kept as bytes here stays bytes there
            } else {
                target.m_Store(k, t.type, reinterpret_cast<const void*>(std::uintptr_t{ATTR_VALUE_UNAVAILABLE}), n);
                rv = CKR_BUFFER_TOO_SMALL;
            }
        }
        // The flags go along even when the value was withheld or did not fit.
        target.m_Entry(k)->flags = e.flags;
        if (rv != CKR_OK && result == CKR_OK)
            result = rv;
        ++k;
    }
    return result;
}

// Gives a direct pointer into the block, or a marker cast to a pointer, which must be compared
// with the markers before it is read. It takes no lock and copies nothing, so the caller must keep
// the list from changing while using the pointer.
const void* CAttributeList::FindValue(CK_ATTRIBUTE_TYPE type)
{
    long i = m_Find(type);
    if (i < 0)
        return nullptr;
    const AttributeEntry& e = *m_Entry(static_cast<std::uint32_t>(i));
    if (IsMarker(e.value))
        return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(e.value));
    return m_block + e.value;
}

// Returns the raw length word. For an inline value that is the value itself: CKA_MODULUS_BITS of
// 2048 gives 2048, not 4. A missing attribute gives 0.
CK_ULONG CAttributeList::GetValueLength(CK_ATTRIBUTE_TYPE type)
{
    MutexGuard guard(&m_lock);
    long i = m_Find(type);
    return i < 0 ? 0 : m_Entry(static_cast<std::uint32_t>(i))->length;
}

namespace {

// The cursor holds the index returned last. With 2 records it goes from the start value to 0, then
// to 1, and the next call returns false and leaves it at 1. The 32-bit all-ones value also counts
// as a start.
bool NextIndex(CK_ULONG* cursor, std::uint32_t count, std::uint32_t* index)
{
    CK_ULONG c = *cursor;
    CK_ULONG next = (c == ATTR_CURSOR_START || c == 0xFFFFFFFFUL) ? 0 : c + 1;
    if (next >= count)
        return false;
    *index = static_cast<std::uint32_t>(next);
    *cursor = next;
    return true;
}

}  // namespace

// The end of the list and bad arguments both give CKR_GENERAL_ERROR. The cursor moves before the
// buffer is looked at, so a length query or a short buffer also uses up the position; to fetch
// that same value the caller has to put the cursor back.
CK_RV CAttributeList::NextValue(CK_ATTRIBUTE_TYPE* type, void* buffer, CK_ULONG* length, CK_ULONG* cursor)
{
    MutexGuard guard(&m_lock);
    std::uint32_t i;
    if (cursor == nullptr || length == nullptr || m_block == nullptr || !NextIndex(cursor, m_count, &i))
        return CKR_GENERAL_ERROR;
    const AttributeEntry& e = *m_Entry(i);
    if (type != nullptr)
        *type = e.type;
    // Saved because the length is overwritten with the needed size before the two are compared.
    // Unlike GetValue, a short buffer here still learns the size it needs.
    CK_ULONG room = *length;
    switch (e.value) {
    case ATTR_VALUE_UNAVAILABLE:
        *length = e.length;
        return buffer != nullptr ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    case ATTR_VALUE_BOOL:
        *length = 1;
        if (buffer == nullptr)
            return CKR_OK;
        if (room < 1)
            return CKR_BUFFER_TOO_SMALL;
        *static_cast<std::uint8_t*>(buffer) = static_cast<std::uint8_t>(e.length);
        return CKR_OK;
    case ATTR_VALUE_ULONG:
        *length = 4;
        if (buffer == nullptr)
            return CKR_OK;
        if (room < 4)
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(buffer, &e.length, 4);
        return CKR_OK;
    default: {
        CK_ULONG n = e.value == ATTR_VALUE_EMPTY ? 0 : e.length;
        *length = n;
        if (buffer == nullptr)
            return CKR_OK;
        if (room < n)
            return CKR_BUFFER_TOO_SMALL;
        if (n != 0)
            std::memcpy(buffer, m_block + e.value, n);
        return CKR_OK;
    }
    }
}

// Walks like NextValue but keeps the inline form: for a truth value or number the value is
// returned through length and the buffer is not touched. The kind tells the caller how to read
// length.
CK_RV CAttributeList::NextEntry(CK_ATTRIBUTE_TYPE* type, CK_ULONG* flags, void* buffer, CK_ULONG* length,
                                CK_ULONG* kind, CK_ULONG* cursor)
{
    MutexGuard guard(&m_lock);
    std::uint32_t i;
    if (cursor == nullptr || length == nullptr || m_block == nullptr || !NextIndex(cursor, m_count, &i))
        return CKR_GENERAL_ERROR;
    const AttributeEntry& e = *m_Entry(i);
    if (type != nullptr)
        *type = e.type;
    if (flags != nullptr)
        *flags = e.flags;
    CK_ULONG room = *length;
    if (e.value == ATTR_VALUE_BOOL || e.value == ATTR_VALUE_ULONG) {
        if (kind != nullptr)
            *kind = e.value == ATTR_VALUE_BOOL ? ATTR_KIND_BOOL : ATTR_KIND_ULONG;
        *length = e.length;
        return CKR_OK;
    }
    if (kind != nullptr)
        *kind = ATTR_KIND_BYTES;
    *length = e.value == ATTR_VALUE_EMPTY ? 0 : e.length;
    // An unavailable value is reported as bytes with its stored length and CKR_OK, though nothing
    // is copied. The buffer's content then means nothing.
    if (IsMarker(e.value) || buffer == nullptr)
        return CKR_OK;
    if (room < e.length)
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, m_block + e.value, e.length);
    return CKR_OK;
}

// ---------------------------------------------------------------------------
// Comparing and checking

bool CAttributeList::Contains(CK_ATTRIBUTE_TYPE type)
{
    MutexGuard guard(&m_lock);
    return m_Find(type) >= 0;
}

// Compares by meaning, not by stored form: truth values match by being zero or nonzero, and
// numbers match in either width. A missing or unavailable value equals nothing.
bool CAttributeList::HasValue(CK_ATTRIBUTE_TYPE type, const void* bytes, CK_ULONG length)
{
    MutexGuard guard(&m_lock);
    long i = m_Find(type);
    if (i < 0)
        return false;
    const AttributeEntry& e = *m_Entry(static_cast<std::uint32_t>(i));
    if (e.value == ATTR_VALUE_BOOL)
        return length == 1 && bytes != nullptr && ((*static_cast<const std::uint8_t*>(bytes) != 0) == (e.length != 0));
    if (e.value == ATTR_VALUE_ULONG) {
        if (bytes == nullptr)
            return false;
        if (length == 4) {
            std::uint32_t v;
            std::memcpy(&v, bytes, 4);
            return v == e.length;
        }
        // A wider number is compared in full, so one with bits above the lower 32 does not match.
        if (length == sizeof(CK_ULONG)) {
            CK_ULONG v;
            std::memcpy(&v, bytes, sizeof(v));
            return v == e.length;
        }
        return false;
    }
    if (e.value == ATTR_VALUE_UNAVAILABLE)
        return false;
    if (e.value == ATTR_VALUE_EMPTY)
        return length == 0;  // an empty value equals an empty one
    return e.length == length && (length == 0 || (bytes != nullptr && std::memcmp(m_block + e.value, bytes, length) == 0));
}

// False also when the attribute is missing or not held as a truth value. Asking for CK_TRUE and
// for CK_FALSE can therefore both fail, and one must not be taken as the opposite of the other.
bool CAttributeList::IsBool(CK_ATTRIBUTE_TYPE type, CK_BBOOL value)
{
    MutexGuard guard(&m_lock);
    long i = m_Find(type);
    if (i < 0)
        return false;
    const AttributeEntry& e = *m_Entry(static_cast<std::uint32_t>(i));
    return e.value == ATTR_VALUE_BOOL && (e.length != 0) == (value != 0);
}

// The argument is compared in its full width, so a value above 32 bits is not equal to a stored
// one.
bool CAttributeList::IsULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    MutexGuard guard(&m_lock);
    long i = m_Find(type);
    if (i < 0)
        return false;
    const AttributeEntry& e = *m_Entry(static_cast<std::uint32_t>(i));
    return e.value == ATTR_VALUE_ULONG && e.length == value;
}

// True when each attribute of the template is here with an equal value; extra attributes of this
// list do not matter. A template without attributes therefore matches every list.
bool CAttributeList::Matches(CAttributeList& templ)
{
    MutexGuard guard(&m_lock);
    if (&templ == this)
        return true;
    MutexGuard templGuard(&templ.m_lock);
    for (std::uint32_t k = 0; templ.m_block != nullptr && k < templ.m_count; ++k) {
        const AttributeEntry& t = *templ.m_Entry(k);
        bool ok;
        switch (t.value) {
        case ATTR_VALUE_BOOL:
            ok = IsBool(t.type, t.length != 0 ? CK_TRUE : CK_FALSE);
            break;
        case ATTR_VALUE_ULONG:
            ok = IsULong(t.type, t.length);
            break;
        case ATTR_VALUE_UNAVAILABLE:
            // The template's value is not known, so equality cannot be shown.
            ok = false;
            break;
        case ATTR_VALUE_EMPTY:
            ok = HasValue(t.type, nullptr, 0);
            break;
        default:
            ok = HasValue(t.type, templ.m_block + t.value, t.length);  // values of any length
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

// Checks that no needed value is unavailable, and changes the list on the way: in a private key,
// unavailable key components are removed if they are the modulus or lie from the public exponent
// to the coefficient. Another unavailable attribute makes the list incomplete, but components
// removed before it was met stay removed.
bool CAttributeList::IsComplete()
{
    MutexGuard guard(&m_lock);
    if (m_block == nullptr || m_count == 0)
        return true;
    bool privateKey = IsULong(CKA_CLASS, CKO_PRIVATE_KEY);
    bool metUnavailable = false;
    for (std::uint32_t i = 0; i < m_count;) {
        const AttributeEntry& e = *m_Entry(i);
        if (e.value != ATTR_VALUE_UNAVAILABLE) {
            ++i;
            continue;
        }
        metUnavailable = true;
        if (!privateKey)
            return false;
        if (e.type == CKA_MODULUS || (e.type >= CKA_PUBLIC_EXPONENT && e.type <= CKA_COEFFICIENT)) {
            // The following record moves to index i, so i is not advanced.
            m_RemoveAt(i);
            continue;
        }
        return false;
    }
    // Needed only if something was removed. A key that is extractable or not a token object must
    // still hold enough to be used: both primes with the public exponent, or the private exponent
    // with the modulus. If just CKA_PRIVATE_EXPONENT was dropped, the first set still passes.
    if (metUnavailable && (IsBool(CKA_EXTRACTABLE, CK_TRUE) || IsBool(CKA_TOKEN, CK_FALSE))) {
        bool crt = m_Find(CKA_PRIME_1) >= 0 && m_Find(CKA_PRIME_2) >= 0 && m_Find(CKA_PUBLIC_EXPONENT) >= 0;
        bool plain = m_Find(CKA_PRIVATE_EXPONENT) >= 0 && m_Find(CKA_MODULUS) >= 0;
        if (!crt && !plain)
            return false;
    }
    return true;
}

// The gate for SetAttribute and the single-value readers. A new type must be added here before it
// can be stored, and also to IsInlineULongType or IsInlineBoolType if its value is to be kept
// inline.
bool CAttributeList::IsKnownType(CK_ATTRIBUTE_TYPE t)
{
    return t <= 0x3 || (t >= 0x10 && t <= 0x12) || (t >= 0x80 && t <= 0x82) || (t >= 0x100 && t <= 0x10C) ||
           t == 0x110 || t == 0x111 || (t >= 0x120 && t <= 0x128) || (t >= 0x130 && t <= 0x132) ||
           (t >= 0x160 && t <= 0x166) || t == 0x170 || t == 0x180 || t == 0x181 ||
           (t >= 0x80000000UL && t <= 0x80000003UL);
}

namespace {

bool ContainsAny(CAttributeList& list, std::initializer_list<CK_ATTRIBUTE_TYPE> types)
{
    for (CK_ATTRIBUTE_TYPE t : types)
        if (list.Contains(t))
            return true;
    return false;
}

}  // namespace

// These attributes are refused by their presence alone, whatever value they have. They describe an
// object's history or follow from its other values, so a caller may not state them.
bool CAttributeList::IsCreateTemplateValid()
{
    return !ContainsAny(*this, {CKA_LOCAL, CKA_MODULUS_BITS, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE,
                                CKA_VALUE_BITS, CKA_VALUE_LEN, CKA_KEY_GEN_MECHANISM});
}

// CKA_PRIME, CKA_SUBPRIME and CKA_BASE may be given: a DSA key pair is made
// on the domain parameters of its public template (the DSA generator refuses
// them in the private template).
bool CAttributeList::IsGenerateTemplateValid()
{
    // Key components come out of the generation and cannot be given. CKA_MODULUS_BITS and
    // CKA_VALUE_LEN are allowed here, unlike in a create template, because they say what size of
    // key to make.
    return !ContainsAny(*this, {CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_MODULUS,
                                CKA_PRIVATE_EXPONENT, CKA_VALUE, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_KEY_GEN_MECHANISM});
}

// The value comes from the wrapped key, so CKA_VALUE is refused. CKA_EXTRACTABLE is refused as
// well, with either value, while CKA_VALUE_LEN may be given.
bool CAttributeList::IsUnwrapTemplateValid()
{
    return !ContainsAny(*this, {CKA_LOCAL, CKA_MODULUS_BITS, CKA_ALWAYS_SENSITIVE, CKA_EXTRACTABLE,
                                CKA_NEVER_EXTRACTABLE, CKA_VALUE, CKA_VALUE_BITS, CKA_KEY_GEN_MECHANISM});
}

// Checks the wanted changes against this object and changes nothing. The first list is refused for
// each class of object; the later tests depend on what this object is.
bool CAttributeList::IsCopyTemplateValid(CAttributeList& change)
{
    MutexGuard guard(&m_lock);
    if (ContainsAny(change, {CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE, CKA_LOCAL, CKA_MODULUS,
                             CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                             CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_ECDSA_PARAMS, CKA_EC_POINT,
                             CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_VALUE_LEN, CKA_KEY_GEN_MECHANISM}))
        return false;
    if (change.Contains(CKA_VALUE) && !IsULong(CKA_CLASS, CKO_DATA))
        return false;
    if (change.Contains(CKA_SUBJECT) && IsULong(CKA_CLASS, CKO_CERTIFICATE))
        return false;
    // Protection can be raised but not lowered: a sensitive object cannot become non-sensitive,
    // and below, a non-extractable one cannot become extractable. Repeating the present value is
    // allowed.
    if (change.IsBool(CKA_SENSITIVE, CK_FALSE) && IsBool(CKA_SENSITIVE, CK_TRUE))
        return false;
    if (change.IsBool(CKA_EXTRACTABLE, CK_TRUE) && IsBool(CKA_EXTRACTABLE, CK_FALSE))
        return false;
    return true;
}

// ---------------------------------------------------------------------------
// Changing

CK_RV CAttributeList::Update(CAttributeList& change, bool internal)
{
    MutexGuard guard(&m_lock);
    if (&change == this)
        return CKR_OK;
    // The changes are made in place one after another, so the full state is exported first for
    // going back after a failure. Types, flags and values are all in it.
    SecureBytes snapshot;
    CK_ULONG size = 0;
    Export(nullptr, &size, true);
    try {
        snapshot.resize(size);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    Export(snapshot.data(), &size, true);
    MutexGuard changeGuard(&change.m_lock);
    CK_RV rv = CKR_OK;
    for (std::uint32_t k = 0; change.m_block != nullptr && k < change.m_count; ++k) {
        const AttributeEntry c = *change.m_Entry(k);
        long i = m_Find(c.type);
        if (i < 0) {
            // Update changes what is there and adds nothing.
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
            break;
        }
        // Outside callers can change neither records flagged read-only nor vendor types; internal
        // ones can change both.
        if (!internal && ((m_Entry(static_cast<std::uint32_t>(i))->flags & ATTR_FLAG_READ_ONLY) ||
                          IsVendorAttributeType(c.type))) {
            rv = CKR_ATTRIBUTE_READ_ONLY;
            break;
        }
        CK_RV stored;
        if (IsMarker(c.value))
            stored = c.value == ATTR_VALUE_EMPTY ? SetAttribute(c.type, nullptr, 0)
                                                 : m_SetMarker(c.type, c.value, c.length);
        else
            stored = SetAttribute(c.type, change.m_block + c.value, c.length);  // any length
        // CKR_ATTRIBUTE_VALUE_INVALID counts as a failure here, although SetAttribute has stored
        // the value by then, so such a change is undone too.
        if (stored != CKR_OK) {
            rv = stored;
            break;
        }
    }
    // Import rebuilds the records from the snapshot, and the error that stopped the loop is what
    // the caller gets.
    if (rv != CKR_OK)
        Import(snapshot.data(), static_cast<CK_ULONG>(snapshot.size()), true);
    return rv;
}

// Counts the records in use, not the blank ones that Allocate reserved.
CK_ULONG CAttributeList::Count()
{
    MutexGuard guard(&m_lock);
    return m_count;
}
