// The request handler under concurrent requests: raw commands from several
// connections, token requests, the supervisor's card checks and the cache
// fill all meet one reader, one request at a time.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/cards/Card.h"
#include "server/core/ApplicationHandler.h"
#include "server/core/HandlerSC.h"
#include "server/core/ReaderDiscovery.h"
#include "tests/support/SimDiscovery.h"
#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimReader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One PC/SC reader named "Sim Reader"; each reader made holds a fresh ISO card.
struct SimDiscovery final : suite::test::SimDiscovery<> {
    SimDiscovery() { cardPerReader = [] { return suite::test::SimCardFromFixture(); }; }
};

// The data area is laid out by hand: command length at 0, command from 4, answer length at 264,
// answer from 268, status word at 524. The command therefore has to fit in the 260 bytes before
// 264. An empty command, as the token requests pass, leaves its length zero. On any result but
// CKR_OK the caller's response stays as it was.
CK_RV Dispatch(CApplicationHandler& app, std::uint64_t connection, std::uint32_t function, std::uint32_t slot,
               const Bytes& apdu, Bytes* response = nullptr)
{
    std::array<std::uint8_t, kIpcDataSize> bytes{};
    CDataArea area(std::span<std::uint8_t, kIpcDataSize>(bytes.data(), kIpcDataSize));
    area.PutWord(0, static_cast<std::uint32_t>(apdu.size()));
    std::copy(apdu.begin(), apdu.end(), bytes.begin() + 4);
    // The word at 264 goes in as the room for the answer, 256 bytes, which exactly fills 268 to
    // 523 below the status word. It comes back as the length received.
    area.PutWord(264, 256);
    RequestCaller caller;
    caller.connection = connection;
    CK_RV rv = app.Dispatch(caller, function, slot, area, 0);
    if (response && rv == CKR_OK) {
        std::uint32_t n = IpcLoadLe32(bytes.data() + 264);
        response->assign(bytes.begin() + 268, bytes.begin() + 268 + n);
        // The status word lies low byte first, so its bytes are swapped to give the order a card
        // sends. A READ of five bytes thus becomes seven, ending in 90 00.
        response->push_back(bytes[525]);
        response->push_back(bytes[524]);
    }
    return rv;
}

TEST(HandlerThreads, RequestsChecksAndTheCacheFillTakeTurns)
{
    // This path is a static setting of CCard and would outlast the test, so the last line clears
    // it again.
    CCard::SetCardDefinitionFile((suite::test::ScratchDir("handler-threads") + "/smartcard.def").c_str());
    SimDiscovery discovery;
    CApplicationHandler app(2, 0, discovery);
    ASSERT_EQ(app.SearchPCSCReaders(), CKR_OK);
    ASSERT_EQ(app.Initialize(1), CKR_OK);
    CHandlerSC* handler = app.Handler(0);
    ASSERT_NE(handler, nullptr);
    // The first token request identifies the card.
    EXPECT_EQ(Dispatch(app, 1, FN_GETTOKENINFO, 0, {}), CKR_OK);
    ASSERT_NE(handler->Card(), nullptr);

    // SELECT by path, 5015 then 5031, asking for no answer data; the READ below takes five bytes
    // from offset 0 of whatever file is selected.
    const Bytes select = {0x00, 0xA4, 0x08, 0x0C, 0x04, 0x50, 0x15, 0x50, 0x31};
    const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x05};
    const Bytes expected = {0x30, 0x03, 0x02, 0x01, 0x01, 0x90, 0x00};
    // The threads only count failures in this atomic, and the main thread checks the total once
    // they are joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Connections 10 to 13 alternate between slots 0 and 1, which both lead to the same
        // reader. The loop variable is captured by value because it changes while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                Bytes answer;
                // Every connection selects the same file, so whichever SELECT
                // came last, the READ reads it.
                if (Dispatch(app, 10 + t, FN_SENDCOMMAND, t % 2, select) != CKR_OK)
                    ++failures;
                if (Dispatch(app, 10 + t, FN_SENDCOMMAND, t % 2, read, &answer) != CKR_OK || answer != expected)
                    ++failures;
            }
        });
    }
    // Slot 1 holds no token although the card is in the reader, and that answer must not change
    // while the other threads use slot 0.
    threads.emplace_back([&] {
        for (int i = 0; i < 40; ++i)
            if (Dispatch(app, 2, FN_GETTOKENINFO, 1, {}) != CKR_TOKEN_NOT_PRESENT)
                ++failures;
    });
    // This thread plays the supervisor. It calls the handler directly instead of through Dispatch,
    // so it takes the lock itself, and each Lock needs its Unlock even when the check fails.
    threads.emplace_back([&] {
        for (int i = 0; i < 40; ++i) {
            handler->Lock(false);
            if (handler->CheckCard() != CKR_OK)
                ++failures;
            handler->Unlock();
            handler->Lock(true);
            handler->ReadCardToCache();
            handler->Unlock();
        }
    });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    // The card is still known, so no check running between the commands took it for removed.
    EXPECT_NE(handler->Card(), nullptr);
    EXPECT_FALSE(handler->Reader()->IsLocked());
    EXPECT_EQ(app.Finalize(1), CKR_OK);
    // Finalize drops the reader but not the handler object, which is still asked here.
    EXPECT_EQ(handler->Reader(), nullptr);
    CCard::SetCardDefinitionFile(nullptr);
}

TEST(HandlerThreads, ASuspendedReaderServesOnlyItsHoldersCommands)
{
    using namespace std::chrono_literals;
    CCard::SetCardDefinitionFile((suite::test::ScratchDir("handler-suspend") + "/smartcard.def").c_str());
    SimDiscovery discovery;
    CApplicationHandler app(2, 0, discovery);
    ASSERT_EQ(app.SearchPCSCReaders(), CKR_OK);
    ASSERT_EQ(app.Initialize(1), CKR_OK);
    CHandlerSC* handler = app.Handler(0);
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(Dispatch(app, 1, FN_GETTOKENINFO, 0, {}), CKR_OK);
    ASSERT_NE(handler->Card(), nullptr);

    const Bytes select = {0x00, 0xA4, 0x08, 0x0C, 0x04, 0x50, 0x15, 0x50, 0x31};
    const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x05};
    ASSERT_EQ(Dispatch(app, 1, FN_SUSPEND, 0, {}), CKR_OK);
    // The holder's commands pass, and the reader stays taken between them.
    Bytes answer;
    // The suspension was asked for on slot 0, yet the holder's command passes on slot 1 too,
    // because both slots share the reader.
    EXPECT_EQ(Dispatch(app, 1, FN_SENDCOMMAND, 1, select), CKR_OK);
    EXPECT_TRUE(handler->Reader()->IsLocked());
    EXPECT_EQ(Dispatch(app, 1, FN_SENDCOMMAND, 0, read, &answer), CKR_OK);
    EXPECT_EQ(answer, (Bytes{0x30, 0x03, 0x02, 0x01, 0x01, 0x90, 0x00}));
    // Token requests are refused; another connection's command waits.
    EXPECT_EQ(Dispatch(app, 1, FN_GETTOKENINFO, 0, {}), CKR_FUNCTION_FAILED);
    // The launch policy matters: a deferred task would only run inside get(), and wait_for would
    // report deferred instead of timeout. Connection 2 sends no SELECT, so its READ relies on the
    // file the holder selected.
    auto other = std::async(std::launch::async, [&] {
        Bytes a;
        CK_RV rv = Dispatch(app, 2, FN_SENDCOMMAND, 0, read, &a);
        return rv == CKR_OK && a.size() == 7 ? CKR_OK : CKR_GENERAL_ERROR;
    });
    // A timeout here means the command is still waiting, neither refused nor answered, until
    // FN_CONTINUE gives the reader back.
    EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);
    ASSERT_EQ(Dispatch(app, 1, FN_CONTINUE, 0, {}), CKR_OK);
    EXPECT_EQ(other.get(), CKR_OK);
    EXPECT_FALSE(handler->Reader()->IsLocked());
    EXPECT_EQ(app.Finalize(1), CKR_OK);
    CCard::SetCardDefinitionFile(nullptr);
}

} // namespace
