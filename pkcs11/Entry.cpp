// Library start and stop, the API lock and the functions every caller needs
// first: C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList.
#include "pkcs11/Entry.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include "common/IniFile.h"
#include "common/Mutex.h"
#include "pkcs11/CryptoBox.h"

namespace {

// The API lock is always an internal lock: it outlives every start of the
// library, so it must never be an application's mutex.
std::recursive_mutex g_apiLock;
std::atomic<int> g_threadCount{0};
std::atomic<int> g_singleThread{0};
std::atomic<int> g_logoutAfterSign{0};
std::atomic<int> g_cardLogoutAfterSign{0};

// C_Initialize and C_Finalize run one at a time, so two first calls never
// build two library objects.
std::mutex g_startLock;
unsigned g_startCount = 0;

// The library object; a running call holds its own reference.  The holder is
// never destroyed: a process that ends (or unloads the library) without
// C_Finalize leaves the object to the system instead of tearing it down while
// the other modules' statics are already gone.
template <class T>
class NeverDestroyed {
public:
    NeverDestroyed() { new (m_storage) T(); }
    T& Get() { return *std::launder(reinterpret_cast<T*>(m_storage)); }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};

std::mutex g_boxLock;
NeverDestroyed<std::shared_ptr<CCryptoBox>> g_boxHolder;
std::shared_ptr<CCryptoBox>& g_box = g_boxHolder.Get();

constexpr int kFinalizePauses = 101;
constexpr auto kFinalizePause = std::chrono::milliseconds(50);
constexpr std::size_t kMaxTracePath = 260;

void SetLibraryObject(std::shared_ptr<CCryptoBox> box)
{
    std::lock_guard<std::mutex> lock(g_boxLock);
    g_box = std::move(box);
}

// An integer key of [PKCS11]; missing or not a number: the default.
int ReadInt(CConfigFile& config, const char* key, int fallback)
{
    int value = 0;
    return config.GetInt("PKCS11", key, &value) == 0 ? value : fallback;
}

// The application's mutex functions.  The library's locks call them through
// the functions below, which remember the calling thread's first failure, so
// that a call whose lock failed answers a failure instead of going on as if
// it held the lock.
std::atomic<CK_CREATEMUTEX> g_createMutex{nullptr};
std::atomic<CK_DESTROYMUTEX> g_destroyMutex{nullptr};
std::atomic<CK_LOCKMUTEX> g_lockMutex{nullptr};
std::atomic<CK_UNLOCKMUTEX> g_unlockMutex{nullptr};
thread_local CK_RV t_lockFailure = CKR_OK;

CK_RV Noted(CK_RV rv)
{
    if (rv != CKR_OK && t_lockFailure == CKR_OK)
        t_lockFailure = rv;
    return rv;
}
CK_RV CreateThroughApplication(CK_VOID_PTR_PTR mutex) { return Noted(g_createMutex.load()(mutex)); }
CK_RV DestroyThroughApplication(CK_VOID_PTR mutex) { return Noted(g_destroyMutex.load()(mutex)); }
CK_RV LockThroughApplication(CK_VOID_PTR mutex) { return Noted(g_lockMutex.load()(mutex)); }
CK_RV UnlockThroughApplication(CK_VOID_PTR mutex) { return Noted(g_unlockMutex.load()(mutex)); }

// Creates, locks, unlocks and destroys one mutex through the application's
// functions: functions that cannot do that fail C_Initialize at once.
CK_RV ProbeApplicationMutexes(const CK_C_INITIALIZE_ARGS& args)
{
    CK_VOID_PTR mutex = nullptr;
    CK_RV rv = args.CreateMutex(&mutex);
    if (rv != CKR_OK)
        return rv;
    rv = args.LockMutex(mutex);
    if (rv == CKR_OK)
        rv = args.UnlockMutex(mutex);
    const CK_RV destroyed = args.DestroyMutex(mutex);
    return rv != CKR_OK ? rv : destroyed;
}

void TraceBanner(const char* what)
{
    TraceLog("***************************************************************\n");
    TraceLog("%s", what);
    TraceLog("***************************************************************\n");
}

} // namespace

void ApiLock() { g_apiLock.lock(); }
void ApiUnlock() { g_apiLock.unlock(); }
bool ApiTryLock() { return g_apiLock.try_lock(); }

void ApiEnter()
{
    ApiLock();
    ++g_threadCount;
    if (!g_singleThread)
        ApiUnlock();
}

void ApiLeave()
{
    if (!g_singleThread)
        ApiLock();
    --g_threadCount;
    ApiUnlock();
}

int ApiThreadCount() { return g_threadCount; }

CK_RV PeekLockFailure() { return t_lockFailure; }

CK_RV TakeLockFailure()
{
    const CK_RV rv = t_lockFailure;
    t_lockFailure = CKR_OK;
    return rv;
}

CK_RV LockFailureAnswer(const char* name, CK_RV failure)
{
    TraceLog("%s() Mutex function of the application failed, rv = %X\n", name, failure);
    return failure == CKR_HOST_MEMORY ? CKR_HOST_MEMORY : CKR_GENERAL_ERROR;
}

std::shared_ptr<CCryptoBox> LibraryObject()
{
    std::lock_guard<std::mutex> lock(g_boxLock);
    return g_box;
}

bool LogoutAfterSign(bool hardwareSlot) { return (hardwareSlot ? g_cardLogoutAfterSign : g_logoutAfterSign) != 0; }

void WriteSslAuthenticationMark(CK_SLOT_ID slotId)
{
    CConfigFile config;
    if (config.Open("r+b") != 0)
        return;
    char key[32];
    std::snprintf(key, sizeof(key), "Slot%lu", static_cast<unsigned long>(slotId));
    config.SetInt("SSL Authentication", key, 1);
    config.Close();
}

namespace {

CK_RV Initialize(CK_VOID_PTR pInitArgs)
{
    std::lock_guard<std::mutex> start(g_startLock);
    if (LibraryObject()) {
        ++g_startCount;
        return CKR_OK;
    }
    int enableExternalMutex = 1;
    {
        CConfigFile config;
        if (config.Open("rb") == 0) {
            // A missing key turns the trace off (GetString leaves the buffer empty).
            char trace[kMaxTracePath] = {};
            config.GetString("PKCS11", "Trace", trace, sizeof(trace));
            TraceSetPath(trace);
            enableExternalMutex = ReadInt(config, "EnableExternalMutex", 1);
            g_singleThread = ReadInt(config, "SingleThread", 0);
            config.Close();
        }
    }
    if (pInitArgs != nullptr) {
        const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
        const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                          (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
        if (given != 0 && given != 4)
            return CKR_ARGUMENTS_BAD;
        if (given == 4 && enableExternalMutex != 0) {
            const CK_RV probed = ProbeApplicationMutexes(*args);
            if (probed != CKR_OK) {
                TraceLog("C_Initialize ...\n");
                TraceLog("Initialization of CryptoKi failed, mutex functions failed, rv = %X\n", probed);
                const CK_RV rv = FilterReturnCode(probed, codes::kInitialize);
                TraceLog("Return %X\n", rv);
                return rv;
            }
            g_createMutex = args->CreateMutex;
            g_destroyMutex = args->DestroyMutex;
            g_lockMutex = args->LockMutex;
            g_unlockMutex = args->UnlockMutex;
            MutexSetApplicationFunctions(CreateThroughApplication, DestroyThroughApplication, LockThroughApplication,
                                         UnlockThroughApplication);
        }
    }

    ApiEnter();
    TraceLog("C_Initialize ...\n");
    TakeLockFailure();
    CK_RV rv = CKR_OK;
    std::shared_ptr<CCryptoBox> box;
    try {
        box = std::make_shared<CCryptoBox>();
    } catch (const std::bad_alloc&) {
        TraceLog("Initialization of CryptoKi failed, out of memory\n");
        rv = CKR_HOST_MEMORY;
    }
    if (box) {
        try {
            rv = box->Init();
        } catch (const std::bad_alloc&) {
            rv = CKR_HOST_MEMORY;
        }
        // A lock the application could not make or take leaves no library
        // that runs without it.
        if (const CK_RV failure = TakeLockFailure(); failure != CKR_OK) {
            TraceLog("Initialization of CryptoKi failed, mutex functions failed, rv = %X\n", failure);
            rv = failure;
        }
        if (rv != CKR_OK) {
            box.reset();
            TraceLog("Initialization of CryptoKi failed\n");
        }
        TraceBanner("* CryptoKi initialized                                        *\n");
    }
    g_logoutAfterSign = 0;
    g_cardLogoutAfterSign = 0;
    {
        CConfigFile config;
        if (config.Open("rb") == 0) {
            g_logoutAfterSign = ReadInt(config, "LogoutAfterSign", 0);
            g_cardLogoutAfterSign = ReadInt(config, "SCLogoutAfterSign", 0);
            config.Close();
        }
    }
    if (box) {
        SetLibraryObject(std::move(box));
        ++g_startCount;
    } else {
        // A failed start leaves nothing behind, also not the application's
        // mutex functions.
        MutexClearApplicationFunctions();
    }
    rv = FilterReturnCode(rv, codes::kInitialize);
    TraceLog("Return %X\n", rv);
    ApiLeave();
    return rv;
}

CK_RV Finalize(CK_VOID_PTR pReserved)
{
    std::lock_guard<std::mutex> start(g_startLock);
    if (!LibraryObject())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    TraceLog("C_Finalize ...\n");
    ApiEnter();
    std::shared_ptr<CCryptoBox> box = LibraryObject();
    if (!box) {
        TraceLog("*** Initialization of CryptoKi not done\n");
        ApiLeave();
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    CK_RV rv = CKR_OK;
    if (pReserved != nullptr) {
        TraceLog("Finalization of CryptoKi failed, bad argument\n");
        rv = CKR_ARGUMENTS_BAD;
    } else if (g_startCount == 1) {
        ApiLock();
        for (int pauses = 0; g_threadCount > 1 && pauses < kFinalizePauses; ++pauses) {
            ApiUnlock();
            TraceLog("Wait with finalization, %d threads within CryptoKi\n", static_cast<int>(g_threadCount));
            std::this_thread::sleep_for(kFinalizePause);
            ApiLock();
        }
        // Waiting C_WaitForSlotEvent calls wake now; the object itself goes
        // with the last reference, so a thread still inside never sees it freed.
        box->Shutdown();
        SetLibraryObject(nullptr);
        box.reset();
        TraceBanner("* CryptoKi finalized                                          *\n");
        ApiUnlock();
        --g_startCount;
        MutexClearApplicationFunctions();
    } else {
        --g_startCount;
    }
    TraceLog("Return %X\n", rv);
    ApiLeave();
    return rv;
}

} // namespace

extern "C" CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    return CatchExceptions("C_Initialize", [&] { return Initialize(pInitArgs); });
}

extern "C" CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    return CatchExceptions("C_Finalize", [&] { return Finalize(pReserved); });
}

extern "C" CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    return RunExport("C_GetInfo", codes::kGetInfo, [&](CCryptoBox& box) -> CK_RV {
        if (pInfo == nullptr)
            return CKR_ARGUMENTS_BAD;
        const CK_RV rv = box.GetInfo(pInfo);
        if (rv != CKR_OK)
            TraceLog("C_GetInfo() Get info failed\n");
        return rv;
    });
}

namespace {

#define HARNIC_LIST_ENTRY_(name, params, args) name,
// The function list: a constant table, the same for every caller.
CK_FUNCTION_LIST g_functionList = {{CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
                                   CK_PKCS11_FUNCTIONS(HARNIC_LIST_ENTRY_)};
#undef HARNIC_LIST_ENTRY_

} // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    if (ppFunctionList == nullptr)
        return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &g_functionList;
    return CKR_OK;
}
