// The program Tolvex: "-v" runs a server that answers requests, a second
// instance is refused, "-stop" ends the running server in order.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/CardServerCall.h"
#include "platform/Environment.h"
#include "pkcs11.h"
#include "platform/Process.h"
#include "server/core/IpcRequest.h"
#include "tests/server/core/ServerTestSupport.h"

using namespace std::chrono_literals;

namespace {

// One FN_GETSLOTLIST; false while no server answers.
bool SlotList(std::uint32_t& result, std::uint32_t& count)
{
    platform::CardServerConnection c;
    IpcRequest r;
    r.function = FN_GETSLOTLIST;
    std::array<std::uint8_t, kIpcRecordSize> wire{};
    r.Encode(wire);
    if (!c.Call(wire))
        return false;
    r.Decode(wire);
    result = r.result;
    count = IpcLoadLe32(r.data.data());
    return true;
}

int RunToEnd(const std::vector<std::string>& args, int timeoutMs = 30000)
{
    platform::ChildProcess p;
    if (!p.Start(TOLVEX_PROGRAM, args))
        return -100;
    int code = -1;
    if (!p.Wait(timeoutMs, code))
        return -101;
    return code;
}

std::vector<std::string> TraceLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // "yyyy-mm-dd hh:mm:ss [ppp:ttt] " comes first.
        auto at = line.find("] ");
        lines.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return lines;
}

} // namespace

TEST(Tolvex, RunsOnceAnswersAndStopsInOrder)
{
    const std::string dir = tolvex_test::UseScratchRunDirectory("tolvex");
    const std::string trace = dir + "/trace.txt";
    {
        std::ofstream ini(dir + "/velquist.ini", std::ios::binary);
        ini << "[Smart Card Server]\r\nTrace=" << trace << "\r\nPoll=100\r\nIgnorePorts=511\r\n";
    }
    platform::SetEnvironment("VELQUISTONDRELCONFIG", (dir + "/velquist.ini").c_str());
    platform::SetEnvironment("TOLVEX_MESSAGES", "stderr");

    // No server yet: "-stop" does nothing and says so with 0.
    EXPECT_EQ(RunToEnd({"-stop"}), 0);

    platform::ChildProcess server;
    ASSERT_TRUE(server.Start(TOLVEX_PROGRAM, {"-v"}));
    std::uint32_t result = 99, count = 99;
    bool answered = false;
    for (int i = 0; i < 200 && !answered; ++i) {
        answered = SlotList(result, count);
        if (!answered)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(result, CKR_OK);
    EXPECT_EQ(count, 0u);

    // A second instance is refused while the first keeps running.
    EXPECT_EQ(RunToEnd({"-V"}), 1);
    ASSERT_TRUE(SlotList(result, count));

    EXPECT_EQ(RunToEnd({"-stop"}), 0);
    int code = -1;
    ASSERT_TRUE(server.Wait(30000, code));
    EXPECT_EQ(code, 0);

    std::vector<std::string> lines = TraceLines(trace);
    std::vector<std::string> order = {"Card supervisor successfully started",
                                      "Received for slot 0, function FN_GETSLOTLIST",
                                      "Completed on slot 0, return 0 (",
                                      "Time to die...",
                                      "Shutting down...",
                                      "Card supervisor successfully terminated"};
    std::size_t at = 0;
    bool supervisorEnded = false;
    for (const std::string& line : lines) {
        // The stop wakes the supervisor thread while the main thread shuts the
        // handler down, so its last line may come before or after "Shutting down...".
        if (at >= 4 && at < order.size() && line.rfind("Supervisor thread is terminating ...", 0) == 0)
            supervisorEnded = true;
        if (at < order.size() && line.rfind(order[at], 0) == 0)
            ++at;
    }
    EXPECT_EQ(at, order.size()) << "missing from the trace: " << (at < order.size() ? order[at] : "");
    EXPECT_TRUE(supervisorEnded) << "the supervisor thread's last line is missing";
    platform::SetEnvironment("VELQUISTONDRELCONFIG", nullptr);
}
