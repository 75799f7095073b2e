// The card server's table of readers and the dispatcher of every request.
// Application-level codes are answered here; token codes go to the request
// handler of the slot's reader under its lock.  Slot id = reader index x
// slots per reader + application number.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>

#include "pkcs11.h"
#include "server/core/DataArea.h"
#include "server/core/HandlerSC.h"
#include "server/core/ReaderDiscovery.h"

class CCardSupervisor;

// Who sent a request: the connection (sessions, initialisations and
// suspensions belong to it) and whether it may use the reader-level codes
// FN_SUSPEND, FN_CONTINUE and FN_SENDCOMMAND.
struct RequestCaller {
    std::uint64_t connection = 0;
    bool mayCommandReaders = true;
};

inline constexpr std::size_t kMaxReaders = 16;
inline constexpr std::size_t kMaxSlotIds = ipc::SlotList::kMaxIds;
inline constexpr std::size_t kSlotInfoSize = ipc::SlotInfo::kWireSize;

// A row of the reader table: the CK_SLOT_INFO as it travels (104 bytes:
// description 64, manufacturer 32, flags, hardware and firmware versions),
// the reader's address and its full name.
struct ReaderEntry {
    std::array<std::uint8_t, kSlotInfoSize> slotInfo{};
    std::uint32_t address = 0;
    std::string name;
};

class CApplicationHandler {
public:
    CApplicationHandler(int slotsPerReader, std::uint32_t ignoredPorts, CReaderDiscovery& readers,
                        CCardSupervisor* supervisor = nullptr);
    ~CApplicationHandler();
    CApplicationHandler(const CApplicationHandler&) = delete;
    CApplicationHandler& operator=(const CApplicationHandler&) = delete;

    CK_RV Dispatch(const RequestCaller& caller, std::uint32_t function, std::uint32_t slot, CDataArea& data,
                   std::uint32_t length);

    CK_RV Initialize(std::uint64_t connection);
    CK_RV Finalize(std::uint64_t connection);
    CK_RV GetSlotList(CDataArea& data);
    CK_RV GetSlotInfo(std::uint32_t slot, CDataArea& data);
    CK_RV Suspend(std::uint32_t slot, std::uint64_t connection);
    CK_RV Continue(std::uint32_t slot, std::uint64_t connection);
    CK_RV SendCommand(std::uint32_t slot, CDataArea& data, std::uint64_t connection);
    bool IsSuspended(std::uint32_t slot) const;

    CK_RV SearchPCSCReaders();
    CK_RV SearchCTAPIReaders();
    CK_RV SearchSerialReaders();

    // Orderly shutdown: refuses new calls, waits for running ones (up to the
    // shutdown wait, 20 s), removes the request handlers.  When calls remain
    // the process ends at once with a failure code.
    void Terminate();
    void ClearReaders();

    // A client connection ended: its suspensions, initialisations and sessions end with it.
    void ConnectionClosed(std::uint64_t connection);
    // Whether the connection holds anything here: an initialisation, a
    // session it opened or a suspension.  One that holds nothing may be
    // closed when it stands idle.
    bool ConnectionHoldsState(std::uint64_t connection) const;
    // The endpoint's lane of a request: 0 for the requests that need no
    // reader (initialisation, slot list and slot information), else one
    // lane per reader, so that a reader that hangs holds up its own requests only.
    unsigned LaneOf(std::uint32_t function, std::uint32_t slot) const;

    // The supervisor thread and the auto-cache threads count as active calls;
    // false (nothing counted) once the server is going down.
    bool EnterCall();
    void LeaveCall();
    bool GoingDown() const { return m_goingDown.load(); }
    std::uint32_t InitCount() const;
    int SlotsPerReader() const { return m_slotsPerReader; }
    std::size_t ReaderCount() const;
    CHandlerSC* Handler(std::size_t row) const;

    // For tests: how long Terminate waits for running calls.
    void SetShutdownWait(std::chrono::milliseconds wait) { m_shutdownWait = wait; }

private:
    struct HandlerHolder {
        std::unique_ptr<CHandlerSC> handler;
        bool initialized = false;
    };

    CK_RV m_Search(ReaderSearch kind);
    void m_InitializeRows();
    void m_FinalizeRows();
    CK_RV m_Dispatch(const RequestCaller& caller, std::uint32_t function, std::uint32_t slot, CDataArea& data);
    CK_RV m_TokenRequest(const RequestCaller& caller, std::uint32_t function, std::uint32_t slot, CDataArea& data);
    CHandlerSC* m_RowHandler(std::uint32_t slot, std::size_t& row) const;

    const int m_slotsPerReader;
    const std::uint32_t m_ignoredPorts;
    CReaderDiscovery& m_readers;
    CCardSupervisor* m_supervisor;

    // Counters, going-down flag and the table.  Never held while a reader's
    // handler lock is awaited: requests that need no reader do not wait
    // behind a reader's.
    mutable std::recursive_mutex m_lock;
    // Takes the readers' rows through initialisation and finalisation one
    // course at a time; taken without m_lock held.
    std::mutex m_rowsLock;
    std::size_t m_readerCount = 0;
    std::array<ReaderEntry, kMaxReaders> m_table;
    std::array<std::unique_ptr<HandlerHolder>, kMaxReaders> m_holders;
    std::uint32_t m_initCount = 0;
    std::map<std::uint64_t, std::uint32_t> m_initByConnection;
    std::set<std::uint64_t> m_withSessions; // connections that opened a session
    std::uint32_t m_activeCalls = 0;
    std::atomic<bool> m_goingDown{false};
    std::array<std::atomic<bool>, kMaxReaders> m_suspended{};
    std::chrono::milliseconds m_shutdownWait{20000};
};
