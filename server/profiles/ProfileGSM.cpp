/*
 * Presents the SIM through constant tables and a few card reads, leaving file access, login and
 * PIN change to CProfile. GetSerialNumber also stores the number it reads in m_serialNumber, which
 * the cache methods of CProfile use as their key. Login and SetPin first turn away empty PINs that
 * no PIN pad could supply. Writing is limited to one of the two data objects listed.
 */
#include "server/profiles/ProfileGSM.h"

#include <cstring>

#include "server/cards/Card.h"
#include "server/profiles/ProfileRecord.h"
#include "server/readers/Reader.h"

namespace {

using profile_record::Row;

constexpr std::uint8_t kIccid[4] = {0x3F, 0x00, 0x2F, 0xE2};
constexpr std::uint32_t kIccidLength = 10;
constexpr std::uint8_t kNumberList[6] = {0x3F, 0x00, 0x7F, 0x10, 0x6F, 0x3A};
constexpr char kApplication[] = "GSM 11.11";
constexpr char kLabel[] = "GSM SIM";

// The path FF FF FF of the first row differs from kIccid, the file that GetSerialNumber reads, and
// WriteDataObject refuses it.
const Row kDataObjects[] = {
    {{0xFF, 0xFF, 0xFF}, 3, {}, 0, "Card Serial Number", 0xFF},
    {{0x3F, 0x00, 0x7F, 0x10, 0x6F, 0x3A}, 6, {}, 0, "Number List", 0x8000 + 0x4000 + 1},
};

} // namespace

CProfileGSM::CProfileGSM(CCard* card) : CProfile(card)
{
    m_version = {1, 0};
    m_profileType = ProfileType::Sim;
}

CK_RV CProfileGSM::Initialize()
{
    m_initialized = true;
    return CKR_OK;
}

CK_RV CProfileGSM::GetTokenLabel(std::uint8_t, std::uint8_t* buffer, std::uint32_t* length)
{
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    const std::uint32_t n = sizeof(kLabel) - 1;
    // A null buffer is answered like a short one and *length stays as it was, so the needed size
    // cannot be queried this way.
    if (buffer == nullptr || *length < n)
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, kLabel, n);
    *length = n;
    return CKR_OK;
}

CK_RV CProfileGSM::GetSerialNumber(std::uint8_t* buffer, std::uint32_t* length)
{
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::uint8_t data[kIccidLength] = {};
    std::uint32_t n = sizeof(data);
    CK_RV rv = ReadFile(kIccid, sizeof(kIccid), 0, data, &n, 0, 0, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    // The digit array holds two digits for each of ten bytes. A larger reported length would make
    // UnpackDigits run past both arrays.
    if (n > sizeof(data))
        return CKR_DEVICE_ERROR;
    std::uint8_t digits[2 * kIccidLength];
    const std::uint32_t count = UnpackDigits(data, 2 * n, digits);
    if (buffer == nullptr || *length < count)
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, digits, count);
    *length = count;
    // The identity is stored only after the caller's copy succeeded; a read error or a short
    // buffer leaves the previous m_serialNumber in place.
    return m_serialNumber.Assign(digits, count);
}

bool CProfileGSM::IsLoginRequired(std::uint8_t) { return true; }

CK_RV CProfileGSM::GetPinInfo(std::uint8_t, PinInfo* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    *info = PinInfo{0, 8, 8, pin_flags::kNeedsPadding | pin_flags::kInitialized | pin_flags::kUnblockDisabled, 0xFF};
    return CKR_OK;
}

// With no card or no reader the answer is false, so an empty PIN is then refused.
bool CProfileGSM::m_PinPad() const
{
    CReader* reader = m_card != nullptr ? m_card->Reader() : nullptr;
    return reader != nullptr && reader->HasPinPad();
}

CK_RV CProfileGSM::Login(std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength, bool selectDf)
{
    if (pinLength == 0 && !m_PinPad())
        return CKR_PIN_LEN_RANGE;
    return CProfile::Login(index, pin, pinLength, selectDf);
}

CK_RV CProfileGSM::SetPin(std::uint8_t index, const std::uint8_t* oldPin, std::uint32_t oldLength,
                          const std::uint8_t* newPin, std::uint32_t newLength)
{
    // One empty value is enough for refusal: a filled old PIN with an empty new one does not reach
    // the card without a PIN pad.
    if ((oldLength == 0 || newLength == 0) && !m_PinPad())
        return CKR_PIN_LEN_RANGE;
    return CProfile::SetPin(index, oldPin, oldLength, newPin, newLength);
}

CK_RV CProfileGSM::FindNextDataObject(ProfileObjectRecord* record, std::uint8_t* index)
{
    if (index == nullptr || record == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (*index >= sizeof(kDataObjects) / sizeof(kDataObjects[0]))
        return CKR_DEVICE_ERROR;
    // The index is the row to deliver: 0 and 1 give records, 2 ends the listing with
    // CKR_DEVICE_ERROR. It moves on only after Fill succeeds, so a failed row is offered again.
    // Each record gets the nine characters of kApplication, without the terminating zero.
    const Row& row = kDataObjects[*index];
    CK_RV rv = profile_record::Fill(record, row.path, row.pathLength, reinterpret_cast<const std::uint8_t*>(kApplication),
                                    sizeof(kApplication) - 1, row.label, row.flags);
    if (rv != CKR_OK)
        return rv;
    ++*index;
    return CKR_OK;
}

CK_RV CProfileGSM::WriteDataObject(std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t,
                                   std::uint32_t* offset, const std::uint8_t* value, std::uint32_t length,
                                   std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength)
{
    if (path == nullptr || pathLength == nullptr || offset == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The full six-byte path is required; the shorter 7F 10 6F 3A is refused as read-only too. The
    // length and offset go on by value, so the caller's variables keep their values.
    if (*pathLength != sizeof(kNumberList) || std::memcmp(path, kNumberList, sizeof(kNumberList)) != 0)
        return CKR_ATTRIBUTE_READ_ONLY;
    return WriteFile(path, *pathLength, *offset, value, length, index, pin, pinLength);
}
