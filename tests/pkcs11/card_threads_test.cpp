// The smart-card token with several threads and processes: sessions with a
// Notify opened at once on two card slots, and a forked child that gets its
// own connection and event thread.
#include <atomic>
#include <thread>
#include <vector>

#include "CardServerFixture.h"
#include "pkcs11/TokenPSC.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using card_test::CardServerTest;
using card_test::Eventually;
using card_test::Slots;

CK_RV Quiet(CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR) { return CKR_OK; }

TEST_F(CardServerTest, SessionsWithANotifyOpenAtOnceOnTwoCardSlots)
{
    server.SetCard(1, true);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    const std::size_t ownRecords = CardNotifyRecords();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            const CK_SLOT_ID slot = static_cast<CK_SLOT_ID>(t % 2);
            for (int round = 0; round < 25; ++round) {
                CK_SESSION_HANDLE session = 0;
                if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, Quiet, &session) != CKR_OK) {
                    ++failures;
                    continue;
                }
                CK_SESSION_INFO info;
                if (C_GetSessionInfo(session, &info) != CKR_OK || info.slotID != slot)
                    ++failures;
                if (C_CloseSession(session) != CKR_OK)
                    ++failures;
            }
        });
    }
    // Card events walk the list meanwhile.
    for (int i = 0; i < 5; ++i) {
        server.Inject(SLOT_EVENT_CARD_INSERTED, static_cast<std::uint32_t>(i % 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // Every session's record left with its session.
    EXPECT_EQ(CardNotifyRecords(), ownRecords);
}

#ifndef _WIN32
TEST_F(CardServerTest, AForkedChildMakesItsOwnConnectionAndEventThread)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child of a threaded process";
#endif
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE parent = 0;
    ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &parent), CKR_OK);
    const std::size_t parentConnection = server.Log().back().connection;
    const pid_t pid = fork();
    if (pid == 0) {
        // As p11-kit and pkcs11-tool --test-fork do: the child initialises again.
        int rc = 0;
        if (C_Initialize(nullptr) != CKR_OK)
            rc |= 1;
        CK_TOKEN_INFO info;
        if (C_GetTokenInfo(0, &info) != CKR_OK)
            rc |= 2;
        CK_SESSION_HANDLE session = 0;
        CK_UTF8CHAR pin[] = "1234";
        if (C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK ||
            C_Login(session, CKU_USER, pin, 4) != CKR_OK)
            rc |= 4;
        CK_BYTE random[16];
        if (C_GenerateRandom(session, random, sizeof random) != CKR_OK)
            rc |= 8;
        if (kesto::Connection() == nullptr || kesto::Connection()->Owner() != static_cast<std::uint32_t>(getpid()))
            rc |= 16;
        _exit(rc);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child's requests came on a connection of its own.
    bool childConnection = false;
    for (const auto& r : server.Calls(FN_LOGIN))
        childConnection = childConnection || r.connection != parentConnection;
    EXPECT_TRUE(childConnection);
    // The parent goes on as before.
    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(parent, &info), CKR_OK);
    CK_TOKEN_INFO token;
    EXPECT_EQ(C_GetTokenInfo(0, &token), CKR_OK);
}
#endif

} // namespace
