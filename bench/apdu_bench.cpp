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

#include "server/readers/ReaderPCSC.h"
#include "tools/cardsim/SimReader.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double median = 0, mean = 0, p99 = 0;
};

// Microseconds per round trip of `rounds` SELECT MF commands on a taken reader.
bool Measure(CReader& reader, int rounds, Figures& figures)
{
    const std::uint8_t select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(rounds));
    reader.SetKeepLocked(true);
    for (int i = 0; i < rounds + 50; ++i) {
        std::uint8_t response[256];
        std::size_t length = sizeof(response);
        std::uint16_t sw = 0;
        auto start = Clock::now();
        CK_RV rv = reader.LockedSendCommand(select, sizeof(select), response, length, sw, 0);
        auto end = Clock::now();
        if (rv != CKR_OK || sw != 0x9000) {
            std::fprintf(stderr, "apdu_bench: command failed (rv 0x%lx, SW %04X)\n", static_cast<unsigned long>(rv),
                         sw);
            reader.Unlock();
            return false;
        }
        if (i >= 50) // warm-up rounds are not counted
            times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    reader.Unlock();
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times)
        sum += t;
    figures.median = times[times.size() / 2];
    figures.mean = sum / static_cast<double>(times.size());
    figures.p99 = times[times.size() * 99 / 100];
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string image = std::string(SUITE_SOURCE_DIR) + "/tests/fixtures/cards/basic.card";
    if (!std::getenv("PCSC_RIG")) {
        std::string rig = std::string(SUITE_SOURCE_DIR) + "/scripts/pcsc-rig.sh";
        execl(rig.c_str(), rig.c_str(), "--cardsim", CARDSIM_PROGRAM, "--card", image.c_str(), "--", argv[0],
              static_cast<char*>(nullptr));
        std::perror("apdu_bench: cannot start the PC/SC rig");
        return 1;
    }
    const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;

    CK_RV rc = 0;
    auto pcsc = CReader::Create(rc, "Virtual PCD 00 00", 16, 0);
    if (!pcsc) {
        std::fprintf(stderr, "apdu_bench: no PC/SC reader (rc 0x%lx)\n", static_cast<unsigned long>(rc));
        return 1;
    }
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
