// PKCS #15 directory files in memory (see P15Objects.h).
#include "server/profiles/pkcs15/P15Objects.h"

#include <cstring>

namespace p15 {
namespace {

// A null ptr means the element was absent. An integer slot carries its value in len, so a present
// integer 0 has a pointer and len 0.
bool Present(const DerSlot& s) { return s.ptr != nullptr; }
// For string-like slots only: absent and present-but-empty both count as no bytes. On an integer
// slot this test would take the value 0 for a missing element.
bool HasBytes(const DerSlot* s) { return s != nullptr && s->ptr != nullptr && s->len != 0; }

// Shared size protocol of the getters: *length is the capacity on entry and the size on return.
// With 8 bytes to copy and a capacity of 4, or with out null, it stores 8 in *length, copies
// nothing and returns kBufferTooSmall, so a caller can ask for the size first.
Rv CopyOut(const DerSlot& s, std::uint8_t* out, std::uint32_t* length)
{
    if (*length < s.len || out == nullptr) {
        *length = s.len;
        return kBufferTooSmall;
    }
    if (s.len)
        std::memcpy(out, s.ptr, s.len);
    *length = s.len;
    return kOk;
}

// An absent element compares as an empty one, so n = 0 matches both. Callers that must tell them
// apart test Present first, as GetAuthIdById does.
bool BytesEqual(const DerSlot& s, const std::uint8_t* p, std::uint32_t n)
{
    std::uint32_t len = Present(s) ? s.len : 0;
    return len == n && (n == 0 || std::memcmp(s.ptr, p, n) == 0);
}

// Decodes one element with `tmpl` into room of `area`; null on a codec error.
void* DecodeOne(DerArea& area, const DerTemplateItem* tmpl, const std::uint8_t* p, std::size_t n)
{
    // The slot structure sits at the start of the room, so its size is needed before anything can
    // be reserved. A template without a size cannot be decoded.
    const std::size_t slots = derStructSize(DerTemplateRef(tmpl));
    if (slots == 0)
        return nullptr;
    // The room grows with the input: the slot structure, twice the element's bytes and a fixed
    // 2048. An element of 100 bytes with 400 bytes of slots gets 400 + 200 + 2048 = 2648. The
    // returned pointer lies inside area, so the area must live as long as the slots are used and
    // must not be reset meanwhile.
    void* room = area.Reset(slots + 2 * n + 2048);
    if (derDecodeStruct(room, area.Size(), DerTemplateRef(tmpl), p, n) < 0)
        return nullptr;
    return room;
}

// Appends to out rather than replacing it, which lets the Encode methods join entries by calling
// it in a loop. Callers clear out first, and on an error out may already hold earlier entries.
Rv EncodeOne(const void* slots, const DerTemplateItem* tmpl, std::vector<std::uint8_t>& out)
{
    const std::size_t size = derStructSize(DerTemplateRef(tmpl));
    // The first pass has no buffer and only measures; the second writes into exactly that much new
    // space and must report the same count.
    int n = derEncodeStruct(nullptr, 0, slots, size, DerTemplateRef(tmpl));
    if (n < 0)
        return kDeviceError;
    std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    if (derEncodeStruct(out.data() + at, static_cast<std::size_t>(n), slots, size, DerTemplateRef(tmpl)) != n)
        return kDeviceError;
    return kOk;
}

// An absent path has no excess length and passes; the limit concerns only paths that would overrun
// kMaxPath.
bool PathFits(const Path& p) { return p.efidOrPath.len <= kMaxPath; }

const DerTemplateItem* TemplateOf(CP15Directory::Kind kind)
{
    switch (kind) {
    case CP15Directory::Kind::PrivateKey: return kPrivateKeyEntry;
    case CP15Directory::Kind::PublicKey: return kPublicKeyEntry;
    case CP15Directory::Kind::SecretKey: return kSecretKeyEntry;
    case CP15Directory::Kind::Certificate: return kCertificateEntry;
    case CP15Directory::Kind::Data: return kDataEntry;
    case CP15Directory::Kind::Auth: return kAuthEntry;
    }
    return nullptr;
}

// The first octets tried when an entry of another kind is read again.
std::vector<std::uint8_t> RereadTags(CP15Directory::Kind kind)
{
    switch (kind) {
    case CP15Directory::Kind::PrivateKey:
    case CP15Directory::Kind::PublicKey: return {0x30, 0xA2};
    case CP15Directory::Kind::SecretKey:
    case CP15Directory::Kind::Certificate: return {0x30};
    case CP15Directory::Kind::Data: return {0x30, 0xA0, 0xA1};
    case CP15Directory::Kind::Auth: return {};
    }
    return {};
}

} // namespace

// Cuts a file into (offset, size) pairs without decoding the contents. A 00 where a tag should
// stand ends the list, so padding after the last element is ignored: 30 02 05 00 00 00 gives the
// single pair (0, 4). On false the vector may hold the elements found so far.
bool SplitElements(const std::uint8_t* data, std::size_t length,
                   std::vector<std::pair<std::size_t, std::size_t>>* elements)
{
    elements->clear();
    std::size_t pos = 0;
    while (pos < length) {
        if (data[pos] == 0x00)
            break;
        long size = derElementSize(data + pos, length - pos);
        // A size of zero or less would stop pos from advancing, and one beyond the rest of the
        // data would let the decoder read past the end. The comparison is with length - pos, which
        // cannot wrap because pos < length here.
        if (size <= 0 || static_cast<std::size_t>(size) > length - pos)
            return false;
        // Tested before adding, so exactly kMaxEntries elements are accepted and one more fails
        // the file. The 8-bit entry indexes used by the directory methods depend on this cap.
        if (elements->size() == kMaxEntries)
            return false;
        elements->emplace_back(pos, static_cast<std::size_t>(size));
        pos += static_cast<std::size_t>(size);
    }
    return true;
}

// ---------------------------------------------------------------------------

struct CP15Directory::Entry {
    DerArea area;
    void* slots = nullptr;
    // Copied from the start of the decoded slots; it names the alternative that matched, with
    // kSelOther for an entry the template does not know.
    std::int32_t selector = 0;
    // Deletion only sets this mark. The entry keeps its position, so the indexes of later entries
    // stay valid until the file is written and read again.
    bool deleted = false;
    // An entry of another kind read again with a substituted first octet.
    std::vector<std::uint8_t> rereadBytes;
    // Separate from area, because a second decode into the same room would overwrite the first
    // result, which slots still points to.
    DerArea rereadArea;
    void* reread = nullptr;
    std::int32_t rereadSelector = 0;
    std::vector<std::uint8_t> own;  // the bytes of an entry set or appended by a writer
};

CP15Directory::CP15Directory(Kind kind) : m_kind(kind) {}
CP15Directory::~CP15Directory() = default;

// Loads a whole file or nothing: on failure the list is empty and m_loaded stays false, which also
// makes AppendElement refuse. Old entries are dropped before m_der is replaced, since their slots
// refer to its bytes.
Rv CP15Directory::Decode(const std::uint8_t* data, std::size_t length)
{
    m_entries.clear();
    m_loaded = false;
    m_der.assign(data, data + length);
    // An empty file is a valid directory without objects, except for Auth, where it is an error.
    if (length == 0) {
        if (m_kind == Kind::Auth)
            return kDeviceError;
        m_loaded = true;
        return kOk;
    }
    std::vector<std::pair<std::size_t, std::size_t>> elements;
    if (!SplitElements(m_der.data(), m_der.size(), &elements))
        return kDeviceError;
    const DerTemplateItem* tmpl = TemplateOf(m_kind);
    // Collected in a local list, so an element that fails to decode leaves m_entries empty instead
    // of half filled.
    std::vector<std::unique_ptr<Entry>> entries;
    for (const auto& el : elements) {
        auto e = std::make_unique<Entry>();
        e->slots = DecodeOne(e->area, tmpl, m_der.data() + el.first, el.second);
        if (e->slots == nullptr)
            return kDeviceError;
        // Each entry structure starts with its selector. It is copied out as bytes because slots
        // is untyped memory.
        std::memcpy(&e->selector, e->slots, sizeof e->selector);
        if (e->selector == kSelOther) {
            // The substitution is made on a private copy, because m_der must keep the octets as
            // read. Only the tag changes; the length and contents after it are decoded as they
            // stand.
            e->rereadBytes.assign(m_der.data() + el.first, m_der.data() + el.first + el.second);
            for (std::uint8_t tag : RereadTags(m_kind)) {
                e->rereadBytes[0] = tag;
                e->reread = DecodeOne(e->rereadArea, tmpl, e->rereadBytes.data(), e->rereadBytes.size());
                if (e->reread != nullptr) {
                    std::memcpy(&e->rereadSelector, e->reread, sizeof e->rereadSelector);
                    break;
                }
            }
        }
        entries.push_back(std::move(e));
    }
    // Paths go into 16-byte buffers: a longer one makes the file unusable.
    m_entries = std::move(entries);
    // The check runs after the move because Fields and Pin read m_entries. Fields also follows a
    // second reading, so the path of such an entry is held to the same limit.
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        EntryFields f = Fields(static_cast<std::uint8_t>(i));
        if (f.value && f.value->choice == kSelSequence && !PathFits(f.value->path)) {
            m_entries.clear();
            return kDeviceError;
        }
        if (const PinObject* pin = Pin(static_cast<std::uint8_t>(i)); pin && !PathFits(pin->pin.path)) {
            m_entries.clear();
            return kDeviceError;
        }
    }
    m_loaded = true;
    return kOk;
}

// Writes the surviving entries in list order. Entries of another kind are left out, in line with
// IsDeleted, except in an Auth directory, where they are encoded from their slots like the rest.
Rv CP15Directory::Encode(std::vector<std::uint8_t>& out) const
{
    out.clear();
    const DerTemplateItem* tmpl = TemplateOf(m_kind);
    for (const auto& e : m_entries) {
        if (m_kind != Kind::Auth && (e->deleted || e->selector == kSelOther))
            continue;
        if (e->deleted)
            continue;
        Rv rv = EncodeOne(e->slots, tmpl, out);
        if (rv != kOk)
            return rv;
    }
    // With nothing left, two zero octets are written. SplitElements stops at the first of them, so
    // the file reads back as an empty directory rather than as old contents.
    if (out.empty()) {
        out.push_back(0);
        out.push_back(0);
    }
    return kOk;
}

// An index past the end and an entry of another kind both count as deleted, so a loop over the
// indexes can skip all three cases with one test. Such an entry may still supply some fields
// through its second reading.
bool CP15Directory::IsDeleted(std::uint8_t i) const
{
    return i >= m_entries.size() || m_entries[i]->deleted || m_entries[i]->selector == kSelOther;
}

// The slots stay intact, and GetElement does not look at the mark, so it can still encode the
// entry afterwards. Auth entries cannot be deleted.
Rv CP15Directory::DeleteEntry(std::uint8_t i)
{
    if (i >= m_entries.size() || m_kind == Kind::Auth)
        return kDeviceError;
    m_entries[i]->deleted = true;
    return kOk;
}

Rv CP15Directory::GetElement(std::uint8_t i, std::vector<std::uint8_t>& out) const
{
    out.clear();
    if (i >= m_entries.size() || m_entries[i]->selector == kSelOther)
        return kDeviceError;
    return EncodeOne(m_entries[i]->slots, TemplateOf(m_kind), out);
}

// Replaces entry i with the given DER, which must be exactly one element with no bytes after it.
// The new Entry starts with deleted false, so setting a deleted position makes it live again.
Rv CP15Directory::SetElement(std::uint8_t i, const std::uint8_t* der, std::size_t length)
{
    if (i >= m_entries.size())
        return kDeviceError;
    auto e = std::make_unique<Entry>();
    // The caller's buffer may go away after the call, so the entry decodes from its own copy.
    e->own.assign(der, der + length);
    long size = derElementSize(e->own.data(), e->own.size());
    if (size <= 0 || static_cast<std::size_t>(size) != length)
        return kDeviceError;
    e->slots = DecodeOne(e->area, TemplateOf(m_kind), e->own.data(), e->own.size());
    if (e->slots == nullptr)
        return kDeviceError;
    std::memcpy(&e->selector, e->slots, sizeof e->selector);
    // A writer may only store alternatives the template knows; the second reading in Decode is for
    // entries that came with the file.
    if (e->selector == kSelOther)
        return kDeviceError;
    m_entries[i] = std::move(e);
    EntryFields f = Fields(i);
    if (f.value && f.value->choice == kSelSequence && !PathFits(f.value->path))
        return kDeviceError;
    return kOk;
}

// Needs a successful Decode first. It adds a placeholder, lets SetElement check and fill it, and
// removes it again on any failure, so a refused element leaves the list as it was. *index is
// written only on success.
Rv CP15Directory::AppendElement(const std::uint8_t* der, std::size_t length, std::uint8_t* index)
{
    if (!m_loaded)
        return kDeviceMemory;
    if (m_entries.size() >= kMaxEntries || m_kind == Kind::Auth)
        return kDeviceMemory;
    m_entries.push_back(std::make_unique<Entry>());
    const auto i = static_cast<std::uint8_t>(m_entries.size() - 1);
    // The placeholder has no slots. The mark keeps Fields from reaching them until SetElement puts
    // a complete entry in its place.
    m_entries[i]->deleted = true;
    Rv rv = SetElement(i, der, length);
    if (rv != kOk) {
        m_entries.pop_back();
        return rv;
    }
    *index = i;
    return kOk;
}

std::int32_t CP15Directory::Selector(std::uint8_t i) const
{
    if (i >= m_entries.size())
        return kSelOther;
    return m_entries[i]->deleted ? kSelOther : m_entries[i]->selector;
}

namespace {
// The fields of one alternative of a private or public key entry (RSA or other key).
template <class Key>
void KeyEntryFields(EntryFields& f, const Key& k)
{
    f.value = &k.type.value;
    f.common = &k.common;
    f.id = &k.key.iD;
    f.usage = &k.key.usage;
    f.accessFlags = &k.key.accessFlags;
    f.keyReference = &k.key.keyReference;
}
} // namespace

// The common lookup behind most getters. It maps the kind and the selector to pointers into the
// decoded slots and leaves null whatever the alternative lacks, so callers test pointers instead
// of kinds. The pointers last only until the entry is replaced or the directory is decoded again.
// A bad index or a deleted entry gives an empty result.
EntryFields CP15Directory::Fields(std::uint8_t i) const
{
    EntryFields f;
    if (i >= m_entries.size() || m_entries[i]->deleted)
        return f;
    const Entry& e = *m_entries[i];
    const void* slots = e.slots;
    std::int32_t sel = e.selector;
    bool reread = false;
    // For an entry of another kind the second reading takes over, if one succeeded. labelAndId is
    // then false, which makes GetLabel, GetId and IdEquals refuse the entry while GetAuthId and
    // GetPath still answer.
    if (sel == kSelOther) {
        if (e.reread == nullptr)
            return f;
        slots = e.reread;
        sel = e.rereadSelector;
        reread = true;
    }
    f.labelAndId = !reread;
    switch (m_kind) {
    case Kind::PrivateKey: {
        auto* k = static_cast<const PrivateKeyEntry*>(slots);
        if (sel == kSelSequence) {
            KeyEntryFields(f, k->rsa);
            f.modulusLength = &k->rsa.type.modulusLength;
        } else if (sel == 2) {
            KeyEntryFields(f, k->other);
        }
        break;
    }
    case Kind::PublicKey: {
        auto* k = static_cast<const PublicKeyEntry*>(slots);
        if (sel == kSelSequence)
            KeyEntryFields(f, k->rsa);
        else if (sel == 2)
            KeyEntryFields(f, k->other);
        break;
    }
    case Kind::SecretKey: {
        auto* k = static_cast<const SecretKeyEntry*>(slots);
        if (sel == kSelSequence || (sel >= 0 && sel <= 4)) {
            f.value = &k->key.value;
            f.common = &k->key.common;
            f.id = &k->key.key.iD;
            f.usage = &k->key.key.usage;
            // Access flags from a second reading are withheld for secret keys, so GetAccessFlags
            // fails there instead of returning its default.
            f.accessFlags = reread ? nullptr : &k->key.key.accessFlags;
            f.keyReference = &k->key.key.keyReference;
        }
        break;
    }
    case Kind::Certificate: {
        auto* c = static_cast<const CertificateEntry*>(slots);
        if (sel == kSelSequence) {
            f.value = &c->x509.type.value;
            f.common = &c->x509.common;
            f.id = &c->x509.certificate.iD;
        }
        break;
    }
    case Kind::Data: {
        auto* d = static_cast<const DataEntry*>(slots);
        if (sel == kSelSequence || sel == 0) {
            f.value = &d->opaque.value;
            f.common = &d->opaque.common;
        } else if (sel == 1) {
            f.value = &d->oid.value;
            f.common = &d->oid.common;
        }
        break;
    }
    case Kind::Auth: {
        auto* a = static_cast<const AuthEntry*>(slots);
        if (sel == kSelSequence)
            f.common = &a->pin.common;
        break;
    }
    }
    if (reread) {
        // An entry read again lends only its value, authId, flags and access flags.
        f.id = nullptr;
        f.usage = nullptr;
        f.keyReference = nullptr;
        f.modulusLength = nullptr;
    }
    return f;
}

// Works only for values stored by path; GetDirectValue serves those held in the entry itself. The
// location is worked out before anything is copied, and offset and length may be null when the
// caller does not need them.
Rv CP15Directory::GetPath(std::uint8_t i, std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t* offset,
                          std::uint32_t* length) const
{
    EntryFields f = Fields(i);
    if (f.value == nullptr || f.value->choice != kSelSequence)
        return kDeviceError;
    std::uint32_t off = 0, len = 0;
    if (!ValuePathLocation(f.value->path, &off, &len))
        return kDeviceError;
    Rv rv = CopyOut(f.value->path.efidOrPath, path, pathLength);
    if (rv != kOk)
        return rv;
    if (offset)
        *offset = off;
    if (length)
        *length = len;
    return kOk;
}

Rv CP15Directory::GetDirectValue(std::uint8_t i, std::uint8_t* out, std::uint32_t* length) const
{
    EntryFields f = Fields(i);
    if (f.value == nullptr || f.value->choice != 0)
        return kDeviceError;
    return CopyOut(f.value->bytes, out, length);
}

bool CP15Directory::PathEquals(std::uint8_t i, const std::uint8_t* path, std::uint32_t pathLength,
                               std::uint32_t offset) const
{
    EntryFields f = Fields(i);
    if (f.value == nullptr || f.value->choice != kSelSequence)
        return false;
    const Path& p = f.value->path;
    if (!BytesEqual(p.efidOrPath, path, pathLength))
        return false;
    // The index is an integer, so its value is in len. Offset 0 matches both a missing index and a
    // stored 0; offset 256 matches only a stored 256.
    if (offset > 0)
        return Present(p.index) && p.index.len == offset;
    return !Present(p.index) || p.index.len == 0;
}

Rv CP15Directory::GetAuthIdById(const std::uint8_t* id, std::uint32_t idLength, std::uint8_t* out,
                                std::uint32_t* length) const
{
    // An entry without authId or iD is passed over: it does not hide later keys.
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        EntryFields f = Fields(static_cast<std::uint8_t>(i));
        if (f.common == nullptr || f.id == nullptr || !f.labelAndId || !Present(f.common->authId) || !Present(*f.id))
            continue;
        if (BytesEqual(*f.id, id, idLength))
            return CopyOut(f.common->authId, out, length);
    }
    return kDeviceError;
}

Rv CP15Directory::GetAuthId(std::uint8_t i, std::uint8_t* out, std::uint32_t* length) const
{
    EntryFields f = Fields(i);
    if (f.common == nullptr || !Present(f.common->authId))
        return kDeviceError;
    return CopyOut(f.common->authId, out, length);
}

Rv CP15Directory::GetId(std::uint8_t i, std::uint8_t* out, std::uint32_t* length) const
{
    EntryFields f = Fields(i);
    if (f.id == nullptr || !f.labelAndId)
        return kDeviceError;
    return CopyOut(*f.id, out, length);
}

bool CP15Directory::IdEquals(std::uint8_t i, const std::uint8_t* id, std::uint32_t idLength) const
{
    EntryFields f = Fields(i);
    return f.id != nullptr && f.labelAndId && BytesEqual(*f.id, id, idLength);
}

Rv CP15Directory::GetLabel(std::uint8_t i, std::uint8_t* out, std::uint32_t* length) const
{
    EntryFields f = Fields(i);
    if (f.common == nullptr || !f.labelAndId)
        return kDeviceError;
    return CopyOut(f.common->label, out, length);
}

// The first octet of the bit string becomes the high byte: one octet 0x20 gives 0x2000, and 0x20
// 0x40 gives 0x2040. A usage field that is absent or empty gives 0 with success, while an entry
// kind without such a field is an error.
Rv CP15Directory::GetUsage(std::uint8_t i, std::uint32_t* usage) const
{
    EntryFields f = Fields(i);
    if (f.usage == nullptr)
        return kDeviceError;
    const DerSlot& u = *f.usage;
    if (!Present(u) || u.len == 0)
        *usage = 0;
    else if (u.len == 2)
        *usage = u.ptr[0] * 256u + u.ptr[1];
    else
        *usage = u.ptr[0] * 256u;
    return kOk;
}

Rv CP15Directory::GetUsageByPath(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                 std::uint32_t* usage) const
{
    for (std::size_t k = 0; k < m_entries.size(); ++k) {
        std::uint8_t i = static_cast<std::uint8_t>(k);
        EntryFields f = Fields(i);
        if (f.usage == nullptr || f.value == nullptr)
            return kDeviceError;
        if (!PathEquals(i, path, pathLength, offset))
            continue;
        const DerSlot& u = *f.usage;
        if (!Present(u) || u.len == 0 || u.len > 2)
            return kOk;
        // The unused-bits octet sits just in front of the contents.
        std::uint8_t unused = u.ptr[-1] & 7;
        // Clears the padding bits of the last octet. Contents 20 47 with 6 unused bits give 0x47 &
        // 0xC0 = 0x40 and so 0x2040. This needs slots that point into the original DER, since the
        // count is read from the octet before them.
        std::uint8_t last = static_cast<std::uint8_t>(u.ptr[u.len - 1] & (0xFF << unused));
        *usage = u.len == 1 ? last * 256u : u.ptr[0] * 256u + last;
        return kOk;
    }
    return kDeviceError;
}

// Returns the masked bits of the first flags octet, not a plain true or false. Missing flags read
// as 0, as if no flag were set.
std::uint8_t CP15Directory::TestObjectFlag(std::uint8_t i, std::uint8_t mask) const
{
    EntryFields f = Fields(i);
    if (f.common == nullptr || !HasBytes(&f.common->flags))
        return 0;
    return f.common->flags.ptr[0] & mask;
}

// 255 stands for no recorded consent. Secret keys get it whatever their entry holds, and so do
// entries without an iD field, among them those read again.
std::uint8_t CP15Directory::GetUserConsent(std::uint8_t i) const
{
    EntryFields f = Fields(i);
    if (f.common == nullptr || f.id == nullptr || m_kind == Kind::SecretKey || !Present(f.common->userConsent))
        return 255;
    return static_cast<std::uint8_t>(f.common->userConsent.len);
}

// 0 is returned both for a stored reference 0 and when there is none, so the result alone does not
// show that a reference exists.
std::uint8_t CP15Directory::GetKeyReference(std::uint8_t i) const
{
    EntryFields f = Fields(i);
    if (f.keyReference == nullptr || !Present(*f.keyReference))
        return 0;
    return static_cast<std::uint8_t>(f.keyReference->len);
}

// When the field exists for this kind but holds no bits, 0xB0 is reported. That value has the 0x40
// bit clear, which agrees with IsExtractable answering false for the same entry.
Rv CP15Directory::GetAccessFlags(std::uint8_t i, std::uint8_t* flags) const
{
    EntryFields f = Fields(i);
    if (f.accessFlags == nullptr)
        return kDeviceError;
    *flags = HasBytes(f.accessFlags) ? f.accessFlags->ptr[0] : 0xB0;
    return kOk;
}

bool CP15Directory::IsExtractable(std::uint8_t i) const
{
    EntryFields f = Fields(i);
    return f.accessFlags != nullptr && HasBytes(f.accessFlags) && (f.accessFlags->ptr[0] & 0x40) != 0;
}

// Uses the selector of the first reading only, so an entry read again has no key kind. The results
// do not follow selector order: selector 4 gives 5, but selector 0 gives 6.
Rv CP15Directory::GetKeyKind(std::uint8_t i, std::uint8_t* kind) const
{
    if (m_kind != Kind::SecretKey || i >= m_entries.size() || m_entries[i]->deleted)
        return kDeviceError;
    switch (m_entries[i]->selector) {
    case kSelSequence: *kind = 2; return kOk;
    case 0: *kind = 6; return kOk;
    case 1: *kind = 7; return kOk;
    case 2: *kind = 3; return kOk;
    case 3: *kind = 4; return kOk;
    case 4: *kind = 5; return kOk;
    default: return kDeviceError;
    }
}

Rv CP15Directory::GetApplicationName(std::uint8_t i, std::uint8_t* out, std::uint32_t* length) const
{
    if (m_kind != Kind::Data || i >= m_entries.size() || m_entries[i]->deleted)
        return kDeviceError;
    const Entry& e = *m_entries[i];
    // The structure and the selector must come from the same reading; mixing them would interpret
    // the slots as the wrong alternative.
    auto* d = static_cast<const DataEntry*>(e.selector == kSelOther ? e.reread : e.slots);
    std::int32_t sel = e.selector == kSelOther ? e.rereadSelector : e.selector;
    if (d == nullptr || (sel != kSelSequence && sel != 0 && sel != 1))
        return kDeviceError;
    const DerSlot& name = sel == 1 ? d->oid.data.applicationName : d->opaque.data.applicationName;
    return CopyOut(name, out, length);
}

// Gives the PIN object of an Auth entry, or null for another kind of directory, a bad index or an
// entry that is not a PIN. All PIN getters go through it. The pointer lasts as long as the entry
// does.
const PinObject* CP15Directory::Pin(std::uint8_t i) const
{
    if (m_kind != Kind::Auth || i >= m_entries.size() || m_entries[i]->selector != kSelSequence)
        return nullptr;
    return &static_cast<const AuthEntry*>(m_entries[i]->slots)->pin;
}

Rv CP15Directory::GetPinInfo(std::uint8_t i, std::uint8_t* minLength, std::uint8_t* maxLength,
                             std::uint8_t* storedLength, std::uint32_t* flags, std::uint8_t* pad) const
{
    const PinObject* p = Pin(i);
    if (p == nullptr)
        return kDeviceError;
    // The stored length is settled before the maximum because it is the fallback for it: with both
    // absent, each becomes 8. A missing minimum becomes 0.
    const PinAttributes& a = p->pin;
    *minLength = Present(a.minLength) ? static_cast<std::uint8_t>(a.minLength.len) : 0;
    *storedLength = Present(a.storedLength) ? static_cast<std::uint8_t>(a.storedLength.len) : 8;
    *maxLength = Present(a.maxLength) ? static_cast<std::uint8_t>(a.maxLength.len) : *storedLength;
    std::uint32_t word = 0;
    // Without flag bits the word is 0x30, the same as a first octet of 0x0C would give: bits 4 and
    // 5, initialized and needs-padding.
    if (!HasBytes(&a.pinFlags)) {
        word = 0x30;
    } else {
        // Reverses the bit order, since bit 0 of a BIT STRING is the top bit of its octet. A first
        // octet of 0x32 has bits 2, 3 and 6 and gives 0x4C; a second octet of 0x40 has bit 1 and
        // adds 0x200, for 0x24C. Only four bits of the second octet are taken, which leaves 0x1000
        // and above for the PIN type.
        for (int b = 0; b < 8; ++b)
            if (a.pinFlags.ptr[0] & (0x80 >> b))
                word |= 1u << b;
        if (a.pinFlags.len > 1)
            for (int b = 0; b < 4; ++b)
                if (a.pinFlags.ptr[1] & (0x80 >> b))
                    word |= 0x100u << b;
    }
    if (Present(a.pinType)) {
        if (a.pinType.len == 1)
            word |= 0x1000;
        else if (a.pinType.len == 0)
            word |= 0x3000;
    }
    *flags = word;
    *pad = (Present(a.padChar) && a.padChar.len == 1) ? a.padChar.ptr[0] : 0;
    return kOk;
}

// This is the PIN's own identifier, the one PinAuthIdEquals compares. GetAuthId returns a
// different field, the authId in the entry's common attributes.
Rv CP15Directory::GetPinAuthId(std::uint8_t i, std::uint8_t* out, std::uint32_t* length) const
{
    const PinObject* p = Pin(i);
    if (p == nullptr)
        return kDeviceError;
    return CopyOut(p->authId, out, length);
}

bool CP15Directory::PinAuthIdEquals(std::uint8_t i, const std::uint8_t* id, std::uint32_t idLength) const
{
    const PinObject* p = Pin(i);
    return p != nullptr && BytesEqual(p->authId, id, idLength);
}

Rv CP15Directory::GetPinPath(std::uint8_t i, std::uint8_t* out, std::uint32_t* length) const
{
    const PinObject* p = Pin(i);
    if (p == nullptr || !HasBytes(&p->pin.path.efidOrPath))
        return kDeviceError;
    return CopyOut(p->pin.path.efidOrPath, out, length);
}

Rv CP15Directory::GetPinReference(std::uint8_t* reference, std::uint8_t i) const
{
    const PinObject* p = Pin(i);
    if (p == nullptr || !Present(p->pin.pinReference))
        return kDeviceError;
    *reference = static_cast<std::uint8_t>(p->pin.pinReference.len);
    return kOk;
}

Rv CP15Directory::GetLastPinChange(std::uint8_t i, std::uint8_t* out, std::uint32_t* length) const
{
    const PinObject* p = Pin(i);
    if (p == nullptr || !Present(p->pin.lastPinChange))
        return kDeviceError;
    return CopyOut(p->pin.lastPinChange, out, length);
}

// Only a recorded maximum length of 0 means that no login is needed; a missing maximum counts as
// required.
bool CP15Directory::IsLoginRequired(std::uint8_t i) const
{
    const PinObject* p = Pin(i);
    return p != nullptr && (!Present(p->pin.maxLength) || p->pin.maxLength.len != 0);
}

bool CP15Directory::IsUserPin(std::uint8_t i) const
{
    const PinObject* p = Pin(i);
    if (p == nullptr)
        return false;
    if (!HasBytes(&p->pin.pinFlags))
        return true;
    // The mask covers bits 6 and 7 of the flags, unblockingPin and soPin. A PIN with either one
    // set is not a user PIN, and one without flags was accepted above.
    return (p->pin.pinFlags.ptr[0] & 0x03) == 0;
}

// ---------------------------------------------------------------------------

struct CP15ODF::Entry {
    DerArea area;
    void* slots = nullptr;
    std::int32_t kind = kSelOther;
};

void CP15ODF::Clear()
{
    m_entries.clear();
    m_der.clear();
}

// Like the directory decoder, it copies the bytes first because the slots refer to them, and a bad
// element or an overlong path empties the list. An empty file is an error here.
Rv CP15ODF::Decode(const std::uint8_t* data, std::size_t length)
{
    Clear();
    if (data == nullptr || length == 0)
        return kDeviceError;
    m_der.assign(data, data + length);
    std::vector<std::pair<std::size_t, std::size_t>> elements;
    if (!SplitElements(m_der.data(), m_der.size(), &elements))
        return kDeviceError;
    for (const auto& el : elements) {
        auto e = std::make_shared<Entry>();
        e->slots = DecodeOne(e->area, kOdfEntry, m_der.data() + el.first, el.second);
        if (e->slots == nullptr) {
            m_entries.clear();
            return kDeviceError;
        }
        std::memcpy(&e->kind, e->slots, sizeof e->kind);
        const auto* o = static_cast<const OdfEntry*>(e->slots);
        // The path is examined only when the entry's kind is known, since the value of an unknown
        // alternative has no meaning.
        if (e->kind != kSelOther && o->value.choice == kSelSequence && !PathFits(o->value.path)) {
            m_entries.clear();
            return kDeviceError;
        }
        m_entries.push_back(std::move(e));
    }
    return kOk;
}

// Steps through the path entries of one kind. The caller starts *cursor at 0 and passes it back
// unchanged; kDeviceError also marks the end. When the buffer is too small the cursor does not
// move, so a retry returns the same entry.
Rv CP15ODF::NextPath(std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t* offset, std::uint32_t* length,
                     std::uint8_t kind, std::uint8_t* cursor) const
{
    std::uint32_t count = 0;
    for (const auto& e : m_entries) {
        if (e->kind != kind)
            continue;
        const auto* o = static_cast<const OdfEntry*>(e->slots);
        if (o->value.choice != kSelSequence)
            continue;
        // Entries with an empty path are counted before being skipped, so the cursor is a position
        // and not a number of results. If the second of three is empty, the calls leave the cursor
        // at 1 and then 3.
        ++count;
        if (count <= *cursor || !HasBytes(&o->value.path.efidOrPath))
            continue;
        std::uint32_t off = 0, len = 0;
        if (!OdfPathLocation(o->value.path, &off, &len))
            return kDeviceError;
        Rv rv = CopyOut(o->value.path.efidOrPath, path, pathLength);
        if (rv != kOk)
            return rv;
        *offset = off;
        *length = len;
        *cursor = static_cast<std::uint8_t>(count);
        return kOk;
    }
    return kDeviceError;
}

// The counterpart of NextPath for objects held directly in the ODF. It counts only those entries,
// so the two walks need separate cursors.
Rv CP15ODF::NextObjects(std::uint8_t* out, std::uint32_t* length, std::uint8_t kind, std::uint8_t* cursor) const
{
    std::uint32_t count = 0;
    for (const auto& e : m_entries) {
        if (e->kind != kind)
            continue;
        const auto* o = static_cast<const OdfEntry*>(e->slots);
        if (o->value.choice != 0)
            continue;
        ++count;
        if (count <= *cursor || !HasBytes(&o->value.objects))
            continue;
        Rv rv = CopyOut(o->value.objects, out, length);
        if (rv != kOk)
            return rv;
        *cursor = static_cast<std::uint8_t>(count);
        return kOk;
    }
    return kDeviceError;
}

// Entries of unknown kind are not written. An empty list gives empty output, without the two zero
// octets that CP15Directory::Encode adds.
Rv CP15ODF::Encode(std::vector<std::uint8_t>& out) const
{
    out.clear();
    for (const auto& e : m_entries) {
        if (e->kind == kSelOther)
            continue;
        Rv rv = EncodeOne(e->slots, kOdfEntry, out);
        if (rv != kOk)
            return rv;
    }
    return kOk;
}

// ---------------------------------------------------------------------------

Rv DecodedTokenInfo::Decode(const std::uint8_t* data, std::size_t length)
{
    // The decoded slots refer to this copy and to area, so der must stay unchanged while value is
    // in use.
    der.assign(data, data + length);
    value = TokenInfo{};
    if (length == 0 || derDecode(value, area, DerTemplateRef(kTokenInfo), der.data(), der.size()) < 0) {
        // A failed decode may have filled part of the structure, so it is reset and no caller sees
        // half of it.
        value = TokenInfo{};
        return kDeviceError;
    }
    return kOk;
}

Rv DecodedTokenInfo::Encode(std::vector<std::uint8_t>& out) const
{
    out.clear();
    return EncodeOne(&value, kTokenInfo, out);
}

Rv DecodedApplicationTemplate::Decode(const std::uint8_t* data, std::size_t length)
{
    der.assign(data, data + length);
    value = ApplicationTemplate{};
    // The length test comes first, so the decoder is never run on empty input. One overlong path
    // among the four rejects the whole template.
    if (length == 0 ||
        derDecode(value, area, DerTemplateRef(kApplicationTemplate), der.data(), der.size()) < 0 ||
        value.path.len > kMaxPath || !PathFits(value.ddo.odfPath) || !PathFits(value.ddo.tokenInfoPath) ||
        !PathFits(value.ddo.unusedPath)) {
        value = ApplicationTemplate{};
        return kDeviceError;
    }
    return kOk;
}

Rv DecodedApplicationTemplate::Encode(std::vector<std::uint8_t>& out) const
{
    out.clear();
    return EncodeOne(&value, kApplicationTemplate, out);
}

// Fills entries and areas in step, one area for each entry. On failure both are emptied, so no
// entry is left without its memory.
Rv DecodedUnusedSpace::Decode(const std::uint8_t* data, std::size_t length)
{
    der.assign(data, data + length);
    entries.clear();
    areas.clear();
    std::vector<std::pair<std::size_t, std::size_t>> elements;
    if (!SplitElements(der.data(), der.size(), &elements))
        return kDeviceError;
    for (const auto& el : elements) {
        // Each entry gets its own area on the heap. The entry itself is copied into the vector,
        // and whatever its slots refer to in the area stays at the same address when the vectors
        // grow.
        auto area = std::make_shared<DerArea>();
        UnusedSpace u{};
        if (derDecode(u, *area, DerTemplateRef(kUnusedSpace), der.data() + el.first, el.second) < 0 ||
            !PathFits(u.path)) {
            entries.clear();
            areas.clear();
            return kDeviceError;
        }
        entries.push_back(u);
        areas.push_back(std::move(area));
    }
    return kOk;
}

// Encodes the entries as they are now, including changes made since Decode, and adds no end
// marker.
Rv DecodedUnusedSpace::Encode(std::vector<std::uint8_t>& out) const
{
    out.clear();
    for (const auto& u : entries) {
        Rv rv = EncodeOne(&u, kUnusedSpace, out);
        if (rv != kOk)
            return rv;
    }
    return kOk;
}

} // namespace p15
