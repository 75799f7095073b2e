// The request handler's token-level requests: token information, token
// initialisation, the mechanism list and the information on one mechanism.
// Each reads its inputs from the request's data area and writes its answer
// back in place; CK_TOKEN_INFO travels as its 160 wire bytes, field by field.
#include <array>
#include <cstring>

#include "common/Trace.h"
#include "server/cards/Card.h"
#include "server/core/HandlerSC.h"
#include "server/profiles/Profile.h"
#include "server/readers/Reader.h"

namespace {

// CK_TOKEN_INFO in the data area.
constexpr std::size_t kLabelOffset = ipc::TokenInfo::kLabel;
constexpr std::size_t kLabelRoom = ipc::TokenInfo::kLabelRoom;
constexpr std::size_t kManufacturerOffset = ipc::TokenInfo::kManufacturer;
constexpr std::size_t kManufacturerRoom = ipc::TokenInfo::kManufacturerRoom;
constexpr std::size_t kModelOffset = ipc::TokenInfo::kModel;
constexpr std::size_t kModelRoom = ipc::TokenInfo::kModelRoom;
constexpr std::size_t kSerialOffset = ipc::TokenInfo::kSerial;
constexpr std::size_t kSerialRoom = ipc::TokenInfo::kSerialRoom;
constexpr std::size_t kFlagsOffset = ipc::TokenInfo::kFlags;
constexpr std::size_t kMaxSessionsOffset = ipc::TokenInfo::kMaxSessions;
constexpr std::size_t kSessionsOffset = ipc::TokenInfo::kSessions;
constexpr std::size_t kMaxRwSessionsOffset = ipc::TokenInfo::kMaxRwSessions;
constexpr std::size_t kRwSessionsOffset = ipc::TokenInfo::kRwSessions;
constexpr std::size_t kMaxPinOffset = ipc::TokenInfo::kMaxPin;
constexpr std::size_t kMinPinOffset = ipc::TokenInfo::kMinPin;
constexpr std::size_t kMemoryOffset = ipc::TokenInfo::kMemory; // four words: total/free public, total/free private
constexpr std::size_t kHardwareVersionOffset = ipc::TokenInfo::kHardwareVersion;
constexpr std::size_t kFirmwareVersionOffset = ipc::TokenInfo::kFirmwareVersion;
// Reported both as the session limit and as the read/write session limit. It is a literal of its
// own, so a change to CSessionTable::kMaxSessions does not reach the client unless this value is
// changed too.
constexpr std::uint32_t kMaxSessions = 128;
constexpr std::uint32_t kUnavailable = 0xFFFFFFFF;
// Exclusive bound: 1 or 2 tries left count as low, 3 or more do not.
constexpr std::uint32_t kTriesLow = 3;

// FN_INITTOKEN: +0 SO PIN (24), +24 its length, +28 label (NUL-terminated, 40).
constexpr std::size_t kSoPinOffset = ipc::InitToken::kSoPin;
constexpr std::size_t kSoPinRoom = ipc::InitToken::kSoPinRoom;
constexpr std::size_t kSoPinLengthOffset = ipc::InitToken::kSoPinLength;
constexpr std::size_t kTokenLabelOffset = ipc::InitToken::kLabel;
constexpr std::size_t kTokenLabelRoom = ipc::InitToken::kLabelRoom;

// FN_GETMECHANISMLIST: +0 count, +4 the types (room for 16).
constexpr std::size_t kCountOffset = ipc::MechanismList::kCount;
constexpr std::size_t kTypesOffset = ipc::MechanismList::kTypes;
constexpr std::uint32_t kTypesRoom = ipc::MechanismList::kMaxTypes;

// FN_GETMECHANISMINFO: +0 type, +4 minimum, +8 maximum key size, +12 flags.
constexpr std::size_t kTypeOffset = ipc::MechanismInfo::kType;
constexpr std::size_t kMinKeyOffset = ipc::MechanismInfo::kMinKey;
constexpr std::size_t kMaxKeyOffset = ipc::MechanismInfo::kMaxKey;
constexpr std::size_t kMechanismFlagsOffset = ipc::MechanismInfo::kFlags;

// The version travels as two single bytes, major first, so it is written through Field and not
// with PutWord, which would fill a whole word.
void PutVersion(CDataArea& data, std::size_t offset, const CK_VERSION& version)
{
    std::span<std::uint8_t> field = data.Field(offset, 2);
    field[0] = version.major;
    field[1] = version.minor;
}

} // namespace

// The three checks that can fail come first, so a refused request returns before any field of the
// answer is written here.
CK_RV CHandlerSC::GetTokenInfo(std::uint8_t slotBit, CDataArea& data)
{
    CK_RV rv = m_IdentifyWhenNeeded();
    if (rv != CKR_OK)
        return rv;
    // An application slot without a PIN on this card holds no token.
    if (!m_profile->IsPinIndexValid(slotBit))
        return CKR_TOKEN_NOT_PRESENT;
    PinInfo pin;
    rv = m_profile->GetPinInfo(slotBit, &pin);
    if (rv != CKR_OK)
        return rv;
    // Tells the card on each request whether this slot's PIN carries the local flag, which is why
    // the PIN information has to be fetched before this point.
    m_card->SetCardParam(slotBit, (pin.flags & pin_flags::kLocal) ? 1 : 0);

    // The profile writes the four texts straight into the data area; the room passed with each
    // pointer is its only bound, so pointer and room must name the same field.
    m_profile->GetSerialNumberPadded(data.Field(kSerialOffset, kSerialRoom).data(), kSerialRoom);
    m_profile->GetTokenLabelPadded(slotBit, data.Field(kLabelOffset, kLabelRoom).data(), kLabelRoom);
    m_profile->GetModelPadded(data.Field(kModelOffset, kModelRoom).data(), kModelRoom);
    m_profile->GetManufacturerPadded(data.Field(kManufacturerOffset, kManufacturerRoom).data(), kManufacturerRoom);

    // The PIN flags are gathered only when the slot requires a login. Otherwise the tries are not
    // even read, and neither a locked PIN nor a PIN pad is reported.
    std::uint32_t flags = 0;
    if (m_profile->IsLoginRequired(slotBit)) {
        flags |= CKF_LOGIN_REQUIRED;
        if (m_profile->IsUserPinInitialized(slotBit))
            flags |= CKF_USER_PIN_INITIALIZED;
        if (m_profile->IsPinToBeChanged(slotBit))
            flags |= CKF_USER_PIN_TO_BE_CHANGED;
        // Asked of the profile, not taken from the count kept in the session table. 0 tries gives
        // LOCKED alone, 1 gives COUNT_LOW and FINAL_TRY, 2 gives COUNT_LOW, and 3 or more give
        // none of them.
        std::uint8_t tries = m_profile->GetPinTriesLeft(slotBit);
        if (tries == 0) {
            flags |= CKF_USER_PIN_LOCKED;
        } else if (tries < kTriesLow) {
            flags |= CKF_USER_PIN_COUNT_LOW;
            if (tries == 1)
                flags |= CKF_USER_PIN_FINAL_TRY;
        }
        // The handler may have no reader object, so the pointer is tested before the pad is asked
        // for.
        if (m_reader && m_reader->HasPinPad())
            flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    }
    if (m_profile->HasRandomGenerator())
        flags |= CKF_RNG;
    // Standard clients refuse a token that does not call itself initialised.
    if (m_profile->IsTokenInitialized())
        flags |= CKF_TOKEN_INITIALIZED;
    data.PutWord(kFlagsOffset, flags);

    // The counts are those of the whole reader.
    data.PutWord(kMaxSessionsOffset, kMaxSessions);
    data.PutWord(kSessionsOffset, m_sessions.CountSessions(false));
    data.PutWord(kMaxRwSessionsOffset, kMaxSessions);
    data.PutWord(kRwSessionsOffset, m_sessions.CountSessions(true));
    data.PutWord(kMaxPinOffset, pin.maxLength);
    data.PutWord(kMinPinOffset, pin.minLength);
    for (std::size_t i = 0; i < 4; ++i)
        data.PutWord(kMemoryOffset + 4 * i, kUnavailable);

    // Starts at 0.0, so a profile that leaves the version untouched yields 0.0 and not stray
    // bytes.
    CK_VERSION version{0, 0};
    m_profile->GetHardwareVersion(&version);
    PutVersion(data, kHardwareVersionOffset, version);
    // Reset before reuse; otherwise the hardware version could show up as the firmware version.
    version = CK_VERSION{0, 0};
    m_profile->GetFirmwareVersion(&version);
    PutVersion(data, kFirmwareVersionOffset, version);
    // utcTime stays as the client sent it.
    return CKR_OK;
}

// Length and label are checked before the card is identified, so a malformed request ends without
// reaching the profile.
CK_RV CHandlerSC::InitToken(std::uint8_t, CDataArea& data)
{
    // The SO PIN does not travel back to the client, whatever the answer.
    CAreaSecret wipe(data, kSoPinOffset, kSoPinRoom);
    bool ok = false;
    // The span points into the data area and is no copy. The PIN must therefore stay in place
    // until the profile has used it, which holds because the guard above lives until the function
    // returns.
    std::span<const std::uint8_t> soPin = data.GetCounted(kSoPinLengthOffset, kSoPinOffset, kSoPinRoom, ok);
    if (!ok) {
        TraceLog("CHandlerSC::InitToken() SO PIN length beyond its field\n");
        return CKR_PIN_LEN_RANGE;
    }
    std::span<std::uint8_t> label = data.Field(kTokenLabelOffset, kTokenLabelRoom);
    // The profile receives the label as a bare pointer without a length, so the terminator must
    // lie inside the field. With 40 bytes, 39 characters and a NUL pass, while 40 characters
    // without one are refused.
    if (std::memchr(label.data(), 0, label.size()) == nullptr) {
        TraceLog("CHandlerSC::InitToken() Label not terminated within its field\n");
        return CKR_ARGUMENTS_BAD;
    }
    CK_RV rv = m_IdentifyWhenNeeded();
    if (rv == CKR_OK)
        rv = m_profile->InitToken(soPin.data(), static_cast<std::uint32_t>(soPin.size()), label.data());
    return rv;
}

CK_RV CHandlerSC::GetMechanismList(std::uint8_t, CDataArea& data)
{
    CK_RV rv = m_IdentifyWhenNeeded();
    if (rv != CKR_OK)
        return rv;
    // The types are collected locally because CK_MECHANISM_TYPE can be wider than the four-byte
    // words of the data area; the loop below narrows them one by one.
    std::array<CK_MECHANISM_TYPE, kTypesRoom> types{};
    // Goes in as the capacity of the array and comes back as the profile's count.
    std::uint32_t count = kTypesRoom;
    data.PutWord(kCountOffset, count);
    rv = m_profile->GetMechanismList(types.data(), &count);
    // Written on failure too, as the profile left it; the cap below applies only to a successful
    // answer.
    data.PutWord(kCountOffset, count);
    if (rv == CKR_OK) {
        // The profile had room for 16; no more are reported.
        if (count > kTypesRoom) {
            // Also keeps the loop inside both the array and the field: a count of 20 becomes 16,
            // and the last type lands at +4 + 4 * 15 = +64.
            count = kTypesRoom;
            data.PutWord(kCountOffset, count);
        }
        for (std::uint32_t i = 0; i < count; ++i)
            data.PutWord(kTypesOffset + 4 * i, static_cast<std::uint32_t>(types[i]));
    }
    return rv;
}

CK_RV CHandlerSC::GetMechanismInfo(std::uint8_t, CDataArea& data)
{
    CK_RV rv = m_IdentifyWhenNeeded();
    if (rv != CKR_OK)
        return rv;
    std::uint32_t type = 0;
    data.GetWord(kTypeOffset, type);
    std::uint32_t minKey = 0, maxKey = 0, flags = 0;
    // The profile takes the maximum before the minimum, the reverse of the data area's order. Both
    // are the same type, so a swap would compile unnoticed.
    rv = m_profile->GetMechanismInfo(type, &maxKey, &minKey, &flags);
    if (rv != CKR_OK)
        return rv;
    // Reached only on success; after a failure the three answer fields keep what the client sent.
    data.PutWord(kMinKeyOffset, minKey);
    data.PutWord(kMaxKeyOffset, maxKey);
    data.PutWord(kMechanismFlagsOffset, flags);
    return CKR_OK;
}
