/*
 * Routes client requests to the reader they concern and keeps the table of readers, the
 * initialisations per connection and the suspended flags. Dispatch counts a call in and out around
 * m_Dispatch, which serves slot, initialisation and raw reader requests here and passes the rest
 * to m_TokenRequest, where the reader's handler is locked for the request. m_lock guards the table
 * and the counts. It may be taken while a handler is locked, so a handler must not be locked while
 * m_lock is held. Searches append rows; Terminate refuses new calls, waits for the running ones
 * and then empties the table.
 */
#include "server/core/ApplicationHandler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "common/Trace.h"
#include "server/core/Announce.h"
#include "server/core/CardSupervisor.h"
#include "server/core/IpcRequest.h"

namespace {

constexpr std::size_t kDescriptionSize = ipc::SlotInfo::kDescriptionRoom;
constexpr std::size_t kManufacturerSize = ipc::SlotInfo::kManufacturerRoom;
constexpr std::uint32_t kSlotFlags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;

// Fills a fixed field that has no terminator: a text of 10 characters in a field of 64 is followed
// by 54 blanks, and a longer text is cut at the field's size.
void PutPadded(std::uint8_t* out, std::size_t size, const std::string& text)
{
    std::memset(out, ' ', size);
    std::memcpy(out, text.data(), std::min(size, text.size()));
}

std::string TrimRight(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

std::string Description(const ReaderEntry& row)
{
    return std::string(reinterpret_cast<const char*>(row.slotInfo.data()), kDescriptionSize);
}

} // namespace

// The clamp to 1..7 matters twice: slot numbers are divided by this value, so it must not be 0,
// and a slot's position becomes one bit of a byte, at most 1 << 6.
CApplicationHandler::CApplicationHandler(int slotsPerReader, std::uint32_t ignoredPorts, CReaderDiscovery& readers,
                                         CCardSupervisor* supervisor)
    : m_slotsPerReader(std::clamp(slotsPerReader, 1, 7)),
      m_ignoredPorts(ignoredPorts),
      m_readers(readers),
      m_supervisor(supervisor)
{
}

CApplicationHandler::~CApplicationHandler()
{
    for (auto& holder : m_holders)
        holder.reset();
}

// The flag is tested and the call counted under one lock. Terminate sets the flag under the same
// lock, so a call is either refused here or already counted when Terminate starts to wait.
bool CApplicationHandler::EnterCall()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_goingDown)
        return false;
    ++m_activeCalls;
    return true;
}

void CApplicationHandler::LeaveCall()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_activeCalls > 0)
        --m_activeCalls;
}

std::uint32_t CApplicationHandler::InitCount() const
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_initCount;
}

std::size_t CApplicationHandler::ReaderCount() const
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_readerCount;
}

// The caller uses the pointer after m_lock is released. That is why Terminate waits for the active
// calls to end before it takes the holders out of the table.
CHandlerSC* CApplicationHandler::Handler(std::size_t row) const
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (row >= m_readerCount || !m_holders[row])
        return nullptr;
    return m_holders[row]->handler.get();
}

// Slots are numbered through all readers: with 4 slots per reader, slot 9 belongs to row 2. The
// row is set even when null is returned.
CHandlerSC* CApplicationHandler::m_RowHandler(std::uint32_t slot, std::size_t& row) const
{
    row = slot / static_cast<std::uint32_t>(m_slotsPerReader);
    return Handler(row);
}

CK_RV CApplicationHandler::Dispatch(const RequestCaller& caller, std::uint32_t function, std::uint32_t slot,
                                    CDataArea& data, std::uint32_t /*length*/)
{
    Announce(AnnounceFormat("Received for slot %d, function %s\n", static_cast<int>(slot), GetFunctionName(function)));
    // The first test only spares a refused call the lock; the test inside EnterCall is the one
    // that decides.
    if (m_goingDown || !EnterCall()) {
        Announce("... is going down, ignore call.\n");
        return CKR_GENERAL_ERROR;
    }
    auto start = std::chrono::steady_clock::now();
    CK_RV rv = CKR_GENERAL_ERROR;
    // No exception leaves a request: the locks it took are given back on the
    // way out, and the client gets an answer.
    try {
        rv = m_Dispatch(caller, function, slot, data);
    } catch (const std::bad_alloc&) {
        TraceLog("CApplicationHandler::Dispatch() Out of memory\n");
        rv = CKR_HOST_MEMORY;
    } catch (...) {
        TraceLog("CApplicationHandler::Dispatch() The request failed\n");
        rv = CKR_GENERAL_ERROR;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    Announce(AnnounceFormat("Completed on slot %d, return %x (%d ms)\n", static_cast<int>(slot),
                            static_cast<unsigned>(rv), static_cast<int>(ms)));
    // Pairs with EnterCall. The catch blocks above turn a failure of m_Dispatch into a result, so
    // control still gets here; a call left counted would make Terminate wait out its time and end
    // the process as failed.
    LeaveCall();
    return rv;
}

CK_RV CApplicationHandler::m_Dispatch(const RequestCaller& caller, std::uint32_t function, std::uint32_t slot,
                                      CDataArea& data)
{
    bool readerCode = function == FN_SUSPEND || function == FN_CONTINUE || function == FN_SENDCOMMAND;
    if (readerCode && !caller.mayCommandReaders) {
        // Raw reader access is for the administrators of the machine only.
        TraceLog("CApplicationHandler::Dispatch() Reader command refused for this caller\n");
        return CKR_FUNCTION_FAILED;
    }
    // The functions named here run without the hold that m_TokenRequest takes. A suspension
    // outlasts the request that starts it, and SendCommand may come from the connection that
    // already holds the reader.
    switch (function) {
    case FN_INITIALIZE: return Initialize(caller.connection);
    case FN_FINALIZE: return Finalize(caller.connection);
    case FN_GETSLOTLIST: return GetSlotList(data);
    case FN_GETSLOTINFO: return GetSlotInfo(slot, data);
    case FN_SUSPEND: return Suspend(slot, caller.connection);
    case FN_CONTINUE: return Continue(slot, caller.connection);
    case FN_SENDCOMMAND: return SendCommand(slot, data, caller.connection);
    default: return m_TokenRequest(caller, function, slot, data);
    }
}

namespace {
// One request's hold of a request handler: given back however the request ends.
struct HandlerUnlock {
    CHandlerSC* handler;
    ~HandlerUnlock() { handler->Unlock(); }
};

// Locks a handler for one request and tells it which connection it works for. The caller is
// cleared before the unlock, because afterwards the next request may already have set its own. The
// lock can be refused, so Held() must be asked before the handler is used.
class HandlerHold {
public:
    HandlerHold(CHandlerSC& handler, std::uint64_t connection) : m_handler(handler)
    {
        m_held = m_handler.Lock(true);
        if (m_held)
            m_handler.SetCaller(connection);
    }
    ~HandlerHold()
    {
        if (m_held) {
            m_handler.SetCaller(0);
            m_handler.Unlock();
        }
    }
    HandlerHold(const HandlerHold&) = delete;
    HandlerHold& operator=(const HandlerHold&) = delete;
    bool Held() const { return m_held; }

private:
    CHandlerSC& m_handler;
    bool m_held = false;
};
} // namespace

CK_RV CApplicationHandler::m_TokenRequest(const RequestCaller& caller, std::uint32_t function, std::uint32_t slot,
                                          CDataArea& data)
{
    // Tested before the handler is locked, so that a request for a suspended reader is refused at
    // once instead of waiting for the suspension to end. This holds for the suspending connection
    // too.
    if (IsSuspended(slot)) {
        Announce(AnnounceFormat("Slot %d is suspended, only FN_SENDCOMMAND is allowed\n", static_cast<int>(slot)));
        return CKR_FUNCTION_FAILED;
    }
    std::size_t row = 0;
    CHandlerSC* handler = m_RowHandler(slot, row);
    if (row >= kMaxReaders || !handler)
        return CKR_GENERAL_ERROR;
    // The handler knows its slots as bits: with 4 slots per reader, slot 6 is in row 1 at position
    // 2 and gives bit 4.
    auto bit = static_cast<std::uint8_t>(1u << (slot % static_cast<std::uint32_t>(m_slotsPerReader)));
    HandlerHold hold(*handler, caller.connection);
    if (!hold.Held())
        return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = CKR_GENERAL_ERROR;
    switch (function) {
    case FN_GETTOKENINFO: rv = handler->GetTokenInfo(bit, data); break;
    case FN_INITTOKEN: rv = handler->InitToken(bit, data); break;
    case FN_GETMECHANISMLIST: rv = handler->GetMechanismList(bit, data); break;
    case FN_GETMECHANISMINFO: rv = handler->GetMechanismInfo(bit, data); break;
    case FN_OPENSESSION: rv = handler->OpenSession(bit, data); break;
    case FN_CLOSESESSION: rv = handler->CloseSession(bit, data); break;
    case FN_GETSESSIONINFO: rv = handler->GetSessionInfo(bit, data); break;
    case FN_LOGIN: rv = handler->Login(bit, data); break;
    case FN_LOGOUT: rv = handler->Logout(bit, data); break;
    case FN_INITPIN: rv = handler->InitPIN(bit, data); break;
    case FN_SETPIN: rv = handler->SetPIN(bit, data); break;
    case FN_UNBLOCKPIN: rv = handler->UnblockPIN(bit, data); break;
    case FN_CREATEOBJECT: rv = handler->CreateObject(bit, data); break;
    case FN_DESTROYOBJECT: rv = handler->DestroyObject(bit, data); break;
    case FN_GETATTRIBUTEVALUE: rv = handler->GetAttributeValue(bit, data); break;
    case FN_SETATTRIBUTEVALUE: rv = handler->SetAttributeValue(bit, data); break;
    case FN_FINDOBJECTS: rv = handler->FindObjects(bit, data); break;
    case FN_SIGN: rv = handler->Sign(bit, data); break;
    case FN_GENERATE_RANDOM: rv = handler->GenerateRandom(bit, data); break;
    case FN_GENERATE_KEYPAIR: rv = handler->GenerateKeyPair(bit, data); break;
    default: break; // FN_FINDOBJECTSINIT, FN_FINDOBJECTSFINAL, FN_SIGNINIT and unknown codes
    }
    if (function == FN_OPENSESSION && rv == CKR_OK) {
        // m_lock is taken here while the handler is still locked, which fixes the order of the two
        // locks. The entry stays until ConnectionClosed, even if the sessions are closed earlier.
        std::lock_guard<std::recursive_mutex> g(m_lock);
        m_withSessions.insert(caller.connection);
    }
    return rv;
}

// Lane 0 takes the requests that need no single reader, and row r gets lane r + 1: with 4 slots
// per reader, slot 9 gives lane 3. Slot numbers beyond the table share lane kMaxReaders + 1, so a
// wild slot number cannot produce an unbounded lane.
unsigned CApplicationHandler::LaneOf(std::uint32_t function, std::uint32_t slot) const
{
    switch (function) {
    case FN_INITIALIZE:
    case FN_FINALIZE:
    case FN_GETSLOTLIST:
    case FN_GETSLOTINFO:
        return 0;
    default:
        return 1 + static_cast<unsigned>(std::min<std::uint32_t>(slot / static_cast<std::uint32_t>(m_slotsPerReader),
                                                                 kMaxReaders));
    }
}

// A connection counts as holding state if it has an initialisation not yet taken back, has ever
// opened a session, or has a reader suspended. The handlers are asked after m_lock is released.
bool CApplicationHandler::ConnectionHoldsState(std::uint64_t connection) const
{
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (m_initByConnection.count(connection) != 0 || m_withSessions.count(connection) != 0)
            return true;
    }
    for (std::size_t row = 0; row < ReaderCount(); ++row)
        if (CHandlerSC* handler = Handler(row); handler && handler->SuspendedBy(connection))
            return true;
    return false;
}

void CApplicationHandler::m_InitializeRows()
{
    // Held for the whole run, so that it cannot interleave with m_FinalizeRows or a second
    // initialisation. A second client waits here and then finds the rows initialised, instead of
    // initialising them twice.
    std::lock_guard<std::mutex> rows(m_rowsLock);
    struct Pending {
        std::size_t row;
        HandlerHolder* holder;
        std::string name;
        std::uint32_t address;
    };
    std::vector<Pending> pending;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        for (std::size_t row = 0; row < m_readerCount; ++row) {
            HandlerHolder* holder = m_holders[row].get();
            if (!holder || holder->initialized || !holder->handler)
                continue;
            // The reader's full name: a slot description may be cut to 64 characters.
            const ReaderEntry& entry = m_table[row];
            pending.push_back({row, holder, entry.name.empty() ? TrimRight(Description(entry)) : entry.name,
                               entry.address});
        }
    }
    // The handler locks are taken without the table's lock.
    for (const Pending& p : pending) {
        TraceLog("CApplicationHandler::Initialize() Intitializing reader %d ...\n", static_cast<int>(p.row));
        CHandlerSC* handler = p.holder->handler.get();
        if (handler->Lock(true)) {
            HandlerUnlock unlock{handler};
            handler->Initialize(p.name, p.address, static_cast<std::uint32_t>(p.row),
                                static_cast<std::uint32_t>(m_slotsPerReader), 9600);
            // Set only once the handler could be locked; a row whose lock was refused is tried
            // again at the next run.
            p.holder->initialized = true;
            TraceLog("CApplicationHandler::Initialize() Reader %d intitialized\n", static_cast<int>(p.row));
        } else {
            TraceLog("CApplicationHandler::Initialize() Failed to initialize reader %d\n", static_cast<int>(p.row));
        }
    }
}

void CApplicationHandler::m_FinalizeRows()
{
    // Taken before m_initCount is read. A client that initialises before that test raises the
    // count and keeps the readers; one that comes later waits in m_InitializeRows for this lock,
    // finds the rows no longer initialised and starts them anew.
    std::lock_guard<std::mutex> rows(m_rowsLock);
    std::vector<HandlerHolder*> holders;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        // A client that initialised meanwhile keeps the readers.
        if (m_initCount != 0)
            return;
        for (std::size_t row = 0; row < m_readerCount; ++row)
            holders.push_back(m_holders[row].get());
    }
    for (std::size_t row = 0; row < holders.size(); ++row) {
        TraceLog("CApplicationHandler::Finalize() Finalizing reader %d ...\n", static_cast<int>(row));
        HandlerHolder* holder = holders[row];
        if (holder && holder->handler) {
            CHandlerSC* handler = holder->handler.get();
            // A suspension ends with the last client; it is released before the
            // lock is taken, or the lock would wait for it for ever.
            m_suspended[row] = false;
            handler->ReleaseSuspension();
            if (handler->Lock(true)) {
                HandlerUnlock unlock{handler};
                handler->Finalize();
            }
        }
        // Cleared even when the handler's lock was refused, so that the next initialisation does
        // not skip this row.
        if (holder)
            holder->initialized = false;
        m_suspended[row] = false;
        TraceLog("CApplicationHandler::Finalize() Reader %d finalized\n", static_cast<int>(row));
    }
}

// Counts the call twice, in total and for its connection. If one connection initialises twice and
// another once, the total is 3; the first can take back only its own two, and the readers stay up
// for the second.
CK_RV CApplicationHandler::Initialize(std::uint64_t connection)
{
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        ++m_initCount;
        ++m_initByConnection[connection];
    }
    // Called after m_lock is released: the row functions take m_rowsLock first and m_lock inside
    // it, and the opposite order could deadlock.
    m_InitializeRows();
    return CKR_OK;
}

CK_RV CApplicationHandler::Finalize(std::uint64_t connection)
{
    bool last = false;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        auto it = m_initByConnection.find(connection);
        // Only the connection's own FN_INITIALIZE can be taken back.
        if (m_initCount == 0 || it == m_initByConnection.end() || it->second == 0)
            return CKR_GENERAL_ERROR;
        // The entry is removed at 0 because ConnectionHoldsState tests only whether it exists.
        if (--it->second == 0)
            m_initByConnection.erase(it);
        last = --m_initCount == 0;
    }
    if (last)
        m_FinalizeRows();
    return CKR_OK;
}

// Slot numbers run from 0 without gaps, whether or not a card is inserted: 2 readers with 4 slots
// each give a count of 8 and the numbers 0 to 7, stored 4 bytes apart. The list is cut at
// kMaxSlotIds.
CK_RV CApplicationHandler::GetSlotList(CDataArea& data)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    std::size_t n = std::min(m_readerCount * static_cast<std::size_t>(m_slotsPerReader), kMaxSlotIds);
    data.PutWord(ipc::SlotList::kCount, static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i)
        data.PutWord(ipc::SlotList::kIds + 4 * i, static_cast<std::uint32_t>(i));
    return CKR_OK;
}

// Copies the block that m_Search prepared for the row, so the slots of one reader give the same
// answer.
CK_RV CApplicationHandler::GetSlotInfo(std::uint32_t slot, CDataArea& data)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (slot >= m_readerCount * static_cast<std::size_t>(m_slotsPerReader))
        return CKR_SLOT_ID_INVALID;
    const ReaderEntry& row = m_table[slot / static_cast<std::uint32_t>(m_slotsPerReader)];
    data.PutBytes(ipc::SlotInfo::kDescription, kSlotInfoSize, row.slotInfo);
    return CKR_OK;
}

// The flag belongs to the reader, so suspending one slot suspends its neighbours on the same
// reader too. An unknown row counts as not suspended.
bool CApplicationHandler::IsSuspended(std::uint32_t slot) const
{
    std::size_t row = slot / static_cast<std::uint32_t>(m_slotsPerReader);
    return row < ReaderCount() && m_suspended[row].load();
}

CK_RV CApplicationHandler::Suspend(std::uint32_t slot, std::uint64_t connection)
{
    std::size_t row = 0;
    CHandlerSC* handler = m_RowHandler(slot, row);
    if (!handler)
        return CKR_FUNCTION_FAILED;
    // Raised before the wait below, so that token requests arriving meanwhile are refused rather
    // than queued for the reader.
    m_suspended[row] = true;
    // Waits for the request in progress, or for another connection's suspension to end.
    if (!handler->Suspend(connection)) {
        // The flag follows the handler's real state and is not simply cleared: another
        // connection's suspension may still be in force, and its reader must stay closed to token
        // requests.
        m_suspended[row] = handler->Suspended();
        return CKR_FUNCTION_FAILED;
    }
    // Raised again because the connection that was waited for may have cleared it in Continue.
    m_suspended[row] = true;
    return CKR_OK;
}

CK_RV CApplicationHandler::Continue(std::uint32_t slot, std::uint64_t connection)
{
    std::size_t row = 0;
    CHandlerSC* handler = m_RowHandler(slot, row);
    // Only the connection that suspended the reader can continue it.
    if (!handler || !handler->SuspendedBy(connection))
        return CKR_FUNCTION_FAILED;
    // Cleared before the reader is given up. In the opposite order, a connection waiting in
    // Suspend could get the reader and raise the flag, only to have it wiped here.
    m_suspended[row] = false;
    handler->Continue(connection);
    return CKR_OK;
}

CK_RV CApplicationHandler::SendCommand(std::uint32_t slot, CDataArea& data, std::uint64_t connection)
{
    std::size_t row = 0;
    CHandlerSC* handler = m_RowHandler(slot, row);
    if (!handler)
        return CKR_FUNCTION_FAILED;
    auto bit = static_cast<std::uint8_t>(1u << (slot % static_cast<std::uint32_t>(m_slotsPerReader)));
    // The connection that holds the suspension already holds the reader;
    // everyone else waits for the reader like any request.
    if (handler->SuspendedBy(connection))
        return handler->SendCommand(bit, data);
    HandlerHold hold(*handler, connection);
    if (!hold.Held())
        return CKR_TOKEN_NOT_PRESENT;
    return handler->SendCommand(bit, data);
}

void CApplicationHandler::ConnectionClosed(std::uint64_t connection)
{
    std::size_t rows = ReaderCount();
    for (std::size_t row = 0; row < rows; ++row) {
        CHandlerSC* handler = Handler(row);
        if (!handler)
            continue;
        // The suspension must end before the lock below, which would otherwise wait for a reader
        // that the closed connection still holds.
        if (handler->SuspendedBy(connection)) {
            m_suspended[row] = false;
            handler->Continue(connection);
        }
        if (handler->Lock(true)) {
            HandlerUnlock unlock{handler};
            // Told to each handler, since m_withSessions records the connection but not the reader
            // on which it opened sessions.
            handler->ConnectionClosed(connection);
        }
    }
    std::uint32_t count = 0;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        m_withSessions.erase(connection);
        auto it = m_initByConnection.find(connection);
        count = it == m_initByConnection.end() ? 0 : it->second;
    }
    // Takes back what the client left: after two initialisations without a finalisation, Finalize
    // runs twice, and the last run shuts the readers down if no other client remains. The count is
    // copied first because Finalize erases the entry and must run without m_lock.
    while (count-- > 0)
        Finalize(connection);
}

// Works in three steps: copy the known readers under m_lock, probe without it, then append what
// was found under m_lock again. The new handlers go to the supervisor and are initialised only
// after that.
CK_RV CApplicationHandler::m_Search(ReaderSearch kind)
{
    std::vector<KnownReader> known;
    std::size_t room = 0;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        for (std::size_t row = 0; row < m_readerCount; ++row)
            known.push_back({m_table[row].name, m_table[row].address});
        room = kMaxReaders - m_readerCount;
    }
    // The probes run without the lock: requests go on meanwhile.
    std::vector<FoundReader> found;
    // With a full table nothing is probed, and the empty result ends in CKR_GENERAL_ERROR below,
    // as does a search that finds no new reader.
    if (room > 0) {
        CK_RV rc = m_readers.Search(kind, known, room, m_ignoredPorts, found);
        if (rc != CKR_OK)
            return rc;
    }

    std::vector<CHandlerSC*> added;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        std::size_t first = m_readerCount;
        for (const FoundReader& f : found) {
            // Tested again although room limited the search, because another search may have added
            // rows while the lock was free.
            if (m_readerCount >= kMaxReaders)
                break;
            std::size_t row = m_readerCount;
            ReaderEntry& entry = m_table[row];
            entry = ReaderEntry{};
            // A PC/SC reader is found by name, so its address is made up from its row: row 2 gets
            // 18. The other kinds keep the address that the search reported.
            entry.address = kind == ReaderSearch::PCSC ? static_cast<std::uint32_t>(16 + row) : f.address;
            entry.name = f.name;
            // The cut at 62 leaves room for a blank and one digit within the 64 characters of the
            // field.
            std::string description = kind == ReaderSearch::PCSC ? f.name : TrimRight(f.name.substr(0, 62));
            if (kind != ReaderSearch::PCSC) {
                // Several new readers of one type are told apart by their position.
                int same = 0, position = 0;
                // Counts the readers of this type and notes how many came before this one. For
                // types A, B, A the two A readers get the endings 0 and 1, while B, the only one
                // of its type, gets none.
                for (std::size_t k = 0; k < found.size(); ++k) {
                    if (found[k].type != f.type)
                        continue;
                    if (&found[k] == &f)
                        position = same;
                    ++same;
                }
                if (same > 1)
                    description += " " + std::to_string(position % 10);
                // The ending is 7 characters long and is left out whole if it does not fit, rather
                // than being cut in the middle.
                if (kind == ReaderSearch::Serial && description.size() + 7 < kDescriptionSize)
                    description += " (COM" + std::string(1, static_cast<char>('0' + (f.address & 15) % 10)) + ")";
                // CTAPI addresses are the port plus 32, so 35 means port 3. A port has up to five
                // digits and the ending up to 11 characters; the test below admits 53 characters
                // at most, which just fills 64.
                unsigned port = (f.address - 32) & 0xFFFF;
                if (kind == ReaderSearch::CTAPI && description.size() + 10 < kDescriptionSize)
                    description += " (COM" + std::to_string(port) + ")";
            }
            // A long PC/SC name is cut here, while entry.name keeps it whole for m_InitializeRows.
            PutPadded(entry.slotInfo.data() + ipc::SlotInfo::kDescription, kDescriptionSize, description);
            PutPadded(entry.slotInfo.data() + ipc::SlotInfo::kManufacturer, kManufacturerSize, f.manufacturer);
            IpcStoreLe32(entry.slotInfo.data() + ipc::SlotInfo::kFlags, kSlotFlags);
            entry.slotInfo[ipc::SlotInfo::kHardwareVersion] = f.versionMajor;
            entry.slotInfo[ipc::SlotInfo::kHardwareVersion + 1] = f.versionMinor;
            entry.slotInfo[ipc::SlotInfo::kFirmwareVersion] = 3; // firmware 3.2
            entry.slotInfo[ipc::SlotInfo::kFirmwareVersion + 1] = 2;
            ++m_readerCount;

            std::string shown = description.substr(0, 32);
            switch (kind) {
            case ReaderSearch::PCSC:
                Announce("Found PC/SC reader    : " + shown + "\n");
                break;
            case ReaderSearch::Serial:
                Announce(AnnounceFormat("Found reader at port %d: ", static_cast<int>(f.address)) + shown + "\n");
                break;
            case ReaderSearch::CTAPI:
                Announce(AnnounceFormat("Found Card Terminal reader at port %d: ",
                                        static_cast<int>((f.address - 32) & 0xFFFF)) + shown + "\n");
                break;
            }
            // The count is already raised, but other threads cannot see the row before m_lock is
            // released, and by then its handler is in place.
            auto holder = std::make_unique<HandlerHolder>();
            holder->handler = std::make_unique<CHandlerSC>(m_readers);
            added.push_back(holder->handler.get());
            m_holders[row] = std::move(holder);
        }
        if (m_readerCount == first)
            return CKR_GENERAL_ERROR;
    }
    for (CHandlerSC* handler : added)
        if (m_supervisor)
            m_supervisor->AddReader(handler);
    // Clients that initialised before this search did so without the new rows, so these are
    // brought up now. Without such a client they wait for the first Initialize.
    if (InitCount() > 0)
        m_InitializeRows();
    return CKR_OK;
}

CK_RV CApplicationHandler::SearchPCSCReaders()
{
    return m_Search(ReaderSearch::PCSC);
}

CK_RV CApplicationHandler::SearchCTAPIReaders()
{
    return m_Search(ReaderSearch::CTAPI);
}

CK_RV CApplicationHandler::SearchSerialReaders()
{
    return m_Search(ReaderSearch::Serial);
}

void CApplicationHandler::Terminate()
{
    Announce("Shutting down...\n");
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        m_goingDown = true;
    }
    // Suspensions end now, so that calls waiting for a suspended reader finish.
    for (std::size_t row = 0; row < ReaderCount(); ++row) {
        m_suspended[row] = false;
        if (CHandlerSC* handler = Handler(row))
            handler->ReleaseSuspension();
    }
    // Takes the lock only for the reading. Held during the sleep below, it would block LeaveCall,
    // and the count could not fall.
    auto activeCalls = [this] {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        return m_activeCalls;
    };
    if (activeCalls() > 0) {
        Announce("Wait for all threads to exit\n");
        // Whole steps are slept, so the wait can run over: a limit of 2500 ms takes three steps of
        // 1000 ms, and a limit of 300 ms takes one of 300 ms.
        auto step = std::min(m_shutdownWait, std::chrono::milliseconds(1000));
        auto waited = std::chrono::milliseconds(0);
        while (activeCalls() > 0 && waited < m_shutdownWait) {
            std::this_thread::sleep_for(step);
            waited += step;
        }
        if (activeCalls() > 0) {
            // Calls that do not end cannot be cleaned up under: the process
            // ends here, and says it failed.
            Announce("Waiting for all threads failed, exiting process...\n");
            // _Exit runs no destructors and no exit handlers, which would destroy objects that the
            // remaining calls still use.
            std::_Exit(EXIT_FAILURE);
        }
    }
    for (std::size_t row = kMaxReaders; row-- > 0;) {
        std::unique_ptr<HandlerHolder> holder;
        {
            std::lock_guard<std::recursive_mutex> g(m_lock);
            // From here on Handler() returns null for the row, while the handler itself lives
            // until the end of this pass, so that the supervisor can be told with a valid pointer
            // and without m_lock.
            holder = std::move(m_holders[row]);
        }
        if (!holder)
            continue;
        if (m_supervisor && holder->handler)
            m_supervisor->RemoveReader(holder->handler.get());
    }
    ClearReaders();
}

// Empties the table but does not touch m_holders; Terminate has moved the holders out before it
// calls this.
void CApplicationHandler::ClearReaders()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_readerCount = 0;
    for (auto& row : m_table)
        row = ReaderEntry{};
}
