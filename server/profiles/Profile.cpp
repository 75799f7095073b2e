// The generic profile: token information, mechanisms, PIN information, the
// serial number from 3F00/1000 and the application lookup in EF.DIR.  Derived
// profiles replace single operations; everything else keeps this behaviour.
#include "server/profiles/Profile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "CryptoLib/der.h"
#include "server/core/Announce.h"
#include "server/cards/Card.h"
#include "platform/SecureMemory.h"
#include "server/profiles/ProfileFactory.h"

namespace {

// File paths are given from the master file 3F00 down, two bytes a step.
constexpr std::uint8_t kSerialPath[4] = {0x3F, 0x00, 0x10, 0x00};
constexpr std::uint8_t kEfDirPath[4] = {0x3F, 0x00, 0x2F, 0x00};

// The applications whose AID LocateApplication looks for in EF.DIR.
constexpr ProfileType kLocatedTypes[] = {ProfileType::Seis1, ProfileType::Seis2, ProfileType::Pkcs15};

// Each mechanism listed here also needs a case in GetMechanismInfo, or a client would be offered
// one whose details are refused.
constexpr CK_MECHANISM_TYPE kMechanisms[] = {
    CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_MD2_RSA_PKCS,
    CKM_MD5_RSA_PKCS,          CKM_SHA1_RSA_PKCS, CKM_RSA_X_509,
};
constexpr std::uint32_t kMechanismCount = sizeof(kMechanisms) / sizeof(kMechanisms[0]);

} // namespace

// Only stores the pointer. It may be null, which is why the methods that talk to the card test it
// first.
CProfile::CProfile(CCard* card) : m_card(card) {}

CProfile::~CProfile() = default;

// Reads the serial number once while m_initialized is still false, which sends GetSerialNumber to
// the card. With the flag set, later calls answer from m_serialNumber. A card without a readable
// number does not fail the initialisation, so the result is dropped.
CK_RV CProfile::Initialize()
{
    std::uint8_t field[kSerialFileSize];
    (void)GetSerialNumberPadded(field, sizeof(field));
    m_initialized = true;
    return CKR_OK;
}

CK_RV CProfile::SetCache(CCardCache* cache)
{
    m_cache = cache;
    return CKR_OK;
}

CK_RV CProfile::SetApplicationId(const std::uint8_t* aid, std::uint32_t length)
{
    if (m_card == nullptr)
        return CKR_GENERAL_ERROR;
    m_card->SetAID(aid, length);
    return CKR_OK;
}

// The template is stored first because LocateApplication searches it in place of EF.DIR whenever
// it is not empty.
CK_RV CProfile::SetApplicationTemplate(const std::uint8_t* bytes, std::uint32_t length)
{
    CK_RV rv = m_applicationTemplate.Assign(bytes, length);
    if (rv != CKR_OK)
        return rv;
    return LocateApplication();
}

CK_RV CProfile::GetFirmwareVersion(CK_VERSION* version)
{
    if (version == nullptr)
        return CKR_ARGUMENTS_BAD;
    *version = m_version;
    return CKR_OK;
}

CK_RV CProfile::GetHardwareVersion(CK_VERSION* version)
{
    if (version == nullptr || m_card == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Starts at zero so that the fields below have a defined value even when the driver reports an
    // error, which is returned after they are filled.
    std::uint16_t v = 0;
    CK_RV rv = m_card->GetVersion(&v);
    // The driver keeps the version bytes major first.
    version->major = static_cast<CK_BYTE>(v & 0xFF);
    // The low byte is the major number: 0x0105 reads as version 5.1.
    version->minor = static_cast<CK_BYTE>(v >> 8);
    return rv;
}

// The PIN number appears in the label only when the card has more than one PIN, so that its tokens
// can be told apart. The reported length leaves out the terminating zero, although the buffer
// needs room for it.
CK_RV CProfile::GetTokenLabel(std::uint8_t index, std::uint8_t* buffer, std::uint32_t* length)
{
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    char text[40];
    if (m_profileType == ProfileType::None)
        std::snprintf(text, sizeof(text), "Smart Card");
    else if (GetPinCount() > 1)
        std::snprintf(text, sizeof(text), "Velquist Smart Card (PIN%d)", static_cast<int>(index));
    else
        std::snprintf(text, sizeof(text), "Velquist Smart Card");
    std::uint32_t n = static_cast<std::uint32_t>(std::strlen(text));
    // The text and its terminating zero must fit.
    if (buffer == nullptr || *length < n + 1)
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, text, n + 1);
    *length = n;
    return CKR_OK;
}

// Blanks first, then text over them, with no terminating zero. Text longer than the field is cut
// at the end.
void CProfile::PadField(const std::uint8_t* text, std::uint32_t n, std::uint8_t* field, std::uint32_t fieldLength)
{
    std::memset(field, ' ', fieldLength);
    std::memcpy(field, text, std::min(n, fieldLength));
}

namespace {

// A token-information field: the getter writes its text into the field with
// the field's length as its room, and the rest of the field becomes blanks (a
// terminating zero is overwritten).  A text that does not fit leaves the field
// blank with the getter's result.
template <class Getter>
CK_RV FillField(std::uint8_t* field, std::uint32_t fieldLength, Getter get)
{
    if (field == nullptr)
        return CKR_ARGUMENTS_BAD;
    // In and out value: the room on the way in, the text's length on the way out.
    std::uint32_t n = fieldLength;
    CK_RV rv = get(field, &n);
    // A getter may report the length it would need, which can exceed the field. Without the reset
    // to 0 the subtraction below would wrap to a huge count.
    if (rv != CKR_OK || n > fieldLength)
        n = 0;
    std::memset(field + n, ' ', fieldLength - n);
    return rv;
}

} // namespace

// GetTokenLabel also needs room for its zero, so a label that fills the field to the last byte is
// refused and leaves blanks.
CK_RV CProfile::GetTokenLabelPadded(std::uint8_t index, std::uint8_t* field, std::uint32_t fieldLength)
{
    return FillField(field, fieldLength,
                     [&](std::uint8_t* buffer, std::uint32_t* length) { return GetTokenLabel(index, buffer, length); });
}

CK_RV CProfile::GetManufacturer(std::uint8_t* buffer, std::uint32_t* length)
{
    if (m_card == nullptr)
        return CKR_GENERAL_ERROR;
    return m_card->GetManufacturer(buffer, length);
}

CK_RV CProfile::GetManufacturerPadded(std::uint8_t* field, std::uint32_t fieldLength)
{
    return FillField(field, fieldLength,
                     [&](std::uint8_t* buffer, std::uint32_t* length) { return GetManufacturer(buffer, length); });
}

CK_RV CProfile::GetModel(std::uint8_t* buffer, std::uint32_t* length)
{
    if (m_card == nullptr)
        return CKR_GENERAL_ERROR;
    return m_card->GetModel(buffer, length);
}

CK_RV CProfile::GetModelPadded(std::uint8_t* field, std::uint32_t fieldLength)
{
    return FillField(field, fieldLength,
                     [&](std::uint8_t* buffer, std::uint32_t* length) { return GetModel(buffer, length); });
}

// Sets the default DF and AID of the profile's own type, then looks for a better path in the
// stored template or, without one, in EF.DIR. A directory that names no known application is no
// error: the defaults stay in force. A known application without a path is one.
CK_RV CProfile::LocateApplication()
{
    if (m_card == nullptr)
        return CKR_GENERAL_ERROR;
    // The profile's own application: its default DF and AID.
    std::uint32_t dfLength = 0, aidLength = 0;
    // Types without a DF of their own skip this and leave the card's current settings alone.
    if (const std::uint8_t* df = profile_factory::ApplicationDf(m_profileType, &dfLength)) {
        const std::uint8_t* aid = profile_factory::DefaultAid(m_profileType, &aidLength);
        m_card->SetCurrentDF(df, dfLength);
        m_card->SetAID(aid, aidLength);
    }

    SecureBytes directory;
    if (!platform::SecureResize(directory, kDirectorySize))
        return CKR_HOST_MEMORY;
    const std::uint8_t* data = nullptr;
    std::uint32_t n = 0;
    if (m_applicationTemplate.Length() > 0) {
        data = m_applicationTemplate.Data();
        n = m_applicationTemplate.Length();
    } else {
        n = kDirectorySize;
        CK_RV rv = ReadFile(kEfDirPath, sizeof(kEfDirPath), 0, directory.data(), &n, 1, 0, nullptr, 0);
        if (rv != CKR_OK)
            return rv;
        // The length that comes back is bounded by the buffer before the scan relies on it.
        n = std::min(n, kDirectorySize);
        data = directory.data();
    }

    // An AID element (4F, length, AID) of a known application, then its path (51).
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
        // The scan tries every byte offset and does not follow the nesting, so an AID inside an
        // outer template is found without parsing that template.
        if (data[i] != 0x4F)
            continue;
        std::uint32_t found = 0;
        for (ProfileType type : kLocatedTypes) {
            const std::uint8_t* aid = profile_factory::DefaultAid(type, &aidLength);
            // The length byte and the remaining room are checked before the compare, so it cannot
            // run past the data. The loop condition guarantees i + 2 <= n, so the subtraction does
            // not wrap.
            if (data[i + 1] == aidLength && n - i - 2 >= aidLength && std::memcmp(data + i + 2, aid, aidLength) == 0) {
                found = aidLength;
                break;
            }
        }
        if (found == 0)
            continue;
        // First byte after the AID. For 4F 05, five AID bytes, 51 04 and four path bytes, p is 7,
        // len is 4 and the path starts at offset 9.
        std::uint32_t p = i + 2 + found;
        // An element needs a tag, a length and at least one content byte, so two or fewer bytes
        // left end the walk.
        while (n - p > 2) {
            std::uint8_t tag = data[p];
            std::uint32_t len = data[p + 1];
            if (tag == 0x51) {
                // A path that claims more bytes than remain is not used; leaving the loop leads to
                // the error below.
                if (len > n - p - 2)
                    break;
                m_card->SetCurrentDF(data + p + 2, len);
                return CKR_OK;
            }
            if (len > n - p - 2)
                break;
            // Steps over an element that is not a path, such as a label. The check above keeps p
            // at or below n, which the unsigned n - p depends on.
            p += 2 + len;
        }
        // Failures go to the trace, and to the console when the server runs in one.
        Announce("CProfile::LocateApplication() No path for the application\n");
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

// Accepts two layouts of packed digits, with and without a leading count byte. Contents 05 12 34
// 5F give 12345 through the count 5. Contents 98 76 5F have no count, as 98 is more than 6
// nibbles, and give 98765.
CK_RV CProfile::m_ParseSerialNumber(const std::uint8_t* data, std::uint32_t n, CByteBuffer& digits) const
{
    std::uint32_t tag = 0, length = 0;
    const std::uint8_t* contents = nullptr;
    // 0xFFFFFFFF is refused as a length because the sums below need a real byte count.
    if (derReadHeader(data, n, &tag, &length, &contents) < 0 || length == 0xFFFFFFFFu)
        return CKR_DEVICE_ERROR;
    std::uint32_t count = 0;
    const std::uint8_t* packed = contents;
    if (length > 0) {
        // Reads the first byte as two decimal digits, so 0x12 means 12.
        std::uint32_t c = (contents[0] >> 4) * 10u + (contents[0] & 0x0F);
        if (c <= 2 * length) {
            // A digit count, then the digits: never more than the nibbles present.
            count = std::min(c, 2 * (length - 1));
            packed = contents + 1;
        } else {
            count = 2 * length;
            // An odd number of digits leaves a filler F in the last low nibble, which is not a
            // digit.
            if ((contents[length - 1] & 0x0F) == 0x0F)
                --count;
        }
    }
    CK_RV rv = digits.SetLength(0);
    if (rv == CKR_OK)
        rv = digits.SetLength(count);
    if (rv != CKR_OK)
        return rv;
    // The buffer was sized to count beforehand so that UnpackDigits has room; it is now cut to the
    // digits actually kept.
    return digits.SetLength(UnpackDigits(packed, count, digits.Data()));
}

// Takes the high nibble of each byte first and stops at the first one above 9. The bytes 12 3F
// with 4 nibbles give the text 123 and the result 3. The caller provides room for as many
// characters as nibbles.
std::uint32_t CProfile::UnpackDigits(const std::uint8_t* packed, std::uint32_t nibbles, std::uint8_t* out)
{
    std::uint32_t kept = 0;
    for (; kept < nibbles; ++kept) {
        const std::uint8_t nibble = (kept % 2 == 0) ? (packed[kept / 2] >> 4) : (packed[kept / 2] & 0x0F);
        if (nibble > 9)
            break;
        out[kept] = static_cast<std::uint8_t>('0' + nibble);
    }
    return kept;
}

CK_RV CProfile::GetSerialNumber(std::uint8_t* buffer, std::uint32_t* length)
{
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Before Initialize has finished, each call reads the file again; afterwards the card is not
    // asked.
    if (!m_initialized) {
        std::uint8_t raw[kSerialFileSize];
        std::uint32_t n = sizeof(raw);
        CK_RV rv = ReadFile(kSerialPath, sizeof(kSerialPath), 0, raw, &n, 0, 0, nullptr, 0);
        if (rv != CKR_OK)
            return rv;
        n = std::min<std::uint32_t>(n, sizeof(raw));
        CByteBuffer digits;
        rv = m_ParseSerialNumber(raw, n, digits);
        if (rv != CKR_OK) {
            Announce("CProfile::GetSerialNumber() Serial number file not readable\n");
            return rv;
        }
        // Set only after the parse succeeded, so a bad file leaves the previous number in place.
        rv = m_serialNumber.AssignBuffer(digits);
        if (rv != CKR_OK)
            return rv;
        // Only a file that could be parsed goes into the cache, with the n bytes that were read.
        CachePut(kSerialPath, sizeof(kSerialPath), 0, raw, n, false);
    }
    return CopyOut(m_serialNumber.Data(), m_serialNumber.Length(), buffer, length);
}

CK_RV CProfile::GetSerialNumberPadded(std::uint8_t* field, std::uint32_t fieldLength)
{
    if (field == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Two digits per byte is the most that a packed file of this size can hold.
    std::uint8_t digits[kSerialFileSize * 2];
    std::uint32_t n = sizeof(digits);
    CK_RV rv = GetSerialNumber(digits, &n);
    // A failed call may have left a needed length in n while digits was never filled; 0 makes the
    // field all blanks.
    if (rv != CKR_OK)
        n = 0;
    // A number longer than the field keeps its last digits.
    std::uint32_t skip = n > fieldLength ? n - fieldLength : 0;
    // With 20 digits and a field of 16, the first 4 are skipped; with 12 digits, 4 blanks follow.
    PadField(digits + skip, n - skip, field, fieldLength);
    return rv;
}

// Builds the counted layout that m_ParseSerialNumber reads and writes it to the card before
// touching m_serialNumber, so a failed write leaves the remembered number as it was. For 12345 the
// bytes are 5A 04 05 12 34 5F.
CK_RV CProfile::SetSerialNumberFormatted(const std::uint8_t* digits, std::uint32_t count, std::uint8_t reference,
                                         const std::uint8_t* block, std::uint32_t blockLength)
{
    // Rounds up, so 5 digits take 3 bytes. The 3 added below are the tag, the length and the count
    // byte.
    std::uint32_t packedBytes = (count + 1) / 2;
    if (packedBytes + 3 > kSerialFileSize)
        return CKR_DEVICE_MEMORY;
    if (count > 0 && digits == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::uint8_t element[kSerialFileSize];
    std::memset(element, 0xFF, sizeof(element));
    element[0] = 0x5A;
    // The length covers the count byte as well as the packed digits.
    element[1] = static_cast<std::uint8_t>(packedBytes + 1);
    element[2] = static_cast<std::uint8_t>(((count / 10) << 4) | (count % 10));
    for (std::uint32_t i = 0; i < count; ++i) {
        if (digits[i] < '0' || digits[i] > '9')
            return CKR_ATTRIBUTE_VALUE_INVALID;
        std::uint8_t nibble = static_cast<std::uint8_t>(digits[i] - '0');
        std::uint8_t& byte = element[3 + i / 2];
        // An even position writes the high nibble and fills the low one with F; the next digit
        // replaces that F. After an odd count the F stays as filler.
        byte = (i % 2 == 0) ? static_cast<std::uint8_t>((nibble << 4) | 0x0F)
                            : static_cast<std::uint8_t>((byte & 0xF0) | nibble);
    }
    CK_RV rv = WriteFileFormatted(kSerialPath, sizeof(kSerialPath), 0, element, packedBytes + 3, reference,
                                  block, blockLength);
    // The caller sees a refused PIN as an attribute that cannot be changed.
    if (rv == CKR_PIN_INCORRECT)
        return CKR_ATTRIBUTE_READ_ONLY;
    if (rv != CKR_OK)
        return rv;

    // Copied before the new number is assigned, because the cache needs both to rename the card's
    // entry.
    CByteBuffer oldSerial(m_serialNumber);
    rv = m_serialNumber.Assign(digits, count);
    if (rv != CKR_OK)
        return rv;
    // Writing the same number again leaves the cache alone.
    if (m_cache != nullptr && !(oldSerial == m_serialNumber))
        CacheChangeCardId(oldSerial, m_serialNumber);
    return CKR_OK;
}

// These answers describe a card that is ready for use and asks for no login. Other defaults build
// on them, such as InitToken and InitPin.
bool CProfile::IsTokenInitialized() { return true; }
bool CProfile::IsUserPinInitialized(std::uint8_t) { return true; }
bool CProfile::IsLoginRequired(std::uint8_t) { return false; }
bool CProfile::IsPinToBeChanged(std::uint8_t) { return false; }
bool CProfile::HasRandomGenerator() { return m_hasRandomGenerator; }

// With the default answer of IsTokenInitialized this gives CKR_FUNCTION_FAILED. A derived profile
// that reports a blank token but does not replace this method gives CKR_FUNCTION_NOT_SUPPORTED.
CK_RV CProfile::InitToken(const std::uint8_t*, std::uint32_t, const std::uint8_t*)
{
    return IsTokenInitialized() ? CKR_FUNCTION_FAILED : CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CProfile::GetMechanismList(CK_MECHANISM_TYPE* list, std::uint32_t* count)
{
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The caller's room is saved before the count overwrites it.
    std::uint32_t room = *count;
    *count = kMechanismCount;
    // A null list is treated like one that is too short: the count is reported, here 6, together
    // with CKR_BUFFER_TOO_SMALL. A caller asking for the size must expect that result.
    if (list == nullptr || room < kMechanismCount)
        return CKR_BUFFER_TOO_SMALL;
    std::copy(std::begin(kMechanisms), std::end(kMechanisms), list);
    return CKR_OK;
}

// The largest key size comes before the smallest in the parameters, so arguments are easily
// swapped. An unknown mechanism leaves all three outputs unchanged.
CK_RV CProfile::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, std::uint32_t* maxKeySize, std::uint32_t* minKeySize,
                                 std::uint32_t* flags)
{
    if (maxKeySize == nullptr || minKeySize == nullptr || flags == nullptr)
        return CKR_ARGUMENTS_BAD;
    switch (mechanism) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
        *flags = CKF_GENERATE_KEY_PAIR;
        break;
    // The two plain RSA mechanisms share one set of flags; those that include a hash can only sign
    // and verify.
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509:
        *flags = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                 CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;
        break;
    case CKM_MD2_RSA_PKCS:
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
        *flags = CKF_HW | CKF_SIGN | CKF_VERIFY;
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    *minKeySize = 0;
    *maxKeySize = 4096;
    return CKR_OK;
}

// The result 0 can mean a blocked PIN, but also that there is no card or that the index has no
// reference.
std::uint8_t CProfile::GetPinTriesLeft(std::uint8_t index)
{
    std::uint8_t reference = 0;
    if (m_card == nullptr || GetPinReference(index, &reference) != CKR_OK)
        return 0;
    return m_card->GetPinTries(reference);
}

CK_RV CProfile::GetPinUsageLimit(std::uint8_t, std::uint8_t*) { return CKR_DEVICE_ERROR; }

CK_RV CProfile::GetPinInfo(std::uint8_t, PinInfo* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    *info = PinInfo{0, 8, 8, 0, 0};
    return CKR_OK;
}

CK_RV CProfile::GetPinPath(std::uint8_t, std::uint8_t*, std::uint32_t*) { return CKR_DEVICE_ERROR; }

// GetTokenLabel and IsPinIndexValid both follow this number, so a profile with more PINs changes
// them by replacing it.
std::uint32_t CProfile::GetPinCount() { return 1; }

// By default the index itself is the card's reference; a profile whose card numbers its PINs
// differently must translate here.
CK_RV CProfile::GetPinReference(std::uint8_t index, std::uint8_t* reference)
{
    if (reference == nullptr)
        return CKR_ARGUMENTS_BAD;
    *reference = index;
    return CKR_OK;
}

CK_RV CProfile::GetPinLastChange(std::uint8_t, std::uint8_t*, std::uint32_t*) { return CKR_DEVICE_ERROR; }
CK_RV CProfile::RecordPinChange(std::uint8_t, std::uint32_t, std::uint32_t) { return CKR_DEVICE_ERROR; }

bool CProfile::IsPinIndexValid(std::uint8_t index)
{
    // The security officer, or the slot bit of one of the card's PINs.
    if (index == pin_index::kSecurityOfficer)
        return true;
    std::uint32_t count = GetPinCount();
    // Stops at 7 bits whatever the count, so the highest PIN bit is 0x40 and 0x80 remains the
    // security officer's. With 3 PINs the valid bits are 1, 2 and 4.
    for (std::uint32_t k = 0; k < count && k < 7; ++k) {
        if (index == (1u << k))
            return true;
    }
    return false;
}

// The answer is no when the PIN information cannot be read, not only when the flag forbids the
// change.
bool CProfile::CanChangePin(std::uint8_t index)
{
    PinInfo info;
    return GetPinInfo(index, &info) == CKR_OK && (info.flags & pin_flags::kChangeDisabled) == 0;
}

bool CProfile::CanUnblockPin(std::uint8_t index)
{
    PinInfo info;
    return GetPinInfo(index, &info) == CKR_OK && (info.flags & pin_flags::kUnblockDisabled) == 0;
}

// The generic profile knows no object directory, so all five searches refuse. A derived profile
// replaces those for the kinds of object its cards hold.
CK_RV CProfile::FindNextPrivateKey(ProfileObjectRecord*, std::uint8_t*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::FindNextPublicKey(ProfileObjectRecord*, std::uint8_t*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::FindNextSecretKey(CK_KEY_TYPE*, ProfileObjectRecord*, std::uint8_t*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CProfile::FindNextCertificate(ProfileObjectRecord*, std::uint8_t*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::FindNextDataObject(ProfileObjectRecord*, std::uint8_t*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CProfile::GetKeyUsage(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t*)
{
    return CKR_GENERAL_ERROR;
}

// Follows the same pattern as InitToken: the result tells a PIN that is already set from one that
// this profile cannot set.
CK_RV CProfile::InitPin(std::uint8_t index, const std::uint8_t*, std::uint32_t)
{
    return IsUserPinInitialized(index) ? CKR_FUNCTION_FAILED : CKR_FUNCTION_NOT_SUPPORTED;
}

// Identifiers and labels count as fixed here, so a change is answered as a read-only attribute and
// not as a failed function.
CK_RV CProfile::SetObjectId(const std::uint8_t*, std::uint32_t, std::uint32_t, const std::uint8_t*, std::uint32_t,
                            std::uint8_t, const std::uint8_t*, std::uint32_t)
{
    return CKR_ATTRIBUTE_READ_ONLY;
}

CK_RV CProfile::SetObjectLabel(const std::uint8_t*, std::uint32_t, std::uint32_t, const std::uint8_t*, std::uint32_t,
                               std::uint8_t, const std::uint8_t*, std::uint32_t)
{
    return CKR_ATTRIBUTE_READ_ONLY;
}

// This and the other creation defaults refuse without touching the output parameters, so a caller
// must not read a path or length from them after the failure.
CK_RV CProfile::CreatePrivateKey(const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t, CardKeySpec*,
                                 std::uint8_t, std::uint8_t, std::uint32_t, std::uint8_t, const std::uint8_t*,
                                 std::uint32_t, std::uint8_t*, std::uint32_t*, std::uint32_t*)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CProfile::CreatePublicKey(const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t, CardKeySpec*,
                                std::uint8_t, std::uint8_t, std::uint32_t, std::uint8_t, const std::uint8_t*,
                                std::uint32_t, std::uint8_t*, std::uint32_t*, std::uint32_t*)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CProfile::CreateSecretKey(const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t, CardKeySpec*,
                                std::uint8_t, std::uint8_t, std::uint32_t, std::uint8_t, const std::uint8_t*,
                                std::uint32_t, std::uint8_t*, std::uint32_t*, std::uint32_t*)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CProfile::CreateCertificate(const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t,
                                  const std::uint8_t*, std::uint32_t, std::uint8_t, std::uint8_t, const std::uint8_t*,
                                  std::uint32_t, std::uint8_t*, std::uint32_t*, std::uint32_t*)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CProfile::CreateDataObject(const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t,
                                 const std::uint8_t*, std::uint32_t, std::uint8_t, std::uint8_t, const std::uint8_t*,
                                 std::uint32_t, std::uint8_t*, std::uint32_t*, std::uint32_t*)
{
    return CKR_FUNCTION_FAILED;
}

// The deletion defaults change nothing on the card or in the cache.
CK_RV CProfile::DeletePrivateKey(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint8_t, const std::uint8_t*,
                                 std::uint32_t)
{
    return CKR_FUNCTION_FAILED;
}
CK_RV CProfile::DeletePublicKey(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint8_t, const std::uint8_t*,
                                std::uint32_t)
{
    return CKR_FUNCTION_FAILED;
}
CK_RV CProfile::DeleteSecretKey(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint8_t, const std::uint8_t*,
                                std::uint32_t)
{
    return CKR_FUNCTION_FAILED;
}
CK_RV CProfile::DeleteCertificate(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint8_t, const std::uint8_t*,
                                  std::uint32_t)
{
    return CKR_FUNCTION_FAILED;
}
CK_RV CProfile::DeleteDataObject(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint8_t, const std::uint8_t*,
                                 std::uint32_t)
{
    return CKR_FUNCTION_FAILED;
}

// Unlike the creation calls this reports CKR_FUNCTION_NOT_SUPPORTED, so a caller can tell that the
// profile has no key generation at all.
CK_RV CProfile::GenerateKeyPair(const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t, CardKeySpec*,
                                std::uint8_t, std::uint8_t, std::uint32_t, std::uint8_t, const std::uint8_t*,
                                std::uint32_t, std::uint8_t*, std::uint32_t*, std::uint32_t*, std::uint8_t*,
                                std::uint32_t*, std::uint32_t*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Reports the needed length even when it refuses: 12 bytes into a room of 8 set length to 12 and
// copy nothing, so the caller can retry with a larger buffer. The length pointer must not be null;
// GetSerialNumber checks it beforehand.
CK_RV CProfile::CopyOut(const std::uint8_t* bytes, std::uint32_t n, std::uint8_t* buffer, std::uint32_t* length)
{
    std::uint32_t room = *length;
    *length = n;
    // An empty value succeeds even with a null buffer, since there is nothing to copy.
    if (n > room || (n > 0 && buffer == nullptr))
        return CKR_BUFFER_TOO_SMALL;
    if (n > 0)
        std::memcpy(buffer, bytes, n);
    return CKR_OK;
}
