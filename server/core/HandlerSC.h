// CHandlerSC: the per-reader request handler.  It owns the row's reader, the
// card driver and card profile of the card in it (made when a request first
// needs the card, dropped when the card goes), the card-data cache, the
// session table and the card's token objects.  The dispatcher holds its lock
// for a whole request, the supervisor for one card check and the auto-cache
// thread for one card object at a time; the reader is held from the first
// card command of a request to its end and released by Unlock.
//
// Token requests take the request's SlotBit (1 << application slot) and the
// data area, and return the record's CK_RV: the token and mechanism requests
// (HandlerTokenRequests.cpp), sessions, log-in and PINs
// (HandlerSessionRequests.cpp), objects (HandlerObjectRequests.cpp), the
// private-key operation, random bytes and key pairs (HandlerCryptoRequests.cpp)
// and the raw card command (here).
#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/AttributeList.h"
#include "common/ObjectTable.h"
#include "pkcs11.h"
#include "server/core/CardCache.h"
#include "server/core/DataArea.h"
#include "server/core/RequestLock.h"
#include "server/core/SessionTable.h"

class CCard;
class CProfile;
class CReader;
class CReaderDiscovery;
struct ProfileObjectRecord;

// The vendor attributes of the card's objects: where an object lives on the
// card (path, and value offset or key reference), its ProfileObjectFlags word
// and the non-repudiation usage.
inline constexpr CK_ATTRIBUTE_TYPE kCardPath = CKA_VENDOR_KEY_REFERENCE;
inline constexpr CK_ATTRIBUTE_TYPE kCardOffset = CKA_VENDOR_KEY_NUMBER;
inline constexpr CK_ATTRIBUTE_TYPE kObjectFlags = CKA_VENDOR_ACCESS_FLAGS;
inline constexpr CK_ATTRIBUTE_TYPE kNonRepudiation = CKA_VENDOR_NON_REPUDIATION;
// The room for a card path that the profile hands back for an object it
// creates, writes or generates, and that a key's path is read back into.
inline constexpr std::uint32_t kCardPathRoom = 16;

// The PIN an object builder reads a private object's value with: the SlotBit
// (or 0x80) it serves and the PIN's bytes; empty for public objects.
struct PinUse {
    std::uint8_t slotBit = 0;
    std::span<const std::uint8_t> pin;

    // The PIN of `length` bytes at `bytes` (none when `bytes` is null).
    static PinUse Of(std::uint8_t slotBit, const std::uint8_t* bytes, std::uint32_t length)
    {
        return PinUse{slotBit, bytes != nullptr ? std::span<const std::uint8_t>(bytes, length)
                                                : std::span<const std::uint8_t>()};
    }
};

class CHandlerSC {
public:
    // FN_SENDCOMMAND's data area: +0 command length, +4 command (256),
    // +260 time-out in ms, +264 response room / length, +268 response (256),
    // +524 status word (SW2 at 524, SW1 at 525).
    static constexpr std::size_t kCommandLengthOffset = ipc::SendCommand::kCommandLength;
    static constexpr std::size_t kCommandOffset = ipc::SendCommand::kCommand;
    static constexpr std::size_t kCommandRoom = ipc::SendCommand::kCommandRoom;
    static constexpr std::size_t kTimeoutOffset = ipc::SendCommand::kTimeout;
    static constexpr std::size_t kResponseLengthOffset = ipc::SendCommand::kResponseLength;
    static constexpr std::size_t kResponseOffset = ipc::SendCommand::kResponse;
    static constexpr std::size_t kResponseRoom = ipc::SendCommand::kResponseRoom;
    static constexpr std::size_t kStatusWordOffset = ipc::SendCommand::kStatusWord;

    explicit CHandlerSC(CReaderDiscovery& readers);
    ~CHandlerSC();
    CHandlerSC(const CHandlerSC&) = delete;
    CHandlerSC& operator=(const CHandlerSC&) = delete;

    // Creates the reader; 0x30 when one exists already.
    CK_RV Initialize(const std::string& name, std::uint32_t address, std::uint32_t readerIndex,
                     std::uint32_t slotsPerReader, std::uint32_t baud);
    // Drops the card driver, profile and reader, the card's objects, every
    // session and cached PIN, and the cache entries that no identified card owns.
    CK_RV Finalize();

    bool Lock(bool keep);
    // As Lock, waiting at most `wait` for a request in progress; false when it
    // did not end in that time (the supervisor passes a busy reader by).
    bool LockFor(bool keep, std::chrono::milliseconds wait);
    void Unlock();
    // FN_SUSPEND: takes the lock (waiting for the request in progress) and
    // keeps it, with the reader held, for `holder` after the call returns.
    bool Suspend(std::uint64_t holder);
    // FN_CONTINUE or the holder gone: releases what Suspend kept.
    bool Continue(std::uint64_t holder);
    bool SuspendedBy(std::uint64_t holder) const { return m_lock.ReservedBy(holder); }
    bool Suspended() const { return m_lock.Reserved(); }
    // Ends a suspension whoever holds it (the last client finalised, or shutdown).
    void ReleaseSuspension();

    // 0 card present, 0xE0 none, 5 no reader.  A card found gone drops its
    // driver, profile, objects, logins and cached PINs.
    CK_RV CheckCard();
    // Reads the card's certificates and public data objects into the cache,
    // giving the lock up between two objects.
    void ReadCardToCache();
    // Binds a card driver and a profile to the card in the reader: 0, 5 (no
    // reader) or 0xE0 (no card, or none that can be driven).
    CK_RV IdentifyCard();
    // Application slots of the identified card's profile; 0 without a profile.
    // Read without the handler lock (the supervisor's last events).
    std::uint32_t ProfilePinCount() const { return m_profilePins.load(); }

    // The connection whose request runs now (set under the lock by the dispatcher).
    void SetCaller(std::uint64_t connection) { m_caller = connection; }
    // A client connection ended: its sessions are closed and its cached PINs wiped.
    void ConnectionClosed(std::uint64_t connection);

    CK_RV GetTokenInfo(std::uint8_t slotBit, CDataArea& data);
    CK_RV InitToken(std::uint8_t slotBit, CDataArea& data);
    CK_RV GetMechanismList(std::uint8_t slotBit, CDataArea& data);
    CK_RV GetMechanismInfo(std::uint8_t slotBit, CDataArea& data);
    CK_RV OpenSession(std::uint8_t slotBit, CDataArea& data);
    CK_RV CloseSession(std::uint8_t slotBit, CDataArea& data);
    CK_RV GetSessionInfo(std::uint8_t slotBit, CDataArea& data);
    CK_RV Login(std::uint8_t slotBit, CDataArea& data);
    CK_RV Logout(std::uint8_t slotBit, CDataArea& data);
    CK_RV InitPIN(std::uint8_t slotBit, CDataArea& data);
    CK_RV SetPIN(std::uint8_t slotBit, CDataArea& data);
    CK_RV UnblockPIN(std::uint8_t slotBit, CDataArea& data);
    CK_RV CreateObject(std::uint8_t slotBit, CDataArea& data);
    CK_RV DestroyObject(std::uint8_t slotBit, CDataArea& data);
    CK_RV GetAttributeValue(std::uint8_t slotBit, CDataArea& data);
    CK_RV SetAttributeValue(std::uint8_t slotBit, CDataArea& data);
    CK_RV FindObjects(std::uint8_t slotBit, CDataArea& data);
    CK_RV Sign(std::uint8_t slotBit, CDataArea& data);
    CK_RV GenerateRandom(std::uint8_t slotBit, CDataArea& data);
    CK_RV GenerateKeyPair(std::uint8_t slotBit, CDataArea& data);
    CK_RV SendCommand(std::uint8_t slotBit, CDataArea& data);

    // State, for the supervisor and for tests.
    CReader* Reader() const { return m_reader.get(); }
    CCard* Card() const { return m_card.get(); }
    CProfile* Profile() const { return m_profile.get(); }
    CCardCache& Cache() { return m_cache; }
    CSessionTable& Sessions() { return m_sessions; }
    CObjectTable& Objects() { return m_objects; }
    std::uint8_t CardState() const { return m_cardState; }
    std::uint8_t PublicLoaded() const { return m_publicLoaded; }
    std::uint8_t PrivateLoaded() const { return m_privateLoaded; }
    std::uint32_t Address() const { return m_address; }
    std::uint32_t ReaderIndex() const { return m_readerIndex; }
    std::uint32_t SlotsPerReader() const { return m_slotsPerReader; }
    // The profile factory of identification (CProfile::CreateProfiles unless a
    // test puts its own profiles in).
    using ProfileFactory = CK_RV (*)(CProfile** profiles, std::uint32_t* count, CCard* card);
    void SetProfileFactory(ProfileFactory factory);
    // For tests: marks the card's objects as loaded.
    void SetLoaded(std::uint8_t publicLoaded, std::uint8_t privateLoaded)
    {
        m_publicLoaded = publicLoaded;
        m_privateLoaded = privateLoaded;
    }

private:
    // Identification when the card driver or the profile is missing.
    CK_RV m_IdentifyWhenNeeded();
    // The card left the reader: driver, profile, objects, logins and PINs go.
    void m_DropCard();
    void m_DeleteCard();

    CReaderDiscovery& m_readers;
    std::unique_ptr<CReader> m_reader;
    std::unique_ptr<CCard> m_card;
    std::unique_ptr<CProfile> m_profile;
    CCardCache m_cache;
    std::uint32_t m_address = 0xFFFF;
    std::uint32_t m_readerIndex = 0xFFFFFFFF;
    std::uint32_t m_slotsPerReader = 1;
    CRequestLock m_lock;
    std::uint8_t m_cardState = 0;
    CSessionTable m_sessions;
    CObjectTable m_objects;
    std::uint8_t m_publicLoaded = 0;
    std::uint8_t m_privateLoaded = 0;
    std::uint64_t m_caller = 0;
    ProfileFactory m_createProfiles;
    std::atomic<std::uint32_t> m_profilePins{0}; // GetPinCount of the profile, 0 without one

    // Token objects (HandlerObjectLoading.cpp).
public:
    // Adds the card's public objects once and, for a login (PIN given or
    // `force`), the private objects of the slots in `mask` (a SlotBit or 0x80)
    // that are not loaded yet.  0, 2 (no memory) or 5 (no profile).
    CK_RV LoadObjects(std::uint8_t mask, const std::uint8_t* pin, std::uint32_t pinLength, bool force);
    // The object builders: each reads one enumerated object's value from the card
    // (or takes it from the path when the record's offset is kValueInPath) with
    // the PIN in use, builds the PKCS#11 object and adds it to the table;
    // `handle` (may be null) receives its handle.  The record's flags are the
    // object's ProfileObjectFlags word.
    CK_RV LoadCertificate(const ProfileObjectRecord& record, const PinUse& pin, CK_OBJECT_HANDLE* handle = nullptr);
    CK_RV LoadPublicKey(const ProfileObjectRecord& record, const PinUse& pin, CK_OBJECT_HANDLE* handle = nullptr);
    CK_RV LoadPrivateKey(const ProfileObjectRecord& record, const PinUse& pin, CK_OBJECT_HANDLE* handle = nullptr);
    CK_RV LoadData(const ProfileObjectRecord& record, const PinUse& pin, CK_OBJECT_HANDLE* handle = nullptr);
    // `keyKind` is the SecretKeyKind (2 generic, 3 DES, 4 DES2, 5 DES3, 6 RC2,
    // 7 RC4) or any other CKK_ value taken as it is.
    CK_RV LoadSecretKey(CK_KEY_TYPE keyKind, const ProfileObjectRecord& record, const PinUse& pin,
                        CK_OBJECT_HANDLE* handle = nullptr);

private:
    // Creation on the card (HandlerObjectRequests.cpp).
    CK_RV CreateData(std::uint8_t pinIndex, const std::uint8_t* pin, std::uint32_t pinLength,
                       CAttributeList& templ, CK_OBJECT_HANDLE* handle);
    CK_RV CreateCertificate(std::uint8_t pinIndex, const std::uint8_t* pin, std::uint32_t pinLength,
                              CAttributeList& templ, CK_OBJECT_HANDLE* handle);
    CK_RV CreatePublicKey(std::uint8_t pinIndex, const std::uint8_t* pin, std::uint32_t pinLength,
                            CAttributeList& templ, CK_OBJECT_HANDLE* handle);
    CK_RV CreatePrivateKey(std::uint8_t pinIndex, const std::uint8_t* pin, std::uint32_t pinLength,
                             CAttributeList& templ, CK_OBJECT_HANDLE* handle);
    CK_RV CreateSecretKey(std::uint8_t pinIndex, const std::uint8_t* pin, std::uint32_t pinLength,
                            CAttributeList& templ, CK_OBJECT_HANDLE* handle);
    // The access mask, login and PIN of an object request's session;
    // CKR_SESSION_HANDLE_INVALID unless the session is open and the caller's,
    // on the request's application slot.
    struct RequestAccess;
    CK_RV m_RequestAccess(std::uint8_t slotBit, const CDataArea& data, RequestAccess& access);
    // Makes the object of a built attribute list and adds it, unless the table
    // holds an object with the same values of the `identity` types; `handle`
    // receives the handle of the object added or found.
    CK_RV m_AddObject(CAttributeList& list, const CK_ATTRIBUTE_TYPE* identity, std::size_t identityCount,
                      CK_OBJECT_HANDLE* handle);

private:
    // Session and PIN requests (HandlerSessionRequests.cpp).
    // 0 when the session is open, was opened by the calling connection and
    // on this application slot; CKR_SESSION_HANDLE_INVALID otherwise.
    CK_RV m_CallerSession(std::uint8_t slotBit, std::uint32_t handle) const;
    // True when the handle names an open session of another connection or slot.
    bool m_ForeignSession(std::uint8_t slotBit, std::uint32_t handle) const;
    // FN_SETPIN (`unblock` false) and FN_UNBLOCKPIN (true).
    CK_RV m_ReplacePin(std::uint8_t slotBit, CDataArea& data, bool unblock);
    // Wipes the cached PIN of a role once no session is logged in with it.
    void m_ReleasePins(std::uint8_t slotBit, bool user, bool officer);
    // The profile's use limit for a newly cached PIN (255 when it cannot tell).
    std::uint8_t m_PinUseLimit(std::uint8_t pinIndex);
    void m_AnnounceApplications();
    // The SlotBit each open session was opened on.
    std::array<std::uint8_t, CSessionTable::kMaxSessions> m_sessionSlot{};
};

// Key usage (PKCS #15 KeyUsageFlags order) from the contents of a certificate's
// extension list: 0xFFFF without extensions; 5 when the keyUsage extension is
// missing or does not decode.
CK_RV KeyUsageFromCertificate(const std::uint8_t* extensions, std::uint32_t length, std::uint32_t* usage);
