// The Linux endpoint's rules for sharing: connections that hold nothing are
// closed when they stand idle (and the client connects again unnoticed), and
// calls of one lane never wait for another lane's, so requests for one
// reader that hangs leave the requests that need no reader running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/CardServerCall.h"
#include "tests/server/core/ServerTestSupport.h"

using namespace std::chrono_literals;
using platform::CardServerCaller;
using platform::CardServerConnection;
using platform::CardServerEndpoint;
using Record = std::array<std::uint8_t, platform::kCardServerRecordSize>;

namespace {
class EndpointTest : public ::testing::Test {
protected:
    void SetUp() override { tolvex_test::UseScratchRunDirectory("endpoint"); }
};

bool Eventually(const std::function<bool()>& test, std::chrono::milliseconds limit)
{
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (test())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return test();
}
} // namespace

TEST_F(EndpointTest, AnIdleConnectionThatHoldsNothingIsClosedAndTheClientConnectsAgain)
{
    std::atomic<bool> holds{true};
    std::atomic<int> calls{0}, gone{0};
    CardServerEndpoint endpoint;
    endpoint.SetIdlePolicy([&](const CardServerCaller&) { return holds.load(); }, 200ms);
    ASSERT_TRUE(endpoint.Start(
        [&](const CardServerCaller&, std::span<std::uint8_t> rec) {
            ++calls;
            rec[8] = 1;
        },
        [&](const CardServerCaller&) { ++gone; }));
    CardServerConnection c;
    Record r{};
    ASSERT_TRUE(c.Call(r));
    // While the connection holds something on the server it stays, idle or not.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(gone.load(), 0);
    holds = false;
    EXPECT_TRUE(Eventually([&] { return gone.load() == 1; }, 30s)) << "the idle connection was not closed";
    // The client's next call goes out on a new connection.
    r[8] = 0;
    ASSERT_TRUE(c.Call(r));
    EXPECT_EQ(r[8], 1);
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(EndpointTest, CallsOfOneLaneDoNotWaitForAnotherLanesCalls)
{
    std::mutex m;
    std::condition_variable cv;
    int blocked = 0;
    bool release = false;
    CardServerEndpoint endpoint;
    // The first byte of the record chooses the lane: 1 is a reader that hangs.
    endpoint.SetLanes([](std::span<const std::uint8_t> rec) -> unsigned { return rec[0]; });
    ASSERT_TRUE(endpoint.Start(
        [&](const CardServerCaller&, std::span<std::uint8_t> rec) {
            if (rec[0] == 1) {
                std::unique_lock<std::mutex> g(m);
                ++blocked;
                cv.notify_all();
                cv.wait(g, [&] { return release; });
            }
            rec[8] = 1;
        },
        nullptr));
    std::vector<std::thread> stuck;
    for (unsigned i = 0; i < platform::kCardServerMaxCalls + 5; ++i)
        stuck.emplace_back([] {
            CardServerConnection c;
            Record r{};
            r[0] = 1;
            c.Call(r);
        });
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, 20s, [&] { return blocked == static_cast<int>(platform::kCardServerMaxCalls); }));
    }
    // A call that waited for lane 1 would wait until the release below: the
    // bound leaves room for a loaded machine (and ThreadSanitizer).
    for (std::uint8_t lane : {0, 2}) {
        CardServerConnection c;
        Record r{};
        r[0] = lane;
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.Call(r)) << int(lane);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << int(lane);
    }
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    for (auto& t : stuck)
        t.join();
}
