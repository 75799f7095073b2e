// The library's card slots end to end, inside the PC/SC rig: the real card
// server over pcscd and vpcd with the simulated ISO card in the first reader.
// pkcs11-tool lists the reader slots with the token present only where the
// card is, generates random bytes after a log-in with the image's PIN,
// refuses a wrong PIN and passes its fork test; a card put into the second
// reader and taken out again changes what C_WaitForSlotEvent and the slot
// list report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "pkcs11.h"
#include "platform/Process.h"
#include "tests/support/PcscRig.h"
#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimCard.h"
#include "tools/cardsim/VpcdLink.h"

using namespace std::chrono_literals;
using suite::test::ReadText;
using suite::test::Shell;
using suite::test::WaitFor;

namespace {

std::string Tool(const std::string& args, int* code = nullptr)
{
    return Shell(std::string("pkcs11-tool --module '") + HARNIC_LIBRARY + "' " + args, code);
}

bool Has(const std::vector<CK_SLOT_ID>& ids, CK_SLOT_ID id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<CK_SLOT_ID> PresentSlots()
{
    CK_ULONG n = 0;
    C_GetSlotList(CK_TRUE, nullptr, &n);
    std::vector<CK_SLOT_ID> ids(n);
    C_GetSlotList(CK_TRUE, ids.data(), &n);
    ids.resize(n);
    return ids;
}

// The next slot event within `limit`, or -1.
long NextEvent(std::chrono::seconds limit)
{
    auto wait = std::async(std::launch::async, [] {
        CK_SLOT_ID slot = 0;
        return C_WaitForSlotEvent(0, &slot, nullptr) == CKR_OK ? static_cast<long>(slot) : -1L;
    });
    if (wait.wait_for(limit) != std::future_status::ready)
        return -1;
    return wait.get();
}

TEST(CardInterop, PkcsToolAndSlotEventsThroughTheCardServer)
{
    if (!std::getenv("PCSC_RIG"))
        GTEST_SKIP() << "runs inside scripts/pcsc-rig.sh";
    const std::string dir = suite::test::ScratchDir("card-interop");
    setenv("TOLVEX_RUN_DIR", dir.c_str(), 1);
    const std::string config = dir + "/velquist.ini";
    const std::string trace = dir + "/trace.txt";
    std::ofstream(config) << "[Smart Card Server]\r\nPoll=100\r\nPinCount=2\r\nIgnorePorts=511\r\nTrace=" << trace
                          << "\r\n[ATR]\r\nFile=" << dir << "/smartcard.def\r\n";
    setenv("VELQUISTONDRELCONFIG", config.c_str(), 1);

    platform::ChildProcess server;
    ASSERT_TRUE(server.Start("/bin/sh",
                             {"-c", std::string("exec '") + TOLVEX_PROGRAM + "' -v >'" + dir + "/console.txt' 2>&1"}));
    ASSERT_TRUE(
        WaitFor([&] { return ReadText(trace).find("Callback READER INSERTED slot 3\n") != std::string::npos; }, 15s))
        << ReadText(trace);

    // Slots 0 and 1 are the first reader's two application slots, 2 and 3 the second's.
    int code = -1;
    std::string out = Tool("-L", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("Slot 1 (0x0): Virtual PCD 00 00\n  token label        : "), std::string::npos) << out;
    EXPECT_NE(out.find("Slot 3 (0x2): Virtual PCD 00 01\n  (empty)"), std::string::npos) << out;
    EXPECT_NE(out.find("Velquist Crypto Token Slot"), std::string::npos) << out;

    // The image's PIN 1 is "1234".
    out = Tool("--slot 0 --login --pin 1234 --generate-random 64 --output-file '" + dir + "/random.bin'", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(ReadText(dir + "/random.bin").size(), 64u);
    out = Tool("--slot 0 --login --pin 9999 --generate-random 8", &code);
    EXPECT_NE(code, 0);
    EXPECT_NE(out.find("CKR_PIN_INCORRECT"), std::string::npos) << out;
    out = Tool("--test-fork", &code);
    EXPECT_EQ(code, 0) << out;

    // The library in this process: a card put into the second reader, then taken out.
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_TRUE(Has(PresentSlots(), 0)) << ReadText(trace);
    EXPECT_FALSE(Has(PresentSlots(), 2));
    cardsim::SimCard card;
    std::string error;
    ASSERT_TRUE(card.LoadFile(suite::test::FixturePath("cards/iso.card"), error)) << error;
    cardsim::VpcdLink link;
    const char* port = std::getenv("PCSC_RIG_PORT1");
    ASSERT_TRUE(link.Connect("127.0.0.1", port ? std::atoi(port) : 35964, 2000, error)) << error;
    std::thread serve([&] { link.Serve(card); });
    EXPECT_EQ(NextEvent(20s), 2) << ReadText(trace);
    EXPECT_TRUE(WaitFor([] { return Has(PresentSlots(), 2); }, 10s));
    out = Tool("-L");
    EXPECT_NE(out.find("(0x2): Virtual PCD 00 01\n  token label        : "), std::string::npos) << out;

    link.Stop();
    serve.join();
    link.Close();
    EXPECT_EQ(NextEvent(20s), 2) << ReadText(trace);
    EXPECT_TRUE(WaitFor([] { return !Has(PresentSlots(), 2); }, 10s));
    EXPECT_TRUE(Has(PresentSlots(), 0));
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);

    platform::ChildProcess stop;
    ASSERT_TRUE(stop.Start(TOLVEX_PROGRAM, {"-stop"}));
    EXPECT_TRUE(stop.Wait(30000, code));
    EXPECT_TRUE(server.Wait(30000, code));
    // No PIN reaches the server's trace.
    EXPECT_EQ(ReadText(trace).find("1234"), std::string::npos);
}

} // namespace
