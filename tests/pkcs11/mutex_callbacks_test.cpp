// The application's mutex functions failing: a CreateMutex that fails (at
// once or at any later mutex the library makes while it starts) fails
// C_Initialize with the application's code; a LockMutex that fails fails the
// call that needed the lock, from many threads at once, and nothing runs
// without its lock meanwhile (the test runs under ThreadSanitizer too).
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkcs11.h"

namespace {

constexpr CK_SLOT_ID kCryptoSlot = 1000;

// A re-entrant-free mutex of the application's that tolerates a stray
// unlock (it answers CKR_MUTEX_NOT_LOCKED), as an error-checking mutex does.
struct AppMutex {
    std::mutex lock;
    std::atomic<std::thread::id> holder{};
};

// What the application's functions do.
std::atomic<int> g_createsLeft{-1}; // creations that still succeed; -1: all
std::atomic<CK_RV> g_createAnswer{CKR_HOST_MEMORY};
std::atomic<bool> g_lockFails{false};
std::atomic<CK_RV> g_lockAnswer{CKR_GENERAL_ERROR};
std::atomic<int> g_creates{0};
std::atomic<int> g_live{0};

CK_RV Create(CK_VOID_PTR_PTR mutex)
{
    int left = g_createsLeft.load();
    while (left > 0 && !g_createsLeft.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0)
        return g_createAnswer.load();
    *mutex = new AppMutex;
    ++g_creates;
    ++g_live;
    return CKR_OK;
}
CK_RV Destroy(CK_VOID_PTR mutex)
{
    delete static_cast<AppMutex*>(mutex);
    --g_live;
    return CKR_OK;
}
CK_RV Lock(CK_VOID_PTR mutex)
{
    if (g_lockFails)
        return g_lockAnswer.load();
    auto* m = static_cast<AppMutex*>(mutex);
    m->lock.lock();
    m->holder = std::this_thread::get_id();
    return CKR_OK;
}
CK_RV Unlock(CK_VOID_PTR mutex)
{
    auto* m = static_cast<AppMutex*>(mutex);
    if (m->holder.load() != std::this_thread::get_id())
        return CKR_MUTEX_NOT_LOCKED;
    m->holder = std::thread::id();
    m->lock.unlock();
    return CKR_OK;
}

CK_C_INITIALIZE_ARGS Args() { return {Create, Destroy, Lock, Unlock, 0, nullptr}; }

class MutexCallbacks : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_createsLeft = -1;
        g_lockFails = false;
    }
    void TearDown() override
    {
        g_createsLeft = -1;
        g_lockFails = false;
        while (C_Finalize(nullptr) == CKR_OK) {
        }
    }
};

TEST_F(MutexCallbacks, FailingCreateMutexFailsInitialize)
{
    // How many mutexes a start makes.
    CK_C_INITIALIZE_ARGS args = Args();
    g_creates = 0;
    ASSERT_EQ(C_Initialize(&args), CKR_OK);
    const int made = g_creates;
    ASSERT_GT(made, 1);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);

    struct {
        int succeeding;
        CK_RV answer, expected;
    } cases[] = {
        {0, CKR_HOST_MEMORY, CKR_HOST_MEMORY},
        {0, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR},
        {0, CKR_CANT_LOCK, CKR_CANT_LOCK},
        {0, CKR_MUTEX_BAD, CKR_GENERAL_ERROR}, // not a code of C_Initialize's list
        {1, CKR_HOST_MEMORY, CKR_HOST_MEMORY},
        {made / 2, CKR_HOST_MEMORY, CKR_HOST_MEMORY},
        {made - 1, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR},
    };
    for (const auto& c : cases) {
        g_createsLeft = c.succeeding;
        g_createAnswer = c.answer;
        EXPECT_EQ(C_Initialize(&args), c.expected) << c.succeeding << " / " << c.answer;
        g_createsLeft = -1;
        // Nothing started: the library is not initialised, and no mutex is left.
        CK_INFO info;
        EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED) << c.succeeding;
        EXPECT_EQ(g_live.load(), 0) << c.succeeding;
    }
    // With working functions it starts again.
    ASSERT_EQ(C_Initialize(&args), CKR_OK);
}

TEST_F(MutexCallbacks, FailingLockMutexFailsInitialize)
{
    CK_C_INITIALIZE_ARGS args = Args();
    g_lockFails = true;
    g_lockAnswer = CKR_GENERAL_ERROR;
    EXPECT_EQ(C_Initialize(&args), CKR_GENERAL_ERROR);
    g_lockFails = false;
    CK_INFO info;
    EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(MutexCallbacks, FailingLockMutexFailsTheCallsFromManyThreads)
{
    CK_C_INITIALIZE_ARGS args = Args();
    ASSERT_EQ(C_Initialize(&args), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(C_OpenSession(kCryptoSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);

    g_lockFails = true;
    for (CK_RV answer : {CKR_GENERAL_ERROR, CKR_HOST_MEMORY, CKR_MUTEX_BAD}) {
        g_lockAnswer = answer;
        const CK_RV expected = answer == CKR_HOST_MEMORY ? CKR_HOST_MEMORY : CKR_GENERAL_ERROR;
        std::atomic<int> succeeded{0}, wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 50; ++round) {
                    CK_RV rv;
                    CK_SESSION_HANDLE other = 0;
                    CK_SESSION_INFO info;
                    CK_OBJECT_CLASS cls = CKO_DATA;
                    CK_BYTE value[2] = {static_cast<CK_BYTE>(t), static_cast<CK_BYTE>(round)};
                    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_VALUE, value, sizeof(value)}};
                    CK_OBJECT_HANDLE object = 0;
                    CK_SLOT_ID slots[4];
                    CK_ULONG count = 4;
                    switch ((t + round) % 5) {
                    case 0:
                        rv = C_OpenSession(kCryptoSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &other);
                        break;
                    case 1:
                        rv = C_GetSessionInfo(session, &info);
                        break;
                    case 2:
                        rv = C_CreateObject(session, tmpl, 2, &object);
                        break;
                    case 3:
                        rv = C_FindObjectsInit(session, tmpl, 1);
                        break;
                    default:
                        rv = C_GetSlotList(CK_FALSE, slots, &count);
                        break;
                    }
                    if (rv == CKR_OK)
                        ++succeeded;
                    else if (rv != expected)
                        ++wrong;
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(succeeded.load(), 0) << answer;
        EXPECT_EQ(wrong.load(), 0) << answer;
    }

    // With the locks working again the session is as it was: no object was
    // made, no search was started, no session was added.
    g_lockFails = false;
    CK_SESSION_INFO info;
    ASSERT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
    ASSERT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjects(session, found, 4, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
    EXPECT_EQ(C_CloseSession(session), CKR_OK);
    EXPECT_EQ(C_CloseSession(session + 1), CKR_SESSION_HANDLE_INVALID);
}

} // namespace
