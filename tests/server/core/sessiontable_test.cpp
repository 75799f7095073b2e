// The session table: handles, login states, and the PIN cache with its use
// limits, owners and wiping.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "server/core/SessionTable.h"

namespace {

// Four characters without a terminating zero, so every call passes the length 4.
const std::uint8_t kPin[] = {'1', '2', '3', '4'};

// One connection takes its share of the reader's sessions and no more; the
// others still open theirs, and a closed session gives room again.
TEST(SessionTable, AConnectionHoldsAtMostItsShareOfTheSessions)
{
    CSessionTable t;
    std::uint32_t h = 0;
    // Connection 1 opens first and so gets the lowest handles, from 0 up; handle 3, closed further
    // down, is one of them.
    for (std::uint32_t i = 0; i < CSessionTable::kSessionsPerConnection; ++i)
        ASSERT_EQ(t.OpenSession(&h, CKF_SERIAL_SESSION, 1), CKR_OK) << i;
    EXPECT_EQ(t.OpenSession(&h, CKF_SERIAL_SESSION, 1), CKR_SESSION_COUNT);
    for (std::uint64_t other = 2; other < 5; ++other)
        for (std::uint32_t i = 0; i < CSessionTable::kSessionsPerConnection; ++i)
            ASSERT_EQ(t.OpenSession(&h, CKF_SERIAL_SESSION, other), CKR_OK) << other << " " << i;
    // Four connections with a full share each fill the table exactly, so the next refusal comes
    // from the table and not from connection 5's share.
    EXPECT_EQ(t.CountSessions(false), CSessionTable::kMaxSessions);
    EXPECT_EQ(t.OpenSession(&h, CKF_SERIAL_SESSION, 5), CKR_SESSION_COUNT); // the table is full
    EXPECT_EQ(t.CloseSession(3), CKR_OK);                                    // one of connection 1's
    EXPECT_EQ(t.OpenSession(&h, CKF_SERIAL_SESSION, 2), CKR_SESSION_COUNT);  // 2 still holds its share
    ASSERT_EQ(t.OpenSession(&h, CKF_SERIAL_SESSION, 1), CKR_OK);
    // The new session takes the lowest free handle, which is the one just closed.
    EXPECT_EQ(h, 3u);
    // Closing the connection frees its whole share at once, so connection 5, refused before, now
    // gets a session.
    t.CloseConnection(4);
    EXPECT_EQ(t.OpenSession(&h, CKF_SERIAL_SESSION, 5), CKR_OK);
}

TEST(SessionTable, HandlesAreTheLowestFreeAndRunOutAt128)
{
    CSessionTable t;
    // The start value is no valid handle, so the first check shows that OpenSession really wrote
    // 0.
    std::uint32_t h = 999;
    for (std::uint32_t i = 0; i < 128; ++i) {
        // No connection is named here, and the share limit does not apply: one caller opens all
        // 128. Odd handles are read-write, which gives the 64 counted below.
        ASSERT_EQ(t.OpenSession(&h, i % 2 ? CKF_SERIAL_SESSION | CKF_RW_SESSION : CKF_SERIAL_SESSION), CKR_OK);
        EXPECT_EQ(h, i);
    }
    EXPECT_EQ(t.OpenSession(&h, CKF_SERIAL_SESSION), CKR_SESSION_COUNT);
    EXPECT_EQ(t.CountSessions(false), 128u);
    EXPECT_EQ(t.CountSessions(true), 64u);
    // 40 is closed before 7 so that the next open tells the rules apart: the lowest free handle is
    // 7, and so is the last one freed, but the first one freed is 40.
    EXPECT_EQ(t.CloseSession(40), CKR_OK);
    EXPECT_EQ(t.CloseSession(7), CKR_OK);
    ASSERT_EQ(t.OpenSession(&h, CKF_SERIAL_SESSION), CKR_OK);
    EXPECT_EQ(h, 7u);
    // Handle 7 was read-write before; the reopened session must take its mode from the new flags.
    EXPECT_FALSE(t.IsReadWrite(7));
    // Valid handles end at 127. A handle out of range is an error, while a valid one that is not
    // open closes without complaint.
    EXPECT_EQ(t.CloseSession(128), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(t.CloseSession(40), CKR_OK); // not open: still 0
    EXPECT_EQ(t.CloseAll(), CKR_OK);
    EXPECT_EQ(t.CountSessions(false), 0u);
}

TEST(SessionTable, LoginRulesAndStates)
{
    CSessionTable t;
    std::uint32_t ro = 0, rw = 0;
    ASSERT_EQ(t.OpenSession(&ro, CKF_SERIAL_SESSION), CKR_OK);
    ASSERT_EQ(t.OpenSession(&rw, CKF_SERIAL_SESSION | CKF_RW_SESSION), CKR_OK);
    EXPECT_EQ(t.GetSessionState(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(t.GetSessionState(rw), CKS_RW_PUBLIC_SESSION);
    // Handle 5 is in range but not open and 128 is out of range; both give the same all-ones
    // value.
    EXPECT_EQ(t.GetSessionState(5), 0xFFFFFFFFu);
    EXPECT_EQ(t.GetSessionState(128), 0xFFFFFFFFu);

    struct Step {
        std::uint32_t handle;
        CK_USER_TYPE user;
        CK_RV login;
    };
    // The steps build on each other, so their order counts. Login is kept for each session apart:
    // rw holds the user while ro holds the security officer.
    const Step steps[] = {
        {rw, CKU_USER, CKR_OK},
        {rw, CKU_USER, CKR_USER_ALREADY_LOGGED_IN},
        {rw, CKU_SO, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        {ro, CKU_SO, CKR_OK},
        {ro, CKU_SO, CKR_USER_ALREADY_LOGGED_IN},
        {ro, CKU_USER, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        {128, CKU_USER, CKR_SESSION_HANDLE_INVALID},
    };
    for (const Step& s : steps)
        EXPECT_EQ(t.Login(s.handle, s.user), s.login) << s.handle << " " << s.user;
    EXPECT_EQ(t.GetSessionState(rw), CKS_RW_USER_FUNCTIONS);
    // The security officer on a read-only session reads as public.
    EXPECT_EQ(t.GetSessionState(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_TRUE(t.IsLoggedIn(ro, CSessionTable::kSecurityOfficer));
    EXPECT_FALSE(t.IsLoggedIn(ro, CSessionTable::kUser));
    // kAnyone accepts whatever login the session has, but the handle must still be valid, as the
    // check on 128 shows.
    EXPECT_TRUE(t.IsLoggedIn(ro, CSessionTable::kAnyone));
    EXPECT_TRUE(t.IsLoggedIn(rw, CSessionTable::kUser));
    EXPECT_FALSE(t.IsLoggedIn(128, CSessionTable::kAnyone));

    EXPECT_EQ(t.Logout(rw), CKR_OK);
    EXPECT_EQ(t.Logout(rw), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(t.Logout(128), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(t.Login(rw, CKU_SO), CKR_OK);
    EXPECT_EQ(t.GetSessionState(rw), CKS_RW_SO_FUNCTIONS);
    // ro kept its security officer login from the steps above, since logging out rw touched only
    // rw.
    ASSERT_EQ(t.Login(ro, CKU_SO), CKR_USER_ALREADY_LOGGED_IN);
    // Card removal: logins go, sessions stay.
    EXPECT_EQ(t.LogoutAll(), CKR_OK);
    EXPECT_EQ(t.GetSessionState(rw), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(t.CountSessions(false), 2u);
}

TEST(SessionTable, PinEntriesAndUseLimits)
{
    CSessionTable t;
    // Entries by the lowest set bit; 0x80 is the security officer's entry.
    EXPECT_EQ(t.SetCachedPin(0, kPin, 4, 255), CKR_DEVICE_ERROR);
    EXPECT_EQ(t.SetCachedPin(0x100, kPin, 4, 255), CKR_DEVICE_ERROR);
    EXPECT_FALSE(t.IsCachedPinUsable(0));
    EXPECT_EQ(t.CountPinUse(0), CKR_DEVICE_ERROR);
    EXPECT_EQ(t.GetCachedPinData(0), nullptr);
    EXPECT_EQ(t.GetPinTries(0), 0u);
    t.SetPinTries(0, 3);
    // 0x06 is binary 110 and its lowest set bit is bit 1. Mask 2 therefore reads the value back,
    // while mask 1 names entry 0 and still finds 0.
    t.SetPinTries(0x06, 2); // entry 1
    EXPECT_EQ(t.GetPinTries(2), 2u);
    EXPECT_EQ(t.GetPinTries(1), 0u);

    // Nothing is usable before the first PIN operation.
    EXPECT_FALSE(t.IsCachedPinUsable(1));
    struct Case {
        std::uint8_t limit;
        int usable; // uses before the PIN runs out; -1 never
    };
    // The limit is the number of uses, and 0 gives none even though storing succeeds. 255 means no
    // limit, tried with 300 uses, more than a byte can count. It comes last so that entry 7 is
    // still usable when entry 2 is checked at the end.
    const Case cases[] = {{0, 0}, {1, 1}, {3, 3}, {255, -1}};
    for (const Case& c : cases) {
        // Storing again replaces the used-up PIN and starts a new count, so one entry serves all
        // the cases.
        ASSERT_EQ(t.SetCachedPin(0x80, kPin, 4, c.limit), CKR_OK);
        int rounds = c.usable < 0 ? 300 : c.usable;
        for (int i = 0; i < rounds; ++i) {
            ASSERT_TRUE(t.IsCachedPinUsable(0x80)) << int(c.limit) << " use " << i;
            ASSERT_EQ(t.GetCachedPinLength(0x80), 4u);
            ASSERT_EQ(std::memcmp(t.GetCachedPinData(0x80), kPin, 4), 0);
            // The use is counted after the bytes are read, because the last permitted use takes
            // the PIN away: with limit 3, the third call still returns CKR_OK and the fourth
            // fails.
            ASSERT_EQ(t.CountPinUse(0x80), CKR_OK);
        }
        if (c.usable >= 0) {
            EXPECT_FALSE(t.IsCachedPinUsable(0x80));
            EXPECT_EQ(t.GetCachedPinData(0x80), nullptr);
            EXPECT_EQ(t.GetCachedPinLength(0x80), 0u);
            EXPECT_EQ(t.CountPinUse(0x80), CKR_DEVICE_ERROR);
        }
    }
    // Entries are apart: slot bit 4 is entry 2, untouched by entry 7.
    EXPECT_FALSE(t.IsCachedPinUsable(4));
}

TEST(SessionTable, ConnectionsOwnTheirSessionsAndPins)
{
    CSessionTable t;
    std::uint32_t a = 0, b = 0;
    ASSERT_EQ(t.OpenSession(&a, CKF_SERIAL_SESSION, 11), CKR_OK);
    ASSERT_EQ(t.OpenSession(&b, CKF_SERIAL_SESSION, 22), CKR_OK);
    EXPECT_TRUE(t.IsOwnedBy(a, 11));
    EXPECT_FALSE(t.IsOwnedBy(a, 22));
    EXPECT_EQ(t.Owner(b), 22u);
    // A handle that is not open has owner 0.
    EXPECT_EQ(t.Owner(5), 0u);
    ASSERT_EQ(t.SetCachedPin(1, kPin, 4, 255, 11), CKR_OK);
    ASSERT_EQ(t.SetCachedPin(2, kPin, 4, 255, 22), CKR_OK);
    // The pointer is kept across the close on purpose: it leads into the table's own storage, the
    // only way to see that the bytes were overwritten and not just marked unusable.
    const std::uint8_t* bytes = t.GetCachedPinData(1);
    ASSERT_NE(bytes, nullptr);
    // This closes connection 11's session and drops its PIN in one step; connection 22 keeps both
    // of its own.
    t.CloseConnection(11);
    EXPECT_FALSE(t.IsOpen(a));
    EXPECT_TRUE(t.IsOpen(b));
    EXPECT_FALSE(t.IsCachedPinUsable(1));
    EXPECT_TRUE(t.IsCachedPinUsable(2));
    // The bytes of the dropped PIN are overwritten where they were.
    EXPECT_NE(std::memcmp(bytes, kPin, 4), 0);
    const std::uint8_t* other = t.GetCachedPinData(2);
    // Unlike closing a connection, this wipes PINs whoever owns them.
    t.WipeAllPins();
    EXPECT_NE(std::memcmp(other, kPin, 4), 0);
    EXPECT_FALSE(t.IsCachedPinUsable(2));
    ASSERT_EQ(t.SetCachedPin(2, kPin, 4, 255), CKR_OK);
    t.WipeCachedPin(2);
    EXPECT_EQ(t.GetCachedPinLength(2), 0u);
}

} // namespace
