// A card server for the library's tests: it speaks the request protocol on the
// endpoint of the run directory the test chose (a private socket on Linux,
// the RPC endpoint on Windows), creates the callback area and the four slot
// events, answers each function code from a small model (readers, cards, one
// PIN, sessions) or from a script the test sets per code, logs every received
// data area byte for byte, and injects slot events.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/IpcProtocol.h"
#include "platform/CardServerCall.h"
#include "platform/NamedObjects.h"

namespace suite::test {

class TestCardServer {
public:
    struct Received {
        std::uint32_t function = 0;
        std::uint32_t slot = 0;
        std::uint32_t length = 0;
        std::uint64_t connection = 0;
        std::vector<std::uint8_t> area; // the whole 4200-byte area as it arrived
    };
    // A scripted answer: changes the record in place (result and area).
    using Reply = std::function<void(IpcRequest& request)>;

    TestCardServer();
    ~TestCardServer();
    TestCardServer(const TestCardServer&) = delete;
    TestCardServer& operator=(const TestCardServer&) = delete;

    // Creates the events and the callback area, then listens.
    bool Start();
    void Stop();

    // Replaces the model's answer to one function code (an empty reply restores it).
    void Script(std::uint32_t function, Reply reply);
    std::vector<Received> Log();
    std::vector<Received> Calls(std::uint32_t function);
    void ClearLog();

    // Writes the slot into the callback area and pulses the event of `code` (10..13).
    void Inject(std::uint32_t code, std::uint32_t slot);
    // How often the event of `code` was pulsed without the slot word changing:
    // signals a waiter may sleep through.
    void PulseOnly(std::uint32_t code);

    // The model.
    void SetReaders(std::uint32_t count);
    void SetCard(std::uint32_t slot, bool present);
    void SetPin(const std::string& pin) { m_pin = pin; }
    std::uint32_t OpenSessions();

    // The model's answer, for scripts that change only a part of it.
    void Answer(IpcRequest& request, std::uint64_t connection);

private:
    void m_Call(const platform::CardServerCaller& caller, std::span<std::uint8_t> record);

    std::mutex m_lock;
    std::map<std::uint32_t, Reply> m_scripts;
    std::vector<Received> m_log;
    std::uint32_t m_readers = 2;
    std::set<std::uint32_t> m_cards{0};
    std::string m_pin = "1234";
    std::uint32_t m_nextSession = 1;
    std::map<std::uint32_t, bool> m_sessions; // handle -> logged in
    std::unique_ptr<platform::CardServerEndpoint> m_endpoint;
    std::array<platform::NamedEvent, 4> m_events;
    platform::NamedMapping m_mapping;
};

} // namespace suite::test
