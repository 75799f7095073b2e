// Library start and stop: nested initialisation, the application's mutex
// functions, the library information, the function list and calls made
// before C_Initialize.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TestToken.h"
#include "pkcs11.h"
#include "support/TestSupport.h"

namespace {

std::atomic<int> g_created{0}, g_destroyed{0}, g_locked{0}, g_unlocked{0};

CK_RV CreateMutexCb(CK_VOID_PTR_PTR mutex) {
    ++g_created;
    *mutex = new std::mutex;
    return CKR_OK;
}
CK_RV DestroyMutexCb(CK_VOID_PTR mutex) {
    ++g_destroyed;
    delete static_cast<std::mutex*>(mutex);
    return CKR_OK;
}
CK_RV LockMutexCb(CK_VOID_PTR mutex) {
    ++g_locked;
    static_cast<std::mutex*>(mutex)->lock();
    return CKR_OK;
}
CK_RV UnlockMutexCb(CK_VOID_PTR mutex) {
    ++g_unlocked;
    static_cast<std::mutex*>(mutex)->unlock();
    return CKR_OK;
}

// Points the library at a configuration file of the test's own.
void UseConfiguration(const std::string& text) {
    static const std::string folder = suite::test::ScratchDir("pkcs11_entry");
    const std::string path = folder + "/velquist.ini";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // putenv keeps the text: it lives as long as the process.
    static std::string setting = "VELQUISTONDRELCONFIG=" + path;
    putenv(setting.data());
}

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override { UseConfiguration("[PKCS11]\r\n"); }
    void TearDown() override {
        while (C_Finalize(nullptr) == CKR_OK) {
        }
    }
};

}  // namespace

TEST_F(EntryTest, NestedInitialiseAndFinalise) {
    EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(C_GetInfo(&info), CKR_OK) << "one start is still open";
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // A new start after the last stop works again.
    EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(C_GetInfo(&info), CKR_OK);
}

TEST_F(EntryTest, FinalizeWithArgumentKeepsTheLibrary) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    int reserved = 0;
    EXPECT_EQ(C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    CK_INFO info;
    EXPECT_EQ(C_GetInfo(&info), CKR_OK);
}

TEST_F(EntryTest, MutexFunctionsAllFourOrNone) {
    CK_C_INITIALIZE_ARGS partial{};
    partial.CreateMutex = CreateMutexCb;
    EXPECT_EQ(C_Initialize(&partial), CKR_ARGUMENTS_BAD);
    CK_INFO info;
    EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);

    CK_C_INITIALIZE_ARGS three{CreateMutexCb, DestroyMutexCb, LockMutexCb, nullptr, 0, nullptr};
    EXPECT_EQ(C_Initialize(&three), CKR_ARGUMENTS_BAD);

    // No functions, the OS-locking flag: the library's own locks.
    CK_C_INITIALIZE_ARGS none{};
    none.flags = CKF_OS_LOCKING_OK;
    g_created = 0;
    EXPECT_EQ(C_Initialize(&none), CKR_OK);
    EXPECT_EQ(g_created, 0);
}

TEST_F(EntryTest, ApplicationMutexesAreUsedAndForgottenAtTheLastStop) {
    CK_C_INITIALIZE_ARGS args{CreateMutexCb, DestroyMutexCb, LockMutexCb, UnlockMutexCb, 0, nullptr};
    g_created = g_destroyed = g_locked = g_unlocked = 0;
    ASSERT_EQ(C_Initialize(&args), CKR_OK);
    CK_SESSION_HANDLE session;
    ASSERT_EQ(C_OpenSession(kCryptoTokenSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    EXPECT_GT(g_created, 0);
    EXPECT_GT(g_locked, 0);
    EXPECT_EQ(g_locked, g_unlocked);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(g_created, g_destroyed) << "every application mutex is destroyed at the stop";

    // A later start without functions never calls the old ones again.
    const int locked = g_locked, created = g_created;
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_OpenSession(kCryptoTokenSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    EXPECT_EQ(g_locked, locked);
    EXPECT_EQ(g_created, created);
}

TEST_F(EntryTest, ExternalMutexesSwitchedOffInTheConfiguration) {
    UseConfiguration("[PKCS11]\r\nEnableExternalMutex=0\r\n");
    CK_C_INITIALIZE_ARGS args{CreateMutexCb, DestroyMutexCb, LockMutexCb, UnlockMutexCb, 0, nullptr};
    g_created = 0;
    ASSERT_EQ(C_Initialize(&args), CKR_OK);
    CK_SESSION_HANDLE session;
    ASSERT_EQ(C_OpenSession(kCryptoTokenSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    EXPECT_EQ(g_created, 0);
}

TEST_F(EntryTest, LibraryInformation) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    ASSERT_EQ(C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 11);
    EXPECT_EQ(Field(info.manufacturerID), Padded("Velquist", 32));
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(Field(info.libraryDescription), Padded("Velquist PKCS 11", 32));
    EXPECT_EQ(info.libraryVersion.major, 3);
    EXPECT_EQ(info.libraryVersion.minor, 2);
    EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(EntryTest, FunctionListBeforeInitialisation) {
    EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 11);
    EXPECT_EQ(list->C_Initialize, &C_Initialize);
    EXPECT_EQ(list->C_Login, &C_Login);
    EXPECT_EQ(list->C_WaitForSlotEvent, &C_WaitForSlotEvent);
    ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    EXPECT_EQ(list->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_GE(count, 1u);
}

TEST_F(EntryTest, CallsBeforeInitialisation) {
    CK_SESSION_HANDLE session;
    EXPECT_EQ(C_OpenSession(kCryptoTokenSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_Login(1, CKU_USER, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
    // The constant answers come even before C_Initialize.
    EXPECT_EQ(C_SignUpdate(1, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_VerifyFinal(1, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_DeriveKey(1, nullptr, 0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_GetFunctionStatus(1), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(C_CancelFunction(1), CKR_FUNCTION_NOT_PARALLEL);
}

TEST_F(EntryTest, SingleThreadModeLeavesTheLockFree) {
    UseConfiguration("[PKCS11]\r\nSingleThread=1\r\n");
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    CK_INFO info;
    EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    std::thread other([] {
        CK_INFO info;
        EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
        EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(C_GetInfo(&info), CKR_OK);
    });
    other.join();
    UseConfiguration("[PKCS11]\r\n");
}
