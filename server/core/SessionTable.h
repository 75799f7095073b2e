// CSessionTable: the sessions that clients opened on the application slots of
// one reader, their login state, and per PIN the PIN that the last successful
// PIN operation used, with the number of private-key operations it may serve.
// The request handler needs the cached PIN because every request releases the
// card: a signature some requests after the login verifies the PIN again.
//
// Session handles are 0..127.  A PIN entry is chosen by a SlotBit: the number
// of its lowest set bit (1 -> entry 0, 2 -> entry 1, 0x80, the security
// officer, -> entry 7); a SlotBit without a bit in its low byte selects none.
//
// Every session belongs to the client connection that opened it, and every
// cached PIN to the connection whose PIN operation cached it, so that a
// connection's end takes its sessions and its PINs with it.  Cached PINs are
// wiped (overwritten) whenever they are dropped.
//
// No lock of its own: the handler's lock serialises every use.
#pragma once

#include <array>
#include <cstdint>

#include "common/ByteBuffer.h"
#include "pkcs11.h"

class CSessionTable {
public:
    static constexpr std::uint32_t kMaxSessions = 128;
    // One connection's share of a reader's sessions: a quarter, so that one
    // client cannot take them all and at least four always find room.
    static constexpr std::uint32_t kSessionsPerConnection = 32;
    static constexpr std::uint32_t kPinEntries = 8;
    static constexpr std::uint8_t kUnlimitedUses = 255;
    // Who of IsLoggedIn: the security officer, the user, either.
    static constexpr std::uint32_t kSecurityOfficer = 0;
    static constexpr std::uint32_t kUser = 1;
    static constexpr std::uint32_t kAnyone = 0xFFFFFFFF;

    CSessionTable() = default;
    CSessionTable(const CSessionTable&) = delete;
    CSessionTable& operator=(const CSessionTable&) = delete;

    // The lowest free handle, read-write when flags hold CKF_RW_SESSION;
    // 0xB1 when all 128 are open, or when the owner (not 0) already holds
    // its share of them.
    CK_RV OpenSession(std::uint32_t* handle, CK_FLAGS flags, std::uint64_t owner = 0);
    // 0xB3 for a handle of 128 or more; 0 otherwise, also for a closed one.
    CK_RV CloseSession(std::uint32_t handle);
    CK_RV Login(std::uint32_t handle, CK_USER_TYPE userType);
    CK_RV Logout(std::uint32_t handle);
    bool IsLoggedIn(std::uint32_t handle, std::uint32_t who) const;
    bool IsReadWrite(std::uint32_t handle) const;
    bool IsOpen(std::uint32_t handle) const;
    std::uint32_t CountSessions(bool readWriteOnly) const;
    // CK_STATE of an open session; 0xFFFFFFFF otherwise.
    std::uint32_t GetSessionState(std::uint32_t handle) const;
    CK_RV CloseAll();
    CK_RV LogoutAll();

    // The connection that opened an open session (0 for none).
    std::uint64_t Owner(std::uint32_t handle) const;
    bool IsOwnedBy(std::uint32_t handle, std::uint64_t connection) const;
    // Closes every session of the connection and wipes the PINs it cached.
    void CloseConnection(std::uint64_t connection);

    // 0x30 without an entry; otherwise the PIN replaces the cached one, with
    // `limit` uses (255 unlimited) and none counted yet.
    CK_RV SetCachedPin(std::uint32_t slotBit, const std::uint8_t* pin, std::uint32_t length, std::uint8_t limit,
                       std::uint64_t owner = 0);
    bool IsCachedPinUsable(std::uint32_t slotBit) const;
    // One use of a usable PIN; 0x30 when it is not usable.
    CK_RV CountPinUse(std::uint32_t slotBit);
    // The PIN's bytes and length while it is usable; null and 0 otherwise.
    const std::uint8_t* GetCachedPinData(std::uint32_t slotBit) const;
    std::uint32_t GetCachedPinLength(std::uint32_t slotBit) const;
    std::uint32_t GetPinTries(std::uint32_t slotBit) const;
    void SetPinTries(std::uint32_t slotBit, std::uint32_t tries);
    // Wipes the entry's PIN (it reads as empty and unusable afterwards).
    void WipeCachedPin(std::uint32_t slotBit);
    void WipeAllPins();
    // The connection that a cached PIN goes with (0 for none), and its handover
    // to another connection that still uses it.
    std::uint64_t PinOwner(std::uint32_t slotBit) const;
    void SetPinOwner(std::uint32_t slotBit, std::uint64_t owner);

private:
    static constexpr std::uint8_t kOpen = 0x01;
    static constexpr std::uint8_t kReadWrite = 0x02;
    static constexpr std::uint8_t kUserIn = 0x04;
    static constexpr std::uint8_t kOfficerIn = 0x08;

    // The entry of a SlotBit, or -1.
    static int m_Entry(std::uint32_t slotBit);
    void m_Wipe(std::size_t entry);

    std::array<std::uint8_t, kMaxSessions> m_flags{};
    std::array<std::uint64_t, kMaxSessions> m_owner{};
    std::array<std::uint8_t, kPinEntries> m_useLimit{};
    std::array<std::uint8_t, kPinEntries> m_uses{};
    std::array<CByteBuffer, kPinEntries> m_cachedPin;
    std::array<std::uint64_t, kPinEntries> m_pinOwner{};
    std::array<std::uint32_t, kPinEntries> m_tries{};
};
