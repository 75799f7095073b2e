// The DSA engine and key-pair generator of the crypto token (slot 1000): an
// OpenSSL signature verifies, the token's own signatures verify and differ,
// generated key pairs, and the length and template rules.  Also the token's
// mechanism list and information.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/AttributeList.h"
#include "pkcs11.h"
#include "pkcs11/CryptoBox.h"
#include "pkcs11/EngineDSA.h"
#include "pkcs11/Entry.h"
#include "pkcs11/Session.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes two digits at a time, so "89a9" gives 0x89, 0xa9. A last unpaired digit is dropped without
// notice, and a pair that does not start with a hex digit makes std::stoi throw, which for the
// constants below ends the program before a test runs.
Bytes Hex(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Made by `openssl genpkey` (1024-bit p, 160-bit q); the signature of
// SHA-1("abc") by `openssl pkeyutl -sign`, as r || s.
const Bytes kP =
    Hex("89a93a8cfdf6e33e93926a6035acd2c09748da4ae2140ed391931c074ce1f0530afba474dd1ca3ae29c2753ac181e045019a7cd0a23569"
        "fb4f6ea45269b2712d4dae0f0461fe0d44bcf62d4cc794136c2f2286ce3d12f251fe9a04f2af980b7ea87c718f0d8de15a3472dc6abfaf"
        "5beeb7c4c24465fba1e1bafa62c7edca2b57");
// 20 bytes long. r and s are each numbers below this value, so each takes 20 bytes and a signature
// 40, the length the tests expect throughout.
const Bytes kQ = Hex("f38f68fb6b02203cbd8e59b99dfd61b018b7ab5d");
const Bytes kG =
    Hex("4cb2c98452b107a42a864e86aaa9c7faed827e50a56844dc05705e3328cbe3079ee9ccf6a45753768460895758e1e9ff14e743d431fb57"
        "a12bd22ca3dfabdd1afc3b92cb1c0bdeea4cc011b9dbcbeca7f19e4f9511b9031e0bbbf57ef8e7e1d63e171404ae91f9806fb5ee88b95c"
        "46db413751ec07e05fb33f7f82bb945766b5");
const Bytes kX = Hex("08cf827b5fc1372c28940249c025ad77e00b564d");
const Bytes kY =
    Hex("50a6f9e26860f5459596149e4320b7635a0024b42d98d06098f5c31182439c9cae286307a24fded22f155e9b27ab1eef6d47884f3ae60b"
        "4aa00f5c20cad15bd67ed143d4672abc95c1cd70955961f5232026daab17a111864985a94145e2093ac0cca6dd4d0c38c0a2e991ee2b04"
        "95957243caf81f32d9deac796a54bb6c311b");
// Handed to the token as it is: CKM_DSA signs a ready digest and does no hashing of its own.
const Bytes kDigest = Hex("a9993e364706816aba3e25717850c26c9cd0d89d");
const Bytes kSignature = Hex("6f470e5b901abd08efabc4e9612b3cbe09cec7f645ca1e1e9d8dc109c9629f3fc66a9f5659cdf3fa");

// Each test gets a freshly initialized library and one session. Key, Sign and Verify share that
// session, so an operation left open by one call would get in the way of the next.
class CryptoTokenDsa : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT here makes GoogleTest skip the test body, so the helpers do not run
        // without a session.
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(C_OpenSession(1000, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    }
    // Finalizing also disposes of the session and the keys made in it, which is why no test closes
    // or destroys them. Without it the next C_Initialize would report that the library is already
    // initialized.
    void TearDown() override { C_Finalize(nullptr); }

    // Builds either half of a key pair from one template; only the class, the usage flag and the
    // value differ. The subprime and base are fixed, while p is a parameter so that a test can
    // pass a prime of the wrong size.
    CK_OBJECT_HANDLE Key(bool isPrivate, const Bytes& p, const Bytes& value)
    {
        CK_OBJECT_CLASS cls = isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
        CK_KEY_TYPE type = CKK_DSA;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_KEY_TYPE, &type, sizeof(type)},
                            {static_cast<CK_ATTRIBUTE_TYPE>(isPrivate ? CKA_SIGN : CKA_VERIFY), &yes, 1},
                            {CKA_PRIME, (void*)p.data(), p.size()},
                            {CKA_SUBPRIME, (void*)kQ.data(), kQ.size()},
                            {CKA_BASE, (void*)kG.data(), kG.size()},
                            {CKA_VALUE, (void*)value.data(), value.size()}};
        CK_OBJECT_HANDLE key = 0;
        // The count must match the seven entries above. Creation has to succeed even for an
        // oversized prime, because the size range is checked only when the key is used.
        EXPECT_EQ(C_CreateObject(h, t, 7, &key), CKR_OK);
        return key;
    }
    // Runs a whole signing operation and returns the first code that is not CKR_OK, from
    // C_SignInit or from C_Sign. The data is taken by value because C_Sign wants a non-const
    // pointer.
    CK_RV Sign(CK_OBJECT_HANDLE key, Bytes data, Bytes* sig, CK_ULONG room = 40)
    {
        CK_MECHANISM m{CKM_DSA, nullptr, 0};
        CK_RV rv = C_SignInit(h, &m, key);
        if (rv != CKR_OK)
            return rv;
        // The real buffer is larger than a signature; the token is told only the size in room,
        // which must therefore stay at or below 64.
        sig->assign(64, 0);
        CK_ULONG n = room;
        rv = C_Sign(h, data.data(), data.size(), sig->data(), &n);
        // Cut to the length the token reported, or emptied on failure so that stale bytes cannot
        // pass for a signature.
        sig->resize(rv == CKR_OK ? n : 0);
        if (rv == CKR_BUFFER_TOO_SMALL) {
            EXPECT_EQ(n, 40u);
        }
        return rv;
    }
    // C_Verify ends the operation whether or not the signature matches, so calls can follow each
    // other on the same session.
    CK_RV Verify(CK_OBJECT_HANDLE key, Bytes data, Bytes sig)
    {
        CK_MECHANISM m{CKM_DSA, nullptr, 0};
        CK_RV rv = C_VerifyInit(h, &m, key);
        if (rv != CKR_OK)
            return rv;
        return C_Verify(h, data.data(), data.size(), sig.data(), sig.size());
    }

    CK_SESSION_HANDLE h = 0;
};

TEST_F(CryptoTokenDsa, SignAndVerify)
{
    // kX and kY belong together on the same domain parameters, so what priv signs must verify
    // under pub.
    const CK_OBJECT_HANDLE priv = Key(true, kP, kX), pub = Key(false, kP, kY);
    EXPECT_EQ(Verify(pub, kDigest, kSignature), CKR_OK);
    Bytes changed = kSignature;
    // Bytes 0 to 19 are r and 20 to 39 are s. Index 3 goes from 0x5b to 0x5a, leaving the length
    // valid so that only the mathematics can reject it.
    changed[3] ^= 1; // r
    EXPECT_EQ(Verify(pub, kDigest, changed), CKR_SIGNATURE_INVALID);
    Bytes a, b;
    ASSERT_EQ(Sign(priv, kDigest, &a), CKR_OK);
    ASSERT_EQ(Sign(priv, kDigest, &b), CKR_OK);
    EXPECT_NE(a, b); // a fresh nonce each time
    EXPECT_EQ(Verify(pub, kDigest, a), CKR_OK);
    EXPECT_EQ(Verify(pub, kDigest, b), CKR_OK);

    // One byte more than the 20-byte subprime. The failure must also end the operation, or the
    // C_SignInit below would not succeed.
    EXPECT_EQ(Sign(priv, Bytes(21, 1), &a), CKR_DATA_LEN_RANGE);
    // A 39-byte buffer keeps the operation; the repeated call signs.
    CK_MECHANISM m{CKM_DSA, nullptr, 0};
    ASSERT_EQ(C_SignInit(h, &m, priv), CKR_OK);
    Bytes digest = kDigest, sig(40);
    // The vector does hold 40 bytes; only the stated size is one short.
    CK_ULONG n = 39;
    EXPECT_EQ(C_Sign(h, digest.data(), 20, sig.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 40u);
    // No new C_SignInit and no reset of n: the refused call has already raised n from 39 to the
    // required 40.
    EXPECT_EQ(C_Sign(h, digest.data(), 20, sig.data(), &n), CKR_OK);
    EXPECT_EQ(Verify(pub, kDigest, sig), CKR_OK);
    Bytes longer = kSignature;
    longer.push_back(0);
    // With 41 bytes the length is rejected as such, with a different code from a wrong signature
    // of the right length.
    EXPECT_EQ(Verify(pub, kDigest, longer), CKR_SIGNATURE_LEN_RANGE);
    // A 1032-bit prime is out of range at the start.
    Bytes bigPrime = kP;
    // 128 + 1 = 129 bytes, or 1032 bits. The added byte is not zero, so the number really grows.
    bigPrime.insert(bigPrime.begin(), 1);
    EXPECT_EQ(Sign(Key(true, bigPrime, kX), kDigest, &a), CKR_KEY_SIZE_RANGE);
}

TEST_F(CryptoTokenDsa, KeyPairGeneration)
{
    CK_MECHANISM gen{CKM_DSA_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    // The order of entries matters, since the calls below pass slices: pt + 3 with count 1 is
    // CKA_VERIFY alone, pt + 1 with count 1 is CKA_SUBPRIME alone, and pt with count 1 is
    // CKA_PRIME alone.
    CK_ATTRIBUTE pt[] = {{CKA_PRIME, (void*)kP.data(), kP.size()},
                         {CKA_SUBPRIME, (void*)kQ.data(), kQ.size()},
                         {CKA_BASE, (void*)kG.data(), kG.size()},
                         {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE st[] = {{CKA_SIGN, &yes, 1}};
    Bytes sig;
    CK_BYTE prime[200];
    CK_ATTRIBUTE a{CKA_PRIME, prime, sizeof(prime)};
    // Without them a 512-bit prime is generated.
    ASSERT_EQ(C_GenerateKeyPair(h, &gen, pt + 3, 1, st, 1, &pub, &priv), CKR_OK);
    // The length is both input and output: it must state the buffer size before each query and
    // holds the attribute's size afterwards.
    a.ulValueLen = sizeof(prime);
    ASSERT_EQ(C_GetAttributeValue(h, pub, &a, 1), CKR_OK);
    // 64 bytes * 8 = 512 bits.
    EXPECT_EQ(a.ulValueLen, 64u);
    ASSERT_EQ(Sign(priv, kDigest, &sig), CKR_OK);
    EXPECT_EQ(Verify(pub, kDigest, sig), CKR_OK);
    // CKA_SUBPRIME without CKA_PRIME.
    EXPECT_EQ(C_GenerateKeyPair(h, &gen, pt + 1, 1, st, 1, &pub, &priv), CKR_TEMPLATE_INCOMPLETE);
    // On given domain parameters, as PKCS#11 clients pass them.
    ASSERT_EQ(C_GenerateKeyPair(h, &gen, pt, 4, st, 1, &pub, &priv), CKR_OK);
    a.ulValueLen = sizeof(prime);
    ASSERT_EQ(C_GetAttributeValue(h, pub, &a, 1), CKR_OK);
    // The new public key must carry the caller's prime byte for byte, not one the token generated.
    EXPECT_EQ(Bytes(prime, prime + a.ulValueLen), kP);
    ASSERT_EQ(Sign(priv, kDigest, &sig), CKR_OK);
    EXPECT_EQ(Verify(pub, kDigest, sig), CKR_OK);
    // Domain parameters in the private template are refused.
    EXPECT_EQ(C_GenerateKeyPair(h, &gen, pt + 3, 1, pt, 1, &pub, &priv), CKR_TEMPLATE_INCONSISTENT);
}

// The generator's domain-parameter rules, driven on the engine itself.
TEST_F(CryptoTokenDsa, GeneratorUsesGivenDomainParameters)
{
    SessionRef session = LibraryObject()->GetSession(h);
    ASSERT_TRUE(session);
    // Works on the session directly, past the C_ functions, so that the engine's own return codes
    // are seen.
    CEngineDSAKeyGen engine(session.get(), CKM_DSA_KEY_PAIR_GEN);
    CK_MECHANISM m{CKM_DSA_KEY_PAIR_GEN, nullptr, 0};
    ASSERT_EQ(engine.InitOperation(10, &m, 0), CKR_OK);
    CAttributeList pub, priv;
    ASSERT_EQ(pub.SetAttribute(CKA_PRIME, kP.data(), kP.size()), CKR_OK);
    ASSERT_EQ(pub.SetAttribute(CKA_SUBPRIME, kQ.data(), kQ.size()), CKR_OK);
    ASSERT_EQ(pub.SetAttribute(CKA_BASE, kG.data(), kG.size()), CKR_OK);
    ASSERT_EQ(pub.SetBool(CKA_VERIFY, CK_TRUE), CKR_OK);
    ASSERT_EQ(priv.SetBool(CKA_SIGN, CK_TRUE), CKR_OK);
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(engine.CreateKeyPair(pub, priv, &publicKey, &privateKey), CKR_OK);
    session.reset();
    CK_BYTE prime[200];
    CK_ATTRIBUTE a{CKA_PRIME, prime, sizeof(prime)};
    // The private template held only CKA_SIGN, so the prime found here was carried over from the
    // public template by the engine.
    ASSERT_EQ(C_GetAttributeValue(h, privateKey, &a, 1), CKR_OK);
    EXPECT_EQ(Bytes(prime, prime + a.ulValueLen), kP);
    Bytes sig;
    ASSERT_EQ(Sign(privateKey, kDigest, &sig), CKR_OK);
    EXPECT_EQ(Verify(publicKey, kDigest, sig), CKR_OK);

    // Template rules: parameters in the private template, a short prime, a prime alone.
    session = LibraryObject()->GetSession(h);
    CEngineDSAKeyGen again(session.get(), CKM_DSA_KEY_PAIR_GEN);
    CAttributeList withPrime, shortPrime, empty;
    ASSERT_EQ(withPrime.SetAttribute(CKA_PRIME, kP.data(), kP.size()), CKR_OK);
    // Refused although the prime is the same as the public one: its mere presence in the private
    // template is the conflict.
    EXPECT_EQ(again.CreateKeyPair(pub, withPrime, &publicKey, &privateKey), CKR_TEMPLATE_INCONSISTENT);
    // 63 bytes are 504 bits, just under the 512-bit minimum.
    ASSERT_EQ(shortPrime.SetAttribute(CKA_PRIME, kP.data(), 63), CKR_OK);
    // Subprime and base are missing too, yet the bad length is what gets reported, so the length
    // check has to come before the completeness check.
    EXPECT_EQ(again.CreateKeyPair(shortPrime, empty, &publicKey, &privateKey), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(again.CreateKeyPair(withPrime, empty, &publicKey, &privateKey), CKR_TEMPLATE_INCOMPLETE);
}

TEST_F(CryptoTokenDsa, MechanismListInOrder)
{
    // Compared as a sequence, so position counts as well as content: the 0x1080 group stands
    // before 0x200.
    const CK_MECHANISM_TYPE expected[] = {0x0,    0x1,    0x3,   0x4,   0x5,   0x6,   0x10,   0x11,
                                          0x100,  0x101,  0x102, 0x105, 0x110, 0x111, 0x120,  0x121,
                                          0x122,  0x125,  0x131, 0x132, 0x133, 0x136, 0x1080, 0x1081,
                                          0x1082, 0x1085, 0x200, 0x201, 0x210, 0x211, 0x220,  0x221};
    CK_ULONG n = 0;
    ASSERT_EQ(C_GetMechanismList(1000, nullptr, &n), CKR_OK);
    // Must hold before the list is sized from n and filled by the second call.
    ASSERT_EQ(n, 32u);
    std::vector<CK_MECHANISM_TYPE> list(n);
    ASSERT_EQ(C_GetMechanismList(1000, list.data(), &n), CKR_OK);
    EXPECT_EQ(list, std::vector<CK_MECHANISM_TYPE>(std::begin(expected), std::end(expected)));
    struct Info {
        CK_MECHANISM_TYPE type;
        // Key sizes for AES and triple DES are in bits here: 192 is a 24-byte key.
        CK_ULONG min, max;
        // PKCS#11 flag bits added together: 0x300 is encrypt 0x100 with decrypt 0x200, and 0x2800
        // is sign 0x800 with verify 0x2000.
        CK_FLAGS flags;
    } infos[] = {{CKM_AES_CBC, 128, 256, 0x300},       {CKM_RSA_PKCS, 0, 4096, 0x67B00},
                 {CKM_SHA1_RSA_PKCS, 0, 4096, 0x2800}, {CKM_SHA_1_HMAC, 0, 65535, 0x2800},
                 {CKM_SHA_1, 0, 2048, 0x400},          {CKM_DSA_KEY_PAIR_GEN, 512, 1024, 0x10000},
                 {CKM_DES3_KEY_GEN, 192, 192, 0x8000}, {CKM_RC4, 0, 2048, 0x300}};
    for (const auto& i : infos) {
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(C_GetMechanismInfo(1000, i.type, &info), CKR_OK);
        EXPECT_EQ(info.ulMinKeySize, i.min) << i.type;
        EXPECT_EQ(info.ulMaxKeySize, i.max) << i.type;
        EXPECT_EQ(info.flags, i.flags) << i.type;
    }
    CK_BYTE random[16] = {};
    // A request for zero bytes succeeds rather than being an argument error.
    EXPECT_EQ(C_GenerateRandom(h, random, 0), CKR_OK);
    EXPECT_EQ(C_GenerateRandom(h, random, sizeof(random)), CKR_OK);
    EXPECT_EQ(C_SeedRandom(h, random, sizeof(random)), CKR_OK);
    CK_UTF8CHAR pin[] = "1234";
    // The length 4 leaves out the terminating NUL. The private keys in these tests are created and
    // used without a login.
    EXPECT_EQ(C_Login(h, CKU_USER, pin, 4), CKR_FUNCTION_NOT_SUPPORTED);
}

} // namespace
