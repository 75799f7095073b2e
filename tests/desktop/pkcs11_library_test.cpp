// The desktop PKCS#11 binding: nesting counts, load failures, the auto-loaded mark,
// Reset and UnblockPIN, counted against the fake recording module.
#include "desktop/Pkcs11Library.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, value);
#else
  if (value) setenv(name, value, 1); else unsetenv(name);
#endif
}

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
    std::vector<std::string> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      auto f = line.find("\"fn\":\"") + 6;
      auto fe = line.find('"', f);
      auto r = line.find("\"rv\":") + 5;
      auto re = line.find('}', r);
      std::string fn = line.substr(f, fe - f);
      if (fn != "C_GetFunctionList") out.push_back(fn + " " + line.substr(r, re - r));
    }
    return out;
  }
  std::string log_;
};

using CallList = std::vector<std::string>;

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

TEST_F(Pkcs11LibraryTest, AFailingInitializeStillCountsItsLevel) {
  SetEnv("FAKE_P11_FAIL_INIT", "1");
  CPkcs11Library lib;
  ASSERT_TRUE(lib.Load(FAKE_P11_PATH));
  EXPECT_EQ(lib.Initialize(nullptr), CKR_DEVICE_ERROR);
  EXPECT_EQ(lib.InitializeCount(), 1);
  EXPECT_EQ(lib.Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  lib.Unload();
  EXPECT_EQ(Calls(), (CallList{"C_Initialize 48", "C_Finalize 400"}));
}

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
  EXPECT_EQ(path, "no-such-module.dll");
  lib.Unload();
}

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
  int known = 0;
  for (CK_RV rv = 0; rv < 0x200; ++rv)
    if (std::string(GetCkrName(rv)) != "UNKNOWN") ++known;
  EXPECT_EQ(known, 82);
}

}  // namespace

namespace {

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
