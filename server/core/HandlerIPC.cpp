#include "server/core/HandlerIPC.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "common/Trace.h"
#include "server/core/ApplicationHandler.h"
#include "server/core/IpcRequest.h"

namespace {
// Event names in the order of m_events.
constexpr const char* kEventNames[4] = {"SmartReaderInsertedEvent", "SmartReaderRemovedEvent",
                                        "SmartCardInsertedEvent", "SmartCardRemovedEvent"};

int EventIndex(std::uint32_t code)
{
    switch (code) {
    case SLOT_EVENT_READER_INSERTED: return 0;
    case SLOT_EVENT_READER_REMOVED: return 1;
    case SLOT_EVENT_CARD_INSERTED: return 2;
    case SLOT_EVENT_CARD_REMOVED: return 3;
    default: return -1;
    }
}
} // namespace

CHandlerIPC::CHandlerIPC()
{
    TraceLog("CHandlerIPC::CHandlerIPC() Starting IPC with RPC ...\n");
}

CHandlerIPC::~CHandlerIPC()
{
    TraceLog("CHandlerIPC::~CHandlerIPC() Stopping IPC ...\n");
    m_stop = 1;
    Stop();
    TraceLog("CHandlerIPC::~CHandlerIPC() IPC stopped\n");
}

CK_RV CHandlerIPC::Initiate(std::uint32_t mode)
{
    m_mode = mode;
    TraceLog("CHandlerIPC::Initiate() Initialize started\n");
    if (mode != kModeServer)
        return CKR_GENERAL_ERROR;
    // Only the server creates the area and the events; clients get read and
    // wait access only (the platform layer's rule).
    if (m_mapping.Create(kCallbackAreaName, kCallbackAreaSize) == platform::CreateResult::Failed)
        TraceLog("CHandlerIPC::Initiate() Can't get callback handle\n");
    else if (!m_mapping.WritableData())
        TraceLog("CHandlerIPC::Initiate() Can't get callback memory\n");
    for (std::size_t i = 0; i < m_events.size(); ++i)
        if (m_events[i].Create(kEventNames[i]) == platform::CreateResult::Failed)
            TraceLog("CHandlerIPC::Initiate() Can't create event %s\n", kEventNames[i]);
    return InitiateServer();
}

CK_RV CHandlerIPC::InitiateServer()
{
    auto endpoint = std::make_unique<platform::CardServerEndpoint>();
    // A connection that holds nothing here may be closed when it stands idle.
    endpoint->SetIdlePolicy(
        [this](const platform::CardServerCaller& caller) {
            std::shared_lock<std::shared_mutex> g(m_dispatchLock);
            return m_dispatcher != nullptr && m_dispatcher->ConnectionHoldsState(caller.connection);
        },
        m_idleLimit);
    // Requests for one reader wait for that reader only: every reader has a
    // lane of its own, and the requests that need no reader have another.
    endpoint->SetLanes([this](std::span<const std::uint8_t> record) -> unsigned {
        if (record.size() < 8)
            return 0;
        std::shared_lock<std::shared_mutex> g(m_dispatchLock);
        return m_dispatcher ? m_dispatcher->LaneOf(IpcLoadLe32(record.data()), IpcLoadLe32(record.data() + 4)) : 0;
    });
    bool ok = endpoint->Start(
        [this](const platform::CardServerCaller& caller, std::span<std::uint8_t> record) {
            ExecuteFunction(caller, record);
        },
        [this](const platform::CardServerCaller& caller) { m_CallerGone(caller); },
        platform::kCardServerMaxCalls);
    if (!ok) {
        m_endpointProblem = endpoint->LastError();
        return CKR_GENERAL_ERROR;
    }
    TraceLog("ipcServer - RPC is starting ...\n");
    m_endpoint = std::move(endpoint);
    return CKR_OK;
}

void CHandlerIPC::SetDispatcher(CApplicationHandler* handler)
{
    std::unique_lock<std::shared_mutex> g(m_dispatchLock);
    m_dispatcher = handler;
}

void CHandlerIPC::ExecuteFunction(const platform::CardServerCaller& caller, std::span<std::uint8_t> record)
{
    IpcRequest request;
    if (!request.Decode(record))
        return; // not a request record: nothing is read or written
    std::shared_lock<std::shared_mutex> g(m_dispatchLock);
    if (!m_dispatcher)
        return; // no application handler: the record goes back as it came
    RequestCaller who;
    who.connection = caller.connection;
    who.mayCommandReaders = platform::CardServerCallerIsAdministrator(caller, m_commandGroup);
    CDataArea area(std::span<std::uint8_t, kIpcDataSize>(request.data.data(), kIpcDataSize));
    request.result = m_dispatcher->Dispatch(who, request.function, request.slot, area, request.length);
    request.Encode(std::span<std::uint8_t, kIpcRecordSize>(record.data(), kIpcRecordSize));
}

void CHandlerIPC::m_CallerGone(const platform::CardServerCaller& caller)
{
    std::shared_lock<std::shared_mutex> g(m_dispatchLock);
    if (!m_dispatcher)
        return;
    // Runs on the endpoint's thread: nothing may be thrown out of it.
    try {
        m_dispatcher->ConnectionClosed(caller.connection);
    } catch (...) {
        TraceLog("CHandlerIPC::m_CallerGone() Cleaning up after a closed connection failed\n");
    }
}

CK_RV CHandlerIPC::SignalEvent(std::uint32_t code, std::uint32_t slot)
{
    if (m_mode != kModeServer)
        return CKR_GENERAL_ERROR;
    if (void* area = m_mapping.WritableData())
        IpcStoreLe32(static_cast<std::uint8_t*>(area), slot);
    int index = EventIndex(code);
    if (index >= 0)
        m_events[static_cast<std::size_t>(index)].Pulse();
    std::this_thread::sleep_for(std::chrono::milliseconds(m_eventPauseMs));
    return CKR_OK;
}

void CHandlerIPC::Stop()
{
    if (m_endpoint) {
        m_endpoint->Stop();
        m_endpoint.reset();
        TraceLog("ipcServer - RPC is going down ...\n");
    }
    m_mapping.Close();
    for (auto& e : m_events)
        e.Close();
}
