// PSE token file: written by our writer and read back, PIN handling, entry
// table changes, labels, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CryptoLib/derwalk.h"
#include "CryptoLib/pse.h"
#include "tests/support/TestSupport.h"

using suite::test::FixturePath;

namespace {

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The RSAPrivateKey inside a PKCS #8 fixture.
std::vector<std::uint8_t> RsaKey(const char* name)
{
    // The key is the contents of the third element, after version and algorithm. These are the
    // bare bytes that pseAdd takes and pseGetPrivateKey hands back, so tests can compare them
    // directly.
    auto pkcs8 = ReadAll(FixturePath(std::string("p12/") + name));
    derwalk::Reader top(pkcs8.data(), pkcs8.size());
    derwalk::Element pki, v, alg, key;
    EXPECT_TRUE(top.Next(pki, DER_SEQUENCE));
    derwalk::Reader r(pki);
    EXPECT_TRUE(r.Next(v) && r.Next(alg) && r.Next(key, DER_OCTET_STRING));
    return std::vector<std::uint8_t>(key.contents, key.contents + key.length);
}

// Copies the bytes out, so the result stays usable after the context changes or is freed. A failed
// call is recorded but does not stop the test.
std::vector<std::uint8_t> Cert(PseContext* c, std::size_t i)
{
    const std::uint8_t* p = nullptr;
    std::size_t n = 0;
    EXPECT_EQ(pseGetCertificate(c, &p, &n, i), CKR_OK);
    return std::vector<std::uint8_t>(p, p + n);
}

std::vector<std::uint8_t> Key(PseContext* c, std::size_t i)
{
    const std::uint8_t* p = nullptr;
    std::size_t n = 0;
    EXPECT_EQ(pseGetPrivateKey(c, &p, &n, i), CKR_OK);
    return std::vector<std::uint8_t>(p, p + n);
}

// Owns one context and frees it on every way out of a test, including the early return of a failed
// ASSERT. c may still be null then. Do not copy a Pse: both copies would pass the same pointer to
// pseFree.
struct Pse {
    PseContext* c = nullptr;
    ~Pse() { pseFree(c); }
};

}  // namespace

TEST(Pse, EmptyFileAcceptsAnyPinOnce)
{
    std::string dir = suite::test::ScratchDir("pse_empty");
    Pse p;
    // A file that does not exist is no error; it reads as a token without entries, as the
    // zero-length file does below.
    ASSERT_EQ(pseRead(&p.c, (dir + "/missing.pse").c_str()), CKR_OK);
    EXPECT_FALSE(pseIsLocked(p.c));
    // With nothing encrypted yet, the first PIN offered is adopted. From then on the context
    // compares against it, so "any" passes again and "other" is refused.
    EXPECT_EQ(pseCheckPIN(p.c, "any"), CKR_OK);
    EXPECT_EQ(pseCheckPIN(p.c, "any"), CKR_OK);
    EXPECT_EQ(pseCheckPIN(p.c, "other"), CKR_PIN_INCORRECT);
    std::ofstream(dir + "/empty.pse").close();
    Pse q;
    ASSERT_EQ(pseRead(&q.c, (dir + "/empty.pse").c_str()), CKR_OK);
    EXPECT_EQ(pseCheckPIN(q.c, "x"), CKR_OK);
    std::size_t n = 0;
    EXPECT_EQ(pseGetEntryId(q.c, nullptr, &n, 0), CKR_DEVICE_ERROR);
    EXPECT_EQ(pseCheckPIN(nullptr, "x"), CKR_DEVICE_ERROR);
}

// Two entries with certificates and 2048- and 4096-bit keys are written and read
// back; a wrong PIN (including those whose padding happens to look right) is
// always CKR_PIN_INCORRECT and leaves the context locked.
TEST(Pse, WriteReadBackAndPins)
{
    std::string path = suite::test::ScratchDir("pse_rw") + "/token.pse";
    auto key1 = RsaKey("rsa_key.der");
    auto key2 = RsaKey("rsa4096_key.der");
    auto cert1 = ReadAll(FixturePath("p12/rsa_cert.der"));
    auto cert2 = ReadAll(FixturePath("p12/dsa_cert.der"));
    const std::uint8_t id1[] = {0x80};
    const std::uint8_t id2[] = {'k', 'e', 'y', '2'};
    {
        Pse w;
        ASSERT_EQ(pseRead(&w.c, path.c_str()), CKR_OK);
        // The PIN must be set before the first pseAdd, since each add writes the file encrypted
        // under the context's current PIN.
        ASSERT_EQ(pseCheckPIN(w.c, "secret"), CKR_OK);
        // A key with a new id creates entry 0. The next call gives the same id with only a
        // certificate, which joins that entry, and the third creates entry 1 with both parts at
        // once.
        ASSERT_EQ(pseAdd(&w.c, nullptr, 0, key1.data(), key1.size(), id1, 1, path.c_str()), CKR_OK);
        ASSERT_EQ(pseAdd(&w.c, cert1.data(), cert1.size(), nullptr, 0, id1, 1, path.c_str()), CKR_OK);
        ASSERT_EQ(pseAdd(&w.c, cert2.data(), cert2.size(), key2.data(), key2.size(), id2, 4, path.c_str()),
                  CKR_OK);
        EXPECT_EQ(pseAdd(&w.c, nullptr, 0, key1.data(), key1.size(), id1, 1, path.c_str()),
                  CKR_ATTRIBUTE_VALUE_INVALID);
        // A certificate alone needs an entry that already has its id. Passing neither certificate
        // nor key is a different error.
        const std::uint8_t unknown[] = {9, 9};
        EXPECT_EQ(pseAdd(&w.c, cert1.data(), cert1.size(), nullptr, 0, unknown, 2, path.c_str()),
                  CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(pseAdd(&w.c, nullptr, 0, nullptr, 0, unknown, 2, path.c_str()), CKR_DEVICE_ERROR);
    }
    Pse r;
    ASSERT_EQ(pseRead(&r.c, path.c_str()), CKR_OK);
    EXPECT_TRUE(pseIsLocked(r.c));
    // Certificates are readable while the context is still locked; only the private keys wait for
    // the PIN.
    EXPECT_EQ(Cert(r.c, 0), cert1);
    EXPECT_EQ(Cert(r.c, 1), cert2);
    std::size_t n = 0;
    EXPECT_EQ(pseGetCertificate(r.c, nullptr, &n, 2), CKR_OBJECT_HANDLE_INVALID);
    // Index 0 exists, but its key is still encrypted, so the result is the same code as for index
    // 2, one past the last entry.
    EXPECT_EQ(pseGetPrivateKey(r.c, nullptr, &n, 0), CKR_OBJECT_HANDLE_INVALID);
    const char* label = nullptr;
    ASSERT_EQ(pseGetEntryLabel(r.c, &label, &n, 0), CKR_OK);
    // The one-byte id 0x80 is the first X.509 key usage bit and gives that usage's name; the
    // four-byte id below is returned as text.
    EXPECT_EQ(std::string(label, n), "Digital Signature");
    ASSERT_EQ(pseGetEntryLabel(r.c, &label, &n, 1), CKR_OK);
    EXPECT_EQ(std::string(label, n), "key2");
    // Changes to keys need the PIN; writing a locked context is refused.
    EXPECT_EQ(pseDestroy(r.c, id1, 1, path.c_str(), 3), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(pseWrite(r.c, path.c_str()), CKR_PIN_INCORRECT);

    // A wrong key leaves a last byte of 0x01, which is valid padding, about once in 256 tries.
    // 3000 PINs therefore meet that case around 12 times, so padding alone cannot be what decides.
    for (int k = 0; k < 3000; ++k) {
        std::string wrong = "pin" + std::to_string(k);
        ASSERT_EQ(pseCheckPIN(r.c, wrong.c_str()), CKR_PIN_INCORRECT) << wrong;
    }
    EXPECT_TRUE(pseIsLocked(r.c));
    // 33 characters is one over the limit; the 32-character PIN set further down is the longest
    // accepted.
    EXPECT_EQ(pseCheckPIN(r.c, std::string(33, 'a').c_str()), CKR_PIN_LEN_RANGE);
    // The failed attempts are not counted against the token: the right PIN still opens it
    // afterwards.
    ASSERT_EQ(pseCheckPIN(r.c, "secret"), CKR_OK);
    EXPECT_FALSE(pseIsLocked(r.c));
    EXPECT_EQ(Key(r.c, 0), key1);
    EXPECT_EQ(Key(r.c, 1), key2);
    EXPECT_EQ(pseCheckPIN(r.c, "secret"), CKR_OK);
    // An unlocked context still compares the PIN, and case counts.
    EXPECT_EQ(pseCheckPIN(r.c, "secreT"), CKR_PIN_INCORRECT);

    // A new PIN: the old one no longer opens the file.
    EXPECT_EQ(pseSetPIN(r.c, std::string(33, 'b').c_str(), path.c_str()), CKR_DEVICE_ERROR);
    ASSERT_EQ(pseSetPIN(r.c, std::string(32, 'b').c_str(), path.c_str()), CKR_OK);
    // A fresh context sees only what is on disk, so this shows that pseSetPIN rewrote the file
    // under the new PIN and kept the keys.
    Pse again;
    ASSERT_EQ(pseRead(&again.c, path.c_str()), CKR_OK);
    EXPECT_EQ(pseCheckPIN(again.c, "secret"), CKR_PIN_INCORRECT);
    ASSERT_EQ(pseCheckPIN(again.c, std::string(32, 'b').c_str()), CKR_OK);
    EXPECT_EQ(Key(again.c, 1), key2);
}

TEST(Pse, EntryChanges)
{
    std::string path = suite::test::ScratchDir("pse_changes") + "/token.pse";
    auto key = RsaKey("rsa_key.der");
    auto cert = ReadAll(FixturePath("p12/rsa_cert.der"));
    Pse p;
    ASSERT_EQ(pseCheckPIN(p.c, "1"), CKR_DEVICE_ERROR);
    const std::uint8_t a[] = {0x03}, b[] = {0x40}, c[] = {0x20};
    // p.c is still null here: pseAdd creates the context itself, which is why it takes the
    // pointer's address. No PIN is ever set, so the file ends up written under the empty one.
    ASSERT_EQ(pseAdd(&p.c, cert.data(), cert.size(), key.data(), key.size(), a, 1, path.c_str()), CKR_OK);
    ASSERT_EQ(pseAdd(&p.c, cert.data(), cert.size(), key.data(), key.size(), b, 1, path.c_str()), CKR_OK);
    // Starts at a nonzero value so that the check for 0 proves the call stored a length. Id 0x03
    // has two bits set and yields an empty label, not an error.
    std::size_t n = 9;
    const char* label = nullptr;
    ASSERT_EQ(pseGetEntryLabel(p.c, &label, &n, 0), CKR_OK);
    EXPECT_EQ(n, 0u);
    // ChangeId: a used new id is refused, an unknown old id changes nothing.
    EXPECT_EQ(pseChangeId(p.c, b, 1, a, 1, path.c_str()), CKR_ATTRIBUTE_VALUE_INVALID);
    const std::uint8_t none[] = {0x77};
    EXPECT_EQ(pseChangeId(p.c, none, 1, c, 1, path.c_str()), CKR_OK);
    // The new id comes first and the old one second: entry 0 goes from 0x03 to 0x20, and its label
    // follows the id.
    ASSERT_EQ(pseChangeId(p.c, c, 1, a, 1, path.c_str()), CKR_OK);
    ASSERT_EQ(pseGetEntryLabel(p.c, &label, &n, 0), CKR_OK);
    EXPECT_EQ(std::string(label, n), "Key Encipherment");
    // Destroy: mode 1 keeps id and key, the certificate shrinks to its public key.
    EXPECT_EQ(pseDestroy(p.c, none, 1, path.c_str(), 1), CKR_DEVICE_ERROR);
    // The id exists this time, so the error comes from the unknown mode 7; the line above has a
    // valid mode and an unknown id.
    EXPECT_EQ(pseDestroy(p.c, c, 1, path.c_str(), 7), CKR_GENERAL_ERROR);
    ASSERT_EQ(pseDestroy(p.c, c, 1, path.c_str(), 1), CKR_OK);
    auto spki = Cert(p.c, 0);
    EXPECT_LT(spki.size(), cert.size());
    EXPECT_EQ(spki[0], 0x30);
    // The shortened value begins with a SEQUENCE tag and appears as one unbroken run inside the
    // certificate, so its bytes are exactly those the certificate carried.
    EXPECT_NE(std::search(cert.begin(), cert.end(), spki.begin(), spki.end()), cert.end());
    EXPECT_EQ(Key(p.c, 0), key);
    // Mode 2 leaves the entry in place: the mode 3 call below still finds id 0x20.
    ASSERT_EQ(pseDestroy(p.c, c, 1, path.c_str(), 2), CKR_OK);
    // Mode 3 removes the entry and its key; later ones move down.
    ASSERT_EQ(pseDestroy(p.c, c, 1, path.c_str(), 3), CKR_OK);
    const std::uint8_t* id = nullptr;
    ASSERT_EQ(pseGetEntryId(p.c, &id, &n, 0), CKR_OK);
    // The entry with id 0x40 was at index 1 and is now at 0, so indexes held across a mode 3
    // destroy go stale.
    EXPECT_TRUE(n == 1 && id[0] == 0x40);
    EXPECT_EQ(pseGetEntryId(p.c, &id, &n, 1), CKR_DEVICE_ERROR);

    Pse r;
    ASSERT_EQ(pseRead(&r.c, path.c_str()), CKR_OK);
    ASSERT_EQ(pseCheckPIN(r.c, ""), CKR_OK);  // written without a PIN
    EXPECT_EQ(Key(r.c, 0), key);
    EXPECT_EQ(Cert(r.c, 0), cert);
}

TEST(Pse, EntryTableLimit)
{
    std::string path = suite::test::ScratchDir("pse_limit") + "/token.pse";
    Pse p;
    // An empty SEQUENCE is enough here: pseAdd stores the key bytes without needing a real RSA
    // key.
    const std::uint8_t key[] = {0x30, 0x00};
    for (std::size_t i = 0; i < kPseMaxEntries; ++i) {
        // The first byte numbers the entries and the second is fixed at 0xEE. The id FF FF used
        // afterwards can match none of them, so its refusal comes from the full table and not from
        // a duplicate.
        std::uint8_t id[2] = {static_cast<std::uint8_t>(i), 0xEE};
        ASSERT_EQ(pseAdd(&p.c, nullptr, 0, key, sizeof key, id, 2, path.c_str()), CKR_OK) << i;
    }
    const std::uint8_t last[] = {0xFF, 0xFF};
    EXPECT_EQ(pseAdd(&p.c, nullptr, 0, key, sizeof key, last, 2, path.c_str()), CKR_DEVICE_ERROR);
    Pse r;
    ASSERT_EQ(pseRead(&r.c, path.c_str()), CKR_OK);
    // A null PIN opens a file written without one, just as the empty string does in EntryChanges.
    ASSERT_EQ(pseCheckPIN(r.c, nullptr), CKR_OK);
    std::size_t n = 0;
    EXPECT_EQ(pseGetPrivateKey(r.c, nullptr, &n, kPseMaxEntries - 1), CKR_OK);
}

TEST(Pse, DamagedFiles)
{
    std::string path = suite::test::ScratchDir("pse_damaged") + "/token.pse";
    auto key = RsaKey("rsa_key.der");
    auto cert = ReadAll(FixturePath("p12/rsa_cert.der"));
    const std::uint8_t id[] = {1, 2};
    {
        Pse p;
        ASSERT_EQ(pseRead(&p.c, path.c_str()), CKR_OK);
        ASSERT_EQ(pseCheckPIN(p.c, "1234"), CKR_OK);
        ASSERT_EQ(pseAdd(&p.c, cert.data(), cert.size(), key.data(), key.size(), id, 2, path.c_str()), CKR_OK);
    }
    auto image = ReadAll(path);
    // Cuts the image to 1, 42, 83 and so on bytes. The count starts at 1 because a zero-length
    // file is a valid empty token.
    for (std::size_t cut = 1; cut < image.size(); cut += 41) {
        Pse p;
        EXPECT_EQ(pseReadImage(&p.c, image.data(), cut), CKR_DEVICE_ERROR) << cut;
        // A failed read must leave the pointer null, so the destructor has no half-built context
        // to free.
        EXPECT_EQ(p.c, nullptr);
    }
    for (std::size_t at = 0; at < image.size(); at += 29) {
        auto bad = image;
        // XOR with a nonzero value changes the byte at every position tried.
        bad[at] ^= 0x5C;
        Pse p;
        // A flipped byte may still leave a readable file, for example inside a certificate, so
        // neither result is checked. Trying a PIN sends the images that do parse through
        // decryption as well; the loop only requires that nothing crashes.
        if (pseReadImage(&p.c, bad.data(), bad.size()) == CKR_OK)
            pseCheckPIN(p.c, "");
    }
}

// A file written by an earlier build with PIN "1234" (one entry, id 01 02, the RSA
// fixture key and certificate): the format, key derivation included, never changes.
TEST(Pse, GoldenFileOpens)
{
    Pse p;
    ASSERT_EQ(pseRead(&p.c, FixturePath("pse/golden_1234.pse").c_str()), CKR_OK);
    EXPECT_EQ(pseCheckPIN(p.c, "1235"), CKR_PIN_INCORRECT);
    ASSERT_EQ(pseCheckPIN(p.c, "1234"), CKR_OK);
    EXPECT_EQ(Key(p.c, 0), RsaKey("rsa_key.der"));
    EXPECT_EQ(Cert(p.c, 0), ReadAll(FixturePath("p12/rsa_cert.der")));
    const std::uint8_t* id = nullptr;
    std::size_t n = 0;
    ASSERT_EQ(pseGetEntryId(p.c, &id, &n, 0), CKR_OK);
    EXPECT_TRUE(n == 2 && id[0] == 1 && id[1] == 2);
}

// A file made by an independent script from the file layout (make_pse.py): our
// key derivation, cipher and decoder agree with it.
TEST(Pse, IndependentlyWrittenFileOpens)
{
    Pse p;
    ASSERT_EQ(pseRead(&p.c, FixturePath("pse/python_1234.pse").c_str()), CKR_OK);
    ASSERT_EQ(pseCheckPIN(p.c, "1234"), CKR_OK);
    EXPECT_EQ(Key(p.c, 0), RsaKey("rsa_key.der"));
    EXPECT_EQ(Cert(p.c, 0), ReadAll(FixturePath("p12/rsa_cert.der")));
    std::uint8_t derived[32];
    pseDeriveKey("1234", derived);
    // Pins both ends of the 32 derived bytes: the first byte of the cipher key and the last byte
    // of the vector.
    EXPECT_EQ(derived[0], 0x46);
    EXPECT_EQ(derived[31], 0xCF);
}

// A file naming algorithm id 106 cannot be unlocked; its public part still reads.
TEST(Pse, SealedAlgorithmCannotBeUnlocked)
{
    // The golden file with its algorithm replaced by md5WithRSAEncryption (id 106).
    auto image = ReadAll(FixturePath("pse/golden_1234.pse"));
    derwalk::Reader top(image.data(), image.size());
    derwalk::Element file, version, alg, entries, enc;
    ASSERT_TRUE(top.Next(file, DER_SEQUENCE));
    derwalk::Reader r(file);
    ASSERT_TRUE(r.Next(version) && r.Next(alg) && r.Next(entries) && r.Next(enc));
    // Copies the version with its tag and length bytes, so it can go into the new body unchanged.
    SecureBytes body(version.start, version.start + version.size);
    SecureBytes a;
    const std::uint8_t md5rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04};
    derwalk::Put(a, DER_OID, md5rsa, sizeof md5rsa);
    derwalk::Put(a, DER_NULL, nullptr, 0);
    // Wraps the OID and the NULL in a SEQUENCE: 2 + 9 bytes and 2 bytes make 13 bytes of contents.
    derwalk::Put(body, 0x30, a);
    // entries and enc lie next to each other in the image, so one range starting at entries.start
    // and as long as both sizes copies the two of them.
    body.insert(body.end(), entries.start, entries.start + entries.size + enc.size);
    SecureBytes sealed;
    // The outer SEQUENCE is built again, not patched, because the new algorithm may change the
    // length of the body.
    derwalk::Put(sealed, 0x30, body);
    Pse p;
    ASSERT_EQ(pseReadImage(&p.c, sealed.data(), sealed.size()), CKR_OK);
    // The PIN is the right one for this data, yet the result is a device error and not
    // CKR_PIN_INCORRECT, so a caller can tell an unusable file from a mistyped PIN.
    EXPECT_EQ(pseCheckPIN(p.c, "1234"), CKR_DEVICE_ERROR);
    std::size_t n = 0;
    // A null output pointer asks for the length alone.
    EXPECT_EQ(pseGetCertificate(p.c, nullptr, &n, 0), CKR_OK);
    EXPECT_GT(n, 0u);
}
