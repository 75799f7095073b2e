// The smart-card token through the library's exports, against the test card
// server: the card-server slots beside slot 1000, presence, log-in and random
// bytes, card removal and insertion events, a server that starts late, many
// events at once and signals slept through.
#include <atomic>
#include <cstring>
#include <string>

#include "CardServerFixture.h"
#include "pkcs11/CryptoBox.h"
#include "pkcs11/Entry.h"
#include "pkcs11/TokenPSC.h"

namespace {

using card_test::CardServerTest;
using card_test::Eventually;
using card_test::InjectUntil;
using card_test::kEventWait;
using card_test::Slots;

bool Has(const std::vector<CK_SLOT_ID>& ids, CK_SLOT_ID id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST_F(CardServerTest, CardServerSlotsStandBesideTheCryptoTokenWithTheirPresence)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    const auto all = Slots(CK_FALSE);
    EXPECT_TRUE(Has(all, 0) && Has(all, 1) && Has(all, kCryptoTokenSlotId));
    const auto present = Slots(CK_TRUE);
    EXPECT_TRUE(Has(present, 0));
    EXPECT_FALSE(Has(present, 1));

    CK_SLOT_INFO slot{};
    ASSERT_EQ(C_GetSlotInfo(1, &slot), CKR_OK);
    // Slot descriptions and token labels are fixed-width and blank-padded with no terminating
    // null, so only a counted prefix is compared: 13 characters here, 11 for "Test Card 0" below.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(slot.slotDescription), 13), "Test Reader 1");
    EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, 0u);
    CK_TOKEN_INFO token{};
    ASSERT_EQ(C_GetTokenInfo(0, &token), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(token.label), 11), "Test Card 0");
    EXPECT_NE(token.flags & CKF_TOKEN_INITIALIZED, 0u);
    EXPECT_EQ(token.ulMaxPinLen, 8u);
    EXPECT_EQ(C_GetTokenInfo(1, &token), CKR_TOKEN_NOT_PRESENT);

    CK_ULONG n = 0;
    // A null list asks for the count alone.
    ASSERT_EQ(C_GetMechanismList(0, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 4u);
}

TEST_F(CardServerTest, LogInAndRandomBytesGoToTheCard)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_UTF8CHAR wrong[] = "9999";
    EXPECT_EQ(C_Login(session, CKU_USER, wrong, 4), CKR_PIN_INCORRECT);
    CK_UTF8CHAR pin[] = "1234";
    // The refused log-in above is dropped from the log, so exactly one FN_LOGIN must follow.
    server.ClearLog();
    ASSERT_EQ(C_Login(session, CKU_USER, pin, 4), CKR_OK);
    auto logins = server.Calls(FN_LOGIN);
    ASSERT_EQ(logins.size(), 1u);
    // Checks the request as the server received it: the PIN length is a little-endian 32-bit word,
    // and the PIN bytes stand at their own offset in the same area.
    EXPECT_EQ(IpcLoadLe32(logins[0].area.data() + ipc::Login::kPinLength), 4u);
    EXPECT_EQ(std::memcmp(logins[0].area.data() + ipc::Login::kPin, "1234", 4), 0);
    CK_SESSION_INFO info{};
    ASSERT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);

    // One byte more than the largest request that succeeds, so that the refused call for 4097
    // bytes still names a buffer of its full size.
    CK_BYTE random[4097] = {};
    ASSERT_EQ(C_GenerateRandom(session, random, 64), CKR_OK);
    EXPECT_EQ(random[0], 1);
    // The expected bytes follow index * 7 + 1, cut to eight bits: index 0 gives 1, and index 63
    // gives 442 - 256 = 186. This shows that the bytes are the server's own and arrive in order.
    EXPECT_EQ(random[63], static_cast<CK_BYTE>(63 * 7 + 1));
    EXPECT_EQ(C_GenerateRandom(session, random, 4096), CKR_OK);
    EXPECT_EQ(C_GenerateRandom(session, random, 4097), CKR_DEVICE_ERROR);

    // A 30-byte security officer's PIN never leaves the library.
    // (the export reports a PIN length out of range as an incorrect PIN).
    CK_UTF8CHAR longPin[31] = "123456789012345678901234567890";
    // PKCS #11 refuses one user type while another is logged in, so the user must be logged out
    // first for the result to depend on the PIN's length.
    C_Logout(session);
    server.ClearLog();
    EXPECT_EQ(C_Login(session, CKU_SO, longPin, 30), CKR_PIN_INCORRECT);
    EXPECT_TRUE(server.Calls(FN_LOGIN).empty());
    EXPECT_EQ(C_CloseSession(session), CKR_OK);
}

TEST_F(CardServerTest, InitTokenIsRefusedWhileSessionsAreOpen)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_UTF8CHAR so[] = "87654321";
    // PKCS #11 takes the label as 32 blank-padded characters without a terminating null.
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    EXPECT_EQ(C_InitToken(0, so, 8, label), CKR_SESSION_EXISTS);
    // The refusal comes before any request, so the server never hears of the attempt.
    EXPECT_TRUE(server.Calls(FN_INITTOKEN).empty());
}

// What the last callback was given. The fields are atomic because the library may call Notify on a
// thread of its own while the test thread polls them.
struct Heard {
    std::atomic<int> calls{0};
    std::atomic<CK_SESSION_HANDLE> session{0};
    std::atomic<CK_NOTIFICATION> event{0};
    std::atomic<void*> application{nullptr};
};
Heard g_heard;

CK_RV Notify(CK_SESSION_HANDLE session, CK_NOTIFICATION event, CK_VOID_PTR application)
{
    g_heard.session = session;
    g_heard.event = event;
    g_heard.application = application;
    // Counted last, so that a test which sees calls above zero also finds the other three fields
    // already stored.
    ++g_heard.calls;
    return CKR_OK;
}

TEST_F(CardServerTest, RemovalClosesBothSessionsAndNotifiesOnceThenInsertionBringsTheTokenBack)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    g_heard.calls = 0;
    int application = 0;
    CK_SESSION_HANDLE withNotify = 0, without = 0;
    ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, &application, Notify, &withNotify), CKR_OK);
    ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &without), CKR_OK);
    CK_SLOT_ID slot = 99;
    // Empties the queue of pending slot events, so that the one read after the removal can only
    // stem from the removal.
    while (C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
    }

    // The card's state changes before the event is sent, so a query to the server prompted by the
    // event already finds the card gone.
    server.SetCard(0, false);
    ASSERT_TRUE(InjectUntil(server, SLOT_EVENT_CARD_REMOVED, 0, [] { return g_heard.calls.load() > 0; }));
    // The wait above ends with the first callback; this pause gives an unwanted second one time to
    // show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_heard.calls.load(), 1);
    EXPECT_EQ(g_heard.session.load(), withNotify);
    EXPECT_EQ(g_heard.event.load(), 2u);
    EXPECT_EQ(g_heard.application.load(), &application);
    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(withNotify, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_GetSessionInfo(without, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_FALSE(Has(Slots(CK_TRUE), 0));
    ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 0u);

    server.SetCard(0, true);
    ASSERT_TRUE(InjectUntil(server, SLOT_EVENT_CARD_INSERTED, 0, [] { return Has(Slots(CK_TRUE), 0); }));
    // Blocks until an event is there, and takes the insertion's event off the queue so that the
    // last check below starts from an empty one.
    ASSERT_EQ(C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 0u);
    // A second insertion of a present card changes nothing.
    server.Inject(SLOT_EVENT_CARD_INSERTED, 0);
    // The absence of an event cannot be polled for, so the event gets a fixed time to be handled.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

TEST_F(CardServerTest, ReadersComeAndGoWithTheirEvents)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    server.SetReaders(3);
    ASSERT_TRUE(InjectUntil(server, SLOT_EVENT_READER_INSERTED, 2, [] { return Has(Slots(CK_FALSE), 2); }));
    // The server's reader count stays at three, so slot 1 leaves the list on the strength of the
    // event alone.
    ASSERT_TRUE(InjectUntil(server, SLOT_EVENT_READER_REMOVED, 1, [] { return !Has(Slots(CK_FALSE), 1); }));
    EXPECT_TRUE(Has(Slots(CK_FALSE), 0));
}

class LateServerTest : public CardServerTest {
protected:
    // gtest runs the constructor before SetUp, so the flag is already cleared there; the test
    // starts the server itself.
    LateServerTest() { startServer = false; }
};

TEST_F(LateServerTest, TheLibraryWorksWithoutTheServerAndAttachesItWhenItAppears)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // Compares the whole list: without a server there are no card slots at all, yet initialising
    // succeeds.
    EXPECT_EQ(Slots(CK_FALSE), std::vector<CK_SLOT_ID>{kCryptoTokenSlotId});
    CK_TOKEN_INFO token{};
    EXPECT_EQ(C_GetTokenInfo(kCryptoTokenSlotId, &token), CKR_OK);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(Eventually([] { return Has(Slots(CK_FALSE), 0) && Has(Slots(CK_FALSE), 1); }));
    EXPECT_TRUE(Has(Slots(CK_TRUE), 0));
}

TEST_F(CardServerTest, SeventeenEventsAtOnceAreEachHandled)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // The connection is dereferenced on the next line, so it must exist first.
    ASSERT_TRUE(Eventually([] { return kesto::Connection() != nullptr; }));
    const std::size_t before = kesto::Connection()->EventThreadsStarted();
    server.ClearLog();
    // Every event's thread waits for the API lock held here: seventeen alive at
    // once.  Events are pulsed, not latched: one the thread was not waiting for
    // is sent again.
    ApiLock();
    auto started = [&] { return kesto::Connection()->EventThreadsStarted() - before; };
    // Bounds the loop, so that too few threads end in a failed check instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + kEventWait;
    while (started() < 17 && std::chrono::steady_clock::now() < deadline) {
        server.Inject(SLOT_EVENT_CARD_INSERTED, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // Read while the lock is still held, so none of these threads can have got past it. No ASSERT
    // may stand between ApiLock and ApiUnlock: its early return would leave the lock held.
    const std::size_t alive = started();
    ApiUnlock();
    EXPECT_GE(alive, 17u);
    // Each asked the server whether a card came (the token is absent, so each asks).
    EXPECT_TRUE(Eventually([&] { return server.Calls(FN_GETTOKENINFO).size() >= alive; }));
}

TEST_F(CardServerTest, SignalsSleptThroughRefreshEveryCardSlot)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows events keep no count of their signals";
#endif
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // Slot 0 must be seen as present first, or its absence at the end would prove nothing.
    ASSERT_TRUE(Has(Slots(CK_TRUE), 0));
    ASSERT_TRUE(Eventually([] { return kesto::Connection() != nullptr; }));
    // Slot 0's card goes without its own event; only the burst of other
    // signals tells the thread that it missed some.  The thread is held off
    // while they are sent: paced like this, or on a loaded machine, it would
    // otherwise wake for each one and never miss any.
    server.SetCard(0, false);
    kesto::Connection()->HoldLooks();
    for (int i = 0; i < 50; ++i) {
        // The signal is of another kind and names no slot, so slot 0 can only disappear through a
        // refresh of the card slots.
        server.PulseOnly(SLOT_EVENT_READER_INSERTED);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kesto::Connection()->ReleaseLooks();
    EXPECT_TRUE(Eventually([] { return !Has(Slots(CK_TRUE), 0); }));
}

TEST_F(CardServerTest, AFindReplyClaimingMoreHandlesThanWantedGivesOnlyTheCopiedOnes)
{
    server.Script(FN_FINDOBJECTS, [](IpcRequest& r) {
        CDataArea area(r.data);
        // Request and reply share the count word, so the wanted number is read before the script
        // overwrites it with 300.
        const std::uint32_t wanted = area.Word(ipc::FindObjects::kCount);
        for (std::uint32_t i = 0; i < wanted; ++i)
            area.PutWord(ipc::FindObjects::kHandles + 4 * i, 0x10001 + i);
        // Only the wanted handles were written, so those beyond them in the claimed 300 have no
        // value from this script.
        area.PutWord(ipc::FindObjects::kCount, 300);
        r.result = 0;
    });
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    // Room for all 300 claimed handles, so the caller's buffer is not what limits the result to
    // 200.
    CK_OBJECT_HANDLE found[300] = {};
    CK_ULONG count = 0;
    ASSERT_EQ(C_FindObjects(session, found, 300, &count), CKR_OK);
    EXPECT_EQ(count, 200u);
    // The last copied handle: index 199 lies 796 bytes into the handles and holds 0x10001 + 199 =
    // 0x100C8.
    EXPECT_EQ(found[199], 0x10001u + 199);
    C_FindObjectsFinal(session);
    auto finds = server.Calls(FN_FINDOBJECTS);
    ASSERT_FALSE(finds.empty());
    // The log keeps the count as it was requested: 200, although the caller asked for 300 and the
    // reply claimed 300.
    EXPECT_EQ(IpcLoadLe32(finds.back().area.data() + ipc::FindObjects::kCount), 200u);
}

} // namespace
