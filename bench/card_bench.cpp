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

#include "bench/CardRig.h"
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
    if (!bench::EnterPcscRig("card_bench", CARDSIM_PROGRAM, image, argc, argv))
        return 1;
    const int rounds = argc > 1 ? std::max(50, std::atoi(argv[1])) : 300;

    // The raw APDU first, while no card server holds the reader.
    Figures apdu;
    {
        auto reader = bench::OpenRigReader("card_bench");
        if (!reader)
            return 1;
        if (!bench::TimeSelectMf(*reader, rounds, 20, apdu)) {
            std::fprintf(stderr, "card_bench: the raw APDU failed\n");
            return 1;
        }
    }

    platform::ChildProcess server;
    std::string trace;
    if (!bench::StartCardServer("card-bench", TOLVEX_PROGRAM, server, trace))
        return 1;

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
    bench::StopCardServer(TOLVEX_PROGRAM, server);
    return status;
}
