// The card-server call between processes: the handshake, record framing and
// size checks, caller identity, the limit of 20 concurrent calls and the
// notice of a client that went away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/CardServerCall.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"
#include "tests/server/core/ServerTestSupport.h"

using platform::CardServerCaller;
using platform::CardServerConnection;
using platform::CardServerEndpoint;
using platform::kCardServerRecordSize;

namespace {

using Record = std::array<std::uint8_t, kCardServerRecordSize>;

// Child: connects, makes one call whose first word is 0x100 and reports the
// answer's result word as its exit code.
suite::test::ChildRegistrar oneCall("one-call", [](const std::vector<std::string>&) {
    CardServerConnection c;
    Record r{};
    // The test's handler stores rec[0] + rec[1] in byte 8, so these bytes give 0 + 1 = 1, the exit
    // code the parent expects.
    r[0] = 0x00;
    r[1] = 0x01;
    // 90 cannot be mistaken for the expected 1, so a call that failed shows up as such in the
    // parent.
    if (!c.Call(r))
        return 90;
    return static_cast<int>(r[8]);
});

class CardServerCallTest : public ::testing::Test {
protected:
    void SetUp() override { tolvex_test::UseScratchRunDirectory("call"); }
};

} // namespace

TEST_F(CardServerCallTest, RecordTravelsBothWaysWithTheCallersIdentity)
{
    CardServerEndpoint endpoint;
    std::mutex m;
    // Both callbacks append under m, and the test body reads the lists under the same mutex.
    std::vector<CardServerCaller> callers, gone;
    ASSERT_TRUE(endpoint.Start(
        [&](const CardServerCaller& who, std::span<std::uint8_t> rec) {
            // A failed ASSERT_EQ returns from this lambda only, not from the test, and it compiles
            // here because the handler returns nothing.
            ASSERT_EQ(rec.size(), kCardServerRecordSize);
            std::lock_guard<std::mutex> g(m);
            callers.push_back(who);
            rec[8] = static_cast<std::uint8_t>(rec[0] + rec[1]); // result = a sum of the function bytes
            // Marking the last byte lets the client check that the answer came back over its full
            // length.
            rec[kCardServerRecordSize - 1] = 0x5A;
        },
        [&](const CardServerCaller& who) {
            std::lock_guard<std::mutex> g(m);
            gone.push_back(who);
        }));

    // In process.
    {
        CardServerConnection c;
        Record r{};
        r[0] = 3;
        r[1] = 4;
        ASSERT_TRUE(c.Call(r));
        EXPECT_EQ(r[8], 7);
        EXPECT_EQ(r[kCardServerRecordSize - 1], 0x5A);
        // The second call on the same connection gives callers[1], which must carry the same
        // connection id as callers[0].
        ASSERT_TRUE(c.Call(r));
    }
    // From another process.
    platform::ChildProcess child;
    ASSERT_TRUE(child.Start(suite::test::SelfPath(), {"--child=one-call"}));
    int code = -1;
    ASSERT_TRUE(child.Wait(30000, code));
    EXPECT_EQ(code, 1);
    // The server hears that the child's connection is gone (on Windows a
    // connection is the calling process, so the in-process one stays).
    auto childGone = [&] {
        // Reads the list without locking, so whoever calls this must already hold m.
        for (const auto& who : gone)
            if (who.pid == child.Id())
                return true;
        return false;
    };
    // The notice may arrive after the child has exited, so poll for up to 100 * 50 ms = 5 s. The
    // lock is dropped before each sleep because the callback needs it to add its entry.
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard<std::mutex> g(m);
            if (childGone())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Stop runs before m is taken: a callback still at work needs m, and holding it across Stop
    // could leave each waiting for the other.
    endpoint.Stop();
    std::lock_guard<std::mutex> g(m);
    // Two calls from this process and one from the child, made one after another, so the indexes
    // below are fixed.
    ASSERT_EQ(callers.size(), 3u);
    EXPECT_EQ(callers[0].connection, callers[1].connection);
    EXPECT_EQ(callers[0].pid, platform::CurrentProcessId());
    EXPECT_EQ(callers[2].pid, child.Id());
    EXPECT_NE(callers[2].connection, callers[0].connection);
    EXPECT_TRUE(childGone());
}

TEST_F(CardServerCallTest, TwentyCallsRunAtOnceAndTheTwentyFirstWaits)
{
    CardServerEndpoint endpoint;
    std::mutex m;
    std::condition_variable cv;
    // Handlers running now and the highest number seen at once; m guards both, and release too.
    int inside = 0, most = 0;
    bool release = false;
    ASSERT_TRUE(endpoint.Start(
        [&](const CardServerCaller&, std::span<std::uint8_t> rec) {
            std::unique_lock<std::mutex> g(m);
            ++inside;
            most = std::max(most, inside);
            cv.notify_all();
            // The wait gives m up, so further handlers can enter and be counted. A handler that
            // arrives after the release finds the condition true and passes straight through.
            cv.wait(g, [&] { return release; });
            --inside;
            rec[8] = 1;
        },
        nullptr));

    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    // The pause sits in the loop's step, so it also follows the last start and spreads the 21
    // clients over about 420 ms.
    for (int i = 0; i < 21; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        clients.emplace_back([&] {
            CardServerConnection c;
            Record r{};
            if (c.Call(r) && r[8] == 1)
                ++answered;
        });
    {
        std::unique_lock<std::mutex> g(m);
        bool all = cv.wait_for(g, std::chrono::seconds(30), [&] { return inside == 20; });
        // The clients must be let go and joined before the assertion returns, since destroying a
        // joinable std::thread ends the process. m is unlocked first because the handlers need it
        // to wake up.
        if (!all) {
            release = true;
            cv.notify_all();
            g.unlock();
            for (auto& t : clients)
                t.join();
        }
        ASSERT_TRUE(all) << inside;
    }
    // The 21st is connected but waits for a free call.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> g(m);
        // Still 20 after the extra 300 ms means the 21st call has not entered the handler, and no
        // client has its answer yet.
        EXPECT_EQ(inside, 20);
        EXPECT_EQ(answered.load(), 0);
        release = true;
    }
    cv.notify_all();
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(answered.load(), 21);
    // The 21st call was answered too, yet the peak stayed at 20, so it entered only after another
    // had left.
    EXPECT_EQ(most, 20);
}

TEST_F(CardServerCallTest, RecordsOfTheWrongSizeAreRefusedAndTheServerKeepsRunning)
{
    CardServerEndpoint endpoint;
    std::atomic<int> calls{0};
    ASSERT_TRUE(endpoint.Start([&](const CardServerCaller&, std::span<std::uint8_t> rec) {
        ++calls;
        rec[8] = 9;
    }, nullptr));
    // An empty record, a short one, one byte under and one over the right size, and a length that
    // does not fit in 16 bits.
    for (std::size_t size : {std::size_t{0}, std::size_t{16}, kCardServerRecordSize - 1, kCardServerRecordSize + 1,
                             std::size_t{70000}}) {
        CardServerConnection c;
        std::vector<std::uint8_t> bytes(size, 0xEE);
        Record answer{};
        // A refusal also ends the connection, which is why each size gets a new one.
        EXPECT_FALSE(c.CallRaw(bytes, answer)) << size;
        EXPECT_FALSE(c.Connected()) << size;
    }
    EXPECT_EQ(calls.load(), 0);
    // A record of the right size on a fresh connection still reaches the handler after the five
    // refusals.
    CardServerConnection c;
    Record r{};
    ASSERT_TRUE(c.Call(r));
    EXPECT_EQ(r[8], 9);
}
