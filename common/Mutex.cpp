/*
 * Implements a re-entrant lock over either a std::recursive_mutex or the application's mutex
 * functions, and an event that stays set until it is reset. The stored functions are copied into a
 * lock when it is created, so storing or clearing them later affects new locks only. For an
 * application's mutex, the owner and depth kept here supply the re-entrancy. Destroying a lock or
 * closing an event frees its object, so no thread may still be using it.
 */
#include "common/Mutex.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace {

struct ApplicationFunctions {
    CK_CREATEMUTEX create = nullptr;
    CK_DESTROYMUTEX destroy = nullptr;
    CK_LOCKMUTEX lock = nullptr;
    CK_UNLOCKMUTEX unlock = nullptr;
};

// Guards the four pointers as one set, so that a reader cannot get a mixture of old and new ones.
std::mutex g_functionsLock;
ApplicationFunctions g_functions;

ApplicationFunctions StoredFunctions()
{
    std::lock_guard<std::mutex> guard(g_functionsLock);
    return g_functions;
}

} // namespace

struct MutexObject {
    bool application = false;
    // Internal kind.
    std::recursive_mutex internal;
    // Application kind: its mutex, its functions, and who holds it how often.
    void* appMutex = nullptr;
    ApplicationFunctions functions;
    // Atomic because threads that do not hold the lock read it too; a default id means no holder.
    // depth is touched by the holder alone and can be plain.
    std::atomic<std::thread::id> owner{};
    unsigned depth = 0;
};

bool MutexSetApplicationFunctions(CK_CREATEMUTEX create, CK_DESTROYMUTEX destroy,
                                  CK_LOCKMUTEX lock, CK_UNLOCKMUTEX unlock)
{
    if (create == nullptr || destroy == nullptr || lock == nullptr || unlock == nullptr)
        return false;
    std::lock_guard<std::mutex> guard(g_functionsLock);
    g_functions = {create, destroy, lock, unlock};
    return true;
}

void MutexClearApplicationFunctions()
{
    std::lock_guard<std::mutex> guard(g_functionsLock);
    g_functions = {};
}

bool MutexHasApplicationFunctions()
{
    return StoredFunctions().create != nullptr;
}

void MutexCreate(MutexHandle* handle)
{
    if (handle == nullptr)
        return;
    *handle = nullptr;
    auto* object = new (std::nothrow) MutexObject;
    if (object == nullptr)
        return;
    ApplicationFunctions functions = StoredFunctions();
    // Testing create is enough, as the setter stores all four functions or none.
    if (functions.create != nullptr) {
        object->application = true;
        object->functions = functions;
        if (functions.create(&object->appMutex) != CKR_OK) {
            delete object;
            return;
        }
    }
    *handle = object;
}

CK_RV MutexDestroy(MutexHandle* handle)
{
    if (handle == nullptr || *handle == nullptr)
        return CKR_OK;
    MutexObject* object = *handle;
    *handle = nullptr;
    CK_RV rv = CKR_OK;
    if (object->application)
        rv = object->functions.destroy(object->appMutex);
    delete object;
    return rv;
}

CK_RV MutexLock(MutexHandle* handle)
{
    if (handle == nullptr || *handle == nullptr)
        return CKR_OK;
    MutexObject* object = *handle;
    if (!object->application) {
        object->internal.lock();
        return CKR_OK;
    }
    const std::thread::id self = std::this_thread::get_id();
    // A thread stores only its own id, so a match proves that the caller already holds the lock.
    // Three nested locks give depth 3 after one call to the application; the unlocks then count 2,
    // 1, 0, and only the last one calls it again.
    if (object->owner.load(std::memory_order_acquire) == self) {
        ++object->depth;
        return CKR_OK;
    }
    CK_RV rv = object->functions.lock(object->appMutex);
    if (rv != CKR_OK)
        return rv;
    object->owner.store(self, std::memory_order_release);
    object->depth = 1;
    return CKR_OK;
}

CK_RV MutexUnlock(MutexHandle* handle)
{
    if (handle == nullptr || *handle == nullptr)
        return CKR_OK;
    MutexObject* object = *handle;
    if (!object->application) {
        object->internal.unlock();
        return CKR_OK;
    }
    if (object->owner.load(std::memory_order_acquire) != std::this_thread::get_id())
        return object->functions.unlock(object->appMutex); // the application judges a stray unlock
    if (--object->depth > 0)
        return CKR_OK;
    // Cleared before the application's unlock: afterwards another thread may already have stored
    // its id, which a late clear would wipe out.
    object->owner.store(std::thread::id(), std::memory_order_release);
    return object->functions.unlock(object->appMutex);
}

struct EventObject {
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
};

EventHandle EventCreate(EventHandle* event)
{
    auto* object = new (std::nothrow) EventObject;
    if (event != nullptr)
        *event = object;
    return object;
}

int EventWait(EventHandle* event)
{
    if (event == nullptr || *event == nullptr)
        return -1;
    EventObject* object = *event;
    std::unique_lock<std::mutex> guard(object->lock);
    // The predicate covers spurious wake-ups and an event set before the wait began. The flag is
    // not consumed, so later waits return at once until it is reset.
    object->changed.wait(guard, [object] { return object->signalled; });
    return 0;
}

void EventSignal(EventHandle* event, bool set)
{
    if (event == nullptr || *event == nullptr)
        return;
    EventObject* object = *event;
    {
        // Changing the flag under the lock keeps the change from falling between a waiter's test
        // and its sleep, which would lose the wake-up.
        std::lock_guard<std::mutex> guard(object->lock);
        object->signalled = set;
    }
    if (set)
        object->changed.notify_all();
}

bool EventClose(EventHandle* event)
{
    if (event == nullptr || *event == nullptr)
        return false;
    delete *event;
    *event = nullptr;
    return true;
}
