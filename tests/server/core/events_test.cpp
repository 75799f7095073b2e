// Card and reader events seen by a client in another process: the server
// pulses them through the supervisor's poll of a reader double, the client
// reads the slot id from the callback area and can neither write the area nor
// signal an event.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/NamedObjects.h"
#include "platform/Process.h"
#include "server/core/ApplicationHandler.h"
#include "server/core/CardSupervisor.h"
#include "server/core/HandlerIPC.h"
#include "server/core/IpcRequest.h"
#include "tests/server/core/FakeReaders.h"
#include "tests/server/core/ServerTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kEventNames[4] = {"SmartReaderInsertedEvent", "SmartReaderRemovedEvent",
                                        "SmartCardInsertedEvent", "SmartCardRemovedEvent"};
// Runs parallel to kEventNames, so both must keep the same order: index 2, SmartCardInsertedEvent,
// is logged as 10.
constexpr std::uint32_t kCodes[4] = {12, 13, 10, 11};

// Child: waits for the events and logs "code slot" lines to args[0] until it
// has seen `args[1]` events; args[0] + ".ready" tells the parent it waits.
suite::test::ChildRegistrar eventRecorder("event-recorder", [](const std::vector<std::string>& args) {
    const std::string log = args.at(0);
    const int wanted = std::stoi(args.at(1));
    platform::NamedEvent events[4];
    platform::NamedMapping area;
    // The server may not have created its objects yet, so keep trying for about 200 * 50 ms = 10
    // s. Each way of failing has its own exit code, which tells the parent where the child
    // stopped.
    for (int tries = 0;; ++tries) {
        bool all = area.Open(kCallbackAreaName, kCallbackAreaSize) == platform::OpenResult::Ok;
        // Events opened in an earlier round are kept, and the round ends at the first one that
        // cannot be opened.
        for (int i = 0; i < 4 && all; ++i)
            all = events[i].IsOpen() || events[i].Open(kEventNames[i]) == platform::OpenResult::Ok;
        if (all)
            break;
        if (tries > 200)
            return 10;
        std::this_thread::sleep_for(50ms);
    }
    // A client can only read and wait.
    if (area.WritableData() != nullptr || area.IsWritable())
        return 11;
    // Either call succeeding is the failure here, as a client must not be able to signal.
    if (events[2].Set() || events[0].Pulse())
        return 12;
    std::FILE* out = std::fopen(log.c_str(), "w");
    if (!out)
        return 13;
    { std::ofstream(log + ".ready") << "ready\n"; }
    platform::NamedEvent* list[4] = {&events[0], &events[1], &events[2], &events[3]};
    for (int seen = 0; seen < wanted;) {
        // The index returned is the position in list, which has the same order as the name and
        // code arrays; a negative one, as after 30 s without an event, ends the child.
        int index = platform::NamedEvent::WaitAny(list, 4, 30000);
        if (index < 0)
            return 14;
        // The area has room for one slot id at its start and the next event overwrites it, so it
        // is read right after the wait returns.
        std::uint32_t slot = IpcLoadLe32(static_cast<const std::uint8_t*>(area.Data()));
        std::fprintf(out, "%u %u\n", kCodes[index], slot);
        // The parent counts lines while the child is still running, so they cannot stay in the
        // buffer.
        std::fflush(out);
        ++seen;
    }
    std::fclose(out);
    return 0;
});

std::vector<std::string> Lines(const std::string& path)
{
    // A log that does not exist yet simply gives no lines, so this can be polled from the start.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it gets at least one try whatever the limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

} // namespace

TEST(SlotEvents, AClientProcessSeesReaderAndCardEvents)
{
    const std::string dir = tolvex_test::UseScratchRunDirectory("events");
    const std::string log = dir + "/events.log";

    auto discovery = std::make_unique<tolvex_test::FakeDiscovery>();
    auto card = discovery->AddReader("Fake Reader 0");
    SupervisorSettings settings;
    settings.poll = 100;
    // Two applications per reader mean that every event is reported twice, once for each slot:
    // three events make the six lines the child waits for.
    settings.pinCount = 2;
    CCardSupervisor supervisor(settings, std::move(discovery));
    ASSERT_NE(supervisor.ApplicationHandler(), nullptr);

    platform::ChildProcess child;
    ASSERT_TRUE(child.Start(suite::test::SelfPath(), {"--child=event-recorder", log, "6"}));
    // The child must be waiting before the supervisor starts, or the first pulses would pass with
    // nobody there to see them.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(log + ".ready"); }, 20s));

    std::thread worker([&] { supervisor.Run(); });
    // The reader is found on the first tick: event 12 for both of its slots.
    ASSERT_TRUE(WaitFor([&] { return Lines(log).size() >= 2; }, 10s));
    // No card polling before a client has initialised.
    card->present = true;
    // 500 ms covers about five polls of 100 ms, so a card noticed too early would have added lines
    // by now.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Lines(log).size(), 2u);
    CApplicationHandler& app = *supervisor.ApplicationHandler();
    // An initialisation from any connection starts the card polling, and the card already present
    // is then reported as inserted.
    ASSERT_EQ(app.Initialize(1), CKR_OK);
    ASSERT_TRUE(WaitFor([&] { return Lines(log).size() >= 4; }, 10s));
    card->present = false;
    ASSERT_TRUE(WaitFor([&] { return Lines(log).size() >= 6; }, 10s));

    int code = -1;
    // The child ends by itself after the sixth event, so its log is complete when it is read
    // below.
    ASSERT_TRUE(child.Wait(30000, code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Lines(log), (std::vector<std::string>{"12 0", "12 1", "10 0", "10 1", "11 0", "11 1"}));

    // Run has to be told to stop before the join, which would otherwise wait for ever.
    supervisor.SetStop();
    supervisor.Terminate();
    worker.join();
}

TEST(SlotEvents, EachEventWritesTheSlotAndPausesEvenForOtherCodes)
{
    tolvex_test::UseScratchRunDirectory("pause");
    CHandlerIPC ipc;
    ASSERT_EQ(ipc.Initiate(CHandlerIPC::kModeServer), CKR_OK);
    platform::NamedMapping area;
    ASSERT_EQ(area.Open(kCallbackAreaName, kCallbackAreaSize), platform::OpenResult::Ok);
    auto start = std::chrono::steady_clock::now();
    // 14 is none of the four codes in kCodes, yet the slot must still be written.
    EXPECT_EQ(ipc.SignalEvent(14, 7), CKR_OK);
    EXPECT_EQ(IpcLoadLe32(static_cast<const std::uint8_t*>(area.Data())), 7u);
    EXPECT_EQ(ipc.SignalEvent(SLOT_EVENT_CARD_INSERTED, 9), CKR_OK);
    EXPECT_EQ(IpcLoadLe32(static_cast<const std::uint8_t*>(area.Data())), 9u);
    // Both calls together must take at least 500 ms; this time is what lets a client read the slot
    // before the next event replaces it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    // This object was never initiated as a server, so it may not signal.
    CHandlerIPC client;
    EXPECT_EQ(client.SignalEvent(10, 1), CKR_GENERAL_ERROR); // not a server
}

TEST(SlotEvents, ARecordSentBeforeTheHandlerExistsComesBackUnchanged)
{
    tolvex_test::UseScratchRunDirectory("nohandler");
    CHandlerIPC ipc;
    ASSERT_EQ(ipc.Initiate(CHandlerIPC::kModeServer), CKR_OK);
    platform::CardServerConnection c;
    std::array<std::uint8_t, kIpcRecordSize> sent{}, answer{};
    // The pattern runs 3, 10, 17 and so on, and repeats only after 256 bytes, so a cleared or
    // shifted answer would not match.
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<std::uint8_t>(i * 7 + 3);
    answer = sent;
    // Call overwrites its record with the answer, so the original is kept in sent for the
    // comparison.
    ASSERT_TRUE(c.Call(answer));
    EXPECT_EQ(answer, sent);
}
