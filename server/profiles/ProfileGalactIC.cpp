/*
 * Drives a smart card whose objects lie at fixed file ids and lists them from the built-in tables
 * below. Initialize comes first: it loads the card state into m_state, which the Find functions
 * and WriteDataObject compare with the codes in m_states, and sets the serial number under which
 * files are cached. ReadFileById chooses between cache and card, settles the expected size and
 * trims certificates. File writes go through WriteFileById, which refreshes the cache, while a
 * state change is a command of its own, confirmed by reading the state back. Signatures and failed
 * logins reload m_state too.
 */
#include "server/profiles/ProfileGalactIC.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "CryptoLib/der.h"
#include "CryptoLib/objectid.h"
#include "CryptoLib/pkcs7.h"
#include "platform/SecureMemory.h"
#include "CryptoLib/x509.h"
#include "server/cards/Card.h"
#include "server/core/CardCache.h"
#include "server/profiles/ProfileRecord.h"

namespace {

constexpr std::uint16_t kCardNumber = 0x4100;
constexpr std::uint16_t kIssuerName = 0x4140;
constexpr std::uint16_t kProductName = 0x4141;
constexpr std::uint16_t kCardState = 0x4400;
constexpr std::uint16_t kTriesLeft = 0x4430;
constexpr std::uint16_t kPinMinimum = 0x5001;
constexpr std::uint16_t kPinMaximum = 0x5002;
constexpr std::uint32_t kRereadFlag = 0x2000;
constexpr std::uint32_t kPublicFlag = 0x00400000;
constexpr CK_MECHANISM_TYPE kVendorMechanism = 0x80516172;
constexpr std::uint32_t kStateTimeout = 20000;

struct FileSize {
    std::uint16_t id;
    std::uint32_t size;
};
// ReadFileById asks the card for just this many bytes, however large the caller's buffer is, and
// refuses a smaller buffer. A file that is absent here is read up to the size of the caller's
// buffer.
constexpr FileSize kFileSizes[] = {
    {0x4100, 16}, {0x4110, 1},  {0x4111, 1},  {0x4112, 1}, {0x4120, 1},  {0x4130, 4},  {0x4140, 16},
    {0x4141, 32}, {0x4200, 4},  {0x4201, 128}, {0x4202, 4}, {0x4203, 128}, {0x4400, 1}, {0x4410, 4},
    {0x4411, 4},  {0x4412, 4},  {0x4420, 4},  {0x4430, 1}, {0x5000, 1},  {0x5001, 1},  {0x5002, 1},
    {0x9F7F, 42},
};
// Files that change on their own: never served from the cache.
constexpr std::uint16_t kChanging[] = {0x4400, 0x4410, 0x4411, 0x4412, 0x4430};
// ReadFileById cuts what it reads from these files down to the length their TLV header states.
// None of them is in kFileSizes, so such a read is sized by the caller's buffer.
constexpr std::uint16_t kCertificateFiles[] = {0x4300, 0x4301, 0x4310, 0x4320, 0x4311, 0x4321};

// A result of 0 means that the size is not known, not that the file is empty; ReadFileById then
// uses the caller's room instead.
std::uint32_t TableSize(std::uint16_t id)
{
    for (const FileSize& f : kFileSizes)
        if (f.id == id)
            return f.size;
    return 0;
}

template <std::size_t N>
bool In(const std::uint16_t (&list)[N], std::uint16_t id)
{
    return std::find(std::begin(list), std::end(list), id) != std::end(list);
}

// Splits the id high byte first, the form used in object paths and cache keys: 0x4301 becomes 43
// 01. The caller provides at least two bytes. ReadFile does the reverse.
void Path(std::uint16_t id, std::uint8_t* path)
{
    path[0] = static_cast<std::uint8_t>(id >> 8);
    path[1] = static_cast<std::uint8_t>(id);
}

struct Entry {
    std::uint8_t path[3];
    std::uint8_t pathLength;
    // Ties a key to its certificate: 0x10 and 0x20 stand in both tables, and CreateCertificate
    // picks the file by the same values. Data objects leave it 0, since Report puts the
    // application name in its place.
    std::uint8_t id;
    const char* label;
    std::uint32_t flags;
    // Size in bytes told to the caller, or 0 where the table does not fix it, as for certificates
    // and the serial number.
    std::uint32_t length;
};

const Entry kKeys[] = {
    {{0x43, 0x00}, 2, 0x10, "Utility Signature", 0x100000 + 1, 0},
    {{0x43, 0x01}, 2, 0x20, "Identity Signature", 0x00B08002, 0},
};
// The order counts, because FindNextCertificate cuts the table by position: the two certificates
// of the signature keys must stay in front of the four CA certificates, which are listed in later
// states alone.
const Entry kCertificates[] = {
    {{0x43, 0x00}, 2, 0x10, "Utility Signature", 1, 0},  {{0x43, 0x01}, 2, 0x20, "Identity Signature", 2, 0},
    {{0x43, 0x10}, 2, 0x11, "CA Certificate", 1, 0},     {{0x43, 0x20}, 2, 0x12, "CA Certificate", 1, 0},
    {{0x43, 0x11}, 2, 0x21, "CA Certificate", 2, 0},     {{0x43, 0x21}, 2, 0x22, "CA Certificate", 2, 0},
};
// The order counts here too: outside the states T(4) to T(6) FindNextDataObject stops after the
// first two rows. Its count of 15 has to follow the number of rows.
const Entry kDataObjects[] = {
    {{0x44, 0x00}, 2, 0, "Card State", 0xFF | kRereadFlag, 1},
    {{0xFF, 0xFF, 0xFF}, 3, 0, "Card Serial Number", 0xFF, 0},
    {{0x44, 0x10}, 2, 0, "Utility Transaction Counter", 0xFF | kRereadFlag, 4},
    {{0x44, 0x11}, 2, 0, "Identity Transaction Counter", 0xFF | kRereadFlag, 4},
    {{0x44, 0x12}, 2, 0, "CSSD_Counter", 0xFF | kRereadFlag, 4},
    {{0x44, 0x20}, 2, 0, "Cardholder Verification Results", 0xFF | kRereadFlag, 4},
    {{0x44, 0x30}, 2, 0, "Remaining Attempts", 0xFF | kRereadFlag, 1},
    {{0x41, 0x10}, 2, 0, "Utility Signature Version", 0xFF, 1},
    {{0x41, 0x11}, 2, 0, "Identity Signature Version", 0xFF, 1},
    {{0x41, 0x12}, 2, 0, "CSSD Version", 0xFF, 1},
    {{0x41, 0x20}, 2, 0, "CVM Type", 0xFF, 1},
    {{0x41, 0x40}, 2, 0, "Issuer Name", 0xFF, 16},
    {{0x41, 0x41}, 2, 0, "Product Name", 0xFF, 32},
    {{0x9F, 0x7F}, 2, 0, "Card Production Life Cycle", 0xFF, 42},
    {{0x41, 0x00}, 2, 0, "Card Number", 0xFF, 16},
};
constexpr char kApplication[] = "Identrus";

// The files CreateDataObject writes, by label.  The production life-cycle
// file is written with 8 bytes here and read with 42.
const struct {
    const char* label;
    std::uint16_t id;
    // At most 32, the size of the padding buffer in CreateDataObject.
    std::uint32_t size;
} kCreatable[] = {
    {"Card Number", 0x4100, 16},          {"Utility Signature Version", 0x4110, 1},
    {"Identity Signature Version", 0x4111, 1}, {"CSSD Version", 0x4112, 1},
    {"CVM Type", 0x4120, 1},              {"Identity Transaction Counter Max", 0x4130, 4},
    {"Issuer Name", 0x4140, 16},          {"Product Name", 0x4141, 32},
    {"Pin Min Length", 0x5001, 1},        {"Pin Max Length", 0x5002, 1},
    {"Card Production Life Cycle", 0x9F7F, 8},
};

// Copies one table row into the caller's record. Without an id, the id field receives the eight
// characters of the application name, with no terminating zero.
CK_RV Report(ProfileObjectRecord* record, std::uint8_t* index, const Entry& e, std::uint32_t extraFlags,
             bool withId)
{
    CK_RV rv = withId ? profile_record::Fill(record, e.path, e.pathLength, &e.id, 1, e.label, e.flags | extraFlags)
                      : profile_record::Fill(record, e.path, e.pathLength,
                                             reinterpret_cast<const std::uint8_t*>(kApplication),
                                             sizeof(kApplication) - 1, e.label, e.flags | extraFlags);
    if (rv != CKR_OK)
        return rv;
    // Fill has just set the length to 0, so this has to come after it.
    record->length = e.length;
    // Advanced on success alone, so a caller whose record was too small can come back with the
    // same index and get the same row.
    ++*index;
    return CKR_OK;
}

} // namespace

CProfileGalactIC::CProfileGalactIC(CCard* card, const std::uint8_t* aid, std::uint32_t aidLength) : CProfile(card)
{
    if (card != nullptr)
        card->SetAID(aid, aid != nullptr ? aidLength : 0);
    m_profileType = ProfileType::GalactIC;
    static constexpr std::uint8_t kWithAid[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
    // T(i) numbers the life-cycle steps so that the other methods need not ask for the version:
    // T(3) is 0x08 with an AID and 0x04 without. The 0xFF is larger than the codes after it, so
    // T(2) may be tested for equality but not with < or >.
    static constexpr std::uint8_t kWithout[8] = {0x01, 0x02, 0xFF, 0x04, 0x08, 0x10, 0x20, 0x40};
    const bool withAid = aid != nullptr && aidLength > 0;
    m_version = withAid ? CK_VERSION{1, 1} : CK_VERSION{1, 0};
    std::memcpy(m_states, withAid ? kWithAid : kWithout, sizeof(m_states));
}

// Keeps the old m_state when the read fails or yields anything but one byte. The state file is
// listed in kChanging, so the value comes from the card and not from the cache.
CK_RV CProfileGalactIC::m_ReadState()
{
    std::uint8_t state = 0;
    std::uint32_t n = 1;
    CK_RV rv = ReadFileById(kCardState, 0, &state, &n, 0, 0, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    if (n != 1)
        return CKR_DEVICE_ERROR;
    m_state = state;
    return CKR_OK;
}

// A card without a readable state is refused, but a missing serial number is tolerated.
// GetSerialNumber is called for its side effects: it sets m_serialNumber and caches the card
// number file. The digits themselves are dropped.
CK_RV CProfileGalactIC::Initialize()
{
    CK_RV rv = m_ReadState();
    if (rv != CKR_OK)
        return rv;
    std::uint8_t serial[33];
    std::uint32_t n = sizeof(serial);
    (void)GetSerialNumber(serial, &n);
    m_initialized = true;
    return CKR_OK;
}

// Reads the file once: *read turns true after a successful read and later calls leave text as it
// is, while a failure is tried again on the next call. The size may be at most 32, the local
// buffer, and text needs size + 1 bytes for the terminator.
CK_RV CProfileGalactIC::m_Text(std::uint16_t fileId, std::uint32_t size, char* text, bool* read)
{
    if (!*read) {
        std::uint8_t data[32] = {};
        std::uint32_t n = size;
        CK_RV rv = ReadFileById(fileId, 0, data, &n, 0, 0, nullptr, 0);
        if (rv != CKR_OK)
            return rv;
        n = std::min(n, size);
        // The zero is looked for first and the blanks are then taken off backwards: "AB" with two
        // blanks and zeros behind it gives end 4, then 2. A file of blanks gives an empty text.
        std::uint32_t end = 0;
        while (end < n && data[end] != 0)
            ++end;
        while (end > 0 && data[end - 1] == ' ')
            --end;
        std::memcpy(text, data, end);
        text[end] = '\0';
        *read = true;
    }
    return CKR_OK;
}

// The buffer must hold the label and a terminating zero, but the length handed back does not count
// the zero.
CK_RV CProfileGalactIC::GetTokenLabel(std::uint8_t index, std::uint8_t* buffer, std::uint32_t* length)
{
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = m_Text(kProductName, 32, m_label, &m_labelRead);
    if (rv != CKR_OK)
        return rv;
    static constexpr char kPublic[] = " (Public)";
    const std::uint32_t n = static_cast<std::uint32_t>(std::strlen(m_label));
    if (buffer == nullptr || *length < n + 1)
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, m_label, n + 1);
    std::uint32_t total = n;
    // The suffix is left out, without an error, when it does not fit. For a label of 3 characters
    // a buffer of 13 bytes (3 + 9 + 1) takes it and the length becomes 12; with 4 to 12 bytes the
    // plain label is returned.
    if (index == 1 && *length >= n + sizeof(kPublic)) {
        std::memcpy(buffer + n, kPublic, sizeof(kPublic));
        total += sizeof(kPublic) - 1;
    }
    *length = total;
    return CKR_OK;
}

// Follows the length rule of GetTokenLabel: room for the terminating zero is required, but the
// zero is not counted in the result.
CK_RV CProfileGalactIC::GetManufacturer(std::uint8_t* buffer, std::uint32_t* length)
{
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = m_Text(kIssuerName, 16, m_manufacturer, &m_manufacturerRead);
    if (rv != CKR_OK)
        return rv;
    const std::uint32_t n = static_cast<std::uint32_t>(std::strlen(m_manufacturer));
    if (buffer == nullptr || *length < n + 1)
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, m_manufacturer, n + 1);
    *length = n;
    return CKR_OK;
}

// Delivers the leading decimal digits of the card number file, without a terminating zero. A
// failed or empty read ends in CKR_OK with length 0, so a caller has to look at the length and not
// just at the result.
CK_RV CProfileGalactIC::GetSerialNumber(std::uint8_t* buffer, std::uint32_t* length)
{
    if (length == nullptr || m_card == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::uint8_t data[16] = {};
    std::uint32_t n = sizeof(data);
    const std::uint32_t room = *length;
    *length = 0;
    // Read from the card every time, not through the cache.
    if (m_card->ReadFileById(kCardNumber, 0, data, &n, 1, 0, nullptr, 0) != CKR_OK || n == 0)
        return CKR_OK;
    n = std::min<std::uint32_t>(n, sizeof(data));
    std::uint32_t digits = 0;
    while (digits < n && data[digits] >= '0' && data[digits] <= '9')
        ++digits;
    // Reports the number of digits needed and leaves before m_serialNumber is set, so the cache
    // learns the card from a call that had enough room.
    if (digits > room || (digits > 0 && buffer == nullptr)) {
        *length = digits;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (digits > 0)
        std::memcpy(buffer, data, digits);
    *length = digits;
    // The cache knows the card by the file's raw bytes.
    if (std::any_of(data, data + sizeof(data), [](std::uint8_t b) { return b != 0; })) {
        // Assigned before CachePut, because the cache files its entries by this number;
        // WriteDataObject names the card to RemoveCard by the same one. All 16 bytes go in, not
        // just the digits.
        m_serialNumber.Assign(data, sizeof(data));
        std::uint8_t path[2];
        Path(kCardNumber, path);
        CachePut(path, 2, 0, data, sizeof(data), false);
    }
    return CKR_OK;
}

// T(1) is 0x02 in both sets of codes, so the PIN counts as initialized from the first state beyond
// that.
bool CProfileGalactIC::IsUserPinInitialized(std::uint8_t) { return m_state > T(1); }
bool CProfileGalactIC::IsLoginRequired(std::uint8_t index) { return index == 2; }
bool CProfileGalactIC::IsPinToBeChanged(std::uint8_t index) { return index == 2 && m_state == T(3); }

CK_RV CProfileGalactIC::GetMechanismList(CK_MECHANISM_TYPE* list, std::uint32_t* count)
{
    static constexpr CK_MECHANISM_TYPE kList[] = {CKM_RSA_PKCS, CKM_MD2_RSA_PKCS, CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS,
                                                  kVendorMechanism};
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The room is saved before *count is overwritten, since the count goes back even when the list
    // is null or too short. The 5 has to follow the length of kList.
    const std::uint32_t room = *count;
    *count = 5;
    if (list == nullptr || room < 5)
        return CKR_BUFFER_TOO_SMALL;
    std::copy(std::begin(kList), std::end(kList), list);
    return CKR_OK;
}

// Smallest and largest key size are both 1024 bits, which agrees with the 128-byte modulus files
// in kFileSizes.
CK_RV CProfileGalactIC::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, std::uint32_t* maxKeySize,
                                         std::uint32_t* minKeySize, std::uint32_t* flags)
{
    if (maxKeySize == nullptr || minKeySize == nullptr || flags == nullptr)
        return CKR_ARGUMENTS_BAD;
    switch (mechanism) {
    case CKM_RSA_PKCS:
        *flags = 0x67801;
        break;
    case CKM_MD2_RSA_PKCS:
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
        *flags = 0x2801;
        break;
    case kVendorMechanism:
        *flags = 0x5801;
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    *minKeySize = 1024;
    *maxKeySize = 1024;
    return CKR_OK;
}

// Gives the fallback when the file cannot be read or does not yield one byte, so a caller cannot
// tell a default from a value on the card.
std::uint8_t CProfileGalactIC::m_FileByte(std::uint16_t fileId, std::uint8_t otherwise)
{
    std::uint8_t b = 0;
    std::uint32_t n = 1;
    if (ReadFileById(fileId, 0, &b, &n, 0, 0, nullptr, 0) != CKR_OK || n != 1)
        return otherwise;
    return b;
}

// The counter file is listed in kChanging and is therefore read afresh. The fallback of 3 keeps a
// read error from looking like a locked PIN in Login.
std::uint8_t CProfileGalactIC::GetPinTriesLeft(std::uint8_t index)
{
    return index == 2 ? m_FileByte(kTriesLeft, 3) : 0;
}

CK_RV CProfileGalactIC::GetPinUsageLimit(std::uint8_t index, std::uint8_t* limit)
{
    if (limit == nullptr)
        return CKR_ARGUMENTS_BAD;
    *limit = index == 2 ? 1 : 255;
    return CKR_OK;
}

CK_RV CProfileGalactIC::GetPinInfo(std::uint8_t index, PinInfo* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    *info = PinInfo{};
    info->storedLength = 20;
    if (index == 1) {
        info->minLength = info->maxLength = 0;
        info->flags = 0;
    } else if (index == pin_index::kSecurityOfficer) {
        info->minLength = info->maxLength = 16;
        info->flags = pin_flags::kInitialized;
    } else {
        // Every index other than 1 and the security officer's comes here. The limits are the
        // card's own, or 4 and 8 when their files cannot be read.
        info->minLength = m_FileByte(kPinMinimum, 4);
        info->maxLength = m_FileByte(kPinMaximum, 8);
        info->padChar = 0xFF;
        info->flags = 0x39;
    }
    return CKR_OK;
}

std::uint32_t CProfileGalactIC::GetPinCount() { return 2; }

// The index is a cursor: start at 0 and call until CKR_DEVICE_ERROR, which also marks the end of
// the list. No key is listed until the state has passed T(1).
CK_RV CProfileGalactIC::FindNextPrivateKey(ProfileObjectRecord* record, std::uint8_t* index)
{
    if (record == nullptr || index == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (m_state <= T(1) || *index >= 2)
        return CKR_DEVICE_ERROR;
    return Report(record, index, kKeys[*index], 0, true);
}

CK_RV CProfileGalactIC::FindNextCertificate(ProfileObjectRecord* record, std::uint8_t* index)
{
    if (record == nullptr || index == nullptr)
        return CKR_ARGUMENTS_BAD;
    // T(3) is 0x08 in version 1.1 and 0x04 in version 1.0. From there on the four CA rows are
    // listed as well.
    const std::uint8_t count = m_state >= T(3) ? 6 : 2;
    if (*index >= count)
        return CKR_DEVICE_ERROR;
    return Report(record, index, kCertificates[*index], 0, true);
}

// Walks the certificate table, since a public key is found under the path of its certificate. For
// the two signature keys ReadFileById can return a bare public key there when the certificate
// cannot be read.
CK_RV CProfileGalactIC::FindNextPublicKey(ProfileObjectRecord* record, std::uint8_t* index)
{
    CK_RV rv = FindNextCertificate(record, index);
    if (rv == CKR_OK)
        record->flags |= kPublicFlag;
    return rv;
}

CK_RV CProfileGalactIC::FindNextDataObject(ProfileObjectRecord* record, std::uint8_t* index)
{
    if (record == nullptr || index == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Covers T(4) to T(6), which is 0x10 to 0x40 in version 1.1 and 0x08 to 0x20 in version 1.0.
    const bool counters = m_state >= T(4) && m_state < T(7);
    const std::uint8_t count = counters ? 15 : 2;
    if (*index >= count)
        return CKR_DEVICE_ERROR;
    return Report(record, index, kDataObjects[*index], 0, false);
}

// A signature key and its certificate share one path, so the answer holds for both. Paths of CA
// certificates end in CKR_DEVICE_ERROR.
CK_RV CProfileGalactIC::GetKeyUsage(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t,
                                    std::uint32_t* usage)
{
    if (usage == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (path == nullptr || pathLength != 2 || path[0] != 0x43 || (path[1] != 0x00 && path[1] != 0x01))
        return CKR_DEVICE_ERROR;
    *usage = path[1] == 0x00 ? 0x3F00 : key_usage::kNonRepudiation;
    return CKR_OK;
}

// After a failure the state is read again, so that later checks do not work with an old one; the
// outcome of that read is ignored to keep the login's own error. For the identity PIN, a wrong PIN
// with no tries left becomes CKR_PIN_LOCKED.
CK_RV CProfileGalactIC::Login(std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength, bool selectDf)
{
    CK_RV rv = CProfile::Login(index, pin, pinLength, selectDf);
    if (rv == CKR_OK)
        return rv;
    (void)m_ReadState();
    if (rv == CKR_PIN_INCORRECT && GetPinTriesLeft(index) == 0)
        return CKR_PIN_LOCKED;
    return rv;
}

// Replaces the contents of data with the card's answer. The length goes to the card by value and
// is not changed, so 128 bytes handed in come back as 128. Afterwards m_state is reloaded, and a
// failure of that reload does not spoil the signature.
CK_RV CProfileGalactIC::Sign(CK_MECHANISM_TYPE, std::uint8_t* data, std::uint32_t* length,
                             std::uint32_t modulusLength, std::uint8_t index, const std::uint8_t* pin,
                             std::uint32_t pinLength, const std::uint8_t* keyPath, std::uint32_t keyPathLength,
                             std::uint32_t keyReference)
{
    if (m_card == nullptr || data == nullptr || length == nullptr || keyPath == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (*length > kMaxModulusBytes)
        return CKR_DATA_LEN_RANGE;
    std::uint8_t block[kPinBlockSize] = {};
    std::uint32_t blockLength = 0;
    // The key path, not the PIN index, decides whether a PIN is sent. For the utility key
    // blockLength stays 0 and the card call gets a null block.
    const bool utility = keyPathLength == 2 && keyPath[0] == 0x43 && keyPath[1] == 0x00;
    if (!utility) {
        blockLength = sizeof(block);
        CK_RV rv = FormatPin(kCurrentPin, pin, pinLength, block, &blockLength, index);
        if (rv != CKR_OK) {
            // The block may already hold PIN digits when formatting fails. It is wiped on both
            // ways out, here and right after the card call, before any result is looked at.
            platform::SecureFill(block, sizeof(block));
            return rv;
        }
    }
    CK_RV rv = m_card->ComputeRSAByPath(data, *length, keyPath, keyPathLength, keyReference, index,
                                        blockLength ? block : nullptr, blockLength);
    platform::SecureFill(block, sizeof(block));
    if (rv != CKR_OK)
        return rv;
    (void)m_ReadState();
    // The card answers in place for the block it was given: a block shorter
    // than the modulus is no signature of that key.
    if (*length < modulusLength)
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}

// Builds a DER SubjectPublicKeyInfo from the raw key files. On entry *length is the capacity of
// the buffer, on success the encoded size. ReadFileById has checked m_card and calls this for
// 0x4300 and 0x4301 alone.
CK_RV CProfileGalactIC::m_PublicKeyFromFiles(std::uint16_t fileId, std::uint8_t* buffer, std::uint32_t* length)
{
    // Each modulus lies one id after its exponent: 0x4300 leads to 0x4200 and 0x4201, 0x4301 to
    // 0x4202 and 0x4203.
    const std::uint16_t exponentFile = fileId == 0x4300 ? 0x4200 : 0x4202;
    std::uint8_t exponent[4] = {}, modulus[128] = {};
    std::uint32_t e = sizeof(exponent), m = sizeof(modulus);
    if (m_card->ReadFileById(exponentFile, 0, exponent, &e, 0, 0, nullptr, 0) != CKR_OK ||
        m_card->ReadFileById(static_cast<std::uint16_t>(exponentFile + 1), 0, modulus, &m, 0, 0, nullptr, 0) != CKR_OK)
        return CKR_DEVICE_ERROR;
    e = std::min<std::uint32_t>(e, sizeof(exponent));
    m = std::min<std::uint32_t>(m, sizeof(modulus));
    // DER integers carry no needless leading zeros, so 00 01 00 01 is passed on as the three bytes
    // 01 00 01. An exponent of zeros alone is refused below.
    std::uint32_t skip = 0;
    while (skip < e && exponent[skip] == 0)
        ++skip;
    if (skip == e || m == 0)
        return CKR_DEVICE_ERROR;
    DerRsaPublicKey key{};
    key.modulus = DerSlot{modulus, m};
    key.publicExponent = DerSlot{exponent + skip, e - skip};
    std::uint8_t encoded[300];
    int rc = derEncodeStruct(encoded, sizeof(encoded), &key, sizeof(key), DER_T_RSA_PUBLIC_KEY);
    if (rc <= 0)
        return CKR_DEVICE_ERROR;
    static const std::uint8_t kNull = 0;
    DerSpki spki{};
    // With a null pointer, the slot's length field carries the number of the OID instead of a byte
    // count.
    spki.algorithm.algorithm = DerSlot{nullptr, static_cast<std::uint32_t>(OID_rsaEncryption)};
    spki.algorithm.parameters = DerSlot{&kNull, 0};
    spki.publicKey = DerSlot{encoded, static_cast<std::uint32_t>(rc)};
    rc = derEncodeStruct(buffer, *length, &spki, sizeof(spki), DER_T_SPKI);
    if (rc <= 0)
        return CKR_DEVICE_ERROR;
    *length = static_cast<std::uint32_t>(rc);
    return CKR_OK;
}

// On entry *length is the room in the buffer, on success the number of bytes delivered. The PIN
// index and PIN are not used; the card is read without them.
CK_RV CProfileGalactIC::ReadFileById(std::uint16_t fileId, std::uint32_t offset, std::uint8_t* buffer,
                                     std::uint32_t* length, std::uint32_t objectCount, std::uint8_t, const std::uint8_t*,
                                     std::uint32_t)
{
    if (m_card == nullptr || length == nullptr || (*length > 0 && buffer == nullptr))
        return CKR_ARGUMENTS_BAD;
    std::uint8_t path[2];
    Path(fileId, path);
    const std::uint32_t room = *length;
    if (!In(kChanging, fileId)) {
        std::uint32_t cached = room;
        if (CacheGet(path, 2, 0, buffer, &cached) == CKR_OK) {
            *length = cached;
            return CKR_OK;
        }
    }
    std::uint32_t want = TableSize(fileId);
    if (want == 0)
        want = room;
    // Hands back the size needed: 0x4141 asked for with room for 16 bytes sets *length to 32.
    if (room < want) {
        *length = want;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::uint32_t got = want;
    CK_RV rv = m_card->ReadFileById(fileId, offset, buffer, &got, objectCount, 0, nullptr, 0);
    if (rv != CKR_OK) {
        // A signature key whose certificate cannot be read still yields its public key. The caller
        // then gets a SubjectPublicKeyInfo instead of a certificate. It returns before CachePut,
        // so this substitute is not cached under the certificate's path.
        if (fileId == 0x4300 || fileId == 0x4301) {
            *length = room;
            return m_PublicKeyFromFiles(fileId, buffer, length);
        }
        return rv;
    }
    if (got > want)
        return CKR_DEVICE_ERROR;
    if (In(kCertificateFiles, fileId)) {
        // The certificate's own size, within what was read.
        std::uint32_t size = GetTlvSize(buffer, got);
        // The read may run past the certificate, and the rest is cut off. A header 30 82 03 E8
        // announces 1000 bytes after its own 4, so 1004 of 2048 bytes read are kept. A size beyond
        // the bytes read means a truncated certificate.
        if (size == 0 || size > got)
            return CKR_DEVICE_ERROR;
        got = size;
    }
    *length = got;
    CachePut(path, 2, 0, buffer, got, false);
    return CKR_OK;
}

CK_RV CProfileGalactIC::ReadFile(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                 std::uint8_t* buffer, std::uint32_t* length, std::uint32_t objectCount,
                                 std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength)
{
    // The serial number's path has three bytes and is no file id, so it must be caught before the
    // check for two bytes turns it down.
    if (path != nullptr && pathLength == 3 && std::memcmp(path, kSerialNumberPath, 3) == 0)
        return GetSerialNumber(buffer, length);
    if (path == nullptr || pathLength != 2)
        return CKR_DEVICE_ERROR;
    return ReadFileById(static_cast<std::uint16_t>(path[0] << 8 | path[1]), offset, buffer, length, objectCount,
                        index, pin, pinLength);
}

// The cache is touched after the card has accepted the data, so a failed write leaves the cached
// copy as it was.
CK_RV CProfileGalactIC::WriteFileById(std::uint16_t fileId, std::uint32_t offset, const std::uint8_t* data,
                                      std::uint32_t length, std::uint8_t, const std::uint8_t*, std::uint32_t)
{
    if (m_card == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = m_card->WriteFileById(fileId, offset, data, length, 0, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    std::uint8_t path[2];
    Path(fileId, path);
    CachePut(path, 2, 0, data, length, false);
    return CKR_OK;
}

CK_RV CProfileGalactIC::WriteDataObject(std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t,
                                        std::uint32_t*, const std::uint8_t* value, std::uint32_t length,
                                        std::uint8_t, const std::uint8_t*, std::uint32_t)
{
    if (path == nullptr || pathLength == nullptr || m_card == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (*pathLength != 2 || path[0] != 0x44 || path[1] != 0x00 || length != 1 || value == nullptr)
        return CKR_ATTRIBUTE_READ_ONLY;
    const std::uint8_t wanted = value[0], current = m_state;
    std::uint8_t apdu[5] = {0x80, 0xF0, 0x00, 0x00, 0x00};
    // The forward steps T(1) to T(2) and T(2) to T(3) have an instruction of their own, EE. They
    // must be tested before the branches that look at the wanted state alone, which would
    // otherwise send F0 for them.
    if (current == T(1) && wanted == T(2)) {
        apdu[1] = 0xEE, apdu[3] = 0x02;
    } else if (current == T(2) && wanted == T(3)) {
        apdu[1] = 0xEE, apdu[3] = 0x04;
    } else if (wanted == T(1)) {
        apdu[2] = 0x02;
    } else if (wanted == T(2)) {
        apdu[2] = 0x04;
    } else if (wanted == T(3)) {
        apdu[2] = 0x08;
    }
    std::uint16_t sw = 0;
    // Dropping the card's entries makes the next reads go to the card again. The status word is
    // not examined: whether the change took place is decided by the state read back below.
    if (m_card->Exchange(apdu, sizeof(apdu), nullptr, nullptr, &sw, kStateTimeout) == CKR_OK && m_cache != nullptr)
        (void)m_cache->RemoveCard(m_serialNumber);
    if (m_ReadState() != CKR_OK || m_state != wanted)
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}

// The one-byte id picks the target file, with the same values that kCertificates reports. A
// certificate for a signature key must match the modulus on the card before it is written; the CA
// certificates are written without that check.
CK_RV CProfileGalactIC::CreateCertificate(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t*,
                                          std::uint32_t, const std::uint8_t* der, std::uint32_t derLength,
                                          std::uint8_t, std::uint8_t index, const std::uint8_t* pin,
                                          std::uint32_t pinLength, std::uint8_t*, std::uint32_t*, std::uint32_t*)
{
    static const struct {
        std::uint8_t id;
        std::uint16_t file;
        std::uint16_t modulus;   // 0: not checked
    } kPlaces[] = {{0x10, 0x4300, 0x4201}, {0x11, 0x4310, 0}, {0x12, 0x4320, 0},
                   {0x20, 0x4301, 0x4203}, {0x21, 0x4311, 0}, {0x22, 0x4321, 0}};
    if (id == nullptr || idLength != 1)
        return CKR_DEVICE_ERROR;
    const auto* place = std::find_if(std::begin(kPlaces), std::end(kPlaces), [&](const auto& p) { return p.id == id[0]; });
    if (place == std::end(kPlaces))
        return CKR_DEVICE_ERROR;
    if (der == nullptr || derLength == 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    std::vector<std::uint8_t> work;
    try {
        // A failed allocation becomes a return code, so that it does not leave the method as an
        // exception.
        work.resize(2048);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    if (place->modulus != 0) {
        DerTbsCertificate tbs;
        DerArea area;
        DerRsaPublicKey key;
        X509KeyAreas keyAreas;
        if (x509DecodeCertificate(&tbs, &area, der, derLength, kX509Whole) <= 0 ||
            x509RsaPublicKey(&key, &keyAreas, tbs.subjectPublicKeyInfo, kX509SpkiContents | kX509Spki) != 0)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        const DerSlot modulus = x509Unsigned(key.modulus);
        std::uint32_t n = static_cast<std::uint32_t>(work.size());
        if (ReadFileById(place->modulus, 0, work.data(), &n, 0, 0, nullptr, 0) != CKR_OK)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        // Leading zeros of the card's modulus are skipped, but one byte is always kept. If the
        // 128-byte file starts with a single 00, the remaining 127 bytes must equal the
        // certificate's modulus in length and content.
        std::uint32_t skip = 0;
        while (skip + 1 < n && work[skip] == 0)
            ++skip;
        if (modulus.len != n - skip || std::memcmp(modulus.ptr, work.data() + skip, modulus.len) != 0)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return WriteFileById(place->file, 0, der, derLength, index, pin, pinLength);
}

// The label alone selects the file and must match a kCreatable entry exactly.
CK_RV CProfileGalactIC::CreateDataObject(const std::uint8_t*, std::uint32_t, const std::uint8_t* label,
                                         std::uint32_t labelLength, const std::uint8_t* value,
                                         std::uint32_t valueLength, std::uint8_t, std::uint8_t index,
                                         const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* path,
                                         std::uint32_t* pathLength, std::uint32_t* offset)
{
    if (label == nullptr || (valueLength > 0 && value == nullptr))
        return CKR_DEVICE_ERROR;
    const auto* file = std::find_if(std::begin(kCreatable), std::end(kCreatable), [&](const auto& f) {
        // The lengths are compared first, which keeps memcmp within both strings.
        return std::strlen(f.label) == labelLength && std::memcmp(f.label, label, labelLength) == 0;
    });
    if (file == std::end(kCreatable))
        return CKR_DEVICE_ERROR;
    if (valueLength > file->size)
        return CKR_DEVICE_MEMORY;
    // The file is written at its full size, with zeros behind a short value. A three-letter issuer
    // name goes out as 16 bytes, 13 of them zero, and m_Text stops at the first zero when reading
    // it.
    std::uint8_t padded[32] = {};
    if (valueLength > 0)
        std::memcpy(padded, value, valueLength);
    CK_RV rv = WriteFileById(file->id, 0, padded, file->size, index, pin, pinLength);
    if (rv != CKR_OK)
        return rv;
    // The path is handed back if the caller has room for its two bytes; otherwise it is left out
    // and the call still succeeds, as the file is already written.
    if (path != nullptr && pathLength != nullptr && *pathLength >= 2) {
        Path(file->id, path);
        *pathLength = 2;
    }
    if (offset != nullptr)
        *offset = 0;
    return CKR_OK;
}
