#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/Directories.h"
#include "platform/NamedObjects.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using platform::CreateResult;
using platform::NamedEvent;
using platform::NamedMapping;
using platform::OpenResult;
using platform::WaitResult;

namespace {

// Each test uses its own run directory (Linux) and names (Windows).
struct Names {
    std::string run = suite::test::ScratchDir("named");
    std::string tag = std::to_string(platform::CurrentProcessId()) + "-" +
                      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
    Names() { platform::SetRunDirectoryOverride(run); }
    ~Names() { platform::SetRunDirectoryOverride(""); }
    std::string operator()(const std::string& base) const { return base + tag; }
};

// Opens an event as a client, retrying while the server has not made it yet.
bool OpenWhenThere(NamedEvent& e, const std::string& name)
{
    for (int i = 0; i < 1000; ++i) {
        OpenResult r = e.Open(name);
        if (r == OpenResult::Ok)
            return true;
        if (r == OpenResult::Failed)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Child: args run-dir, event names...; waits for any of them.  Exit code 10 + the
// index that fired, 1 on time-out, 2 when a client could signal, 3 on open failure.
suite::test::ChildRegistrar waiter("event-waiter", [](const std::vector<std::string>& args) {
    platform::SetRunDirectoryOverride(args.at(0));
    std::vector<std::unique_ptr<NamedEvent>> events;
    std::vector<NamedEvent*> list;
    for (std::size_t i = 1; i < args.size(); ++i) {
        events.push_back(std::make_unique<NamedEvent>());
        if (!OpenWhenThere(*events.back(), args[i]))
            return 3;
        list.push_back(events.back().get());
    }
    if (list[0]->Set() || list[0]->Reset() || list[0]->Pulse())
        return 2;
    int r = NamedEvent::WaitAny(list.data(), list.size(), 20000);
    return r >= 0 ? 10 + r : 1;
});

// Child: args run-dir, mapping name, single-instance name.  Exit code: the first
// byte of the mapping (read-only), plus 100 when the single-instance name is held
// by someone else; 3 on open failure.
suite::test::ChildRegistrar reader("mapping-reader", [](const std::vector<std::string>& args) {
    platform::SetRunDirectoryOverride(args.at(0));
    NamedMapping area;
    if (area.Open(args.at(1), 4) != OpenResult::Ok || area.IsWritable())
        return 3;
    int value = static_cast<const unsigned char*>(area.Data())[0];
    NamedMapping single;
    CreateResult r = single.Create(args.at(2), 32, true);
    return value + (r == CreateResult::AlreadyExists ? 100 : 0);
});

// A pulse wakes only those already waiting, and a waiter that has just been
// started may not be waiting yet: pulses `event` every 20 ms until `ended`
// holds (false after 30 s).  `ended` may itself wait up to 20 ms.
bool PulseUntil(NamedEvent& event, const std::function<bool()>& ended)
{
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        event.Pulse();
        if (ended())
            return true;
    }
    return false;
}

// Pulses `event` until the child ends; its exit code.
int PulseUntilExit(NamedEvent& event, platform::ChildProcess& child)
{
    int code = -1;
    if (PulseUntil(event, [&] { return child.Wait(20, code); }))
        return code;
    child.Kill();
    child.Wait(-1, code);
    return -1;
}

// Pulses `event` until `woke` is set, pausing 20 ms between pulses.
bool PulseUntilWoken(NamedEvent& event, const std::atomic<bool>& woke)
{
    return PulseUntil(event, [&] {
        std::this_thread::sleep_for(20ms);
        return woke.load();
    });
}

} // namespace

TEST(NamedEvent, SetResetPulseAndTimeOut)
{
    Names names;
    NamedEvent e;
    ASSERT_EQ(e.Create(names("Event")), CreateResult::Created);
    EXPECT_EQ(e.Wait(30), WaitResult::TimedOut);
    ASSERT_TRUE(e.Set());
    EXPECT_EQ(e.Wait(0), WaitResult::Signalled);
    EXPECT_EQ(e.Wait(-1), WaitResult::Signalled); // manual reset: stays set
    ASSERT_TRUE(e.Reset());
    EXPECT_EQ(e.Wait(30), WaitResult::TimedOut);
    // A pulse with nobody waiting leaves it reset.
    ASSERT_TRUE(e.Pulse());
    EXPECT_EQ(e.Wait(30), WaitResult::TimedOut);
    // A pulse wakes a thread that is waiting now (and its time-out is far off).
    WaitResult seen = WaitResult::Failed;
    std::atomic<bool> woke{false};
    std::thread t([&] {
        seen = e.Wait(60000);
        woke = true;
    });
    EXPECT_TRUE(PulseUntilWoken(e, woke));
    t.join();
    EXPECT_EQ(seen, WaitResult::Signalled);
    EXPECT_EQ(e.Wait(30), WaitResult::TimedOut);
}

TEST(NamedEvent, WaitAnyTellsWhichAndClientsFindMissingNames)
{
    Names names;
    NamedEvent a, b, c;
    ASSERT_EQ(a.Create(names("A")), CreateResult::Created);
    ASSERT_EQ(b.Create(names("B")), CreateResult::Created);
    ASSERT_EQ(c.Create(names("C")), CreateResult::Created);
    NamedEvent* list[] = {&a, &b, &c};
    EXPECT_EQ(NamedEvent::WaitAny(list, 3, 30), -1);
    b.Set();
    EXPECT_EQ(NamedEvent::WaitAny(list, 3, 1000), 1);
    b.Reset();
    int seen = -5;
    std::atomic<bool> woke{false};
    std::thread t([&] {
        seen = NamedEvent::WaitAny(list, 3, 60000);
        woke = true;
    });
    EXPECT_TRUE(PulseUntilWoken(c, woke));
    t.join();
    EXPECT_EQ(seen, 2);

    NamedEvent client;
    EXPECT_EQ(client.Open(names("NotMadeYet")), OpenResult::NotFound);
    EXPECT_FALSE(client.IsOpen());
    EXPECT_EQ(client.Wait(0), WaitResult::Failed);
    NamedMapping area;
    EXPECT_EQ(area.Open(names("NoArea"), 4), OpenResult::NotFound);
}

TEST(NamedEvent, PulseInOneProcessIsSeenInAnother)
{
    Names names;
    std::string name = names("SmartCardInsertedEvent");
    // The client starts first and keeps trying until the server makes the event.
    platform::ChildProcess child;
    ASSERT_TRUE(child.Start(suite::test::SelfPath(), {"--child=event-waiter", names.run, name}));
    std::this_thread::sleep_for(300ms);
    NamedEvent server;
    ASSERT_EQ(server.Create(name), CreateResult::Created);
    EXPECT_EQ(PulseUntilExit(server, child), 10);
}

TEST(NamedEvent, WaitAnyAcrossProcesses)
{
    Names names;
    std::vector<std::string> eventNames = {names("SmartCardInsertedEvent"), names("SmartCardRemovedEvent"),
                                           names("SmartReaderInsertedEvent"), names("SmartReaderRemovedEvent")};
    NamedEvent events[4];
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(events[i].Create(eventNames[i]), CreateResult::Created);
    std::vector<std::string> args = {"--child=event-waiter", names.run};
    args.insert(args.end(), eventNames.begin(), eventNames.end());
    platform::ChildProcess child;
    ASSERT_TRUE(child.Start(suite::test::SelfPath(), args));
    EXPECT_EQ(PulseUntilExit(events[2], child), 12);
}

TEST(NamedMapping, ServerWritesClientsReadAndSingleInstanceHolds)
{
    Names names;
    NamedMapping area;
    ASSERT_EQ(area.Create(names("QarnCallBackArea"), 4), CreateResult::Created);
    ASSERT_TRUE(area.IsWritable());
    ASSERT_EQ(area.Size(), 4u);
    EXPECT_EQ(std::memcmp(area.Data(), "\0\0\0\0", 4), 0);
    static_cast<unsigned char*>(area.WritableData())[0] = 42;

    NamedMapping single;
    ASSERT_EQ(single.Create(names("TOLVEX Mapping"), 32, true), CreateResult::Created);
    platform::ChildProcess child;
    ASSERT_TRUE(child.Start(suite::test::SelfPath(),
                            {"--child=mapping-reader", names.run, names("QarnCallBackArea"), names("TOLVEX Mapping")}));
    int code = -1;
    ASSERT_TRUE(child.Wait(30000, code));
    EXPECT_EQ(code, 142);

    // Once the first instance is gone the name is free again.
    single.Close();
    platform::ChildProcess second;
    ASSERT_TRUE(second.Start(suite::test::SelfPath(),
                             {"--child=mapping-reader", names.run, names("QarnCallBackArea"), names("TOLVEX Mapping")}));
    ASSERT_TRUE(second.Wait(30000, code));
    EXPECT_EQ(code, 42);
}
