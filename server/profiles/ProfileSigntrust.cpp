/*
 * Serves two signature cards whose keys and certificates sit in fixed tables instead of being
 * looked up in a directory on the card. Shared code walks the table given to the constructor,
 * reads the serial number and composes token labels; each subclass adds its own PIN paths,
 * references, lengths and tries. A search is driven by the caller's index, which starts at 0 and
 * moves on by one for each record delivered. Both cards have PINs 1 and 2, but in opposite roles:
 * the signature PIN is 2 on Signtrust and 1 on HypoVereinsbank.
 */
#include "server/profiles/ProfileSigntrust.h"

#include <cstdio>
#include <cstring>

#include "server/cards/Card.h"

namespace {

using profile_record::Row;

constexpr std::uint8_t kSerialFile[4] = {0x3F, 0x00, 0x2F, 0x02};
constexpr std::uint32_t kSerialRead = 12;
constexpr std::uint32_t kPrivate = 0x8000;
// Public keys are delivered from the certificate rows, so this bit is what sets such a record's
// flags apart from those of the certificate itself.
constexpr std::uint32_t kPublicFlag = 0x00400000;

const CProfileSignatureCard::Layout kSigntrust = {
    "Signtrust",
    {"basic", "signature"},
    {
        {{0x3F, 0x00, 0x80, 0x00, 0xDF, 0x01, 0x53, 0x31}, 8, {0x01}, 1, "CH.DS", kPrivate | 0x02},
        {{0x3F, 0x00, 0x80, 0x00, 0x82, 0x00, 0x82, 0x10}, 8, {0x02}, 1, "CH.KE", kPrivate | 0x01},
        {{0x3F, 0x00, 0x80, 0x00, 0x83, 0x00, 0x83, 0x10}, 8, {0x03}, 1, "CH.AUT", kPrivate | 0x01},
    },
    {
        {{0x3F, 0x00, 0x80, 0x00, 0xDF, 0x01, 0xC0, 0x00}, 8, {0x01}, 1, "CH.DS", 0x02},
        {{0x3F, 0x00, 0x80, 0x00, 0x82, 0x00, 0x82, 0x20}, 8, {0x02}, 1, "CH.KE", 0x01},
        {{0x3F, 0x00, 0x80, 0x00, 0x83, 0x00, 0x83, 0x20}, 8, {0x03}, 1, "CH.AUT", 0x01},
        {{0x3F, 0x00, 0x80, 0x00, 0xDF, 0x01, 0xC0, 0x0E}, 8, {0x04}, 1, "CA.DS", 0xFF},
        {},
    },
    4,
    8,
};

// The PIN bits are swapped against the Signtrust table because PIN 1 is the signature PIN here, so
// CH.DS carries 0x01. All five certificate rows are in use, the last two without a private key.
const CProfileSignatureCard::Layout kHvb = {
    "HypoVereinsbank",
    {"signature", "basic"},
    {
        {{0x0F, 0x04}, 2, {0x01}, 1, "CH.DS", kPrivate | 0x01},
        {{0x0F, 0x03}, 2, {0x02}, 1, "CH.KE", kPrivate | 0x02},
        {{0x0F, 0x02}, 2, {0x03}, 1, "CH.AUT", kPrivate | 0x02},
    },
    {
        {{0xC0, 0x00}, 2, {0x01}, 1, "CH.DS", 0x01},
        {{0xC2, 0x00}, 2, {0x02}, 1, "CH.KE", 0x02},
        {{0xC5, 0x00}, 2, {0x03}, 1, "CH.AUT", 0x02},
        {{0xC6, 0x08}, 2, {0x04}, 1, "CA.CS.DS", 0xFF},
        {{0xC7, 0x08}, 2, {0x05}, 1, "CA.CS.AUT.KE", 0xFF},
    },
    5,
    2,
};

CK_RV PutPath(const std::uint8_t* bytes, std::uint32_t n, std::uint8_t* path, std::uint32_t* length)
{
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    // A null path serves as a size query: the caller gets the needed length together with
    // CKR_BUFFER_TOO_SMALL, not CKR_OK, and can call again with a large enough buffer.
    if (path == nullptr || *length < n) {
        *length = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(path, bytes, n);
    *length = n;
    return CKR_OK;
}

} // namespace

// ---- shared ----

CK_RV CProfileSignatureCard::GetSerialNumber(std::uint8_t* buffer, std::uint32_t* length)
{
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::uint8_t data[kSerialRead] = {};
    std::uint32_t n = sizeof(data);
    CK_RV rv = ReadFile(kSerialFile, sizeof(kSerialFile), 0, data, &n, 0, 0, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    // The count comes back from the read, so it is checked against the buffer before it is used to
    // work out how many digits to unpack.
    if (n > sizeof(data))
        return CKR_DEVICE_ERROR;
    // Tag and length first, then packed decimal digits up to a nibble above 9.
    std::uint8_t digits[2 * kSerialRead];
    // The test for more than 2 bytes keeps the unsigned n - 2 from wrapping. A full read of 12
    // bytes leaves 10 bytes, at most 20 digits, which fit the 24-byte array; a read of 2 bytes or
    // fewer gives an empty number.
    const std::uint32_t count = n > 2 ? UnpackDigits(data + 2, 2 * (n - 2), digits) : 0;
    if (buffer == nullptr || *length < count)
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, digits, count);
    *length = count;
    // The caller's buffer is already filled here, so a failure to keep the number in the profile
    // is reported although the digits were delivered.
    return m_serialNumber.Assign(digits, count);
}

bool CProfileSignatureCard::IsLoginRequired(std::uint8_t) { return true; }

std::uint32_t CProfileSignatureCard::GetPinCount() { return 2; }

// One step of a search over a fixed table. The index advances only after a record was filled, so a
// failed step can be repeated with the same index. With four rows, indexes 0 to 3 deliver and 4
// ends the search with CKR_DEVICE_ERROR.
CK_RV CProfileSignatureCard::m_NextKeyOrCertificate(ProfileObjectRecord* record, std::uint8_t* index,
                                                    const profile_record::Row* rows, std::uint32_t count,
                                                    std::uint32_t extraFlags)
{
    if (record == nullptr || index == nullptr)
        return CKR_ARGUMENTS_BAD;
    record->offset = 0;
    record->length = 0;
    if (*index >= count)
        return CKR_DEVICE_ERROR;
    CK_RV rv = profile_record::Fill(record, rows[*index]);
    if (rv != CKR_OK)
        return rv;
    // Added after the row has been filled in, so that the extra bits join the flags of the row.
    record->flags |= extraFlags;
    ++*index;
    return CKR_OK;
}

CK_RV CProfileSignatureCard::FindNextPrivateKey(ProfileObjectRecord* record, std::uint8_t* index)
{
    // The 3 must match the number of key rows, which is the same in both layouts.
    return m_NextKeyOrCertificate(record, index, m_layout.keys, 3, 0);
}

CK_RV CProfileSignatureCard::FindNextPublicKey(ProfileObjectRecord* record, std::uint8_t* index)
{
    // The certificate authority rows are delivered as public keys too, so this search can return
    // more entries than the one for private keys.
    return m_NextKeyOrCertificate(record, index, m_layout.certificates, m_layout.certificateCount, kPublicFlag);
}

CK_RV CProfileSignatureCard::FindNextCertificate(ProfileObjectRecord* record, std::uint8_t* index)
{
    return m_NextKeyOrCertificate(record, index, m_layout.certificates, m_layout.certificateCount, 0);
}

// There is a single data object, the serial number, so index 0 delivers it and any other index
// ends the search. The card name, without its terminating zero, takes the place of the id that the
// table rows carry.
CK_RV CProfileSignatureCard::FindNextDataObject(ProfileObjectRecord* record, std::uint8_t* index)
{
    if (record == nullptr || index == nullptr)
        return CKR_ARGUMENTS_BAD;
    record->offset = 0;
    record->length = 0;
    if (*index != 0)
        return CKR_DEVICE_ERROR;
    CK_RV rv = profile_record::Fill(record, kSerialNumberPath, sizeof(kSerialNumberPath),
                                    reinterpret_cast<const std::uint8_t*>(m_layout.name),
                                    static_cast<std::uint32_t>(std::strlen(m_layout.name)), "Card Serial Number", 0xFF);
    if (rv != CKR_OK)
        return rv;
    ++*index;
    return CKR_OK;
}

// The buffer must also hold the terminating zero, but the length handed back leaves it out:
// "Signtrust (basic)" needs 18 bytes and reports 17.
CK_RV CProfileSignatureCard::PutLabel(const char* pinName, std::uint8_t* buffer, std::uint32_t* length) const
{
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    char text[64];
    // Both names together must stay below 64 characters with the punctuation, since snprintf
    // returns the untruncated length and the copy below relies on it. The longest at present,
    // "HypoVereinsbank (signature)", has 27.
    int n = std::snprintf(text, sizeof(text), "%s (%s)", m_layout.name, pinName);
    if (n < 0 || static_cast<std::uint32_t>(n) + 1 > *length || buffer == nullptr)
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, text, static_cast<std::size_t>(n) + 1);
    *length = static_cast<std::uint32_t>(n);
    return CKR_OK;
}

// ---- Signtrust ----

CProfileSigntrust::CProfileSigntrust(CCard* card) : CProfileSignatureCard(card, kSigntrust)
{
    m_version = {1, 5};
    m_profileType = ProfileType::Signtrust;
}

// Neither the outcome nor the content of the read is used, so a card on which it fails is still
// marked as initialized.
CK_RV CProfileSigntrust::Initialize()
{
    static constexpr std::uint8_t kFile[2] = {0x1F, 0x00};
    std::uint8_t data[256];
    std::uint32_t n = sizeof(data);
    (void)ReadFile(kFile, sizeof(kFile), 0, data, &n, 1, 0, nullptr, 0);
    m_initialized = true;
    return CKR_OK;
}

CK_RV CProfileSigntrust::GetTokenLabel(std::uint8_t index, std::uint8_t* buffer, std::uint32_t* length)
{
    // Must come before the lookup, because index - 1 is used directly as the array position.
    if (index != 1 && index != 2)
        return CKR_DEVICE_ERROR;
    return PutLabel(m_layout.pinNames[index - 1], buffer, length);
}

std::uint8_t CProfileSigntrust::GetPinTriesLeft(std::uint8_t index) { return index == 1 ? m_tries[0] : m_tries[1]; }

CK_RV CProfileSigntrust::GetPinInfo(std::uint8_t, PinInfo* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    *info = PinInfo{6, 8, 0, pin_flags::kInitialized | pin_flags::kUnblockDisabled, 0x00};
    return CKR_OK;
}

// PIN 1 is held in two directories, 8200 and 8300. Callers get 8200 except while SetPin runs its
// first step, when m_firstStep turns the answer to 8300.
CK_RV CProfileSigntrust::GetPinPath(std::uint8_t index, std::uint8_t* path, std::uint32_t* length)
{
    static constexpr std::uint8_t kBasic[6] = {0x3F, 0x00, 0x80, 0x00, 0x82, 0x00};
    static constexpr std::uint8_t kBasicFirst[6] = {0x3F, 0x00, 0x80, 0x00, 0x83, 0x00};
    static constexpr std::uint8_t kSignature[6] = {0x3F, 0x00, 0x80, 0x00, 0xDF, 0x01};
    if (index == 1)
        return PutPath(m_firstStep ? kBasicFirst : kBasic, 6, path, length);
    if (index == 2)
        return PutPath(kSignature, 6, path, length);
    return CKR_DEVICE_ERROR;
}

CK_RV CProfileSigntrust::GetPinReference(std::uint8_t, std::uint8_t* reference)
{
    if (reference == nullptr)
        return CKR_ARGUMENTS_BAD;
    *reference = 0x81;
    return CKR_OK;
}

// Changing PIN 1 takes two passes through the base class, first for the copy in 8300 and then for
// the one in 8200. Both passes present the old PIN, because the second copy still has it after the
// first was changed. PIN 2 has one place and needs one pass.
CK_RV CProfileSigntrust::SetPin(std::uint8_t index, const std::uint8_t* oldPin, std::uint32_t oldLength,
                                const std::uint8_t* newPin, std::uint32_t newLength)
{
    if (index != 1)
        return CProfile::SetPin(index, oldPin, oldLength, newPin, newLength);
    m_firstStep = true;
    CK_RV rv = CProfile::SetPin(index, oldPin, oldLength, newPin, newLength);
    // Reset before the result is looked at, so that a failed first step does not leave later PIN 1
    // operations pointing at 8300.
    m_firstStep = false;
    if (rv != CKR_OK)
        return rv;
    // When this step fails, the PIN has been changed in 3F00 8000 8300 only.
    return CProfile::SetPin(index, oldPin, oldLength, newPin, newLength);
}

// ---- HypoVereinsbank ----

CProfileHVB::CProfileHVB(CCard* card) : CProfileSignatureCard(card, kHvb)
{
    m_version = {1, 0};
    m_profileType = ProfileType::Zka;
}

CK_RV CProfileHVB::Initialize()
{
    m_initialized = true;
    return CKR_OK;
}

// Any index other than 1 gets the label of PIN 2, where the Signtrust profile refuses an index
// outside 1 and 2.
CK_RV CProfileHVB::GetTokenLabel(std::uint8_t index, std::uint8_t* buffer, std::uint32_t* length)
{
    return PutLabel(m_layout.pinNames[index == 1 ? 0 : 1], buffer, length);
}

// The counters are fetched from the card on first use, not in Initialize, and answered from
// m_tries afterwards.
std::uint8_t CProfileHVB::GetPinTriesLeft(std::uint8_t index)
{
    if (!m_triesRead && m_card != nullptr) {
        // Set before the reads, so a counter that cannot be read is not tried again on each call.
        // Without a card the flag stays clear and a later call can still read.
        m_triesRead = true;
        // This value stands for each counter whose select or read fails below; one failing does
        // not keep the other from being read.
        m_tries[0] = m_tries[1] = 3;
        // Record 1 of 0016 in the application counts PIN 2, record 3 of 3F00/0016 PIN 1;
        // the second byte is the tries left.
        static constexpr std::uint8_t kApplicationCounters[2] = {0x00, 0x16};
        static constexpr std::uint8_t kCardCounters[4] = {0x3F, 0x00, 0x00, 0x16};
        struct Counter {
            const std::uint8_t* path;
            std::uint32_t pathLength;
            std::uint8_t record;
            std::uint8_t* tries;
        } counters[] = {{kApplicationCounters, 2, 0x01, &m_tries[1]}, {kCardCounters, 4, 0x03, &m_tries[0]}};
        for (const Counter& c : counters) {
            if (m_card->SelectRelative(c.path, c.pathLength) != CKR_OK)
                continue;
            // READ RECORD on the file just selected: the third byte is the record number, and 04
            // in the fourth says that it is to be taken as one.
            const std::uint8_t apdu[5] = {0x00, 0xB2, c.record, 0x04, 0x00};
            std::uint8_t answer[2] = {};
            std::uint32_t n = sizeof(answer);
            std::uint16_t sw = 0;
            // The count is taken over only from a complete answer with status 9000; bytes 03 02,
            // for example, give 2 tries left.
            if (m_card->Exchange(apdu, sizeof(apdu), answer, &n, &sw, 500) == CKR_OK && sw == 0x9000 && n >= 2)
                *c.tries = answer[1];
        }
    }
    return index == 1 ? m_tries[0] : m_tries[1];
}

CK_RV CProfileHVB::GetPinInfo(std::uint8_t index, PinInfo* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    // PIN 1 differs from the rest in form as well as length: up to 12 digits, BCD coded and padded
    // with FF, against up to 8 characters padded with 00.
    if (index == 1)
        *info = PinInfo{6, 12, 8, pin_flags::kBcd | pin_flags::kDigits | 0x38, 0xFF};
    else
        // PIN 2; any other index (the security officer's, which this card
        // does not have) reports the same lengths and pad character.
        *info = PinInfo{6, 8, 8, 0x38, 0x00};
    return CKR_OK;
}

// The path of PIN 1 has no leading 3F00, while that of PIN 2 starts at the master file; the
// lengths differ accordingly, 2 and 4 bytes.
CK_RV CProfileHVB::GetPinPath(std::uint8_t index, std::uint8_t* path, std::uint32_t* length)
{
    static constexpr std::uint8_t kPin1[2] = {0x00, 0x12};
    static constexpr std::uint8_t kPin2[4] = {0x3F, 0x00, 0x00, 0x12};
    if (index == 1)
        return PutPath(kPin1, 2, path, length);
    if (index == 2)
        return PutPath(kPin2, 4, path, length);
    return CKR_DEVICE_ERROR;
}

CK_RV CProfileHVB::GetPinReference(std::uint8_t index, std::uint8_t* reference)
{
    if (reference == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (index == 1)
        *reference = 0x81;
    else if (index == 2)
        *reference = 0x03;
    return CKR_OK;
}
