// The digest and HMAC engine of the crypto token (slot 1000): known answers
// (RFC 1319/1321 digests, RFC 2202 HMACs), the one-shot helpers, the saved
// digest state and its checks, and the HMAC key and length rules.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkcs11.h"
#include "pkcs11/EngineHash.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Turns the expected values into bytes, two digits per byte; an unpaired last digit is ignored.
Bytes Hex(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}
// Copies the characters without a terminating NUL, so "abc" is exactly the three bytes to be
// hashed.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Session and library live for one test. The helpers run whole operations on the shared session h,
// so a test must finish its own digest there before it calls Digest.
class CryptoTokenHash : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(C_OpenSession(1000, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    }
    // Closes what the test left behind, including keys and any operation still open at its end.
    void TearDown() override { C_Finalize(nullptr); }

    // Sets both CKA_SIGN and CKA_VERIFY, so one handle serves to make a MAC and to check it.
    // Creation itself puts no HMAC limit on the length; that is tested at C_SignInit.
    CK_OBJECT_HANDLE SecretKey(const Bytes& value, CK_BBOOL sensitive = CK_FALSE)
    {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_GENERIC_SECRET;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_KEY_TYPE, &type, sizeof(type)},
                            {CKA_SIGN, &yes, sizeof(yes)},
                            {CKA_VERIFY, &yes, sizeof(yes)},
                            {CKA_SENSITIVE, &sensitive, sizeof(sensitive)},
                            {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()}};
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(C_CreateObject(h, t, 6, &key), CKR_OK);
        return key;
    }
    // One-shot digest. The 64-byte buffer is larger than the longest result here, 20 bytes; n goes
    // in as the room and comes back as the length used for trimming.
    Bytes Digest(CK_MECHANISM_TYPE type, const Bytes& data)
    {
        CK_MECHANISM m{type, nullptr, 0};
        EXPECT_EQ(C_DigestInit(h, &m), CKR_OK);
        Bytes out(64);
        CK_ULONG n = out.size();
        EXPECT_EQ(C_Digest(h, const_cast<unsigned char*>(data.data()), data.size(), out.data(), &n), CKR_OK);
        out.resize(n);
        return out;
    }
    // Same pattern as Digest but with a key handle; the MAC comes back trimmed to 20 or 16 bytes
    // according to the mechanism.
    Bytes Hmac(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data)
    {
        CK_MECHANISM m{type, nullptr, 0};
        EXPECT_EQ(C_SignInit(h, &m, key), CKR_OK);
        Bytes out(64);
        CK_ULONG n = out.size();
        EXPECT_EQ(C_Sign(h, const_cast<unsigned char*>(data.data()), data.size(), out.data(), &n), CKR_OK);
        out.resize(n);
        return out;
    }

    CK_SESSION_HANDLE h = 0;
};

TEST_F(CryptoTokenHash, DigestsKnownAnswers)
{
    EXPECT_EQ(Digest(CKM_MD2, Text("abc")), Hex("da853b0d3f88d99b30283a69e6ded6bb"));
    EXPECT_EQ(Digest(CKM_MD5, Text("abc")), Hex("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(Digest(CKM_SHA_1, Text("abc")), Hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    // The empty message: data() of an empty vector may be null, so the token has to accept that
    // together with length 0.
    EXPECT_EQ(Digest(CKM_SHA_1, Bytes()), Hex("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
}

TEST_F(CryptoTokenHash, Rfc2202Hmacs)
{
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        Bytes key, data, mac;
    } cases[] = {
        {CKM_SHA_1_HMAC, Bytes(20, 0x0b), Text("Hi There"), Hex("b617318655057264e28bc0b6fb378c8ef146be00")},
        {CKM_SHA_1_HMAC, Text("Jefe"), Text("what do ya want for nothing?"),
         Hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79")},
        {CKM_SHA_1_HMAC, Bytes(20, 0xaa), Bytes(50, 0xdd), Hex("125d7342b9ac11cd91a39af48aa17b4f63f175d3")},
        // 80-byte key: hashed before padding.
        {CKM_SHA_1_HMAC, Bytes(80, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
         Hex("aa4ae5e15272d00e95705637ce8a3b55ed402112")},
        {CKM_MD5_HMAC, Bytes(16, 0x0b), Text("Hi There"), Hex("9294727a3638bb1c13f48ef8158bfc9d")},
        {CKM_MD5_HMAC, Text("Jefe"), Text("what do ya want for nothing?"), Hex("750c783e6ab0b503eaa86e310a5db738")},
        {CKM_MD5_HMAC, Bytes(80, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
         Hex("6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd")},
    };
    for (const auto& c : cases) {
        const CK_OBJECT_HANDLE key = SecretKey(c.key);
        EXPECT_EQ(Hmac(c.mechanism, key, c.data), c.mac);
        // The one-shot helper agrees.
        unsigned char out[20];
        CK_ULONG n = sizeof(out);
        // Clearing the lowest bit turns the HMAC mechanism into its digest, 0x221 into 0x220 and
        // 0x211 into 0x210, because the helper is told the digest to use.
        ASSERT_EQ(HmacData(c.mechanism & ~1UL, out, &n, c.data.data(), c.data.size(), c.key.data(), c.key.size()),
                  CKR_OK);
        // For MD5 only 16 of the 20 bytes are filled, hence the cut at n.
        EXPECT_EQ(Bytes(out, out + n), c.mac);
        // Verify takes the signature first; one byte short or changed fails.
        CK_MECHANISM m{c.mechanism, nullptr, 0};
        // A copy that can be altered further down; c.mac stays the reference value.
        Bytes mac = c.mac;
        ASSERT_EQ(C_VerifyInit(h, &m, key), CKR_OK);
        EXPECT_EQ(C_Verify(h, const_cast<unsigned char*>(c.data.data()), c.data.size(), mac.data(), mac.size()),
                  CKR_OK);
        // Each C_Verify ends its operation, so every attempt needs its own init.
        ASSERT_EQ(C_VerifyInit(h, &m, key), CKR_OK);
        // A MAC of the wrong length counts as an invalid signature here, not as a length error as
        // with DSA.
        EXPECT_EQ(C_Verify(h, const_cast<unsigned char*>(c.data.data()), c.data.size(), mac.data(), mac.size() - 1),
                  CKR_SIGNATURE_INVALID);
        mac[3] ^= 1;
        ASSERT_EQ(C_VerifyInit(h, &m, key), CKR_OK);
        EXPECT_EQ(C_Verify(h, const_cast<unsigned char*>(c.data.data()), c.data.size(), mac.data(), mac.size()),
                  CKR_SIGNATURE_INVALID);
    }
}

// HMAC-MD2 pads the key to a 64-byte block: equal to the RFC 2104
// construction built by hand from MD2 with 64-byte pads.
TEST_F(CryptoTokenHash, HmacMd2UsesA64ByteBlock)
{
    const Bytes key = Text("key"), data = Text("The quick brown fox");
    // Starting from filled pads and XORing in only the key bytes equals padding the key with
    // zeros, since x ^ 0 is x. For 'k', 0x6b, the first bytes become 0x5d and 0x37.
    Bytes ipad(64, 0x36), opad(64, 0x5c);
    // Relies on the key being no longer than 64 bytes; a longer one would have to be hashed first.
    for (std::size_t i = 0; i < key.size(); ++i) {
        ipad[i] ^= key[i];
        opad[i] ^= key[i];
    }
    // The inner hash covers ipad followed by the message. MD2 itself works on 16-byte blocks, so
    // pads of that size would give another MAC.
    Bytes inner = ipad;
    inner.insert(inner.end(), data.begin(), data.end());
    unsigned char d[16];
    CK_ULONG n = 16;
    ASSERT_EQ(HashData(CKM_MD2, d, &n, inner.data(), inner.size()), CKR_OK);
    // The inner digest is copied into outer before the next call overwrites d with the final
    // result.
    Bytes outer = opad;
    outer.insert(outer.end(), d, d + 16);
    ASSERT_EQ(HashData(CKM_MD2, d, &n, outer.data(), outer.size()), CKR_OK);
    EXPECT_EQ(Hmac(CKM_MD2_HMAC, SecretKey(key), data), Bytes(d, d + 16));
}

TEST_F(CryptoTokenHash, OneShotHelpers)
{
    const Bytes abc = Text("abc");
    unsigned char out[20];
    CK_ULONG n = sizeof(out);
    // The helper also accepts the HMAC mechanism number, but without a key it yields the plain
    // SHA-1 digest.
    ASSERT_EQ(HashData(CKM_SHA_1_HMAC, out, &n, abc.data(), abc.size()), CKR_OK);
    EXPECT_EQ(Bytes(out, out + n), Hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    n = 19;
    // One byte short: nothing but the needed size comes back, in n, which therefore has to be set
    // again before the next call.
    EXPECT_EQ(HashData(CKM_SHA_1, out, &n, abc.data(), abc.size()), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 20u);
    n = sizeof(out);
    EXPECT_EQ(HashData(0x250, out, &n, abc.data(), abc.size()), CKR_MECHANISM_INVALID);
    EXPECT_EQ(HashLength(CKM_MD5_HMAC), 16u);
    // An unknown mechanism gives length 0 rather than an error code, so a caller has to test for
    // zero.
    EXPECT_EQ(HashLength(0x230), 0u);
}

TEST_F(CryptoTokenHash, SavedStateContinuesInAnotherSession)
{
    for (CK_MECHANISM_TYPE type : {CKM_MD2, CKM_MD5, CKM_SHA_1}) {
        // The parts are 30 and 100 bytes, so the state is saved in mid-block: MD2 has taken one
        // 16-byte block and holds 14 bytes, while MD5 and SHA-1 still hold all 30. The second part
        // then runs across block ends.
        const Bytes part1 = Text("The quick brown fox jumps over"), part2(100, 'z');
        Bytes whole = part1;
        whole.insert(whole.end(), part2.begin(), part2.end());
        CK_MECHANISM m{type, nullptr, 0};
        ASSERT_EQ(C_DigestInit(h, &m), CKR_OK);
        ASSERT_EQ(C_DigestUpdate(h, const_cast<unsigned char*>(part1.data()), part1.size()), CKR_OK);
        CK_ULONG n = 0;
        // A null buffer asks only for the size and leaves the running digest alone.
        ASSERT_EQ(C_GetOperationState(h, nullptr, &n), CKR_OK);
        ASSERT_EQ(n, 96u); // mechanism word and the 92-byte digest image
        Bytes state(n);
        ASSERT_EQ(C_GetOperationState(h, state.data(), &n), CKR_OK);
        // The words are little-endian: 0x220 is stored as 0x20, 0x02.
        EXPECT_EQ(state[0] | state[1] << 8, static_cast<int>(type));
        // The mechanism appears again in the last word of the image, at offset 4 + 88, and must
        // match the one in front.
        EXPECT_EQ(state[92] | state[93] << 8, static_cast<int>(type));

        CK_SESSION_HANDLE other = 0;
        ASSERT_EQ(C_OpenSession(1000, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
        // Restoring the state starts the operation by itself; there is no C_DigestInit on this
        // session. Both key handles are 0 because a digest uses no key.
        ASSERT_EQ(C_SetOperationState(other, state.data(), state.size(), 0, 0), CKR_OK);
        ASSERT_EQ(C_DigestUpdate(other, const_cast<unsigned char*>(part2.data()), part2.size()), CKR_OK);
        Bytes out(20);
        n = out.size();
        ASSERT_EQ(C_DigestFinal(other, out.data(), &n), CKR_OK);
        out.resize(n);
        // The first session finishes the same digest.
        ASSERT_EQ(C_DigestUpdate(h, const_cast<unsigned char*>(part2.data()), part2.size()), CKR_OK);
        Bytes first(20);
        n = first.size();
        ASSERT_EQ(C_DigestFinal(h, first.data(), &n), CKR_OK);
        first.resize(n);
        EXPECT_EQ(out, first) << type;
        // Guards against both sessions being wrong in the same way. The helper can use h again
        // because C_DigestFinal has ended the digest there.
        EXPECT_EQ(out, Digest(type, whole)) << type;

        // Checks on the image: length, key handles, mechanism, counters.
        EXPECT_EQ(C_SetOperationState(other, state.data(), state.size() - 1, 0, 0), CKR_SAVED_STATE_INVALID);
        // A valid image with a key handle that is not 0 is refused, since a digest state has no
        // use for a key.
        EXPECT_EQ(C_SetOperationState(other, state.data(), state.size(), 1, 0), CKR_KEY_NOT_NEEDED);
        Bytes bad = state;
        // The flipped bit turns 0x200 into 0x210 and back, thus naming a real but different
        // digest; for SHA-1 it gives 0x230, which is no supported digest at all.
        bad[92] ^= 0x10; // another digest in the image than in front of it
        EXPECT_EQ(C_SetOperationState(other, bad.data(), bad.size(), 0, 0), CKR_SAVED_STATE_INVALID);
        if (type == CKM_MD2) {
            // Starts again from the good image, so that the count is the only thing wrong.
            bad = state;
            // The image starts at byte 4 and the count lies 32 bytes into it. With 16-byte blocks
            // only 0 to 15 bytes can be waiting; accepting 16 would let later updates run past the
            // block buffer.
            bad[4 + 32] = 16; // buffered count past the block
            EXPECT_EQ(C_SetOperationState(other, bad.data(), bad.size(), 0, 0), CKR_SAVED_STATE_INVALID);
        }
        C_CloseSession(other);
    }
}

TEST_F(CryptoTokenHash, BufferAndOperationRules)
{
    CK_MECHANISM m{CKM_SHA_1, nullptr, 0};
    Bytes data = Text("abc"), out(20);
    ASSERT_EQ(C_DigestInit(h, &m), CKR_OK);
    CK_ULONG n = 19;
    EXPECT_EQ(C_Digest(h, data.data(), data.size(), out.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 20u);
    n = 20;
    // The message is passed a second time without a new init. The refused call must therefore not
    // have hashed it already, or the result would be the digest of "abcabc".
    ASSERT_EQ(C_Digest(h, data.data(), data.size(), out.data(), &n), CKR_OK);
    EXPECT_EQ(out, Hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    // DigestFinal with a short buffer keeps the running digest.
    ASSERT_EQ(C_DigestInit(h, &m), CKR_OK);
    ASSERT_EQ(C_DigestUpdate(h, data.data(), data.size()), CKR_OK);
    n = 10;
    EXPECT_EQ(C_DigestFinal(h, out.data(), &n), CKR_BUFFER_TOO_SMALL);
    n = 20;
    // Here the data is not sent again, so the failed final call must leave the three bytes already
    // hashed untouched.
    ASSERT_EQ(C_DigestFinal(h, out.data(), &n), CKR_OK);
    EXPECT_EQ(out, Hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    // A parameter is refused; the digest mechanisms do not sign.
    CK_BYTE p[4] = {};
    CK_MECHANISM withParam{CKM_SHA_1, p, 4};
    EXPECT_EQ(C_DigestInit(h, &withParam), CKR_MECHANISM_PARAM_INVALID);
    CK_MECHANISM hmac{CKM_SHA_1_HMAC, nullptr, 0};
    // The HMAC mechanism can start a signature but not a digest.
    EXPECT_EQ(C_DigestInit(h, &hmac), CKR_MECHANISM_INVALID);
}

TEST_F(CryptoTokenHash, DigestKeyAndHmacKeyRules)
{
    const Bytes value = Text("0123456789abcdef");
    const CK_OBJECT_HANDLE key = SecretKey(value);
    CK_MECHANISM m{CKM_SHA_1, nullptr, 0};
    ASSERT_EQ(C_DigestInit(h, &m), CKR_OK);
    ASSERT_EQ(C_DigestKey(h, key), CKR_OK);
    Bytes out(20);
    CK_ULONG n = 20;
    ASSERT_EQ(C_DigestFinal(h, out.data(), &n), CKR_OK);
    // Digesting a key has to equal digesting its CKA_VALUE bytes, with no length or type mixed in.
    EXPECT_EQ(out, Digest(CKM_SHA_1, value));

    // A key without CKA_VALUE cannot be digested.
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BYTE modulus[8] = {0xC1, 2, 3, 4, 5, 6, 7, 9}, exponent[1] = {3};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                        {CKA_KEY_TYPE, &type, sizeof(type)},
                        {CKA_MODULUS, modulus, sizeof(modulus)},
                        {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)}};
    CK_OBJECT_HANDLE rsa = 0;
    ASSERT_EQ(C_CreateObject(h, t, 4, &rsa), CKR_OK);
    ASSERT_EQ(C_DigestInit(h, &m), CKR_OK);
    // An RSA public key has a modulus and an exponent but no single value to feed to the digest.
    EXPECT_EQ(C_DigestKey(h, rsa), CKR_KEY_INDIGESTIBLE);

    // HMAC keys: up to 2048 bytes; a 64-byte key is used as it is.
    CK_MECHANISM hmac{CKM_SHA_1_HMAC, nullptr, 0};
    // 2049 is the first length past the limit. The key object itself is created without error; the
    // refusal comes from C_SignInit.
    EXPECT_EQ(C_SignInit(h, &hmac, SecretKey(Bytes(2049, 1))), CKR_KEY_SIZE_RANGE);
    // 64 bytes fill the block exactly, the longest key used directly; from 65 on the key is
    // replaced by its hash.
    const Bytes key64(64, 0x42), data = Text("data");
    unsigned char mac[20];
    n = sizeof(mac);
    ASSERT_EQ(HmacData(CKM_SHA_1, mac, &n, data.data(), data.size(), key64.data(), 64), CKR_OK);
    EXPECT_EQ(Hmac(CKM_SHA_1_HMAC, SecretKey(key64), data), Bytes(mac, mac + 20));
    // No saved state for HMAC.
    ASSERT_EQ(C_SignInit(h, &hmac, key), CKR_OK);
    n = 0;
    // Even the size query with a null buffer is refused, so a caller learns at once that an HMAC
    // cannot be saved.
    EXPECT_EQ(C_GetOperationState(h, nullptr, &n), CKR_FUNCTION_NOT_SUPPORTED);
}

} // namespace
