// One PSE file token used by several client threads at once: signatures and
// searches in parallel sessions, then the same while the file changes from
// outside, which closes the sessions from inside their own calls.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FileTokenLook.h"
#include "PseTokenFixture.h"

using namespace psetest;

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 10;
const Bytes kId = {0x01, 0x02};

} // namespace

TEST_F(PseTokenTest, ParallelSessionsSign)
{
    CK_SESSION_HANDLE first = Open();
    ASSERT_EQ(Login(first), CKR_OK);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            CK_SESSION_HANDLE session = 0;
            if (C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
                ++failures;
                return;
            }
            for (int round = 0; round < kRounds; ++round) {
                const std::string data = std::to_string(t) + "/" + std::to_string(round);
                const CK_OBJECT_HANDLE key = ById(session, CKO_PRIVATE_KEY, kId);
                if (key == 0 ||
                    Verify(session, ById(session, CKO_PUBLIC_KEY, kId), data, Sign(session, key, data)) != CKR_OK)
                    ++failures;
            }
            C_CloseSession(session);
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
}

// Outside changes while clients search and sign: calls may fail as their
// session goes, but every call returns and the token is usable afterwards.
TEST_F(PseTokenTest, OutsideChangesDuringCalls)
{
    using namespace std::chrono;
    Open();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds * 3 && !stop; ++round) {
                CK_SESSION_HANDLE session = 0;
                if (C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
                    continue;
                const CK_RV rv = Login(session);
                if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
                    CK_OBJECT_HANDLE found[8];
                    CK_ULONG count = 0;
                    if (C_FindObjectsInit(session, nullptr, 0) == CKR_OK) {
                        C_FindObjects(session, found, 8, &count);
                        C_FindObjectsFinal(session);
                    }
                    CK_SESSION_INFO info;
                    C_GetSessionInfo(session, &info);
                }
                C_CloseSession(session);
            }
        });
    }
    auto time = file_clock::from_sys(sys_seconds{seconds{1700000000}});
    for (int change = 0; change < kRounds * 2; ++change) {
        time += seconds(7);
        std::filesystem::last_write_time(path, time);
        std::this_thread::sleep_for(milliseconds(2));
    }
    stop = true;
    for (auto& thread : threads)
        thread.join();

    // The first look after the last change sees it: absent once, then present.
    // A present answer given just before the last change may stand a little
    // longer; wait until the token looks at its file again.
    AwaitNextPresenceLook();
    CK_SLOT_INFO slotInfo;
    ASSERT_EQ(C_GetSlotInfo(kSlot, &slotInfo), CKR_OK);
    CK_SESSION_HANDLE session = Open();
    const CK_RV rv = Login(session);
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
    EXPECT_EQ(Find(session).size(), 3u);
}
