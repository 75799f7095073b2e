// The card-server client of the library: the client half of CHandlerIPC (one
// persistent connection per process that carries one request record per call,
// and the event thread that waits on the card server's four slot events), and
// the Kesto call layer, one function per function code, each packing its data
// area field by field and checking every count and length of the reply
// against its field before use.
//
// Every Kesto function answers 5 (CKR_GENERAL_ERROR) when the request did not
// travel, else the server's CK_RV; a reply whose counts or lengths leave their
// fields answers CKR_DEVICE_ERROR and nothing of it is used.
#pragma once

#include "pkcs11.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/IpcProtocol.h"
#include "common/Mutex.h"
#include "platform/CardServerCall.h"
#include "platform/NamedObjects.h"

namespace kesto {

// A data area of the full 4200 bytes, zero-filled, wiped when it goes (areas
// carry PINs and key blocks); a request sends the first bytes of it, as many as
// its function's area has.
struct Area {
    SecureArray<kIpcDataSize> bytes;
    CDataArea view{bytes};
};

// What the event thread hands on: a card-server slot event (10..13), or a
// refresh of every card slot's presence after signals were slept through or
// the card server appeared.
inline constexpr std::uint32_t kEventRefresh = 0;
// `stop` turns true when the connection is being taken down: a sink that
// waits for a lock gives up then.
using EventSink = std::function<void(std::uint32_t code, std::uint32_t slot, const std::atomic<bool>& stop)>;

class CHandlerIPC {
public:
    static constexpr std::uint32_t kModeClient = 2;
    // How long the event thread waits before it looks at its stop flag again,
    // and how often it looks for the card server's events while they are missing.
    static constexpr int kWaitSliceMs = 50;
    static constexpr int kAttachPeriodMs = 300;

    CHandlerIPC();
    // Stops the event thread and joins it and every event thread it started.
    ~CHandlerIPC();
    CHandlerIPC(const CHandlerIPC&) = delete;
    CHandlerIPC& operator=(const CHandlerIPC&) = delete;

    // Mode 2 only: InitiateClient.  Other modes answer 5.
    CK_RV Initiate(std::uint32_t mode);
    // Starts the event thread once; the connection itself is made by the first call.
    CK_RV InitiateClient();
    // Sends `function` for `slot` with the first `area.size()` bytes of the
    // data area and copies as many back: 0 when the request travelled (the
    // server's code in `result`), else 5.  An area above 4200 bytes is refused
    // before anything is sent.  With `secret`, the record is wiped afterwards.
    CK_RV ExecuteFunction(std::uint32_t function, std::uint32_t slot, std::span<std::uint8_t> area, CK_RV& result,
                          bool secret = false);
    // One event: 0 with its code and slot, -1 when the stop flag is set, 5 on
    // a wait failure (or while the server's events are missing), 1 when
    // `timeoutMs` passed first (-1: no limit).
    int WaitEvent(std::uint32_t& code, std::uint32_t& slot, int timeoutMs = -1);
    // Sets the stop flag and joins the event thread and the event threads.
    void Stop();
    // The process that made the connection.
    std::uint32_t Owner() const { return m_owner; }
    // The events arrived on their own short threads so far (tests).
    std::size_t EventThreadsStarted() const { return m_started; }
    bool Stopping() const { return m_stop.load(); }
    // While held, the event thread counts no signal: the ones sent meanwhile
    // are slept through, however fast it would have woken for each (tests).
    void HoldLooks() { m_lookLock.lock(); }
    void ReleaseLooks() { m_lookLock.unlock(); }
    // In a child after fork: lets go of the parent's socket without touching
    // the threads, which do not exist in this process.
    void Abandon() { m_connection.Close(); }

private:
    bool m_OpenEvents();
    void m_EventLoop();
    void m_Reap(bool all);
    void m_Hand(std::uint32_t code, std::uint32_t slot);
    bool m_Probe();

    std::uint32_t m_mode = 0;
    std::uint32_t m_owner = 0;
    std::atomic<bool> m_stop{false};
    // Whether the last call reached the server.
    std::atomic<bool> m_reachable{true};
    MutexHandle m_callLock{};
    platform::CardServerConnection m_connection;
    // In the order reader inserted, reader removed, card inserted, card removed.
    std::array<platform::NamedEvent, 4> m_events;
    platform::NamedMapping m_mapping;
    bool m_eventsOpen = false;
    std::array<std::uint32_t, 4> m_seen{};
    // Held while the event thread counts the signals since its last look.
    std::mutex m_lookLock;
    std::uint32_t m_lastSlot = 0;
    std::unique_ptr<std::thread> m_thread;
    std::mutex m_threadsLock;
    struct EventThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<EventThread> m_threads;
    std::atomic<std::size_t> m_started{0};
};

// Where the event thread sends events (the smart-card token's callback).
void SetEventSink(EventSink sink);

// The connection made when missing; 0, or 5 when it cannot be made.  In a
// child after fork the parent's connection is left alone and a new one made.
CK_RV Connect();
// Deletes the connection (joins its threads); the library's end.
void Disconnect();
// Bumped each time a new connection replaces one (a forked child): the
// server's sessions of an older generation are not this process's.
std::uint32_t Generation();
// Sessions of a token made with `generation` must be opened again.
inline bool Stale(std::uint32_t generation) { return generation != Generation(); }
// The live connection, or null (tests).
CHandlerIPC* Connection();
// FN_INITIALIZE calls that reached the server, less FN_FINALIZE calls.
int UserCount();

// One request of any function with an area of `area.size()` bytes (tests and
// the fixed-size calls below); 5 when it did not travel.
CK_RV Call(std::uint32_t function, std::uint32_t slot, std::span<std::uint8_t> area, bool secret = false);

// ---- reply parsing, one function per reply that carries counts or lengths;
// false when the reply leaves its fields.
namespace reply {
bool SlotList(const CDataArea& area, std::vector<std::uint32_t>& ids);
bool MechanismList(const CDataArea& area, std::vector<CK_MECHANISM_TYPE>& types);
// `wanted` is what the request asked for.
bool FoundHandles(const CDataArea& area, std::uint32_t wanted, std::vector<std::uint32_t>& handles);
// `limit` is the most the caller accepts (the key length).
bool Signature(const CDataArea& area, std::size_t limit, std::vector<std::uint8_t>& result);
bool Random(const CDataArea& area, std::span<std::uint8_t> out);
bool AttributeBlock(const CDataArea& area, std::vector<std::uint8_t>& block);
} // namespace reply

struct SessionState {
    std::uint32_t slot = 0;
    std::uint32_t state = 0;
    std::uint32_t flags = 0;
    std::uint32_t deviceError = 0;
};

// ---- the Kesto functions
CK_RV kestoInitialize(std::uint32_t slot);
CK_RV kestoFinalize(std::uint32_t slot);
CK_RV kestoGetSlotList(std::vector<std::uint32_t>& ids);
CK_RV kestoGetSlotInfo(std::uint32_t slot, CK_SLOT_INFO& info);
CK_RV kestoGetTokenInfo(std::uint32_t slot, CK_TOKEN_INFO& info);
// `label` is the 32-byte blank-padded label; copied up to a NUL byte.
CK_RV kestoInitToken(std::uint32_t slot, std::span<const std::uint8_t> soPin, const CK_UTF8CHAR* label);
CK_RV kestoGetMechanismList(std::uint32_t slot, std::vector<CK_MECHANISM_TYPE>& types);
CK_RV kestoGetMechanismInfo(std::uint32_t slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO& info);
CK_RV kestoOpenSession(std::uint32_t slot, std::uint32_t& session);
CK_RV kestoCloseSession(std::uint32_t slot, std::uint32_t session);
CK_RV kestoGetSessionInfo(std::uint32_t slot, std::uint32_t session, SessionState& state);
CK_RV kestoLogin(std::uint32_t slot, std::uint32_t session, std::uint32_t userType, std::span<const std::uint8_t> pin);
CK_RV kestoLogout(std::uint32_t slot, std::uint32_t session);
CK_RV kestoInitPIN(std::uint32_t slot, std::uint32_t session, std::span<const std::uint8_t> pin);
CK_RV kestoSetPIN(std::uint32_t slot, std::uint32_t session, std::span<const std::uint8_t> oldPin,
                  std::span<const std::uint8_t> newPin);
CK_RV kestoUnblockPIN(std::uint32_t slot, std::uint32_t session, std::span<const std::uint8_t> newPin,
                      std::span<const std::uint8_t> puk);
CK_RV kestoCreateObject(std::uint32_t slot, std::uint32_t session, std::span<const std::uint8_t> block,
                        std::uint32_t& object);
CK_RV kestoDestroyObject(std::uint32_t slot, std::uint32_t session, std::uint32_t object);
// On 0, CKR_BUFFER_TOO_SMALL, CKR_ATTRIBUTE_SENSITIVE and
// CKR_ATTRIBUTE_TYPE_INVALID `values` receives the reply's block.
CK_RV kestoGetAttributeValue(std::uint32_t slot, std::uint32_t session, std::uint32_t object,
                             std::span<const std::uint8_t> types, std::vector<std::uint8_t>& values);
CK_RV kestoSetAttributeValue(std::uint32_t slot, std::uint32_t session, std::uint32_t object,
                             std::span<const std::uint8_t> block);
// On 0 and CKR_BUFFER_TOO_SMALL `handles` receives at most `wanted` handles.
CK_RV kestoFindObjects(std::uint32_t slot, std::uint32_t session, std::uint32_t wanted,
                       std::span<const std::uint8_t> block, std::vector<std::uint32_t>& handles);
// The reply's result may be no longer than `limit` bytes.
CK_RV kestoSign(std::uint32_t slot, std::uint32_t session, std::uint32_t key, std::span<const std::uint8_t> block,
                std::uint32_t mechanism, std::size_t limit, std::vector<std::uint8_t>& result);
// Fills `out` (at most 4096 bytes).
CK_RV kestoGenerateRandom(std::uint32_t slot, std::span<std::uint8_t> out);
CK_RV kestoGenerateKeyPair(std::uint32_t slot, std::uint32_t session, std::span<const std::uint8_t> privateBlock,
                           std::span<const std::uint8_t> publicBlock, std::uint32_t& privateKey,
                           std::uint32_t& publicKey);

} // namespace kesto
