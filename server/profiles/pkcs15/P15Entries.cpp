// Directory entries built and changed as DER (see P15Entries.h).
#include "server/profiles/pkcs15/P15Entries.h"

#include <vector>

namespace p15 {
namespace {

// The elements inside one constructed element.
bool Children(const std::uint8_t* p, std::size_t n, std::vector<Bytes>* out)
{
    // Each child is kept as its whole element, tag and length included, so it has at least two
    // octets and callers read child[0] without a size test. On false the list holds whatever was
    // read before the bad element.
    out->clear();
    TlvReader r(p, n);
    while (!r.AtEnd()) {
        Tlv1 t;
        if (!r.Next(&t))
            return false;
        out->emplace_back(t.element, t.element + t.elementLength);
    }
    return true;
}

// EditCommon relies on this order of label, flags and authId. The flags are written even when
// zero: 0xC0 gives 03 02 06 C0, zero gives 03 01 00.
Bytes CommonObject(const NewEntryFields& f)
{
    Bytes c;
    if (f.hasLabel)
        PutTlv(c, 0x0C, f.label);
    PutNamedBits(c, &f.objectFlags, 1);
    if (!f.authId.empty())
        PutTlv(c, 0x04, f.authId);
    return Tlv(0x30, c);
}

Bytes CommonKey(const NewEntryFields& f)
{
    Bytes c;
    PutTlv(c, 0x04, f.id);
    // The high octet goes first and PutNamedBits drops a trailing zero octet: usage 0x2000 becomes
    // 03 02 05 20, usage 0x0080 becomes 03 03 07 00 80.
    const std::uint8_t usage[2] = {static_cast<std::uint8_t>(f.usage >> 8), static_cast<std::uint8_t>(f.usage)};
    PutNamedBits(c, usage, 2);
    if (f.hasAccessFlags)
        PutNamedBits(c, &f.accessFlags, 1);
    if (f.hasKeyReference)
        PutUnsigned(c, 0x02, f.keyReference);
    return Tlv(0x30, c);
}

// Tag 0x80 keeps the length apart from the index when either is left out. Path 44 01 with index 0
// and length 300 gives 30 0B 04 02 44 01 02 01 00 80 02 01 2C.
Bytes ValuePath(const Bytes& path, bool hasIndex, std::uint32_t index, bool hasLength, std::uint32_t length)
{
    Bytes c;
    PutTlv(c, 0x04, path);
    if (hasIndex)
        PutUnsigned(c, 0x02, index);
    if (hasLength)
        PutUnsigned(c, 0x80, length);
    return Tlv(0x30, c);
}

Bytes ValuePath(const NewEntryFields& f) { return ValuePath(f.path, f.hasIndex, f.index, f.hasLength, f.length); }

Bytes RsaKeyEntry(const NewEntryFields& f)
{
    // The Path must stay first in this SEQUENCE, because ReplaceValue swaps the first element and
    // keeps the ones after it.
    Bytes type = ValuePath(f);
    PutUnsigned(type, 0x02, f.modulusBits);
    Bytes body = CommonObject(f);
    const Bytes key = CommonKey(f);
    body.insert(body.end(), key.begin(), key.end());
    PutTlv(body, 0xA1, Tlv(0x30, type));
    return Tlv(0x30, body);
}

// Where the ObjectValue sits in the type attributes [1]: inside a SEQUENCE, or
// (direct) the [1] contents themselves.
bool ReplaceValue(Bytes& entry, bool direct, const Bytes& value)
{
    std::uint8_t tag;
    std::vector<Bytes> children;
    if (!Split(entry, &tag, &children))
        return false;
    // Joining runs from the inside out because each enclosing length depends on its contents. The
    // entry is assigned last, so a false return leaves it unchanged.
    for (Bytes& child : children) {
        std::uint8_t t;
        std::vector<Bytes> inner;
        if (child.empty() || child[0] != 0xA1 || !Split(child, &t, &inner) || inner.empty())
            continue;
        if (direct) {
            inner[0] = value;
        } else {
            std::uint8_t st;
            std::vector<Bytes> type;
            if (inner[0][0] != 0x30 || !Split(inner[0], &st, &type) || type.empty())
                return false;
            type[0] = value;
            inner[0] = Join(st, type);
        }
        child = Join(t, inner);
        entry = Join(tag, children);
        return true;
    }
    return false;
}

} // namespace

// Accepts exactly one constructed element; trailing bytes or a tag without bit 0x20 give false.
// The tag may already be stored when the contents fail to parse, so the outputs count only on
// true.
bool Split(const Bytes& element, std::uint8_t* tag, std::vector<Bytes>* children)
{
    TlvReader r(element.data(), element.size());
    Tlv1 t;
    if (!r.Next(&t) || !r.AtEnd() || !(t.tag & 0x20))
        return false;
    *tag = t.tag;
    return Children(t.contents, t.length, children);
}

Bytes Join(std::uint8_t tag, const std::vector<Bytes>& children)
{
    Bytes c;
    for (const Bytes& b : children)
        c.insert(c.end(), b.begin(), b.end());
    return Tlv(tag, c);
}

Bytes PrivateRsaKeyEntry(const NewEntryFields& f) { return RsaKeyEntry(f); }
Bytes PublicRsaKeyEntry(const NewEntryFields& f) { return RsaKeyEntry(f); }

Bytes SecretKeyEntry(std::uint32_t kind, const NewEntryFields& f)
{
    // The kind shows only in the outermost tag, and the contents are built alike. The caller has
    // to test for the empty result of an unlisted kind.
    std::uint8_t tag;
    switch (kind) {
    case 2: tag = 0x30; break;
    case 3: tag = 0xA2; break;
    case 4: tag = 0xA3; break;
    case 5: tag = 0xA4; break;
    case 6: tag = 0xA0; break;
    case 7: tag = 0xA1; break;
    default: return {};
    }
    Bytes body = CommonObject(f);
    const Bytes key = CommonKey(f);
    body.insert(body.end(), key.begin(), key.end());
    PutTlv(body, 0xA1, Tlv(0x30, ValuePath(f)));
    return Tlv(tag, body);
}

Bytes CertificateEntry(const NewEntryFields& f)
{
    Bytes body = CommonObject(f);
    // The id is the first element of the second child, as in a key entry, so EditId works on both.
    PutTlv(body, 0x30, Tlv(0x04, f.id));
    PutTlv(body, 0xA1, Tlv(0x30, ValuePath(f)));
    return Tlv(0x30, body);
}

Bytes DataObjectEntry(const NewEntryFields& f)
{
    Bytes body = CommonObject(f);
    Bytes data;
    if (f.hasApplicationName)
        PutTlv(data, 0x0C, f.applicationName);
    PutTlv(body, 0x30, data);
    // The Path goes straight into [1] without a SEQUENCE around it, so a later EditPath on this
    // entry needs direct set to true.
    PutTlv(body, 0xA1, ValuePath(f));
    return Tlv(0x30, body);
}

bool EditCommon(Bytes& entry, CommonField field, const Bytes* value)
{
    std::uint8_t tag, ct;
    std::vector<Bytes> children, common;
    if (!Split(entry, &tag, &children) || children.empty() || children[0][0] != 0x30 ||
        !Split(children[0], &ct, &common))
        return false;
    // CommonObjectAttributes: label (0C), flags (03), authId (04), then the rest, in this order.
    const std::uint8_t want = field == CommonField::Label ? 0x0C : field == CommonField::Flags ? 0x03 : 0x04;
    const std::uint8_t order[] = {0x0C, 0x03, 0x04};
    std::size_t at = 0;
    bool found = false;
    // A field already present is replaced or removed where it stands. Otherwise at ends just past
    // the last field that sorts before the wanted one: adding flags to label and authId gives 1,
    // between the two.
    for (std::size_t i = 0; i < common.size(); ++i) {
        if (common[i][0] == want) {
            at = i;
            found = true;
            break;
        }
        bool before = false;
        for (std::uint8_t o : order) {
            if (o == want)
                break;
            before = before || common[i][0] == o;
        }
        if (before)
            at = i + 1;
    }
    if (found) {
        if (value)
            common[at] = *value;
        else
            common.erase(common.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (value) {
        // The value is a whole element, tag and length included. Removing a field that is absent
        // changes nothing and still returns true.
        common.insert(common.begin() + static_cast<std::ptrdiff_t>(at), *value);
    }
    children[0] = Join(ct, common);
    entry = Join(tag, children);
    return true;
}

bool EditId(Bytes& entry, const Bytes& id)
{
    std::uint8_t tag, ct;
    std::vector<Bytes> children, attrs;
    if (!Split(entry, &tag, &children) || children.size() < 2 || children[1][0] != 0x30 ||
        !Split(children[1], &ct, &attrs) || attrs.empty() || attrs[0][0] != 0x04)
        return false;
    attrs[0] = Tlv(0x04, id);
    children[1] = Join(ct, attrs);
    entry = Join(tag, children);
    return true;
}

bool EditPath(Bytes& entry, bool direct, const Bytes& path, std::uint32_t index, bool hasLength,
              std::uint32_t length)
{
    // The caller must match direct to the entry: true on a key entry would replace the whole type
    // SEQUENCE, modulus size included.
    return ReplaceValue(entry, direct, ValuePath(path, true, index, hasLength, length));
}

bool EditKeyReference(Bytes& entry, std::uint32_t reference)
{
    std::uint8_t tag, ct;
    std::vector<Bytes> children, attrs;
    if (!Split(entry, &tag, &children) || children.size() < 2 || children[1][0] != 0x30 ||
        !Split(children[1], &ct, &attrs) || attrs.size() < 2)
        return false;
    // iD, usage, native (01), accessFlags (03), keyReference (02), then dates.
    Bytes ref;
    PutUnsigned(ref, 0x02, reference);
    // The search starts past iD and usage because usage shares tag 03 with accessFlags. With iD,
    // usage, accessFlags and a date, the reference goes in at 3, before the date.
    std::size_t at = 2;
    while (at < attrs.size() && (attrs[at][0] == 0x01 || attrs[at][0] == 0x03))
        ++at;
    if (at < attrs.size() && attrs[at][0] == 0x02)
        attrs[at] = ref;
    else
        attrs.insert(attrs.begin() + static_cast<std::ptrdiff_t>(at), ref);
    children[1] = Join(ct, attrs);
    entry = Join(tag, children);
    return true;
}

Rv FindFreeArea(const ListedPlaces& listed, const CP15FreeSpace* free, const Bytes& path, std::uint32_t size,
                std::uint32_t* offset)
{
    constexpr std::uint32_t kMap = 16384;
    if (size == 0 || size >= kMap)
        return kDeviceMemory;
    std::vector<bool> used(kMap, false);
    auto mark = [&](std::int64_t from, std::int64_t n) {
        for (std::int64_t k = from < 0 ? 0 : from; k < from + n && k < kMap; ++k)
            used[static_cast<std::size_t>(k)] = true;
    };
    bool any = false;
    for (const ListedPlace& l : listed) {
        if (l.path != path)
            continue;
        if (l.keySlot || l.length == 0)
            return kDeviceMemory;
        any = true;
        mark(l.offset, l.length);
    }
    if (!any)
        return kDeviceMemory;  // no entry of the file tells what its bytes hold
    if (free) {
        // Free areas count as used here because Allocate hands those bytes out. One without a
        // length blocks everything from its start to the end of the map.
        for (const FreeArea& a : free->Areas())
            if (a.path == path)
                mark(a.Start(), a.hasLength ? a.length : kMap);
    }
    // k counts the free bytes before the next used one, so the scan resumes just past that byte.
    // With 0 to 99 and 110 to 199 used and size 20, offset 100 gives k = 10, the scan goes on at
    // 111 and succeeds at 200. The bound keeps byte 16383 out of any run.
    for (std::uint32_t o = 0; o + size <= kMap - 1; ++o) {
        std::uint32_t k = 0;
        while (k < size && !used[o + k])
            ++k;
        if (k == size) {
            *offset = o;
            return kOk;
        }
        o += k;
    }
    return kDeviceMemory;
}

Bytes RsaPublicKey(const std::uint8_t* modulus, std::size_t modulusLength, const std::uint8_t* exponent,
                   std::size_t exponentLength)
{
    Bytes c;
    // Leading zeros make no difference: 00 01 00 01 and 01 00 01 both encode as 02 03 01 00 01.
    PutMagnitude(c, modulus, modulusLength);
    PutMagnitude(c, exponent, exponentLength);
    return Tlv(0x30, c);
}

} // namespace p15
