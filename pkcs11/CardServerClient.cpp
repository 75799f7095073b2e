/*
 * Sends PKCS #11 requests to a card server process in fixed-size records and passes the server's
 * reader and card events to one registered sink. A request is laid out in an Area, goes through
 * Send and Call, which connects on demand, to CHandlerIPC::ExecuteFunction, and its reply is read
 * from the same area. Meanwhile the connection's own thread waits for named events, probes a
 * server that does not answer, and starts a thread for each event it hands on. All callers in a
 * process share one connection; a forked child gets its own, and the last kestoFinalize normally
 * takes it down.
 */
#include "pkcs11/CardServerClient.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/Trace.h"
#include "platform/Process.h"

namespace kesto {

namespace {

// In the order the events are waited for: index 0..3 gives codes 12, 13, 10, 11.
constexpr const char* kEventNames[4] = {"SmartReaderInsertedEvent", "SmartReaderRemovedEvent", "SmartCardInsertedEvent",
                                        "SmartCardRemovedEvent"};
constexpr std::uint32_t kEventCodes[4] = {SLOT_EVENT_READER_INSERTED, SLOT_EVENT_READER_REMOVED,
                                          SLOT_EVENT_CARD_INSERTED, SLOT_EVENT_CARD_REMOVED};
constexpr int kFailurePauseMs = 200;

// Guards the pointer g_connection, not the requests: those run outside this lock on a copy of the
// pointer and are put in order by the connection's own call lock.
std::mutex g_connectLock;
std::shared_ptr<CHandlerIPC> g_connection;
// Rises when Connect finds a connection inherited from another process, so a changed value means
// that the old connection is no longer used here.
std::atomic<std::uint32_t> g_generation{1};
// Initialize requests that reached the server, less the finalize calls. Connect resets it in a
// forked child.
std::atomic<int> g_userCount{0};

// Held only while the sink is copied or replaced, never while it runs, so a sink may call
// SetEventSink without locking itself out.
std::mutex g_sinkLock;
EventSink g_sink;

// Set on the threads that hand events on: they never take the connection down.
thread_local bool t_eventThread = false;

// The returned copy keeps the object alive for a running request even if Disconnect drops the
// global pointer in the meantime.
std::shared_ptr<CHandlerIPC> Current()
{
    std::lock_guard<std::mutex> lock(g_connectLock);
    return g_connection;
}

std::uint32_t Length(std::span<const std::uint8_t> bytes) { return static_cast<std::uint32_t>(bytes.size()); }

// The area sizes of the requests, checked once against the area.
template <class Layout>
constexpr std::size_t SizeOf()
{
    static_assert(Layout::kSize <= kIpcDataSize);
    return Layout::kSize;
}

// Only the first size bytes travel and come back. A reply field beyond the layout's kSize would
// keep whatever the local area held before.
CK_RV Send(std::uint32_t function, std::uint32_t slot, Area& area, std::size_t size, bool secret = false)
{
    return Call(function, slot, std::span<std::uint8_t>(area.bytes.data(), size), secret);
}

} // namespace

// ---------------------------------------------------------------- CHandlerIPC

CHandlerIPC::CHandlerIPC() : m_owner(platform::CurrentProcessId()) { MutexCreate(&m_callLock); }

CHandlerIPC::~CHandlerIPC()
{
    // The threads have to end before the call lock is destroyed, because the event loop takes that
    // lock whenever it probes the server.
    Stop();
    MutexDestroy(&m_callLock);
}

CK_RV CHandlerIPC::Initiate(std::uint32_t mode)
{
    // The mode is stored before it is checked, so after a refused mode ExecuteFunction and
    // WaitEvent refuse to work too.
    m_mode = mode;
    if (mode != kModeClient)
        return CKR_GENERAL_ERROR;
    return InitiateClient();
}

CK_RV CHandlerIPC::InitiateClient()
{
    // A thread that is already there makes a second call do nothing.
    if (m_thread)
        return CKR_OK;
    // The events are opened here, before the caller goes on, so that the
    // thread counts every signal from now on, also one that comes before it runs.
    m_OpenEvents();
    // A failed open is no error at this point: the event loop tries again until the events can be
    // opened.
    TraceLog("CHandlerIPC::InitiateClient() Start client thread\n");
    try {
        m_thread = std::make_unique<std::thread>([this] { m_EventLoop(); });
    } catch (const std::exception&) {
        return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

// Two answers come out. The return value says whether the request travelled to the server and
// back; result is the server's own code and is set only if it did.
CK_RV CHandlerIPC::ExecuteFunction(std::uint32_t function, std::uint32_t slot, std::span<std::uint8_t> area,
                                   CK_RV& result, bool secret)
{
    if (m_mode != kModeClient)
        return CKR_GENERAL_ERROR;
    if (area.size() > kIpcDataSize) {
        TraceLog("CHandlerIPC::ExecuteFunction() Parameter too big\n");
        return CKR_GENERAL_ERROR;
    }
    // One request at a time uses the connection. A slow request therefore holds up all others, the
    // probe of the event loop included.
    MutexGuard guard(&m_callLock);
    std::array<std::uint8_t, kIpcRecordSize> record{};
    // The header is four little-endian words: function at 0, slot at 4, the server's result at 8,
    // which is sent as zero, and the area's size at 12. The area itself follows at kIpcDataOffset.
    IpcStoreLe32(record.data(), function);
    IpcStoreLe32(record.data() + 4, slot);
    IpcStoreLe32(record.data() + 12, static_cast<std::uint32_t>(area.size()));
    if (!area.empty())
        std::memcpy(record.data() + kIpcDataOffset, area.data(), area.size());
    const bool travelled = m_connection.Call(record);
    // The event loop reads this flag to decide whether to probe, so every request, and not only
    // the probe, keeps it up to date.
    m_reachable = travelled;
    if (travelled) {
        // The bytes that were sent come back, whatever the server left in the length word.
        if (!area.empty())
            std::memcpy(area.data(), record.data() + kIpcDataOffset, area.size());
        result = IpcLoadLe32(record.data() + 8);
    }
    // The record is a second copy of the area, for instance of a PIN. It is wiped after a failed
    // call as well, since the request bytes are in it either way.
    if (secret)
        platform::SecureFill(record.data(), record.size());
    return travelled ? CKR_OK : CKR_GENERAL_ERROR;
}

// All four events are opened or none stays open, so a later attempt starts afresh. The stored
// sequence numbers are the baseline from which WaitEvent counts new signals.
bool CHandlerIPC::m_OpenEvents()
{
    for (std::size_t i = 0; i < m_events.size(); ++i) {
        if (m_events[i].Open(kEventNames[i]) != platform::OpenResult::Ok) {
            for (auto& e : m_events)
                e.Close();
            return false;
        }
        m_seen[i] = m_events[i].Sequence();
    }
    // Without the area the slot id of the previous event stays.
    if (m_mapping.Open(kCallbackAreaName, kCallbackAreaSize) != platform::OpenResult::Ok)
        TraceLog("CHandlerIPC::Initiate() Failed to map callback area\n");
    m_eventsOpen = true;
    return true;
}

// Returns 0 with code and slot filled, 1 when the time is up, -1 once Stop has been called, and
// CKR_GENERAL_ERROR when the events cannot be waited for. A negative timeout means no deadline.
int CHandlerIPC::WaitEvent(std::uint32_t& code, std::uint32_t& slot, int timeoutMs)
{
    if (m_mode != kModeClient)
        return CKR_GENERAL_ERROR;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_stop) {
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline)
            return 1;
        if (!m_eventsOpen)
            return CKR_GENERAL_ERROR;
        platform::NamedEvent* events[4] = {&m_events[0], &m_events[1], &m_events[2], &m_events[3]};
        // The wait is cut into slices so that the stop flag and the deadline are looked at
        // regularly. A call can therefore overrun its timeout by up to one slice.
        const int index = platform::NamedEvent::WaitAny(events, 4, kWaitSliceMs);
        if (index == -2)
            return CKR_GENERAL_ERROR;
        // Signals since the last look: more than the one that woke us means
        // some were slept through, and with them card changes.
        std::uint32_t moved = 0;
        {
            std::lock_guard<std::mutex> look(m_lookLock);
            for (std::size_t i = 0; i < m_events.size(); ++i) {
                const std::uint32_t now = m_events[i].Sequence();
                // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFFF to 1
                // gives 2.
                moved += now - m_seen[i];
                m_seen[i] = now;
            }
        }
        // No event was picked, yet a counter moved: a signal came and went between waits. Which
        // card or reader it concerned can no longer be told, so a refresh is reported in place of
        // a single event.
        if (index < 0) {
            if (moved > 0) {
                code = kEventRefresh;
                slot = 0;
                return 0;
            }
            continue;
        }
        // The first word of the shared area is the slot id of the event. It is read after the
        // wait, and the last known value is used when the area is not mapped.
        if (m_mapping.IsOpen())
            m_lastSlot = IpcLoadLe32(static_cast<const std::uint8_t*>(m_mapping.Data()));
        code = kEventCodes[index];
        slot = m_lastSlot;
        // If a card is removed and put back before this look, moved is 2 but only one event can be
        // returned, so a refresh covers the other. It runs on a thread of its own, so its order
        // relative to the returned event is not fixed.
        if (moved > 1)
            m_Hand(kEventRefresh, 0);
        return 0;
    }
    return -1;
}

// Runs the sink on a new thread, so that a slow sink does not stop the event loop from seeing
// further signals. If the thread cannot be started, the event is dropped with a trace line.
void CHandlerIPC::m_Hand(std::uint32_t code, std::uint32_t slot)
{
    // The flag is shared by the thread and its list entry. m_Reap reads it to learn whether a join
    // would return at once.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(m_threadsLock);
    try {
        std::thread t([this, code, slot, done] {
            t_eventThread = true;
            EventSink sink;
            {
                // The sink is copied and then called without the lock. A sink that has just been
                // replaced may thus still be running for an earlier event.
                std::lock_guard<std::mutex> l(g_sinkLock);
                sink = g_sink;
            }
            // Stop joins this thread, so a long-running sink should watch the m_stop it is given;
            // otherwise it holds up the shutdown.
            if (sink)
                sink(code, slot, m_stop);
            done->store(true);
        });
        m_threads.push_back({std::move(t), done});
        ++m_started;
    } catch (const std::exception&) {
        TraceLog("ipcClient - Failed to start event thread\n");
    }
}

// Joins finished threads, or with all set also those still running, which then means waiting for
// their sinks. Entries are moved out under the lock and joined outside it, so m_Hand is not
// blocked in the meantime.
void CHandlerIPC::m_Reap(bool all)
{
    std::list<EventThread> finished;
    {
        std::lock_guard<std::mutex> lock(m_threadsLock);
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            if (all || it->done->load()) {
                // The next position is taken before the splice, because afterwards the iterator
                // belongs to the finished list and stepping it would walk the wrong one.
                auto next = std::next(it);
                finished.splice(finished.end(), m_threads, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    for (EventThread& t : finished)
        if (t.thread.joinable())
            t.thread.join();
}

// Any answer counts, even an error code from the server: only whether the request travelled is
// asked. As a side effect ExecuteFunction updates m_reachable.
bool CHandlerIPC::m_Probe()
{
    std::array<std::uint8_t, ipc::SlotList::kSize> area{};
    CK_RV result = CKR_OK;
    return ExecuteFunction(FN_GETSLOTLIST, 0, area, result) == CKR_OK;
}

void CHandlerIPC::m_EventLoop()
{
    // A kestoFinalize on this thread must not disconnect, because Stop would then try to join the
    // thread it runs on.
    t_eventThread = true;
    // Sleeps in half slices so that Stop does not have to wait for a whole pause.
    auto pause = [this](int ms) {
        for (int waited = 0; waited < ms && !m_stop; waited += kWaitSliceMs / 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs / 2));
    };
    auto lastProbe = std::chrono::steady_clock::now();
    while (!m_stop) {
        // Done on every turn, so that ended event threads do not pile up until Stop.
        m_Reap(false);
        // The card server was not reached (not started yet, or restarting):
        // look for it now and then, and attach its readers once it answers.
        const auto now = std::chrono::steady_clock::now();
        if (!m_reachable && now - lastProbe >= std::chrono::milliseconds(kAttachPeriodMs)) {
            lastProbe = now;
            // Signals may have been missed while the server was away. The refresh makes the sink
            // look at the state afresh and not wait for the next event.
            if (m_Probe()) {
                if (!m_eventsOpen)
                    m_OpenEvents();
                m_Hand(kEventRefresh, 0);
            }
        }
        // Without events there is nothing to wait on, so the loop sleeps for a slice and starts
        // over, which also gives the probe its turn.
        if (!m_eventsOpen && !m_OpenEvents()) {
            pause(kWaitSliceMs);
            continue;
        }
        std::uint32_t code = 0, slot = 0;
        const int r = WaitEvent(code, slot, kWaitSliceMs);
        // A timeout is the normal quiet case: the loop goes round to reap threads and to check the
        // server.
        if (r == 1)
            continue;
        if (r == 0) {
            if (code != kEventRefresh)
                TraceLog("ipcClient - Received event %d on slot %d\n", static_cast<int>(code), static_cast<int>(slot));
            m_Hand(code, slot);
        } else if (r == -1) {
            break;
        } else {
            // A failed wait returns at once. Without this pause the loop would spin at full speed
            // for as long as the failure lasts.
            pause(kFailurePauseMs);
        }
    }
    TraceLog("ipcClient - Terminating...\n");
}

// The order matters. The flag comes first so that the loop and the sinks can see it; the loop is
// joined next because it starts event threads; only then can the remaining ones all be collected,
// and the connection is closed last, when none of them uses it. A second call finds nothing left
// to join, as happens when the destructor follows Disconnect. It must not run on one of these
// threads.
void CHandlerIPC::Stop()
{
    m_stop = true;
    if (m_thread) {
        if (m_thread->joinable())
            m_thread->join();
        m_thread.reset();
    }
    m_Reap(true);
    m_connection.Close();
}

// ---------------------------------------------------------------- connection

void SetEventSink(EventSink sink)
{
    std::lock_guard<std::mutex> lock(g_sinkLock);
    // An empty sink turns delivery off: events are still received, but the threads started for
    // them do nothing.
    g_sink = std::move(sink);
}

// Success means that a connection object exists, not that the server answers; the first request
// shows that. Calling it again in the same process changes nothing.
CK_RV Connect()
{
    std::lock_guard<std::mutex> lock(g_connectLock);
    if (g_connection && g_connection->Owner() != platform::CurrentProcessId()) {
        // A forked child: the parent's connection, socket and threads are the
        // parent's.  Its object is left as it is (its threads do not exist
        // here, so it cannot be taken down), and this process gets its own.
        g_connection->Abandon();
        // The heap pointer is never deleted, so the reference count cannot reach zero and the
        // destructor, which would join threads missing in this process, never runs. The move also
        // leaves g_connection empty, so that a new object is made below.
        new std::shared_ptr<CHandlerIPC>(std::move(g_connection));
        // The inherited count stands for the parent's initialize calls. Kept, it would stop this
        // process's last kestoFinalize from disconnecting.
        g_userCount = 0;
        ++g_generation;
    }
    if (g_connection)
        return CKR_OK;
    try {
        g_connection = std::make_shared<CHandlerIPC>();
    } catch (const std::exception&) {
        return CKR_GENERAL_ERROR;
    }
    // The result is not needed: requests can travel without the event thread, so failing to start
    // it does not fail the connection.
    g_connection->Initiate(CHandlerIPC::kModeClient);
    return CKR_OK;
}

// The pointer is taken out under the lock but stopped after it is released. Stop waits for event
// threads, and a sink may be making a request that needs g_connectLock in Connect; holding the
// lock here would deadlock both.
void Disconnect()
{
    std::shared_ptr<CHandlerIPC> gone;
    {
        std::lock_guard<std::mutex> lock(g_connectLock);
        if (g_connection && g_connection->Owner() != platform::CurrentProcessId()) {
            g_connection->Abandon();
            // An inherited connection is set aside as in Connect. The move empties g_connection,
            // so gone stays null and Stop is not called on the parent's object.
            new std::shared_ptr<CHandlerIPC>(std::move(g_connection));
        }
        gone = std::move(g_connection);
    }
    if (gone)
        gone->Stop();
}

// In a forked child the connection is replaced first, so the child sees the raised number at its
// first question and not only after its first request.
std::uint32_t Generation()
{
    {
        std::lock_guard<std::mutex> lock(g_connectLock);
        if (!g_connection || g_connection->Owner() == platform::CurrentProcessId())
            return g_generation;
    }
    // The block above has released the lock by now, which it must, because Connect takes the same
    // non-recursive mutex.
    Connect();
    return g_generation;
}

// The pointer carries no ownership: the temporary reference ends with this statement, so the
// object lives only as long as g_connection or another holder keeps it.
CHandlerIPC* Connection() { return Current().get(); }

int UserCount() { return g_userCount; }

// Folds both answers of ExecuteFunction into one code, so a request that did not travel cannot be
// told from a server that answered CKR_GENERAL_ERROR.
CK_RV Call(std::uint32_t function, std::uint32_t slot, std::span<std::uint8_t> area, bool secret)
{
    if (Connect() != CKR_OK)
        return CKR_GENERAL_ERROR;
    std::shared_ptr<CHandlerIPC> connection = Current();
    // Another thread may have disconnected since Connect returned, which leaves no connection to
    // use.
    if (!connection)
        return CKR_GENERAL_ERROR;
    CK_RV result = CKR_OK;
    if (connection->ExecuteFunction(function, slot, area, result, secret) != CKR_OK)
        return CKR_GENERAL_ERROR;
    return result;
}

// ---------------------------------------------------------------- replies

namespace reply {

bool SlotList(const CDataArea& area, std::vector<std::uint32_t>& ids)
{
    // The count comes from the other process and is checked before it drives the loop, so no read
    // goes past the id field. On failure ids keeps its old content.
    const std::uint32_t n = area.Word(ipc::SlotList::kCount);
    if (n > ipc::SlotList::kMaxIds)
        return false;
    ids.clear();
    for (std::uint32_t i = 0; i < n; ++i)
        ids.push_back(area.Word(ipc::SlotList::kIds + 4 * i));
    return true;
}

bool MechanismList(const CDataArea& area, std::vector<CK_MECHANISM_TYPE>& types)
{
    // Same rule as for the slot list: a count beyond the field's capacity rejects the whole reply
    // and leaves types as it was.
    const std::uint32_t n = area.Word(ipc::MechanismList::kCount);
    if (n > ipc::MechanismList::kMaxTypes)
        return false;
    types.clear();
    for (std::uint32_t i = 0; i < n; ++i)
        types.push_back(area.Word(ipc::MechanismList::kTypes + 4 * i));
    return true;
}

// With wanted 10, a server count of 50 yields 10 handles and a count of 3 yields 3. Only a wanted
// above the field's capacity fails.
bool FoundHandles(const CDataArea& area, std::uint32_t wanted, std::vector<std::uint32_t>& handles)
{
    const std::uint32_t n = area.Word(ipc::FindObjects::kCount);
    if (wanted > ipc::FindObjects::kMaxHandles)
        return false;
    // More than were asked for: only the wanted ones are taken.
    const std::uint32_t taken = std::min(n, wanted);
    handles.clear();
    for (std::uint32_t i = 0; i < taken; ++i)
        handles.push_back(area.Word(ipc::FindObjects::kHandles + 4 * i));
    return true;
}

// The smaller of the caller's limit and the field's room bounds the length named in the reply. The
// result is replaced only when that length is accepted.
bool Signature(const CDataArea& area, std::size_t limit, std::vector<std::uint8_t>& result)
{
    bool ok = false;
    std::span<const std::uint8_t> bytes =
        area.GetCounted(ipc::Sign::kLength, ipc::Sign::kBlock, std::min(limit, ipc::Sign::kBlockRoom), ok);
    if (!ok)
        return false;
    result.assign(bytes.begin(), bytes.end());
    return true;
}

// The reply's length is not consulted: exactly as many bytes as out holds are taken, and out stays
// unchanged if the field cannot supply them.
bool Random(const CDataArea& area, std::span<std::uint8_t> out)
{
    bool ok = false;
    std::span<const std::uint8_t> bytes =
        area.GetBytes(ipc::Random::kBytes, ipc::Random::kRoom, static_cast<std::uint32_t>(out.size()), ok);
    if (!ok)
        return false;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
}

// The values come back in the field that carried the request's attribute block, with its length
// word reused as well.
bool AttributeBlock(const CDataArea& area, std::vector<std::uint8_t>& block)
{
    bool ok = false;
    std::span<const std::uint8_t> bytes =
        area.GetCounted(ipc::Attributes::kLength, ipc::Attributes::kTemplate, ipc::Attributes::kTemplateRoom, ok);
    if (!ok)
        return false;
    block.assign(bytes.begin(), bytes.end());
    return true;
}

} // namespace reply

// ---------------------------------------------------------------- Kesto functions

CK_RV kestoInitialize(std::uint32_t slot)
{
    if (Connect() != CKR_OK)
        return CKR_GENERAL_ERROR;
    // ExecuteFunction is called directly because Call would hide whether the request travelled,
    // and the user count depends on that.
    std::shared_ptr<CHandlerIPC> connection = Current();
    CK_RV result = CKR_OK;
    if (!connection || connection->ExecuteFunction(FN_INITIALIZE, slot, {}, result) != CKR_OK)
        return CKR_GENERAL_ERROR;
    // Counted whenever the request travelled, also when the server refused it.
    ++g_userCount;
    return result;
}

CK_RV kestoFinalize(std::uint32_t slot)
{
    // The request goes out first, while the connection still exists; its result is returned
    // whether or not the connection is closed afterwards.
    const CK_RV rv = Call(FN_FINALIZE, slot, {});
    // The event threads hand events to tokens; a token that goes there leaves
    // the connection to the library's end.
    if (--g_userCount == 0 && !t_eventThread)
        Disconnect();
    return rv;
}

CK_RV kestoGetSlotList(std::vector<std::uint32_t>& ids)
{
    Area area;
    const CK_RV rv = Send(FN_GETSLOTLIST, 0, area, SizeOf<ipc::SlotList>());
    if (rv != CKR_OK)
        return rv;
    // A reply whose count is impossible becomes CKR_DEVICE_ERROR, which keeps it apart from a
    // request that did not travel.
    return reply::SlotList(area.view, ids) ? CKR_OK : CKR_DEVICE_ERROR;
}

// The caller's info is written only on CKR_OK; after an error it still holds what was there
// before.
CK_RV kestoGetSlotInfo(std::uint32_t slot, CK_SLOT_INFO& info)
{
    Area area;
    const CK_RV rv = Send(FN_GETSLOTINFO, slot, area, SizeOf<ipc::SlotInfo>());
    if (rv == CKR_OK)
        ipc::DecodeSlotInfo(area.view, info);
    return rv;
}

CK_RV kestoGetTokenInfo(std::uint32_t slot, CK_TOKEN_INFO& info)
{
    Area area;
    const CK_RV rv = Send(FN_GETTOKENINFO, slot, area, SizeOf<ipc::TokenInfo>());
    if (rv == CKR_OK)
        ipc::DecodeTokenInfo(area.view, info);
    return rv;
}

CK_RV kestoInitToken(std::uint32_t slot, std::span<const std::uint8_t> soPin, const CK_UTF8CHAR* label)
{
    Area area;
    // A PIN that does not fit its field is refused here, before anything is sent to the server.
    if (!area.view.PutCounted(ipc::InitToken::kSoPinLength, ipc::InitToken::kSoPin, ipc::InitToken::kSoPinRoom, soPin))
        return CKR_PIN_LEN_RANGE;
    // The label ends at its first zero byte or at kLabelSent characters, whichever comes first, so
    // it may come without a terminator if it is that long. A null label is sent as an empty one.
    std::size_t n = 0;
    while (label && n < ipc::InitToken::kLabelSent && label[n] != 0)
        ++n;
    area.view.PutBytes(ipc::InitToken::kLabel, ipc::InitToken::kLabelSent, std::span<const std::uint8_t>(label, n));
    // The last argument marks the request as secret, so the record built from this area is wiped
    // after the call.
    return Send(FN_INITTOKEN, slot, area, SizeOf<ipc::InitToken>(), true);
}

CK_RV kestoGetMechanismList(std::uint32_t slot, std::vector<CK_MECHANISM_TYPE>& types)
{
    Area area;
    const CK_RV rv = Send(FN_GETMECHANISMLIST, slot, area, SizeOf<ipc::MechanismList>());
    if (rv != CKR_OK)
        return rv;
    return reply::MechanismList(area.view, types) ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV kestoGetMechanismInfo(std::uint32_t slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO& info)
{
    Area area;
    // Words in the area have 32 bits, while CK_MECHANISM_TYPE can have 64 on some platforms, hence
    // the cast.
    area.view.PutWord(ipc::MechanismInfo::kType, static_cast<std::uint32_t>(type));
    const CK_RV rv = Send(FN_GETMECHANISMINFO, slot, area, SizeOf<ipc::MechanismInfo>());
    if (rv == CKR_OK) {
        info.ulMinKeySize = area.view.Word(ipc::MechanismInfo::kMinKey);
        info.ulMaxKeySize = area.view.Word(ipc::MechanismInfo::kMaxKey);
        info.flags = area.view.Word(ipc::MechanismInfo::kFlags);
    }
    return rv;
}

// The caller cannot choose the session flags: every session is opened with kClientFlags. The
// handle is the server's and is written only on success.
CK_RV kestoOpenSession(std::uint32_t slot, std::uint32_t& session)
{
    Area area;
    area.view.PutWord(ipc::OpenSession::kSlot, slot);
    area.view.PutWord(ipc::OpenSession::kFlags, ipc::OpenSession::kClientFlags);
    const CK_RV rv = Send(FN_OPENSESSION, slot, area, SizeOf<ipc::OpenSession>());
    if (rv == CKR_OK)
        session = area.view.Word(ipc::OpenSession::kHandle);
    return rv;
}

CK_RV kestoCloseSession(std::uint32_t slot, std::uint32_t session)
{
    Area area;
    area.view.PutWord(ipc::SessionOnly::kHandle, session);
    return Send(FN_CLOSESESSION, slot, area, SizeOf<ipc::SessionOnly>());
}

CK_RV kestoGetSessionInfo(std::uint32_t slot, std::uint32_t session, SessionState& state)
{
    Area area;
    area.view.PutWord(ipc::SessionInfo::kHandle, session);
    const CK_RV rv = Send(FN_GETSESSIONINFO, slot, area, SizeOf<ipc::SessionInfo>());
    // The four fields are filled together or not at all, so after an error state still describes
    // an earlier query.
    if (rv == CKR_OK) {
        state.slot = area.view.Word(ipc::SessionInfo::kSlot);
        state.state = area.view.Word(ipc::SessionInfo::kState);
        state.flags = area.view.Word(ipc::SessionInfo::kFlags);
        state.deviceError = area.view.Word(ipc::SessionInfo::kDeviceError);
    }
    return rv;
}

CK_RV kestoLogin(std::uint32_t slot, std::uint32_t session, std::uint32_t userType, std::span<const std::uint8_t> pin)
{
    Area area;
    area.view.PutWord(ipc::Login::kHandle, session);
    area.view.PutWord(ipc::Login::kUserType, userType);
    // An oversized PIN returns before Send, so it never reaches the server.
    if (!area.view.PutCounted(ipc::Login::kPinLength, ipc::Login::kPin, ipc::Login::kPinRoom, pin))
        return CKR_PIN_LEN_RANGE;
    return Send(FN_LOGIN, slot, area, SizeOf<ipc::Login>(), true);
}

CK_RV kestoLogout(std::uint32_t slot, std::uint32_t session)
{
    Area area;
    area.view.PutWord(ipc::SessionOnly::kHandle, session);
    return Send(FN_LOGOUT, slot, area, SizeOf<ipc::SessionOnly>());
}

CK_RV kestoInitPIN(std::uint32_t slot, std::uint32_t session, std::span<const std::uint8_t> pin)
{
    Area area;
    area.view.PutWord(ipc::InitPin::kHandle, session);
    if (!area.view.PutCounted(ipc::InitPin::kPinLength, ipc::InitPin::kPin, ipc::InitPin::kPinRoom, pin))
        return CKR_PIN_LEN_RANGE;
    return Send(FN_INITPIN, slot, area, SizeOf<ipc::InitPin>(), true);
}

namespace {

// Shared by two requests that use the same layout with different meanings: FN_SETPIN sends the old
// PIN first and the new one second, FN_UNBLOCKPIN the new PIN first and the PUK second. If either
// is too long, nothing is sent.
CK_RV PinPair(std::uint32_t function, std::uint32_t slot, std::uint32_t session, std::span<const std::uint8_t> first,
              std::span<const std::uint8_t> second)
{
    Area area;
    area.view.PutWord(ipc::PinPair::kHandle, session);
    if (!area.view.PutCounted(ipc::PinPair::kFirstLength, ipc::PinPair::kFirst, ipc::PinPair::kFirstRoom, first) ||
        !area.view.PutCounted(ipc::PinPair::kSecondLength, ipc::PinPair::kSecond, ipc::PinPair::kSecondRoom, second))
        return CKR_PIN_LEN_RANGE;
    return Send(function, slot, area, SizeOf<ipc::PinPair>(), true);
}

} // namespace

CK_RV kestoSetPIN(std::uint32_t slot, std::uint32_t session, std::span<const std::uint8_t> oldPin,
                  std::span<const std::uint8_t> newPin)
{
    return PinPair(FN_SETPIN, slot, session, oldPin, newPin);
}

CK_RV kestoUnblockPIN(std::uint32_t slot, std::uint32_t session, std::span<const std::uint8_t> newPin,
                      std::span<const std::uint8_t> puk)
{
    // The new PIN goes into the first field. Swapping the arguments would still compile, as both
    // are byte spans, and would send the PUK as the new PIN.
    return PinPair(FN_UNBLOCKPIN, slot, session, newPin, puk);
}

CK_RV kestoCreateObject(std::uint32_t slot, std::uint32_t session, std::span<const std::uint8_t> block,
                        std::uint32_t& object)
{
    Area area;
    area.view.PutWord(ipc::CreateObject::kHandle, session);
    if (!area.view.PutCounted(ipc::CreateObject::kLength, ipc::CreateObject::kTemplate,
                              ipc::CreateObject::kTemplateRoom, block))
        return CKR_TEMPLATE_INCONSISTENT;
    // Sent as secret because a template can carry key values; the handle of the new object is read
    // back only on success.
    const CK_RV rv = Send(FN_CREATEOBJECT, slot, area, SizeOf<ipc::CreateObject>(), true);
    if (rv == CKR_OK)
        object = area.view.Word(ipc::CreateObject::kObject);
    return rv;
}

CK_RV kestoDestroyObject(std::uint32_t slot, std::uint32_t session, std::uint32_t object)
{
    Area area;
    area.view.PutWord(ipc::DestroyObject::kHandle, session);
    area.view.PutWord(ipc::DestroyObject::kObject, object);
    return Send(FN_DESTROYOBJECT, slot, area, SizeOf<ipc::DestroyObject>());
}

// One field serves both ways: the wanted types go out in it and the values come back in it, so
// both are limited by kTemplateRoom.
CK_RV kestoGetAttributeValue(std::uint32_t slot, std::uint32_t session, std::uint32_t object,
                             std::span<const std::uint8_t> types, std::vector<std::uint8_t>& values)
{
    Area area;
    area.view.PutWord(ipc::Attributes::kHandle, session);
    area.view.PutWord(ipc::Attributes::kObject, object);
    if (!area.view.PutCounted(ipc::Attributes::kLength, ipc::Attributes::kTemplate, ipc::Attributes::kTemplateRoom,
                              types))
        return CKR_TEMPLATE_INCONSISTENT;
    const CK_RV rv = Send(FN_GETATTRIBUTEVALUE, slot, area, SizeOf<ipc::Attributes>(), true);
    // The server answers the values it may give also when some are too long,
    // sensitive or not there.
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID)
        return rv;
    // The server's code is passed on together with the values, so a caller can get
    // CKR_ATTRIBUTE_SENSITIVE and still find the readable attributes in values. It has to look at
    // both.
    return reply::AttributeBlock(area.view, values) ? rv : CKR_DEVICE_ERROR;
}

CK_RV kestoSetAttributeValue(std::uint32_t slot, std::uint32_t session, std::uint32_t object,
                             std::span<const std::uint8_t> block)
{
    Area area;
    area.view.PutWord(ipc::Attributes::kHandle, session);
    area.view.PutWord(ipc::Attributes::kObject, object);
    if (!area.view.PutCounted(ipc::Attributes::kLength, ipc::Attributes::kTemplate, ipc::Attributes::kTemplateRoom,
                              block))
        return CKR_TEMPLATE_INCONSISTENT;
    return Send(FN_SETATTRIBUTEVALUE, slot, area, SizeOf<ipc::Attributes>(), true);
}

CK_RV kestoFindObjects(std::uint32_t slot, std::uint32_t session, std::uint32_t wanted,
                       std::span<const std::uint8_t> block, std::vector<std::uint32_t>& handles)
{
    if (wanted > ipc::FindObjects::kMaxHandles)
        return CKR_ARGUMENTS_BAD;
    Area area;
    area.view.PutWord(ipc::FindObjects::kHandle, session);
    // The word is used both ways: it carries the number wanted on the way out and the number found
    // on the way back.
    area.view.PutWord(ipc::FindObjects::kCount, wanted);
    if (!area.view.PutCounted(ipc::FindObjects::kLength, ipc::FindObjects::kTemplate, ipc::FindObjects::kTemplateRoom,
                              block))
        return CKR_TEMPLATE_INCONSISTENT;
    const CK_RV rv = Send(FN_FINDOBJECTS, slot, area, SizeOf<ipc::FindObjects>());
    // CKR_BUFFER_TOO_SMALL is let through like success: the handles that did come are taken and
    // the code still reaches the caller.
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)
        return rv;
    // The handles run on over the template's field, but only the sent area
    // comes back: no more than fit in it are read.
    constexpr std::uint32_t fit = (SizeOf<ipc::FindObjects>() - ipc::FindObjects::kHandles) / 4;
    return reply::FoundHandles(area.view, std::min(wanted, fit), handles) ? rv : CKR_DEVICE_ERROR;
}

// The data to sign and the signature share one block field, so the reply overwrites the input in
// the area. limit is the longest signature the caller accepts; a longer one gives
// CKR_DEVICE_ERROR.
CK_RV kestoSign(std::uint32_t slot, std::uint32_t session, std::uint32_t key, std::span<const std::uint8_t> block,
                std::uint32_t mechanism, std::size_t limit, std::vector<std::uint8_t>& result)
{
    Area area;
    area.view.PutWord(ipc::Sign::kHandle, session);
    area.view.PutWord(ipc::Sign::kKey, key);
    if (!area.view.PutCounted(ipc::Sign::kLength, ipc::Sign::kBlock, ipc::Sign::kBlockRoom, block))
        return CKR_DATA_LEN_RANGE;
    area.view.PutWord(ipc::Sign::kMechanism, mechanism);
    const CK_RV rv = Send(FN_SIGN, slot, area, SizeOf<ipc::Sign>(), true);
    if (rv != CKR_OK)
        return rv;
    return reply::Signature(area.view, limit, result) ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV kestoGenerateRandom(std::uint32_t slot, std::span<std::uint8_t> out)
{
    // One request supplies at most kRoom bytes. A larger need is not split up here but refused, so
    // the caller has to ask in portions.
    if (out.size() > ipc::Random::kRoom)
        return CKR_DEVICE_ERROR;
    Area area;
    area.view.PutWord(ipc::Random::kLength, Length(out));
    // Marked secret so that the random bytes do not stay behind in the record.
    const CK_RV rv = Send(FN_GENERATE_RANDOM, slot, area, SizeOf<ipc::Random>(), true);
    if (rv != CKR_OK)
        return rv;
    return reply::Random(area.view, out) ? CKR_OK : CKR_DEVICE_ERROR;
}

// Both templates must fit their fields or nothing is sent, and that case gives
// CKR_BUFFER_TOO_SMALL, unlike the CKR_TEMPLATE_INCONSISTENT of the other template requests. The
// two handles are written together, only on success; the private one comes first in the argument
// order.
CK_RV kestoGenerateKeyPair(std::uint32_t slot, std::uint32_t session, std::span<const std::uint8_t> privateBlock,
                           std::span<const std::uint8_t> publicBlock, std::uint32_t& privateKey,
                           std::uint32_t& publicKey)
{
    Area area;
    area.view.PutWord(ipc::KeyPair::kHandle, session);
    if (!area.view.PutCounted(ipc::KeyPair::kPrivateLength, ipc::KeyPair::kPrivateTemplate, ipc::KeyPair::kTemplateRoom,
                              privateBlock) ||
        !area.view.PutCounted(ipc::KeyPair::kPublicLength, ipc::KeyPair::kPublicTemplate, ipc::KeyPair::kTemplateRoom,
                              publicBlock))
        return CKR_BUFFER_TOO_SMALL;
    const CK_RV rv = Send(FN_GENERATE_KEYPAIR, slot, area, SizeOf<ipc::KeyPair>());
    if (rv == CKR_OK) {
        privateKey = area.view.Word(ipc::KeyPair::kPrivateObject);
        publicKey = area.view.Word(ipc::KeyPair::kPublicObject);
    }
    return rv;
}

} // namespace kesto
