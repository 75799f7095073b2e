// The RSA engine and key-pair generator of the crypto token (slot 1000):
// signatures equal to OpenSSL's for the same key, decryption of an OpenSSL
// ciphertext, generated key pairs that sign, verify, encrypt and decrypt,
// wrapping and unwrapping, and the length and key rules.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkcs11.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads two digits per byte, so "010001" gives the bytes 01 00 01; the bound i + 1 < size() drops
// a last odd digit instead of reading past the end.
Bytes Hex(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A 1024-bit key made by `openssl genrsa`, and its results.
const Bytes kN =
    Hex("d6fc527904017784b28d665b195b26a9f642e483d3a693055146217b2b561d556cedabc3ac10221ea09fbeef00787da820d0fb28d31845"
        "ff2ab5546fcabf95658818e3450f73a12893fd9cf3470b4c0aa4d933efadb9a96e01baff3a763ac1be3e80822d8752b339a83581c178df"
        "062d35d6a74a18ed44bfbb30c6d7c6797a3f");
// Big-endian, like the other numbers of the key: 1 * 65536 + 1 = 65537.
const Bytes kE = Hex("010001");
const Bytes kD =
    Hex("91dbbf58bb8f0337d4ac7ab5740e93bcdc87a5e28ac68919227b225c1e9ade6c06eb798dd83f59e6cdb39427337a8c46757d53e9eece99"
        "2ef61af09ea840336ae0d28f1d65d92447d962da76f0bf3e4be14b744c26067e8ca836423893257ca26992f375e8e323ccf4569cadfb0a"
        "f4c7771c34ecf80f08f660e593189a250b81");
const Bytes kP =
    Hex("f3144374f9ebff8b53e8bd75c6af5b062ae6723a0891b5a354026bdb0cd7365b4f9132ed3647f0cf3e17fee26cedd66cdc0fb51a386fb8"
        "99417768aed89f1555");
const Bytes kQ =
    Hex("e269c59501c751d545bb37f5edda84e5b5f7ca825e064d67e339c25c3fab7db51172df8d2a4cbc6d68582f7a0a0c5ce03f68ea36402228"
        "b8e380237d82bb5143");
// Signature over "abc". PKCS #1 v1.5 signature padding holds no random bytes, so the token must
// reproduce these 128 bytes exactly.
const Bytes kSha1Signature =
    Hex("4b9c701ed632d27739ea757a7133581bdc8488b08fa4cb7d26ff446d767794293e3b3cee94feccb0d8bed3ed198c7c5aa156384844f174"
        "8cb5e1f57cc794e2b327d643ca9c54195a91c6146f9f5148608f6351fee8fb6b9a64bf28a1f61015b8004ae3c2fcf2f4dab51339d55c2d"
        "ea56c589485d12675098765e8a356074bc5b");
const Bytes kMd5Signature =
    Hex("b51ef4d408fb4beb33b21ebafb1bad2d2669bf1278713fdaa5ef211972273cfc1868ccf9a82079f7cf5c8d7c2cb3d670d1cccfba1c0e9b"
        "8a33a5ca8c298b06acf50ea46569a6cabd0b50e908afd0ecbf6ac4ad22ccee343af7dc270f922327373a415b7aa7f5753a7186b9b46cbc"
        "330eed17476b452cfa570ed80925133db8d7");
// `openssl pkeyutl -encrypt` of "sixteen byte key".
const Bytes kCiphertext =
    Hex("b186445804a81c50bc65012827fe6cda52fe845d81d921aa01d2c9618d04870f7b4760875c1b38a92d049c82312cff143102e4c7968dc8"
        "6d3af14a0ad57a08fb58ab4b9b135df715d534b095eb5f5c4e4ff8440318eb7050b45b8b89b419d17d23d96766dc3d7d81d366892b6262"
        "3163a43cb2039e6d129cd7856c146ec4eda8");

// Each test gets a started library, one session and both halves of the fixed key as objects. Sign,
// Verify and Crypt pair an init call with its one-call operation on that shared session, so an
// operation left active by one step would make the next init of the same kind fail.
class CryptoTokenRsa : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(C_OpenSession(1000, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY, priv = CKO_PRIVATE_KEY;
        CK_KEY_TYPE rsa = CKK_RSA;
        CK_BBOOL yes = CK_TRUE;
        // The casts drop const because pValue is a plain void pointer; C_CreateObject takes these
        // values as input.
        CK_ATTRIBUTE pt[] = {{CKA_CLASS, &pub, sizeof(pub)},
                             {CKA_KEY_TYPE, &rsa, sizeof(rsa)},
                             {CKA_VERIFY, &yes, 1},
                             {CKA_ENCRYPT, &yes, 1},
                             {CKA_WRAP, &yes, 1},
                             {CKA_MODULUS, (void*)kN.data(), kN.size()},
                             {CKA_PUBLIC_EXPONENT, (void*)kE.data(), kE.size()}};
        ASSERT_EQ(C_CreateObject(h, pt, 7, &publicKey), CKR_OK);
        // Each usage flag opens one group of calls: CKA_SIGN_RECOVER is for C_SignRecover in
        // LengthAndOperationRules, CKA_DECRYPT for Crypt with false.
        CK_ATTRIBUTE st[] = {{CKA_CLASS, &priv, sizeof(priv)},
                             {CKA_KEY_TYPE, &rsa, sizeof(rsa)},
                             {CKA_SIGN, &yes, 1},
                             {CKA_DECRYPT, &yes, 1},
                             {CKA_UNWRAP, &yes, 1},
                             {CKA_SIGN_RECOVER, &yes, 1},
                             {CKA_MODULUS, (void*)kN.data(), kN.size()},
                             {CKA_PUBLIC_EXPONENT, (void*)kE.data(), kE.size()},
                             {CKA_PRIVATE_EXPONENT, (void*)kD.data(), kD.size()},
                             {CKA_PRIME_1, (void*)kP.data(), kP.size()},
                             {CKA_PRIME_2, (void*)kQ.data(), kQ.size()}};
        ASSERT_EQ(C_CreateObject(h, st, 11, &privateKey), CKR_OK);
    }
    // C_Finalize also ends the session and its objects, so neither is closed or destroyed singly.
    void TearDown() override { C_Finalize(nullptr); }

    // Returns the code of the step that failed, init or sign. A failed init leaves *sig as it was,
    // a failed sign empties it.
    CK_RV Sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes data, Bytes* sig)
    {
        CK_MECHANISM m{type, nullptr, 0};
        CK_RV rv = C_SignInit(h, &m, key);
        if (rv != CKR_OK)
            return rv;
        sig->assign(512, 0);
        // n goes in as the room in the buffer and comes back as the signature length, 128 for the
        // 1024-bit keys here; the resize cuts the 512 bytes down to it.
        CK_ULONG n = sig->size();
        rv = C_Sign(h, data.data(), data.size(), sig->data(), &n);
        sig->resize(rv == CKR_OK ? n : 0);
        return rv;
    }
    CK_RV Verify(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes data, Bytes sig)
    {
        CK_MECHANISM m{type, nullptr, 0};
        CK_RV rv = C_VerifyInit(h, &m, key);
        if (rv != CKR_OK)
            return rv;
        return C_Verify(h, data.data(), data.size(), sig.data(), sig.size());
    }
    // Runs both directions through one path: encrypt picks the init call and must pick the
    // matching operation below. Callers pass a public key for true and a private key for false.
    CK_RV Crypt(bool encrypt, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes in, Bytes* out)
    {
        CK_MECHANISM m{type, nullptr, 0};
        CK_RV rv = encrypt ? C_EncryptInit(h, &m, key) : C_DecryptInit(h, &m, key);
        if (rv != CKR_OK)
            return rv;
        out->assign(512, 0);
        CK_ULONG n = out->size();
        rv = encrypt ? C_Encrypt(h, in.data(), in.size(), out->data(), &n)
                     : C_Decrypt(h, in.data(), in.size(), out->data(), &n);
        out->resize(rv == CKR_OK ? n : 0);
        return rv;
    }

    CK_SESSION_HANDLE h = 0;
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
};

TEST_F(CryptoTokenRsa, MatchesOpenssl)
{
    Bytes sig, out;
    ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, privateKey, Text("abc"), &sig), CKR_OK);
    EXPECT_EQ(sig, kSha1Signature);
    ASSERT_EQ(Sign(CKM_MD5_RSA_PKCS, privateKey, Text("abc"), &sig), CKR_OK);
    EXPECT_EQ(sig, kMd5Signature);
    EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, publicKey, Text("abc"), kSha1Signature), CKR_OK);
    EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, publicKey, Text("abd"), kSha1Signature), CKR_SIGNATURE_INVALID);
    Bytes changed = kSha1Signature;
    // One flipped bit keeps the length at 128, so the refusal has to come from the content.
    changed[5] ^= 1;
    EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, publicKey, Text("abc"), changed), CKR_SIGNATURE_INVALID);
    // With 127 bytes the same changed signature gives the length error instead: a wrong length
    // takes precedence over wrong content.
    changed.pop_back();
    EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, publicKey, Text("abc"), changed), CKR_SIGNATURE_LEN_RANGE);
    // Encryption padding is random, so a new ciphertext cannot be compared with a fixed one;
    // decrypting one from OpenSSL tests the format instead.
    ASSERT_EQ(Crypt(false, CKM_RSA_PKCS, privateKey, kCiphertext, &out), CKR_OK);
    EXPECT_EQ(out, Text("sixteen byte key"));
    // CKM_RSA_PKCS over a DigestInfo equals the hashing mechanism.
    Bytes info = Hex("3021300906052b0e03021a05000414a9993e364706816aba3e25717850c26c9cd0d89d");
    // The 35 bytes are a 15-byte prefix that names SHA-1 and the 20-byte hash of "abc".
    // CKM_RSA_PKCS pads them but does not hash, which is why the result matches.
    ASSERT_EQ(Sign(CKM_RSA_PKCS, privateKey, info, &sig), CKR_OK);
    EXPECT_EQ(sig, kSha1Signature);
    // Verify with recovery gives the DigestInfo back.
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_VerifyRecoverInit(h, &m, publicKey), CKR_OK);
    // Room for a full 128-byte block; n shrinks to 35 once the padding is removed.
    Bytes recovered(128);
    CK_ULONG n = recovered.size();
    ASSERT_EQ(C_VerifyRecover(h, sig.data(), sig.size(), recovered.data(), &n), CKR_OK);
    recovered.resize(n);
    EXPECT_EQ(recovered, info);
}

// The engine keeps each key object's prepared numbers between operations:
// signatures with two keys in turn, and after a change of one object's label
// (which drops its prepared numbers), stay each key's own.
TEST_F(CryptoTokenRsa, KeptKeysStayWithTheirObjects)
{
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pt[] = {{CKA_MODULUS_BITS, &bits, sizeof(bits)},
                         {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)},
                         {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE st[] = {{CKA_SIGN, &yes, 1}};
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub2 = 0, priv2 = 0;
    ASSERT_EQ(C_GenerateKeyPair(h, &gen, pt, 3, st, 1, &pub2, &priv2), CKR_OK);
    Bytes sig;
    // Round 0 uses privateKey as created; rounds 1 and 2 come after a label change, so they sign
    // with numbers prepared anew while priv2 keeps its own.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, privateKey, Text("abc"), &sig), CKR_OK);
        EXPECT_EQ(sig, kSha1Signature);
        ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, priv2, Text("abc"), &sig), CKR_OK);
        // A signature equal to the fixed one would mean that priv2 was served with the numbers of
        // privateKey.
        EXPECT_NE(sig, kSha1Signature);
        EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, pub2, Text("abc"), sig), CKR_OK);
        EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, publicKey, Text("abc"), kSha1Signature), CKR_OK);
        char label[] = "renamed";
        // 7 counts the letters of "renamed" without the closing zero, since attribute values carry
        // a length.
        CK_ATTRIBUTE change{CKA_LABEL, label, 7};
        ASSERT_EQ(C_SetAttributeValue(h, privateKey, &change, 1), CKR_OK);
    }
}

TEST_F(CryptoTokenRsa, LengthAndOperationRules)
{
    Bytes out;
    // PKCS #1 v1.5 padding takes at least 11 bytes, so a 128-byte modulus has room for 128 - 11 =
    // 117 bytes of data and 118 is one too many.
    EXPECT_EQ(Crypt(true, CKM_RSA_PKCS, publicKey, Bytes(117, 7), &out), CKR_OK);
    EXPECT_EQ(out.size(), 128u);
    EXPECT_EQ(Crypt(true, CKM_RSA_PKCS, publicKey, Bytes(118, 7), &out), CKR_DATA_LEN_RANGE);
    // A too-small output keeps the operation for a repeated call.
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    Bytes in(20, 1), buf(128);
    ASSERT_EQ(C_EncryptInit(h, &m, publicKey), CKR_OK);
    // Zero room with a real buffer is an error that reports the needed size, unlike a null buffer,
    // which is a plain length query.
    CK_ULONG n = 0;
    EXPECT_EQ(C_Encrypt(h, in.data(), in.size(), buf.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 128u);
    // n still holds the 128 from the refused call, which is now the room offered. No new init is
    // made, so this works only while the operation is still active.
    EXPECT_EQ(C_Encrypt(h, in.data(), in.size(), buf.data(), &n), CKR_OK);
    ASSERT_EQ(Crypt(false, CKM_RSA_PKCS, privateKey, buf, &out), CKR_OK);
    EXPECT_EQ(out, in);
    EXPECT_NE(Crypt(false, CKM_RSA_PKCS, privateKey, Bytes(buf.begin(), buf.end() - 1), &out), CKR_OK);
    // Raw signature of 20 bytes: the 128-byte block with 108 leading zeros.
    Bytes sig;
    ASSERT_EQ(Sign(CKM_RSA_X_509, privateKey, in, &sig), CKR_OK);
    EXPECT_EQ(Verify(CKM_RSA_X_509, publicKey, in, sig), CKR_OK);
    Bytes block;
    ASSERT_EQ(Crypt(true, CKM_RSA_X_509, publicKey, sig, &block), CKR_OK); // sig^e = the padded block
    ASSERT_EQ(block.size(), 128u);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 108), Bytes(108, 0));
    EXPECT_EQ(Bytes(block.begin() + 108, block.end()), in);
    // Hashing mechanisms sign and verify only; no mechanism parameters.
    EXPECT_EQ(C_EncryptInit(h, (m = {CKM_SHA1_RSA_PKCS, nullptr, 0}, &m), publicKey), CKR_MECHANISM_INVALID);
    CK_BYTE p[4] = {};
    // The comma expression refills m and then yields its address. Both refused inits leave no
    // operation active, so the sign-recover init that follows can succeed.
    EXPECT_EQ(C_SignInit(h, (m = {CKM_RSA_PKCS, p, 4}, &m), privateKey), CKR_MECHANISM_PARAM_INVALID);
    // Sign with recovery works like sign.
    ASSERT_EQ(C_SignRecoverInit(h, (m = {CKM_RSA_PKCS, nullptr, 0}, &m), privateKey), CKR_OK);
    Bytes info = Hex("3021300906052b0e03021a05000414a9993e364706816aba3e25717850c26c9cd0d89d");
    buf.assign(128, 0);
    n = buf.size();
    ASSERT_EQ(C_SignRecover(h, info.data(), info.size(), buf.data(), &n), CKR_OK);
    EXPECT_EQ(buf, kSha1Signature);
}

TEST_F(CryptoTokenRsa, GeneratedKeyPairAndWrapping)
{
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pt[] = {{CKA_MODULUS_BITS, &bits, sizeof(bits)},
                         {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)},
                         {CKA_VERIFY, &yes, 1},
                         {CKA_ENCRYPT, &yes, 1},
                         {CKA_WRAP, &yes, 1}};
    CK_ATTRIBUTE st[] = {{CKA_SIGN, &yes, 1}, {CKA_DECRYPT, &yes, 1}, {CKA_UNWRAP, &yes, 1}};
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(C_GenerateKeyPair(h, &gen, pt, 5, st, 3, &pub, &priv), CKR_OK);
    CK_BYTE modulus[256];
    // ulValueLen goes in as 256 bytes of room and comes back as the real length, 1024 / 8 = 128.
    CK_ATTRIBUTE a{CKA_MODULUS, modulus, sizeof(modulus)};
    ASSERT_EQ(C_GetAttributeValue(h, pub, &a, 1), CKR_OK);
    EXPECT_EQ(a.ulValueLen, 128u);
    Bytes sig, out;
    ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, priv, Text("message"), &sig), CKR_OK);
    EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, pub, Text("message"), sig), CKR_OK);
    ASSERT_EQ(Crypt(true, CKM_RSA_PKCS, pub, Text("secret"), &out), CKR_OK);
    Bytes plain;
    ASSERT_EQ(Crypt(false, CKM_RSA_PKCS, priv, out, &plain), CKR_OK);
    EXPECT_EQ(plain, Text("secret"));

    // Template rules: exponent of 5 bytes, missing exponent.
    CK_BYTE longExponent[5] = {1, 0, 0, 0, 1};
    // One array serves two cases: with count 2 the exponent is too long, with count 1 it is left
    // out and just the modulus size remains.
    CK_ATTRIBUTE bad[] = {{CKA_MODULUS_BITS, &bits, sizeof(bits)},
                          {CKA_PUBLIC_EXPONENT, longExponent, sizeof(longExponent)}};
    // pub and priv are passed as outputs here and used again for wrapping below, so the test
    // relies on a failed generation leaving both handles unchanged.
    EXPECT_EQ(C_GenerateKeyPair(h, &gen, bad, 2, st, 3, &pub, &priv), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(C_GenerateKeyPair(h, &gen, bad, 1, st, 3, &pub, &priv), CKR_TEMPLATE_INCOMPLETE);

    // Wrap a DES3 key with PKCS #1 and unwrap it again; raw unwrap takes the last bytes.
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE des3 = CKK_DES3;
    Bytes value = Hex("0123456789abcdeffedcba987654321089abcdef01234567");
    // CKA_EXTRACTABLE must be true, otherwise the token has to refuse to wrap the key.
    CK_ATTRIBUTE kt[] = {{CKA_CLASS, &secret, sizeof(secret)},
                         {CKA_KEY_TYPE, &des3, sizeof(des3)},
                         {CKA_EXTRACTABLE, &yes, 1},
                         {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE des = 0;
    ASSERT_EQ(C_CreateObject(h, kt, 4, &des), CKR_OK);
    // PKCS #1 padding marks where the key starts. The raw form puts 128 - 24 = 104 zeros before
    // the 24 key bytes, so unwrapping has to take the key length from CKK_DES3.
    for (CK_MECHANISM_TYPE type : {CKM_RSA_PKCS, CKM_RSA_X_509}) {
        CK_MECHANISM m{type, nullptr, 0};
        Bytes wrapped(128);
        CK_ULONG n = wrapped.size();
        ASSERT_EQ(C_WrapKey(h, &m, pub, des, wrapped.data(), &n), CKR_OK);
        wrapped.resize(n);
        CK_OBJECT_HANDLE unwrapped = 0;
        CK_ATTRIBUTE ut[] = {{CKA_CLASS, &secret, sizeof(secret)}, {CKA_KEY_TYPE, &des3, sizeof(des3)}};
        ASSERT_EQ(C_UnwrapKey(h, &m, priv, wrapped.data(), wrapped.size(), ut, 2, &unwrapped), CKR_OK);
        Bytes got(24);
        CK_ATTRIBUTE v{CKA_VALUE, got.data(), got.size()};
        ASSERT_EQ(C_GetAttributeValue(h, unwrapped, &v, 1), CKR_OK);
        EXPECT_EQ(got, value) << type;
    }
    // A private key is not wrappable.
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    Bytes wrapped(128);
    CK_ULONG n = wrapped.size();
    // The buffer has the full 128 bytes, so the refusal is due to the kind of key and not to the
    // room.
    EXPECT_EQ(C_WrapKey(h, &m, pub, priv, wrapped.data(), &n), CKR_KEY_NOT_WRAPPABLE);
}

} // namespace
