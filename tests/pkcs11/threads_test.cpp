// Eight client threads at once: each opens sessions on the crypto token and
// creates, finds, reads and destroys its own session objects.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestToken.h"
#include "pkcs11.h"
#include "pkcs11/CryptoBox.h"

namespace {

// The thread number goes into one byte of each object's value, so the numbers 1 to kThreads must
// stay below 256.
constexpr int kThreads = 8;
constexpr int kRounds = 25;

// Runs in a worker thread and reports by counting into failures, which the test checks after
// joining. A failed call is counted and the round goes on; only a failed open ends the thread,
// since there is no session to work with.
void Client(int id, std::atomic<int>& failures)
{
    const std::string label = "thread " + std::to_string(id);
    for (int round = 0; round < kRounds; ++round) {
        CK_SESSION_HANDLE session;
        if (C_OpenSession(kCryptoTokenSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
            ++failures;
            return;
        }
        CK_OBJECT_CLASS cls = CKO_DATA;
        // Thread 3 in round 7 writes 03 07 00 00, so a value read back shows which thread made it.
        CK_BYTE value[4] = {static_cast<CK_BYTE>(id), static_cast<CK_BYTE>(round), 0, 0};
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_VALUE, value, sizeof(value)}};
        CK_OBJECT_HANDLE created[3];
        // The same template three times must give three separate objects, not one replaced twice.
        for (auto& h : created) {
            if (C_CreateObject(session, t, 3, &h) != CKR_OK)
                ++failures;
        }
        // Searches by the first two entries only, class and label. The label belongs to one
        // thread, so a count of exactly 3 shows that no other thread's objects match and that none
        // are left from this thread's earlier rounds.
        if (C_FindObjectsInit(session, t, 2) != CKR_OK)
            ++failures;
        // Room for more than the expected three, so that leftovers would raise the count instead
        // of being cut off.
        CK_OBJECT_HANDLE found[8];
        CK_ULONG count = 0;
        if (C_FindObjects(session, found, 8, &count) != CKR_OK || count != 3)
            ++failures;
        C_FindObjectsFinal(session);
        CK_BYTE read[4];
        CK_ATTRIBUTE get{CKA_VALUE, read, sizeof(read)};
        if (C_GetAttributeValue(session, created[0], &get, 1) != CKR_OK || read[0] != id)
            ++failures;
        // Only the middle object is destroyed by hand; created[0] and created[2] are left for
        // C_CloseSession to remove.
        if (C_DestroyObject(session, created[1]) != CKR_OK)
            ++failures;
        CK_SESSION_INFO info;
        if (C_GetSessionInfo(session, &info) != CKR_OK)
            ++failures;
        // The third object goes with the session.
        if (C_CloseSession(session) != CKR_OK)
            ++failures;
    }
}

} // namespace

TEST(Threads, EightClientsAtOnce)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(Client, i + 1, std::ref(failures));
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    CK_TOKEN_INFO info;
    ASSERT_EQ(C_GetTokenInfo(kCryptoTokenSlotId, &info), CKR_OK);
    // All 200 sessions (8 threads, 25 rounds) must be closed again by now.
    EXPECT_EQ(info.ulSessionCount, 0u);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

TEST(Threads, FinalizeWaitsForACallInside)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // Results are not counted here: once C_Finalize has run, these calls are expected to fail
        // while the loop goes on.
        threads.emplace_back([&stop] {
            while (!stop) {
                CK_SESSION_HANDLE s;
                if (C_OpenSession(kCryptoTokenSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &s) == CKR_OK)
                    C_CloseSession(s);
                CK_ULONG n = 0;
                C_GetSlotList(CK_FALSE, nullptr, &n);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    // Set only after C_Finalize returns, so the threads keep calling before, during and after it.
    stop = true;
    for (auto& t : threads)
        t.join();
    CK_INFO info;
    EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST(Threads, LoginsAndLogoutsFromManySessions)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    TestBehaviour behaviour;
    PlantTestSlot(12, behaviour);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&failures] {
            CK_SESSION_HANDLE s;
            if (C_OpenSession(12, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) {
                ++failures;
                return;
            }
            CK_UTF8CHAR pin[] = "1234";
            for (int round = 0; round < 200; ++round) {
                const CK_RV login = C_Login(s, CKU_USER, pin, 4);
                // Login state belongs to the token and is shared by the application's sessions, so
                // another thread may have logged in first, or logged out before the C_Logout
                // below. Both answers are normal here.
                if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN)
                    ++failures;
                CK_SESSION_INFO info;
                if (C_GetSessionInfo(s, &info) != CKR_OK)
                    ++failures;
                const CK_RV logout = C_Logout(s);
                if (logout != CKR_OK && logout != CKR_USER_NOT_LOGGED_IN)
                    ++failures;
                CK_TOKEN_INFO token;
                if (C_GetTokenInfo(12, &token) != CKR_OK)
                    ++failures;
            }
            C_CloseSession(s);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}
