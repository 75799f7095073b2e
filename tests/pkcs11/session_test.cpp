// Slots, sessions and logins: the crypto token's slot, session admission, the
// login state table, automatic logout, session-handle rotation and limits.
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestToken.h"
#include "pkcs11.h"
#include "pkcs11/SlotDescription.h"
#include <string>

namespace {

// A slot number the library does not hand out itself: the slot answers under 7 because SetUp
// plants it. The tests for unknown slots use 4711 and 99, which must stay different from it.
constexpr CK_SLOT_ID kTestSlot = 7;
constexpr CK_FLAGS kRO = CKF_SERIAL_SESSION;
// Both constants carry CKF_SERIAL_SESSION, since a request without it fails with
// CKR_SESSION_PARALLEL_NOT_SUPPORTED whatever the other flags say. They also serve as expected
// values: C_GetSessionInfo reports the flags a session was opened with.
constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// Gives each test a freshly initialized library with one planted slot whose token is steered
// through `behaviour`. Tests leave sessions open and rely on TearDown to end them with the
// library. HandlesRotateAndRunOut expects its first handle to be 1, so the handle cursor has to
// start afresh with each C_Initialize.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The library has to be up before a slot can be planted. A failed ASSERT here leaves SetUp
        // at once, and the test body is then not run.
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        PlantTestSlot(kTestSlot, behaviour);
    }
    void TearDown() override { C_Finalize(nullptr); }

    // Uses EXPECT because ASSERT needs a function returning void. If the open fails, the test goes
    // on with whatever is in `h`, which starts as 0, so later failures may only be a consequence
    // of this one.
    CK_SESSION_HANDLE Open(CK_FLAGS flags, CK_SLOT_ID slot = kTestSlot)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_STATE State(CK_SESSION_HANDLE h)
    {
        // Zeroed so that a failed call yields a defined state. That state is 0, which equals
        // CKS_RO_PUBLIC_SESSION, so only the EXPECT below tells a failure from a real read-only
        // public session.
        CK_SESSION_INFO info{};
        EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
        return info.state;
    }
    // Picks the PIN that the test token accepts for the role, so a refusal comes from the login
    // state and not from the PIN. Tests of wrong PINs or user types call C_Login directly.
    CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE user)
    {
        const char* pin = user == CKU_SO ? "87654321" : "1234";
        return C_Login(h, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), std::strlen(pin));
    }
    // LoginStateTable expects this to succeed three times with the same old PIN and logs in with
    // 1234 in between, so it counts on the test token keeping 1234 after a successful change. The
    // length 4 leaves out the terminating zero of the array.
    CK_RV SetPin(CK_SESSION_HANDLE h)
    {
        CK_UTF8CHAR oldPin[] = "1234", newPin[] = "4321";
        return C_SetPIN(h, oldPin, 4, newPin, 4);
    }
    CK_RV InitPin(CK_SESSION_HANDLE h)
    {
        CK_UTF8CHAR pin[] = "1234";
        return C_InitPIN(h, pin, 4);
    }

    // Changes made during a test take effect on the next call, as the presence tests need. As a
    // fixture member it outlives the C_Finalize in TearDown.
    TestBehaviour behaviour;
};

} // namespace

TEST_F(SessionTest, CryptoTokenSlotComesFirst)
{
    CK_ULONG count = 0;
    // A null list asks only for the number of slots, which then sizes the vector.
    ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 2u);
    std::vector<CK_SLOT_ID> slots(count);
    ASSERT_EQ(C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
    EXPECT_EQ(slots[0], kCryptoTokenSlotId);
    EXPECT_EQ(slots[1], kTestSlot);
    // Room for one of two slots: the call fails but raises `small` from 1 to 2, so a caller can
    // allocate and try again.
    CK_ULONG small = 1;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, slots.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, 2u);

    CK_SLOT_INFO slot;
    ASSERT_EQ(C_GetSlotInfo(kCryptoTokenSlotId, &slot), CKR_OK);
    EXPECT_EQ(Field(slot.slotDescription), Padded("Velquist Crypto Token Slot", 64));
    EXPECT_EQ(Field(slot.manufacturerID), Padded("Velquist", 32));
    EXPECT_EQ(slot.flags, CKF_TOKEN_PRESENT);
    EXPECT_EQ(slot.hardwareVersion.major, 3);
    EXPECT_EQ(slot.firmwareVersion.minor, 2);
    EXPECT_EQ(C_GetSlotInfo(4711, &slot), CKR_SLOT_ID_INVALID);

    CK_TOKEN_INFO token;
    ASSERT_EQ(C_GetTokenInfo(kCryptoTokenSlotId, &token), CKR_OK);
    EXPECT_EQ(Field(token.label), Padded("Crypto Token", 32));
    EXPECT_EQ(Field(token.model), Padded("Internal", 16));
    EXPECT_EQ(Field(token.serialNumber), Padded("0", 16));
    // Compared as a whole, so an extra flag fails too. CKF_LOGIN_REQUIRED and
    // CKF_USER_PIN_INITIALIZED are absent, in line with a token that refuses every login in
    // LoginErrors.
    EXPECT_EQ(token.flags, CKF_RNG | CKF_WRITE_PROTECTED | CKF_TOKEN_INITIALIZED);
    EXPECT_EQ(token.ulMaxSessionCount, 0xFFFFu);
    EXPECT_EQ(token.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);

    // The crypto token takes read-only sessions only.
    CK_SESSION_HANDLE h;
    EXPECT_EQ(C_OpenSession(kCryptoTokenSlotId, kRW, nullptr, nullptr, &h), CKR_TOKEN_WRITE_PROTECTED);
    // This request is both read/write and without the serial flag. The expected code shows that
    // the serial flag is checked before write protection.
    EXPECT_EQ(C_OpenSession(kCryptoTokenSlotId, CKF_RW_SESSION, nullptr, nullptr, &h),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);
}

TEST_F(SessionTest, PresenceFollowsTheToken)
{
    behaviour.tokenPresent = false;
    CK_SLOT_INFO slot;
    ASSERT_EQ(C_GetSlotInfo(kTestSlot, &slot), CKR_OK);
    EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, 0u);
    CK_TOKEN_INFO token;
    EXPECT_EQ(C_GetTokenInfo(kTestSlot, &token), CKR_TOKEN_NOT_PRESENT);
    CK_ULONG count = 0;
    // With CK_TRUE only slots holding a token count, which leaves the crypto token's slot. The
    // planted slot still exists and answers C_GetSlotInfo.
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    behaviour.tokenPresent = true;
    ASSERT_EQ(C_GetSlotInfo(kTestSlot, &slot), CKR_OK);
    EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
    EXPECT_EQ(C_GetTokenInfo(kTestSlot, &token), CKR_OK);
    EXPECT_EQ(token.flags & CKF_TOKEN_INITIALIZED, CKF_TOKEN_INITIALIZED);
}

TEST_F(SessionTest, MechanismListAndInfo)
{
    CK_ULONG count = 0;
    ASSERT_EQ(C_GetMechanismList(kTestSlot, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 3u);
    // Left uninitialized on purpose of the check below: with room for two of three types the call
    // fails, yet it must have filled both entries, or types[1] would not hold CKM_SHA_1.
    CK_MECHANISM_TYPE types[2];
    CK_ULONG room = 2;
    EXPECT_EQ(C_GetMechanismList(kTestSlot, types, &room), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(room, 3u);
    EXPECT_EQ(types[1], CKM_SHA_1);
    CK_MECHANISM_INFO info;
    ASSERT_EQ(C_GetMechanismInfo(kTestSlot, kTestMechanism, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 3u) << "the later record of a type wins";
    EXPECT_EQ(C_GetMechanismInfo(kTestSlot, CKM_RC5_CBC, &info), CKR_MECHANISM_INVALID);
    ASSERT_EQ(C_GetMechanismList(kCryptoTokenSlotId, nullptr, &count), CKR_OK);
}

// The login state table, row by row.
TEST_F(SessionTest, LoginStateTable)
{
    const CK_SESSION_HANDLE ro = Open(kRO);
    const CK_SESSION_HANDLE rw = Open(kRW);
    EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);

    // Public: no logout, no InitPIN; SetPIN only read/write; SO blocked by the RO session.
    EXPECT_EQ(C_Logout(ro), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(InitPin(rw), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(SetPin(ro), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(SetPin(rw), CKR_OK);
    // Two causes share this code: `ro` itself cannot carry an SO login, while `rw` is refused
    // because `ro` is open.
    EXPECT_EQ(Login(ro, CKU_SO), CKR_SESSION_READ_ONLY_EXISTS);
    EXPECT_EQ(Login(rw, CKU_SO), CKR_SESSION_READ_ONLY_EXISTS);

    // User logged in through one session: every session of the token follows.
    ASSERT_EQ(Login(ro, CKU_USER), CKR_OK);
    EXPECT_EQ(State(ro), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(State(rw), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(Login(rw, CKU_USER), CKR_USER_ALREADY_LOGGED_IN);
    // Here the order of the checks shows. A read-only session is refused for its own mode first;
    // on `rw` the logged-in user is noticed before the open read-only session, so the code differs
    // from the one in the public state.
    EXPECT_EQ(Login(ro, CKU_SO), CKR_SESSION_READ_ONLY_EXISTS);
    EXPECT_EQ(Login(rw, CKU_SO), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    // InitPIN belongs to the security officer, so a logged-in user counts as not logged in.
    EXPECT_EQ(InitPin(rw), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(SetPin(ro), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(SetPin(rw), CKR_OK);
    ASSERT_EQ(C_Logout(ro), CKR_OK);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);

    // The security officer once the read-only session is gone.
    ASSERT_EQ(C_CloseSession(ro), CKR_OK);
    ASSERT_EQ(Login(rw, CKU_SO), CKR_OK);
    EXPECT_EQ(State(rw), CKS_RW_SO_FUNCTIONS);
    EXPECT_EQ(Login(rw, CKU_SO), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(Login(rw, CKU_USER), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    EXPECT_EQ(InitPin(rw), CKR_OK);
    EXPECT_EQ(SetPin(rw), CKR_OK);
    CK_SESSION_HANDLE refused;
    // The reverse of the rule above: while the officer is logged in, no read-only session may be
    // opened. A read/write one may, and it joins the login at once.
    EXPECT_EQ(C_OpenSession(kTestSlot, kRO, nullptr, nullptr, &refused), CKR_SESSION_READ_WRITE_SO_EXISTS);
    const CK_SESSION_HANDLE rw2 = Open(kRW);
    EXPECT_EQ(State(rw2), CKS_RW_SO_FUNCTIONS);
    // Logging out through `rw2` ends the login for the whole token, so `rw` has nothing left to
    // log out.
    EXPECT_EQ(C_Logout(rw2), CKR_OK);
    EXPECT_EQ(C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(SessionTest, LoginErrors)
{
    const CK_SESSION_HANDLE rw = Open(kRW);
    CK_UTF8CHAR shortPin[] = "123";
    CK_UTF8CHAR wrong[] = "9999";
    EXPECT_EQ(C_Login(rw, CKU_USER, shortPin, 3), CKR_PIN_INCORRECT) << "length out of range";
    EXPECT_EQ(C_Login(rw, CKU_USER, wrong, 4), CKR_PIN_INCORRECT);
    EXPECT_EQ(C_Login(rw, 7, wrong, 4), CKR_USER_TYPE_INVALID);
    EXPECT_EQ(C_Login(rw, CKU_USER, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_Login(rw + 100, CKU_USER, wrong, 4), CKR_SESSION_HANDLE_INVALID);
    // The crypto token has no users.
    const CK_SESSION_HANDLE crypto = Open(kRO, kCryptoTokenSlotId);
    // The two roles are refused with different codes on this slot, so both are pinned down.
    EXPECT_EQ(C_Login(crypto, CKU_USER, wrong, 4), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_Login(crypto, CKU_SO, wrong, 4), CKR_USER_TYPE_INVALID);
}

TEST_F(SessionTest, ClosingTheLastLoggedInSessionLogsOut)
{
    const CK_SESSION_HANDLE a = Open(kRW);
    const CK_SESSION_HANDLE b = Open(kRW);
    ASSERT_EQ(Login(a, CKU_USER), CKR_OK);
    ASSERT_EQ(C_CloseSession(a), CKR_OK);
    EXPECT_EQ(State(b), CKS_RW_USER_FUNCTIONS) << "one session of the slot is still open";
    ASSERT_EQ(C_CloseSession(b), CKR_OK);
    const CK_SESSION_HANDLE c = Open(kRW);
    EXPECT_EQ(State(c), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(C_CloseSession(c), CKR_OK);
    EXPECT_EQ(C_CloseSession(c), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(SessionTest, SessionInfoAndCloseAll)
{
    const CK_SESSION_HANDLE a = Open(kRW);
    CK_SESSION_INFO info;
    ASSERT_EQ(C_GetSessionInfo(a, &info), CKR_OK);
    EXPECT_EQ(info.slotID, kTestSlot);
    EXPECT_EQ(info.flags, kRW);
    EXPECT_EQ(info.ulDeviceError, 0u);
    behaviour.tokenPresent = false;
    // The handle is still known while its token is away, hence CKR_SESSION_CLOSED. Once
    // C_CloseAllSessions has removed the session, the same query gives CKR_SESSION_HANDLE_INVALID.
    EXPECT_EQ(C_GetSessionInfo(a, &info), CKR_SESSION_CLOSED);
    EXPECT_EQ(C_CloseAllSessions(kTestSlot), CKR_TOKEN_NOT_PRESENT);
    // The sessions went all the same: none keeps a slot that may go.
    EXPECT_EQ(C_GetSessionInfo(a, &info), CKR_SESSION_HANDLE_INVALID);
    behaviour.tokenPresent = true;
    const CK_SESSION_HANDLE b = Open(kRO);
    EXPECT_EQ(C_CloseAllSessions(kTestSlot), CKR_OK);
    EXPECT_EQ(C_GetSessionInfo(b, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_CloseAllSessions(99), CKR_SLOT_ID_INVALID);
}

TEST_F(SessionTest, HandlesRotateAndRunOut)
{
    const CK_SESSION_HANDLE first = Open(kRO);
    EXPECT_EQ(first, 1u);
    ASSERT_EQ(C_CloseSession(first), CKR_OK);
    // This session stays open and is not put in `open`, which is why the count below adds one.
    EXPECT_EQ(Open(kRO), 2u) << "a closed handle comes back only when the cursor reaches it";
    // Fill every handle up to 0xFFFE; the next session is refused.
    std::vector<CK_SESSION_HANDLE> open;
    CK_SESSION_HANDLE h = 0;
    CK_RV rv;
    while ((rv = C_OpenSession(kTestSlot, kRO, nullptr, nullptr, &h)) == CKR_OK)
        open.push_back(h);
    EXPECT_EQ(rv, CKR_SESSION_COUNT);
    // The loop receives 3 to 0xFFFE, which is 65532 handles, and then 1 after the wrap: 65533.
    // Handle 2 makes it 65534, or 0xFFFE, so every handle is in use.
    EXPECT_EQ(open.size() + 1, static_cast<std::size_t>(kLastSessionHandle));
    EXPECT_EQ(open.back(), 1u) << "the cursor wrapped after 0xFFFE";
    for (CK_SESSION_HANDLE handle : open)
        EXPECT_EQ(handle == 0 || handle == 0xFFFF, false);
    // With all handles taken, 100 becomes the only free one, and the cursor has to pass over the
    // used ones to find it.
    ASSERT_EQ(C_CloseSession(100), CKR_OK);
    EXPECT_EQ(Open(kRO), 100u);
}

TEST_F(SessionTest, WaitForSlotEvent)
{
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    ASSERT_EQ(LibraryObject()->SignalSlotEvent(kTestSlot), CKR_OK);
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, kTestSlot);
    // The event was consumed by the call before, so one signal is reported once.
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    // A blocked wait ends with the library.
    std::thread waiter([] {
        CK_SLOT_ID s;
        EXPECT_EQ(C_WaitForSlotEvent(0, &s, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    });
    // Gives the waiter time to block, so that C_Finalize has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    // Joined before the library is initialized again; a waiter still on its way could otherwise
    // block in the new instance with nothing to wake it.
    waiter.join();
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
}

TEST(SlotDescription, LongPathsKeepTheirEnds)
{
    // Paths that fit in 64 characters stay whole; longer ones keep their root and end. The last
    // case has 84 characters and no separator at which a tail could start, so only the dots
    // remain.
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {"C:\\short\\token.p12", "C:\\short\\token.p12"},
        // 70 characters: drive, "...", and the tail from its first backslash.
        {"C:\\Documents and Settings\\Administrator\\Application Data\\tok\\alice.p12",
         "C:\\...\\Administrator\\Application Data\\tok\\alice.p12"},
        {"/home/someone/a/rather/long/folder/name/for/the/tokens/of/today/bob.pse", "/...\\"},
        {std::string(80, 'x') + ".pse", "..."},
    };
    // The Unix path has no backslash: the tail starts at its first slash.
    cases[2].expected = "/.../a/rather/long/folder/name/for/the/tokens/of/today/bob.pse";
    // Worked out from the path: "/..." takes 4 of the 64 characters and leaves 60 for the tail.
    // The path has 71, so its last 60 begin with "ne/a/rather"; the first slash is at offset 2,
    // and the result is "/.../a/rather" and so on, 62 characters long.
    cases[2].expected = "/..." + cases[2]
                                     .path.substr(cases[2].path.size() - 60)
                                     .substr(cases[2].path.substr(cases[2].path.size() - 60).find('/'));
    for (const Case& c : cases) {
        // Not cleared beforehand: the function must fill all 64 bytes, padding with blanks,
        // because the comparison covers the whole field.
        CK_UTF8CHAR description[64];
        ShortenSlotDescription(c.path.c_str(), description, sizeof(description));
        EXPECT_EQ(Field(description), Padded(c.expected.c_str(), 64)) << c.path;
    }
}

TEST_F(SessionTest, ReaderRemovalClosesItsSessions)
{
    const CK_SESSION_HANDLE a = Open(kRW);
    const CK_SESSION_HANDLE b = Open(kRO);
    // A call that is still using a session when the reader goes keeps it alive.
    SessionRef inUse = LibraryObject()->GetSession(b);
    CK_SLOT_ID reported = 0;
    // `reported` is written by the waiter and read only after the join, which orders the two.
    std::thread waiter([&] { EXPECT_EQ(C_WaitForSlotEvent(0, &reported, nullptr), CKR_OK); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(LibraryObject()->UpdateSmartCardConfig(kTestSlot, false), CKR_OK);
    waiter.join();
    EXPECT_EQ(reported, kTestSlot);
    CK_SESSION_INFO info;
    // Removing the reader drops sessions and slot together, so the handles are unknown at once,
    // unlike a missing token, which first gives CKR_SESSION_CLOSED.
    EXPECT_EQ(C_GetSessionInfo(a, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_GetSessionInfo(b, &info), CKR_SESSION_HANDLE_INVALID);
    CK_SLOT_INFO slot;
    EXPECT_EQ(C_GetSlotInfo(kTestSlot, &slot), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(inUse->SlotId(), kTestSlot);
    EXPECT_EQ(inUse->GetInfo(&info), CKR_OK) << "its slot and token live as long as the call";
    // Gives up the held session before TearDown finalizes the library.
    inUse.reset();
    // Without the card-server client no reader can be added.
    EXPECT_NE(LibraryObject()->UpdateSmartCardConfig(0, true), CKR_OK);
}
