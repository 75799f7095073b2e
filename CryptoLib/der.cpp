// DER template codec: decoding into slot structures and encoding them back.
#include "CryptoLib/der.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "CryptoLib/mpicore.h"
#include "CryptoLib/objectid.h"
#include "CryptoLib/pkcs7.h"
#include "platform/SecureMemory.h"
#include "CryptoLib/utctime.h"

namespace {

// Limits against hostile input: template recursion and element nesting.
constexpr int kMaxDepth = 32;

// A template with just an end item. Resolve returns it for identifiers below 16 or from 2300 up,
// so callers see a structure with no items and size 0 rather than a null pointer.
const DerTemplateItem kEmptyTemplate[] = {{0, DER_END, {}, 0}};

std::once_flag g_directoryChecked;

// Resolve finds a group by dividing the identifier by 50, without a search, so group i must carry
// the identifier 50 * (i + 1): 50, 100, 150 and so on. A directory that breaks this would yield
// wrong templates, so the process stops at the first lookup.
void CheckDirectory()
{
    std::size_t count = 0;
    const DerDirectoryGroup* groups = pkcs7Directory(&count);
    for (std::size_t i = 0; i < count; ++i) {
        if (groups[i].id != 50 * (i + 1) || groups[i].items == nullptr) {
            std::fputs("Template identifiers not in ascending order\n", stderr);
            std::abort();
        }
    }
}

// Rounds up to a multiple of 8: 13 becomes 16 and 16 stays. Sizing, decoding and encoding all step
// through slots with sizes rounded this way, so their offsets agree.
constexpr std::size_t Align(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

bool IsEnd(const DerTemplateItem& it) { return (it.flags & DER_END) != 0; }

// ---------------------------------------------------------------------------
// Element headers

struct Element {
    // Packed by ReadTagLength as the class in the top two bits, the constructed flag, and the tag
    // number in the low bits.
    std::uint32_t tag = 0;
    const std::uint8_t* start = nullptr;     // first header byte
    const std::uint8_t* contents = nullptr;
    std::size_t length = 0;                  // contents length
    std::size_t total = 0;                   // header + contents (+ end-of-contents)
    bool constructed() const { return (tag & DER_CONSTRUCTED) != 0; }
};

// Reads tag and length bytes; *indefinite when the length byte is 0x80.
int ReadTagLength(const std::uint8_t* p, std::size_t avail, std::uint32_t* tag, std::size_t* len,
                  bool* indefinite)
{
    if (avail < 2)
        return DER_ERR_LENGTH;
    std::size_t i = 0;
    std::uint8_t b = p[i++];
    // For a first byte of 0xA1 the class is 2, the constructed flag is set and the number is 1.
    std::uint32_t cls = static_cast<std::uint32_t>(b >> 6) << 30;
    std::uint32_t cons = (b & 0x20) ? DER_CONSTRUCTED : 0;
    std::uint32_t number = b & 0x1F;
    // A number field of 0x1F announces the long form: seven bits per byte, with the high bit set
    // on the bytes before the last. The bytes 0x81 0x01 give 1 * 128 + 1 = 129.
    if (number == 0x1F) {
        number = 0;
        for (;;) {
            if (i >= avail)
                return DER_ERR_LENGTH;
            b = p[i++];
            // Tested before the shift, so seven more bits cannot push the number into the
            // constructed or class bits.
            if (number > (DER_TAG_NUMBER_MASK >> 7))
                return DER_ERR_TAG;
            number = (number << 7) | (b & 0x7F);
            if ((b & 0x80) == 0)
                break;
        }
    }
    if (i >= avail)
        return DER_ERR_LENGTH;
    b = p[i++];
    *indefinite = false;
    if (b < 0x80) {
        *len = b;
    } else if (b == 0x80) {
        if (!cons)
            return DER_ERR_TAG;  // the indefinite form is for constructed elements only
        *indefinite = true;
        *len = 0;
    } else {
        // The low bits say how many length bytes follow. For 0x82 0x01 0x0A, n is 2 and v is
        // 0x010A = 266. More than four bytes are refused, which keeps the length within 32 bits.
        unsigned n = b & 0x7F;
        if (n > 4)
            return DER_ERR_LENGTH;
        std::size_t v = 0;
        for (unsigned k = 0; k < n; ++k) {
            if (i >= avail)
                return DER_ERR_LENGTH;
            v = (v << 8) | p[i++];
        }
        *len = v;
    }
    *tag = cls | cons | number;
    // The result is the number of header bytes, at least 2; callers tell errors apart by their
    // negative sign.
    return static_cast<int>(i);
}

// Parses one element within avail bytes.  Indefinite lengths are resolved by
// parsing the nested elements up to their end-of-contents pair.
int ReadElement(const std::uint8_t* p, std::size_t avail, int depth, Element* e)
{
    // Nested indefinite lengths make this function call itself, so the depth limit bounds the
    // stack that input can use up.
    if (depth > kMaxDepth)
        return DER_ERR_TAG;
    std::uint32_t tag;
    std::size_t len;
    bool indefinite;
    int h = ReadTagLength(p, avail, &tag, &len, &indefinite);
    if (h < 0)
        return h;
    e->tag = tag;
    e->start = p;
    e->contents = p + h;
    std::size_t rest = avail - static_cast<std::size_t>(h);
    if (!indefinite) {
        // Checked against what is left after the header, so contents and length describe bytes
        // inside the caller's range.
        if (len > rest)
            return DER_ERR_LENGTH;
        e->length = len;
        e->total = static_cast<std::size_t>(h) + len;
        return 0;
    }
    std::size_t pos = 0;
    for (;;) {
        // The end marker must be looked for before parsing, because two zero bytes would also read
        // as an empty element with tag 0. The marker counts in total but not in length: contents
        // of 5 bytes after a 2-byte header give length 5 and total 9.
        if (rest - pos >= 2 && e->contents[pos] == 0 && e->contents[pos + 1] == 0) {
            e->length = pos;
            e->total = static_cast<std::size_t>(h) + pos + 2;
            return 0;
        }
        // Fewer than two bytes cannot hold an end marker, so the indefinite element is cut short.
        // The subtraction cannot wrap, since a nested element is limited to rest - pos.
        if (rest - pos < 2)
            return DER_ERR_LENGTH;
        Element inner;
        int rc = ReadElement(e->contents + pos, rest - pos, depth + 1, &inner);
        if (rc < 0)
            return rc;
        pos += inner.total;
    }
}

// The element may be constructed where the item is not, as with a segmented string, but an item
// that asks for the constructed form refuses a primitive element. The class and number must be
// equal.
bool TagMatches(std::uint32_t itemTag, std::uint32_t elemTag)
{
    return (itemTag | (elemTag & DER_CONSTRUCTED)) == elemTag;
}

// Universal type that governs the conversion of an item's value.
std::uint32_t ItemType(const DerTemplateItem& it, const Element* e)
{
    // An item without a tag is typed by the element actually met, which exists during decoding;
    // the encoder passes null.
    std::uint32_t tag = it.tag;
    if (tag == 0 && e != nullptr)
        tag = e->tag;
    if ((tag & DER_CLASS_MASK) == DER_CLASS_UNIVERSAL)
        return tag & DER_TAG_NUMBER_MASK;
    // An implicit tag hides the universal type, so the template carries that type in the low flag
    // bits.
    if (it.flags & DER_IMPLICIT)
        return it.flags & DER_IMPLICIT_TYPE_MASK;
    // A constructed element with a non-universal tag and no implicit type is handled as a
    // SEQUENCE, number 0x10.
    if (e != nullptr ? e->constructed() : (tag & DER_CONSTRUCTED) != 0)
        return 0x10;
    return 0;  // primitive with a context tag: plain contents
}

// Turns a reference into its item list: a direct pointer wins, otherwise the identifier is looked
// up in the directory. Null means that the identifier names no entry, and callers must test for it
// before reading items.
const DerTemplateItem* Resolve(DerTemplateRef t)
{
    std::call_once(g_directoryChecked, CheckDirectory);
    if (t.items != nullptr)
        return t.items;
    std::uint32_t id = t.id;
    if (id < 16 || id >= 2300)
        return kEmptyTemplate;
    std::size_t count = 0;
    const DerDirectoryGroup* groups = pkcs7Directory(&count);
    // Group and entry are packed into the identifier: 116 / 50 gives group 2, and the remainder 16
    // / 16 gives entry 1, so the result is groups[1].items + 1. Identifiers 16 to 49 fall in group
    // 0 and yield null.
    std::size_t g = id / 50;
    if (g == 0 || g > count)
        return nullptr;
    std::size_t item = (id % 50) / 16;
    if (item >= groups[g - 1].count)
        return nullptr;
    return groups[g - 1].items + item;
}

std::size_t StructSize(const DerTemplateItem* items, int depth);

// Slot size of one item (not a header, wrapper or end item).
std::size_t ItemSize(const DerTemplateItem& it, int depth)
{
    // An array takes a fixed slot in its parent whatever its element count, because the elements
    // live in the allocation area.
    if ((it.flags & DER_ARRAY) != 0)
        return Align(sizeof(DerArraySlot));
    // A nested structure lies inline in the parent's slots, so its full size counts here. Depth
    // grows with each nesting so that StructSize can stop a template that refers back to itself.
    if ((it.flags & DER_SUB) != 0) {
        const DerTemplateItem* sub = Resolve(it.sub);
        return sub == nullptr ? 0 : StructSize(sub, depth + 1);
    }
    return Align(sizeof(DerSlot));
}

// Number of items of the CHOICE group at items[i] and its slot size.
std::size_t ChoiceGroup(const DerTemplateItem* items, std::size_t i, int depth, std::size_t* size)
{
    // A CHOICE group is the run of neighbouring items with the flag. Its alternatives share one
    // room as large as the biggest of them: sizes 16 and 40 give the choice header plus 40.
    std::size_t n = 0, room = 0;
    while (!IsEnd(items[i + n]) && (items[i + n].flags & DER_CHOICE) != 0) {
        room = std::max(room, ItemSize(items[i + n], depth));
        ++n;
    }
    *size = DER_CHOICE_HEADER + room;
    return n;
}

std::size_t StructSize(const DerTemplateItem* items, int depth)
{
    // Returning 0 for null and for excessive depth ends the recursion; DecodeLevel later refuses
    // to write into a structure of size 0.
    if (items == nullptr || depth > kMaxDepth)
        return 0;
    std::size_t size = 0;
    for (std::size_t i = 0; !IsEnd(items[i]);) {
        const DerTemplateItem& it = items[i];
        // A header and an explicit wrapper exist only in the encoding and have no slot. The item
        // inside the wrapper follows as the next entry and is counted on the next turn.
        if (it.flags & (DER_HEADER | DER_EXPLICIT)) {
            ++i;
            continue;
        }
        if (it.flags & DER_CHOICE) {
            std::size_t s;
            i += ChoiceGroup(items, i, depth, &s);
            size += Align(s);
            continue;
        }
        size += ItemSize(it, depth);
        ++i;
    }
    return size;
}

// ---------------------------------------------------------------------------
// Decoding

struct Decoder {
    // One caller buffer holds both parts of the result: the slots of the top structure at the
    // front and, behind them, array elements, joined strings and converted text. Pointers stored
    // in slots lead into this buffer, into the input data, or to an OID row's text, so buffer and
    // input must outlive the decoded structure.
    std::uint8_t* out;
    std::size_t outSize;
    std::size_t alloc;  // next free byte of the allocation area (offset into out)
    const std::uint8_t* data;
    // Offset of the first recorded failure in the input; SIZE_MAX means that none was noted.
    std::size_t errorAt = SIZE_MAX;
    // The table row of the OID decoded last at this level, or null when it is unknown. It selects
    // the type of the defined-by items that follow it.
    const ObjectIdEntry* currentOid = nullptr;

    // Hands out space by moving alloc forward, and nothing is given back singly. The start is
    // compared with outSize first, so that the subtraction after it cannot wrap. Null means that
    // the buffer is too small.
    std::uint8_t* Allocate(std::size_t n)
    {
        std::size_t at = Align(alloc);
        if (at > outSize || n > outSize - at)
            return nullptr;
        alloc = at + n;
        return out + at;
    }
    // The first call wins. Failures are noted where they happen, before the callers return, so the
    // kept offset is the innermost one.
    void Fail(const std::uint8_t* where)
    {
        if (errorAt == SIZE_MAX && where != nullptr)
            errorAt = static_cast<std::size_t>(where - data);
    }
};

int DecodeLevel(Decoder& d, const DerTemplateItem* items, std::uint8_t* slots, std::size_t slotsSize,
                const std::uint8_t* p, std::size_t length, int depth, std::size_t* consumed);

// Joins the segments of a constructed string into the allocation area.
int JoinSegments(Decoder& d, const Element& e, std::uint32_t type, int depth, const std::uint8_t** bytes,
                 std::size_t* length)
{
    // First pass: size; second pass: copy.
    std::size_t total = 0;
    for (int pass = 0; pass < 2; ++pass) {
        std::uint8_t* dst = nullptr;
        if (pass == 1) {
            // The extra byte stays zero, as DecodeTop clears the whole buffer, so joined text ends
            // in a terminator that length does not count.
            dst = d.Allocate(total + 1);
            if (dst == nullptr)
                return DER_ERR_SPACE;
            *bytes = dst;
            *length = total;
        }
        std::size_t pos = 0, at = 0;
        while (pos < e.length) {
            Element seg;
            int rc = ReadElement(e.contents + pos, e.length - pos, depth + 1, &seg);
            if (rc < 0)
                return rc;
            // A segment must carry the plain universal tag of the string. One that is itself
            // constructed has a different tag word and is refused, so joining goes one level deep.
            if (seg.tag != type) {
                d.Fail(seg.start);
                return DER_ERR_TAG;
            }
            const std::uint8_t* src = seg.contents;
            std::size_t n = seg.length;
            if (type == DER_BIT_STRING) {  // each segment carries its own unused-bits byte
                if (n == 0)
                    return DER_ERR_TAG;
                ++src;
                --n;
            }
            if (pass == 0)
                total += n;
            else {
                std::memcpy(dst + at, src, n);
                at += n;
            }
            pos += seg.total;
        }
    }
    return 0;
}

int DecodeValue(Decoder& d, const DerTemplateItem& it, const Element& e, std::uint8_t* slotBytes, int depth);

// Decodes the element e for item `it` into slotBytes (the item's slot).
int DecodeItem(Decoder& d, const DerTemplateItem& it, const Element& e, std::uint8_t* slotBytes, int depth)
{
    if (depth > kMaxDepth)
        return DER_ERR_TAG;
    if (it.flags & DER_ARRAY) {
        const DerTemplateItem* sub = Resolve(it.sub);
        if (sub == nullptr)
            return DER_ERR_STRUCT;
        std::size_t elemSize = StructSize(sub, depth + 1);
        // An untagged array takes the elements in e (its contents are the whole range).
        const std::uint8_t* c = it.tag == 0 ? e.start : e.contents;
        std::size_t n = it.tag == 0 ? e.total : e.length;
        std::size_t count = 0;
        // A first walk counts and validates the elements, because the area for them is taken in
        // one piece.
        for (std::size_t pos = 0; pos < n; ++count) {
            Element x;
            int rc = ReadElement(c + pos, n - pos, depth + 1, &x);
            if (rc < 0) {
                d.Fail(c + pos);
                return rc;
            }
            pos += x.total;
        }
        auto* slot = reinterpret_cast<DerArraySlot*>(slotBytes);
        bool pointers = (it.flags & DER_POINTERS) != 0;
        // With DER_POINTERS a table of pointers comes first and the elements behind it. Three
        // elements with 8-byte pointers make a table of 24 bytes, so the first element starts at
        // area + 24.
        std::size_t bytes = Align(count * sizeof(void*)) * (pointers ? 1 : 0);
        // Keeps the sum below from wrapping to a small number, which would reserve less room than
        // the loop fills.
        if (elemSize != 0 && count > (SIZE_MAX - bytes) / elemSize)
            return DER_ERR_SPACE;
        std::uint8_t* area = d.Allocate(bytes + count * elemSize);
        if (area == nullptr && count != 0) {
            d.Fail(e.start);
            return DER_ERR_SPACE;
        }
        slot->count = static_cast<std::uint32_t>(count);
        slot->elements = count ? area : nullptr;
        std::uint8_t* first = area + bytes;
        std::size_t pos = 0;
        for (std::size_t k = 0; k < count; ++k) {
            Element x;
            // The return value needs no test because the counting walk has already parsed these
            // same bytes.
            ReadElement(c + pos, n - pos, depth + 1, &x);
            std::uint8_t* elem = first + k * elemSize;
            if (pointers)
                reinterpret_cast<void**>(area)[k] = elem;
            std::size_t used;
            // Each element is decoded as a structure of its own from its full encoding, header
            // included, so the element template is expected to describe that header.
            int rc = DecodeLevel(d, sub, elem, elemSize, x.start, x.total, depth + 1, &used);
            if (rc < 0)
                return rc;
            pos += x.total;
        }
        return 0;
    }
    if (it.flags & DER_SUB) {
        const DerTemplateItem* sub = Resolve(it.sub);
        if (sub == nullptr)
            return DER_ERR_STRUCT;
        std::size_t size = StructSize(sub, depth + 1);
        // When the sub-template starts with a header item, it checks the tag and length itself and
        // must get the whole element. Otherwise the tag was matched by this item, and the
        // sub-template sees only the contents.
        bool whole = it.tag == 0 || (sub[0].flags & DER_HEADER) != 0;
        std::size_t used;
        const ObjectIdEntry* saved = d.currentOid;
        int rc = whole ? DecodeLevel(d, sub, slotBytes, size, e.start, e.total, depth + 1, &used)
                       : DecodeLevel(d, sub, slotBytes, size, e.contents, e.length, depth + 1, &used);
        // An OID met inside the nested structure must not govern defined-by items of the enclosing
        // one, so the outer row is put back on success and on failure.
        d.currentOid = saved;
        return rc;
    }
    return DecodeValue(d, it, e, slotBytes, depth);
}

int DecodeValue(Decoder& d, const DerTemplateItem& it, const Element& e, std::uint8_t* slotBytes, int depth)
{
    auto* slot = reinterpret_cast<DerSlot*>(slotBytes);
    // Raw and untagged items keep the complete element, header included, as a view into the input;
    // EncodeItem copies such a slot back without adding a header.
    if ((it.flags & DER_RAW) || it.tag == 0) {
        slot->ptr = e.start;
        slot->len = static_cast<std::uint32_t>(e.total);
        return 0;
    }
    std::uint32_t type = ItemType(it, &e);
    const std::uint8_t* c = e.contents;
    std::size_t n = e.length;
    // BOOLEAN, INTEGER, ENUMERATED, NULL and OBJECT IDENTIFIER have the primitive
    // form only; strings may come in segments, which are joined in the area.
    if (e.constructed() && (type == DER_BOOLEAN || type == DER_INTEGER || type == DER_ENUMERATED ||
                            type == DER_NULL || type == DER_OID)) {
        d.Fail(e.start);
        return DER_ERR_TAG;
    }
    // Types 0, 0x10 and 0x11 are left alone because their contents are taken as they stand; the
    // other types that reach this point are strings sent in segments.
    if (e.constructed() && type != 0 && type != 0x10 && type != 0x11) {
        int rc = JoinSegments(d, e, type, depth, &c, &n);
        if (rc < 0)
            return rc;
    }
    if (n > UINT32_MAX)
        return DER_ERR_LENGTH;
    switch (type) {
    case DER_BOOLEAN:
        if (n != 1) {
            d.Fail(e.start);
            return DER_ERR_TAG;
        }
        *slot = derValueSlot(static_cast<std::int8_t>(c[0]));
        return 0;
    case DER_INTEGER:
    case DER_ENUMERATED:
        if (n == 0) {
            d.Fail(e.start);
            return DER_ERR_TAG;
        }
        // Items marked for conversion, and enumerated values, become 32-bit numbers held in the
        // slot. Other integers stay a view of their big-endian bytes, so their size is not limited
        // to four bytes.
        if ((it.flags & DER_CONVERT) || type == DER_ENUMERATED) {
            if (n > 4) {  // a 32-bit value cannot hold it: refuse rather than truncate
                d.Fail(e.start);
                return DER_ERR_TAG;
            }
            // Starting from all ones extends the sign of short negative values. For 0xFF 0x7F, v
            // ends as 0xFFFFFF7F, which is -129.
            std::uint32_t v = (c[0] & 0x80) ? 0xFFFFFFFFu : 0;
            for (std::size_t k = 0; k < n; ++k)
                v = (v << 8) | c[k];
            *slot = derValueSlot(static_cast<std::int32_t>(v));
            return 0;
        }
        break;
    case DER_BIT_STRING:
        // The first contents byte of a primitive BIT STRING counts the unused bits and cannot
        // exceed 7. In the segmented form JoinSegments has removed those bytes already, so c[0] is
        // data there.
        if (n == 0 || (!e.constructed() && c[0] > 7)) {
            d.Fail(e.start);
            return DER_ERR_TAG;
        }
        // Steps over the unused-bits byte, so the slot shows only the data bytes. Doing this for a
        // joined string would lose its first byte.
        if (!e.constructed()) {
            ++c;
            --n;
        }
        break;
    case DER_UTC_TIME:
    case DER_GENERALIZED_TIME:
        // An empty time would read as a zero-terminated text when encoded again.
        if (n == 0) {
            d.Fail(e.start);
            return DER_ERR_TAG;
        }
        break;
    case DER_NULL:
        if (n != 0) {
            d.Fail(e.start);
            return DER_ERR_TAG;
        }
        break;
    case DER_OID: {
        if (n == 0) {
            d.Fail(e.start);
            return DER_ERR_TAG;
        }
        const ObjectIdEntry* row = oidByEncoding(c, n);
        // A known OID is stored as its row's text and identifier instead of its bytes, and
        // EncodeContents recognises that pair. The row also becomes current for later defined-by
        // items.
        if (row != nullptr) {
            slot->ptr = reinterpret_cast<const std::uint8_t*>(row->text);
            slot->len = row->id;
            d.currentOid = row;
            return 0;
        }
        // Forgetting the earlier row matters: a defined-by value after an unknown OID would
        // otherwise be decoded with the type of the previous one.
        d.currentOid = nullptr;
        break;
    }
    case DER_BMP_STRING:
    case DER_UNIVERSAL_STRING: {
        std::size_t unit = type == DER_BMP_STRING ? 2 : 4;
        if (n % unit != 0) {
            d.Fail(e.start);
            return DER_ERR_TAG;
        }
        bool toText = (it.flags & DER_CONVERT) != 0;
        // Conversion to text keeps one byte per character, otherwise the size stays the same. The
        // additional byte allocated below holds a terminating zero.
        std::size_t outLen = toText ? n / unit : n;
        std::uint8_t* dst = d.Allocate(outLen + 1);
        if (dst == nullptr) {
            d.Fail(e.start);
            return DER_ERR_SPACE;
        }
        // Characters arrive in big-endian order. For a two-byte character 0x00 0x41, conversion
        // gives the byte 0x41, and otherwise the bytes are swapped to 0x41 0x00.
        for (std::size_t k = 0; k < n / unit; ++k) {
            const std::uint8_t* ch = c + k * unit;
            if (toText)
                dst[k] = ch[unit - 1];  // the low byte of each character
            else
                for (std::size_t b = 0; b < unit; ++b)
                    dst[k * unit + b] = ch[unit - 1 - b];
        }
        dst[outLen] = 0;
        c = dst;
        n = outLen;
        break;
    }
    default:
        break;
    }
    // What was not turned into a number or an OID row ends here as pointer and length, leading
    // either into the input or to a copy in the allocation area.
    slot->ptr = c;
    slot->len = static_cast<std::uint32_t>(n);
    return 0;
}

// Whether the element tag can be taken by items[i] (for OPTIONAL skipping and CHOICE).
bool ItemAccepts(const Decoder& d, const DerTemplateItem* items, std::size_t i, std::uint32_t tag, int depth);

// Decides from a tag alone whether a sub-template could start with this element. A header answers
// for the whole structure; without one, the leading CHOICE group or the first item does. An empty
// template accepts nothing.
bool TemplateAccepts(const Decoder& d, const DerTemplateItem* sub, std::uint32_t tag, int depth)
{
    if (sub == nullptr || IsEnd(sub[0]) || depth > kMaxDepth)
        return false;
    if (sub[0].flags & DER_HEADER)
        return TagMatches(sub[0].tag, tag);
    if (sub[0].flags & DER_CHOICE) {
        for (std::size_t k = 0; !IsEnd(sub[k]) && (sub[k].flags & DER_CHOICE); ++k)
            if (ItemAccepts(d, sub, k, tag, depth + 1))
                return true;
        return false;
    }
    return ItemAccepts(d, sub, 0, tag, depth + 1);
}

// The alternative of the current OID row's value template that takes tag, or null.
const DerTemplateItem* DefinedAlternative(const Decoder& d, std::uint32_t tag)
{
    // An alternative with tag 0 takes any element, so it hides those listed after it.
    if (d.currentOid == nullptr || d.currentOid->valueTemplate == nullptr)
        return nullptr;
    for (const DerTemplateItem* a = d.currentOid->valueTemplate; !IsEnd(*a); ++a)
        if (a->tag == 0 || TagMatches(a->tag, tag))
            return a;
    return nullptr;
}

// The value template of the current OID row, when a defined-by item is governed by it.
const DerTemplateItem* RowTemplate(const Decoder& d, const DerTemplateItem& it)
{
    // Null means that the row has no say: the item is not defined by an OID, has no tag, or no
    // usable row is current. Callers then fall back to the item's own tag and flags.
    if (!(it.flags & DER_DEFINED_BY) || it.tag == 0 || d.currentOid == nullptr)
        return nullptr;
    const DerTemplateItem* vt = d.currentOid->valueTemplate;
    return vt != nullptr && !IsEnd(vt[0]) ? vt : nullptr;
}

// A row whose value is a structure of its own: its slot holds a structure pointer,
// so nothing but that structure may be decoded into it.
bool RowHasStructure(const DerTemplateItem* vt)
{
    return (vt[0].flags & DER_SUB) && !(vt[0].flags & DER_ARRAY);
}

bool ItemAccepts(const Decoder& d, const DerTemplateItem* items, std::size_t i, std::uint32_t tag, int depth)
{
    const DerTemplateItem& it = items[i];
    // A governing row comes before the item's own tag. An element that the row does not list
    // passes only for DER_ANY_TAG, and not where the slot is expected to point to a structure.
    if (const DerTemplateItem* vt = RowTemplate(d, it))
        return DefinedAlternative(d, tag) != nullptr || ((it.flags & DER_ANY_TAG) && !RowHasStructure(vt));
    if (it.flags & DER_ANY_TAG)
        return true;
    if (it.tag == 0) {
        // An untagged nested structure has no tag to compare, so its template is asked; other
        // untagged items take anything.
        if ((it.flags & DER_SUB) && !(it.flags & DER_ARRAY))
            return TemplateAccepts(d, Resolve(it.sub), tag, depth);
        return true;
    }
    if (TagMatches(it.tag, tag))
        return true;
    if (it.flags & DER_DEFINED_BY)
        return DefinedAlternative(d, tag) != nullptr;
    return false;
}

// Finds the alternative of the CHOICE group at items[i] (n items) taking tag.
const DerTemplateItem* FindAlternative(const Decoder& d, const DerTemplateItem* items, std::size_t i,
                                       std::size_t n, std::uint32_t tag, int depth)
{
    // The first match wins, so the order of the alternatives matters when more than one could take
    // the tag.
    for (std::size_t k = i; k < i + n; ++k)
        if (ItemAccepts(d, items, k, tag, depth))
            return &items[k];
    return nullptr;
}

// Walks items and elements side by side. Each item has a fixed slot offset, so a skipped optional
// item still moves off forward while pos stays on the same element. On success consumed holds the
// bytes used, and the caller's OID row is restored.
int DecodeLevel(Decoder& d, const DerTemplateItem* items, std::uint8_t* slots, std::size_t slotsSize,
                const std::uint8_t* p, std::size_t length, int depth, std::size_t* consumed)
{
    if (depth > kMaxDepth)
        return DER_ERR_TAG;
    const ObjectIdEntry* savedOid = d.currentOid;
    std::size_t i = 0;
    std::size_t pos = 0, limit = length;
    const std::uint8_t* base = p;
    std::size_t headerTotal = 0;
    if (!IsEnd(items[0]) && (items[0].flags & DER_HEADER)) {
        Element h;
        int rc = ReadElement(p, length, depth, &h);
        if (rc < 0) {
            d.Fail(p);
            return rc;
        }
        if (!TagMatches(items[0].tag, h.tag)) {
            d.Fail(p);
            return DER_ERR_TAG;
        }
        // The header element must fill the given range exactly, so surplus bytes after it are an
        // error and not silently left over.
        if (h.total != length) {
            d.Fail(p);
            return DER_ERR_LENGTH;
        }
        // From here on positions are relative to the contents, and the header item has been used
        // up without taking a slot.
        base = h.contents;
        limit = h.length;
        headerTotal = h.total;
        i = 1;
    }
    std::size_t off = 0;  // slot offset
    while (pos < limit && !IsEnd(items[i])) {
        // Stops writes beyond the room computed by StructSize, including the case where that room
        // came out as 0 at the depth limit.
        if (off >= slotsSize)
            return DER_ERR_SPACE;
        const DerTemplateItem& it = items[i];
        Element e;
        int rc = ReadElement(base + pos, limit - pos, depth, &e);
        if (rc < 0) {
            d.Fail(base + pos);
            return rc;
        }
        if (it.flags & DER_CHOICE) {
            std::size_t size;
            std::size_t n = ChoiceGroup(items, i, depth, &size);
            const DerTemplateItem* alt = FindAlternative(d, items, i, n, e.tag, depth);
            if (alt == nullptr) {
                // The flag on the group's first item makes the whole group optional. The skipped
                // slot stays zero, which EncodeLevel reads as absent.
                if (items[i].flags & DER_OPTIONAL) {
                    off += Align(size);
                    i += n;
                    continue;
                }
                d.Fail(e.start);
                return DER_ERR_TAG;
            }
            // The tag number of the chosen alternative goes to the front of the slot, with -1 for
            // an untagged one. EncodeLevel compares this number to find the alternative again.
            std::int32_t number = alt->tag == 0 ? -1 : static_cast<std::int32_t>(e.tag & DER_TAG_NUMBER_MASK);
            std::memcpy(slots + off, &number, sizeof(number));
            rc = DecodeItem(d, *alt, e, slots + off + DER_CHOICE_HEADER, depth);
            if (rc < 0)
                return rc;
            off += Align(size);
            i += n;
            pos += e.total;
            continue;
        }
        if (it.flags & DER_EXPLICIT) {
            // An explicit tag takes two template entries, the wrapper and the item inside it. That
            // is why i moves by 2 on both paths, while off moves by the inner size alone.
            const DerTemplateItem& inner = items[i + 1];
            if (IsEnd(inner))
                return DER_ERR_STRUCT;
            std::size_t innerSize = ItemSize(inner, depth);
            if (!TagMatches(it.tag, e.tag)) {
                // Either entry of the pair may carry the optional flag.
                if ((it.flags | inner.flags) & DER_OPTIONAL) {
                    off += innerSize;
                    i += 2;
                    continue;
                }
                d.Fail(e.start);
                return DER_ERR_TAG;
            }
            Element x;
            rc = ReadElement(e.contents, e.length, depth + 1, &x);
            // The wrapper must contain exactly one element, with nothing after it, and that
            // element must suit the inner item.
            if (rc < 0 || x.total != e.length || !ItemAccepts(d, items, i + 1, x.tag, depth)) {
                d.Fail(e.start);
                return DER_ERR_TAG;
            }
            rc = DecodeItem(d, inner, x, slots + off, depth + 1);
            if (rc < 0)
                return rc;
            off += innerSize;
            i += 2;
            pos += e.total;
            continue;
        }
        std::size_t size = ItemSize(it, depth);
        // The element stays unread when an optional item does not fit, and the next turn offers it
        // to the following item.
        if (!ItemAccepts(d, items, i, e.tag, depth)) {
            if (it.flags & DER_OPTIONAL) {
                off += size;
                ++i;
                continue;
            }
            d.Fail(e.start);
            return DER_ERR_TAG;
        }
        if (const DerTemplateItem* vt = RowTemplate(d, it)) {
            // The OID row decides the value's type, as it does when encoding.
            const DerTemplateItem* alt = DefinedAlternative(d, e.tag);
            if (alt == nullptr && RowHasStructure(vt)) {
                d.Fail(e.start);
                return DER_ERR_TAG;
            }
            if (alt == nullptr) {
                // Only DER_ANY_TAG gets here: keep the contents as they are.
                auto* slot = reinterpret_cast<DerSlot*>(slots + off);
                slot->ptr = e.contents;
                slot->len = static_cast<std::uint32_t>(e.length);
            } else if ((alt->flags & DER_SUB) && !(alt->flags & DER_ARRAY)) {
                const DerTemplateItem* sub = Resolve(alt->sub);
                std::size_t subSize = StructSize(sub, depth + 1);
                std::uint8_t* area = d.Allocate(subSize);
                // The null test may follow the size and the allocation, since StructSize returns 0
                // for null.
                if (sub == nullptr || area == nullptr) {
                    d.Fail(e.start);
                    return DER_ERR_SPACE;
                }
                std::size_t used;
                const ObjectIdEntry* saved = d.currentOid;
                // Only the contents are passed, because the element's tag was already matched
                // against the row's alternative; EncodeDefinedBy adds that tag again when writing.
                rc = DecodeLevel(d, sub, area, subSize, e.contents, e.length, depth + 1, &used);
                d.currentOid = saved;
                if (rc < 0)
                    return rc;
                auto* slot = reinterpret_cast<DerSlot*>(slots + off);
                // The slot points to the separately allocated structure. The zero length goes with
                // it, as the size follows from the row's template.
                slot->ptr = area;
                slot->len = 0;
            } else {
                rc = DecodeItem(d, *alt, e, slots + off, depth);
                if (rc < 0)
                    return rc;
            }
        } else {
            rc = DecodeItem(d, it, e, slots + off, depth);
            if (rc < 0)
                return rc;
        }
        off += size;
        ++i;
        pos += e.total;
    }
    // Trailing optional items are left zero; a mandatory one is missing.
    while (!IsEnd(items[i])) {
        const DerTemplateItem& it = items[i];
        std::size_t step = 1;
        // Steps over the remaining items in the same units as the loop above: two entries for an
        // explicit pair, the full run for a CHOICE group, otherwise one.
        bool optional = (it.flags & DER_OPTIONAL) != 0;
        if (it.flags & DER_EXPLICIT) {
            optional = optional || (items[i + 1].flags & DER_OPTIONAL);
            step = 2;
        } else if (it.flags & DER_CHOICE) {
            std::size_t size;
            step = ChoiceGroup(items, i, depth, &size);
        } else if ((it.flags & DER_ARRAY) && it.tag == 0) {
            optional = true;  // an untagged SEQUENCE OF may be empty
        }
        if (!optional) {
            d.Fail(base + pos);
            return DER_ERR_LENGTH;
        }
        i += step;
    }
    // Undoes the OIDs met at this level, so the row in force on entry is again in force for the
    // caller.
    d.currentOid = savedOid;
    *consumed = headerTotal != 0 ? headerTotal : pos;
    return 0;
}

// Clears the output, checks that the slots fit, and decodes with the allocation area starting
// right behind them. Returns the bytes consumed or a negative error.
int DecodeTop(void* out, std::size_t outSize, DerTemplateRef t, const std::uint8_t* data, std::size_t length)
{
    if (out == nullptr && outSize != 0)
        return DER_ERR_STRUCT;
    // Cleared before anything can fail, since absent optional items, unused choice slots and
    // string terminators all rely on zero bytes.
    if (outSize != 0)
        std::memset(out, 0, outSize);
    const DerTemplateItem* items = Resolve(t);
    if (items == nullptr)
        return DER_ERR_STRUCT;
    if (data == nullptr && length != 0)
        return DER_ERR_LENGTH;
    std::size_t size = StructSize(items, 0);
    if (size > outSize)
        return DER_ERR_SPACE;
    Decoder d{static_cast<std::uint8_t*>(out), outSize, size, data};
    std::size_t consumed = 0;
    int rc = length == 0 ? 0 : DecodeLevel(d, items, d.out, size, data, length, 0, &consumed);
    if (rc == 0 && length == 0 && !IsEnd(items[0])) {
        // Nothing to decode: only templates whose items are all optional accept that.
        rc = DecodeLevel(d, items, d.out, size, data, 0, 0, &consumed);
        if (rc == 0 && (items[0].flags & DER_HEADER))
            rc = DER_ERR_LENGTH;
    }
    if (rc < 0) {
        // After a failure the structure is not usable, so its first four bytes are reused to
        // report the input offset of the error, when one was recorded and there is room.
        if (outSize >= 4 && d.errorAt != SIZE_MAX) {
            std::uint32_t at = static_cast<std::uint32_t>(d.errorAt);
            std::memcpy(out, &at, sizeof(at));
        }
        return rc;
    }
    return static_cast<int>(consumed);
}

// ---------------------------------------------------------------------------
// Encoding

// Grows like a vector; every block it lets go is wiped (keys pass through).
class Bytes {
public:
    Bytes() = default;
    // Without copies, contents are not duplicated by accident. Deleting the copy constructor also
    // removes the implicit move, so these buffers are passed by reference or pointer.
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    void Append(const std::uint8_t* p, std::size_t n)
    {
        if (n != 0)
            m_v.insert(m_v.end(), p, p + n);
    }
    void Append(const Bytes& o) { Append(o.data(), o.size()); }
    void Push(std::uint8_t b) { Append(&b, 1); }
    const std::uint8_t* data() const { return m_v.data(); }
    std::size_t size() const { return m_v.size(); }

private:
    SecureBytes m_v;
};

// The longest header is 11 bytes: one byte, five for the tag number, one for the length count and
// four for the length. The array of 16 therefore always suffices, and n cannot be an error.
void AppendHeader(Bytes& o, std::uint32_t tag, std::size_t length)
{
    std::uint8_t h[16];
    int n = derWriteHeader(h, sizeof(h), tag, static_cast<std::uint32_t>(length));
    o.Append(h, static_cast<std::size_t>(n));
}

// The length comes before the contents in the output, so contents are first built in a buffer of
// their own and copied in here.
void Wrap(Bytes& o, std::uint32_t tag, const Bytes& contents)
{
    AppendHeader(o, tag, contents.size());
    o.Append(contents);
}

struct Encoder {
    // Plays the part of the decoder's field of the same name: EncodeContents sets it when it
    // writes an OID, and later defined-by items read it.
    const ObjectIdEntry* currentOid = nullptr;
};

bool AllZero(const std::uint8_t* p, std::size_t n)
{
    for (std::size_t k = 0; k < n; ++k)
        if (p[k] != 0)
            return false;
    return true;
}

bool IsPrintable(const std::uint8_t* s, std::size_t n)
{
    static const char kSet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 '()+,-./:=?";
    // strchr also finds the terminating zero of the set, so a zero byte has to be refused
    // separately.
    for (std::size_t k = 0; k < n; ++k)
        if (s[k] == 0 || std::strchr(kSet, s[k]) == nullptr)
            return false;
    return true;
}

int EncodeLevel(Encoder& en, const DerTemplateItem* items, const std::uint8_t* slots, std::size_t slotsSize,
                Bytes& o, int depth);
int EncodeItem(Encoder& en, const DerTemplateItem& it, const std::uint8_t* slot, Bytes& o, int depth);

// A length of 0 stands for zero-terminated text, which lets callers supply plain strings; the
// pointer must then be valid.
std::size_t TextLength(const DerSlot& s)
{
    return s.len != 0 ? s.len : std::strlen(reinterpret_cast<const char*>(s.ptr));
}

int EncodeTime(std::uint32_t type, std::uint32_t seconds, Bytes& c);

// Contents of a primitive value of universal type `type`.
int EncodeContents(Encoder& en, const DerTemplateItem& it, std::uint32_t type, const DerSlot& s, Bytes& c)
{
    switch (type) {
    case DER_BOOLEAN:
        c.Push(s.len != 0 ? 0xFF : 0x00);
        return 0;
    case DER_INTEGER:
    case DER_ENUMERATED: {
        // A slot holding a number is written in the shortest signed form; 128 becomes 0x00 0x80.
        if (derIsValue(s)) {
            std::uint8_t b[4];
            int n = derIntToBytes(static_cast<std::int32_t>(s.len), b);
            c.Append(b, static_cast<std::size_t>(n));
            return 0;
        }
        const std::uint8_t* p = s.ptr;
        std::size_t n = s.len;
        std::uint8_t big[48];
        // Length 0 or the convert flag marks decimal text. The 48 bytes are enough because
        // derDecimalToBytes returns at most 39.
        if (n == 0 || (it.flags & DER_CONVERT)) {
            int k = derDecimalToBytes(reinterpret_cast<const char*>(p), n, big, sizeof(big));
            if (k < 0)
                return k;
            p = big;
            n = static_cast<std::size_t>(k);
        }
        // DER integers are signed, so an unsigned value with its top bit set needs a leading zero:
        // 0x80 is written as 0x00 0x80, as it would otherwise read as -128.
        if ((it.flags & DER_UNSIGNED) && n > 0 && (p[0] & 0x80))
            c.Push(0);
        c.Append(p, n);
        return 0;
    }
    case DER_NULL:
        return 0;
    case DER_OID: {
        // A table row is {its text (as decoded) or null, its id}; an OID the table
        // does not know is a view {contents, length}, whose length may be any
        // number, ids included; dotted text is {text, 0}.
        const ObjectIdEntry* row = nullptr;
        const ObjectIdEntry* named = s.len != 0 ? oidById(s.len) : nullptr;
        const bool known = named != nullptr && named->id != 0;
        const bool rowText = known && s.ptr == reinterpret_cast<const std::uint8_t*>(named->text);
        if (s.len != 0 && (s.ptr == nullptr || rowText)) {
            if (!known)
                return DER_ERR_STRUCT;
            row = named;
            c.Append(row->encoding, row->length);
        } else if (s.len > 0) {
            c.Append(s.ptr, s.len);
            // The bytes are written as given, but the table is still searched, so that a known OID
            // supplied in raw form governs the defined-by items after it.
            row = oidByEncoding(s.ptr, s.len);
        } else {
            if (s.ptr == nullptr)
                return DER_ERR_STRUCT;
            // Dotted text goes through the table first, which also yields the row; text without a
            // row is converted arc by arc and leaves no current row.
            row = oidByText(reinterpret_cast<const char*>(s.ptr));
            if (row != nullptr) {
                c.Append(row->encoding, row->length);
            } else {
                std::uint8_t b[40];
                int n = derTextToOid(reinterpret_cast<const char*>(s.ptr), b, sizeof(b));
                if (n <= 0)
                    return DER_ERR_STRUCT;
                c.Append(b, static_cast<std::size_t>(n));
            }
        }
        // Set in all forms, also to null, so a row from an earlier OID does not carry over.
        en.currentOid = row;
        return 0;
    }
    case DER_UTC_TIME:
    case DER_GENERALIZED_TIME:
        if (derIsValue(s))
            return EncodeTime(type, s.len, c);
        c.Append(s.ptr, TextLength(s));
        return 0;
    case DER_BIT_STRING: {
        std::size_t n = s.len;
        std::uint8_t unused = 0;
        // Named bits are written without trailing zeros. For the bytes 0xA0 0x00 the second byte
        // is dropped and 0xA0 ends in five zero bits, so the contents are 0x05 0xA0. The inner
        // loop ends because the last byte kept is not zero.
        if (it.flags & DER_NAMED_BITS) {
            while (n > 0 && s.ptr[n - 1] == 0)
                --n;
            if (n > 0)
                for (std::uint8_t last = s.ptr[n - 1]; (last & 1) == 0; last >>= 1)
                    ++unused;
        }
        c.Push(unused);
        c.Append(s.ptr, n);
        return 0;
    }
    case DER_BMP_STRING:
    case DER_UNIVERSAL_STRING: {
        std::size_t unit = type == DER_BMP_STRING ? 2 : 4;
        // Text is widened by putting zero bytes before each character, so 0x41 becomes 0x00 0x41
        // in a BMPString.
        if (it.flags & DER_CONVERT) {
            std::size_t n = TextLength(s);
            for (std::size_t k = 0; k < n; ++k) {
                for (std::size_t b = 1; b < unit; ++b)
                    c.Push(0);
                c.Push(s.ptr[k]);
            }
        } else {
            // Reverses the bytes of each character back to big-endian order, the counterpart of
            // the swap in DecodeValue.
            for (std::size_t k = 0; k + unit <= s.len; k += unit)
                for (std::size_t b = 0; b < unit; ++b)
                    c.Push(s.ptr[k + unit - 1 - b]);
        }
        return 0;
    }
    default:
        if (s.len != 0 && s.ptr == nullptr)
            return DER_ERR_STRUCT;
        c.Append(s.ptr, s.len);
        return 0;
    }
}

// Tag word to write for item `it`: its own tag; a universal constructed type gets its bit.
std::uint32_t WriteTag(const DerTemplateItem& it)
{
    return it.tag;
}

// Writes a value whose type is chosen by the OID written just before it. Without a row or value
// template the item's own tag is used, with the defined-by flag removed so that EncodeItem does
// not return here.
int EncodeDefinedBy(Encoder& en, const DerTemplateItem& it, const std::uint8_t* slotBytes, Bytes& o, int depth)
{
    const auto& s = *reinterpret_cast<const DerSlot*>(slotBytes);
    const DerTemplateItem* vt = en.currentOid != nullptr ? en.currentOid->valueTemplate : nullptr;
    if (vt == nullptr || IsEnd(vt[0]))
        return EncodeItem(en, DerTemplateItem{it.tag, it.flags & ~DER_DEFINED_BY, {}, 0}, slotBytes, o, depth);
    const DerTemplateItem* alt = &vt[0];
    if ((alt->flags & DER_SUB) && !(alt->flags & DER_ARRAY)) {
        const DerTemplateItem* sub = Resolve(alt->sub);
        // The slot must point to a separate structure here, as DecodeLevel leaves it; a slot
        // holding a number has no structure to read.
        if (sub == nullptr || s.ptr == nullptr || derIsValue(s))
            return DER_ERR_STRUCT;
        Bytes c;
        // A fresh encoder is used, so the row that selected this structure does not govern items
        // inside it.
        Encoder inner;
        int rc = EncodeLevel(inner, sub, s.ptr, StructSize(sub, depth + 1), c, depth + 1);
        if (rc < 0)
            return rc;
        Wrap(o, alt->tag, c);
        return 0;
    }
    // When a row offers PrintableString first and another choice second, text with characters
    // outside the printable set is written as the second type.
    if ((alt->flags & DER_CHOICE) && alt->tag == DER_PRINTABLE_STRING && !IsEnd(alt[1]) &&
        (alt[1].flags & DER_CHOICE) && !IsPrintable(s.ptr, s.len))
        alt = &alt[1];
    // The choice and optional flags have done their work by now; what remains is an ordinary item
    // with the selected tag.
    DerTemplateItem plain{alt->tag, alt->flags & ~(DER_CHOICE | DER_OPTIONAL), {}, 0};
    return EncodeItem(en, plain, slotBytes, o, depth);
}

// Appends the complete encoding of one item to o. The tests run from special to plain: defined-by,
// array, nested structure, raw bytes, and finally a primitive value with a header.
int EncodeItem(Encoder& en, const DerTemplateItem& it, const std::uint8_t* slotBytes, Bytes& o, int depth)
{
    if (depth > kMaxDepth)
        return DER_ERR_STRUCT;
    if (it.flags & DER_DEFINED_BY)
        if (it.tag != 0)
            return EncodeDefinedBy(en, it, slotBytes, o, depth);
    if (it.flags & DER_ARRAY) {
        const DerTemplateItem* sub = Resolve(it.sub);
        if (sub == nullptr)
            return DER_ERR_STRUCT;
        const auto& a = *reinterpret_cast<const DerArraySlot*>(slotBytes);
        std::size_t elemSize = StructSize(sub, depth + 1);
        if (a.count != 0 && a.elements == nullptr)
            return DER_ERR_STRUCT;
        // Elements are encoded into separate buffers because a sorted item needs them complete
        // before their order is known.
        std::vector<Bytes> parts(a.count);
        const std::uint8_t* first = static_cast<const std::uint8_t*>(a.elements);
        bool pointers = (it.flags & DER_POINTERS) != 0;
        for (std::uint32_t k = 0; k < a.count; ++k) {
            // Mirrors the two layouts made by DecodeItem: a table of pointers to elements, or
            // elements lying elemSize bytes apart.
            const std::uint8_t* elem = pointers ? static_cast<const std::uint8_t*>(
                                                      static_cast<void* const*>(a.elements)[k])
                                                : first + k * elemSize;
            // A copy lets an element see the row in force outside, while OIDs inside it do not
            // affect its neighbours or the parent.
            Encoder inner = en;
            int rc = EncodeLevel(inner, sub, elem, elemSize, parts[k], depth + 1);
            if (rc < 0)
                return rc;
        }
        // Pointers are reordered instead of the buffers, which can be neither copied nor moved.
        std::vector<const Bytes*> order;
        for (auto& p : parts)
            order.push_back(&p);
        if ((it.flags & DER_SORTED) && order.size() > 1)
            std::stable_sort(order.begin(), order.end(), [](const Bytes* x, const Bytes* y) {
                if (x->size() != y->size())
                    return x->size() < y->size();
                return std::memcmp(x->data(), y->data(), x->size()) < 0;
            });
        Bytes c;
        for (const Bytes* p : order)
            c.Append(*p);
        // An untagged array has no header of its own, so its elements follow one another directly
        // in the parent.
        if (it.tag == 0)
            o.Append(c);
        else
            Wrap(o, WriteTag(it), c);
        return 0;
    }
    if (it.flags & DER_SUB) {
        const DerTemplateItem* sub = Resolve(it.sub);
        if (sub == nullptr)
            return DER_ERR_STRUCT;
        // The same rule as in DecodeItem: a sub-template with a header writes its own tag, and
        // adding the item's tag as well would wrap it twice.
        bool whole = it.tag == 0 || (sub[0].flags & DER_HEADER) != 0;
        Bytes c;
        Encoder inner = en;
        int rc = EncodeLevel(inner, sub, slotBytes, StructSize(sub, depth + 1), c, depth + 1);
        if (rc < 0)
            return rc;
        if (whole)
            o.Append(c);
        else
            Wrap(o, WriteTag(it), c);
        return 0;
    }
    const auto& s = *reinterpret_cast<const DerSlot*>(slotBytes);
    // The slot already contains a full element, so it is copied without a new header; a length of
    // 0 writes nothing.
    if ((it.flags & DER_RAW) || it.tag == 0) {
        if (s.len != 0 && s.ptr == nullptr)
            return DER_ERR_STRUCT;
        o.Append(s.ptr, s.len);
        return 0;
    }
    Bytes c;
    // The encoder goes in by reference here, so an OID written by this item is visible to the
    // items after it in the same level.
    int rc = EncodeContents(en, it, ItemType(it, nullptr), s, c);
    if (rc < 0)
        return rc;
    Wrap(o, WriteTag(it), c);
    return 0;
}

// Tells whether an optional item may be left out. A nested structure counts as absent when all its
// bytes are zero, an array when its count is 0, and another slot when its first pointer-sized word
// is zero.
bool SlotAbsent(const DerTemplateItem& it, const std::uint8_t* slot, int depth)
{
    if ((it.flags & DER_SUB) && !(it.flags & DER_ARRAY))
        return AllZero(slot, ItemSize(it, depth));
    std::uintptr_t first;
    if (it.flags & DER_ARRAY)
        return reinterpret_cast<const DerArraySlot*>(slot)->count == 0;
    std::memcpy(&first, slot, sizeof(first));
    return first == 0;
}

// Goes through the items in the order and with the offsets of DecodeLevel. The body is collected
// first, because a header needs its length, and is then wrapped in the header's tag or appended as
// it is.
int EncodeLevel(Encoder& en, const DerTemplateItem* items, const std::uint8_t* slots, std::size_t slotsSize,
                Bytes& o, int depth)
{
    if (depth > kMaxDepth)
        return DER_ERR_STRUCT;
    std::size_t i = 0;
    bool header = !IsEnd(items[0]) && (items[0].flags & DER_HEADER);
    if (header)
        i = 1;
    Bytes body;
    std::size_t off = 0;
    for (; !IsEnd(items[i]);) {
        const DerTemplateItem& it = items[i];
        if (it.flags & DER_CHOICE) {
            std::size_t size;
            std::size_t n = ChoiceGroup(items, i, depth, &size);
            std::int32_t number;
            std::memcpy(&number, slots + off, sizeof(number));
            // An all-zero group is what decoding leaves for a skipped CHOICE, but it counts as
            // absent only if the group is optional.
            bool absent = (it.flags & DER_OPTIONAL) && AllZero(slots + off, size);
            if (!absent) {
                const DerTemplateItem* alt = nullptr;
                for (std::size_t k = i; k < i + n; ++k) {
                    // Repeats the numbering used when decoding, -1 for an untagged alternative and
                    // the tag number otherwise. A number matching no alternative is an error.
                    std::int32_t t = items[k].tag == 0 ? -1
                                                       : static_cast<std::int32_t>(items[k].tag & DER_TAG_NUMBER_MASK);
                    if (t == number) {
                        alt = &items[k];
                        break;
                    }
                }
                if (alt == nullptr)
                    return DER_ERR_STRUCT;
                // Works on a copy because templates are shared constants; the copy loses the flags
                // that concern the group and not the value.
                DerTemplateItem plain = *alt;
                plain.flags &= ~(DER_CHOICE | DER_OPTIONAL);
                int rc = EncodeItem(en, plain, slots + off + DER_CHOICE_HEADER, body, depth);
                if (rc < 0)
                    return rc;
            }
            off += Align(size);
            i += n;
            continue;
        }
        if (it.flags & DER_EXPLICIT) {
            const DerTemplateItem& inner = items[i + 1];
            if (IsEnd(inner))
                return DER_ERR_STRUCT;
            std::size_t size = ItemSize(inner, depth);
            bool optional = ((it.flags | inner.flags) & DER_OPTIONAL) != 0;
            // An absent optional value drops its wrapper too, so no empty explicit element is
            // written.
            if (!(optional && SlotAbsent(inner, slots + off, depth))) {
                Bytes c;
                int rc = EncodeItem(en, inner, slots + off, c, depth);
                if (rc < 0)
                    return rc;
                Wrap(body, it.tag, c);
            }
            off += size;
            i += 2;
            continue;
        }
        std::size_t size = ItemSize(it, depth);
        if (!((it.flags & DER_OPTIONAL) && SlotAbsent(it, slots + off, depth))) {
            int rc = EncodeItem(en, it, slots + off, body, depth);
            if (rc < 0)
                return rc;
        }
        // Moves on even when the item was left out, since absent items still own their slot.
        off += size;
        ++i;
    }
    (void)slotsSize;
    if (header)
        Wrap(o, items[0].tag, body);
    else
        o.Append(body);
    return 0;
}

int EncodeTime(std::uint32_t type, std::uint32_t seconds, Bytes& c)
{
    char text[32];
    int n = utcTimeFormat(text, sizeof(text), static_cast<std::int32_t>(seconds), static_cast<int>(type));
    if (n < 0)
        return DER_ERR_STRUCT;
    c.Append(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(n));
    return 0;
}

}  // namespace

const DerTemplateItem* derResolveTemplate(DerTemplateRef t) { return Resolve(t); }

std::size_t derStructSize(DerTemplateRef t) { return StructSize(Resolve(t), 0); }

// The limit exists because the number of consumed bytes is returned as an int, whose negative
// values are errors.
int derDecodeStruct(void* out, std::size_t outSize, DerTemplateRef t, const std::uint8_t* data, std::size_t length)
{
    if (length > INT32_MAX)
        return DER_ERR_LENGTH;
    return DecodeTop(out, outSize, t, data, length);
}

// Measures the first element and decodes exactly that many bytes, so data after it is allowed. If
// measuring fails the output is still cleared, as it is when decoding itself fails.
int derDecodePrefix(void* out, std::size_t outSize, DerTemplateRef t, const std::uint8_t* data,
                    std::size_t available)
{
    long n = derElementSize(data, available);
    if (n < 0) {
        if (out != nullptr && outSize != 0)
            std::memset(out, 0, outSize);
        return static_cast<int>(n);
    }
    return derDecodeStruct(out, outSize, t, data, static_cast<std::size_t>(n));
}

DerArea::~DerArea()
{
    Wipe();
}

void DerArea::Wipe()
{
    if (!m_words.empty())
        platform::SecureFill(m_words.data(), Size());
}

// Wipes before assigning, because assign may release the old block. The size is rounded up to
// whole 64-bit words, so 13 bytes take two, and the words give the slots 8-byte alignment. Earlier
// pointers into the area are invalid afterwards.
void* DerArea::Reset(std::size_t bytes)
{
    Wipe();
    m_words.assign((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    return m_words.data();
}

// The encoding is built completely before out is touched. A null out therefore returns the size
// needed, and too small a buffer leaves out unchanged.
int derEncodeStruct(std::uint8_t* out, std::size_t outSize, const void* structure, std::size_t structSize,
                    DerTemplateRef t)
{
    const DerTemplateItem* items = Resolve(t);
    if (items == nullptr)
        return DER_ERR_STRUCT;
    std::size_t size = StructSize(items, 0);
    // The caller may pass a larger structure than the template describes, but not a smaller one,
    // as EncodeLevel reads the full computed size.
    if (structSize < size || (structure == nullptr && size != 0))
        return DER_ERR_STRUCT;
    Encoder en;
    Bytes o;
    int rc = EncodeLevel(en, items, static_cast<const std::uint8_t*>(structure), size, o, 0);
    if (rc < 0)
        return rc;
    if (o.size() > INT32_MAX)
        return DER_ERR_SPACE;
    if (out != nullptr) {
        if (o.size() > outSize)
            return DER_ERR_SPACE;
        std::memcpy(out, o.data(), o.size());
    }
    return static_cast<int>(o.size());
}

// Reads a header without parsing what it contains. A definite length must fit in the bytes
// available, whereas an indefinite one is reported as 0xFFFFFFFF with its end not yet looked for.
// The three output pointers are optional.
int derReadHeader(const std::uint8_t* data, std::size_t available, std::uint32_t* tag, std::uint32_t* length,
                  const std::uint8_t** contents)
{
    if (data == nullptr)
        return DER_ERR_LENGTH;
    std::uint32_t t;
    std::size_t len;
    bool indefinite;
    int h = ReadTagLength(data, available, &t, &len, &indefinite);
    if (h < 0)
        return h;
    if (!indefinite && len > available - static_cast<std::size_t>(h))
        return DER_ERR_LENGTH;
    if (tag)
        *tag = t;
    if (length)
        *length = indefinite ? 0xFFFFFFFFu : static_cast<std::uint32_t>(len);
    if (contents)
        *contents = data + h;
    return h;
}

long derElementSize(const std::uint8_t* data, std::size_t available)
{
    if (data == nullptr)
        return DER_ERR_LENGTH;
    Element e;
    int rc = ReadElement(data, available, 0, &e);
    if (rc < 0)
        return rc;
    return static_cast<long>(e.total);
}

int derWriteHeader(std::uint8_t* out, std::size_t outSize, std::uint32_t tag, std::uint32_t length)
{
    std::uint8_t h[16];
    std::size_t n = 0;
    std::uint8_t first = static_cast<std::uint8_t>(((tag >> 30) << 6) | ((tag & DER_CONSTRUCTED) ? 0x20 : 0));
    std::uint32_t number = tag & DER_TAG_NUMBER_MASK;
    // Numbers up to 30 fit in the first byte, as 31 is the mark of the long form.
    if (number <= 30) {
        h[n++] = first | static_cast<std::uint8_t>(number);
    } else {
        h[n++] = first | 0x1F;
        std::uint8_t groups[5];
        int g = 0;
        // Groups come out lowest first and are written in reverse, with the high bit on all but
        // the last. For 129 the groups are 1 and 1, written as 0x81 0x01.
        do {
            groups[g++] = number & 0x7F;
            number >>= 7;
        } while (number != 0);
        while (g-- > 0)
            h[n++] = static_cast<std::uint8_t>(groups[g] | (g ? 0x80 : 0));
    }
    if (length < 0x80) {
        h[n++] = static_cast<std::uint8_t>(length);
    } else {
        // Picks the fewest length bytes, as DER requires: 300 is 0x012C and is written as 0x82
        // 0x01 0x2C.
        int bytes = length > 0xFFFFFF ? 4 : length > 0xFFFF ? 3 : length > 0xFF ? 2 : 1;
        h[n++] = static_cast<std::uint8_t>(0x80 | bytes);
        for (int k = bytes - 1; k >= 0; --k)
            h[n++] = static_cast<std::uint8_t>(length >> (8 * k));
    }
    // With a null out just the header size is returned, which lets callers plan their buffer.
    if (out != nullptr) {
        if (n > outSize)
            return DER_ERR_SPACE;
        std::memcpy(out, h, n);
    }
    return static_cast<int>(n);
}

// Writes dotted text and returns its length without the terminator. On any failure the text is
// empty and the result 0, so partial output is not left behind. The bytes 0x2A 0x86 0x48 become
// 1.2.840.
int derOidToText(const std::uint8_t* contents, std::size_t length, char* text, std::size_t textSize)
{
    if (text == nullptr || textSize == 0)
        return 0;
    text[0] = 0;
    if (contents == nullptr || length == 0)
        return 0;
    std::size_t used = 0;
    std::size_t pos = 0;
    bool first = true;
    while (pos < length) {
        std::uint64_t v = 0;
        for (;;) {
            // The limit applies before each shift by seven, so an accepted value fits in 32 bits.
            if (pos >= length || v > (UINT32_MAX >> 7)) {
                text[0] = 0;
                return 0;  // truncated or oversized sub-identifier
            }
            std::uint8_t b = contents[pos++];
            v = (v << 7) | (b & 0x7F);
            if ((b & 0x80) == 0)
                break;
        }
        char part[32];
        int n;
        // The first sub-identifier joins two arcs as 40 * first + second. 42 splits into 1.2, and
        // from 80 on the first arc is 2, so 120 has to be written as 2.40 and not divided by 40.
        if (first)
            n = v < 120 ? std::snprintf(part, sizeof(part), "%lu.%lu", static_cast<unsigned long>(v / 40),
                                        static_cast<unsigned long>(v % 40))
                        : std::snprintf(part, sizeof(part), "2.%lu", static_cast<unsigned long>(v - 80));
        else
            n = std::snprintf(part, sizeof(part), ".%lu", static_cast<unsigned long>(v));
        first = false;
        // Counts the terminator as well, so the zero written below stays inside the buffer.
        if (used + static_cast<std::size_t>(n) + 1 > textSize) {
            text[0] = 0;
            return 0;
        }
        std::memcpy(text + used, part, static_cast<std::size_t>(n));
        used += static_cast<std::size_t>(n);
        text[used] = 0;
    }
    return static_cast<int>(used);
}

int derTextToOid(const char* text, std::uint8_t* out, std::size_t outSize)
{
    if (text == nullptr || out == nullptr || (text[0] != '0' && text[0] != '1' && text[0] != '2'))
        return 0;
    std::uint32_t arcs[64];
    std::size_t count = 0;
    const char* p = text;
    while (*p != 0) {
        if (*p < '0' || *p > '9' || count == 64)
            return 0;
        std::uint32_t v = 0;
        bool stop = false;
        while (*p >= '0' && *p <= '9') {
            if (v > 429496728u) {  // another digit would overflow 32 bits
                v = 0;
                stop = true;
                break;
            }
            v = v * 10 + static_cast<std::uint32_t>(*p - '0');
            ++p;
        }
        arcs[count++] = v;
        if (stop)
            break;
        if (*p == '.')
            ++p;
        else if (*p != 0)
            return 0;
    }
    // Below first arc 2 the second must be under 40, or the joined number would decode
    // differently. The last test keeps 2 * 40 + arcs[1] within 32 bits.
    if (count < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) || arcs[1] > UINT32_MAX - 80)
        return 0;
    std::size_t n = 0;
    // Writes one number in base 128, highest group first: 840 gives the groups 6 and 0x48, written
    // as 0x86 0x48. It returns false when out is full.
    auto put = [&](std::uint32_t v) {
        std::uint8_t g[5];
        int k = 0;
        do {
            g[k++] = v & 0x7F;
            v >>= 7;
        } while (v != 0);
        while (k-- > 0) {
            if (n >= outSize)
                return false;
            out[n++] = static_cast<std::uint8_t>(g[k] | (k ? 0x80 : 0));
        }
        return true;
    };
    if (!put(arcs[0] * 40 + arcs[1]))
        return 0;
    for (std::size_t k = 2; k < count; ++k)
        if (!put(arcs[k]))
            return 0;
    return static_cast<int>(n);
}

// Writes big-endian two's complement in 1 to 4 bytes. A leading byte may go only if the next one
// still shows the same sign: 127 is 0x7F, 128 keeps its zero as 0x00 0x80, and -128 is 0x80.
int derIntToBytes(std::int32_t value, std::uint8_t out[4])
{
    std::uint32_t v = static_cast<std::uint32_t>(value);
    int n = 4;
    // Drop leading bytes that only repeat the sign.
    while (n > 1) {
        std::uint8_t top = static_cast<std::uint8_t>(v >> (8 * (n - 1)));
        std::uint8_t next = static_cast<std::uint8_t>(v >> (8 * (n - 2)));
        if ((top == 0x00 && !(next & 0x80)) || (top == 0xFF && (next & 0x80)))
            --n;
        else
            break;
    }
    for (int k = 0; k < n; ++k)
        out[k] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - k)));
    return n;
}

// Converts signed decimal text to the shortest big-endian two's complement form and returns its
// size. A length of 0 means that the text is zero-terminated. A lone sign, a character that is not
// a digit, or lack of room gives an error.
int derDecimalToBytes(const char* text, std::size_t length, std::uint8_t* out, std::size_t outSize)
{
    if (text == nullptr || out == nullptr)
        return DER_ERR_SPACE;
    if (length == 0)
        length = std::strlen(text);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < length && (text[pos] == '-' || text[pos] == '+'))
        negative = text[pos++] == '-';
    if (pos == length)
        return DER_ERR_SPACE;
    // At most nine digits fit here, and 999999999 is within 32 bits, so the multi-precision code
    // is not needed.
    if (length < 10) {
        std::int64_t v = 0;
        for (; pos < length; ++pos) {
            if (text[pos] < '0' || text[pos] > '9')
                return DER_ERR_SPACE;
            v = v * 10 + (text[pos] - '0');
        }
        std::uint8_t b[4];
        int n = derIntToBytes(static_cast<std::int32_t>(negative ? -v : v), b);
        if (static_cast<std::size_t>(n) > outSize)
            return DER_ERR_SPACE;
        std::memcpy(out, b, static_cast<std::size_t>(n));
        return n;
    }
    // Big numbers through the multi-precision conversion: magnitude, at most 39 bytes.
    constexpr std::size_t kMax = 39;
    char digits[128];
    std::size_t count = length - pos;
    if (count >= sizeof(digits))
        return DER_ERR_SPACE;
    for (std::size_t k = 0; k < count; ++k) {
        if (text[pos + k] < '0' || text[pos + k] > '9')
            return DER_ERR_SPACE;
        digits[k] = text[pos + k];
    }
    digits[count] = 0;
    MpiNumber number = mpiNew(64);
    if (number == nullptr)
        return DER_ERR_SPACE;
    // The additional byte at the front stays 0 as the sign of the magnitude, so a value with its
    // top bit set is not taken as negative.
    std::uint8_t mag[kMax + 1] = {};
    int parsed = mpiInputText(number, digits);
    // The parser must have used all the digits; otherwise -3 stands in as a failure. The number is
    // released before the result is tested, so both outcomes free it.
    int significant = parsed == static_cast<int>(count) ? mpiOutput(mag + 1, kMax, number) : -3;
    mpiFree(number);
    if (significant < 0)
        return DER_ERR_SPACE;
    if (negative) {  // two's complement over all bytes
        // Inverts each byte and adds one, starting from the last byte and passing the carry
        // towards the front.
        unsigned carry = 1;
        for (std::size_t k = kMax + 1; k-- > 0;) {
            unsigned v = static_cast<std::uint8_t>(~mag[k]) + carry;
            mag[k] = static_cast<std::uint8_t>(v);
            carry = v >> 8;
        }
    }
    std::size_t start = 0;
    // Drops leading bytes that merely repeat the sign, by the same rule as derIntToBytes, and
    // stops so that at least one byte remains.
    while (start < kMax && ((mag[start] == 0x00 && !(mag[start + 1] & 0x80)) ||
                            (mag[start] == 0xFF && (mag[start + 1] & 0x80))))
        ++start;
    std::size_t n = kMax + 1 - start;
    // A value that still needs the sign byte in front of 39 bytes is refused, which keeps the
    // result within the limit that EncodeContents counts on.
    if (n > kMax || n > outSize)
        return DER_ERR_SPACE;
    std::memcpy(out, mag + start, n);
    return static_cast<int>(n);
}
