// Helpers of the tests that run inside the PC/SC rig (scripts/pcsc-rig.sh):
// pcscd with the virtual reader driver and a simulated card in the first
// reader.  They read the texts the programs write, wait for them, run commands,
// put a simulated card into the rig's second reader and stop the card server.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "platform/Process.h"
#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimCard.h"
#include "tools/cardsim/VpcdLink.h"

namespace suite::test {

// Why a rig test is skipped outside the rig.
inline constexpr const char* kPcscRigOnly = "runs inside scripts/pcsc-rig.sh";

// Whether the test runs inside the rig.
inline bool InPcscRig() { return std::getenv("PCSC_RIG") != nullptr; }

// The names pcscd gives the rig's two virtual readers.
inline constexpr const char* kRigReader0 = "Virtual PCD 00 00";
inline constexpr const char* kRigReader1 = "Virtual PCD 00 01";

// The whole of a file (empty when it cannot be read).
inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// How often `what` stands in `text`.
inline std::size_t CountOf(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Asks `done` every 50 ms until it holds (true) or the limit has passed (false).
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Runs a shell command and returns what it wrote to its standard output.
inline std::string RunCommand(const std::string& command)
{
    std::string out;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

#ifndef _WIN32
// Runs a shell command and returns its output (both streams), with its exit
// code in `code` when given (-1 when it did not exit normally).
inline std::string Shell(const std::string& command, int* code = nullptr)
{
    std::string out;
    if (std::FILE* p = popen((command + " 2>&1").c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof(buf), p))
            out += buf;
        const int status = pclose(p);
        if (code)
            *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return out;
}
#endif

// A simulated card in the rig's second reader while it lives (or until Remove).
class RigCard {
public:
    RigCard() = default;
    ~RigCard() { Remove(); }
    RigCard(const RigCard&) = delete;
    RigCard& operator=(const RigCard&) = delete;

    // Loads the card image below tests/fixtures, with `extraLines` added to its
    // text (for example a "hang" rule), and attaches it to the second reader's
    // port; false with the reason when either fails.
    bool Insert(const std::string& fixture, std::string& error, const std::string& extraLines = "")
    {
        const std::string path = FixturePath(fixture);
        if (extraLines.empty() ? !m_card.LoadFile(path, error)
                               : !m_card.LoadText(ReadText(path) + "\n" + extraLines, error, path))
            return false;
        const char* port = std::getenv("PCSC_RIG_PORT1");
        if (!m_link.Connect("127.0.0.1", static_cast<std::uint16_t>(port ? std::atoi(port) : 35964), 2000, error))
            return false;
        m_serve = std::thread([this] { m_link.Serve(m_card); });
        return true;
    }
    // Takes the card out of the reader.
    void Remove()
    {
        if (!m_serve.joinable())
            return;
        m_link.Stop();
        m_serve.join();
        m_link.Close();
    }

private:
    cardsim::SimCard m_card;
    cardsim::VpcdLink m_link;
    std::thread m_serve;
};

// Stops the card server that `server` runs with "<program> -stop"; true when
// both the stop command and the server ended within 30 seconds each.
inline bool StopCardServer(const std::string& program, platform::ChildProcess& server)
{
    platform::ChildProcess stop;
    if (!stop.Start(program, {"-stop"}))
        return false;
    int code = -1;
    bool stopped = stop.Wait(30000, code);
    return server.Wait(30000, code) && stopped;
}

} // namespace suite::test
