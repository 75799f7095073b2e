#include "server/profiles/ProfileSEIS2.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "server/profiles/ProfileRecord.h"
#include "server/profiles/ProfileTlv.h"

namespace {

using namespace profile_tlv;

constexpr std::uint16_t kDirectoryFile = 0x1003;
constexpr std::uint32_t kWork = 4096;
constexpr std::uint32_t kMaxPath = 16;
constexpr std::uint32_t kMaxEntries = 255;
constexpr char kApplication[] = "SEIS S1 v2.0";

// A label: BMPString (the low byte of each character) or T61String (bytes).
bool Label(const Tlv& t, std::string& out)
{
    out.clear();
    if (t.tag == DER_BMP_STRING) {
        if (t.length % 2 != 0)
            return false;
        for (std::uint32_t i = 1; i < t.length; i += 2)
            out += static_cast<char>(t.value[i]);
        return true;
    }
    if (t.tag == DER_T61_STRING) {
        out.assign(reinterpret_cast<const char*>(t.value), t.length);
        return true;
    }
    return false;
}

// The first data octet of a BIT STRING that has exactly one; false otherwise.
bool OneOctet(const Tlv& t, std::uint8_t& out)
{
    if (t.tag != DER_BIT_STRING || t.length != 2)
        return false;
    out = t.value[1];
    return true;
}

bool Path(const Tlv& t, std::vector<std::uint8_t>& out)
{
    if (t.tag != Application(17) || t.length > kMaxPath)
        return false;
    out.assign(t.value, t.value + t.length);
    return true;
}

// SEQUENCE { INTEGER, SEQUENCE { entries } }: the entries' area.
bool ListBody(const Tlv& list, Tlv& entries)
{
    Walk w(list);
    Tlv count;
    return w.Next(count) && count.tag == DER_INTEGER && w.Next(entries) && entries.tag == DER_SEQUENCE &&
           w.AtEnd() && !w.bad;
}

bool DecodePin(const Tlv& e, CProfileSEIS2::PinEntry& pin)
{
    Walk w(e);
    Tlv label, encoding, properties, path, reference, lengths;
    std::string text;
    if (e.tag != DER_SEQUENCE || !w.Next(label) || !Label(label, text) || !w.Next(encoding) ||
        encoding.tag != DER_SEQUENCE || !w.Next(properties) || properties.tag != DER_BIT_STRING || !w.Next(path) ||
        !Path(path, pin.path) || !w.Next(reference) || reference.tag != DER_INTEGER)
        return false;
    std::uint32_t ref = 0;
    if (!SmallInteger(reference, ref))
        return false;
    pin.reference = static_cast<std::uint8_t>(ref);
    Walk enc(encoding);
    Tlv t;
    while (enc.Next(t)) {
        std::uint32_t v = 0;
        std::uint8_t bits = 0;
        if (t.tag == DER_INTEGER && SmallInteger(t, v) && v == 0)
            pin.flags |= pin_flags::kDigits | pin_flags::kBcd;
        else if (OneOctet(t, bits)) {
            if (bits & 0x01)
                pin.flags |= pin_flags::kCaseSensitive;
            if (bits & 0x40)
                pin.hasPad = true;
        }
    }
    if (enc.bad)
        return false;
    std::uint8_t props = 0;
    if (OneOctet(properties, props)) {
        if (props & 0x01)
            pin.flags |= pin_flags::kLocal;
        if (props & 0x02)
            pin.flags |= pin_flags::kChangeDisabled;
        if (props & 0x04)
            pin.flags |= pin_flags::kUnblockDisabled;
    }
    if (w.Next(lengths)) {
        if (lengths.tag != ContextC(0))
            return false;
        Walk l(lengths);
        while (l.Next(t)) {
            std::uint32_t v = 0;
            if (!SmallInteger(t, v))
                return false;
            if (t.tag == Context(0) && v == 0)
                pin.flags |= pin_flags::kDigits;
            else if (t.tag == Context(1)) {
                pin.minimum = static_cast<std::uint8_t>(v);
                pin.hasMinimum = true;
            }
        }
        if (l.bad)
            return false;
    }
    return !w.bad && w.AtEnd();
}

bool DecodeKey(const Tlv& e, CProfileSEIS2::KeyEntry& key)
{
    Walk w(e);
    Tlv label, usage, path, id, reference, t;
    if (e.tag != DER_SEQUENCE || !w.Next(label) || !Label(label, key.label) || !w.Next(usage) ||
        usage.tag != DER_BIT_STRING || usage.length < 1 || !w.Next(path) || !Path(path, key.keyPath) ||
        key.keyPath.empty() || !w.Next(id) || id.tag != DER_OCTET_STRING || id.length > 255 || !w.Next(reference))
        return false;
    key.usage = usage.length >= 2 ? usage.value[1] : 0;
    key.id.assign(id.value, id.value + id.length);
    if (reference.tag == Application(17))
        key.certificateReference.assign(reference.value, reference.value + reference.length);
    else if (reference.tag == DER_SEQUENCE)
        key.certificateReference.assign(reference.element, reference.element + reference.elementLength);
    else
        return false;
    if (key.certificateReference.empty())
        return false;
    // The unnamed INTEGER and SEQUENCE, then the PIN number (INTEGER, or [0])
    // and the key number ([0] behind an INTEGER PIN number, or [1]).
    int integers = 0;
    bool pinSeen = false;
    while (w.Next(t)) {
        std::uint32_t v = 0;
        if (t.tag == DER_SEQUENCE)
            continue;
        if (!SmallInteger(t, v))
            return false;
        if (t.tag == DER_INTEGER) {
            if (++integers == 2) {
                key.pinNumber = v;
                pinSeen = true;
            }
        } else if (t.tag == Context(0) && !pinSeen) {
            key.pinNumber = v;
            pinSeen = true;
        } else if (t.tag == Context(0) || t.tag == Context(1)) {
            key.hasKeyNumber = true;
            key.keyNumber = static_cast<std::uint8_t>(v);
        } else {
            return false;
        }
    }
    return !w.bad;
}

bool DecodeCertificate(const Tlv& e, CProfileSEIS2::CertificateEntry& c)
{
    Walk w(e);
    Tlv label, subject, usage, path;
    if (e.tag != DER_SEQUENCE || !w.Next(label) || !Label(label, c.label) || !w.Next(subject) ||
        subject.tag != DER_SEQUENCE || !w.Next(usage) || usage.tag != DER_BIT_STRING || !w.Next(path) ||
        !Path(path, c.path))
        return false;
    c.free = subject.length == 0;
    Tlv ski;
    if (w.Next(ski) && ski.tag != DER_OCTET_STRING)
        return false;
    return !w.bad && w.AtEnd();
}

template <class Entry, class Decoder>
bool DecodeList(const Tlv& list, std::vector<Entry>& out, Decoder decode)
{
    Tlv entries;
    if (!ListBody(list, entries))
        return false;
    Walk w(entries);
    Tlv e;
    while (w.Next(e)) {
        if (out.size() >= kMaxEntries)
            return false;
        Entry entry;
        if (!decode(e, entry))
            return false;
        out.push_back(std::move(entry));
    }
    return !w.bad;
}

} // namespace

std::uint8_t CProfileSEIS2::KeyEntry::PinBit() const
{
    if (pinNumber == 0 || pinNumber > 8)
        return pinNumber == 0 ? 0xFF : 0x00;
    return static_cast<std::uint8_t>(1u << (pinNumber - 1));
}

std::uint32_t CProfileSEIS2::MapPinIndex(std::uint8_t index)
{
    switch (index) {
    case 1:
        return 0;
    case 2:
        return 1;
    case 4:
        return 3;
    case 8:
        return 4;
    default:
        return index;
    }
}

bool CProfileSEIS2::DecodeDirectory(const std::uint8_t* data, std::uint32_t length, Directory& out)
{
    out = Directory{};
    Tlv top;
    if (!First(data, length, DER_SEQUENCE, top))
        return false;
    Walk w(top);
    Tlv version, pins, keys, certificates;
    if (!w.Next(version) || version.tag != DER_INTEGER || !w.Next(pins) || pins.tag != DER_SEQUENCE ||
        !w.Next(keys) || keys.tag != DER_SEQUENCE)
        return false;
    try {
        if (!DecodeList(pins, out.pins, DecodePin) || !DecodeList(keys, out.keys, DecodeKey))
            return false;
        if (w.Next(certificates)) {
            if (certificates.tag != ContextC(0) && certificates.tag != DER_SEQUENCE)
                return false;
            // An empty list counts as absent.
            if (certificates.length > 0) {
                if (!DecodeList(certificates, out.certificates, DecodeCertificate))
                    return false;
                out.hasCertificateList = true;
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return !w.bad && w.AtEnd();
}

bool CProfileSEIS2::DecodeReferences(const std::uint8_t* data, std::uint32_t length, std::vector<Reference>& out)
{
    out.clear();
    Tlv top;
    if (!First(data, length, DER_SEQUENCE, top))
        return false;
    auto reference = [](const Tlv& r, Reference& ref, bool bmp) {
        Walk w(r);
        Tlv label, location;
        if (r.tag != DER_SEQUENCE || !w.Next(label) || (bmp ? label.tag != DER_BMP_STRING : label.tag != DER_T61_STRING) ||
            !Label(label, ref.label) || !w.Next(location) || !w.AtEnd() || w.bad)
            return false;
        if (location.tag == Application(17)) {
            if (location.length == 0 || location.length > kMaxPath)
                return false;
        } else if (location.tag == DER_IA5_STRING) {
            ref.url = true;
        } else {
            return false;
        }
        ref.location.assign(location.value, location.value + location.length);
        return true;
    };
    // The list form: SEQUENCE { INTEGER, SEQUENCE { references } }.
    Tlv entries;
    if (ListBody(top, entries)) {
        Walk w(entries);
        Tlv r;
        while (w.Next(r)) {
            Reference ref;
            if (out.size() >= kMaxEntries || !reference(r, ref, true)) {
                out.clear();
                break;
            }
            out.push_back(std::move(ref));
        }
        if (!w.bad && !out.empty())
            return true;
        if (!w.bad && w.AtEnd() && out.empty() && entries.length == 0)
            return true;
    }
    out.clear();
    Reference single;
    if (!reference(top, single, false))
        return false;
    out.push_back(std::move(single));
    return true;
}

CProfileSEIS2::CProfileSEIS2(CCard* card) : CProfile(card)
{
    m_version = {2, 0};
    m_profileType = ProfileType::Seis2;
}

CK_RV CProfileSEIS2::Initialize()
{
    std::vector<std::uint8_t> buffer;
    try {
        buffer.resize(kWork);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    (void)GetSerialNumberPadded(buffer.data(), kWork);
    std::uint32_t n = kWork;
    CK_RV rv = ReadFileById(kDirectoryFile, 0, buffer.data(), &n, 1, 0, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    if (!DecodeDirectory(buffer.data(), std::min(n, kWork), m_directory))
        return CKR_DEVICE_ERROR;
    for (KeyEntry& key : m_directory.keys) {
        const std::vector<std::uint8_t>& field = key.certificateReference;
        if (field.size() <= kMaxPath) {
            n = kWork;
            rv = ReadFile(field.data(), static_cast<std::uint32_t>(field.size()), 0, buffer.data(), &n, 1, 0, nullptr,
                          0);
            if (rv != CKR_OK)
                return rv;
            if (!DecodeReferences(buffer.data(), std::min(n, kWork), key.references))
                return CKR_DEVICE_ERROR;
        } else if (!DecodeReferences(field.data(), static_cast<std::uint32_t>(field.size()), key.references)) {
            return CKR_DEVICE_ERROR;
        }
    }
    m_initialized = true;
    return CKR_OK;
}

bool CProfileSEIS2::IsLoginRequired(std::uint8_t) { return true; }

const CProfileSEIS2::PinEntry* CProfileSEIS2::m_Pin(std::uint8_t index) const
{
    const std::uint32_t position = MapPinIndex(index);
    return position < m_directory.pins.size() ? &m_directory.pins[position] : nullptr;
}

CK_RV CProfileSEIS2::GetPinInfo(std::uint8_t index, PinInfo* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (index == pin_index::kSecurityOfficer) {
        // The block the security officer's PIN is padded into: 24 bytes of zeros.
        *info = PinInfo{0, 24, 24, 0x31, 0x00};
        return CKR_OK;
    }
    const PinEntry* pin = m_Pin(index);
    if (pin == nullptr)
        return CKR_DEVICE_ERROR;
    *info = PinInfo{4, 8, 8, pin_flags::kInitialized | pin_flags::kNeedsPadding | pin->flags, 0x00};
    if (pin->hasPad)
        info->padChar = 0xFF;
    if (pin->hasMinimum)
        info->minLength = pin->minimum;
    return CKR_OK;
}

CK_RV CProfileSEIS2::GetPinPath(std::uint8_t index, std::uint8_t* path, std::uint32_t* length)
{
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    const PinEntry* pin = m_Pin(index);
    if (pin == nullptr)
        return CKR_DEVICE_ERROR;
    const std::uint32_t n = static_cast<std::uint32_t>(pin->path.size());
    if (path == nullptr || *length < n) {
        *length = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(path, pin->path.data(), n);
    *length = n;
    return CKR_OK;
}

std::uint32_t CProfileSEIS2::GetPinCount() { return static_cast<std::uint32_t>(m_directory.pins.size()); }

CK_RV CProfileSEIS2::GetPinReference(std::uint8_t index, std::uint8_t* reference)
{
    if (reference == nullptr)
        return CKR_ARGUMENTS_BAD;
    const PinEntry* pin = m_Pin(index);
    if (pin == nullptr)
        return CKR_DEVICE_ERROR;
    *reference = pin->reference;
    return CKR_OK;
}

CK_RV CProfileSEIS2::FindNextPrivateKey(ProfileObjectRecord* record, std::uint8_t* index)
{
    if (record == nullptr || index == nullptr)
        return CKR_ARGUMENTS_BAD;
    record->length = 0;
    if (*index >= m_directory.keys.size())
        return CKR_DEVICE_ERROR;
    const KeyEntry& key = m_directory.keys[*index];
    CK_RV rv = profile_record::Fill(record, key.keyPath.data(), static_cast<std::uint32_t>(key.keyPath.size()),
                                    key.id.data(), static_cast<std::uint32_t>(key.id.size()), key.label.c_str(),
                                    0x00B08000u + key.PinBit());
    if (rv != CKR_OK)
        return rv;
    record->offset = key.hasKeyNumber ? 0x8000u + key.keyNumber : 0;
    ++*index;
    return CKR_OK;
}

CK_RV CProfileSEIS2::FindNextCertificate(ProfileObjectRecord* record, std::uint8_t* index)
{
    if (record == nullptr || index == nullptr)
        return CKR_ARGUMENTS_BAD;
    record->length = 0;
    std::uint32_t position = 0;
    for (const KeyEntry& key : m_directory.keys) {
        for (const Reference& ref : key.references) {
            if (position++ != *index)
                continue;
            // A certificate named by a URL cannot be read from the card.
            if (ref.url)
                return CKR_DEVICE_ERROR;
            CK_RV rv = profile_record::Fill(record, ref.location.data(), static_cast<std::uint32_t>(ref.location.size()),
                                            key.id.data(), static_cast<std::uint32_t>(key.id.size()),
                                            ref.label.c_str(), 0x4000u + key.PinBit());
            if (rv == CKR_OK)
                ++*index;
            return rv;
        }
    }
    if (!m_directory.hasCertificateList)
        return CKR_DEVICE_ERROR;
    const std::uint32_t entry = *index - position;
    if (entry >= m_directory.certificates.size())
        return CKR_GENERAL_ERROR;
    // A free entry ends the list.
    const CertificateEntry& c = m_directory.certificates[entry];
    if (c.free)
        return CKR_GENERAL_ERROR;
    CK_RV rv = profile_record::Fill(record, c.path.data(), static_cast<std::uint32_t>(c.path.size()), c.path.data(),
                                    static_cast<std::uint32_t>(c.path.size()), c.label.c_str(), 0xFF);
    if (rv == CKR_OK)
        ++*index;
    return rv;
}

CK_RV CProfileSEIS2::FindNextPublicKey(ProfileObjectRecord* record, std::uint8_t* index)
{
    CK_RV rv = FindNextCertificate(record, index);
    if (rv == CKR_OK)
        record->flags = (record->flags & ~object_flags::kModifiable) | object_flags::kExtractable;
    return rv;
}

CK_RV CProfileSEIS2::FindNextDataObject(ProfileObjectRecord* record, std::uint8_t* index)
{
    if (record == nullptr || index == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (*index != 0)
        return CKR_DEVICE_ERROR;
    CK_RV rv = profile_record::Fill(record, kSerialNumberPath, 3, reinterpret_cast<const std::uint8_t*>(kApplication),
                                    sizeof(kApplication) - 1, "Card Serial Number", 0xFF);
    if (rv == CKR_OK)
        ++*index;
    return rv;
}

CK_RV CProfileSEIS2::GetKeyUsage(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t,
                                 std::uint32_t* usage)
{
    if (usage == nullptr)
        return CKR_ARGUMENTS_BAD;
    for (const KeyEntry& key : m_directory.keys) {
        if (path == nullptr || key.keyPath.size() != pathLength ||
            std::memcmp(key.keyPath.data(), path, pathLength) != 0)
            continue;
        const std::uint8_t bits = key.usage;
        std::uint32_t u = 0;
        if (bits & (0x80 | 0x04 | 0x02))
            u |= 0x3300;
        if (bits & 0x40)
            u |= 0x0040;
        if (bits & (0x20 | 0x08))
            u |= 0x0C00;
        if (bits & 0x10)
            u |= 0xC000;
        *usage = u;
        return CKR_OK;
    }
    *usage = 0xFFFF;
    return CKR_GENERAL_ERROR;
}
