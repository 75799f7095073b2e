/*
 * Keeps two fixed tables: one row per session handle with flag bits and an owner, and one row per
 * PIN entry with the cached bytes, a use limit, a use count and an owner. Session calls index
 * their table by handle after a range check; PIN calls first turn a slot bit into an index through
 * m_Entry. A row without kOpen is free, so closing a session is just clearing its row. Once a
 * PIN's use count reaches its limit, its data and length read as absent. CloseConnection ties the
 * two tables together through the owner numbers.
 */
#include "server/core/SessionTable.h"

// Shifts right until the lowest set bit reaches position 0 and counts the shifts: 0x0C takes two,
// so entry 2. The test for zero must come first, or the loop would never end. 0x100 has an empty
// low byte and gives -1.
int CSessionTable::m_Entry(std::uint32_t slotBit)
{
    std::uint32_t low = slotBit & 0xFF;
    if (low == 0)
        return -1;
    int entry = 0;
    while ((low & 1) == 0) {
        low >>= 1;
        ++entry;
    }
    return entry;
}

CK_RV CSessionTable::OpenSession(std::uint32_t* handle, CK_FLAGS flags, std::uint64_t owner)
{
    // Owner 0 stands for no connection and has no share to exceed; it is bounded only by the size
    // of the table.
    if (owner != 0) {
        std::uint32_t held = 0;
        for (std::uint32_t h = 0; h < kMaxSessions; ++h)
            if ((m_flags[h] & kOpen) && m_owner[h] == owner)
                ++held;
        if (held >= kSessionsPerConnection)
            return CKR_SESSION_COUNT;
    }
    for (std::uint32_t h = 0; h < kMaxSessions; ++h) {
        if (m_flags[h] & kOpen)
            continue;
        // The whole flag byte is assigned, not or-ed, so a login bit left in a free row cannot
        // pass to the new session.
        m_flags[h] = (flags & CKF_RW_SESSION) ? (kOpen | kReadWrite) : kOpen;
        m_owner[h] = owner;
        if (handle)
            *handle = h;
        return CKR_OK;
    }
    return CKR_SESSION_COUNT;
}

CK_RV CSessionTable::CloseSession(std::uint32_t handle)
{
    if (handle >= kMaxSessions)
        return CKR_SESSION_HANDLE_INVALID;
    m_flags[handle] = 0;
    m_owner[handle] = 0;
    return CKR_OK;
}

// Officer and user exclude each other within one session, and a refused login leaves the flags as
// they were. Any type other than CKU_SO counts as the user.
CK_RV CSessionTable::Login(std::uint32_t handle, CK_USER_TYPE userType)
{
    if (handle >= kMaxSessions)
        return CKR_SESSION_HANDLE_INVALID;
    std::uint8_t& f = m_flags[handle];
    bool officer = userType == CKU_SO;
    if ((f & kOfficerIn) && officer)
        return CKR_USER_ALREADY_LOGGED_IN;
    if ((f & kUserIn) && !officer)
        return CKR_USER_ALREADY_LOGGED_IN;
    if ((f & kOfficerIn) && !officer)
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if ((f & kUserIn) && officer)
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    f |= officer ? kOfficerIn : kUserIn;
    return CKR_OK;
}

CK_RV CSessionTable::Logout(std::uint32_t handle)
{
    if (handle >= kMaxSessions)
        return CKR_SESSION_HANDLE_INVALID;
    std::uint8_t& f = m_flags[handle];
    if (!(f & (kUserIn | kOfficerIn)))
        return CKR_USER_NOT_LOGGED_IN;
    f &= static_cast<std::uint8_t>(~(kUserIn | kOfficerIn));
    return CKR_OK;
}

bool CSessionTable::IsLoggedIn(std::uint32_t handle, std::uint32_t who) const
{
    if (handle >= kMaxSessions)
        return false;
    std::uint8_t f = m_flags[handle];
    // A kind of login answers only to its own number or to kAnyone, so any other value of who
    // gives false.
    return ((f & kOfficerIn) && (who == kSecurityOfficer || who == kAnyone)) ||
           ((f & kUserIn) && (who == kUser || who == kAnyone));
}

bool CSessionTable::IsReadWrite(std::uint32_t handle) const
{
    return handle < kMaxSessions && (m_flags[handle] & kReadWrite);
}

bool CSessionTable::IsOpen(std::uint32_t handle) const
{
    return handle < kMaxSessions && (m_flags[handle] & kOpen);
}

std::uint32_t CSessionTable::CountSessions(bool readWriteOnly) const
{
    std::uint32_t n = 0;
    for (std::uint8_t f : m_flags)
        if ((f & kOpen) && (!readWriteOnly || (f & kReadWrite)))
            ++n;
    return n;
}

std::uint32_t CSessionTable::GetSessionState(std::uint32_t handle) const
{
    if (!IsOpen(handle))
        return 0xFFFFFFFF;
    std::uint8_t f = m_flags[handle];
    if (!(f & kReadWrite))
        return (f & kUserIn) ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    if (f & kUserIn)
        return CKS_RW_USER_FUNCTIONS;
    return (f & kOfficerIn) ? CKS_RW_SO_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
}

// Only the session table is emptied; cached PINs and their owners stay until one of the wipe
// calls.
CK_RV CSessionTable::CloseAll()
{
    m_flags.fill(0);
    m_owner.fill(0);
    return CKR_OK;
}

CK_RV CSessionTable::LogoutAll()
{
    // Clears just the two login bits, so sessions stay open and keep their read-write mode and
    // owner.
    for (std::uint8_t& f : m_flags)
        f &= static_cast<std::uint8_t>(~(kUserIn | kOfficerIn));
    return CKR_OK;
}

std::uint64_t CSessionTable::Owner(std::uint32_t handle) const
{
    return IsOpen(handle) ? m_owner[handle] : 0;
}

bool CSessionTable::IsOwnedBy(std::uint32_t handle, std::uint64_t connection) const
{
    // The open test matters for connection 0: a closed row also holds owner 0 and would otherwise
    // match.
    return IsOpen(handle) && m_owner[handle] == connection;
}

void CSessionTable::CloseConnection(std::uint64_t connection)
{
    for (std::uint32_t h = 0; h < kMaxSessions; ++h)
        if ((m_flags[h] & kOpen) && m_owner[h] == connection)
            CloseSession(h);
    // Entries without PIN bytes are passed over, so only those that hold a PIN of this connection
    // are wiped.
    for (std::size_t e = 0; e < kPinEntries; ++e)
        if (m_pinOwner[e] == connection && m_cachedPin[e].Length() != 0)
            m_Wipe(e);
}

std::uint64_t CSessionTable::PinOwner(std::uint32_t slotBit) const
{
    int e = m_Entry(slotBit);
    return e < 0 ? 0 : m_pinOwner[e];
}

void CSessionTable::SetPinOwner(std::uint32_t slotBit, std::uint64_t owner)
{
    int e = m_Entry(slotBit);
    if (e >= 0)
        m_pinOwner[e] = owner;
}

CK_RV CSessionTable::SetCachedPin(std::uint32_t slotBit, const std::uint8_t* pin, std::uint32_t length,
                                  std::uint8_t limit, std::uint64_t owner)
{
    int e = m_Entry(slotBit);
    if (e < 0)
        return CKR_DEVICE_ERROR;
    m_useLimit[e] = limit;
    m_uses[e] = 0;
    m_pinOwner[e] = owner;
    return m_cachedPin[e].Assign(pin, length);
}

bool CSessionTable::IsCachedPinUsable(std::uint32_t slotBit) const
{
    int e = m_Entry(slotBit);
    if (e < 0)
        return false;
    // The limit must be strictly greater than the count: limit 2 serves at counts 0 and 1 and
    // stops at 2. A wiped entry has 0 against 0 and is unusable.
    return m_useLimit[e] == kUnlimitedUses || m_useLimit[e] > m_uses[e];
}

CK_RV CSessionTable::CountPinUse(std::uint32_t slotBit)
{
    if (!IsCachedPinUsable(slotBit))
        return CKR_DEVICE_ERROR;
    // m_Entry cannot give -1 here, because IsCachedPinUsable has already refused such a slot bit.
    ++m_uses[m_Entry(slotBit)];
    return CKR_OK;
}

const std::uint8_t* CSessionTable::GetCachedPinData(std::uint32_t slotBit) const
{
    if (!IsCachedPinUsable(slotBit))
        return nullptr;
    return m_cachedPin[m_Entry(slotBit)].Data();
}

std::uint32_t CSessionTable::GetCachedPinLength(std::uint32_t slotBit) const
{
    if (!IsCachedPinUsable(slotBit))
        return 0;
    return m_cachedPin[m_Entry(slotBit)].Length();
}

std::uint32_t CSessionTable::GetPinTries(std::uint32_t slotBit) const
{
    int e = m_Entry(slotBit);
    return e < 0 ? 0 : m_tries[e];
}

void CSessionTable::SetPinTries(std::uint32_t slotBit, std::uint32_t tries)
{
    int e = m_Entry(slotBit);
    if (e >= 0)
        m_tries[e] = tries;
}

// The tries in m_tries are left alone, since they describe the card's PIN and not the cached copy.
void CSessionTable::m_Wipe(std::size_t entry)
{
    // Clear overwrites the bytes; no use is left on the entry.
    m_cachedPin[entry].Clear();
    m_useLimit[entry] = 0;
    m_uses[entry] = 0;
    m_pinOwner[entry] = 0;
}

void CSessionTable::WipeCachedPin(std::uint32_t slotBit)
{
    int e = m_Entry(slotBit);
    if (e >= 0)
        m_Wipe(static_cast<std::size_t>(e));
}

void CSessionTable::WipeAllPins()
{
    for (std::size_t e = 0; e < kPinEntries; ++e)
        m_Wipe(e);
}
