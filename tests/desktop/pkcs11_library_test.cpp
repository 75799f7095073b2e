// The desktop PKCS#11 binding: nesting counts, load failures, the auto-loaded mark,
// Reset and UnblockPIN, counted against the fake recording module.
#include "desktop/Pkcs11Library.h"
#include "platform/Environment.h"
#include "tests/desktop/DesktopTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

void SetEnv(const char* name, const char* value) { platform::SetEnvironment(name, value); }

// Each test logs to a file named after itself, and the fake module finds it through FAKE_P11_LOG.
// An old file is removed first because its lines would be counted as calls of this run. The
// failure switch is cleared at both ends so that it cannot reach another test.
class Pkcs11LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::string(SUITE_TEST_TMP_DIR) + "/fake_p11_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::remove(log_.c_str());
    SetEnv("FAKE_P11_LOG", log_.c_str());
    SetEnv("FAKE_P11_FAIL_INIT", nullptr);
  }
  void TearDown() override { SetEnv("FAKE_P11_FAIL_INIT", nullptr); }

  // The calls logged so far, as "name rv".
  std::vector<std::string> Calls() {
    // Cuts the two values out of each line by their keys: 6 and 5 are the lengths of the key texts
    // up to the value. The return value runs to the closing brace, so it has to be the last field.
    // It is in decimal: CKR_CRYPTOKI_NOT_INITIALIZED, 0x190, reads as "C_Finalize 400". A log that
    // does not exist gives an empty list.
    std::vector<std::string> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      auto f = line.find("\"fn\":\"") + 6;
      auto fe = line.find('"', f);
      auto r = line.find("\"rv\":") + 5;
      auto re = line.find('}', r);
      std::string fn = line.substr(f, fe - f);
      // Left out so that the expected lists do not depend on how often a module is loaded.
      if (fn != "C_GetFunctionList") out.push_back(fn + " " + line.substr(r, re - r));
    }
    return out;
  }
  std::string log_;
};

using CallList = std::vector<std::string>;

// The binding's count goes 1, 2, 1, 0, and the module sees just the step up from 0 and the step
// down to 0. With the count at 0, one more Finalize is passed on and the module's own error comes
// back.
TEST_F(Pkcs11LibraryTest, NestedInitializeCallsTheLibraryOnceAndTheLastFinalizeAgain) {
  CPkcs11Library lib;
  ASSERT_TRUE(lib.Load(FAKE_P11_PATH));
  EXPECT_EQ(lib.Initialize(nullptr), CKR_OK);
  EXPECT_EQ(lib.Initialize(nullptr), CKR_OK);
  EXPECT_EQ(lib.Finalize(nullptr), CKR_OK);
  CK_INFO info;
  EXPECT_EQ(lib.GetInfo(&info), CKR_OK) << "still initialised after one of two Finalize";
  EXPECT_EQ(lib.Finalize(nullptr), CKR_OK);
  // A Finalize without a matching Initialize reaches the library again.
  EXPECT_EQ(lib.Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_TRUE(lib.Unload());
  EXPECT_EQ(Calls(), (CallList{"C_Initialize 0", "C_GetInfo 0", "C_Finalize 0", "C_Finalize 400"}));
}

// CKR_DEVICE_ERROR is 0x30, logged as 48. If the failed call were counted, the second Initialize
// would be taken for a nested one and would not reach the module.
TEST_F(Pkcs11LibraryTest, AFailingInitializeCountsNoLevelSoTheNextOneTriesAgain) {
  SetEnv("FAKE_P11_FAIL_INIT", "1");
  CPkcs11Library lib;
  ASSERT_TRUE(lib.Load(FAKE_P11_PATH));
  EXPECT_EQ(lib.Initialize(nullptr), CKR_DEVICE_ERROR);
  EXPECT_EQ(lib.InitializeCount(), 0);
  SetEnv("FAKE_P11_FAIL_INIT", nullptr);
  EXPECT_EQ(lib.Initialize(nullptr), CKR_OK);
  EXPECT_EQ(lib.InitializeCount(), 1);
  CK_INFO info;
  EXPECT_EQ(lib.GetInfo(&info), CKR_OK);
  EXPECT_EQ(lib.Finalize(nullptr), CKR_OK);
  EXPECT_EQ(lib.InitializeCount(), 0);
  lib.Unload();
  EXPECT_EQ(Calls(), (CallList{"C_Initialize 48", "C_Initialize 0", "C_GetInfo 0", "C_Finalize 0"}));
}

// The failed Load leaves the count at 1, so the second one raises it to 2 and answers true without
// loading anything. Callers therefore cannot take true as proof of a loaded module; IsLoaded
// tells. Each wrapper then answers CKR_GENERAL_ERROR by itself.
TEST_F(Pkcs11LibraryTest, AFailedFirstLoadAnswersTrueLaterAndEveryWrapperFails) {
  std::string missing = std::string(FAKE_P11_PATH) + ".missing";
  CPkcs11Library lib;
  EXPECT_FALSE(lib.Load(missing.c_str()));
  EXPECT_TRUE(lib.Load(FAKE_P11_PATH)) << "the count stays raised after a failed load";
  EXPECT_FALSE(lib.IsLoaded());
  CK_INFO info;
  CK_ULONG n = 0;
  EXPECT_EQ(lib.GetInfo(&info), CKR_GENERAL_ERROR);
  EXPECT_EQ(lib.GetSlotList(CK_FALSE, nullptr, &n), CKR_GENERAL_ERROR);
  EXPECT_EQ(lib.Login(1, CKU_USER, nullptr, 0), CKR_GENERAL_ERROR);
  EXPECT_EQ(lib.UnblockPIN(1, nullptr, 0, nullptr, 0), CKR_GENERAL_ERROR);
  EXPECT_EQ(lib.Reset(), CKR_GENERAL_ERROR);
  // The count goes 2, 1, 0 and stays there; the answer is false each time because there is no
  // module to free.
  EXPECT_FALSE(lib.Unload());
  EXPECT_FALSE(lib.Unload());
  EXPECT_FALSE(lib.Unload()) << "a count of 0 stays 0";
  EXPECT_TRUE(Calls().empty());
}

TEST_F(Pkcs11LibraryTest, ARelativeNameIsNotSearchedForInTheCurrentFolder) {
  CPkcs11Library lib;
  // Only the installation folder (the test program's folder) is tried.
  EXPECT_FALSE(lib.Load("no-such-module.dll"));
  std::string path = lib.LibraryPath();
  // After the failure the path is still the name as given, with no folder put in front.
  EXPECT_EQ(path, "no-such-module.dll");
  lib.Unload();
}

// The two bindings have a count of 1 each but share one module, which has been initialised twice.
// Reset finalises until the module refuses, here two successes and then 400, and initialises twice
// again. The level that belongs to the other binding is thus restored, and neither binding's count
// needs to change.
TEST_F(Pkcs11LibraryTest, ResetFinalizesUntilFailureAndInitializesAsOften) {
  CPkcs11Library a, b;
  ASSERT_TRUE(a.Load(FAKE_P11_PATH));
  ASSERT_TRUE(b.Load(FAKE_P11_PATH));  // the same module: the library is initialised twice
  ASSERT_EQ(a.Initialize(nullptr), CKR_OK);
  ASSERT_EQ(b.Initialize(nullptr), CKR_OK);
  EXPECT_EQ(a.Reset(), CKR_OK);
  EXPECT_EQ(a.InitializeCount(), 1);
  EXPECT_EQ(Calls(), (CallList{"C_Initialize 0", "C_Initialize 0", "C_Finalize 0", "C_Finalize 0",
                            "C_Finalize 400", "C_Initialize 0", "C_Initialize 0"}));
  a.Finalize(nullptr);
  b.Finalize(nullptr);
  a.Unload();
  b.Unload();
}

TEST_F(Pkcs11LibraryTest, UnblockPinIsLookedUpByNameInTheModule) {
  CPkcs11Library with, without;
  ASSERT_TRUE(with.Load(FAKE_P11_PATH));
  ASSERT_TRUE(without.Load(FAKE_P11_NOUNBLOCK_PATH));
  CK_UTF8CHAR pin[] = "1234", puk[] = "12345678";  // the fake module's default PUK
  ASSERT_EQ(with.Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(with.OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
  EXPECT_EQ(with.UnblockPIN(h, pin, 4, puk, 8), CKR_OK);
  // The handle belongs to the other binding, which does not matter: the call fails before it
  // reaches a module, and the log shows a single C_UnblockPIN.
  EXPECT_EQ(without.UnblockPIN(h, pin, 4, puk, 8), CKR_GENERAL_ERROR);
  EXPECT_EQ(Calls(), (CallList{"C_Initialize 0", "C_OpenSession 0", "C_UnblockPIN 0"}));
  with.Finalize(nullptr);
  with.Unload();
  without.Unload();
}

TEST_F(Pkcs11LibraryTest, UnloadWhileInitialisedFinalizesOnce) {
  CPkcs11Library lib;
  ASSERT_TRUE(lib.Load(FAKE_P11_PATH));
  ASSERT_TRUE(lib.Load(FAKE_P11_PATH));
  lib.Initialize(nullptr);
  lib.Initialize(nullptr);
  // Two loads need two unloads: 2 to 1 keeps the module and answers false, 1 to 0 frees it and
  // answers true.
  EXPECT_FALSE(lib.Unload()) << "one reference is still held";
  EXPECT_TRUE(lib.Unload());
  EXPECT_FALSE(lib.IsLoaded());
  EXPECT_EQ(Calls(), (CallList{"C_Initialize 0"}));
  // Finalize(NULL) was called once from Unload: the count went 2 -> 1, no C_Finalize.
}

TEST(GetCkrName, KnowsTheStandardNamesButThreeAndAnswersUnknownElse) {
  struct { CK_RV rv; const char* name; } cases[] = {
      {0x000, "CKR_OK"},
      {0x105, "UNKNOWN"},  // CKR_USER_TOO_MANY_TYPES
      {0x130, "UNKNOWN"},  // CKR_DOMAIN_PARAMS_INVALID
      {0x80000000UL, "UNKNOWN"},
      {0x1A2, "UNKNOWN"},
      {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
      {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
      {0x0A0, "CKR_PIN_INCORRECT"},
      {0x150, "CKR_BUFFER_TOO_SMALL"},
  };
  for (auto& c : cases) EXPECT_STREQ(GetCkrName(c.rv), c.name) << std::hex << c.rv;
  // Counting the whole range also catches a name added or lost outside the cases above. Whoever
  // changes the names in this range has to change the 82 as well.
  int known = 0;
  for (CK_RV rv = 0; rv < 0x200; ++rv)
    if (std::string(GetCkrName(rv)) != "UNKNOWN") ++known;
  EXPECT_EQ(known, 82);
}

}  // namespace

namespace {

// A binding that loaded the module by itself holds no reference of a caller, so the first Finalize
// releases it whatever the nesting. The count goes 2 to 1 there, which alone would not reach the
// module; the C_Finalize in the log comes from the release. The next Initialize starts afresh.
TEST_F(Pkcs11LibraryTest, AutoLoadedBindingUnloadsAtTheFirstFinalize) {
  // Initialize without Load takes "Harnic.dll" from the installation folder (here a
  // copy of the fake module beside the test program).
  CPkcs11Library lib;
  EXPECT_EQ(lib.Initialize(nullptr), CKR_OK);
  EXPECT_TRUE(lib.IsLoaded());
  EXPECT_EQ(lib.Initialize(nullptr), CKR_OK);
  EXPECT_EQ(lib.Finalize(nullptr), CKR_OK);
  EXPECT_FALSE(lib.IsLoaded()) << "freed although a nested Initialize is outstanding";
  CK_INFO info;
  EXPECT_EQ(lib.GetInfo(&info), CKR_GENERAL_ERROR);
  EXPECT_EQ(lib.Initialize(nullptr), CKR_OK) << "loads it again";
  EXPECT_TRUE(lib.IsLoaded());
  EXPECT_EQ(lib.Finalize(nullptr), CKR_OK);
  // The release's Unload finalises the outstanding level itself.
  EXPECT_EQ(Calls(), (CallList{"C_Initialize 0", "C_Finalize 0", "C_Initialize 0", "C_Finalize 0"}));
}

}  // namespace

namespace {

#ifdef _WIN32
std::string Windows(const std::string& path) { return desktop_test::WindowsPath(path); }

// Runs a helper process once per mode and compares what the module logged. Freeing the DLL
// finalises the module; ending the process does not, since at that point other DLLs may already
// have been shut down and must not be called.
TEST_F(Pkcs11LibraryTest, ADllsBindingIsNotFinalizedWhenTheProcessEnds) {
  struct {
    const char* mode;
    CallList calls;
  } cases[] = {{"free", {"C_Initialize 0", "C_Finalize 0"}}, {"exit", {"C_Initialize 0"}}};
  for (const auto& c : cases) {
    // Both modes log to the same file, so it is emptied between them. The child inherits
    // FAKE_P11_LOG from this process.
    std::remove(log_.c_str());
    std::string line = "\"" + Windows(BINDING_EXIT_PATH) + "\" \"" + Windows(BINDING_HOLDER_PATH) + "\" \"" +
                       Windows(FAKE_P11_PATH) + "\" " + c.mode;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    // Not 0, so a failed query of the exit code cannot pass for success.
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u) << c.mode;
    EXPECT_EQ(Calls(), c.calls) << c.mode;
  }
}
#endif

std::string CurrentFolder() {
#ifdef _WIN32
  char buf[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, buf);
  return buf;
#else
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "";
#endif
}

void ChangeFolder(const std::string& dir) {
#ifdef _WIN32
  SetCurrentDirectoryA(dir.c_str());
#else
  EXPECT_EQ(chdir(dir.c_str()), 0);
#endif
}

// The file is a working module, shown by loading it through its full path, so the bare name can
// fail only because the current folder is not searched.
TEST_F(Pkcs11LibraryTest, AModuleInTheCurrentFolderIsNotLoadedByItsBareName) {
  const std::string dir = std::string(SUITE_TEST_TMP_DIR) + "/binding_cwd";
#ifdef _WIN32
  CreateDirectoryA(dir.c_str(), nullptr);
  ASSERT_TRUE(CopyFileA(Windows(FAKE_P11_PATH).c_str(), Windows(dir + "/cwdonly.dll").c_str(), FALSE));
#else
  mkdir(dir.c_str(), 0755);
  {
    std::ifstream in(FAKE_P11_PATH, std::ios::binary);
    std::ofstream(dir + "/cwdonly.dll", std::ios::binary) << in.rdbuf();
  }
#endif
  const std::string before = CurrentFolder();
  // The current folder belongs to the whole process. The checks before it is restored are EXPECTs,
  // not ASSERTs, because an early return would leave later tests in the wrong folder.
  ChangeFolder(dir);
  CPkcs11Library bare, full;
  EXPECT_FALSE(bare.Load("cwdonly.dll"));
  EXPECT_TRUE(full.Load((dir + "/cwdonly.dll").c_str())) << "the same file by its full path";
  ChangeFolder(before);
  full.Unload();
  bare.Unload();
}

// Load, Initialize, GetSlotList and OpenSession against real PKCS#11 libraries.
void OpenAPresentToken(const char* path, bool initialisedOnly) {
  CPkcs11Library lib;
  ASSERT_TRUE(lib.Load(path)) << path;
  ASSERT_EQ(lib.Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slots[16];
  // On entry the room in slots, on return the number of slots found. With more than 16 the call
  // fails and the test stops here.
  CK_ULONG n = 16;
  ASSERT_EQ(lib.GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  ASSERT_GE(n, 1u);
  CK_SESSION_HANDLE h = 0;
  bool opened = false;
  for (CK_ULONG i = 0; i < n && !opened; ++i) {
    CK_TOKEN_INFO ti;
    // The flags are read only after GetTokenInfo succeeded. SoftHSM also offers a slot with an
    // uninitialised token, which has to be passed over.
    if (initialisedOnly && (lib.GetTokenInfo(slots[i], &ti) != CKR_OK || !(ti.flags & CKF_TOKEN_INITIALIZED)))
      continue;
    opened = lib.OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &h) == CKR_OK;
  }
  EXPECT_TRUE(opened);
  CK_SESSION_INFO si;
  EXPECT_EQ(lib.GetSessionInfo(h, &si), CKR_OK);
  EXPECT_EQ(lib.CloseSession(h), CKR_OK);
  EXPECT_EQ(lib.Finalize(nullptr), CKR_OK);
  EXPECT_TRUE(lib.Unload());
}

TEST(Pkcs11LibraryReal, TheSuitesOwnLibrary) { OpenAPresentToken(HARNIC_PATH, false); }

#ifndef _WIN32
TEST(Pkcs11LibraryReal, SoftHsm2) {
  const char* module = "/usr/lib/softhsm/libsofthsm2.so";
  if (access(module, R_OK) != 0) GTEST_SKIP() << "SoftHSM2 is not installed";
  const std::string dir = std::string(SUITE_TEST_TMP_DIR) + "/binding_softhsm";
  const std::string tokens = dir + "/tokens", conf = dir + "/softhsm2.conf";
  // Starts from an empty token folder, so tokens of earlier runs do not pile up.
  ASSERT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + tokens + "'").c_str()), 0);
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // tool reads it.
  std::ofstream(conf) << "directories.tokendir = " << tokens << "\nobjectstore.backend = file\n";
  // Has to come before both the tool and the module load, because both find their token folder
  // through it.
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  ASSERT_EQ(std::system("softhsm2-util --init-token --free --label binding --pin 1234 --so-pin 5678 >/dev/null"), 0);
  OpenAPresentToken(module, true);
}
#endif

}  // namespace

