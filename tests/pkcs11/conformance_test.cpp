// What PKCS#11 v2.11 asks of the library where callers are careless or
// hostile: bad pointers end the operation they hit, key attributes tell the
// key's history, RSA key generation refuses sizes and exponents that make no
// key (and asks for a login before it generates), a template value that is
// announced but missing is refused, and a C++ exception never leaves a C_ call.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestToken.h"
#include "common/Trace.h"
#include "pkcs11.h"
#include "platform/Environment.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<CK_BYTE>;

constexpr CK_SLOT_ID kTestSlot = 7;
constexpr CK_SLOT_ID kCryptoSlot = 1000;

// ---- bad pointers end the operation ------------------------------------------------------

class BadArguments : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        PlantTestSlot(kTestSlot, behaviour);
        ASSERT_EQ(C_OpenSession(kTestSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    }
    void TearDown() override { C_Finalize(nullptr); }

    TestBehaviour behaviour;
    CK_SESSION_HANDLE h = 0;
    CK_MECHANISM mechanism{kTestMechanism, nullptr, 0};
};

TEST_F(BadArguments, EndTheOperationOfTheirKind)
{
    using Init = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
    static CK_BYTE data[16] = {1, 2, 3};
    static CK_BYTE out[64];
    static CK_ULONG outLength = sizeof(out);
    auto digestInit = [](CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE) { return C_DigestInit(s, m); };
    struct Case {
        const char* name;
        Init init;
        std::function<CK_RV(CK_SESSION_HANDLE)> call;
    } cases[] = {
        {"C_Encrypt null length", C_EncryptInit,
         [](CK_SESSION_HANDLE s) { return C_Encrypt(s, data, 16, out, nullptr); }},
        {"C_Encrypt null data", C_EncryptInit,
         [](CK_SESSION_HANDLE s) { return C_Encrypt(s, nullptr, 16, out, &outLength); }},
        {"C_EncryptUpdate null length", C_EncryptInit,
         [](CK_SESSION_HANDLE s) { return C_EncryptUpdate(s, data, 16, out, nullptr); }},
        {"C_EncryptUpdate null data", C_EncryptInit,
         [](CK_SESSION_HANDLE s) { return C_EncryptUpdate(s, nullptr, 16, out, &outLength); }},
        {"C_EncryptFinal null length", C_EncryptInit,
         [](CK_SESSION_HANDLE s) { return C_EncryptFinal(s, out, nullptr); }},
        {"C_Decrypt null length", C_DecryptInit,
         [](CK_SESSION_HANDLE s) { return C_Decrypt(s, data, 16, out, nullptr); }},
        {"C_Decrypt null data", C_DecryptInit,
         [](CK_SESSION_HANDLE s) { return C_Decrypt(s, nullptr, 16, out, &outLength); }},
        {"C_DecryptUpdate null length", C_DecryptInit,
         [](CK_SESSION_HANDLE s) { return C_DecryptUpdate(s, data, 16, out, nullptr); }},
        {"C_DecryptUpdate null data", C_DecryptInit,
         [](CK_SESSION_HANDLE s) { return C_DecryptUpdate(s, nullptr, 16, out, &outLength); }},
        {"C_DecryptFinal null length", C_DecryptInit,
         [](CK_SESSION_HANDLE s) { return C_DecryptFinal(s, out, nullptr); }},
        {"C_Digest null length", digestInit, [](CK_SESSION_HANDLE s) { return C_Digest(s, data, 16, out, nullptr); }},
        {"C_Digest null data", digestInit,
         [](CK_SESSION_HANDLE s) { return C_Digest(s, nullptr, 16, out, &outLength); }},
        {"C_DigestUpdate null data", digestInit, [](CK_SESSION_HANDLE s) { return C_DigestUpdate(s, nullptr, 16); }},
        {"C_DigestFinal null length", digestInit, [](CK_SESSION_HANDLE s) { return C_DigestFinal(s, out, nullptr); }},
        {"C_Sign null length", C_SignInit, [](CK_SESSION_HANDLE s) { return C_Sign(s, data, 16, out, nullptr); }},
        {"C_Sign null data", C_SignInit, [](CK_SESSION_HANDLE s) { return C_Sign(s, nullptr, 16, out, &outLength); }},
        {"C_SignRecover null length", C_SignRecoverInit,
         [](CK_SESSION_HANDLE s) { return C_SignRecover(s, data, 16, out, nullptr); }},
        {"C_Verify null data", C_VerifyInit, [](CK_SESSION_HANDLE s) { return C_Verify(s, nullptr, 16, data, 16); }},
        {"C_Verify null signature", C_VerifyInit,
         [](CK_SESSION_HANDLE s) { return C_Verify(s, data, 16, nullptr, 16); }},
        {"C_VerifyRecover null length", C_VerifyRecoverInit,
         [](CK_SESSION_HANDLE s) { return C_VerifyRecover(s, data, 16, out, nullptr); }},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.init(h, &mechanism, 0), CKR_OK) << c.name;
        EXPECT_EQ(c.call(h), CKR_ARGUMENTS_BAD) << c.name;
        // v2.11: the call ended the operation, so a new one starts.
        EXPECT_EQ(c.init(h, &mechanism, 0), CKR_OK) << c.name;
        LibraryObject()->GetSession(h)->ClearActiveMechanism();
    }
}

TEST_F(BadArguments, LeaveLengthQueriesAndOtherKindsRunning)
{
    CK_BYTE data[16] = {1};
    CK_ULONG length = 0;
    // A length query keeps the operation.
    ASSERT_EQ(C_EncryptInit(h, &mechanism, 0), CKR_OK);
    EXPECT_EQ(C_Encrypt(h, data, sizeof(data), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(C_EncryptInit(h, &mechanism, 0), CKR_OPERATION_ACTIVE);
    // A bad pointer to a call of another kind leaves the encryption running.
    EXPECT_EQ(C_Decrypt(h, data, sizeof(data), data, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_DigestUpdate(h, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_EncryptInit(h, &mechanism, 0), CKR_OPERATION_ACTIVE);
    Bytes out(16);
    length = out.size();
    EXPECT_EQ(C_Encrypt(h, data, sizeof(data), out.data(), &length), CKR_OK);
}

// The same on the crypto token's real digest engine.
TEST(BadArgumentsCryptoToken, DigestStartsAgainAfterANullLength)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(C_OpenSession(kCryptoSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    CK_BYTE data[] = "abc";
    ASSERT_EQ(C_DigestInit(h, &sha1), CKR_OK);
    EXPECT_EQ(C_Digest(h, data, 3, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(C_DigestInit(h, &sha1), CKR_OK);
    Bytes digest(20);
    CK_ULONG length = digest.size();
    EXPECT_EQ(C_Digest(h, data, 3, digest.data(), &length), CKR_OK);
    EXPECT_EQ(digest[0], 0xA9);
    C_Finalize(nullptr);
}

// ---- key attributes that tell the key's history --------------------------------------------

class CryptoToken : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(C_OpenSession(kCryptoSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    }
    void TearDown() override { C_Finalize(nullptr); }

    CK_BBOOL Bool(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        CK_BBOOL value = 0x55;
        CK_ATTRIBUTE a{type, &value, sizeof(value)};
        EXPECT_EQ(C_GetAttributeValue(h, object, &a, 1), CKR_OK) << std::hex << type;
        return value;
    }
    CK_ULONG ULong(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        CK_ULONG value = 0x5555;
        CK_ATTRIBUTE a{type, &value, sizeof(value)};
        EXPECT_EQ(C_GetAttributeValue(h, object, &a, 1), CKR_OK) << std::hex << type;
        EXPECT_EQ(a.ulValueLen, sizeof(CK_ULONG));
        return value;
    }
    // The types the object does not carry: CKR_ATTRIBUTE_TYPE_INVALID, length unavailable.
    void Lacks(CK_OBJECT_HANDLE object, std::initializer_list<CK_ATTRIBUTE_TYPE> types)
    {
        for (CK_ATTRIBUTE_TYPE type : types) {
            CK_BYTE buffer[8];
            CK_ATTRIBUTE a{type, buffer, sizeof(buffer)};
            EXPECT_EQ(C_GetAttributeValue(h, object, &a, 1), CKR_ATTRIBUTE_TYPE_INVALID) << std::hex << type;
            EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION) << std::hex << type;
        }
    }
    CK_OBJECT_HANDLE GenerateDes(CK_BBOOL sensitive, CK_BBOOL extractable)
    {
        CK_MECHANISM gen{CKM_DES_KEY_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_SENSITIVE, &sensitive, 1}, {CKA_EXTRACTABLE, &extractable, 1}, {CKA_ENCRYPT, &yes, 1}};
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(C_GenerateKey(h, &gen, t, 3, &key), CKR_OK);
        return key;
    }
    CK_RV GenerateRsa(CK_ULONG bits, Bytes exponent, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv,
                      CK_BBOOL sensitive = CK_TRUE, CK_BBOOL extractable = CK_FALSE)
    {
        CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pt[] = {{CKA_MODULUS_BITS, &bits, sizeof(bits)},
                             {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
                             {CKA_VERIFY, &yes, 1}};
        CK_ATTRIBUTE st[] = {{CKA_SIGN, &yes, 1}, {CKA_SENSITIVE, &sensitive, 1}, {CKA_EXTRACTABLE, &extractable, 1}};
        return C_GenerateKeyPair(h, &gen, pt, 3, st, 3, pub, priv);
    }

    CK_SESSION_HANDLE h = 0;
};

TEST_F(CryptoToken, GeneratedKeysNameTheirMechanismAndHistory)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(GenerateRsa(512, {1, 0, 1}, &pub, &priv), CKR_OK);
    EXPECT_EQ(ULong(pub, CKA_KEY_GEN_MECHANISM), CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_EQ(ULong(priv, CKA_KEY_GEN_MECHANISM), CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_EQ(Bool(priv, CKA_ALWAYS_SENSITIVE), CK_TRUE);
    EXPECT_EQ(Bool(priv, CKA_NEVER_EXTRACTABLE), CK_TRUE);
    Lacks(pub, {CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE});

    CK_OBJECT_HANDLE open = GenerateDes(CK_FALSE, CK_TRUE);
    EXPECT_EQ(ULong(open, CKA_KEY_GEN_MECHANISM), CKM_DES_KEY_GEN);
    EXPECT_EQ(Bool(open, CKA_ALWAYS_SENSITIVE), CK_FALSE);
    EXPECT_EQ(Bool(open, CKA_NEVER_EXTRACTABLE), CK_FALSE);
    // Made sensitive and unextractable later: it has not always been so.
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE tighten[] = {{CKA_SENSITIVE, &yes, 1}, {CKA_EXTRACTABLE, &no, 1}};
    ASSERT_EQ(C_SetAttributeValue(h, open, tighten, 2), CKR_OK);
    EXPECT_EQ(Bool(open, CKA_SENSITIVE), CK_TRUE);
    EXPECT_EQ(Bool(open, CKA_ALWAYS_SENSITIVE), CK_FALSE);
    EXPECT_EQ(Bool(open, CKA_NEVER_EXTRACTABLE), CK_FALSE);

    CK_OBJECT_HANDLE closed = GenerateDes(CK_TRUE, CK_FALSE);
    EXPECT_EQ(Bool(closed, CKA_ALWAYS_SENSITIVE), CK_TRUE);
    EXPECT_EQ(Bool(closed, CKA_NEVER_EXTRACTABLE), CK_TRUE);
    // A copy has the original's history.
    CK_OBJECT_HANDLE copy = 0;
    ASSERT_EQ(C_CopyObject(h, closed, nullptr, 0, &copy), CKR_OK);
    EXPECT_EQ(ULong(copy, CKA_KEY_GEN_MECHANISM), CKM_DES_KEY_GEN);
    EXPECT_EQ(Bool(copy, CKA_ALWAYS_SENSITIVE), CK_TRUE);
    EXPECT_EQ(Bool(copy, CKA_NEVER_EXTRACTABLE), CK_TRUE);
    // The history flags and the mechanism are the library's to set.
    CK_ULONG mechanism = CKM_DES3_KEY_GEN;
    for (CK_ATTRIBUTE change : {CK_ATTRIBUTE{CKA_ALWAYS_SENSITIVE, &no, 1}, CK_ATTRIBUTE{CKA_NEVER_EXTRACTABLE, &no, 1},
                                CK_ATTRIBUTE{CKA_KEY_GEN_MECHANISM, &mechanism, sizeof(mechanism)}})
        EXPECT_EQ(C_SetAttributeValue(h, closed, &change, 1), CKR_ATTRIBUTE_READ_ONLY) << std::hex << change.type;
    EXPECT_EQ(Bool(closed, CKA_ALWAYS_SENSITIVE), CK_TRUE);
}

TEST_F(CryptoToken, ImportedKeysAndOtherObjectsTellNoGeneration)
{
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY, data = CKO_DATA;
    CK_KEY_TYPE des = CKK_DES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BYTE value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CK_ATTRIBUTE kt[] = {{CKA_CLASS, &secret, sizeof(secret)},
                         {CKA_KEY_TYPE, &des, sizeof(des)},
                         {CKA_SENSITIVE, &yes, 1},
                         {CKA_EXTRACTABLE, &no, 1},
                         {CKA_VALUE, value, sizeof(value)}};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(C_CreateObject(h, kt, 5, &key), CKR_OK);
    // The value was known outside the token.
    EXPECT_EQ(Bool(key, CKA_ALWAYS_SENSITIVE), CK_FALSE);
    EXPECT_EQ(Bool(key, CKA_NEVER_EXTRACTABLE), CK_FALSE);
    EXPECT_EQ(ULong(key, CKA_KEY_GEN_MECHANISM), CK_UNAVAILABLE_INFORMATION);
    // A search for keys of unknown origin finds it.
    CK_ULONG unknown = CK_UNAVAILABLE_INFORMATION;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &secret, sizeof(secret)}, {CKA_KEY_GEN_MECHANISM, &unknown, sizeof(unknown)}};
    ASSERT_EQ(C_FindObjectsInit(h, search, 2), CKR_OK);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjects(h, found, 4, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
    // An application does not name the generator.
    CK_ULONG mechanism = CKM_DES_KEY_GEN;
    CK_ATTRIBUTE claimed[] = {{CKA_CLASS, &secret, sizeof(secret)},
                              {CKA_KEY_TYPE, &des, sizeof(des)},
                              {CKA_VALUE, value, sizeof(value)},
                              {CKA_KEY_GEN_MECHANISM, &mechanism, sizeof(mechanism)}};
    CK_OBJECT_HANDLE other = 0;
    EXPECT_EQ(C_CreateObject(h, claimed, 4, &other), CKR_ATTRIBUTE_TYPE_INVALID);

    // Data objects, certificates and public keys carry neither flag and no mechanism.
    CK_ATTRIBUTE dt[] = {{CKA_CLASS, &data, sizeof(data)}, {CKA_VALUE, value, sizeof(value)}};
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(C_CreateObject(h, dt, 2, &object), CKR_OK);
    Lacks(object, {CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_KEY_GEN_MECHANISM});
    std::ifstream in(suite::test::FixturePath("der/cert-leaf-rsa1024.der"), std::ios::binary);
    const Bytes cert((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(cert.empty());
    CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_ATTRIBUTE ct[] = {{CKA_CLASS, &certificate, sizeof(certificate)},
                         {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)},
                         {CKA_VALUE, const_cast<CK_BYTE*>(cert.data()), cert.size()}};
    ASSERT_EQ(C_CreateObject(h, ct, 3, &object), CKR_OK);
    Lacks(object, {CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_KEY_GEN_MECHANISM});
}

// ---- RSA key generation: sizes, exponents, login -----------------------------------------

TEST_F(CryptoToken, RsaKeySizesBelowTheMinimumAreRefused)
{
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(C_GetMechanismInfo(kCryptoSlot, CKM_RSA_PKCS_KEY_PAIR_GEN, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 512u);
    EXPECT_EQ(info.ulMaxKeySize, 4096u);
    // 100 to 184 bits once wrote in front of the self-test's block.
    for (CK_ULONG bits : {1ul, 64ul, 100ul, 128ul, 160ul, 184ul, 256ul, 511ul}) {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        EXPECT_EQ(GenerateRsa(bits, {1, 0, 1}, &pub, &priv), CKR_KEY_SIZE_RANGE) << bits;
    }
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(GenerateRsa(4097, {1, 0, 1}, &pub, &priv), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(CryptoToken, RsaExponentsThatMakeNoKeyAreRefused)
{
    const Bytes refused[] = {
        {1}, {0, 1}, {0}, {2}, {4}, {1, 0, 0}, {0, 1, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFE}, {1, 0, 0, 0, 1}};
    for (const Bytes& exponent : refused) {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        EXPECT_EQ(GenerateRsa(512, exponent, &pub, &priv), CKR_ATTRIBUTE_VALUE_INVALID)
            << exponent.size() << " bytes, last " << int(exponent.back());
    }
    // 3 and 17 make keys that sign and verify.
    for (const Bytes& exponent : {Bytes{3}, Bytes{0x11}}) {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(GenerateRsa(512, exponent, &pub, &priv, CK_FALSE, CK_TRUE), CKR_OK);
        CK_MECHANISM sign{CKM_SHA1_RSA_PKCS, nullptr, 0};
        CK_BYTE data[] = "message";
        Bytes signature(64);
        CK_ULONG length = signature.size();
        ASSERT_EQ(C_SignInit(h, &sign, priv), CKR_OK);
        ASSERT_EQ(C_Sign(h, data, sizeof(data), signature.data(), &length), CKR_OK);
        ASSERT_EQ(C_VerifyInit(h, &sign, pub), CKR_OK);
        EXPECT_EQ(C_Verify(h, data, sizeof(data), signature.data(), length), CKR_OK);
        // The private exponent is not 1.
        Bytes d(64);
        CK_ATTRIBUTE a{CKA_PRIVATE_EXPONENT, d.data(), d.size()};
        ASSERT_EQ(C_GetAttributeValue(h, priv, &a, 1), CKR_OK);
        EXPECT_GT(a.ulValueLen, 1u);
    }
}

// A PKCS#12 slot wants its PIN before it generates a key it is to keep.
class P12Slot : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string folder = suite::test::ScratchDir("conformance_p12");
        path = folder + "/alice.p12";
        std::filesystem::copy_file(suite::test::FixturePath("p12/plain_certs.p12"), path,
                                   std::filesystem::copy_options::overwrite_existing);
        trace = folder + "/trace.txt";
        std::filesystem::remove(trace);
        config = folder + "/velquist.ini";
        std::ofstream(config, std::ios::binary | std::ios::trunc)
            << "[PKCS11]\r\nTrace=" << trace << "\r\n[Slot100]\r\nSetting=" << path << "\r\nDescription=Alice\r\n";
        platform::SetEnvironment("VELQUISTONDRELCONFIG", config.c_str());
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(C_OpenSession(100, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    }
    void TearDown() override
    {
        C_Finalize(nullptr);
        TraceSetPath("");
    }
    std::string Trace()
    {
        std::ifstream in(trace, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string path, trace, config;
    CK_SESSION_HANDLE h = 0;
};

TEST_F(P12Slot, KeyGenerationWithoutLoginNeverReachesTheGenerator)
{
    const auto before = std::filesystem::file_size(path);
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE exponent[] = {1, 0, 1};
    for (CK_ULONG bits : {128ul, 1024ul}) {
        CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1},
                             {CKA_MODULUS_BITS, &bits, sizeof(bits)},
                             {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)}};
        CK_ATTRIBUTE st[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        EXPECT_EQ(C_GenerateKeyPair(h, &gen, pt, 3, st, 3, &pub, &priv), CKR_USER_NOT_LOGGED_IN) << bits;
        // A public token key is refused as well: the token takes nothing without its PIN.
        EXPECT_EQ(C_GenerateKeyPair(h, &gen, pt, 3, st + 2, 1, &pub, &priv), CKR_USER_NOT_LOGGED_IN) << bits;
    }
    const std::string text = Trace();
    EXPECT_NE(text.find("C_GenerateKeyPair"), std::string::npos);
    EXPECT_EQ(text.find("CEngineRSAKeyGen::CreateKeyPair()"), std::string::npos) << text;
    EXPECT_EQ(std::filesystem::file_size(path), before);
}

// ---- template values that are announced but missing ---------------------------------------

TEST_F(CryptoToken, NullValueWithALengthIsRefusedWhereAValueIsRead)
{
    CK_OBJECT_CLASS data = CKO_DATA, secret = CKO_SECRET_KEY;
    CK_KEY_TYPE des = CKK_DES;
    CK_BYTE value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CK_BBOOL yes = CK_TRUE;
    // C_CreateObject
    CK_ATTRIBUTE create[] = {{CKA_CLASS, &data, sizeof(data)}, {CKA_VALUE, nullptr, 8}};
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(C_CreateObject(h, create, 2, &object), CKR_ARGUMENTS_BAD);
    CK_ATTRIBUTE nullClass[] = {{CKA_CLASS, nullptr, sizeof(CK_OBJECT_CLASS)}, {CKA_VALUE, value, 8}};
    EXPECT_EQ(C_CreateObject(h, nullClass, 2, &object), CKR_ARGUMENTS_BAD);
    // An empty value is still an empty value.
    CK_ATTRIBUTE empty[] = {{CKA_CLASS, &data, sizeof(data)}, {CKA_LABEL, nullptr, 0}, {CKA_VALUE, value, 8}};
    ASSERT_EQ(C_CreateObject(h, empty, 3, &object), CKR_OK);
    // C_SetAttributeValue, C_CopyObject, C_FindObjectsInit
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 4};
    EXPECT_EQ(C_SetAttributeValue(h, object, &label, 1), CKR_ARGUMENTS_BAD);
    CK_OBJECT_HANDLE copy = 0;
    EXPECT_EQ(C_CopyObject(h, object, &label, 1, &copy), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_FindObjectsInit(h, &label, 1), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK); // not left running
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
    // C_GenerateKey, C_GenerateKeyPair
    CK_MECHANISM desGen{CKM_DES_KEY_GEN, nullptr, 0};
    CK_ATTRIBUTE keyTemplate[] = {{CKA_ENCRYPT, &yes, 1}, {CKA_LABEL, nullptr, 3}};
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(C_GenerateKey(h, &desGen, keyTemplate, 2, &key), CKR_ARGUMENTS_BAD);
    CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 512;
    CK_ATTRIBUTE pt[] = {{CKA_MODULUS_BITS, &bits, sizeof(bits)}, {CKA_PUBLIC_EXPONENT, nullptr, 3}};
    CK_ATTRIBUTE st[] = {{CKA_SIGN, &yes, 1}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(C_GenerateKeyPair(h, &rsaGen, pt, 2, st, 1, &pub, &priv), CKR_ARGUMENTS_BAD);
    // C_UnwrapKey
    CK_BYTE modulusBits[] = {1, 0, 1};
    CK_ATTRIBUTE good[] = {
        {CKA_MODULUS_BITS, &bits, sizeof(bits)}, {CKA_PUBLIC_EXPONENT, modulusBits, 3}, {CKA_WRAP, &yes, 1}};
    CK_ATTRIBUTE unwrapper[] = {{CKA_UNWRAP, &yes, 1}};
    ASSERT_EQ(C_GenerateKeyPair(h, &rsaGen, good, 3, unwrapper, 1, &pub, &priv), CKR_OK);
    CK_ATTRIBUTE kt[] = {{CKA_CLASS, &secret, sizeof(secret)},
                         {CKA_KEY_TYPE, &des, sizeof(des)},
                         {CKA_EXTRACTABLE, &yes, 1},
                         {CKA_VALUE, value, 8}};
    ASSERT_EQ(C_CreateObject(h, kt, 4, &key), CKR_OK);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    Bytes wrapped(64);
    CK_ULONG wrappedLength = wrapped.size();
    ASSERT_EQ(C_WrapKey(h, &pkcs, pub, key, wrapped.data(), &wrappedLength), CKR_OK);
    CK_ATTRIBUTE ut[] = {{CKA_CLASS, &secret, sizeof(secret)}, {CKA_KEY_TYPE, nullptr, sizeof(des)}};
    CK_OBJECT_HANDLE unwrapped = 0;
    EXPECT_EQ(C_UnwrapKey(h, &pkcs, priv, wrapped.data(), wrappedLength, ut, 2, &unwrapped), CKR_ARGUMENTS_BAD);

    // C_GetAttributeValue with a null pValue asks for the length.
    CK_ATTRIBUTE query{CKA_VALUE, nullptr, 1000};
    EXPECT_EQ(C_GetAttributeValue(h, object, &query, 1), CKR_OK);
    EXPECT_EQ(query.ulValueLen, 8u);
}

// ---- C++ exceptions stay inside ---------------------------------------------------------

TEST_F(CryptoToken, HugeCountsAnswerHostMemoryAndLeaveTheSessionWorking)
{
    // With a 32-bit CK_ULONG no count is beyond what a container holds; a
    // count larger than the template is then the caller's own fault.
    if (sizeof(CK_ULONG) < sizeof(std::size_t))
        GTEST_SKIP() << "CK_ULONG is narrower than size_t";
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BYTE value[4] = {1, 2, 3, 4};
    CK_ATTRIBUTE dt[] = {{CKA_CLASS, &data, sizeof(data)}, {CKA_VALUE, value, sizeof(value)}};
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(C_CreateObject(h, dt, 2, &object), CKR_OK);
    const CK_ULONG huge = std::numeric_limits<CK_ULONG>::max();
    // The count does not fit any container: the vector throws std::length_error.
    CK_ATTRIBUTE one{CKA_VALUE, value, sizeof(value)};
    EXPECT_EQ(C_GetAttributeValue(h, object, &one, huge), CKR_HOST_MEMORY);
    EXPECT_EQ(C_FindObjectsInit(h, &one, huge), CKR_HOST_MEMORY);
    EXPECT_EQ(C_SetAttributeValue(h, object, &one, huge), CKR_HOST_MEMORY);
    // Every lock was given back: the session and the library work on.
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
    CK_ATTRIBUTE read{CKA_VALUE, value, sizeof(value)};
    EXPECT_EQ(C_GetAttributeValue(h, object, &read, 1), CKR_OK);
    ASSERT_EQ(C_FindObjectsInit(h, dt, 1), CKR_OK);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjects(h, found, 4, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
}

} // namespace
