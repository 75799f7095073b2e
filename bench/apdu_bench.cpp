// One APDU round trip through pcsc-lite's pcscd, the virtual reader driver and
// the simulated card, beside the same APDU sent to the simulated card in
// process.  Runs itself inside the PC/SC rig when started outside it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/CardRig.h"
#include "server/readers/ReaderPCSC.h"
#include "tools/cardsim/SimReader.h"

namespace {

using bench::Figures;

// Microseconds per SELECT MF round trip, with a message when a command fails.
bool Measure(CReader& reader, int rounds, Figures& figures)
{
    if (bench::TimeSelectMf(reader, rounds, 50, figures))
        return true;
    std::fprintf(stderr, "apdu_bench: SELECT MF failed\n");
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string image = std::string(SUITE_SOURCE_DIR) + "/tests/fixtures/cards/basic.card";
    if (!bench::EnterPcscRig("apdu_bench", CARDSIM_PROGRAM, image, argc, argv))
        return 1;
    const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;

    auto pcsc = bench::OpenRigReader("apdu_bench");
    if (!pcsc)
        return 1;
    auto card = std::make_shared<cardsim::SimCard>();
    std::string error;
    if (!card->LoadFile(image, error)) {
        std::fprintf(stderr, "apdu_bench: %s\n", error.c_str());
        return 1;
    }
    cardsim::CReaderSim local(card);

    Figures viaPcsc, inProcess;
    if (!Measure(*pcsc, rounds, viaPcsc) || !Measure(local, rounds, inProcess))
        return 1;
    std::printf("APDU round trip (SELECT MF), %d rounds\n", rounds);
    std::printf("  pcscd + vpcd + cardsim: median %8.1f us  mean %8.1f us  p99 %8.1f us\n", viaPcsc.median,
                viaPcsc.mean, viaPcsc.p99);
    std::printf("  cardsim in process:     median %8.1f us  mean %8.1f us  p99 %8.1f us\n", inProcess.median,
                inProcess.mean, inProcess.p99);
    std::printf("  ratio (PC/SC / in process, median): %.1f\n", viaPcsc.median / std::max(inProcess.median, 0.001));
    std::printf("  %s\n", viaPcsc.median < 1000.0 ? "well under 1 ms: no delayed-ACK stall" : "SLOW: over 1 ms");
    return viaPcsc.median < 1000.0 ? 0 : 1;
}
