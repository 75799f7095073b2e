// The card server's end of the IPC: the request endpoint (every call hands one
// IpcRequest to the application handler) and the callback area
// "QarnCallBackArea" with the four named slot events, which the server alone
// writes and pulses and every client can only read and wait on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>

#include "pkcs11.h"
#include "platform/CardServerCall.h"
#include "platform/NamedObjects.h"

class CApplicationHandler;

class CHandlerIPC {
public:
    static constexpr std::uint32_t kModeServer = 1;
    static constexpr std::uint32_t kModeClient = 2;

    CHandlerIPC();
    ~CHandlerIPC();
    CHandlerIPC(const CHandlerIPC&) = delete;
    CHandlerIPC& operator=(const CHandlerIPC&) = delete;

    // Opens the callback area and the events; in server mode registers the
    // endpoint and starts listening.  The client half belongs to the PKCS#11
    // library; here any mode but the server's answers 5.
    CK_RV Initiate(std::uint32_t mode);
    CK_RV InitiateServer();
    // Writes the slot id into the callback area, pulses the event of `code`
    // (10..13; other codes pulse nothing) and pauses 250 ms so that clients can
    // read the slot before the next event.
    CK_RV SignalEvent(std::uint32_t code, std::uint32_t slot);
    void Stop();

    // The handler that calls go to; null: records come back as they were sent.
    // Clearing it waits for the calls that are using it.
    void SetDispatcher(CApplicationHandler* handler);
    // The group id whose members may use the reader-level codes (-1: none but
    // the administrator and the server's own account).
    void SetCommandGroup(std::int64_t gid) { m_commandGroup = gid; }
    // For tests: the pause after each event.
    void SetEventPause(int ms) { m_eventPauseMs = ms; }

    // Why the endpoint could not be registered ("" when it was).
    const std::string& EndpointProblem() const { return m_endpointProblem; }
    // For tests: the idle limit of connections that hold nothing.
    void SetIdleLimit(std::chrono::milliseconds limit) { m_idleLimit = limit; }

    // One request record, as the endpoint hands it over (also used by the fuzzer).
    void ExecuteFunction(const platform::CardServerCaller& caller, std::span<std::uint8_t> record);

private:
    void m_CallerGone(const platform::CardServerCaller& caller);

    std::uint32_t m_mode = 0;
    std::uint32_t m_stop = 0;
    std::int64_t m_commandGroup = -1;
    std::string m_endpointProblem;
    std::chrono::milliseconds m_idleLimit = platform::kCardServerIdleLimit;
    int m_eventPauseMs = 250;
    // In the order reader inserted, reader removed, card inserted, card removed.
    std::array<platform::NamedEvent, 4> m_events;
    platform::NamedMapping m_mapping;
    std::unique_ptr<platform::CardServerEndpoint> m_endpoint;
    std::shared_mutex m_dispatchLock;
    CApplicationHandler* m_dispatcher = nullptr;
};
