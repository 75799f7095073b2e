// The card server's long-running worker: reads the server's settings, creates
// the IPC server and the application handler, polls the readers for cards,
// tells the clients about card and reader events, and takes the server down
// in order.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pkcs11.h"
#include "server/core/ReaderDiscovery.h"

class CApplicationHandler;
class CHandlerIPC;
class CHandlerSC;

// The card server's settings (section "Smart Card Server" unless noted).
struct SupervisorSettings {
    int detect = -1;              // [PCSC] "Detect": seconds of PC/SC discovery; -1 without end
    int poll = 300;               // "Poll": poll interval in ms, at least 100
    int pinCount = 2;             // "PinCount": slots per reader (1..7)
    std::uint32_t ignorePorts = 0;  // "IgnorePorts": COM ports not probed
    std::string soundCardInsert;  // "SoundCardInsert"
    std::string soundCardRemove;  // "SoundCardRemove"
    int clearTrace = 1;           // "ClearTrace"
    std::string trace;            // "Trace": trace file; empty: tracing off
    std::string atrFile = "smartcard.def"; // [ATR] "File"
    std::int64_t commandGroup = -1; // "CommandGroup": group id allowed the reader-level codes; -1: none

    // Reads the configuration file; defaults when it cannot be opened.  For
    // a service (`asService`) the environment does not choose the file, and a
    // file that others could have written is not used.
    static SupervisorSettings Read(bool asService = false);
};

class CCardSupervisor {
public:
    CCardSupervisor(const SupervisorSettings& settings, std::unique_ptr<CReaderDiscovery> readers);
    ~CCardSupervisor();
    CCardSupervisor(const CCardSupervisor&) = delete;
    CCardSupervisor& operator=(const CCardSupervisor&) = delete;

    void Run();
    void Tick();
    void AddReader(CHandlerSC* handler);
    void RemoveReader(CHandlerSC* handler);
    void Terminate();
    void NotifySlotEvent(std::uint32_t code, std::uint32_t slot);

    // Set by the program before Terminate; also wakes the poll sleep.
    void SetStop();

    // False when the endpoint could not be made: the server serves nobody.
    bool Serving() const { return m_app != nullptr; }
    // Why the endpoint could not be made ("" when it was).
    const std::string& EndpointProblem() const { return m_endpointProblem; }
    CApplicationHandler* ApplicationHandler() const { return m_app.get(); }
    CHandlerIPC* Ipc() const { return m_ipc.get(); }
    int PollMs() const { return m_pollMs; }
    int PcscPasses() const { return m_pcscPasses; }

private:
    void m_AutoCache(CHandlerSC* handler);
    std::uint32_t m_AppSlots(CHandlerSC* handler) const;

    SupervisorSettings m_settings;
    std::unique_ptr<CReaderDiscovery> m_readers;
    std::array<std::uint8_t, 16> m_cardPresent{};
    std::array<CHandlerSC*, 16> m_handlers{};
    std::uint32_t m_tick = 0;
    int m_pollMs = 300;
    int m_pcscPasses = -1;
    std::uint32_t m_count = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock; // the handler list
    std::mutex m_sleepLock;
    std::condition_variable m_wake;
    std::unique_ptr<CHandlerIPC> m_ipc;
    std::unique_ptr<CApplicationHandler> m_app;
    std::string m_endpointProblem;
};
