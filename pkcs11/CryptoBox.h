// CCryptoBox: the library object.  C_Initialize creates it and runs Init; the
// last C_Finalize lets it go.  It owns the slots (each owning its token), the
// session table that maps handles to sessions, the table of session objects
// shared by all sessions, the library's CK_INFO and the slot-event state
// behind C_WaitForSlotEvent.
#pragma once

#include "pkcs11.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/Mutex.h"

class CObjectTable;
class CSession;
class CSlot;
class CToken;

// The internal crypto token's slot.
inline constexpr CK_SLOT_ID kCryptoTokenSlotId = 1000;
// Session handles run from 1 to this value; 0 and 0xFFFF are never handed out.
inline constexpr CK_SESSION_HANDLE kLastSessionHandle = 0xFFFE;
inline constexpr std::size_t kSessionTableSize = 0x10000;
// First and last handle of the session-object table.
inline constexpr CK_OBJECT_HANDLE kFirstSessionObject = 1;
inline constexpr CK_OBJECT_HANDLE kLastSessionObject = 0xFFFF;

// A session a call is using: it stays alive until the call lets it go, even
// when another thread closes it meanwhile.
using SessionRef = std::shared_ptr<CSession>;
using SlotRef = std::shared_ptr<CSlot>;

// The kinds of token file a software-token slot can hold.
enum class FileTokenKind { Pse, Pkcs12, Wpki };
// A slot's setting is the path of its token file, or for a WPKI token
// "<server addr>:<server port>;<path>": at most 259 characters of path and 63
// of server part, so a setting holds at most kMaxSlotSetting characters.
inline constexpr std::size_t kMaxTokenPath = 259;
inline constexpr std::size_t kMaxWpkiServer = 63;
inline constexpr std::size_t kMaxSlotSetting = kMaxWpkiServer + 1 + kMaxTokenPath;
// Makes an empty file token of a kind (the file-token classes); null for a kind
// this build does not carry.
std::unique_ptr<CToken> CreateFileToken(FileTokenKind kind);
// Initialises a file token made by CreateFileToken with its file and label.
CK_RV InitFileToken(CToken& token, const char* path, const char* label, CK_SLOT_ID slotId);

// The card server's slots (the card-server client).  Without a card server
// the list is not available and the start goes on without them.
CK_RV GetCardSlotList(std::vector<CK_SLOT_ID>& serverSlots);
CK_RV GetCardSlotInfo(CK_SLOT_ID serverSlot, CK_SLOT_INFO& info);
// Makes the smart-card token of a card-server slot; null without the client.
std::unique_ptr<CToken> CreateCardToken();
CK_RV InitCardToken(CToken& token, CK_SLOT_ID slotId, CK_SLOT_ID serverSlot);
// Ends the connection to the card server and its event thread (the library's end).
void CloseCardServer();

class CCryptoBox {
public:
    CCryptoBox();
    ~CCryptoBox();
    CCryptoBox(const CCryptoBox&) = delete;
    CCryptoBox& operator=(const CCryptoBox&) = delete;

    CK_RV Init();
    CK_RV OpenConfig();
    CK_RV AddToken(CK_SLOT_ID slotId, const char* label, const char* path);
    CK_RV GetInfo(CK_INFO* info);
    CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count);
    SlotRef GetSlot(CK_SLOT_ID slotId);
    CK_RV CloseAllSessions(CK_SLOT_ID slotId);
    SessionRef GetSession(CK_SESSION_HANDLE handle);
    // Ends the use GetSession began (the reference itself carries the use).
    void ReleaseSession(SessionRef& session) { session.reset(); }
    CK_RV CreateSession(CK_SESSION_HANDLE_PTR handle, CK_SLOT_ID slotId, CK_FLAGS flags, CK_VOID_PTR application,
                        CK_NOTIFY notify);
    CK_RV CloseSession(CK_SESSION_HANDLE handle);
    // A reader came (`slotId` is the card server's slot id) or went (`slotId`
    // is the library's slot id of its token).
    CK_RV UpdateSmartCardConfig(CK_SLOT_ID slotId, bool inserted);
    CK_RV SignalSlotEvent(CK_SLOT_ID slotId);
    CK_RV GetNewEvent(CK_SLOT_ID_PTR slotId, bool doNotBlock);
    // A token that finds its file changed or gone asks for its sessions to be
    // closed (when `closeSessions`) and a slot event to be raised.  It may ask
    // from inside a call that holds a session's lock, so the work waits until
    // that call leaves the library (RunDeferredSlotChanges): closing sessions
    // there would take the library lock after a session lock.
    void DeferSlotChange(CK_SLOT_ID slotId, bool closeSessions);
    void RunDeferredSlotChanges();
    // Wakes every C_WaitForSlotEvent and makes later waits answer
    // CKR_CRYPTOKI_NOT_INITIALIZED; the library's teardown starts with it.
    void Shutdown();

    // Appends an initialised slot (the start and the software-token slots).
    void AddSlot(SlotRef slot);
    bool HasSlot(CK_SLOT_ID slotId);
    // The first slot id not in use, counting up from `from`.
    CK_SLOT_ID FirstFreeSlotId(CK_SLOT_ID from);
    CObjectTable* SessionObjects() { return m_sessionObjects.get(); }

private:
    struct SlotRecord {
        SlotRef slot;
        bool eventPending = false;
        // The card server's slot id of a smart-card slot.
        std::optional<CK_SLOT_ID> serverSlot;
    };

    CK_RV m_NewSessionHandle(CK_SESSION_HANDLE_PTR handle);
    bool TakePendingEvent(CK_SLOT_ID_PTR slotId);
    void AddSearchRootTokens(const std::string& root, CK_SLOT_ID& nextId);
    // Makes the slot of a card-server slot under the library id `slotId`; at
    // the start a token that fails to initialise keeps its slot.
    CK_RV MakeCardSlot(CK_SLOT_ID slotId, CK_SLOT_ID serverSlot, bool atStart);

    bool m_initialized = false;
    CK_RV m_lastResult = CKR_OK;
    std::vector<SlotRecord> m_slots;
    // The ids of m_slots, so that finding a free id for each of many
    // configured slots does not walk the whole list each time.
    std::unordered_set<CK_SLOT_ID> m_slotIds;
    std::vector<SessionRef> m_sessions;
    std::unique_ptr<CObjectTable> m_sessionObjects;
    CK_INFO m_libraryInfo{};
    CK_SESSION_HANDLE m_cursor = 1;
    // The slot event: a manual-reset flag with its own lock, so that waiters
    // never sleep holding the library lock.
    std::mutex m_eventLock;
    std::condition_variable m_eventSignal;
    bool m_eventSet = false;
    std::atomic<bool> m_shutdown{false};
    // Slot changes waiting for the end of the current call.
    std::mutex m_deferredLock;
    std::vector<std::pair<CK_SLOT_ID, bool>> m_deferred;
    std::atomic<bool> m_haveDeferred{false};
    int m_waiters = 0;
    MutexHandle m_lock{};
};
