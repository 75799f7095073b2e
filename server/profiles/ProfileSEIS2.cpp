/*
 * Turns the card's directory file into lists of PINs, keys and certificates, answers searches and
 * PIN questions from them, and rewrites the directory when a certificate is added or removed.
 * Initialize decodes the directory and then resolves each key's certificate references, from the
 * entry itself or from a file it names; later calls draw on the resulting m_directory. A change is
 * made in m_directory, encoded, decoded again as a check, written to the card and only then
 * adopted. Encoders and decoders therefore have to agree on the order of elements. The resolved
 * references are not filled in by decoding the directory, so whoever replaces m_directory has to
 * carry them over.
 */
#include "server/profiles/ProfileSEIS2.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "server/profiles/ProfileRecord.h"
#include "server/profiles/ProfileTlv.h"

namespace {

using namespace profile_tlv;

constexpr std::uint16_t kDirectoryFile = 0x1003;
// Bounds what is read from a file and what is encoded; encoders are given two bytes less, for the
// zero bytes written behind the data.
constexpr std::uint32_t kWork = 4096;
// Also the border by which Initialize tells a file path from a reference stored in the entry
// itself.
constexpr std::uint32_t kMaxPath = 16;
// Searches count entries in one byte: with 255 entries the positions are 0 to 254, and 255 is left
// to stand for the end.
constexpr std::uint32_t kMaxEntries = 255;
constexpr char kApplication[] = "SEIS S1 v2.0";

// A label: BMPString (the low byte of each character) or T61String (bytes).
bool Label(const Tlv& t, std::string& out)
{
    out.clear();
    if (t.tag == DER_BMP_STRING) {
        // An odd length cannot consist of whole two-byte characters.
        if (t.length % 2 != 0)
            return false;
        // Starts at 1 because the low byte comes second: 00 41 00 42 becomes "AB". The high byte
        // is dropped without a test.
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
    // A length of 2 is the unused-bits octet and one data octet, so the content 00 05 yields 05.
    // Callers treat a false result as no flags set, not as an error.
    if (t.tag != DER_BIT_STRING || t.length != 2)
        return false;
    out = t.value[1];
    return true;
}

// An empty path passes here; DecodeKey, which needs one, refuses it separately.
bool Path(const Tlv& t, std::vector<std::uint8_t>& out)
{
    if (t.tag != Application(17) || t.length > kMaxPath)
        return false;
    out.assign(t.value, t.value + t.length);
    return true;
}

// SEQUENCE { INTEGER, SEQUENCE { entries } }: the entries' area.
bool ListBody(const Tlv& list, Tlv& entries, std::vector<std::uint8_t>* countElement = nullptr)
{
    Walk w(list);
    Tlv count;
    // Strict on both sides: exactly these two elements and nothing behind them. DecodeReferences
    // relies on this to tell its two forms apart.
    if (!(w.Next(count) && count.tag == DER_INTEGER && w.Next(entries) && entries.tag == DER_SEQUENCE &&
          w.AtEnd() && !w.bad))
        return false;
    // The INTEGER is not compared with the number of entries; the complete element is kept so that
    // EncodeList can write it back unchanged.
    if (countElement != nullptr)
        countElement->assign(count.element, count.element + count.elementLength);
    return true;
}

// Copies tag, length and content, which lets the encoders return a field byte for byte, including
// parts the decoders do not interpret.
std::vector<std::uint8_t> Whole(const Tlv& t) { return std::vector<std::uint8_t>(t.element, t.element + t.elementLength); }

// Expects label, encoding, properties, path and reference in this order, then optionally [0] with
// the lengths. EncodePin has to write the same order.
bool DecodePin(const Tlv& e, CProfileSEIS2::PinEntry& pin)
{
    Walk w(e);
    Tlv label, encoding, properties, path, reference, lengths;
    if (e.tag != DER_SEQUENCE || !w.Next(label) || !Label(label, pin.label) || !w.Next(encoding) ||
        encoding.tag != DER_SEQUENCE || !w.Next(properties) || properties.tag != DER_BIT_STRING || !w.Next(path) ||
        !Path(path, pin.path) || !w.Next(reference) || reference.tag != DER_INTEGER)
        return false;
    std::uint32_t ref = 0;
    if (!SmallInteger(reference, ref))
        return false;
    pin.reference = static_cast<std::uint8_t>(ref);
    pin.encoding = Whole(encoding);
    pin.properties = Whole(properties);
    Walk enc(encoding);
    Tlv t;
    // Elements of other kinds are passed over here, while the lengths below refuse anything that
    // is no small integer. An INTEGER 0 stands for packed digits and so sets both flags.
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
    // Properties with no data octet, or with several, leave the flags alone; the entry is still
    // accepted.
    std::uint8_t props = 0;
    if (OneOctet(properties, props)) {
        if (props & 0x01)
            pin.flags |= pin_flags::kLocal;
        if (props & 0x02)
            pin.flags |= pin_flags::kChangeDisabled;
        if (props & 0x04)
            pin.flags |= pin_flags::kUnblockDisabled;
    }
    // Nothing behind the reference is legal too: minimum and digits then stay at their defaults.
    if (w.Next(lengths)) {
        if (lengths.tag != ContextC(0))
            return false;
        pin.lengths = Whole(lengths);
        Walk l(lengths);
        while (l.Next(t)) {
            std::uint32_t v = 0;
            if (!SmallInteger(t, v))
                return false;
            // For example, [0] with 0 marks a digits-only PIN, and [1] with 6 makes GetPinInfo
            // report a minimum of 6 in place of 4.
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

// The first five elements are fixed in order; the tail behind them varies and is sorted out by tag
// and position.
bool DecodeKey(const Tlv& e, CProfileSEIS2::KeyEntry& key)
{
    Walk w(e);
    Tlv label, usage, path, id, reference, t;
    if (e.tag != DER_SEQUENCE || !w.Next(label) || !Label(label, key.label) || !w.Next(usage) ||
        usage.tag != DER_BIT_STRING || usage.length < 1 || !w.Next(path) || !Path(path, key.keyPath) ||
        key.keyPath.empty() || !w.Next(id) || id.tag != DER_OCTET_STRING || id.length > 255 || !w.Next(reference))
        return false;
    // value[0] counts the unused bits, so the usage is in value[1]. A string without data bits
    // gives 0; octets beyond the first survive only in usageBits.
    key.usage = usage.length >= 2 ? usage.value[1] : 0;
    key.usageBits = Whole(usage);
    key.id.assign(id.value, id.value + id.length);
    // The path form keeps the content only, the SEQUENCE form the complete element, since
    // DecodeReferences needs its outer tag and length.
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
    // Two examples: INTEGER 0, SEQUENCE, INTEGER 2, [0] 1 and INTEGER 0, [0] 2, [1] 1 both give
    // PIN number 2 and key number 1. In the first the [0] comes after the PIN number and is
    // therefore the key number.
    bool pinSeen = false;
    while (w.Next(t)) {
        std::uint32_t v = 0;
        // Handled before SmallInteger, which would make the entry fail. The first SEQUENCE is kept
        // for writing back, further ones are skipped.
        if (t.tag == DER_SEQUENCE) {
            if (key.unnamedSequence.empty())
                key.unnamedSequence = Whole(t);
            continue;
        }
        if (!SmallInteger(t, v))
            return false;
        if (t.tag == DER_INTEGER) {
            if (++integers == 1)
                key.unnamedInteger = Whole(t);
            if (integers == 2) {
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

// The key identifier at the end is optional when reading, whereas EncodeCertificate writes it even
// when it is empty.
bool DecodeCertificate(const Tlv& e, CProfileSEIS2::CertificateEntry& c)
{
    Walk w(e);
    Tlv label, subject, usage, path;
    if (e.tag != DER_SEQUENCE || !w.Next(label) || !Label(label, c.label) || !w.Next(subject) ||
        subject.tag != DER_SEQUENCE || !w.Next(usage) || usage.tag != DER_BIT_STRING || !w.Next(path) ||
        !Path(path, c.path))
        return false;
    // An empty subject is the only sign of a free entry in the file. FillCertificateEntry
    // therefore refuses certificates without a subject.
    c.free = subject.length == 0;
    c.subject.assign(subject.value, subject.value + subject.length);
    // Content only, without tag and length, unlike a key's usageBits; EncodeCertificate adds the
    // header again.
    c.usageBits.assign(usage.value, usage.value + usage.length);
    Tlv ski;
    if (w.Next(ski)) {
        if (ski.tag != DER_OCTET_STRING)
            return false;
        c.keyIdentifier.assign(ski.value, ski.value + ski.length);
    }
    return !w.bad && w.AtEnd();
}

// One bad entry, or more than 255 of them, fails the whole list; entries decoded until then stay
// in out, which the caller must not use.
template <class Entry, class Decoder>
bool DecodeList(const Tlv& list, std::vector<Entry>& out, Decoder decode, std::vector<std::uint8_t>& count)
{
    Tlv entries;
    if (!ListBody(list, entries, &count))
        return false;
    Walk w(entries);
    Tlv e;
    while (w.Next(e)) {
        if (out.size() >= kMaxEntries)
            return false;
        // A fresh object for each entry, because the decoders add flags to what is there and would
        // otherwise inherit those of the entry before.
        Entry entry;
        if (!decode(e, entry))
            return false;
        out.push_back(std::move(entry));
    }
    return !w.bad;
}

// DER writing: single-byte tags, definite minimal lengths.
using Bytes = std::vector<std::uint8_t>;

void Put(Bytes& out, std::uint8_t tag, const std::uint8_t* value, std::size_t length)
{
    out.push_back(tag);
    // Up to 127 the length is its own single byte. 384 is 0x0180: the loop collects 80 and 01,
    // lowest first, and they are written in reverse as 82 01 80.
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        std::uint8_t digits[4];
        int n = 0;
        for (std::size_t v = length; v != 0 && n < 4; v >>= 8)
            digits[n++] = static_cast<std::uint8_t>(v);
        out.push_back(static_cast<std::uint8_t>(0x80 | n));
        while (n > 0)
            out.push_back(digits[--n]);
    }
    // The data pointer of an empty vector may be null, so nothing is inserted then.
    if (length != 0)
        out.insert(out.end(), value, value + length);
}
void Put(Bytes& out, std::uint8_t tag, const Bytes& value) { Put(out, tag, value.data(), value.size()); }
// Writes a kept element as it was read, or the given substitute when the entry has none.
void Raw(Bytes& out, const Bytes& element, const Bytes& absent)
{
    const Bytes& e = element.empty() ? absent : element;
    out.insert(out.end(), e.begin(), e.end());
}
// Gives the shortest INTEGER content. The do loop makes 0 come out as one byte 00, and 128 needs a
// leading zero, 00 80, because 80 alone would read as negative. Four bytes and that zero fill the
// array of five.
void SmallUnsigned(Bytes& out, std::uint8_t tag, std::uint32_t v)
{
    std::uint8_t b[5];
    int n = 0;
    do {
        b[n++] = static_cast<std::uint8_t>(v);
        v >>= 8;
    } while (v != 0);
    if (b[n - 1] & 0x80)
        b[n++] = 0x00;
    Bytes value;
    while (n > 0)
        value.push_back(b[--n]);
    Put(out, tag, value);
}
// An 8-bit label as BMPString: each byte one character with a zero high byte.
void BmpLabel(Bytes& out, const std::string& label)
{
    // A label that was read as T61String is written in this form as well; Label returns the same
    // bytes for either.
    Bytes value;
    for (char c : label) {
        value.push_back(0x00);
        value.push_back(static_cast<std::uint8_t>(c));
    }
    Put(out, 0x1E, value);
}

// Substitutes for elements an entry does not have: an INTEGER 0, a BIT STRING without bits and a
// SEQUENCE holding an INTEGER 0.
const Bytes kZero = {0x02, 0x01, 0x00};
const Bytes kEmptyBits = {0x03, 0x01, 0x00};
const Bytes kSequenceOfZero = {0x30, 0x03, 0x02, 0x01, 0x00};

// Neither the flags nor the minimum are written. They are derived from encoding, properties and
// lengths, so a change has to be made in those elements to reach the card.
void EncodePin(Bytes& out, const CProfileSEIS2::PinEntry& pin)
{
    Bytes e;
    BmpLabel(e, pin.label);
    Raw(e, pin.encoding, Bytes{0x30, 0x00});
    Raw(e, pin.properties, kEmptyBits);
    // 0x51 is application tag 17 as a single byte, the tag that Path asks for.
    Put(e, 0x51, pin.path);
    SmallUnsigned(e, 0x02, pin.reference);
    // The lengths are optional, so an absent element leaves nothing behind.
    Raw(e, pin.lengths, Bytes{});
    Put(out, 0x30, e);
}

// Has to produce what DecodeKey reads back to equal fields, though not always the same bytes,
// since some fields have two accepted forms and only one is written.
void EncodeKey(Bytes& out, const CProfileSEIS2::KeyEntry& key)
{
    Bytes e;
    BmpLabel(e, key.label);
    Raw(e, key.usageBits, kEmptyBits);
    Put(e, 0x51, key.keyPath);
    Put(e, 0x04, key.id);
    // Both forms of the reference go under tag 0x51. A SEQUENCE becomes the content of that
    // element, and DecodeKey returns the same bytes for it as before.
    Put(e, 0x51, key.certificateReference);
    // May not be left out: DecodeKey counts INTEGERs and takes the second for the PIN number, so
    // without this one the PIN number would move into its place.
    Raw(e, key.unnamedInteger, kZero);
    Raw(e, key.unnamedSequence, kSequenceOfZero);
    // Written as an INTEGER even if it was read from [0]. A [0] that follows is then understood as
    // the key number.
    SmallUnsigned(e, 0x02, key.pinNumber);
    if (key.hasKeyNumber)
        SmallUnsigned(e, 0x80, key.keyNumber);
    Put(out, 0x30, e);
}

void EncodeCertificate(Bytes& out, const CProfileSEIS2::CertificateEntry& c)
{
    Bytes e;
    BmpLabel(e, c.label);
    Put(e, 0x30, c.subject);
    // A BIT STRING needs at least its unused-bits octet, so empty content cannot simply be wrapped
    // in a header.
    if (c.usageBits.empty())
        Raw(e, Bytes{}, kEmptyBits);
    else
        Put(e, 0x03, c.usageBits);
    Put(e, 0x51, c.path);
    Put(e, 0x04, c.keyIdentifier);
    Put(out, 0x30, e);
}

// tag { INTEGER count, SEQUENCE { entries } }
template <class Entry, class Encoder>
void EncodeList(Bytes& out, std::uint8_t tag, const Bytes& count, const std::vector<Entry>& entries, Encoder encode)
{
    Bytes body, list;
    for (const Entry& entry : entries)
        encode(body, entry);
    // The number read from the card is repeated, not counted anew. Changing an entry in place
    // keeps the number of entries the same.
    Raw(list, count, kZero);
    Put(list, 0x30, body);
    Put(out, tag, list);
}

// The certificate's subject name (content), key-usage bits and subject key
// identifier; false for bytes that are no certificate.
bool CertificateFields(const std::uint8_t* der, std::uint32_t length, Bytes& subject, Bytes& usage, Bytes& keyId)
{
    Tlv certificate, tbs;
    if (!First(der, length, DER_SEQUENCE, certificate))
        return false;
    Walk top(certificate);
    if (!top.Next(tbs) || tbs.tag != DER_SEQUENCE)
        return false;
    Walk w(tbs);
    Tlv t;
    if (!w.Next(t))
        return false;
    // The version is optional; when it is there, one more step leads to the serial number.
    if (t.tag == ContextC(0) && !w.Next(t))   // the version
        return false;
    // serial, signature algorithm, issuer, validity, subject
    Tlv fields[4];
    if (t.tag != DER_INTEGER || !w.Next(fields[0]) || !w.Next(fields[1]) || !w.Next(fields[2]) ||
        !w.Next(fields[3]) || fields[3].tag != DER_SEQUENCE)
        return false;
    subject.assign(fields[3].value, fields[3].value + fields[3].length);
    usage.clear();
    keyId.clear();
    bool usageSeen = false, keyIdSeen = false;
    // The public key and the other elements behind the subject are passed over; only [3], the
    // extensions, is opened.
    while (w.Next(t)) {
        if (t.tag != ContextC(3))
            continue;
        Walk outer(t);
        Tlv list, extension;
        if (!outer.Next(list) || list.tag != DER_SEQUENCE)
            return false;
        Walk l(list);
        while (l.Next(extension)) {
            Walk x(extension);
            Tlv oid, value;
            if (extension.tag != DER_SEQUENCE || !x.Next(oid) || oid.tag != DER_OID || !x.Next(value))
                return false;
            // The critical flag is left out when it has its default value, so the value may
            // directly follow the identifier.
            if (value.tag == DER_BOOLEAN && !x.Next(value))
                return false;
            if (value.tag != DER_OCTET_STRING)
                return false;
            static const std::uint8_t kKeyUsage[] = {0x55, 0x1D, 0x0F}, kKeyId[] = {0x55, 0x1D, 0x0E};
            const bool isUsage = oid.length == 3 && std::memcmp(oid.value, kKeyUsage, 3) == 0;
            const bool isKeyId = oid.length == 3 && std::memcmp(oid.value, kKeyId, 3) == 0;
            Tlv inner;
            if (isUsage && !usageSeen) {
                usageSeen = true;
                // The extension's value is itself DER inside the OCTET STRING, hence the second
                // decoding. At most 7 bits can be unused, and none when there is no data octet.
                if (!First(value.value, value.length, DER_BIT_STRING, inner) || inner.length < 1 ||
                    inner.value[0] > 7 || (inner.length == 1 && inner.value[0] != 0))
                    return false;
                // The BIT STRING's content with the unused bits of its last octet cleared.
                usage.assign(inner.value, inner.value + inner.length);
                // The content 05 A7 has five unused bits; the mask 0xE0 turns it into 05 A0. The
                // size test protects the unused-bits octet when it stands alone.
                if (usage.size() > 1)
                    usage.back() &= static_cast<std::uint8_t>(0xFF << inner.value[0]);
            } else if (isKeyId && !keyIdSeen) {
                keyIdSeen = true;
                if (!First(value.value, value.length, DER_OCTET_STRING, inner))
                    return false;
                keyId.assign(inner.value, inner.value + inner.length);
            }
        }
        if (l.bad)
            return false;
    }
    return !w.bad && !top.bad;
}

} // namespace

// Turns a PIN number into a single bit: 1 gives 0x01, 3 gives 0x04, 8 gives 0x80. Number 0 gives
// 0xFF, the value the serial-number object carries too, and numbers above 8 have no bit and give
// 0.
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

// Clears out first and may leave it partly filled when it returns false. Version, PINs and keys
// are required, certificates optional. The references of the keys stay empty; resolving them is
// left to Initialize or to copying them from an earlier directory.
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
    // The lists grow with the card's content; running out of memory is reported like content that
    // does not decode.
    try {
        if (!DecodeList(pins, out.pins, DecodePin, out.pinCount) ||
            !DecodeList(keys, out.keys, DecodeKey, out.keyCount))
            return false;
        if (w.Next(certificates)) {
            // Either tag is accepted, but EncodeDirectory writes [0].
            if (certificates.tag != ContextC(0) && certificates.tag != DER_SEQUENCE)
                return false;
            // An empty list counts as absent.
            if (certificates.length > 0) {
                if (!DecodeList(certificates, out.certificates, DecodeCertificate, out.certificateCount))
                    return false;
                out.hasCertificateList = true;
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return !w.bad && w.AtEnd();
}

// Tries the list form first and then the single reference. out is empty after a false result, and
// also after a true one when the list has no entries.
bool CProfileSEIS2::DecodeReferences(const std::uint8_t* data, std::uint32_t length, std::vector<Reference>& out)
{
    out.clear();
    Tlv top;
    if (!First(data, length, DER_SEQUENCE, top))
        return false;
    // The label's type belongs to the form: BMPString within a list, T61String for a single
    // reference. A location is a path of 1 to 16 bytes or a URL.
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
    // A single reference begins with a label and not an INTEGER, so ListBody turns it down and
    // control reaches the second form.
    if (ListBody(top, entries)) {
        Walk w(entries);
        Tlv r;
        while (w.Next(r)) {
            Reference ref;
            // One bad reference discards those before it, so a caller never gets a shortened list.
            if (out.size() >= kMaxEntries || !reference(r, ref, true)) {
                out.clear();
                break;
            }
            out.push_back(std::move(ref));
        }
        if (!w.bad && !out.empty())
            return true;
        // An empty out can also come from a discarded list; the zero length shows that there
        // really were no entries.
        if (!w.bad && w.AtEnd() && out.empty() && entries.length == 0)
            return true;
    }
    // Malformed bytes behind valid references can leave some in out, which must not mix with the
    // single form.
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

// The directory has to be decoded before the references, since its entries say where those are.
// One key whose references cannot be read or decoded makes the whole call fail with m_initialized
// not set.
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
        // The size decides: up to 16 bytes are the path of a file to read, more is decoded in
        // place. The shared buffer may be overwritten because the directory holds copies.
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

// Returns null when the mapped position lies behind the list. The pointer leads into m_directory
// and ends with the next replacement of that directory.
const CProfileSEIS2::PinEntry* CProfileSEIS2::m_Pin(std::uint8_t index) const
{
    const std::uint32_t position = MapPinIndex(index);
    return position < m_directory.pins.size() ? &m_directory.pins[position] : nullptr;
}

// Starts from 4 to 8 characters padded with zero bytes; the entry adds its flags and may replace
// the pad byte and the minimum, but not the maximum.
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
    // Calling with a null path asks for the length: the needed size comes back together with
    // CKR_BUFFER_TOO_SMALL.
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

// *index is the position in the key list and moves on only after success. CKR_DEVICE_ERROR marks
// the end.
CK_RV CProfileSEIS2::FindNextPrivateKey(ProfileObjectRecord* record, std::uint8_t* index)
{
    if (record == nullptr || index == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Cleared before the bounds test, so a record left over from the previous call does not keep
    // its length when the search ends.
    record->length = 0;
    if (*index >= m_directory.keys.size())
        return CKR_DEVICE_ERROR;
    const KeyEntry& key = m_directory.keys[*index];
    CK_RV rv = profile_record::Fill(record, key.keyPath.data(), static_cast<std::uint32_t>(key.keyPath.size()),
                                    key.id.data(), static_cast<std::uint32_t>(key.id.size()), key.label.c_str(),
                                    0x00B08000u + key.PinBit());
    if (rv != CKR_OK)
        return rv;
    // Key number 1 gives 0x8001. Without a key number the offset is 0 and the path alone addresses
    // the key.
    record->offset = key.hasKeyNumber ? 0x8000u + key.keyNumber : 0;
    ++*index;
    return CKR_OK;
}

// One index runs through two sources, the references of all keys and then the certificate list.
// With two keys holding 2 and 1 references, indexes 0 to 2 are references and index 3 is list
// entry 0. A URL does not advance the index, so the search stops at it.
CK_RV CProfileSEIS2::FindNextCertificate(ProfileObjectRecord* record, std::uint8_t* index)
{
    if (record == nullptr || index == nullptr)
        return CKR_ARGUMENTS_BAD;
    record->length = 0;
    std::uint32_t position = 0;
    for (const KeyEntry& key : m_directory.keys) {
        for (const Reference& ref : key.references) {
            // The increment also happens for references passed over, so after both loops position
            // is the total number of references.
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
    // Cannot wrap: had there been more references than *index, the loops would have returned at
    // one of them.
    const std::uint32_t entry = *index - position;
    if (entry >= m_directory.certificates.size())
        return CKR_GENERAL_ERROR;
    // A free entry ends the list.
    const CertificateEntry& c = m_directory.certificates[entry];
    if (c.free)
        return CKR_GENERAL_ERROR;
    // The path doubles as the id here, while a referenced certificate carries its key's id, which
    // links it to the private key.
    CK_RV rv = profile_record::Fill(record, c.path.data(), static_cast<std::uint32_t>(c.path.size()), c.path.data(),
                                    static_cast<std::uint32_t>(c.path.size()), c.label.c_str(), 0xFF);
    if (rv == CKR_OK)
        ++*index;
    return rv;
}

// Public keys are the certificates again, in the same order and with the same index, and differ in
// two flags only.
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

// Compares with the path of the key, not of a certificate, and the first equal key decides. With
// no match the call fails, but *usage is still set, to 0xFFFF.
CK_RV CProfileSEIS2::GetKeyUsage(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t,
                                 std::uint32_t* usage)
{
    if (usage == nullptr)
        return CKR_ARGUMENTS_BAD;
    for (const KeyEntry& key : m_directory.keys) {
        if (path == nullptr || key.keyPath.size() != pathLength ||
            std::memcmp(key.keyPath.data(), path, pathLength) != 0)
            continue;
        // Several bits add up: 0xA0 has 0x80 and 0x20 set and gives 0x3300 | 0x0C00 = 0x3F00.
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

// room is the space for the encoding alone; callers subtract the two zero bytes they append. out
// is empty whenever the result is false.
bool CProfileSEIS2::EncodeDirectory(const Directory& directory, std::uint32_t room, std::vector<std::uint8_t>& out)
{
    out.clear();
    try {
        Bytes certificates, pins, keys;
        if (directory.hasCertificateList)
            EncodeList(certificates, 0xA0, directory.certificateCount, directory.certificates, EncodeCertificate);
        EncodeList(pins, 0x30, directory.pinCount, directory.pins, EncodePin);
        EncodeList(keys, 0x30, directory.keyCount, directory.keys, EncodeKey);
        // The three lists share one work area of a file's largest size.
        if (certificates.size() + pins.size() + keys.size() > kWork)
            return false;
        // The version is written as 1, because DecodeDirectory checks the element but does not
        // keep its value.
        Bytes body = {0x02, 0x01, 0x01};
        body.insert(body.end(), pins.begin(), pins.end());
        body.insert(body.end(), keys.begin(), keys.end());
        body.insert(body.end(), certificates.begin(), certificates.end());
        Put(out, 0x30, body);
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
    // A second test is needed because version and outer header come on top of the three lists.
    if (out.size() > room) {
        out.clear();
        return false;
    }
    return true;
}

// Uses the first free entry and never adds one, since the path of the certificate file comes from
// the entry itself. The directory is changed only after all checks have passed; a full list gives
// CKR_DEVICE_MEMORY.
CK_RV CProfileSEIS2::FillCertificateEntry(Directory& directory, const std::uint8_t* label, std::uint32_t labelLength,
                                          const std::uint8_t* der, std::uint32_t derLength, std::size_t* entry)
{
    if (!directory.hasCertificateList)
        return CKR_DEVICE_ERROR;
    auto it = std::find_if(directory.certificates.begin(), directory.certificates.end(),
                           [](const CertificateEntry& c) { return c.free; });
    if (it == directory.certificates.end())
        return CKR_DEVICE_MEMORY;
    // Without a path there is no file the certificate could go into.
    if (it->path.empty())
        return CKR_DEVICE_ERROR;
    Bytes subject, usage, keyId;
    // An empty subject has to be refused, because the entry would be read back as free. A null
    // label is allowed if its length is 0.
    if (der == nullptr || derLength == 0 || (label == nullptr && labelLength != 0) ||
        !CertificateFields(der, derLength, subject, usage, keyId) || subject.empty())
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // The entry holds copies: nothing in it refers to the caller's buffers.
    it->label.assign(reinterpret_cast<const char*>(label), labelLength);
    it->subject = std::move(subject);
    it->usageBits = std::move(usage);
    it->keyIdentifier = std::move(keyId);
    it->free = false;
    if (entry != nullptr)
        *entry = static_cast<std::size_t>(it - directory.certificates.begin());
    return CKR_OK;
}

// After a failed directory write the card may hold the old or the new content. This takes over
// what the card really has, and falls back to the previous directory if that cannot be read or
// does not fit.
void CProfileSEIS2::m_Reread(const Directory& previous)
{
    std::vector<std::uint8_t> buffer(kWork);
    std::uint32_t n = kWork;
    Directory fresh;
    if (ReadFileById(kDirectoryFile, 0, buffer.data(), &n, 1, 0, nullptr, 0) == CKR_OK &&
        DecodeDirectory(buffer.data(), std::min(n, kWork), fresh) && fresh.keys.size() == previous.keys.size()) {
        // References are copied by position, which is why the number of keys has to be the same.
        for (std::size_t k = 0; k < fresh.keys.size(); ++k)
            fresh.keys[k].references = previous.keys[k].references;
        m_directory = std::move(fresh);
        return;
    }
    m_directory = previous;
}

// Reads the present content first so that it can be put back. The write's error is returned even
// if restoring worked, so callers follow a failure with m_Reread.
CK_RV CProfileSEIS2::m_WriteDirectory(const std::vector<std::uint8_t>& encoded, bool zeroBehindPrevious,
                                      std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength)
{
    std::vector<std::uint8_t> previous(kWork);
    std::uint32_t n = kWork;
    CK_RV rv = ReadFileById(kDirectoryFile, 0, previous.data(), &n, 1, 0, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    previous.resize(std::min(n, kWork));
    // The zero bytes keep the remains of a longer earlier directory apart from the new one.
    std::vector<std::uint8_t> value(encoded);
    value.push_back(0x00);
    value.push_back(0x00);
    rv = WriteFileById(kDirectoryFile, 0, value.data(), static_cast<std::uint32_t>(value.size()), index, pin,
                       pinLength);
    if (rv != CKR_OK) {
        // CreateCertificate asks for zero bytes behind the restored content too, DeleteCertificate
        // does not.
        if (zeroBehindPrevious) {
            previous.push_back(0x00);
            previous.push_back(0x00);
        }
        (void)WriteFileById(kDirectoryFile, 0, previous.data(), static_cast<std::uint32_t>(previous.size()), index,
                            pin, pinLength);
    }
    return rv;
}

// The certificate file is written before the directory. If the call fails in between, the entry on
// the card is still free and no entry names a certificate that was not stored.
CK_RV CProfileSEIS2::CreateCertificate(const std::uint8_t*, std::uint32_t, const std::uint8_t* label,
                                       std::uint32_t labelLength, const std::uint8_t* der, std::uint32_t derLength,
                                       std::uint8_t objectFlags, std::uint8_t index, const std::uint8_t* pin,
                                       std::uint32_t pinLength, std::uint8_t* path, std::uint32_t* pathLength,
                                       std::uint32_t* offset)
{
    // The list's certificates are public objects whose id is their path: a
    // private certificate cannot be kept here.
    if (objectFlags & object_flags::kObjectBytePrivate)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (der == nullptr || derLength == 0 || derLength > kWork - 2 || labelLength > 255)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // A full copy, resolved references included, to which each failure before the directory write
    // returns.
    const Directory previous = m_directory;
    std::size_t entry = 0;
    CK_RV rv = FillCertificateEntry(m_directory, label, labelLength, der, derLength, &entry);
    if (rv != CKR_OK) {
        m_directory = previous;
        return rv;
    }
    // A copy and not a reference, because m_directory is replaced further down while the path is
    // still needed.
    const std::vector<std::uint8_t> target = m_directory.certificates[entry].path;
    // Tells the caller the needed size before anything is written to the card.
    if (path != nullptr && pathLength != nullptr && *pathLength < target.size()) {
        *pathLength = static_cast<std::uint32_t>(target.size());
        m_directory = previous;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::vector<std::uint8_t> encoded;
    if (!EncodeDirectory(m_directory, kWork - 2, encoded)) {
        m_directory = previous;
        return CKR_DEVICE_ERROR;
    }
    // Proves before the first write that the new directory can be read back. The key count has to
    // match since the references are handed over by position.
    Directory decoded;
    if (!DecodeDirectory(encoded.data(), static_cast<std::uint32_t>(encoded.size()), decoded) ||
        decoded.keys.size() != previous.keys.size()) {
        m_directory = previous;
        return CKR_DEVICE_ERROR;
    }
    rv = WriteFile(target.data(), static_cast<std::uint32_t>(target.size()), 0, der, derLength, index, pin,
                   pinLength);
    if (rv != CKR_OK) {
        m_directory = previous;
        return rv;
    }
    // Written separately right behind the certificate and without looking at the result. With
    // derLength at most 4094 the two bytes end within 4096.
    const std::uint8_t end[2] = {0x00, 0x00};
    (void)WriteFile(target.data(), static_cast<std::uint32_t>(target.size()), derLength, end, 2, index, pin,
                    pinLength);
    rv = m_WriteDirectory(encoded, true, index, pin, pinLength);
    if (rv != CKR_OK) {
        m_Reread(previous);
        // CKR_DEVICE_ERROR from the directory write is passed on as CKR_DEVICE_MEMORY; other
        // errors keep their value.
        return rv == CKR_DEVICE_ERROR ? CKR_DEVICE_MEMORY : rv;
    }
    // Adopts the decoded form, so memory matches what a fresh read would give; the references have
    // to be moved over first because the assignment drops the old directory.
    for (std::size_t k = 0; k < decoded.keys.size(); ++k)
        decoded.keys[k].references = std::move(m_directory.keys[k].references);
    m_directory = std::move(decoded);
    if (path != nullptr && pathLength != nullptr) {
        std::memcpy(path, target.data(), target.size());
        *pathLength = static_cast<std::uint32_t>(target.size());
    }
    if (offset != nullptr)
        *offset = 0;
    return CKR_OK;
}

// Frees the entry in the list but leaves the certificate file itself untouched. The entry keeps
// its path, so CreateCertificate can fill it again.
CK_RV CProfileSEIS2::DeleteCertificate(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t,
                                       std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength)
{
    if (!m_directory.hasCertificateList)
        return CKR_DEVICE_ERROR;
    if (path == nullptr || pathLength == 0 || pathLength > kMaxPath)
        return CKR_GENERAL_ERROR;
    auto it = std::find_if(m_directory.certificates.begin(), m_directory.certificates.end(),
                           [&](const CertificateEntry& c) {
                               return c.path.size() == pathLength && std::memcmp(c.path.data(), path, pathLength) == 0;
                           });
    // Certificates reached through a key's references are not in the list.
    if (it == m_directory.certificates.end())
        return CKR_GENERAL_ERROR;
    // Copying leaves m_directory in place, so the iterator stays valid for the changes below.
    const Directory previous = m_directory;
    // Clearing the subject is what marks the entry as free on the card; the free flag exists in
    // memory only.
    it->label.clear();
    it->subject.clear();
    it->usageBits.clear();
    it->keyIdentifier.clear();
    it->free = true;
    std::vector<std::uint8_t> encoded;
    Directory decoded;
    // The same check as in CreateCertificate: a directory that cannot be encoded or read back is
    // not written.
    if (!EncodeDirectory(m_directory, kWork - 2, encoded) ||
        !DecodeDirectory(encoded.data(), static_cast<std::uint32_t>(encoded.size()), decoded) ||
        decoded.keys.size() != previous.keys.size()) {
        m_directory = previous;
        return CKR_DEVICE_ERROR;
    }
    CK_RV rv = m_WriteDirectory(encoded, false, index, pin, pinLength);
    // The card's state is uncertain after a failed write, so the directory is read again instead
    // of simply restoring the copy.
    if (rv != CKR_OK) {
        m_Reread(previous);
        return rv;
    }
    for (std::size_t k = 0; k < decoded.keys.size(); ++k)
        decoded.keys[k].references = std::move(m_directory.keys[k].references);
    m_directory = std::move(decoded);
    return CKR_OK;
}
