// C_GetTokenInfo and C_GenerateRandom on a card slot through the whole path
// (the library, the card server, pcscd, vpcd and the simulated ISO card),
// beside one raw APDU round trip through pcscd in the same run, as ratios.
// Runs itself inside the PC/SC rig when started outside it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/Timing.h"
#include "pkcs11.h"
#include "platform/Process.h"
#include "server/readers/ReaderPCSC.h"

namespace {

using bench::Clock;
using bench::Figures;
using bench::Measure;
using bench::ReadFile;

void Print(const char* what, const Figures& f, const Figures& apdu)
{
    std::printf("  %-34s median %9.1f us  mean %9.1f us  p99 %9.1f us  ratio to one APDU %6.1f\n", what, f.median,
                f.mean, f.p99, f.median / std::max(apdu.median, 0.001));
}

} // namespace

int main(int argc, char** argv)
{
    const std::string image = std::string(SUITE_SOURCE_DIR) + "/tests/fixtures/cards/iso.card";
    if (!std::getenv("PCSC_RIG")) {
        std::string rig = std::string(SUITE_SOURCE_DIR) + "/scripts/pcsc-rig.sh";
        execl(rig.c_str(), rig.c_str(), "--cardsim", CARDSIM_PROGRAM, "--card", image.c_str(), "--", argv[0],
              argc > 1 ? argv[1] : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
        std::perror("card_bench: cannot start the PC/SC rig");
        return 1;
    }
    const int rounds = argc > 1 ? std::max(50, std::atoi(argv[1])) : 300;

    // The raw APDU first, while no card server holds the reader.
    Figures apdu;
    {
        CK_RV rc = 0;
        auto reader = CReader::Create(rc, "Virtual PCD 00 00", 16, 0);
        if (!reader) {
            std::fprintf(stderr, "card_bench: no PC/SC reader (rc 0x%lx)\n", static_cast<unsigned long>(rc));
            return 1;
        }
        const std::uint8_t select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
        reader->SetKeepLocked(true);
        const bool ok = Measure(rounds, 20, [&] {
            std::uint8_t response[256];
            std::size_t length = sizeof(response);
            std::uint16_t sw = 0;
            return reader->LockedSendCommand(select, sizeof(select), response, length, sw, 0) == CKR_OK &&
                   sw == 0x9000;
        }, apdu);
        reader->Unlock();
        if (!ok) {
            std::fprintf(stderr, "card_bench: the raw APDU failed\n");
            return 1;
        }
    }

    char dirTemplate[] = "/tmp/card-bench.XXXXXX";
    const char* made = mkdtemp(dirTemplate);
    if (!made)
        return 1;
    const std::string dir = made;
    setenv("TOLVEX_RUN_DIR", dir.c_str(), 1);
    const std::string trace = dir + "/trace.txt";
    std::ofstream(dir + "/velquist.ini") << "[Smart Card Server]\r\nPoll=100\r\nTrace=" << trace
                                         << "\r\n[ATR]\r\nFile=" << dir << "/smartcard.def\r\n";
    setenv("VELQUISTONDRELCONFIG", (dir + "/velquist.ini").c_str(), 1);
    platform::ChildProcess server;
    if (!server.Start("/bin/sh", {"-c", std::string("exec '") + TOLVEX_PROGRAM + "' -v >/dev/null 2>&1"}))
        return 1;
    for (int i = 0; i < 300 && ReadFile(trace).find("Callback READER INSERTED slot 1\n") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    int status = 1;
    Figures tokenInfo, random;
    if (C_Initialize(nullptr) == CKR_OK) {
        CK_SESSION_HANDLE session = 0;
        CK_TOKEN_INFO info;
        const bool ok =
            Measure(rounds, 20, [&] { return C_GetTokenInfo(0, &info) == CKR_OK; }, tokenInfo) &&
            C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK &&
            Measure(rounds, 20, [&] {
                CK_BYTE bytes[32];
                return C_GenerateRandom(session, bytes, sizeof bytes) == CKR_OK;
            }, random);
        if (ok) {
            std::printf("Card slot through the card server, pcscd, vpcd and the simulated ISO card, %d rounds\n",
                        rounds);
            Print("one raw APDU through pcscd", apdu, apdu);
            Print("C_GetTokenInfo", tokenInfo, apdu);
            Print("C_GenerateRandom (32 bytes)", random, apdu);
            status = 0;
        } else {
            std::fprintf(stderr, "card_bench: a card call failed\n");
        }
        C_Finalize(nullptr);
    }
    platform::ChildProcess stop;
    int code = 0;
    if (stop.Start(TOLVEX_PROGRAM, {"-stop"}))
        stop.Wait(30000, code);
    server.Wait(30000, code);
    return status;
}
