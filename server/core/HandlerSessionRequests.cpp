// The request handler's session, login and PIN requests.  The card profile
// verifies, changes and unblocks PINs through the card driver; the handler
// keeps the sessions and their login state in its session table, caches the
// PIN that a successful operation used and records the card's remaining tries.
//
// Sessions belong to the connection and the application slot they were opened
// on: a request naming any other session is refused.  A cached PIN belongs to
// the role that used it (the user PIN in the slot's entry, the security
// officer's in the officer's entry) and is wiped once no session is logged in
// with that role.  PIN fields of the data area are used where they lie, never
// traced, and cleared before the area goes back to the client.
#include "common/Trace.h"
#include "server/core/Announce.h"
#include "server/core/HandlerSC.h"
#include "server/profiles/Profile.h"

namespace {

constexpr std::size_t kHandleOffset = ipc::kSessionHandle;

// FN_OPENSESSION: +0 handle (out), +8 session flags.
constexpr std::size_t kSessionFlagsOffset = ipc::OpenSession::kFlags;

// FN_GETSESSIONINFO: +4 slot id, +8 state, +12 flags, +16 device error.
constexpr std::size_t kInfoSlotOffset = ipc::SessionInfo::kSlot;
constexpr std::size_t kInfoStateOffset = ipc::SessionInfo::kState;
constexpr std::size_t kInfoFlagsOffset = ipc::SessionInfo::kFlags;
constexpr std::size_t kInfoErrorOffset = ipc::SessionInfo::kDeviceError;

// FN_LOGIN: +4 user type, +8 PIN length, +12 PIN (28).
constexpr std::size_t kUserTypeOffset = ipc::Login::kUserType;
constexpr std::size_t kLoginPinLengthOffset = ipc::Login::kPinLength;
constexpr std::size_t kLoginPinOffset = ipc::Login::kPin;
constexpr std::size_t kLoginPinRoom = ipc::Login::kPinRoom;

// FN_INITPIN: +4 PIN length, +8 PIN (28).
constexpr std::size_t kInitPinLengthOffset = ipc::InitPin::kPinLength;
constexpr std::size_t kInitPinOffset = ipc::InitPin::kPin;
constexpr std::size_t kInitPinRoom = ipc::InitPin::kPinRoom;

// FN_SETPIN and FN_UNBLOCKPIN: +4 first PIN length, +8 first PIN (24), +32
// second PIN length, +36 second PIN (32).  SETPIN: old, new; UNBLOCKPIN: new, PUK.
constexpr std::size_t kFirstLengthOffset = ipc::PinPair::kFirstLength;
constexpr std::size_t kFirstOffset = ipc::PinPair::kFirst;
constexpr std::size_t kFirstRoom = ipc::PinPair::kFirstRoom;
constexpr std::size_t kSecondLengthOffset = ipc::PinPair::kSecondLength;
constexpr std::size_t kSecondOffset = ipc::PinPair::kSecond;
constexpr std::size_t kSecondRoom = ipc::PinPair::kSecondRoom;

constexpr std::uint32_t kInitialTries = 3;

std::uint32_t Length(std::span<const std::uint8_t> bytes)
{
    return static_cast<std::uint32_t>(bytes.size());
}

} // namespace

// ---- helpers

CK_RV CHandlerSC::m_CallerSession(std::uint8_t slotBit, std::uint32_t handle) const
{
    if (!m_sessions.IsOwnedBy(handle, m_caller) || m_sessionSlot[handle] != slotBit)
        return CKR_SESSION_HANDLE_INVALID;
    return CKR_OK;
}

bool CHandlerSC::m_ForeignSession(std::uint8_t slotBit, std::uint32_t handle) const
{
    return m_sessions.IsOpen(handle) && m_CallerSession(slotBit, handle) != CKR_OK;
}

void CHandlerSC::m_ReleasePins(std::uint8_t slotBit, bool user, bool officer)
{
    bool userLeft = false, officerLeft = false;
    for (std::uint32_t h = 0; h < CSessionTable::kMaxSessions; ++h) {
        if (!m_sessions.IsOpen(h))
            continue;
        userLeft = userLeft || (m_sessionSlot[h] == slotBit && m_sessions.IsLoggedIn(h, CSessionTable::kUser));
        officerLeft = officerLeft || m_sessions.IsLoggedIn(h, CSessionTable::kSecurityOfficer);
    }
    if (user && !userLeft)
        m_sessions.WipeCachedPin(slotBit);
    if (officer && !officerLeft)
        m_sessions.WipeCachedPin(pin_index::kSecurityOfficer);
}

std::uint8_t CHandlerSC::m_PinUseLimit(std::uint8_t pinIndex)
{
    std::uint8_t limit = CSessionTable::kUnlimitedUses;
    if (m_profile->GetPinUsageLimit(pinIndex, &limit) != CKR_OK)
        limit = CSessionTable::kUnlimitedUses;
    return limit;
}

void CHandlerSC::m_AnnounceApplications()
{
    std::uint32_t perReader = m_slotsPerReader ? m_slotsPerReader : 1;
    std::uint32_t applications = (m_sessions.CountSessions(false) + perReader - 1) / perReader;
    Announce(AnnounceFormat("Reader has %d applications connected\n", static_cast<int>(applications)));
}

// ---- sessions

CK_RV CHandlerSC::OpenSession(std::uint8_t slotBit, CDataArea& data)
{
    // A session needs no card: it can be opened on an empty reader.
    std::uint32_t flags = 0, handle = 0;
    data.GetWord(kSessionFlagsOffset, flags);
    CK_RV rv = m_sessions.OpenSession(&handle, flags, m_caller);
    if (rv != CKR_OK)
        return rv;
    m_sessionSlot[handle] = slotBit;
    data.PutWord(kHandleOffset, handle);
    m_sessions.SetPinTries(slotBit, kInitialTries);
    m_AnnounceApplications();
    return CKR_OK;
}

CK_RV CHandlerSC::CloseSession(std::uint8_t slotBit, CDataArea& data)
{
    std::uint32_t handle = 0;
    data.GetWord(kHandleOffset, handle);
    if (m_ForeignSession(slotBit, handle))
        return CKR_SESSION_HANDLE_INVALID;
    // Closing a logged-in session ends its login.
    bool user = m_sessions.IsLoggedIn(handle, CSessionTable::kUser);
    bool officer = m_sessions.IsLoggedIn(handle, CSessionTable::kSecurityOfficer);
    CK_RV rv = m_sessions.CloseSession(handle);
    if (rv != CKR_OK)
        return rv;
    m_ReleasePins(slotBit, user, officer);
    m_AnnounceApplications();
    return CKR_OK;
}

CK_RV CHandlerSC::GetSessionInfo(std::uint8_t slotBit, CDataArea& data)
{
    std::uint32_t handle = 0;
    data.GetWord(kHandleOffset, handle);
    if (m_ForeignSession(slotBit, handle))
        return CKR_SESSION_HANDLE_INVALID;
    CK_RV rv = m_IdentifyWhenNeeded();
    if (rv != CKR_OK)
        return rv;
    // A session that is not open answers with state 0xFFFFFFFF.
    data.PutWord(kInfoSlotOffset, m_address);
    data.PutWord(kInfoStateOffset, m_sessions.GetSessionState(handle));
    data.PutWord(kInfoFlagsOffset, CKF_SERIAL_SESSION | (m_sessions.IsReadWrite(handle) ? CKF_RW_SESSION : 0));
    data.PutWord(kInfoErrorOffset, m_sessions.GetPinTries(slotBit));
    return CKR_OK;
}

// ---- login

CK_RV CHandlerSC::Login(std::uint8_t slotBit, CDataArea& data)
{
    CAreaSecret wipe(data, kLoginPinOffset, kLoginPinRoom);
    std::uint32_t handle = 0, userType = 0;
    data.GetWord(kHandleOffset, handle);
    data.GetWord(kUserTypeOffset, userType);
    bool ok = false;
    std::span<const std::uint8_t> pin = data.GetCounted(kLoginPinLengthOffset, kLoginPinOffset, kLoginPinRoom, ok);
    if (!ok) {
        TraceLog("CHandlerSC::Login() PIN length beyond its field\n");
        return CKR_PIN_LEN_RANGE;
    }
    CK_RV rv = m_CallerSession(slotBit, handle);
    if (rv != CKR_OK)
        return rv;
    // Every user type but the user's is the security officer's, for the PIN
    // presented and for the login state alike.
    const bool officer = userType != CKU_USER;
    const CK_USER_TYPE role = officer ? CKU_SO : CKU_USER;
    if (m_sessions.IsLoggedIn(handle, officer ? CSessionTable::kUser : CSessionTable::kSecurityOfficer))
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;

    rv = m_IdentifyWhenNeeded();
    if (rv != CKR_OK)
        return rv;
    const std::uint8_t pinIndex = officer ? pin_index::kSecurityOfficer : slotBit;
    rv = m_profile->Login(pinIndex, pin.data(), Length(pin), true);
    if (rv == CKR_OK) {
        // The user's login loads the slot's private objects with the user's
        // PIN.  The officer sees public objects only: the officer's PIN is
        // never presented in place of the user's.
        CK_RV loaded = officer ? LoadObjects(slotBit, nullptr, 0, false)
                               : LoadObjects(slotBit, pin.data(), Length(pin), true);
        if (loaded != CKR_OK)
            return loaded;
        std::uint8_t limit = m_PinUseLimit(pinIndex);
        // Logging in again with the right PIN is no error.
        m_sessions.Login(handle, role);
        m_sessions.SetCachedPin(pinIndex, pin.data(), Length(pin), limit, m_caller);
    }
    m_sessions.SetPinTries(slotBit, m_profile->GetPinTriesLeft(slotBit));
    return rv;
}

CK_RV CHandlerSC::Logout(std::uint8_t slotBit, CDataArea& data)
{
    std::uint32_t handle = 0;
    data.GetWord(kHandleOffset, handle);
    CK_RV rv = m_CallerSession(slotBit, handle);
    if (rv != CKR_OK)
        return rv;
    rv = m_IdentifyWhenNeeded();
    if (rv != CKR_OK)
        return rv;
    bool user = m_sessions.IsLoggedIn(handle, CSessionTable::kUser);
    bool officer = m_sessions.IsLoggedIn(handle, CSessionTable::kSecurityOfficer);
    // A session that was not logged in is no error.
    m_sessions.Logout(handle);
    m_ReleasePins(slotBit, user, officer);
    return CKR_OK;
}

// ---- PINs

CK_RV CHandlerSC::InitPIN(std::uint8_t slotBit, CDataArea& data)
{
    CAreaSecret wipe(data, kInitPinOffset, kInitPinRoom);
    std::uint32_t handle = 0;
    data.GetWord(kHandleOffset, handle);
    bool ok = false;
    std::span<const std::uint8_t> pin = data.GetCounted(kInitPinLengthOffset, kInitPinOffset, kInitPinRoom, ok);
    if (!ok) {
        TraceLog("CHandlerSC::InitPIN() PIN length beyond its field\n");
        return CKR_PIN_LEN_RANGE;
    }
    CK_RV rv = m_CallerSession(slotBit, handle);
    if (rv != CKR_OK)
        return rv;
    rv = m_IdentifyWhenNeeded();
    if (rv != CKR_OK)
        return rv;
    if (!m_sessions.IsLoggedIn(handle, CSessionTable::kSecurityOfficer))
        return CKR_USER_NOT_LOGGED_IN;
    rv = m_profile->InitPin(slotBit, pin.data(), Length(pin));
    if (rv == CKR_OK)
        m_sessions.SetCachedPin(slotBit, pin.data(), Length(pin), m_PinUseLimit(slotBit), m_caller);
    m_sessions.SetPinTries(slotBit, m_profile->GetPinTriesLeft(slotBit));
    return rv;
}

// SETPIN and UNBLOCKPIN share their area and their course: the two PINs are
// checked against their fields, the profile changes the PIN, and the new one
// (SETPIN's second, UNBLOCKPIN's first) is cached.
CK_RV CHandlerSC::m_ReplacePin(std::uint8_t slotBit, CDataArea& data, bool unblock)
{
    const char* const request = unblock ? "UnblockPIN" : "SetPIN";
    CAreaSecret wipeFirst(data, kFirstOffset, kFirstRoom);
    CAreaSecret wipeSecond(data, kSecondOffset, kSecondRoom);
    std::uint32_t handle = 0;
    data.GetWord(kHandleOffset, handle);
    bool okFirst = false, okSecond = false;
    std::span<const std::uint8_t> first = data.GetCounted(kFirstLengthOffset, kFirstOffset, kFirstRoom, okFirst);
    std::span<const std::uint8_t> second =
        data.GetCounted(kSecondLengthOffset, kSecondOffset, kSecondRoom, okSecond);
    if (!okFirst || !okSecond) {
        TraceLog("CHandlerSC::%s() PIN length beyond its field\n", request);
        return CKR_PIN_LEN_RANGE;
    }
    CK_RV rv = m_CallerSession(slotBit, handle);
    if (rv != CKR_OK)
        return rv;
    rv = m_IdentifyWhenNeeded();
    if (rv != CKR_OK)
        return rv;
    std::span<const std::uint8_t> newPin = unblock ? first : second;
    rv = unblock ? m_profile->UnblockPin(slotBit, first.data(), Length(first), second.data(), Length(second))
                 : m_profile->SetPin(slotBit, first.data(), Length(first), second.data(), Length(second));
    if (rv == CKR_OK)
        m_sessions.SetCachedPin(slotBit, newPin.data(), Length(newPin), m_PinUseLimit(slotBit), m_caller);
    m_sessions.SetPinTries(slotBit, m_profile->GetPinTriesLeft(slotBit));
    return rv;
}

// SETPIN: the old PIN first, the new one second.
CK_RV CHandlerSC::SetPIN(std::uint8_t slotBit, CDataArea& data)
{
    return m_ReplacePin(slotBit, data, false);
}

// UNBLOCKPIN: the new PIN first, the unblocking PIN (PUK) second.
CK_RV CHandlerSC::UnblockPIN(std::uint8_t slotBit, CDataArea& data)
{
    return m_ReplacePin(slotBit, data, true);
}
