// The fake recording PKCS#11 module itself: its script (slots, sub-slot tokens, flags,
// objects from openssl-made files, events, switches), its RSA against openssl's results
// and its call log.  The desktop tests and the CryptoAPI provider's tests rely on it.
#include "desktop/DynamicLibrary.h"
#include "pkcs11.h"
#include "platform/Environment.h"
#include "tests/desktop/DesktopTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using desktop_test::Bytes;
using desktop_test::Fixture;
using desktop_test::Hex;

void SetEnv(const char* name, const char* value) { platform::SetEnvironment(name, value); }

Bytes ReadFile(const std::string& path) { return desktop_test::ReadBytes(path); }

// PKCS#11 text fields have a fixed width, are padded with blanks and have no terminator, so the
// caller passes the size. A 16-byte serial field holding "0815" has its last non-blank at index 3,
// so four characters are kept. In a field of blanks the search gives npos, which plus 1 wraps to 0
// and yields an empty string.
std::string Trimmed(const unsigned char* text, size_t size) {
  std::string s(reinterpret_cast<const char*>(text), size);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

// Loads the module afresh for each test, with a script and log named after that test. SetUp stops
// short of C_Initialize, because that call reads the script: a test calls Script() first, then
// C_Initialize, then works through f_.
class FakeModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    base_ = std::string(SUITE_TEST_TMP_DIR) + "/fake_module_" + name;
    log_ = base_ + ".log";
    // LogLines results are compared with exact counts, so lines from an earlier run must not
    // remain.
    std::remove(log_.c_str());
    SetEnv("FAKE_P11_LOG", log_.c_str());
    SetEnv("FAKE_P11_FAIL_INIT", nullptr);
    SetEnv("FAKE_P11_SCRIPT", nullptr);
    // If one of these assertions fails, the test body is skipped but TearDown still runs, which is
    // why it checks f_ and lib_ for null.
    lib_ = desktop::OpenLibrary(FAKE_P11_PATH);
    ASSERT_NE(lib_, nullptr);
    // Only this entry point is looked up by name here; the standard calls then go through the
    // table it returns.
    auto get = reinterpret_cast<CK_C_GetFunctionList>(desktop::LibrarySymbol(lib_, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    ASSERT_EQ(get(&f_), CKR_OK);
  }
  void TearDown() override {
    // Initialisation is counted, so one C_Finalize may not end the module. The loop runs until the
    // call is refused, which also cleans up after a test that stopped at a failed assertion. It
    // must come before the library is closed, because f_ points into it.
    while (f_ && f_->C_Finalize(nullptr) == CKR_OK) {
    }
    SetEnv("FAKE_P11_SCRIPT", nullptr);
    if (lib_) desktop::CloseLibrary(lib_);
  }

  // Writes the script (fixture names are given relative to the fixture folder by the
  // script's own folder rule, so they are written as full paths here).
  void Script(const std::string& text) {
    const std::string path = base_ + ".script";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the module is told its path.
    std::ofstream(path, std::ios::binary) << text;
    SetEnv("FAKE_P11_SCRIPT", path.c_str());
  }

  // Returns the log lines of one function, or the whole log when fn is null. The match must start
  // at column 0 and includes the closing quote of the name, so "C_Sign" does not also pick up
  // "C_SignInit".
  std::vector<std::string> LogLines(const char* fn = nullptr) {
    std::vector<std::string> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line))
      if (!fn || line.find(std::string("{\"fn\":\"") + fn + "\"") == 0) out.push_back(line);
    return out;
  }

  // Opens a session, read-only unless rw is set. PKCS#11 requires CKF_SERIAL_SESSION on every
  // open. A failure is recorded without stopping the test, and h starts as 0, the invalid handle.
  CK_SESSION_HANDLE Open(CK_SLOT_ID slot, bool rw = false) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f_->C_OpenSession(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &h),
              CKR_OK);
    return h;
  }

  // Runs a whole search and returns the handles that match the template, at most 32 of them. The
  // closing C_FindObjectsFinal matters: a session has one active search at a time, so the next
  // Find on it would otherwise be refused.
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> t) {
    std::vector<CK_OBJECT_HANDLE> out(32);
    CK_ULONG n = 0;
    EXPECT_EQ(f_->C_FindObjectsInit(h, t.data(), static_cast<CK_ULONG>(t.size())), CKR_OK);
    EXPECT_EQ(f_->C_FindObjects(h, out.data(), static_cast<CK_ULONG>(out.size()), &n), CKR_OK);
    EXPECT_EQ(f_->C_FindObjectsFinal(h), CKR_OK);
    out.resize(n);
    return out;
  }

  // Reads an attribute in two calls: the first has a null pValue and only obtains the length, the
  // second fills a buffer of that size. If the first is refused the result is empty without a test
  // failure, so an empty result can mean either a refusal or an empty value.
  Bytes Attribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (f_->C_GetAttributeValue(h, o, &a, 1) != CKR_OK) return Bytes();
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    EXPECT_EQ(f_->C_GetAttributeValue(h, o, &a, 1), CKR_OK);
    return value;
  }

  // The standard signer token: slot 3 with a certificate and its key pair (id 45).
  std::string SignerToken(const std::string& flags = "login") {
    // The script's ids are hexadecimal: "id 45" becomes the single byte 0x45 that the searches
    // use. Certificate and key pair share it, which is how PKCS#11 callers match them. The flags
    // argument is put in as it stands, as a comma-separated list.
    return "slot 3 \"Fake Reader 0\"\n"
           "token \"Signer\" pin 1234 flags " +
           flags +
           "\n"
           "cert \"" +
           Fixture("signer.der") +
           "\" id 45 label \"Signer Cert\"\n"
           "keypair \"" +
           Fixture("signer.key.der") + "\" id 45 label \"Signer Key\"\n";
  }

  // f_ is valid only while lib_ stays open.
  desktop::LibraryHandle lib_ = nullptr;
  CK_FUNCTION_LIST_PTR f_ = nullptr;
  // base_ is the path stem from which the log, script and trigger file names are built.
  std::string base_, log_;
};

TEST_F(FakeModuleTest, SubSlotsShareOneDescriptionAndAbsentTokensAreNotListed) {
  Script(
      "# one card, three PIN sub-slots, and an empty reader\n"
      "slot 1 \"Card Reader A\"\n"
      "token \"Mia Example (PIN1)\" serial 0815 model \"M1\" flags login,change\n"
      "slot 2 \"Card Reader A\"\n"
      "token \"Mia Example (PIN2)\" flags login,protected\n"
      "slot 4 \"Card Reader A\"\n"
      "token \"Mia Example (PUK)\" flags login\n"
      "slot 7 \"Card Reader B\" manufacturer \"Other\"\n"
      "token \"Later\" absent\n");
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID ids[8];
  CK_ULONG n = 8;
  // CK_TRUE asks only for slots with a token present, so slot 7, whose token is absent, is left
  // out.
  ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
  EXPECT_EQ(std::vector<CK_SLOT_ID>(ids, ids + n), (std::vector<CK_SLOT_ID>{1, 2, 4}));
  // With CK_FALSE slot 7 counts too, which makes four. An array of one is too small, and the call
  // must still report the number needed.
  n = 1;
  EXPECT_EQ(f_->C_GetSlotList(CK_FALSE, ids, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 4u);

  struct {
    CK_SLOT_ID slot;
    const char* label;
    CK_FLAGS flags;
  } cases[] = {
      {1, "Mia Example (PIN1)", CKF_LOGIN_REQUIRED | CKF_USER_PIN_TO_BE_CHANGED},
      {2, "Mia Example (PIN2)", CKF_LOGIN_REQUIRED | CKF_PROTECTED_AUTHENTICATION_PATH},
      {4, "Mia Example (PUK)", CKF_LOGIN_REQUIRED},
  };
  // The three slots have the same description, so only the slot ID and the token label tell them
  // apart.
  for (const auto& c : cases) {
    CK_SLOT_INFO si;
    CK_TOKEN_INFO ti;
    ASSERT_EQ(f_->C_GetSlotInfo(c.slot, &si), CKR_OK);
    EXPECT_EQ(Trimmed(si.slotDescription, 64), "Card Reader A");
    EXPECT_EQ(si.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    ASSERT_EQ(f_->C_GetTokenInfo(c.slot, &ti), CKR_OK);
    EXPECT_EQ(Trimmed(ti.label, 32), c.label);
    // The module adds these three flags to what the script gives. The comparison is for equality,
    // so a flag that leaks from one sub-slot into another fails the test.
    EXPECT_EQ(ti.flags, c.flags | CKF_RNG | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED) << c.slot;
  }
  CK_TOKEN_INFO ti;
  ASSERT_EQ(f_->C_GetTokenInfo(1, &ti), CKR_OK);
  EXPECT_EQ(Trimmed(ti.serialNumber, 16), "0815");
  EXPECT_EQ(Trimmed(ti.model, 16), "M1");
  // Slot 7 exists but has no token, while slot 5 is not in the script at all; the two cases must
  // give different errors.
  EXPECT_EQ(f_->C_GetTokenInfo(7, &ti), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(f_->C_GetTokenInfo(5, &ti), CKR_SLOT_ID_INVALID);
}

TEST_F(FakeModuleTest, ObjectsComeFromOpensslFilesAndPrivateOnesNeedTheLogin) {
  Script(SignerToken() + "data label \"Card Serial Number\" value \"0042\"\n");
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open(3);
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, keyClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY;
  unsigned char id[] = {0x45};
  auto certs = Find(h, {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_ID, id, 1}});
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(Attribute(h, certs[0], CKA_VALUE), ReadFile(Fixture("signer.der")));
  // The serial number attribute is a DER INTEGER, not the bare number: tag 02, length 02, then the
  // value 0x1234.
  EXPECT_EQ(Attribute(h, certs[0], CKA_SERIAL_NUMBER), (Bytes{0x02, 0x02, 0x12, 0x34}));
  EXPECT_TRUE(Find(h, {{CKA_CLASS, &keyClass, sizeof keyClass}}).empty()) << "private before the login";
  auto pubs = Find(h, {{CKA_CLASS, &pubClass, sizeof pubClass}});
  ASSERT_EQ(pubs.size(), 1u);
  std::string modulus;
  std::ifstream(Fixture("signer.modulus.hex")) >> modulus;
  // Hex gives lower-case digits, so those from the file are lowered before the comparison.
  for (auto& c : modulus) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(Hex(Attribute(h, pubs[0], CKA_MODULUS)), modulus);

  CK_UTF8CHAR pin[] = "1234";
  ASSERT_EQ(f_->C_Login(h, CKU_USER, pin, 4), CKR_OK);
  auto keys = Find(h, {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, id, 1}});
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(Hex(Attribute(h, keys[0], CKA_MODULUS)), modulus);
  EXPECT_EQ(Attribute(h, keys[0], CKA_LABEL), (Bytes{'S', 'i', 'g', 'n', 'e', 'r', ' ', 'K', 'e', 'y'}));
  // The private exponent must stay hidden even after the login. The refusal shows twice: in the
  // return code and in the length, which is set to CK_UNAVAILABLE_INFORMATION.
  CK_ATTRIBUTE d = {CKA_PRIVATE_EXPONENT, nullptr, 0};
  EXPECT_EQ(f_->C_GetAttributeValue(h, keys[0], &d, 1), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(d.ulValueLen, CK_UNAVAILABLE_INFORMATION);

  const char label[] = "Card Serial Number";
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  // 18 is the length of the label without its terminator; counting the terminator would make the
  // search miss. The cast drops const because pValue is a non-const pointer.
  auto data = Find(h, {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_LABEL, (void*)label, 18}});
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(Attribute(h, data[0], CKA_VALUE), (Bytes{'0', '0', '4', '2'}));
  // The login's PIN bytes are in the log.
  auto logins = LogLines("C_Login");
  ASSERT_EQ(logins.size(), 1u);
  // The log writes PIN bytes in hexadecimal: "1234" is 31 32 33 34.
  EXPECT_NE(logins[0].find("\"pin\":\"31323334\""), std::string::npos) << logins[0];
}

TEST_F(FakeModuleTest, SignaturesEqualOpensslsAndTheTooSmallBufferKeepsTheOperation) {
  // The key given as PKCS #8 PEM signs like the PKCS #1 DER form.
  for (const char* keyFile : {"signer.key.der", "signer.p8.pem"}) {
    SCOPED_TRACE(keyFile);
    Script("slot 3 \"R\"\ntoken \"Signer\" flags login\nkeypair \"" + Fixture(keyFile) + "\" id 45\n");
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE h = Open(3);
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    // CKM_SHA1_RSA_PKCS hashes the data and builds the DigestInfo itself, while CKM_RSA_PKCS only
    // pads and signs the bytes it is given.
    CK_MECHANISM sha1Rsa = {CKM_SHA1_RSA_PKCS, nullptr, 0}, rsa = {CKM_RSA_PKCS, nullptr, 0};
    CK_UTF8CHAR pin[] = "1234";
    unsigned char abc[] = {'a', 'b', 'c'};
    const Bytes expected = ReadFile(Fixture("signer_abc_sha1.sig"));
    // 128 bytes is the modulus size of a 1024-bit key, and an RSA signature is as long as the
    // modulus.
    ASSERT_EQ(expected.size(), 128u);

    // Before the login no key is seen.
    EXPECT_EQ(f_->C_SignInit(h, &rsa, 1), CKR_KEY_HANDLE_INVALID);
    ASSERT_EQ(f_->C_Login(h, CKU_USER, pin, 4), CKR_OK);
    auto keys = Find(h, {{CKA_CLASS, &keyClass, sizeof keyClass}});
    ASSERT_EQ(keys.size(), 1u);

    ASSERT_EQ(f_->C_SignInit(h, &sha1Rsa, keys[0]), CKR_OK);
    Bytes sig(128);
    // A null buffer asks only for the length and must leave the operation running.
    CK_ULONG len = 0;
    EXPECT_EQ(f_->C_Sign(h, abc, 3, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 128u);
    // 100 is less than the 128 needed. The refused call writes 128 into len and keeps the
    // operation, so the next C_Sign works with that len and without a new C_SignInit.
    len = 100;
    EXPECT_EQ(f_->C_Sign(h, abc, 3, sig.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);
    ASSERT_EQ(f_->C_Sign(h, abc, 3, sig.data(), &len), CKR_OK);
    EXPECT_EQ(sig, expected);
    // The completed signature ended the operation, so a further call finds none.
    EXPECT_EQ(f_->C_Sign(h, abc, 3, sig.data(), &len), CKR_OPERATION_NOT_INITIALIZED);

    // The CryptoAPI provider's way: the 35-byte DigestInfo with CKM_RSA_PKCS.
    Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14,
                  0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e, 0x25, 0x71, 0x78, 0x50, 0xc2,
                  0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    // The 35 bytes are the 15-byte SHA-1 header and the 20-byte digest of "abc". PKCS #1 v1.5
    // signing has no random part, so the result must equal, byte for byte, the signature made
    // above from "abc" itself.
    ASSERT_EQ(f_->C_SignInit(h, &rsa, keys[0]), CKR_OK);
    len = 128;
    ASSERT_EQ(f_->C_Sign(h, info.data(), 35, sig.data(), &len), CKR_OK);
    EXPECT_EQ(sig, expected);
    auto signs = LogLines("C_Sign");
    ASSERT_FALSE(signs.empty());
    // Both passes of the loop write to the same log, so the last line is the one checked. The
    // comma in the pattern keeps 35 from matching a longer number such as 350.
    EXPECT_NE(signs.back().find("\"len\":35,"), std::string::npos) << signs.back();

    // The public key verifies it and refuses a changed signature.
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    auto pubs = Find(h, {{CKA_CLASS, &pubClass, sizeof pubClass}});
    ASSERT_EQ(pubs.size(), 1u);
    ASSERT_EQ(f_->C_VerifyInit(h, &sha1Rsa, pubs[0]), CKR_OK);
    EXPECT_EQ(f_->C_Verify(h, abc, 3, sig.data(), 128), CKR_OK);
    sig[5] ^= 1;
    // The first C_Verify ended its operation, so the changed signature needs a new C_VerifyInit.
    ASSERT_EQ(f_->C_VerifyInit(h, &sha1Rsa, pubs[0]), CKR_OK);
    EXPECT_EQ(f_->C_Verify(h, abc, 3, sig.data(), 128), CKR_SIGNATURE_INVALID);
    // Without this the next pass would only raise the initialisation count and would not start
    // with the other key file.
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  }
}

TEST_F(FakeModuleTest, DecryptsAndUnwrapsWhatOpensslEncrypted) {
  Script(SignerToken());
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open(3);
  CK_UTF8CHAR pin[] = "1234";
  ASSERT_EQ(f_->C_Login(h, CKU_USER, pin, 4), CKR_OK);
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  auto keys = Find(h, {{CKA_CLASS, &keyClass, sizeof keyClass}});
  ASSERT_EQ(keys.size(), 1u);
  Bytes enc = ReadFile(Fixture("signer_secret.enc"));
  ASSERT_EQ(enc.size(), 128u);
  const std::string secret = "0123456789abcdef";

  CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(f_->C_DecryptInit(h, &rsa, keys[0]), CKR_OK);
  Bytes out(128);
  // Four bytes are too few. The size reported back is 16, the length of the secret after the
  // padding is removed, not the 128 bytes of the block.
  CK_ULONG len = 4;
  EXPECT_EQ(f_->C_Decrypt(h, enc.data(), 128, out.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 16u);
  len = 128;
  ASSERT_EQ(f_->C_Decrypt(h, enc.data(), 128, out.data(), &len), CKR_OK);
  EXPECT_EQ(std::string(out.begin(), out.begin() + len), secret);

  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_KEY_TYPE rc4 = CKK_RC4;
  CK_BBOOL yes = CK_TRUE;
  // The template has no CKA_TOKEN, so the unwrapped key belongs to the session. It gives no length
  // either: the 16 bytes come from the decrypted data.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                      {CKA_KEY_TYPE, &rc4, sizeof rc4},
                      {CKA_DECRYPT, &yes, 1}};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(f_->C_UnwrapKey(h, &rsa, keys[0], enc.data(), 128, t, 3, &key), CKR_OK);
  Bytes value = Attribute(h, key, CKA_VALUE);
  EXPECT_EQ(std::string(value.begin(), value.end()), secret);
  // A session object: gone with its session.
  ASSERT_EQ(f_->C_CloseSession(h), CKR_OK);
  // A new session is needed to ask about the old handle, because the one that created the key is
  // closed.
  h = Open(3);
  CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
  EXPECT_EQ(f_->C_GetAttributeValue(h, key, &a, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(FakeModuleTest, PinChangeFlagsTriesAndTheUnblockAreLoggedInOrder) {
  Script("slot 1 \"R\"\ntoken \"T\" pin 1234 puk 99999999 pin-tries 3 flags login,change\n");
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open(1, true);
  CK_UTF8CHAR oldPin[] = "1234", newPin[] = "5678", wrong[] = "0000", puk[] = "99999999";
  CK_TOKEN_INFO ti;
  // The change works without a login and clears the flag that asks for it.
  ASSERT_EQ(f_->C_SetPIN(h, oldPin, 4, newPin, 4), CKR_OK);
  ASSERT_EQ(f_->C_GetTokenInfo(1, &ti), CKR_OK);
  EXPECT_FALSE(ti.flags & CKF_USER_PIN_TO_BE_CHANGED);
  // The count starts at 3. The old PIN is now wrong and leaves 2, the next wrong one leaves 1 and
  // sets the final-try flag, and the third locks the PIN.
  EXPECT_EQ(f_->C_Login(h, CKU_USER, oldPin, 4), CKR_PIN_INCORRECT);
  EXPECT_EQ(f_->C_Login(h, CKU_USER, wrong, 4), CKR_PIN_INCORRECT);
  ASSERT_EQ(f_->C_GetTokenInfo(1, &ti), CKR_OK);
  EXPECT_TRUE(ti.flags & CKF_USER_PIN_FINAL_TRY);
  EXPECT_EQ(f_->C_Login(h, CKU_USER, wrong, 4), CKR_PIN_LOCKED);
  // Once locked, even the right PIN is refused.
  EXPECT_EQ(f_->C_Login(h, CKU_USER, newPin, 4), CKR_PIN_LOCKED);
  // C_UnblockPIN is not in the standard function list, so it is fetched by name. Its arguments are
  // the session, the new PIN and then the PUK, each with its length.
  auto unblock = reinterpret_cast<CK_RV (*)(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR,
                                            CK_ULONG)>(desktop::LibrarySymbol(lib_, "C_UnblockPIN"));
  ASSERT_NE(unblock, nullptr);
  EXPECT_EQ(unblock(h, oldPin, 4, wrong, 4), CKR_PIN_INCORRECT);
  // Unblocking also sets the PIN, here back to "1234", so the following login uses oldPin again.
  EXPECT_EQ(unblock(h, oldPin, 4, puk, 8), CKR_OK);
  EXPECT_EQ(f_->C_Login(h, CKU_USER, oldPin, 4), CKR_OK);
  EXPECT_EQ(f_->C_Login(h, CKU_USER, oldPin, 4), CKR_USER_ALREADY_LOGGED_IN);
  auto sets = LogLines("C_SetPIN");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_NE(sets[0].find("\"old\":\"31323334\",\"new\":\"35363738\""), std::string::npos) << sets[0];
  auto unblocks = LogLines("C_UnblockPIN");
  // The refused attempt is logged as well, so the successful one is at index 1.
  ASSERT_EQ(unblocks.size(), 2u);
  EXPECT_NE(unblocks[1].find("\"pin\":\"31323334\",\"puk\":\"3939393939393939\""), std::string::npos);
}

TEST_F(FakeModuleTest, AProtectedPathLoginWaitsWithoutAPinWhileOtherCallsGoOn) {
  // The wait is long, so that the other call (due after 50 ms) has a wide margin on
  // a loaded machine and still ends well before the login would free a held lock.
  Script("option login-delay 1500\nslot 2 \"R\"\ntoken \"PIN pad\" flags login,protected\n");
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open(2);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Starts as an error, so that a call that never ran cannot pass for a success.
  CK_RV other = CKR_GENERAL_ERROR;
  Clock::time_point otherEnd;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CK_SLOT_INFO info;
    other = f_->C_GetSlotInfo(2, &info);
    otherEnd = Clock::now();
  });
  EXPECT_EQ(f_->C_Login(h, CKU_USER, nullptr, 0), CKR_OK);
  // Taken before the join, so that it measures the login alone.
  const auto loginEnd = Clock::now();
  // The thread writes other and otherEnd without a lock; they may be read only after this join.
  t.join();
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(loginEnd - start).count(), 1490);
  EXPECT_EQ(other, CKR_OK);
  // The other call should end after about 50 ms. Had it waited for the login it would end near
  // 1500 ms, so 1000 separates the two cases.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(otherEnd - start).count(), 1000)
      << "the module's lock was held during the PIN-pad wait";
  CK_SESSION_INFO si;
  ASSERT_EQ(f_->C_GetSessionInfo(h, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RO_USER_FUNCTIONS);
  auto logins = LogLines("C_Login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_NE(logins[0].find("\"pin\":null"), std::string::npos) << logins[0];
}

TEST_F(FakeModuleTest, ScriptedEventsArriveInOrderAndFinalizeEndsABlockingWait) {
  const std::string trigger = base_ + ".go";
  // A trigger left from an earlier run would make the insertion due at once, and the first wait
  // below expects no event.
  std::remove(trigger.c_str());
  Script(SignerToken() + "slot 5 \"Reader 1\"\ntoken \"Later\" absent\n" +
         "event insert 5 when \"" + trigger + "\"\nevent remove 3 after 0\n");
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open(3);
  CK_SLOT_ID slot = 0;
  // The removal has a delay of 0 but stands behind the insertion in the script, so nothing is due
  // until the trigger file exists.
  EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  std::ofstream(trigger) << "x";
  ASSERT_EQ(f_->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 5u);
  ASSERT_EQ(f_->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 3u);
  CK_SLOT_INFO si;
  ASSERT_EQ(f_->C_GetSlotInfo(3, &si), CKR_OK);
  EXPECT_FALSE(si.flags & CKF_TOKEN_PRESENT);
  CK_SESSION_INFO info;
  EXPECT_EQ(f_->C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID) << "the removal closed it";
  ASSERT_EQ(f_->C_GetSlotInfo(5, &si), CKR_OK);
  EXPECT_TRUE(si.flags & CKF_TOKEN_PRESENT);

  // Nested initialisation: only the last Finalize ends the module and wakes the waiter.
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  // Read while the waiter may still be running: atomic.
  std::atomic<CK_RV> waited{CKR_OK};
  // The two scripted events are used up, so this wait can end only through C_Finalize. The thread
  // may write slot, which is therefore not touched again here.
  std::thread waiter([&] { waited = f_->C_WaitForSlotEvent(0, &slot, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Initialised twice, the module only lowers its count here; the pauses around the call give the
  // waiter time to enter the wait and, if woken wrongly, to leave it.
  ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(waited.load(), CKR_OK) << "still waiting";
  ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  waiter.join();
  EXPECT_EQ(waited.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
  std::remove(trigger.c_str());
}

TEST_F(FakeModuleTest, SwitchesForInitializeAndTheScriptsErrors) {
  struct {
    std::string script;
    // The results expected from two C_Initialize calls in a row, with no C_Finalize between them.
    CK_RV first, second;
  } cases[] = {
      {"slot 1 \"R\"\n", CKR_OK, CKR_OK},  // nested initialisation counted (default)
      {"option nested-init off\nslot 1 \"R\"\n", CKR_OK, CKR_CRYPTOKI_ALREADY_INITIALIZED},
      {"option fail-init 0x30\nslot 1 \"R\"\n", CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
      {"slot 1 \"R\"\ntoken \"T\" flags bogus\n", CKR_GENERAL_ERROR, CKR_GENERAL_ERROR},
      {"cert nofile.der\n", CKR_GENERAL_ERROR, CKR_GENERAL_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Script(c.script);
    EXPECT_EQ(f_->C_Initialize(nullptr), c.first);
    EXPECT_EQ(f_->C_Initialize(nullptr), c.second);
    // Undoes as many initialisations as succeeded: two, one or none, depending on the case.
    while (f_->C_Finalize(nullptr) == CKR_OK) {
    }
  }
  auto inits = LogLines("C_Initialize");
  ASSERT_EQ(inits.size(), 10u);
  EXPECT_NE(inits[6].find("\"error\":\"line 2: not understood\""), std::string::npos) << inits[6];
  // The initialisation arguments are logged: OS locking, no mutex functions.
  Script("slot 1 \"R\"\n");
  CK_C_INITIALIZE_ARGS args = {};
  args.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(f_->C_Initialize(&args), CKR_OK);
  EXPECT_NE(LogLines("C_Initialize").back().find("\"flags\":2,\"mutexes\":false"), std::string::npos);
}

TEST_F(FakeModuleTest, DigestsObjectsAndKeyGenerationServeTheProviderSessions) {
  Script(SignerToken() + "slot 1000 \"Crypto\" software\ntoken \"Crypto token\"\n");
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE d = Open(1000);
  CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
  ASSERT_EQ(f_->C_DigestInit(d, &sha1), CKR_OK);
  // "abc" is fed in two pieces to show that the digest carries on from one update to the next.
  unsigned char a[] = {'a'}, bc[] = {'b', 'c'};
  ASSERT_EQ(f_->C_DigestUpdate(d, a, 1), CKR_OK);
  ASSERT_EQ(f_->C_DigestUpdate(d, bc, 2), CKR_OK);
  Bytes digest(20);
  CK_ULONG len = 20;
  ASSERT_EQ(f_->C_DigestFinal(d, digest.data(), &len), CKR_OK);
  EXPECT_EQ(Hex(digest), "a9993e364706816aba3e25717850c26c9cd0d89d");

  // Session objects in a read-only session; token objects need a read/write one.
  CK_SESSION_HANDLE h = Open(3);
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  char label[] = "hash", app[] = "app";
  // Without CKA_TOKEN this is a session object, which a read-only session may create. CKA_VALUE is
  // left out and added afterwards by C_SetAttributeValue.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_LABEL, label, 4}, {CKA_APPLICATION, app, 3}};
  CK_OBJECT_HANDLE o = 0;
  ASSERT_EQ(f_->C_CreateObject(h, t, 3, &o), CKR_OK);
  CK_ATTRIBUTE value = {CKA_VALUE, digest.data(), 20};
  ASSERT_EQ(f_->C_SetAttributeValue(h, o, &value, 1), CKR_OK);
  EXPECT_EQ(Attribute(h, o, CKA_VALUE), digest);
  EXPECT_EQ(Find(h, {{CKA_LABEL, label, 4}, {CKA_APPLICATION, app, 3}}), std::vector<CK_OBJECT_HANDLE>{o});
  ASSERT_EQ(f_->C_DestroyObject(h, o), CKR_OK);
  CK_ATTRIBUTE onToken[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &yes, 1}};
  EXPECT_EQ(f_->C_CreateObject(h, onToken, 2, &o), CKR_SESSION_READ_ONLY);

  // A generated key pair signs, and its public key verifies.
  CK_SESSION_HANDLE w = Open(3, true);
  CK_UTF8CHAR pin[] = "1234";
  ASSERT_EQ(f_->C_Login(w, CKU_USER, pin, 4), CKR_OK);
  // 512 bits give the 64-byte modulus and signature checked below. The exponent bytes 01 00 01 are
  // big-endian for 65537.
  CK_ULONG bits = 512;
  unsigned char e[] = {1, 0, 1}, id[] = {0x77};
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, 3}, {CKA_ID, id, 1}};
  // CKA_TOKEN puts the private key on the token, which is why w is opened read/write.
  CK_ATTRIBUTE privT[] = {{CKA_ID, id, 1}, {CKA_TOKEN, &yes, 1}};
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0}, rsa = {CKM_RSA_PKCS, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(f_->C_GenerateKeyPair(w, &gen, pubT, 3, privT, 2, &pub, &priv), CKR_OK);
  EXPECT_EQ(Attribute(w, pub, CKA_MODULUS).size(), 64u);
  Bytes sig(64);
  len = 64;
  ASSERT_EQ(f_->C_SignInit(w, &rsa, priv), CKR_OK);
  ASSERT_EQ(f_->C_Sign(w, a, 1, sig.data(), &len), CKR_OK);
  ASSERT_EQ(f_->C_VerifyInit(w, &rsa, pub), CKR_OK);
  EXPECT_EQ(f_->C_Verify(w, a, 1, sig.data(), 64), CKR_OK);
}

}  // namespace
