// The application handler's dispatch: every function code, slot numbering,
// initialisation per connection, suspension, shutdown and checked lengths.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "platform/Process.h"
#include "server/core/ApplicationHandler.h"
#include "server/core/IpcRequest.h"
#include "tests/server/core/FakeReaders.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using tolvex_test::FakeDiscovery;

namespace {

// The result of one dispatched request: its return code and the record as the dispatcher left it,
// with any output in the data bytes.
struct Answer {
    CK_RV rv = 0;
    IpcRequest request;
};

// Sends one request straight to the dispatcher, with no endpoint between. The input is copied, so
// a test can reuse one request for several calls; function and slot replace whatever the copy
// held. With mayCommand false the caller counts as one that may not use the reader-level codes.
Answer Call(CApplicationHandler& app, std::uint64_t connection, std::uint32_t function, std::uint32_t slot = 0,
            const IpcRequest* in = nullptr, bool mayCommand = true)
{
    Answer a;
    if (in)
        a.request = *in;
    a.request.function = function;
    a.request.slot = slot;
    // The area is laid over the answer's own bytes, so output needs no copying back.
    CDataArea area(std::span<std::uint8_t, kIpcDataSize>(a.request.data.data(), kIpcDataSize));
    a.rv = app.Dispatch(RequestCaller{connection, mayCommand}, function, slot, area, 0);
    return a;
}

// Reads a little-endian 32-bit value at a byte offset, not at a word index.
std::uint32_t Word(const Answer& a, std::size_t offset)
{
    return IpcLoadLe32(a.request.data.data() + offset);
}

// An application handler with `readers` fake PC/SC readers found.
struct Server {
    explicit Server(int readers, int pinCount = 2) : app(pinCount, 0, discovery)
    {
        for (int i = 0; i < readers; ++i)
            cards.push_back(discovery.AddReader("Fake Reader " + std::to_string(i)));
        // With no readers the search is skipped, so Server(0) holds a handler that has never
        // searched.
        if (readers > 0) {
            EXPECT_EQ(app.SearchPCSCReaders(), CKR_OK);
        }
    }
    // Must stay declared before app: members are built in declaration order, and app's constructor
    // is given this object.
    FakeDiscovery discovery;
    CApplicationHandler app;
    // cards[i] belongs to reader i, and tests change it to steer what that reader does.
    std::vector<std::shared_ptr<tolvex_test::FakeCard>> cards;
};

} // namespace

TEST(Dispatcher, EveryFunctionCodeAnswersWithoutReaders)
{
    Server s(0);
    struct Case {
        std::uint32_t function;
        CK_RV expected;
    };
    // FN_INITIALIZE and FN_FINALIZE are absent because their answers depend on earlier calls; they
    // are checked in order after the loop. Codes that are not known, such as 0x999, 0 and
    // 0xFFFFFFFF, must get an ordinary error.
    const Case cases[] = {
        {FN_GETSLOTLIST, CKR_OK}, {FN_GETSLOTINFO, CKR_SLOT_ID_INVALID}, {FN_GETTOKENINFO, CKR_GENERAL_ERROR},
        {FN_INITTOKEN, CKR_GENERAL_ERROR}, {FN_GETMECHANISMLIST, CKR_GENERAL_ERROR},
        {FN_GETMECHANISMINFO, CKR_GENERAL_ERROR}, {FN_OPENSESSION, CKR_GENERAL_ERROR},
        {FN_CLOSESESSION, CKR_GENERAL_ERROR}, {FN_GETSESSIONINFO, CKR_GENERAL_ERROR}, {FN_LOGIN, CKR_GENERAL_ERROR},
        {FN_LOGOUT, CKR_GENERAL_ERROR}, {FN_INITPIN, CKR_GENERAL_ERROR}, {FN_SETPIN, CKR_GENERAL_ERROR},
        {FN_UNBLOCKPIN, CKR_GENERAL_ERROR}, {FN_CREATEOBJECT, CKR_GENERAL_ERROR},
        {FN_DESTROYOBJECT, CKR_GENERAL_ERROR}, {FN_GETATTRIBUTEVALUE, CKR_GENERAL_ERROR},
        {FN_SETATTRIBUTEVALUE, CKR_GENERAL_ERROR}, {FN_FINDOBJECTSINIT, CKR_GENERAL_ERROR},
        {FN_FINDOBJECTS, CKR_GENERAL_ERROR}, {FN_FINDOBJECTSFINAL, CKR_GENERAL_ERROR},
        {FN_SIGNINIT, CKR_GENERAL_ERROR}, {FN_SIGN, CKR_GENERAL_ERROR}, {FN_GENERATE_RANDOM, CKR_GENERAL_ERROR},
        {FN_GENERATE_KEYPAIR, CKR_GENERAL_ERROR}, {FN_SUSPEND, CKR_FUNCTION_FAILED},
        {FN_CONTINUE, CKR_FUNCTION_FAILED}, {FN_SENDCOMMAND, CKR_FUNCTION_FAILED}, {0x999, CKR_GENERAL_ERROR},
        {0, CKR_GENERAL_ERROR}, {0xFFFFFFFF, CKR_GENERAL_ERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Call(s.app, 1, c.function).rv, c.expected) << GetFunctionName(c.function) << " " << c.function;
    // The first word of the slot list is the number of slots.
    EXPECT_EQ(Word(Call(s.app, 1, FN_GETSLOTLIST), 0), 0u);
    EXPECT_EQ(Call(s.app, 1, FN_INITIALIZE).rv, CKR_OK);
    EXPECT_EQ(Call(s.app, 1, FN_FINALIZE).rv, CKR_OK);
    // The one initialisation was already used up by the call before, so a second finalize has
    // nothing to end.
    EXPECT_EQ(Call(s.app, 1, FN_FINALIZE).rv, CKR_GENERAL_ERROR);
    EXPECT_STREQ(GetFunctionName(0x999), "Unknown");
    EXPECT_STREQ(GetFunctionName(FN_GENERATE_KEYPAIR), "FN_GENERATE_KEYPAIR");
}

TEST(Dispatcher, SlotsAreNumberedByReaderAndApplication)
{
    Server s(3, 2);
    // Three readers with two applications each give 3 * 2 = 6 slots. The count comes first and the
    // ids follow from byte 4, so id 5 stands at 4 + 4 * 5 = 24.
    Answer list = Call(s.app, 1, FN_GETSLOTLIST);
    ASSERT_EQ(list.rv, CKR_OK);
    ASSERT_EQ(Word(list, 0), 6u);
    for (std::uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(Word(list, 4 + 4 * i), i);

    // Slot 5 is reader 5 / 2 = 2, application 5 % 2 = 1, hence the name of the third reader.
    Answer info = Call(s.app, 1, FN_GETSLOTINFO, 5);
    ASSERT_EQ(info.rv, CKR_OK);
    std::string description(reinterpret_cast<const char*>(info.request.data.data()), 64);
    // Text fields are padded with blanks and have no terminating zero: 13 characters + 51 blanks =
    // 64, and below 17 + 15 = 32.
    EXPECT_EQ(description, "Fake Reader 2" + std::string(51, ' '));
    std::string manufacturer(reinterpret_cast<const char*>(info.request.data.data()) + 64, 32);
    EXPECT_EQ(manufacturer, "Fake Readers Inc." + std::string(15, ' '));
    EXPECT_EQ(Word(info, 96), 6u); // CKF_REMOVABLE_DEVICE | CKF_HW_SLOT
    // Four single bytes follow the flags word, at the place where CK_SLOT_INFO has its hardware
    // and firmware versions.
    EXPECT_EQ(info.request.data[100], 1);
    EXPECT_EQ(info.request.data[101], 7);
    EXPECT_EQ(info.request.data[102], 3);
    EXPECT_EQ(info.request.data[103], 2);
    // Ids run from 0 to 5, so 6 is the first one past the end.
    EXPECT_EQ(Call(s.app, 1, FN_GETSLOTINFO, 6).rv, CKR_SLOT_ID_INVALID);
    // A token request for a reader without a card answers as for a missing card.
    EXPECT_EQ(Call(s.app, 1, FN_INITIALIZE).rv, CKR_OK);
    // Slot 5 exists but has no card, while 6 and 32 belong to no reader; the two situations have
    // different codes.
    EXPECT_EQ(Call(s.app, 1, FN_GETTOKENINFO, 5).rv, CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(Call(s.app, 1, FN_GETTOKENINFO, 6).rv, CKR_GENERAL_ERROR);
    EXPECT_EQ(Call(s.app, 1, FN_GETTOKENINFO, 16 * 2).rv, CKR_GENERAL_ERROR);
    // Already known readers are not added again.
    EXPECT_EQ(s.app.SearchPCSCReaders(), CKR_GENERAL_ERROR);
    EXPECT_EQ(s.app.ReaderCount(), 3u);

    Server full(16, 7);
    // 16 * 7 = 112 slots exist, but the list reports 16. The last one, 111, still answers when
    // asked for directly.
    EXPECT_EQ(Word(Call(full.app, 1, FN_GETSLOTLIST), 0), 16u);
    EXPECT_EQ(Call(full.app, 1, FN_GETSLOTINFO, 16 * 7 - 1).rv, CKR_OK);
}

TEST(Dispatcher, InitialisationsBelongToTheirConnection)
{
    Server s(1);
    EXPECT_EQ(Call(s.app, 1, FN_INITIALIZE).rv, CKR_OK);
    EXPECT_EQ(Call(s.app, 2, FN_FINALIZE).rv, CKR_GENERAL_ERROR); // connection 2 never initialised
    // The refused finalize of connection 2 must not use up the initialisation of connection 1.
    EXPECT_EQ(s.app.InitCount(), 1u);
    EXPECT_EQ(Call(s.app, 2, FN_INITIALIZE).rv, CKR_OK);
    // The same connection may initialise more than once and each time counts, so the total is now
    // 3.
    EXPECT_EQ(Call(s.app, 2, FN_INITIALIZE).rv, CKR_OK);
    s.app.ConnectionClosed(2); // both of its initialisations end with it
    EXPECT_EQ(s.app.InitCount(), 1u);
    EXPECT_EQ(Call(s.app, 1, FN_FINALIZE).rv, CKR_OK);
    EXPECT_EQ(s.app.InitCount(), 0u);
}

// A raw command of one header (SELECT MF without data).
IpcRequest HeaderOnlyCommand()
{
    IpcRequest r;
    // The data area holds the command length at 0, the command bytes from 4 and the room for the
    // response at 264; here 4 bytes of command and 256 of room.
    IpcStoreLe32(r.data.data(), 4);
    const std::uint8_t header[] = {0x00, 0xA4, 0x00, 0x00};
    std::memcpy(r.data.data() + 4, header, sizeof(header));
    IpcStoreLe32(r.data.data() + 264, 256);
    return r;
}

TEST(Dispatcher, SuspensionPassesOnlyCommandsOfItsHolder)
{
    Server s(2);
    const IpcRequest command = HeaderOnlyCommand();
    ASSERT_EQ(Call(s.app, 1, FN_INITIALIZE).rv, CKR_OK);
    // Slots 0 and 1 share reader 0, so suspending through slot 1 also stops token requests on slot
    // 0. Slots 2 and 3 belong to reader 1 and go on working.
    ASSERT_EQ(Call(s.app, 1, FN_SUSPEND, 1).rv, CKR_OK);
    EXPECT_TRUE(s.app.IsSuspended(0));
    EXPECT_FALSE(s.app.IsSuspended(2));
    // Even the holder gets no token request through while its suspension lasts; only its raw
    // commands pass.
    EXPECT_EQ(Call(s.app, 1, FN_GETTOKENINFO, 0).rv, CKR_FUNCTION_FAILED);
    EXPECT_EQ(Call(s.app, 2, FN_GETTOKENINFO, 1).rv, CKR_FUNCTION_FAILED);
    EXPECT_EQ(Call(s.app, 1, FN_GETTOKENINFO, 2).rv, CKR_TOKEN_NOT_PRESENT); // the other reader works
    // The holder's raw command reaches the handler (no card driver: 5).
    EXPECT_EQ(Call(s.app, 1, FN_SENDCOMMAND, 0, &command).rv, CKR_GENERAL_ERROR);
    // Nobody else continues it, and another connection's command waits.
    EXPECT_EQ(Call(s.app, 2, FN_CONTINUE, 0).rv, CKR_FUNCTION_FAILED);
    // Runs on its own thread because the call is expected to block until the holder continues.
    auto other = std::async(std::launch::async, [&] { return Call(s.app, 2, FN_SENDCOMMAND, 0, &command).rv; });
    EXPECT_EQ(other.wait_for(300ms), std::future_status::timeout);
    // Continued on another thread than the one that suspended.
    std::thread([&] { EXPECT_EQ(Call(s.app, 1, FN_CONTINUE, 0).rv, CKR_OK); }).join();
    // Once the reader is continued, the waiting command goes ahead and ends like the holder's own,
    // with the answer for a missing card driver.
    ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(other.get(), CKR_GENERAL_ERROR);
    EXPECT_FALSE(s.app.IsSuspended(0));
    EXPECT_EQ(Call(s.app, 1, FN_CONTINUE, 0).rv, CKR_FUNCTION_FAILED); // not suspended
    // Slot 4 would be reader 4 / 2 = 2, and only readers 0 and 1 exist.
    EXPECT_EQ(Call(s.app, 1, FN_SUSPEND, 4).rv, CKR_FUNCTION_FAILED);  // no such reader
    // Reader-level codes are refused to callers that do not administer the machine.
    EXPECT_EQ(Call(s.app, 3, FN_SUSPEND, 0, nullptr, false).rv, CKR_FUNCTION_FAILED);
    EXPECT_FALSE(s.app.IsSuspended(0));
}

TEST(Dispatcher, TheLastFinalizeAndAGoneHolderEndASuspension)
{
    Server s(1);
    ASSERT_EQ(Call(s.app, 1, FN_INITIALIZE).rv, CKR_OK);
    ASSERT_EQ(Call(s.app, 1, FN_SUSPEND, 0).rv, CKR_OK);
    // The limit of 5 s on a separate thread turns a finalize that waits for its own suspension
    // into a reported failure.
    auto finalize = std::async(std::launch::async, [&] { return Call(s.app, 1, FN_FINALIZE).rv; });
    ASSERT_EQ(finalize.wait_for(5s), std::future_status::ready) << "FN_FINALIZE waits for the suspension";
    EXPECT_EQ(finalize.get(), CKR_OK);
    EXPECT_FALSE(s.app.IsSuspended(0));

    // The count is back at 0 here, so connection 7 starts afresh and is the only one initialised.
    ASSERT_EQ(Call(s.app, 7, FN_INITIALIZE).rv, CKR_OK);
    ASSERT_EQ(Call(s.app, 7, FN_SUSPEND, 0).rv, CKR_OK);
    // Connection 8 has to wait behind the suspension. Only the end of its wait matters, so its
    // return code is not checked.
    auto waiting = std::async(std::launch::async, [&] { return Call(s.app, 8, FN_SENDCOMMAND, 0).rv; });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    // Closing the holder's connection drops both its suspension and its initialisation, which lets
    // connection 8 proceed and brings the count to 0.
    s.app.ConnectionClosed(7);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(s.app.IsSuspended(0));
    EXPECT_EQ(s.app.InitCount(), 0u);
}

TEST(Dispatcher, LengthsPastTheirFieldsAreRefused)
{
    Server s(1);
    ASSERT_EQ(Call(s.app, 1, FN_INITIALIZE).rv, CKR_OK);
    struct Case {
        std::uint32_t commandLength, responseRoom;
        CK_RV expected;
    };
    // A response room of 256 is accepted and 257 is refused, as is a command length of 257. The
    // huge values would turn negative if they were handled as signed 32-bit numbers.
    const Case cases[] = {
        {5, 256, CKR_GENERAL_ERROR}, // in range: no card driver
        {257, 256, CKR_ARGUMENTS_BAD},
        {0xFFFFFFFF, 10, CKR_ARGUMENTS_BAD},
        {5, 257, CKR_ARGUMENTS_BAD},
        {5, 0x80000000, CKR_ARGUMENTS_BAD},
    };
    for (const Case& c : cases) {
        IpcRequest in;
        // No command bytes are filled in, because the refusals depend on the two lengths alone.
        IpcStoreLe32(in.data.data(), c.commandLength);
        IpcStoreLe32(in.data.data() + 264, c.responseRoom);
        EXPECT_EQ(Call(s.app, 1, FN_SENDCOMMAND, 0, &in).rv, c.expected) << c.commandLength << " " << c.responseRoom;
    }
}

TEST(Dispatcher, CallsAfterShutdownBeganAreRefused)
{
    Server s(2);
    ASSERT_EQ(Call(s.app, 1, FN_INITIALIZE).rv, CKR_OK);
    ASSERT_EQ(Call(s.app, 1, FN_SUSPEND, 0).rv, CKR_OK);
    // A shutdown that cannot finish within its limit ends the process, so a suspension that held
    // it up would end this test run as well.
    s.app.SetShutdownWait(2000ms);
    s.app.Terminate(); // a suspension does not hold the shutdown up
    EXPECT_EQ(Call(s.app, 1, FN_GETSLOTLIST).rv, CKR_GENERAL_ERROR);
    EXPECT_EQ(Call(s.app, 1, FN_INITIALIZE).rv, CKR_GENERAL_ERROR);
    EXPECT_EQ(s.app.ReaderCount(), 0u);
    // EnterCall is the gate for new calls and must stay shut once Terminate has run.
    EXPECT_FALSE(s.app.EnterCall());
}

namespace {
// Child: a call that never ends holds the shutdown up; the process must end
// with a failure code, not 0.
suite::test::ChildRegistrar stuckShutdown("stuck-shutdown", [](const std::vector<std::string>&) {
    FakeDiscovery discovery;
    CApplicationHandler app(2, 0, discovery);
    // This call is never left again, so Terminate waits out its 300 ms and then ends the process
    // itself.
    app.EnterCall();
    app.SetShutdownWait(300ms);
    app.Terminate();
    return 0; // not reached
});
} // namespace

TEST(Dispatcher, AShutdownThatCannotFinishEndsWithAFailureCode)
{
    platform::ChildProcess child;
    ASSERT_TRUE(child.Start(suite::test::SelfPath(), {"--child=stuck-shutdown"}));
    // Starts at the value that fails the check below, so only a real failure code from the child
    // can pass.
    int code = 0;
    ASSERT_TRUE(child.Wait(30000, code));
    EXPECT_NE(code, 0);
}

// An exception inside a request (a huge count, a failed allocation) does not
// leave the dispatcher: the client gets CKR_HOST_MEMORY or CKR_GENERAL_ERROR
// and the reader's lock is free for the next request.
TEST(Dispatcher, ExceptionsInARequestBecomeAnAnswerAndFreeTheReader)
{
    Server s(1);
    s.discovery.createThrows = true;
    // The second FN_INITIALIZE succeeds, so the one that failed left no state behind that blocks a
    // new try.
    EXPECT_EQ(Call(s.app, 1, FN_INITIALIZE).rv, CKR_HOST_MEMORY);
    s.discovery.createThrows = false;
    EXPECT_EQ(Call(s.app, 1, FN_INITIALIZE).rv, CKR_OK);
    s.cards[0]->throws = true;
    EXPECT_EQ(Call(s.app, 1, FN_GETTOKENINFO, 0).rv, CKR_GENERAL_ERROR);
    s.cards[0]->throws = false;
    // Asked from another thread, because a lock that its owner may take again would not show up as
    // left taken on this one.
    auto next = std::async(std::launch::async, [&] { return Call(s.app, 2, FN_GETTOKENINFO, 0).rv; });
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready) << "the reader's lock was left taken";
    // The usual answer for an empty reader shows that the request got all the way through.
    EXPECT_EQ(next.get(), CKR_TOKEN_NOT_PRESENT);
}

// A reader whose request does not end (a card that does not answer holds its
// lock) holds up its own requests only: the last FN_FINALIZE waits for it,
// but the slot list, the slot information and the other reader answer at once.
TEST(Dispatcher, RequestsThatNeedNoReaderDoNotWaitBehindABusyReader)
{
    Server s(2);
    ASSERT_EQ(Call(s.app, 1, FN_INITIALIZE).rv, CKR_OK);
    std::promise<void> taken, release;
    std::thread hung([&] {
        // The thread that takes the reader's lock also gives it back, and keeps it until the test
        // fulfils the release promise.
        CHandlerSC* handler = s.app.Handler(0);
        handler->Lock(true);
        taken.set_value();
        release.get_future().wait();
        handler->Unlock();
    });
    // Without this wait the finalize could run before the lock is taken and would not be held up.
    taken.get_future().wait();
    auto finalize = std::async(std::launch::async, [&] { return Call(s.app, 1, FN_FINALIZE).rv; });
    EXPECT_EQ(finalize.wait_for(200ms), std::future_status::timeout);
    // Slots 0 and 3 cover slot information for the busy reader and the idle one; slot 2 is a token
    // request on the idle reader. They start while the finalize is still stuck.
    auto quick = std::async(std::launch::async, [&] {
        return std::vector<CK_RV>{Call(s.app, 2, FN_GETSLOTLIST).rv, Call(s.app, 2, FN_GETSLOTINFO, 0).rv,
                                  Call(s.app, 2, FN_GETSLOTINFO, 3).rv, Call(s.app, 2, FN_GETTOKENINFO, 2).rv};
    });
    // The result is kept and asserted only after the release and the join: returning earlier would
    // destroy a joinable std::thread and end the process.
    bool answered = quick.wait_for(1s) == std::future_status::ready;
    release.set_value();
    hung.join();
    ASSERT_TRUE(answered) << "a request that needs no reader waited behind the busy reader";
    EXPECT_EQ(quick.get(), (std::vector<CK_RV>{CKR_OK, CKR_OK, CKR_OK, CKR_TOKEN_NOT_PRESENT}));
    EXPECT_EQ(finalize.get(), CKR_OK);
}
