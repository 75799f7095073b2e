// CTokenPSC: the token of a card-server slot.  It keeps no keys of its own:
// token information, mechanisms, sessions, logins, PIN changes, objects and
// random numbers come from the card server through the Kesto call layer with
// the token's one server session; private-key operations run in the
// smart-card engines.  Presence follows the card server's events, which
// TokenPSC::KestoCallback turns into presence changes, closed sessions,
// application notifications, slot events and added or removed slots.
#pragma once

#include <atomic>
#include <cstdint>

#include "pkcs11/Token.h"

class CTokenPSC : public CToken {
public:
    enum Presence : std::uint8_t { kUnknown = 0, kPresent = 1, kAbsent = 2 };

    CTokenPSC();
    ~CTokenPSC() override;

    CK_RV Init(CK_SLOT_ID slotId, CK_SLOT_ID serverSlot);

    CK_RV InitToken(CK_UTF8CHAR_PTR pin, CK_ULONG pinLength, CK_UTF8CHAR_PTR label) override;
    CK_RV GetInfo(CK_TOKEN_INFO* info) override;
    CK_RV MechanismList(CK_MECHANISM_TYPE_PTR types, CK_ULONG_PTR count) override;
    CK_RV MechanismInfo(CK_MECHANISM_INFO* info, CK_MECHANISM_TYPE type) override;
    std::unique_ptr<CEngine> NewEngine(CK_MECHANISM_TYPE mechanism, CSession* session) override;
    CK_RV Login(CK_USER_TYPE user, const CByteBuffer& pin) override;
    CK_RV Logout() override;
    CK_RV InitPIN(const CByteBuffer& pin) override;
    CK_RV SetPIN(const CByteBuffer& oldPin, const CByteBuffer& newPin) override;
    CK_RV UnblockPIN(const CByteBuffer& pin, const CByteBuffer& puk) override;
    bool SOLoginSupported() override { return true; }
    CK_RV AddSession(CK_NOTIFY notify, CK_VOID_PTR application, CK_SESSION_HANDLE* handle, CK_FLAGS flags) override;
    CK_RV RemoveSession(CK_NOTIFY notify, CK_SESSION_HANDLE handle, CK_FLAGS flags) override;
    bool IsPresent() override;
    bool LoginRequired() override { return m_loggedIn; }
    CK_RV TokenGenerateRandom(CByteBuffer& output) override;
    CK_RV Create(CK_OBJECT_HANDLE_PTR handle, CAttributeList& attributes) override;
    using CToken::Create;
    CK_RV Destroy(CK_OBJECT_HANDLE handle) override;
    CK_RV Clear() override;
    CK_RV GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributeList& values, bool internal) override;
    using CToken::GetAttributeValue;
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributeList& changes) override;
    CK_RV FindObjects(CAttributeList& searchTemplate, CK_OBJECT_HANDLE_PTR handles, CK_ULONG_PTR count) override;
    CK_ULONG GetDeviceError() override;
    CK_RV AddNotify(CK_NOTIFY notify, CK_VOID_PTR application, CK_SESSION_HANDLE handle, CK_NOTIFICATION code) override;

    // 5 when the state is already held; present: the server's token
    // information decides (0 present, 5 absent).
    CK_RV SetPresence(Presence state);
    CK_RV GetSessionInfo(CK_SESSION_INFO* info);
    CK_RV RemoveNotify(CK_NOTIFY notify, CK_SESSION_HANDLE handle);

    std::uint32_t ServerSlot() const { return m_serverSlot; }
    std::uint32_t ServerSession() const { return m_serverSession; }
    Presence CurrentPresence() const { return m_presence; }
    // The most PIN bytes the token sends (the PIN blocks of the card profiles).
    static constexpr CK_ULONG kMaxPinRoom = 24;

private:
    // The server session of this process (opened again in a forked child, or
    // after a card insertion when the first open found no card).
    CK_RV m_Session();

    std::uint32_t m_serverSession = 0;
    std::atomic<Presence> m_presence{kUnknown};
    std::uint32_t m_deviceError = 0;
    std::uint32_t m_serverSlot = 0;
    std::uint32_t m_generation = 0;
    bool m_sessionOpen = false;
    bool m_counted = false;
};

// The card server's events and the refresh of every card slot: runs on the
// event's own thread, under the API lock.
struct TokenPSC {
    static CK_RV KestoCallback(std::uint32_t code, std::uint32_t serverSlot, const std::atomic<bool>& stop);
};

// The notify records still listed (tests).
std::size_t CardNotifyRecords();
