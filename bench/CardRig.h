// The PC/SC side of the card benchmarks: running inside the rig (pcscd, vpcd
// and the simulated card), the raw APDU they compare against, and a card
// server of their own on a scratch configuration.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "bench/Timing.h"
#include "platform/Process.h"
#include "server/readers/ReaderPCSC.h"

namespace bench {

// Starts this program again inside the PC/SC rig with the simulated card of
// `image` (a path under tests/fixtures/cards/) unless it already runs there.
// Returns true inside the rig; false when the rig could not be started.
inline bool EnterPcscRig(const char* name, const char* cardsim, const std::string& image, int argc, char** argv)
{
    if (std::getenv("PCSC_RIG"))
        return true;
    const std::string rig = std::string(SUITE_SOURCE_DIR) + "/scripts/pcsc-rig.sh";
    execl(rig.c_str(), rig.c_str(), "--cardsim", cardsim, "--card", image.c_str(), "--", argv[0],
          argc > 1 ? argv[1] : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
    std::fprintf(stderr, "%s: cannot start the PC/SC rig: ", name);
    std::perror("");
    return false;
}

// The rig's virtual reader through pcscd, or null with a message.
inline std::unique_ptr<CReader> OpenRigReader(const char* name)
{
    CK_RV rc = 0;
    auto reader = CReader::Create(rc, "Virtual PCD 00 00", 16, 0);
    if (!reader)
        std::fprintf(stderr, "%s: no PC/SC reader (rc 0x%lx)\n", name, static_cast<unsigned long>(rc));
    return reader;
}

// Microseconds per SELECT MF round trip on the reader, taken for the whole run.
inline bool TimeSelectMf(CReader& reader, int rounds, int warmUp, Figures& figures)
{
    static const std::uint8_t select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    reader.SetKeepLocked(true);
    const bool ok = Measure(rounds, warmUp, [&] {
        std::uint8_t response[256];
        std::size_t length = sizeof(response);
        std::uint16_t sw = 0;
        return reader.LockedSendCommand(select, sizeof(select), response, length, sw, 0) == CKR_OK && sw == 0x9000;
    }, figures);
    reader.Unlock();
    return ok;
}

// Starts the card server `program` on a scratch configuration (its trace in
// `trace`) and waits until it reports the rig's card in slot 1.
inline bool StartCardServer(const char* name, const char* program, platform::ChildProcess& server,
                            std::string& trace)
{
    std::string pattern = std::string("/tmp/") + name + ".XXXXXX";
    const char* made = mkdtemp(pattern.data());
    if (!made)
        return false;
    const std::string dir = made;
    setenv("TOLVEX_RUN_DIR", dir.c_str(), 1);
    trace = dir + "/trace.txt";
    std::ofstream(dir + "/velquist.ini") << "[Smart Card Server]\r\nPoll=100\r\nTrace=" << trace
                                         << "\r\n[ATR]\r\nFile=" << dir << "/smartcard.def\r\n";
    setenv("VELQUISTONDRELCONFIG", (dir + "/velquist.ini").c_str(), 1);
    if (!server.Start("/bin/sh", {"-c", std::string("exec '") + program + "' -v >/dev/null 2>&1"}))
        return false;
    for (int i = 0; i < 300 && ReadFile(trace).find("Callback READER INSERTED slot 1\n") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
}

// Asks the card server to stop and waits for it.
inline void StopCardServer(const char* program, platform::ChildProcess& server)
{
    platform::ChildProcess stop;
    int code = 0;
    if (stop.Start(program, {"-stop"}))
        stop.Wait(30000, code);
    server.Wait(30000, code);
}

} // namespace bench
