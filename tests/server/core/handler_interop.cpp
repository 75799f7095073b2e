// The card server program against the simulated ISO card through pcscd and
// vpcd (inside the PC/SC rig): it identifies the card through real PC/SC,
// reports the card type on its console and in its trace, and a raw SELECT and
// READ BINARY sent with tolvex-call read the file as the card image holds it.
// A second card put into the other reader is identified the same way and,
// taken out, leaves no card driver behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/CardServerCall.h"
#include "platform/Process.h"
#include "server/core/IpcRequest.h"
#include "tests/support/PcscRig.h"
#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimCard.h"
#include "tools/cardsim/VpcdLink.h"

using namespace std::chrono_literals;

namespace {

using suite::test::ReadText;
using suite::test::RunCommand;
using suite::test::WaitFor;

// The data of a transparent file in a card image, as spaced lower-case hex.
std::string ImageFileData(const std::string& image, const std::string& path)
{
    std::istringstream lines(ReadText(image));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("ef " + path + " ", 0) != 0)
            continue;
        auto at = line.find("data=");
        if (at == std::string::npos)
            return {};
        std::string hex = line.substr(at + 5, line.find(' ', at) - at - 5);
        std::string spaced;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            spaced += " " + std::string(1, static_cast<char>(std::tolower(hex[i]))) +
                      static_cast<char>(std::tolower(hex[i + 1]));
        return spaced;
    }
    return {};
}

bool Call(platform::CardServerConnection& connection, std::uint32_t function, IpcRequest& answer)
{
    IpcRequest request;
    request.function = function;
    std::array<std::uint8_t, kIpcRecordSize> wire{};
    request.Encode(wire);
    return connection.Call(wire) && answer.Decode(wire);
}

TEST(HandlerPcsc, IdentifiesTheIsoCardAndReadsAFileThroughTheServer)
{
    if (!suite::test::InPcscRig())
        GTEST_SKIP() << suite::test::kPcscRigOnly;
    const std::string dir = suite::test::ScratchDir("handler-pcsc");
    setenv("TOLVEX_RUN_DIR", dir.c_str(), 1);
    const std::string config = dir + "/velquist.ini";
    const std::string trace = dir + "/trace.txt";
    const std::string console = dir + "/console.txt";
    // The test's own group may send raw commands.
    std::ofstream(config) << "[Smart Card Server]\r\nPoll=100\r\nPinCount=2\r\nIgnorePorts=511\r\nTrace=" << trace
                          << "\r\nCommandGroup=" << getgid() << "\r\n[ATR]\r\nFile=" << dir << "/smartcard.def\r\n";
    setenv("VELQUISTONDRELCONFIG", config.c_str(), 1);

    platform::ChildProcess server;
    ASSERT_TRUE(server.Start("/bin/sh", {"-c", std::string("exec '") + TOLVEX_PROGRAM + "' -v >'" + console + "' 2>&1"}));
    ASSERT_TRUE(WaitFor([&] { return ReadText(trace).find("Callback READER INSERTED slot 3\n") != std::string::npos; },
                        15s))
        << ReadText(trace);

    // Cards are watched once a client has initialised; the card is read into
    // the cache three seconds after it was seen, which identifies it.
    platform::CardServerConnection client;
    IpcRequest answer;
    ASSERT_TRUE(Call(client, FN_INITIALIZE, answer));
    EXPECT_EQ(answer.result, 0u);
    EXPECT_TRUE(WaitFor([&] { return ReadText(trace).find("Auto cache finished\n") != std::string::npos; }, 20s))
        << ReadText(trace);
    EXPECT_NE(ReadText(trace).find("Unknown card, assuming ISO 7816\n"), std::string::npos) << ReadText(trace);
    EXPECT_NE(ReadText(console).find("Unknown card, assuming ISO 7816\n"), std::string::npos) << ReadText(console);

    // SELECT 3F00/5015/5031 and READ BINARY of its first five bytes.
    const std::string expected = ImageFileData(suite::test::FixturePath("cards/iso.card"), "3F00/5015/5031");
    ASSERT_EQ(expected, " 30 03 02 01 01");
    std::string out = RunCommand(std::string("'") + TOLVEX_CALL +
                          "' FN_SENDCOMMAND 0 --timeout 5000 --apdu 00A4080C0450155031 --apdu 00B0000005 2>&1");
    EXPECT_NE(out.find("FN_SENDCOMMAND slot 0: result 0x0\nresponse (0):\nstatus 9000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("response (5):" + expected + "\nstatus 9000\n"), std::string::npos) << out;
    // The second reader has no card: no card driver, 5.
    const std::string selectMf = std::string("'") + TOLVEX_CALL + "' FN_SENDCOMMAND 2 --apdu 00A4000C023F00 2>&1";
    out = RunCommand(selectMf);
    EXPECT_NE(out.find("FN_SENDCOMMAND slot 2: result 0x5\n"), std::string::npos) << out;

    // A card into the second reader: seen, filled into the cache, identified.
    auto count = [&](const std::string& text) { return suite::test::CountOf(ReadText(trace), text); };
    suite::test::RigCard card;
    std::string error;
    ASSERT_TRUE(card.Insert("cards/iso.card", error)) << error;
    EXPECT_TRUE(WaitFor([&] { return count("Auto cache finished\n") >= 2; }, 20s)) << ReadText(trace);
    EXPECT_EQ(count("Unknown card, assuming ISO 7816\n"), 2u);
    out = RunCommand(selectMf);
    EXPECT_NE(out.find("FN_SENDCOMMAND slot 2: result 0x0\nresponse (0):\nstatus 9000\n"), std::string::npos) << out;
    // Taken out: the card check drops its driver, and raw commands answer 5 again.
    card.Remove();
    EXPECT_TRUE(WaitFor([&] { return count("Callback CARD REMOVED slot 2\n") >= 1; }, 10s)) << ReadText(trace);
    out = RunCommand(selectMf);
    EXPECT_NE(out.find("FN_SENDCOMMAND slot 2: result 0x5\n"), std::string::npos) << out;
    // A command beyond its field is refused.
    out = RunCommand(std::string("'") + TOLVEX_CALL + "' FN_SENDCOMMAND 0 01010000 2>&1");
    EXPECT_NE(out.find("result 0x7\n"), std::string::npos) << out;

    ASSERT_TRUE(Call(client, FN_FINALIZE, answer));
    EXPECT_TRUE(suite::test::StopCardServer(TOLVEX_PROGRAM, server));
    // The file's bytes travel only in the answers, not in the trace.
    EXPECT_EQ(ReadText(trace).find("30 03 02 01 01"), std::string::npos);
}

} // namespace
