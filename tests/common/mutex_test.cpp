/*
 * Checks the lock and event wrappers, with the built-in lock and with mutex functions supplied by
 * an application. The application side is imitated by four callbacks around std::mutex, which
 * count their calls in one global record and can be told to refuse a lock. A scope object installs
 * the callbacks and clears them again, so a test creates its mutex inside that scope to get the
 * application kind. Exclusion and blocking are observed from a second thread, using short waits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/Mutex.h"

using namespace std::chrono_literals;

namespace {

// Application mutex functions in the style C_Initialize receives them: a
// plain, non-re-entrant mutex, with call counts.
struct AppCalls {
    // These counts run on across tests, so a test compares them with a value taken beforehand and
    // not with zero.
    std::atomic<int> created{0}, destroyed{0}, locked{0}, unlocked{0};
    std::atomic<CK_RV> lockResult{CKR_OK};
} g_app;

CK_RV AppCreate(CK_VOID_PTR_PTR out)
{
    ++g_app.created;
    *out = new std::mutex;
    return CKR_OK;
}
CK_RV AppDestroy(CK_VOID_PTR m)
{
    ++g_app.destroyed;
    delete static_cast<std::mutex*>(m);
    return CKR_OK;
}
CK_RV AppLock(CK_VOID_PTR m)
{
    // Counted before the result is checked, so a refused attempt counts too, although the
    // std::mutex is left untouched.
    ++g_app.locked;
    if (g_app.lockResult != CKR_OK)
        return g_app.lockResult;
    static_cast<std::mutex*>(m)->lock();
    return CKR_OK;
}
CK_RV AppUnlock(CK_VOID_PTR m)
{
    ++g_app.unlocked;
    static_cast<std::mutex*>(m)->unlock();
    return CKR_OK;
}

struct AppFunctionsScope {
    AppFunctionsScope() { EXPECT_TRUE(MutexSetApplicationFunctions(AppCreate, AppDestroy, AppLock, AppUnlock)); }
    ~AppFunctionsScope() { MutexClearApplicationFunctions(); }
};

// Runs a second thread that takes the lock; true when it got it within `wait`.
bool OtherThreadGetsLock(MutexHandle* h, std::chrono::milliseconds wait, std::thread& t, std::atomic<bool>& got)
{
    got = false;
    // The thread may still be blocked in MutexLock when this function returns false. The caller
    // therefore has to unlock, join t, and keep both h and got alive until then.
    t = std::thread([h, &got] {
        MutexLock(h);
        got = true;
        MutexUnlock(h);
    });
    auto until = std::chrono::steady_clock::now() + wait;
    while (!got && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    return got;
}

} // namespace

TEST(Mutex, NullHandleIsALockThatDoesNothing)
{
    EXPECT_EQ(MutexLock(nullptr), CKR_OK);
    EXPECT_EQ(MutexUnlock(nullptr), CKR_OK);
    EXPECT_EQ(MutexDestroy(nullptr), CKR_OK);
    MutexCreate(nullptr);
    MutexHandle none = nullptr;
    EXPECT_EQ(MutexLock(&none), CKR_OK);
    EXPECT_EQ(MutexUnlock(&none), CKR_OK);
    EXPECT_EQ(MutexDestroy(&none), CKR_OK);
}

TEST(Mutex, ReentrantForItsHolderAndExclusiveForOthers)
{
    for (bool application : {false, true}) {
        SCOPED_TRACE(application ? "application mutex" : "internal lock");
        std::unique_ptr<AppFunctionsScope> scope;
        // The functions have to be in place before MutexCreate, because a mutex keeps the kind it
        // was created with.
        if (application)
            scope = std::make_unique<AppFunctionsScope>();
        MutexHandle h = nullptr;
        MutexCreate(&h);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(MutexLock(&h), CKR_OK);
        ASSERT_EQ(MutexLock(&h), CKR_OK); // nested: a plain application mutex would deadlock here
        std::thread t;
        std::atomic<bool> got{false};
        // From here to the join the checks are EXPECT, not ASSERT: an early return would destroy a
        // joinable std::thread, which ends the process.
        EXPECT_FALSE(OtherThreadGetsLock(&h, 100ms, t, got));
        EXPECT_EQ(MutexUnlock(&h), CKR_OK);
        // Gives the waiting thread time to get in, should the first unlock have released the lock
        // too early.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(got) << "released after one of two unlocks";
        EXPECT_EQ(MutexUnlock(&h), CKR_OK);
        t.join();
        EXPECT_TRUE(got);
        EXPECT_EQ(MutexDestroy(&h), CKR_OK);
        EXPECT_EQ(h, nullptr);
    }
}

TEST(Mutex, ApplicationResultsAndFixedKind)
{
    MutexHandle internal = nullptr;
    MutexCreate(&internal); // made before the functions are stored
    {
        AppFunctionsScope scope;
        // Baselines for the running global counts.
        int createdBefore = g_app.created, lockedBefore = g_app.locked;
        MutexHandle app = nullptr;
        MutexCreate(&app);
        EXPECT_EQ(g_app.created, createdBefore + 1);

        // The internal lock stays internal: the application never sees it.
        EXPECT_EQ(MutexLock(&internal), CKR_OK);
        EXPECT_EQ(MutexUnlock(&internal), CKR_OK);
        EXPECT_EQ(g_app.locked, lockedBefore);

        g_app.lockResult = CKR_MUTEX_NOT_LOCKED;
        EXPECT_EQ(MutexLock(&app), CKR_MUTEX_NOT_LOCKED); // the application's answer
        // Has to be restored before the next lock. That lock must also reach the application
        // again, since the refused one left the mutex unheld: one refused call plus one outermost
        // call make the +2 checked below, while the nested lock adds nothing.
        g_app.lockResult = CKR_OK;
        EXPECT_EQ(MutexLock(&app), CKR_OK);
        EXPECT_EQ(MutexLock(&app), CKR_OK);
        EXPECT_EQ(MutexUnlock(&app), CKR_OK);
        EXPECT_EQ(MutexUnlock(&app), CKR_OK);
        EXPECT_EQ(g_app.locked, lockedBefore + 2);   // only the outermost lock reaches it
        EXPECT_GE(g_app.unlocked.load(), 1);

        // Clears the functions while app still exists, to show that the mutex does not depend on
        // the current setting. The scope's destructor clears them once more.
        MutexClearApplicationFunctions();
        EXPECT_FALSE(MutexHasApplicationFunctions());
        // Still destroyed through the functions it was made with.
        int destroyedBefore = g_app.destroyed;
        EXPECT_EQ(MutexDestroy(&app), CKR_OK);
        EXPECT_EQ(g_app.destroyed, destroyedBefore + 1);
    }
    EXPECT_EQ(MutexDestroy(&internal), CKR_OK);
    EXPECT_FALSE(MutexSetApplicationFunctions(AppCreate, nullptr, AppLock, AppUnlock)); // all four or none
    EXPECT_FALSE(MutexHasApplicationFunctions());
}

TEST(Event, SetWakesResetBlocks)
{
    EventHandle e = nullptr;
    ASSERT_NE(EventCreate(&e), nullptr);
    EventSignal(&e, true);
    EXPECT_EQ(EventWait(&e), 0); // manual reset: stays set
    EXPECT_EQ(EventWait(&e), 0);
    EventSignal(&e, false);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        EventWait(&e);
        woke = true;
    });
    // Long enough for the waiter to run, so a wait that returned on a reset event would already
    // have set woke.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(woke);
    EventSignal(&e, true);
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(EventClose(&e));
    EXPECT_EQ(e, nullptr);
    // After a close the handle is null: a second close reports false, and a wait returns -1 at
    // once and does not block.
    EXPECT_FALSE(EventClose(&e));
    EXPECT_EQ(EventWait(&e), -1);
}
