// The card server program with PC/SC readers, inside the PC/SC rig: it finds
// the virtual readers, reports them as slots, raises the reader-inserted
// events at start, and a client process sees the card-inserted and
// card-removed events of a simulated card attached to the second reader.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/CardServerCall.h"
#include "platform/NamedObjects.h"
#include "platform/Process.h"
#include "server/core/IpcRequest.h"
#include "tests/support/PcscRig.h"
#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimCard.h"
#include "tools/cardsim/VpcdLink.h"
#include "tests/server/core/OtherAccount.h"

using namespace std::chrono_literals;

namespace {

using suite::test::ReadText;
using suite::test::WaitFor;

constexpr const char* kEventNames[4] = {"SmartReaderInsertedEvent", "SmartReaderRemovedEvent",
                                        "SmartCardInsertedEvent", "SmartCardRemovedEvent"};
constexpr std::uint32_t kCodes[4] = {SLOT_EVENT_READER_INSERTED, SLOT_EVENT_READER_REMOVED,
                                     SLOT_EVENT_CARD_INSERTED, SLOT_EVENT_CARD_REMOVED};

// Child: a client that waits for the slot events and logs "code slot" lines to
// args[0] until it is ended; args[0] + ".ready" says it is waiting.
suite::test::ChildRegistrar recorder("slot-event-recorder", [](const std::vector<std::string>& args) {
    const std::string log = args.at(0);
    platform::NamedEvent events[4];
    platform::NamedMapping area;
    bool all = false;
    for (int tries = 0; tries < 400 && !all; ++tries) {
        all = area.IsOpen() || area.Open(kCallbackAreaName, kCallbackAreaSize) == platform::OpenResult::Ok;
        for (int i = 0; i < 4 && all; ++i)
            all = events[i].IsOpen() || events[i].Open(kEventNames[i]) == platform::OpenResult::Ok;
        if (!all)
            std::this_thread::sleep_for(25ms);
    }
    if (!all)
        return 10;
    std::FILE* out = std::fopen(log.c_str(), "w");
    if (!out)
        return 11;
    std::ofstream(log + ".ready") << "ready\n";
    platform::NamedEvent* list[4] = {&events[0], &events[1], &events[2], &events[3]};
    for (;;) {
        int index = platform::NamedEvent::WaitAny(list, 4, 60000);
        if (index < 0)
            return 12;
        std::uint32_t slot = IpcLoadLe32(static_cast<const std::uint8_t*>(area.Data()));
        std::fprintf(out, "%u %u\n", kCodes[index], slot);
        std::fflush(out);
    }
});

class Client {
public:
    bool Call(std::uint32_t function, std::uint32_t slot, IpcRequest& answer)
    {
        IpcRequest request;
        request.function = function;
        request.slot = slot;
        std::array<std::uint8_t, kIpcRecordSize> wire{};
        request.Encode(wire);
        if (!m_connection.Call(wire))
            return false;
        return answer.Decode(wire);
    }

private:
    platform::CardServerConnection m_connection;
};

TEST(ServerPcsc, DiscoversTheReadersAndSignalsTheCardEvents)
{
    if (!suite::test::InPcscRig())
        GTEST_SKIP() << suite::test::kPcscRigOnly;
    const std::string dir = suite::test::ScratchDir("server-pcsc");
    setenv("TOLVEX_RUN_DIR", dir.c_str(), 1);
    const std::string config = dir + "/velquist.ini";
    const std::string trace = dir + "/trace.txt";
    std::ofstream(config) << "[Smart Card Server]\r\nPoll=100\r\nPinCount=2\r\nIgnorePorts=511\r\nTrace=" << trace << "\r\n";
    setenv("VELQUISTONDRELCONFIG", config.c_str(), 1);

    platform::ChildProcess server;
    ASSERT_TRUE(server.Start(TOLVEX_PROGRAM, {"-v"}));
    const std::string events = dir + "/events.txt";
    platform::ChildProcess watcher;
    ASSERT_TRUE(watcher.Start(suite::test::SelfPath(), {"--child=slot-event-recorder", events}));
    ASSERT_TRUE(WaitFor([&] { return !ReadText(events + ".ready").empty(); }, 10s));
    ASSERT_TRUE(WaitFor([&] { return ReadText(trace).find("Callback READER INSERTED slot 3\n") != std::string::npos; },
                        10s))
        << ReadText(trace);

    // The slots: two per reader, described by the reader's name.
    Client client;
    IpcRequest answer;
    ASSERT_TRUE(client.Call(FN_INITIALIZE, 0, answer));
    EXPECT_EQ(answer.result, 0u);
    ASSERT_TRUE(client.Call(FN_GETSLOTLIST, 0, answer));
    EXPECT_EQ(IpcLoadLe32(answer.data.data()), 4u);
    ASSERT_TRUE(client.Call(FN_GETSLOTINFO, 0, answer));
    EXPECT_EQ(std::string(answer.data.begin(), answer.data.begin() + 64),
              "Virtual PCD 00 00" + std::string(47, ' '));
    EXPECT_EQ(std::string(answer.data.begin() + 64, answer.data.begin() + 96),
              "Virtual PCD 00 00" + std::string(15, ' '));
    EXPECT_EQ(IpcLoadLe32(answer.data.data() + 96), 6u);
    ASSERT_TRUE(client.Call(FN_GETSLOTINFO, 2, answer));
    EXPECT_EQ(std::string(answer.data.begin(), answer.data.begin() + 17), "Virtual PCD 00 01");

    // The rig's card in the first reader, then a card attached to the second and taken away.
    auto seen = [&](const std::string& line) { return ReadText(events).find(line) != std::string::npos; };
    EXPECT_TRUE(WaitFor([&] { return seen("10 0\n") && seen("10 1\n"); }, 10s)) << ReadText(events);
    suite::test::RigCard card;
    std::string error;
    ASSERT_TRUE(card.Insert("cards/basic.card", error)) << error;
    EXPECT_TRUE(WaitFor([&] { return seen("10 2\n") && seen("10 3\n"); }, 10s)) << ReadText(events);
    card.Remove();
    EXPECT_TRUE(WaitFor([&] { return seen("11 2\n") && seen("11 3\n"); }, 10s)) << ReadText(events);
    EXPECT_FALSE(seen("11 0\n"));

    ASSERT_TRUE(client.Call(FN_FINALIZE, 0, answer));
    EXPECT_TRUE(suite::test::StopCardServer(TOLVEX_PROGRAM, server));
    int code = -1;
    watcher.Kill();
    watcher.Wait(5000, code);
    std::string text = ReadText(trace);
    for (int slot = 0; slot < 4; ++slot)
        EXPECT_NE(text.find("Callback READER INSERTED slot " + std::to_string(slot) + "\n"), std::string::npos);
    EXPECT_NE(text.find("Found PC/SC reader    : Virtual PCD 00 00\n"), std::string::npos);
    EXPECT_NE(text.find("Callback CARD INSERTED slot 2\n"), std::string::npos);
    EXPECT_NE(text.find("Callback CARD REMOVED slot 3\n"), std::string::npos);
}


// A card that hangs in one reader leaves the other reader, the slot list and
// the slot information answering, however many requests wait for the hung
// reader; and one account's 300 idle connections leave another account's
// client served.  What waits for the hung card or the idle connections would
// wait until they end, which the test does only afterwards: the bounds leave
// room for a loaded machine.
TEST(ServerPcsc, AHungCardAndIdleConnectionsHoldUpNobodyElse)
{
    if (!suite::test::InPcscRig())
        GTEST_SKIP() << suite::test::kPcscRigOnly;
    const std::string dir = suite::test::ScratchDir("server-hung");
    setenv("TOLVEX_RUN_DIR", dir.c_str(), 1);
    const std::string config = dir + "/velquist.ini";
    const std::string trace = dir + "/trace.txt";
    std::ofstream(config) << "[Smart Card Server]\r\nPoll=100\r\nPinCount=2\r\nIgnorePorts=511\r\nTrace=" << trace << "\r\n";
    setenv("VELQUISTONDRELCONFIG", config.c_str(), 1);

    // The second reader's card never answers the command 80 EE.
    suite::test::RigCard card;
    std::string error;
    ASSERT_TRUE(card.Insert("cards/basic.card", error, "hang 80EE\n")) << error;

    platform::ChildProcess server;
    ASSERT_TRUE(server.Start(TOLVEX_PROGRAM, {"-v"}));
    ASSERT_TRUE(WaitFor([&] { return ReadText(trace).find("Callback READER INSERTED slot 3\n") != std::string::npos; },
                        10s))
        << ReadText(trace);
    Client client;
    IpcRequest answer;
    ASSERT_TRUE(client.Call(FN_INITIALIZE, 0, answer));
    ASSERT_TRUE(WaitFor([&] { return ReadText(trace).find("Callback CARD INSERTED slot 2\n") != std::string::npos; },
                        10s));
    // A token request identifies the card, so that raw commands reach it.
    ASSERT_TRUE(client.Call(FN_GETTOKENINFO, 2, answer));

    std::vector<std::thread> waiting;
    std::atomic<int> done{0};
    auto hangRequest = [&](std::uint32_t function) {
        waiting.emplace_back([&, function] {
            IpcRequest request;
            request.function = function;
            request.slot = 2;
            const std::uint8_t command[] = {0x80, 0xEE, 0x00, 0x00};
            IpcStoreLe32(request.data.data(), 4);
            std::memcpy(request.data.data() + 4, command, 4);
            IpcStoreLe32(request.data.data() + 264, 256);
            std::array<std::uint8_t, kIpcRecordSize> wire{};
            request.Encode(wire);
            platform::CardServerConnection c;
            c.Call(wire);
            ++done;
        });
    };
    hangRequest(FN_SENDCOMMAND);
    // The hung command comes first in its reader's lane; the others queue behind it.
    EXPECT_TRUE(WaitFor(
        [&] { return ReadText(trace).find("Received for slot 2, function FN_SENDCOMMAND\n") != std::string::npos; },
        60s))
        << ReadText(trace);
    for (int i = 0; i < 25; ++i)
        hangRequest(FN_GETTOKENINFO);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(done.load(), 0) << "the hung card answered";

    using Clock = std::chrono::steady_clock;
    for (auto [function, slot] : {std::pair{FN_GETSLOTLIST, 0u}, std::pair{FN_GETSLOTINFO, 2u},
                                  std::pair{FN_GETSLOTINFO, 0u}, std::pair{FN_GETTOKENINFO, 0u}}) {
        Client other;
        auto start = Clock::now();
        EXPECT_TRUE(other.Call(function, slot, answer)) << GetFunctionName(function);
        EXPECT_LT(Clock::now() - start, 10s) << GetFunctionName(function) << " waited for the hung reader";
    }

    if (const tolvex_test::Account* account = tolvex_test::TryOtherAccount()) {
        tolvex_test::Child hog;
        ASSERT_TRUE(hog.Start(
            [] {
                std::vector<std::unique_ptr<platform::CardServerConnection>> held;
                int accepted = 0;
                for (int i = 0; i < 300; ++i) {
                    auto c = std::make_unique<platform::CardServerConnection>();
                    accepted += c->Connect() ? 1 : 0;
                    held.push_back(std::move(c));
                }
                std::printf("accepted %d\n", accepted);
                std::fflush(stdout);
                std::this_thread::sleep_for(120s); // held until the test ends it
                return 0;
            },
            account));
        // The hog says how many the server took once it holds them all.
        int ended = -1;
        ASSERT_TRUE(WaitFor(
            [&] {
                ended = hog.Wait(0ms);
                return ended != -1 || hog.Output().find("accepted ") != std::string::npos;
            },
            60s))
            << hog.Output();
        ASSERT_EQ(ended, -1) << hog.Output();
        Client mine;
        auto start = Clock::now();
        EXPECT_TRUE(mine.Call(FN_GETSLOTLIST, 0, answer));
        EXPECT_LT(Clock::now() - start, 10s);
        hog.Stop();
        hog.Wait(30s);
        int accepted = -1;
        std::sscanf(hog.Output().c_str() + hog.Output().find("accepted "), "accepted %d", &accepted);
        EXPECT_GE(accepted, 0) << hog.Output();
        EXPECT_LE(accepted, static_cast<int>(platform::kCardServerConnectionsPerAccount)) << hog.Output();
    } else {
        std::printf("no second account here: the idle-connection part is left out\n");
    }

    // The card goes away: the hung exchange ends, and so do the requests behind it.
    card.Remove();
    for (auto& t : waiting)
        t.join();
    EXPECT_EQ(done.load(), 26);
    ASSERT_TRUE(client.Call(FN_FINALIZE, 0, answer));
    EXPECT_TRUE(suite::test::StopCardServer(TOLVEX_PROGRAM, server));
}

} // namespace
