// The certificate utilities under Wine: names through crypt32 and through the fallback
// for a crypt32 without CertGetNameStringA, the CA rule, the searches by modulus on the
// fake module's tokens of one reader, the import with its PIN step, the store
// candidates, and the certificate mover's update message.
#include "desktop/Certificates.h"
#include "desktop/Pkcs11Library.h"
#include "tests/desktop/DesktopTestSupport.h"

#include <gtest/gtest.h>

#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using desktop_test::Bytes;
using desktop_test::Fixture;
using desktop_test::ReadFixture;

// SetUp sets the count back to 0 before each test, but thePinSlot keeps its last value, so it
// means something only after a PIN step in the same test.
int thePinCalls;
CK_SLOT_ID thePinSlot;

// The Enter PIN step: logs in on the slot it was given and keeps that session.
bool EnterPin(HWND, CK_SLOT_ID* slot) {
  ++thePinCalls;
  thePinSlot = *slot;
  CK_SESSION_HANDLE h = 0;
  CK_UTF8CHAR pin[] = "1234";
  // The session is not closed on purpose: PKCS#11 shares the login among an application's sessions
  // with a token and drops it when the last one closes, so closing here could undo the login
  // before the import writes.
  return thePkcs11Library.OpenSession(*slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) == CKR_OK &&
         thePkcs11Library.Login(h, CKU_USER, pin, 4) == CKR_OK;
}

// The tests share one loaded and initialised module through thePkcs11Library, so what one test
// stores on a token is still there for the next. Their order therefore matters: the key search
// expects slot 2 without the certificate that the import test later puts there.
class CertificatesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string script = std::string(SUITE_TEST_TMP_DIR) + "/certificates.script";
    // The unnamed stream is destroyed at the end of this statement, which writes out and closes
    // the script before the module is loaded. Slots 1 and 2 share a reader name, with the key on
    // slot 2 only; slot 7 holds the issued certificate without its key.
    std::ofstream(script, std::ios::binary)
        << "slot 1 \"Card Reader A\"\ntoken \"Mia (PIN1)\" flags login\n"
        << "slot 2 \"Card Reader A\"\ntoken \"Mia (PIN2)\" flags login\n"
        << "keypair \"" << Fixture("signer.key.der") << "\" id 45 label \"Signer Key\"\n"
        << "slot 6 \"Card Reader B\"\ntoken \"Other\" flags login\n"
        << "slot 7 \"Card Reader C\"\ntoken \"Issued\"\n"
        << "cert \"" << Fixture("signer_issued.der") << "\" id 12ff\n";
    SetEnvironmentVariableA("FAKE_P11_SCRIPT", script.c_str());
    // A null value removes the variable, so a setting inherited from the environment has no effect
    // on this run.
    SetEnvironmentVariableA("FAKE_P11_LOG", nullptr);
    ASSERT_TRUE(thePkcs11Library.Load(FAKE_P11_PATH));
    ASSERT_EQ(thePkcs11Library.Initialize(nullptr), CKR_OK);
  }
  static void TearDownTestSuite() {
    // Finalize is a call into the module, so it has to come before Unload.
    thePkcs11Library.Finalize(nullptr);
    thePkcs11Library.Unload();
    SetEnvironmentVariableA("FAKE_P11_SCRIPT", nullptr);
  }
  void SetUp() override {
    // Installed anew for each test because the import test swaps in a function that refuses.
    desktop::SetEnterPinFunction(EnterPin);
    thePinCalls = 0;
  }
  void TearDown() override { desktop::SetEnterPinFunction(nullptr); }

  // The certificates on the slot's token with their CKA_ID and CKA_LABEL.
  struct Stored {
    Bytes value, id;
    std::string label;
  };
  std::vector<Stored> Certificates(CK_SLOT_ID slot) {
    std::vector<Stored> out;
    CK_SESSION_HANDLE h = 0;
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value.
    EXPECT_EQ(thePkcs11Library.OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE t = {CKA_CLASS, &certClass, sizeof certClass};
    CK_OBJECT_HANDLE objects[16];
    CK_ULONG n = 0;
    thePkcs11Library.FindObjectsInit(h, &t, 1);
    thePkcs11Library.FindObjects(h, objects, 16, &n);
    thePkcs11Library.FindObjectsFinal(h);
    for (CK_ULONG i = 0; i < n; ++i) {
      uint8_t value[4096], id[64];
      char label[64];
      // ulValueLen goes in as the buffer's capacity and comes back as the attribute's length, so
      // the array is built again for each object. The label has no terminating zero and is cut by
      // that length below.
      CK_ATTRIBUTE a[] = {{CKA_VALUE, value, sizeof value}, {CKA_ID, id, sizeof id}, {CKA_LABEL, label, sizeof label}};
      EXPECT_EQ(thePkcs11Library.GetAttributeValue(h, objects[i], a, 3), CKR_OK);
      out.push_back({Bytes(value, value + a[0].ulValueLen), Bytes(id, id + a[1].ulValueLen),
                     std::string(label, a[2].ulValueLen)});
    }
    thePkcs11Library.CloseSession(h);
    return out;
  }
};

TEST_F(CertificatesTest, NamesWithCrypt32AndWithTheFallbackForAnOldCrypt32) {
  struct {
    const char* file;
    const char* name;
    const char* fallback;  // without CertGetNameStringA: no e-mail address
  } cases[] = {
      {"signer_issued.der", "Mia Example, Signing, Velquist Test, DE", "Mia Example, Signing, Velquist Test, DE"},
      {"person_nocn.der", "Mia Example, Signing, Velquist Test, DE", "Mia Example, Signing, Velquist Test, DE"},
      {"email_only.der", "mia@example.org, Velquist Test", "Velquist Test"},
  };
  for (bool old : {false, true}) {
    // The choice of binding outlasts this call, so the loop ends on the fallback and the normal
    // binding has to be restored after it.
    ASSERT_TRUE(desktop::RebindCrypt32ForTest(old));
    for (const auto& c : cases) {
      Bytes der = ReadFixture(c.file);
      char name[256];
      ASSERT_TRUE(FormatCertificateName(der.data(), der.size(), name, sizeof name)) << c.file;
      EXPECT_STREQ(name, old ? c.fallback : c.name) << c.file << (old ? " (fallback)" : "");
    }
  }
  ASSERT_TRUE(desktop::RebindCrypt32ForTest(false));
  Bytes der = ReadFixture("signer_issued.der");
  char label[64];
  ASSERT_TRUE(FormatCertificateLabel("Key 45", der.data(), der.size(), label, sizeof label));
  EXPECT_STREQ(label, "Key 45 (Mia Example, Signing, Velquist Test, DE)");
  // Twelve bytes hold the 11 characters of "Key 45 (Mia" and the terminating zero; a cut label
  // still counts as success.
  ASSERT_TRUE(FormatCertificateLabel("Key 45", der.data(), der.size(), label, 12));
  EXPECT_STREQ(label, "Key 45 (Mia");
  // Well-formed DER, a SEQUENCE holding the INTEGER 5, but no certificate. The label then falls
  // back to its plain text and succeeds, while the name fails.
  uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  ASSERT_TRUE(FormatCertificateLabel("Key 45", junk, sizeof junk, label, sizeof label));
  EXPECT_STREQ(label, "Key 45");
  // Starts non-empty so that the check below shows the failing call cleared the buffer.
  char name[16] = "x";
  EXPECT_FALSE(FormatCertificateName(junk, sizeof junk, name, sizeof name));
  EXPECT_STREQ(name, "");
}

TEST_F(CertificatesTest, TheCaRuleThroughCrypt32AgreesWithTheDerReader) {
  struct {
    const char* file;
    bool ca;
  } cases[] = {{"ca.der", true},         {"ca_pathlen0.der", false}, {"ee_noext.der", false},
               {"pathlen_only.der", true}, {"ca.pem", false},          {"issuer_ca.der", true},
               {"signer_issued.der", false}};
  for (const auto& c : cases) {
    Bytes der = ReadFixture(c.file);
    EXPECT_EQ(IsCaCertificate(der.data(), der.size()), c.ca) << c.file;
    EXPECT_EQ(desktop::IsCaCertificateDer(der.data(), der.size()), c.ca) << c.file;
  }
}

TEST_F(CertificatesTest, TheKeyIsFoundOnAnotherSlotOfTheSameReaderOnly) {
  Bytes der = ReadFixture("signer_issued.der");
  CK_SLOT_ID slot = 1;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  // The slot goes in as 1 and comes back as 2, where the key with the certificate's modulus is. On
  // failure it keeps its value, as slot 6 shows below.
  ASSERT_TRUE(FindPublicKeyByModulus(&slot, der.data(), der.size(), &session, &key));
  EXPECT_EQ(slot, 2u);
  CK_SESSION_INFO info;
  EXPECT_EQ(thePkcs11Library.GetSessionInfo(session, &info), CKR_OK) << "the session is left open";
  EXPECT_EQ(info.slotID, 2u);
  // The session now belongs to the caller, so the test ends any search on it and closes it.
  thePkcs11Library.FindObjectsFinal(session);
  thePkcs11Library.CloseSession(session);
  slot = 6;
  EXPECT_FALSE(FindPublicKeyByModulus(&slot, der.data(), der.size(), &session, &key));
  EXPECT_EQ(slot, 6u);
  Bytes other = ReadFixture("person_nocn.der");
  slot = 1;
  EXPECT_FALSE(FindPublicKeyByModulus(&slot, other.data(), other.size(), &session, &key));
  EXPECT_TRUE(IsCertificateOnToken(7, der.data(), der.size()));
  // Slot 2 has the key but not the certificate: this looks for the certificate itself, and on the
  // given slot.
  EXPECT_FALSE(IsCertificateOnToken(2, der.data(), der.size()));

  // The CA's id: the issued certificate's id with its last byte raised, 0xFF to 0x00.
  Bytes ca = ReadFixture("issuer_ca.der");
  uint8_t id[64];
  size_t idLength = sizeof id;
  ASSERT_TRUE(MakeCaCertificateId(7, ca.data(), ca.size(), id, &idLength));
  // Only the last byte changes, with no carry: 12 FF becomes 12 00, not 13 00.
  EXPECT_EQ(Bytes(id, id + idLength), (Bytes{0x12, 0x00}));
  // The length is capacity on the way in and the id's length on the way out, so it stands at 2
  // after the first call.
  idLength = sizeof id;
  EXPECT_FALSE(MakeCaCertificateId(1, ca.data(), ca.size(), id, &idLength)) << "nothing it issued on reader A";
}

TEST_F(CertificatesTest, ImportStoresBesideTheKeyAfterThePinAndAsksNothingWhenItCannot) {
  // A certificate whose key is on no token of the reader: no PIN is asked for.
  Bytes stranger = ReadFixture("person_nocn.der");
  EXPECT_FALSE(ImportCertificate(nullptr, 1, stranger.data(), stranger.size()));
  // A PEM-armoured CA certificate is tested as PEM bytes: an end entity without a key.
  Bytes caPem = ReadFixture("issuer_ca.pem");
  EXPECT_FALSE(ImportCertificate(nullptr, 1, caPem.data(), caPem.size()));
  // A CA certificate with nothing it issued on reader A.
  Bytes ca = ReadFixture("issuer_ca.der");
  EXPECT_FALSE(ImportCertificate(nullptr, 1, ca.data(), ca.size()));
  // All three refusals came before the PIN step.
  EXPECT_EQ(thePinCalls, 0);

  // The end entity goes to slot 2, where its key is, with the key's id and label.
  Bytes der = ReadFixture("signer_issued.der");
  Bytes copy = der;
  ASSERT_TRUE(ImportCertificate(nullptr, 1, copy.data(), copy.size()));
  EXPECT_EQ(thePinCalls, 1);
  // The import was asked for slot 1, but the PIN is asked for on the slot that has the key.
  EXPECT_EQ(thePinSlot, 2u);
  auto stored = Certificates(2);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].value, der);
  EXPECT_EQ(stored[0].id, Bytes{0x45});
  EXPECT_EQ(stored[0].label, "Signer Key");
  copy = der;
  EXPECT_FALSE(ImportCertificate(nullptr, 1, copy.data(), copy.size())) << "already there";
  EXPECT_EQ(thePinCalls, 1);

  // Now the CA can follow, with the id next to the certificate it issued.
  ASSERT_TRUE(ImportCertificate(nullptr, 1, ca.data(), ca.size()));
  // The same CA was refused above; it is accepted now because reader A holds a certificate it
  // issued, whose id 45 gives the CA's id 46.
  EXPECT_EQ(thePinCalls, 2);
  stored = Certificates(thePinSlot);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().value, ca);
  EXPECT_EQ(stored.back().id, Bytes{0x46});
  EXPECT_EQ(stored.back().label, "");

  // A cancelled PIN dialog stores nothing.
  desktop::SetEnterPinFunction([](HWND, CK_SLOT_ID*) { return false; });
  Bytes pem = ReadFixture("signer.der");  // same key, another certificate
  EXPECT_FALSE(ImportCertificate(nullptr, 1, pem.data(), pem.size()));
  // Still one certificate, so the CA above went to another slot than 2.
  EXPECT_EQ(Certificates(2).size(), 1u);
}

TEST_F(CertificatesTest, StoreCandidatesAreCountedAndABufferTooSmallEndsWithFalse) {
  Bytes mine = ReadFixture("signer.der"), stranger = ReadFixture("person_nocn.der");
  // Added through a store handle that is closed again, which writes the store out.
  auto change = [&](bool add) {
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    // A fatal assertion in a lambda leaves only the lambda, not the test.
    ASSERT_NE(my, nullptr);
    for (const Bytes* b : {&mine, &stranger}) {
      if (add) {
        // Replacing lets the test start even if an earlier run left the certificates in the store.
        EXPECT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, b->data(), DWORD(b->size()),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        continue;
      }
      PCCERT_CONTEXT probe = CertCreateCertificateContext(X509_ASN_ENCODING, b->data(), DWORD(b->size()));
      PCCERT_CONTEXT c = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, probe, nullptr);
      // CertDeleteCertificateFromStore frees the context it is given, even when it fails, so only
      // the probe is freed here.
      if (c) CertDeleteCertificateFromStore(c);
      CertFreeCertificateContext(probe);
    }
    CertCloseStore(my, 0);
  };
  change(true);
  // Every candidate in turn; ours is among them, the stranger (no key on the reader) is not.
  std::vector<Bytes> found;
  int mineAt = -1;
  uint8_t index = 0;
  // The bound ends the loop even if the search never returns false.
  for (int guard = 0; guard < 64; ++guard) {
    uint8_t buf[4096];
    size_t size = sizeof buf;
    uint8_t before = index;
    if (!FindImportableStoreCertificate(1, buf, &size, &index)) break;
    // The index counts candidates, not store entries: it moves by one for each hit, however many
    // certificates were passed over.
    EXPECT_EQ(index, before + 1);
    found.emplace_back(buf, buf + size);
    if (found.back() == mine) mineAt = before;
  }
  ASSERT_GE(mineAt, 0) << found.size() << " candidates";
  for (const auto& f : found) EXPECT_NE(f, stranger);
  uint8_t small[16];
  size_t size = sizeof small;
  // Starts again at our certificate, so the false below comes from the 16-byte buffer and not from
  // the end of the list.
  index = uint8_t(mineAt);
  EXPECT_FALSE(FindImportableStoreCertificate(1, small, &size, &index));
  EXPECT_EQ(index, mineAt + 1) << "the index still moves on";
  EXPECT_EQ(size, sizeof small);
  // The MY store outlives the process, so both certificates are taken out again.
  change(false);
}

LRESULT CALLBACK MoverProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // 77 is returned for the exact update command only, so seeing it in the test proves both the
  // message and its parameters.
  if (msg == WM_COMMAND && LOWORD(wp) == ID_TRAY_UPDATE && lp == 0) return 77;
  return DefWindowProcA(hwnd, msg, wp, lp);
}

TEST_F(CertificatesTest, TheMoverIsToldByItsWindowNameAndClass) {
  EXPECT_EQ(NotifyCertificateMover(), 0) << "not running";
  WNDCLASSA wc = {};
  wc.lpfnWndProc = MoverProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = MOVER_WINDOW_NAME;
  ASSERT_NE(RegisterClassA(&wc), 0);
  HWND hwnd = CreateWindowA(MOVER_WINDOW_NAME, MOVER_WINDOW_NAME, 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                            nullptr);
  ASSERT_NE(hwnd, nullptr);
  // No message loop runs here. The answer can come back because a message sent to a window of the
  // same thread calls its procedure directly.
  EXPECT_EQ(NotifyCertificateMover(), 77);
  // The window goes first, as a class can't be unregistered while a window of it exists.
  DestroyWindow(hwnd);
  UnregisterClassA(MOVER_WINDOW_NAME, wc.hInstance);
  EXPECT_STREQ(MOVER_WINDOW_NAME, "Velquist Cryptographic Service Provider - Certificate Mover");
}

TEST(FindBytes, FindsTheFirstOccurrenceInsideTheBuffer) {
  const uint8_t buf[] = {1, 2, 3, 1, 2, 3};
  const uint8_t p[] = {2, 3}, tooLong[] = {1, 2, 3, 1, 2, 3, 4};
  // The pattern stands at offsets 1 and 4, and the first is returned.
  EXPECT_EQ(FindBytes(buf, sizeof buf, p, 2), buf + 1);
  // The 3 is at offset 2, just past the two bytes given as the buffer.
  EXPECT_EQ(FindBytes(buf, 2, p + 1, 1), nullptr);
  // The first six bytes match and the seventh would lie outside the buffer, so the length has to
  // rule it out.
  EXPECT_EQ(FindBytes(buf, sizeof buf, tooLong, sizeof tooLong), nullptr);
}

}  // namespace
