/*
 * Decodes the card's key-information file into seven fixed key records and answers object
 * searches, PIN questions, key usage, and certificate reads and writes from them. Initialize has
 * to succeed first, because it fills m_records; the second file it reads is only checked for form.
 * The certificate path joins the methods: the listing methods publish it as the object id, and
 * reading, usage queries, creation and deletion find their record by comparing the path they are
 * given. Reading a split certificate goes to the base class twice and joins the two parts.
 * Creation and deletion swap a file's content between a certificate and its bare public key.
 */
#include "server/profiles/ProfileSEIS1.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "CryptoLib/der.h"
#include "CryptoLib/x509.h"
#include "server/cards/CardRebuild.h"
#include "server/profiles/ProfileRecord.h"
#include "server/profiles/ProfileTlv.h"

namespace {

using namespace profile_tlv;

constexpr std::uint16_t kKeyInformation = 0x1001;
constexpr std::uint16_t kFileList = 0x1002;
// Size of each work buffer, and so the largest file content handled here; CreateCertificate
// accepts two bytes less to leave room for its zero bytes.
constexpr std::uint32_t kWork = 4096;
constexpr std::uint32_t kPublicFlag = 0x00400000;
constexpr char kApplication[] = "SEIS S1 v1.0";
// Indexed by record number, so the order has to follow the key-usage bits; m_Next hands the name
// out as the object's label.
const char* const kUsageNames[CProfileSEIS1::kRecords] = {
    "Digital Signature", "Non Repudiation", "Key Encipherment", "Data Encipherment",
    "Key Agreement",     "Key Cert Sign",   "CRL Sign"};

// Copies a path of 1 to 16 bytes. An empty one is refused, so a caller for which empty is legal
// has to test the length before calling.
bool PathValue(const Tlv& t, std::vector<std::uint8_t>& out)
{
    if (t.length == 0 || t.length > CProfileSEIS1::kMaxPath)
        return false;
    out.assign(t.value, t.value + t.length);
    return true;
}

// The size comparison comes first so that memcmp reads equally long areas, and n > 0 keeps an
// empty search path from matching a record whose path is empty.
bool SameBytes(const std::vector<std::uint8_t>& a, const std::uint8_t* b, std::uint32_t n)
{
    return a.size() == n && n > 0 && std::memcmp(a.data(), b, n) == 0;
}

} // namespace

// A record without a key path belongs to PIN 0. A key at path 00 12 uses PIN 1 even when its
// second-PIN marker is set, since there the marker picks the key and not the PIN; for other paths
// the marker selects PIN 2.
std::uint8_t CProfileSEIS1::KeyRecord::PinIndex() const
{
    if (keyPath.empty())
        return 0;
    const bool byReference = keyPath.size() == 2 && keyPath[0] == 0x00 && keyPath[1] == 0x12;
    return (byReference || !secondPin) ? 1 : 2;
}

// Two keys can share the path 00 12, and the marker tells them apart: 0x8000 without it, 0x8001
// with it. m_Next passes the value on in the record's offset.
std::uint32_t CProfileSEIS1::KeyRecord::KeyReference() const
{
    const bool byReference = keyPath.size() == 2 && keyPath[0] == 0x00 && keyPath[1] == 0x12;
    if (!byReference)
        return 0;
    return secondPin ? 0x8001 : 0x8000;
}

// Clears the records before parsing, so after a false result the earlier content is gone and some
// records may be partly filled. The tag number of each element chooses the record it fills, so the
// elements may come in any order and may leave gaps.
bool CProfileSEIS1::DecodeKeyInformation(const std::uint8_t* data, std::uint32_t length,
                                         KeyRecord (&records)[kRecords])
{
    for (KeyRecord& r : records)
        r = KeyRecord{};
    Tlv top;
    if (data == nullptr || !First(data, length, PrivateC(1), top))
        return false;
    Walk w(top.value, top.length);
    Tlv t;
    bool first = true;
    while (w.Next(t)) {
        // One INTEGER is tolerated, and only as the very first element; a later one fails the tag
        // test below.
        if (first && t.tag == DER_INTEGER) {
            first = false;
            continue;
        }
        first = false;
        // Element [3] fills records[3], for example. [7] is out of range, and a second [3] is
        // refused instead of overwriting the first.
        const std::uint32_t n = t.tag & DER_TAG_NUMBER_MASK;
        if ((t.tag & ~DER_TAG_NUMBER_MASK) != (DER_CLASS_CONTEXT | DER_CONSTRUCTED) || n >= kRecords ||
            records[n].present)
            return false;
        KeyRecord& r = records[n];
        r.present = true;
        Walk fields(t.value, t.length);
        Tlv f;
        // The application tag 17 has two meanings that only its position tells apart. In the order
        // 17, [1], 17 the first is the key path and the last the second-PIN marker; once [1] or
        // [2] has been seen, a 17 is a marker even if no key path came before.
        bool afterReference = false, keyPathSeen = false;
        while (fields.Next(f)) {
            if (f.tag == Application(0x2F)) {
                if (f.length == 0)
                    return false;
                r.hasPinFormat = true;
                r.pinFormat = f.value[0];
            } else if (f.tag == Application(17) && !keyPathSeen && !afterReference) {
                keyPathSeen = true;
                // An empty key path is legal and leaves keyPath empty, which PinIndex turns into
                // PIN 0.
                if (f.length > 0 && !PathValue(f, r.keyPath))
                    return false;
            } else if (f.tag == Application(17)) {
                // Only whether the marker has content matters, not the content; if it is repeated,
                // the last one decides.
                r.secondPin = f.length > 0;
            } else if (f.tag == ContextC(1)) {
                afterReference = true;
                Tlv choice;
                Walk alt(f.value, f.length);
                if (!alt.Next(choice))
                    return false;
                // The primitive [0] form names one file that holds the whole certificate.
                if (choice.tag == (DER_CLASS_CONTEXT | 0)) {
                    if (!PathValue(choice, r.certificatePath))
                        return false;
                } else if (choice.tag == ContextC(1)) {
                    // The constructed form names the template first and the card's own data
                    // second. The second becomes certificatePath, so listing, lookup and writing
                    // address the card's data and never the template.
                    Walk two(choice.value, choice.length);
                    Tlv a, b;
                    if (!two.Next(a) || !two.Next(b) || a.tag != Application(17) || b.tag != Application(17) ||
                        !PathValue(a, r.templatePath) || !PathValue(b, r.certificatePath))
                        return false;
                    r.split = true;
                } else {
                    return false;
                }
                r.hasCertificate = true;
            } else if (f.tag == ContextC(2)) {
                // The content of [2] is not looked at, but its presence still turns any later
                // application 17 into the marker.
                afterReference = true;
            } else {
                return false;
            }
        }
        // The loop ends both at the end of the data and at malformed bytes; only the bad flag
        // tells the two apart.
        if (fields.bad)
            return false;
    }
    return !w.bad;
}

// Keeps nothing of what it reads. It accepts lists tagged [0], [1] or [2] that hold application 18
// elements only, again with one optional leading INTEGER, and Initialize uses the result as a
// gate.
bool CProfileSEIS1::DecodeFileList(const std::uint8_t* data, std::uint32_t length)
{
    Tlv top;
    if (data == nullptr || !First(data, length, PrivateC(0), top))
        return false;
    Walk w(top.value, top.length);
    Tlv t;
    bool first = true;
    while (w.Next(t)) {
        if (first && t.tag == DER_INTEGER) {
            first = false;
            continue;
        }
        first = false;
        if (t.tag != ContextC(0) && t.tag != ContextC(1) && t.tag != ContextC(2))
            return false;
        Walk list(t.value, t.length);
        Tlv e;
        while (list.Next(e))
            if (e.tag != Application(18))
                return false;
        if (list.bad)
            return false;
    }
    return !w.bad;
}

CProfileSEIS1::CProfileSEIS1(CCard* card) : CProfile(card)
{
    m_version = {1, 0};
    m_profileType = ProfileType::Seis1;
}

// Both files have to be read and decoded before m_initialized is set; an error from either read is
// returned unchanged, while content that does not decode gives CKR_DEVICE_ERROR.
CK_RV CProfileSEIS1::Initialize()
{
    std::vector<std::uint8_t> buffer;
    try {
        buffer.resize(kWork);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    (void)GetSerialNumberPadded(buffer.data(), kWork);
    // On the way in n is the room in the buffer, on the way out the length of the content.
    std::uint32_t n = kWork;
    CK_RV rv = ReadFileById(kKeyInformation, 0, buffer.data(), &n, 1, 0, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    // The cap at kWork keeps the decoder inside the buffer even if a larger length is reported.
    if (!DecodeKeyInformation(buffer.data(), std::min(n, kWork), m_records))
        return CKR_DEVICE_ERROR;
    // The records own copies of their paths, so the buffer can be reused; n has to be set again
    // because the first read may have changed it.
    n = kWork;
    rv = ReadFileById(kFileList, 0, buffer.data(), &n, 1, 0, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    if (!DecodeFileList(buffer.data(), std::min(n, kWork)))
        return CKR_DEVICE_ERROR;
    m_initialized = true;
    return CKR_OK;
}

bool CProfileSEIS1::IsLoginRequired(std::uint8_t) { return true; }

// The security officer's values are fixed. Any other index starts from 4 to 8 characters and is
// refined by a key record that uses this PIN; an index no record uses still succeeds with those
// defaults.
CK_RV CProfileSEIS1::GetPinInfo(std::uint8_t index, PinInfo* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (index == pin_index::kSecurityOfficer) {
        *info = PinInfo{0, 24, 24, 0x31, 0x00};
        return CKR_OK;
    }
    std::uint32_t flags = pin_flags::kInitialized | pin_flags::kNeedsPadding;
    std::uint8_t minimum = 4, maximum = 8;
    for (const KeyRecord& r : m_records) {
        if (!r.present || r.PinIndex() != index || !r.hasPinFormat)
            continue;
        const std::uint8_t c = r.pinFormat;
        // With the top bit set the byte describes the PIN's lengths. 0xC0 gives a minimum of 4 + 2
        // * 0 = 4 and a maximum of 2 << 2 = 8; 0xC3 keeps the minimum, adds the digit and BCD
        // flags and doubles the maximum to 16.
        if (c & 0x80) {
            minimum = static_cast<std::uint8_t>(4 + 2 * ((c >> 3) & 3));
            maximum = static_cast<std::uint8_t>(2 << ((c >> 5) & 3));
            if (c & 0x02)
                flags |= pin_flags::kDigits;
            // BCD packs two digits into a byte, hence the doubled maximum. The largest possible
            // value is 16 * 2 = 32, so it fits the 8-bit variable.
            if (c & 0x01) {
                maximum = static_cast<std::uint8_t>(maximum * 2);
                flags |= pin_flags::kDigits | pin_flags::kBcd;
            }
        }
        // The first record with a format byte for this PIN decides, even when its top bit is clear
        // and the defaults stay.
        break;
    }
    *info = PinInfo{minimum, maximum, maximum, flags, 0x00};
    return CKR_OK;
}

// One record mapped to PIN 2 is enough for a count of 2. Otherwise the answer is 1, even when no
// record is present.
std::uint32_t CProfileSEIS1::GetPinCount()
{
    for (const KeyRecord& r : m_records)
        if (r.present && r.PinIndex() == 2)
            return 2;
    return 1;
}

// Serves the key, certificate and public-key searches. *index is the next record number to look
// at: the caller starts at 0 and passes it back, and after a hit it stands one past the returned
// record. If Fill fails it stays on the record, so the next call tries the same one again.
// CKR_DEVICE_ERROR also marks the end of the search.
CK_RV CProfileSEIS1::m_Next(ProfileObjectRecord* record, std::uint8_t* index, bool keys)
{
    if (record == nullptr || index == nullptr)
        return CKR_ARGUMENTS_BAD;
    while (*index < kRecords) {
        const std::uint32_t i = *index;
        const KeyRecord& r = m_records[i];
        // A record without a certificate has no id to list its key by: it is
        // passed over, and so are later records of an id already listed.
        bool skip = !r.present || !r.hasCertificate;
        // For certificates an equal path alone makes a duplicate. For keys addressed by reference
        // the reference has to be equal too: two records with one certificate path and the
        // references 0x8000 and 0x8001 give two private keys but a single certificate.
        for (std::uint32_t j = 0; j < i && !skip; ++j) {
            const KeyRecord& e = m_records[j];
            if (e.present && e.hasCertificate && e.certificatePath == r.certificatePath &&
                (!keys || r.KeyReference() == 0 || e.KeyReference() == r.KeyReference()))
                skip = true;
        }
        if (skip) {
            ++*index;
            continue;
        }
        // Decoded paths have at most 16 bytes, so the id is the complete path, and
        // CreateCertificate can find the record by it again.
        const std::uint32_t idLength = std::min<std::uint32_t>(static_cast<std::uint32_t>(r.certificatePath.size()), 32);
        CK_RV rv;
        if (keys)
            rv = profile_record::Fill(record, r.keyPath.data(), static_cast<std::uint32_t>(r.keyPath.size()),
                                      r.certificatePath.data(), idLength, kUsageNames[i], 0x00B08000u + r.PinIndex());
        else
            rv = profile_record::Fill(record, r.certificatePath.data(),
                                      static_cast<std::uint32_t>(r.certificatePath.size()), r.certificatePath.data(),
                                      idLength, kUsageNames[i], 0x4000u + r.PinIndex());
        if (rv != CKR_OK)
            return rv;
        // For a key the offset holds the key reference, not a position in a file; 0 means the path
        // alone addresses the key.
        if (keys)
            record->offset = r.KeyReference();
        ++*index;
        return CKR_OK;
    }
    return CKR_DEVICE_ERROR;
}

CK_RV CProfileSEIS1::FindNextPrivateKey(ProfileObjectRecord* record, std::uint8_t* index)
{
    return m_Next(record, index, true);
}

CK_RV CProfileSEIS1::FindNextCertificate(ProfileObjectRecord* record, std::uint8_t* index)
{
    return m_Next(record, index, false);
}

// A public key is listed as its certificate's record with one more flag, so it shares the
// certificate's path, id and duplicate rule.
CK_RV CProfileSEIS1::FindNextPublicKey(ProfileObjectRecord* record, std::uint8_t* index)
{
    CK_RV rv = m_Next(record, index, false);
    if (rv == CKR_OK)
        record->flags |= kPublicFlag;
    return rv;
}

// *index 0 is the serial number and 1 the conditional second object; any other value, or an unmet
// condition, ends the search with CKR_DEVICE_ERROR.
CK_RV CProfileSEIS1::FindNextDataObject(ProfileObjectRecord* record, std::uint8_t* index)
{
    if (record == nullptr || index == nullptr)
        return CKR_ARGUMENTS_BAD;
    const auto* app = reinterpret_cast<const std::uint8_t*>(kApplication);
    // The object id is the application name without its terminating zero, 12 bytes.
    if (*index == 0) {
        CK_RV rv = profile_record::Fill(record, kSerialNumberPath, 3, app, sizeof(kApplication) - 1,
                                        "Card Serial Number", 0xFF);
        if (rv == CKR_OK)
            ++*index;
        return rv;
    }
    // Without a certificate path in record 0 there is no file to name.
    const KeyRecord& first = m_records[0];
    if (*index == 1 && m_serialNumber.Length() == 0 && first.present && first.hasCertificate) {
        CK_RV rv = profile_record::Fill(record, first.certificatePath.data(),
                                        static_cast<std::uint32_t>(first.certificatePath.size()), app,
                                        sizeof(kApplication) - 1, "Encrypted PINs", 0xFF);
        if (rv == CKR_OK) {
            record->offset = 0x8001;
            ++*index;
        }
        return rv;
    }
    return CKR_DEVICE_ERROR;
}

// Several records can share one certificate, so their usages are combined: a path found in records
// 0 and 2 gives 0x3300 | 0x0C00 = 0x3F00. A path that matches nothing gives 0 and still CKR_OK.
CK_RV CProfileSEIS1::GetKeyUsage(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t,
                                 std::uint32_t* usage)
{
    if (usage == nullptr)
        return CKR_ARGUMENTS_BAD;
    static constexpr std::uint32_t kUsage[kRecords] = {0x3300, 0x0040, 0x0C00, 0xC000, 0x0C00, 0x3300, 0x3300};
    *usage = 0;
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        const KeyRecord& r = m_records[i];
        if (r.present && r.hasCertificate && path != nullptr && SameBytes(r.certificatePath, path, pathLength))
            *usage |= kUsage[i];
    }
    return CKR_OK;
}

// Returns the first match when several records share the path. The pointer leads into m_records,
// so it must not be kept across another Initialize.
const CProfileSEIS1::KeyRecord* CProfileSEIS1::m_ByCertificatePath(const std::uint8_t* path,
                                                                    std::uint32_t length) const
{
    for (const KeyRecord& r : m_records)
        if (r.present && r.hasCertificate && path != nullptr && SameBytes(r.certificatePath, path, length))
            return &r;
    return nullptr;
}

// Paths that belong to no split certificate get the base class's result untouched.
CK_RV CProfileSEIS1::ReadFile(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                              std::uint8_t* buffer, std::uint32_t* length, std::uint32_t objectCount,
                              std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength)
{
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Saved before the read, because *length then becomes the number of bytes read, while the
    // joined certificate has to be measured against the caller's original room.
    const std::uint32_t room = *length;
    CK_RV rv = CProfile::ReadFile(path, pathLength, offset, buffer, length, objectCount, index, pin, pinLength);
    if (rv != CKR_OK)
        return rv;
    const KeyRecord* split = m_ByCertificatePath(path, pathLength);
    if (split == nullptr || !split->split)
        return CKR_OK;
    std::vector<std::uint8_t> templ, joined;
    try {
        templ.resize(kWork);
        joined.resize(kWork);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    std::uint32_t n = kWork;
    // Calls the base class directly, so the template is taken as it is stored and never goes
    // through the joining step itself.
    rv = CProfile::ReadFile(split->templatePath.data(), static_cast<std::uint32_t>(split->templatePath.size()), 0,
                            templ.data(), &n, 1, 0, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    std::uint32_t joinedLength = kWork;
    // Joined in a separate buffer, since the caller's buffer still holds the card data being read;
    // it is overwritten only once the result is known to fit.
    rv = BuildSeisCertificate(templ.data(), n, buffer, *length, joined.data(), &joinedLength);
    if (rv != CKR_OK)
        return rv;
    if (joinedLength > room)
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, joined.data(), joinedLength);
    *length = joinedLength;
    return CKR_OK;
}

// Writes only into the file of an existing record, chosen by the id. The file must not hold a
// certificate yet, and its content must contain the modulus of the new certificate, which ties the
// certificate to the key it is stored for.
CK_RV CProfileSEIS1::CreateCertificate(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t*,
                                       std::uint32_t, const std::uint8_t* der, std::uint32_t derLength,
                                       std::uint8_t, std::uint8_t index, const std::uint8_t* pin,
                                       std::uint32_t pinLength, std::uint8_t* path, std::uint32_t* pathLength,
                                       std::uint32_t* offset)
{
    const KeyRecord* r = m_ByCertificatePath(id, idLength);
    if (r == nullptr || der == nullptr || derLength == 0 || derLength > kWork - 2)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const std::vector<std::uint8_t>& target = r->certificatePath;
    // Settled before the card is touched, so a path buffer that is too small ends the call with
    // nothing written.
    if (path != nullptr && pathLength != nullptr) {
        if (*pathLength < target.size())
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(path, target.data(), target.size());
        *pathLength = static_cast<std::uint32_t>(target.size());
    }
    if (offset != nullptr)
        *offset = 0;
    // Serves twice: for the checks below, and as the content to put back if the write fails. The
    // read goes through this class's ReadFile, so a split certificate is seen joined.
    std::vector<std::uint8_t> current(kWork);
    std::uint32_t n = kWork;
    CK_RV rv = ReadFile(target.data(), static_cast<std::uint32_t>(target.size()), 0, current.data(), &n, 1, 0,
                        nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    current.resize(std::min(n, kWork));

    // Only into a file that holds the key's public key rather than a certificate.
    DerTbsCertificate tbs;
    DerArea area;
    // A positive result means a certificate is already there; DeleteCertificate has to turn it
    // back into a public key first.
    if (x509DecodeCertificate(&tbs, &area, current.data(), current.size(), kX509First) > 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    DerTbsCertificate fresh;
    DerArea freshArea;
    DerRsaPublicKey key;
    X509KeyAreas keyAreas;
    if (x509DecodeCertificate(&fresh, &freshArea, der, derLength, kX509Whole) <= 0 ||
        x509RsaPublicKey(&key, &keyAreas, fresh.subjectPublicKeyInfo, kX509SpkiContents | kX509Spki) != 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // The search looks for the raw modulus bytes anywhere in the file, so the structure around the
    // public key does not matter. An empty modulus has to be refused separately, because an empty
    // pattern would be found in any content.
    const DerSlot modulus = x509Unsigned(key.modulus);
    if (modulus.len == 0 ||
        std::search(current.begin(), current.end(), modulus.ptr, modulus.ptr + modulus.len) == current.end())
        return CKR_ATTRIBUTE_VALUE_INVALID;

    // The two zero bytes separate the certificate from whatever a longer earlier content left
    // behind it in the file.
    std::vector<std::uint8_t> value(der, der + derLength);
    value.push_back(0x00);
    value.push_back(0x00);
    rv = WriteFile(target.data(), static_cast<std::uint32_t>(target.size()), 0, value.data(),
                   static_cast<std::uint32_t>(value.size()), index, pin, pinLength);
    // Tries to restore the old content. Its own result is dropped so that the caller sees the
    // error of the first write.
    if (rv != CKR_OK && !current.empty())
        (void)WriteFile(target.data(), static_cast<std::uint32_t>(target.size()), 0, current.data(),
                        static_cast<std::uint32_t>(current.size()), index, pin, pinLength);
    return rv;
}

// Replaces the certificate by its public-key element instead of clearing the file, because
// CreateCertificate needs the modulus there to accept a certificate again.
CK_RV CProfileSEIS1::DeleteCertificate(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t,
                                       std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength)
{
    if (pathLength > kMaxPath)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const KeyRecord* r = m_ByCertificatePath(path, pathLength);
    if (r == nullptr)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    std::vector<std::uint8_t> current(kWork);
    std::uint32_t n = kWork;
    CK_RV rv = ReadFile(path, pathLength, 0, current.data(), &n, 1, 0, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    current.resize(std::min(n, kWork));
    DerTbsCertificate tbs;
    DerArea area;
    DerSlot spki;
    // Here the file has to hold a certificate, the opposite of the condition in CreateCertificate,
    // since the public key that stays behind is taken from it.
    if (x509DecodeCertificate(&tbs, &area, current.data(), current.size(), kX509First) <= 0 ||
        x509ElementInPlace(&spki, tbs.subjectPublicKeyInfo, current.data(), current.size()) != 0)
        return CKR_DEVICE_ERROR;
    // A copy, so that current remains the complete old content for the restoring write below.
    std::vector<std::uint8_t> value(spki.ptr, spki.ptr + spki.len);
    value.push_back(0x00);
    value.push_back(0x00);
    rv = WriteFile(path, pathLength, 0, value.data(), static_cast<std::uint32_t>(value.size()), index, pin, pinLength);
    if (rv != CKR_OK)
        (void)WriteFile(path, pathLength, 0, current.data(), static_cast<std::uint32_t>(current.size()), index, pin,
                        pinLength);
    return rv;
}
