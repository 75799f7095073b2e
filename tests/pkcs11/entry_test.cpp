// Library start and stop: nested initialisation, the application's mutex
// functions, the library information, the function list and calls made
// before C_Initialize.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestToken.h"
#include "pkcs11.h"
#include "tests/support/TestSupport.h"

namespace {

// Atomic because the library may call the mutex functions from several threads. They live as long
// as the process, so a test that reads one has to reset it first or take a snapshot.
std::atomic<int> g_created{0}, g_destroyed{0}, g_locked{0}, g_unlocked{0};

// Hands the library a raw pointer to a new mutex; the library holds it until it gives the pointer
// to DestroyMutexCb, which deletes it.
CK_RV CreateMutexCb(CK_VOID_PTR_PTR mutex)
{
    ++g_created;
    *mutex = new std::mutex;
    return CKR_OK;
}
CK_RV DestroyMutexCb(CK_VOID_PTR mutex)
{
    ++g_destroyed;
    delete static_cast<std::mutex*>(mutex);
    return CKR_OK;
}
// Counts before it waits, so a blocked call is counted too. std::mutex is not recursive: a second
// lock by the same thread, without an unlock between, is undefined.
CK_RV LockMutexCb(CK_VOID_PTR mutex)
{
    ++g_locked;
    static_cast<std::mutex*>(mutex)->lock();
    return CKR_OK;
}
CK_RV UnlockMutexCb(CK_VOID_PTR mutex)
{
    ++g_unlocked;
    static_cast<std::mutex*>(mutex)->unlock();
    return CKR_OK;
}

// The test's own configuration file.
const std::string& ConfigPath()
{
    static const std::string path = suite::test::ScratchDir("pkcs11_entry") + "/velquist.ini";
    return path;
}

// Points the library at the test's configuration file, with this text.
void UseConfiguration(const std::string& text)
{
    const std::string& path = ConfigPath();
    // The temporary stream is closed at the end of this statement, so the complete text is written
    // before a following C_Initialize reads it; trunc removes the settings of the previous call.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // putenv keeps the text: it lives as long as the process.
    static std::string setting = "VELQUISTONDRELCONFIG=" + path;
    putenv(setting.data());
}

// SetUp gives each test a plain configuration and TearDown stops the library, so no setting or
// open start passes to the next one. Tests that need other settings write them before
// C_Initialize.
class EntryTest : public ::testing::Test {
protected:
    void SetUp() override { UseConfiguration("[PKCS11]\r\n"); }
    void TearDown() override
    {
        // Starts nest, so one C_Finalize may not be enough: after two starts the loop body runs
        // twice and the third call ends it with CKR_CRYPTOKI_NOT_INITIALIZED. It also covers tests
        // that failed halfway.
        while (C_Finalize(nullptr) == CKR_OK) {
        }
    }
    // The planted tokens' behaviour outlives the library of the test.
    TestBehaviour behaviour, card;
};

} // namespace

TEST_F(EntryTest, NestedInitialiseAndFinalise)
{
    EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    // The count of open starts goes from 2 to 1 here and to 0 at the next stop; just the last one
    // shuts the library down.
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(C_GetInfo(&info), CKR_OK) << "one start is still open";
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // A new start after the last stop works again.
    EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(C_GetInfo(&info), CKR_OK);
}

TEST_F(EntryTest, FinalizeWithArgumentKeepsTheLibrary)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    int reserved = 0;
    // The argument is reserved and has to be null. The refusal comes before the count of starts is
    // lowered, which the C_GetInfo call then shows.
    EXPECT_EQ(C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    CK_INFO info;
    EXPECT_EQ(C_GetInfo(&info), CKR_OK);
}

TEST_F(EntryTest, MutexFunctionsAllFourOrNone)
{
    CK_C_INITIALIZE_ARGS partial{};
    // The braces zero the other three pointers, so one of four is set; the case below sets three
    // of four. A refused start does not count as a start, as C_GetInfo shows.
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

TEST_F(EntryTest, ApplicationMutexesAreUsedAndForgottenAtTheLastStop)
{
    CK_C_INITIALIZE_ARGS args{CreateMutexCb, DestroyMutexCb, LockMutexCb, UnlockMutexCb, 0, nullptr};
    g_created = g_destroyed = g_locked = g_unlocked = 0;
    ASSERT_EQ(C_Initialize(&args), CKR_OK);
    CK_SESSION_HANDLE session;
    ASSERT_EQ(C_OpenSession(kCryptoTokenSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    EXPECT_GT(g_created, 0);
    EXPECT_GT(g_locked, 0);
    EXPECT_EQ(g_locked, g_unlocked);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(g_created, g_destroyed) << "every application mutex is destroyed at the stop";

    // A later start without functions never calls the old ones again.
    const int locked = g_locked, created = g_created;
    // The callbacks remain valid functions, so a library that kept them would not crash but would
    // raise the counters above the two values just saved.
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_OpenSession(kCryptoTokenSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    EXPECT_EQ(g_locked, locked);
    EXPECT_EQ(g_created, created);
}

TEST_F(EntryTest, ExternalMutexesSwitchedOffInTheConfiguration)
{
    UseConfiguration("[PKCS11]\r\nEnableExternalMutex=0\r\n");
    CK_C_INITIALIZE_ARGS args{CreateMutexCb, DestroyMutexCb, LockMutexCb, UnlockMutexCb, 0, nullptr};
    g_created = 0;
    ASSERT_EQ(C_Initialize(&args), CKR_OK);
    CK_SESSION_HANDLE session;
    ASSERT_EQ(C_OpenSession(kCryptoTokenSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    EXPECT_EQ(g_created, 0);
}

TEST_F(EntryTest, LibraryInformation)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    ASSERT_EQ(C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 11);
    // These fields are 32 characters filled up with blanks and carry no closing zero, so the
    // expected text is padded to the same length.
    EXPECT_EQ(Field(info.manufacturerID), Padded("Velquist", 32));
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(Field(info.libraryDescription), Padded("Velquist PKCS 11", 32));
    EXPECT_EQ(info.libraryVersion.major, 3);
    EXPECT_EQ(info.libraryVersion.minor, 2);
    EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(EntryTest, FunctionListBeforeInitialisation)
{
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

TEST_F(EntryTest, CallsBeforeInitialisation)
{
    CK_SESSION_HANDLE session;
    EXPECT_EQ(C_OpenSession(kCryptoTokenSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_CRYPTOKI_NOT_INITIALIZED);
    // No session 1 exists, yet the answer is about the missing start: that check comes before the
    // handle is looked up.
    EXPECT_EQ(C_Login(1, CKU_USER, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
    // The constant answers come even before C_Initialize.
    EXPECT_EQ(C_SignUpdate(1, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_VerifyFinal(1, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_DeriveKey(1, nullptr, 0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_GetFunctionStatus(1), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(C_CancelFunction(1), CKR_FUNCTION_NOT_PARALLEL);
}

// Start and stop happen on the main thread, then another thread starts the library. If the first
// stop left the lock held, the other thread would block and join() would never return, so a
// failure can show as a hang.
TEST_F(EntryTest, SingleThreadModeLeavesTheLockFree)
{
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

namespace {

// The file's text with Windows line ends made "\n".
std::string ReadFile(const std::string& path)
{
    // A missing file yields an empty string, not an error, so a check that some text is absent
    // holds for it as well.
    std::ifstream in(path, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
    std::erase(text, '\r');
    return text;
}

// Signs `length` bytes with the test engine on a planted slot.
CK_RV SignOnTestSlot(CK_SESSION_HANDLE session, CK_ULONG length, bool withBuffer)
{
    CK_MECHANISM mechanism{kTestMechanism, nullptr, 0};
    CK_RV rv = C_SignInit(session, &mechanism, 0);
    if (rv != CKR_OK)
        return rv;
    std::vector<CK_BYTE> data(length, 0x11);
    CK_BYTE signature[64];
    CK_ULONG signatureLength = sizeof(signature);
    rv = C_Sign(session, data.data(), length, withBuffer ? signature : nullptr, &signatureLength);
    // A length query leaves the operation active, as no signature was made. Clearing it through
    // the library object lets the next C_SignInit on this session start afresh.
    if (!withBuffer)
        LibraryObject()->GetSession(session)->ClearActiveMechanism();
    return rv;
}

} // namespace

TEST_F(EntryTest, SslAuthenticationMarkAfterA36ByteSignature)
{
    UseConfiguration("[PKCS11]\r\n");
    const std::string& path = ConfigPath();
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    PlantTestSlot(3, behaviour);
    CK_SESSION_HANDLE session;
    ASSERT_EQ(C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    // Two near misses come first: 35 bytes with a real signature, and 36 bytes with a length
    // query. Neither may write the mark, so both the length and a finished signature are needed.
    EXPECT_EQ(SignOnTestSlot(session, 35, true), CKR_OK);
    EXPECT_EQ(SignOnTestSlot(session, 36, false), CKR_OK) << "a length query";
    EXPECT_EQ(ReadFile(path).find("SSL Authentication"), std::string::npos);
    EXPECT_EQ(SignOnTestSlot(session, 36, true), CKR_OK);
    EXPECT_NE(ReadFile(path).find("[SSL Authentication]"), std::string::npos) << ReadFile(path);
    EXPECT_NE(ReadFile(path).find("Slot3=1"), std::string::npos) << ReadFile(path);
}

TEST_F(EntryTest, LogoutAfterSignOnSoftwareSlots)
{
    UseConfiguration("[PKCS11]\r\nLogoutAfterSign=1\r\n");
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    PlantTestSlot(3, behaviour);
    // The CKF_HW_SLOT flag makes slot 4 count as a card slot, which LogoutAfterSign leaves logged
    // in; slot 3 is planted without it and is logged out.
    PlantTestSlot(4, card, CKF_HW_SLOT);
    CK_UTF8CHAR pin[] = "1234";
    CK_SESSION_HANDLE s3, s4;
    ASSERT_EQ(C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &s3), CKR_OK);
    ASSERT_EQ(C_OpenSession(4, CKF_SERIAL_SESSION, nullptr, nullptr, &s4), CKR_OK);
    ASSERT_EQ(C_Login(s3, CKU_USER, pin, 4), CKR_OK);
    ASSERT_EQ(C_Login(s4, CKU_USER, pin, 4), CKR_OK);
    CK_SESSION_INFO info;
    EXPECT_EQ(SignOnTestSlot(s3, 20, false), CKR_OK);
    ASSERT_EQ(C_GetSessionInfo(s3, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS) << "a length query never logs out";
    EXPECT_EQ(SignOnTestSlot(s3, 20, true), CKR_OK);
    ASSERT_EQ(C_GetSessionInfo(s3, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(SignOnTestSlot(s4, 20, true), CKR_OK);
    ASSERT_EQ(C_GetSessionInfo(s4, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS) << "card slots follow SCLogoutAfterSign";
}

TEST_F(EntryTest, TraceLinesOfTheFrame)
{
    const std::string trace = suite::test::ScratchDir("pkcs11_trace") + "/harnic.log";
    UseConfiguration("[PKCS11]\r\nTrace=" + trace + "\r\n");
    CK_INFO info;
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    PlantTestSlot(3, behaviour);
    // CKR_PIN_LOCKED is 0xA4. The frame does not pass on a code that C_GetTokenInfo may not
    // return; it traces the 0xA4 and returns CKR_GENERAL_ERROR, which is 5. Both numbers are
    // looked for below.
    behaviour.token = CKR_PIN_LOCKED; // not on C_GetTokenInfo's list
    CK_TOKEN_INFO token;
    EXPECT_EQ(C_GetTokenInfo(3, &token), CKR_GENERAL_ERROR);
    behaviour.token = CKR_OK;
    CK_SESSION_HANDLE session;
    // The security officer can log in just with a read/write session, hence CKF_RW_SESSION here.
    ASSERT_EQ(C_OpenSession(3, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_UTF8CHAR soPin[] = "87654321";
    ASSERT_EQ(C_Login(session, CKU_SO, soPin, 8), CKR_OK);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    // Called after the stop to get the "not done" line into the trace, which therefore has to stay
    // open beyond C_Finalize.
    EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    UseConfiguration("[PKCS11]\r\n");
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK); // the trace goes off again

    const std::string text = ReadFile(trace);
    // A missing line gives npos, the largest value, so the EXPECT_LT below fails as well when the
    // C_GetTokenInfo line is absent.
    const auto at = [&](const char* line) { return text.find(line); };
    EXPECT_NE(at("* CryptoKi initialized                                        *\n"), std::string::npos);
    const auto invalid = at("*** Invalid return code 0xA4, CKR_GENERAL_ERROR returned instead\n");
    ASSERT_NE(invalid, std::string::npos) << text;
    EXPECT_LT(at("C_GetTokenInfo ...\n"), invalid);
    EXPECT_NE(text.find("Return 5\n", invalid), std::string::npos);
    EXPECT_NE(at("CCryptoBox::CreateSession() Session 1 created for slot 3\n"), std::string::npos);
    EXPECT_NE(at("* CryptoKi finalized                                          *\n"), std::string::npos);
    EXPECT_NE(at("*** Initialization of CryptoKi not done\n"), std::string::npos);
    EXPECT_EQ(at("87654321"), std::string::npos) << "no PIN in the trace";
    // The search starts at the stop line, so it skips the traced first start and would find the
    // second one, which has to be untraced.
    EXPECT_EQ(text.find("C_Initialize ...\n", at("CryptoKi finalized")), std::string::npos);
}

TEST_F(EntryTest, TokenFilesFromTheSearchRootAndTheSlotSections)
{
    const std::string folder = suite::test::ScratchDir("pkcs11_search");
    for (const char* name : {"alice_smith.p12", "bob.pse", "carol.pfx", "notes.txt"})
        std::ofstream(folder + "/" + name, std::ios::binary) << "x";
    const std::string trace = suite::test::ScratchDir("pkcs11_search_trace") + "/harnic.log";
    UseConfiguration("[PKCS11]\r\nTrace=" + trace + "\r\n[Autodetection]\r\nSearchRoot=" + folder +
                     "\r\n[Slot100]\r\nSetting=" + folder + "/dave.p12\r\nDescription=Dave\r\n");
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK) << "token files that cannot be used cost only their slots";
    CK_ULONG count = 0;
    ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> slots(count);
    ASSERT_EQ(C_GetSlotList(CK_FALSE, slots.data(), &count), CKR_OK);
    int pseSlots = 0;
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        // model is a fixed field without a closing zero, so exactly 7 characters, the length of
        // "PSE 1.0", are taken.
        if (C_GetTokenInfo(slot, &info) == CKR_OK && std::string(reinterpret_cast<char*>(info.model), 7) == "PSE 1.0")
            ++pseSlots;
    }
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    UseConfiguration("[PKCS11]\r\n");
    const std::string text = ReadFile(trace);
    // The PFX file matches the search pattern and is refused by its ending; the
    // text file is not offered at all.
    std::size_t unknown = 0;
    for (std::size_t at = text.find("CCryptoBox::AddToken() Unknown file, only *.pse and *.p12 allowed");
         at != std::string::npos;
         at = text.find("CCryptoBox::AddToken() Unknown file, only *.pse and *.p12 allowed", at + 1))
        ++unknown;
    EXPECT_EQ(unknown, 1u) << text;
    // The PSE file takes a slot (its token reads the file at the first use);
    // the PKCS#12 files are tokens, the one that does not exist yet an empty
    // one: the found files take slots 0 and 1, the configured one its number;
    // the PFX and the text file take none.
    EXPECT_EQ(pseSlots, 1);
    // Slot 1000, two found files and the configured slot 100 make 4. This is an ASSERT because the
    // next line reads slots[1] and slots[2].
    ASSERT_EQ(count, 4u);
    // slots[1] and slots[2] are compared with themselves, so this line fixes just the places of
    // 1000 and 100. The sum of 1 then shows that the two are 0 and 1, in either order.
    EXPECT_EQ(slots, (std::vector<CK_SLOT_ID>{1000, slots[1], slots[2], 100})) << "1000, 0, 1, 100";
    EXPECT_EQ(slots[1] + slots[2], 1u);
}
