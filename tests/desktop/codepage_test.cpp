// Code-page conversions, and a PIN typed in the ANSI code page that reaches the PKCS#11
// library as UTF-8 (checked in the fake module's log).
#include "desktop/CodePage.h"
#include "desktop/Pkcs11Library.h"
#include "tests/desktop/DesktopTestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <string>

namespace {

using desktop_test::Hex;

TEST(CodePage, ConvertsThroughUtf16WithinTheFixedRoom) {
  EXPECT_TRUE(SupportsUtf8());
  wchar_t* wide = nullptr;
  ASSERT_EQ(MultiByteToUtf16(1252, "\xE9t\xE9", &wide), 3u);
  EXPECT_EQ(std::wstring(wide), L"\u00e9t\u00e9");
  char* utf8 = nullptr;
  ASSERT_EQ(Utf16ToMultiByte(CP_UTF8, wide, &utf8), 5u);
  EXPECT_EQ(Hex(std::string(utf8)), "c3a974c3a9");
  delete[] wide;
  delete[] utf8;

  // The output room is max(length, 256): 128 two-byte characters fit, 200 do not.
  for (size_t count : {128u, 200u}) {
    std::wstring text(count, L'\u00e9');
    char* out = reinterpret_cast<char*>(1);
    size_t n = Utf16ToMultiByte(CP_UTF8, text.c_str(), &out);
    EXPECT_EQ(n, count == 128 ? 256u : 0u) << count;
    if (count == 200) {
      EXPECT_EQ(out, nullptr);
    }
    delete[] out;
  }
  EXPECT_EQ(MultiByteToUtf16(CP_UTF8, nullptr, &wide), 0u);
  EXPECT_EQ(wide, nullptr);

  // An empty text gives 0 and leaves the caller's pointer as it was.
  char sentinel = 0;
  char* out = &sentinel;
  EXPECT_EQ(AnsiToUtf8("", &out), 0u);
  EXPECT_EQ(out, &sentinel);
  EXPECT_EQ(Utf8ToAnsi("", &out), 0u);
  EXPECT_EQ(out, &sentinel);
}

TEST(CodePage, ATypedPinCrossesThePkcs11InterfaceAsUtf8) {
  // The PIN as the dialog gives it: in the ANSI code page.
  const std::wstring typed = L"p\u00e4ss";
  char* ansi = nullptr;
  ASSERT_NE(Utf16ToMultiByte(CP_ACP, typed.c_str(), &ansi), 0u);
  if (std::string(ansi) != "p\xE4ss") {
    delete[] ansi;
    GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not one with a one-byte \u00e4";
  }
  char* pin = nullptr;
  ASSERT_EQ(AnsiToUtf8(ansi, &pin), 5u);
  delete[] ansi;

  const std::string dir = std::string(SUITE_TEST_TMP_DIR) + "/codepage_pin";
  const std::string script = dir + ".script", log = dir + ".log";
  std::remove(log.c_str());
  std::ofstream(script, std::ios::binary) << "slot 1 \"R\"\ntoken \"T\" pin \"p\xC3\xA4ss\" flags login\n";
  SetEnvironmentVariableA("FAKE_P11_SCRIPT", script.c_str());
  SetEnvironmentVariableA("FAKE_P11_LOG", log.c_str());
  CPkcs11Library lib;
  ASSERT_TRUE(lib.Load(FAKE_P11_PATH));
  ASSERT_EQ(lib.Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(lib.OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  EXPECT_EQ(lib.Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin), 5), CKR_OK);
  delete[] pin;
  lib.Finalize(nullptr);
  lib.Unload();
  SetEnvironmentVariableA("FAKE_P11_SCRIPT", nullptr);
  std::ifstream in(log);
  std::string line, login;
  while (std::getline(in, line))
    if (line.rfind("{\"fn\":\"C_Login\"", 0) == 0) login = line;
  EXPECT_NE(login.find("\"pin\":\"70c3a47373\""), std::string::npos) << login;
}

}  // namespace
