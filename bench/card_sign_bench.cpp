// C_Sign (CKM_RSA_PKCS, 2048 bits) with the key of the simulated CardOS card
// through the whole path (the library, the card server, pcscd, vpcd and the
// card), beside the simulated card's own RSA time and one raw APDU round trip
// in the same run; the overhead per signature is given in round trips.  When
// OpenSC's PKCS #11 module binds the same card, its C_Sign is timed too and
// the ratio printed.  Runs itself inside the PC/SC rig when started outside it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/CardRig.h"
#include "bench/Timing.h"
#include "pkcs11.h"
#include "platform/DynamicLibrary.h"
#include "platform/Process.h"
#include "server/readers/ReaderPCSC.h"
#include "tools/cardsim/SimCard.h"

namespace {

using bench::Clock;
using bench::Figures;
using bench::Measure;
using bench::ReadFile;

void Print(const char* what, const Figures& f, const Figures& apdu)
{
    std::printf("  %-44s median %9.1f us  mean %9.1f us  p99 %9.1f us  = %6.1f APDU round trips\n", what, f.median,
                f.mean, f.p99, f.median / std::max(apdu.median, 0.001));
}

// The SHA-256 DigestInfo of some text: what an application signs with CKM_RSA_PKCS.
std::vector<CK_BYTE> DigestInfo()
{
    std::vector<CK_BYTE> info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
                                 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    for (int i = 0; i < 32; ++i)
        info.push_back(static_cast<CK_BYTE>(0xA0 + i));
    return info;
}

// C_Sign through one PKCS #11 module on the token whose label begins with
// "Simulated PKCS15", with the key of CKA_ID 45.
bool TimeModuleSign(const std::string& module, int rounds, Figures& figures, std::string& problem)
{
    platform::DynamicLibrary library;
    if (!library.Load(module)) {
        problem = "does not load";
        return false;
    }
    auto getList = library.Function<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>("C_GetFunctionList");
    CK_FUNCTION_LIST_PTR f = nullptr;
    if (!getList || getList(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) {
        problem = "does not initialise";
        return false;
    }
    bool ok = false;
    CK_ULONG count = 0;
    std::vector<CK_SLOT_ID> slots;
    if (f->C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK) {
        slots.resize(count);
        if (f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK)
            slots.clear();
        slots.resize(std::min<std::size_t>(slots.size(), count));
    }
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info;
        if (f->C_GetTokenInfo(slot, &info) != CKR_OK ||
            std::memcmp(info.label, "Simulated PKCS15", 16) != 0)
            continue;
        CK_SESSION_HANDLE session = 0;
        if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
            break;
        CK_UTF8CHAR pin[] = {'1', '2', '3', '4', '5', '6'};
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_BYTE id = 0x45;
        CK_ATTRIBUTE want[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, &id, 1}};
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG found = 0;
        if (f->C_Login(session, CKU_USER, pin, sizeof pin) == CKR_OK &&
            f->C_FindObjectsInit(session, want, 2) == CKR_OK &&
            f->C_FindObjects(session, &key, 1, &found) == CKR_OK && f->C_FindObjectsFinal(session) == CKR_OK &&
            found == 1) {
            std::vector<CK_BYTE> data = DigestInfo();
            ok = Measure(rounds, 3, [&] {
                CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
                CK_BYTE signature[512];
                CK_ULONG length = sizeof signature;
                return f->C_SignInit(session, &mechanism, key) == CKR_OK &&
                       f->C_Sign(session, data.data(), static_cast<CK_ULONG>(data.size()), signature, &length) ==
                           CKR_OK &&
                       length == 256;
            }, figures);
            if (!ok)
                problem = "C_Sign failed";
        } else {
            problem = "no log-in or no key 45";
        }
        f->C_CloseSession(session);
        break;
    }
    if (slots.empty() || (!ok && problem.empty()))
        problem = "no token of the card";
    f->C_Finalize(nullptr);
    return ok;
}

// The simulated card's own time for the signature's two PSO commands, in process.
bool TimeCardRsa(const std::string& image, int rounds, Figures& figures)
{
    cardsim::SimCard card;
    std::string error;
    if (!card.LoadFile(image, error))
        return false;
    // The user PIN as the image stores it (padded to 8 bytes with 00).
    const cardsim::Bytes verify = {0x00, 0x20, 0x00, 0x81, 0x08, '1', '2', '3', '4', '5', '6', 0, 0};
    const cardsim::Bytes mse = {0x00, 0x22, 0x01, 0xB8, 0x03, 0x83, 0x01, 0x10};
    if (card.Process(verify) != cardsim::Bytes{0x90, 0x00} || card.Process(mse) != cardsim::Bytes{0x90, 0x00})
        return false;
    cardsim::Bytes block(257, 0xFF);
    block[0] = 0x00;
    block[1] = 0x00;
    block[2] = 0x01;
    cardsim::Bytes first = {0x10, 0x2A, 0x80, 0x86, 0xFF};
    first.insert(first.end(), block.begin(), block.begin() + 255);
    cardsim::Bytes last = {0x00, 0x2A, 0x80, 0x86, 0x02, block[255], block[256], 0x00};
    return Measure(rounds, 3, [&] {
        return card.Process(first) == cardsim::Bytes{0x90, 0x00} && card.Process(last).size() == 258;
    }, figures);
}

// The commands the card server sent for the last C_Sign of the trace.
int ApdusOfLastSign(const std::string& trace)
{
    std::size_t at = trace.rfind("function FN_SIGN\n");
    if (at == std::string::npos)
        return -1;
    std::size_t end = trace.find("Completed on slot", at);
    int n = 0;
    std::istringstream lines(trace.substr(at, end - at));
    for (std::string line; std::getline(lines, line);) {
        // "<date> <time> [pid:tid]    00 2a 80 86 02 ..." is a command line.
        std::size_t b = line.find("]    ");
        if (b != std::string::npos && line.size() > b + 7 && line[b + 5] != ' ' && line[b + 7] == ' ')
            ++n;
    }
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string image = std::string(SUITE_SOURCE_DIR) + "/tests/fixtures/cards/cardos-p15.card";
    if (!bench::EnterPcscRig("card_sign_bench", CARDSIM_PROGRAM, image, argc, argv))
        return 1;
    const int rounds = argc > 1 ? std::max(20, std::atoi(argv[1])) : 100;

    Figures apdu, cardRsa, ours, opensc;
    {
        auto reader = bench::OpenRigReader("card_sign_bench");
        if (!reader)
            return 1;
        if (!bench::TimeSelectMf(*reader, rounds * 3, 20, apdu)) {
            std::fprintf(stderr, "card_sign_bench: the raw APDU failed\n");
            return 1;
        }
    }
    if (!TimeCardRsa(image, rounds, cardRsa)) {
        std::fprintf(stderr, "card_sign_bench: the simulated card did not sign in process\n");
        return 1;
    }

    // OpenSC's module first, while no card server takes the reader.
    std::string openscProblem;
    const std::string openscModule = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
    const bool haveOpensc = access(openscModule.c_str(), R_OK) == 0 &&
                            TimeModuleSign(openscModule, rounds, opensc, openscProblem);

    platform::ChildProcess server;
    std::string trace;
    if (!bench::StartCardServer("card-sign-bench", TOLVEX_PROGRAM, server, trace))
        return 1;

    std::string problem;
    const bool ok = TimeModuleSign(HARNIC_LIBRARY, rounds, ours, problem);
    const int apdus = ApdusOfLastSign(ReadFile(trace));
    int status = 1;
    if (ok) {
        std::printf("C_Sign CKM_RSA_PKCS, RSA-2048 on the simulated CardOS card through pcscd and vpcd, %d rounds\n",
                    rounds);
        Print("one raw APDU round trip (SELECT MF)", apdu, apdu);
        Print("the simulated card's RSA (PSO chain, in process)", cardRsa, apdu);
        Print("C_Sign through library and card server", ours, apdu);
        std::printf("  overhead per signature beyond the card's RSA: %.1f APDU round trips; the card server sent %d "
                    "commands for one C_Sign\n",
                    (ours.median - cardRsa.median) / std::max(apdu.median, 0.001), apdus);
        if (haveOpensc) {
            Print("C_Sign through OpenSC's opensc-pkcs11.so", opensc, apdu);
            std::printf("  ours / OpenSC's (median): %.2f\n", ours.median / std::max(opensc.median, 0.001));
        } else {
            std::printf("  OpenSC's module: not timed (%s)\n", openscProblem.empty() ? "not installed" : openscProblem.c_str());
        }
        status = 0;
    } else {
        std::fprintf(stderr, "card_sign_bench: our C_Sign: %s\n", problem.c_str());
    }
    bench::StopCardServer(TOLVEX_PROGRAM, server);
    return status;
}
