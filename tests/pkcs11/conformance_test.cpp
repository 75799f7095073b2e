// What PKCS#11 v2.11 asks of the library where callers are careless or
// hostile: bad pointers end the operation they hit, key attributes tell the
// key's history, RSA key generation refuses sizes and exponents that make no
// key (and asks for a login before it generates), a template value that is
// announced but missing is refused, a C++ exception never leaves a C_ call, and
// the attributes an object is made with stay as they were on every software
// token while its label and identifier change.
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

// Slot 7 exists only after BadArguments plants it on the running library. Slot 1000 is opened
// without any planting, so it has to be there as soon as C_Initialize returns.
constexpr CK_SLOT_ID kTestSlot = 7;
constexpr CK_SLOT_ID kCryptoSlot = 1000;

// ---- bad pointers end the operation ------------------------------------------------------

class BadArguments : public ::testing::Test {
protected:
    // The order is fixed: the library has to run before a slot can be planted in it, and the slot
    // has to be there before a session can be opened on it.
    void SetUp() override
    {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        PlantTestSlot(kTestSlot, behaviour);
        ASSERT_EQ(C_OpenSession(kTestSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    }
    // PKCS#11 refuses a second C_Initialize with CKR_CRYPTOKI_ALREADY_INITIALIZED, so the next
    // test's SetUp passes only if this one has finalized.
    void TearDown() override { C_Finalize(nullptr); }

    // Handed to PlantTestSlot with its default settings; the tests of this fixture do not alter
    // it.
    TestBehaviour behaviour;
    CK_SESSION_HANDLE h = 0;
    CK_MECHANISM mechanism{kTestMechanism, nullptr, 0};
};

// Each row starts an operation, makes one call with a bad pointer, and then starts the same
// operation again. The second start is the real proof: had the bad call left the operation
// running, it would answer CKR_OPERATION_ACTIVE instead of CKR_OK.
TEST_F(BadArguments, EndTheOperationOfTheirKind)
{
    using Init = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
    // Static, so that the lambdas in the table can name these buffers without capturing them. The
    // rows share them, which works because a bad call is expected to be refused before its result
    // matters.
    static CK_BYTE data[16] = {1, 2, 3};
    static CK_BYTE out[64];
    static CK_ULONG outLength = sizeof(out);
    // C_DigestInit takes no key, so this adapter drops the handle to fit the Init signature. It
    // captures nothing and therefore converts to the plain function pointer the table holds.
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
        // Key handle 0 is enough here, because the planted slot starts its operations without a
        // real key object. The assertion also tells that the row before left nothing active.
        ASSERT_EQ(c.init(h, &mechanism, 0), CKR_OK) << c.name;
        EXPECT_EQ(c.call(h), CKR_ARGUMENTS_BAD) << c.name;
        // v2.11: the call ended the operation, so a new one starts.
        EXPECT_EQ(c.init(h, &mechanism, 0), CKR_OK) << c.name;
        // The start just checked has left an operation active, and no PKCS#11 call here would
        // finish it. It is cleared through the library's own session object, or the next row of
        // the same kind would begin with CKR_OPERATION_ACTIVE.
        LibraryObject()->GetSession(h)->ClearActiveMechanism();
    }
}

// The other side of the rule: what must not end an operation. One encryption is started at the top
// and has to survive a length query and two bad calls of other kinds before it is finished at the
// end.
TEST_F(BadArguments, LeaveLengthQueriesAndOtherKindsRunning)
{
    CK_BYTE data[16] = {1};
    CK_ULONG length = 0;
    // A length query keeps the operation.
    ASSERT_EQ(C_EncryptInit(h, &mechanism, 0), CKR_OK);
    // A null output buffer with a valid length pointer is a question, not an error. For 16 bytes
    // of input the answer is 16, and the operation waits for the real call.
    EXPECT_EQ(C_Encrypt(h, data, sizeof(data), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(C_EncryptInit(h, &mechanism, 0), CKR_OPERATION_ACTIVE);
    // A bad pointer to a call of another kind leaves the encryption running.
    EXPECT_EQ(C_Decrypt(h, data, sizeof(data), data, nullptr), CKR_ARGUMENTS_BAD);
    // Null data counts as bad here because the length beside it is 4, so bytes were announced that
    // cannot be read.
    EXPECT_EQ(C_DigestUpdate(h, nullptr, 4), CKR_ARGUMENTS_BAD);
    // Here CKR_OPERATION_ACTIVE is the wanted answer, since it shows that the encryption outlived
    // both refusals.
    EXPECT_EQ(C_EncryptInit(h, &mechanism, 0), CKR_OPERATION_ACTIVE);
    Bytes out(16);
    length = out.size();
    // The encryption begun before the length query completes with a buffer of the 16 bytes that
    // query reported, so it was not merely marked active but still usable.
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
    // The output buffer is null as well, but this is no length query: without a length pointer
    // there is nowhere to put the answer.
    EXPECT_EQ(C_Digest(h, data, 3, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(C_DigestInit(h, &sha1), CKR_OK);
    // A SHA-1 digest has 20 bytes.
    Bytes digest(20);
    CK_ULONG length = digest.size();
    EXPECT_EQ(C_Digest(h, data, 3, digest.data(), &length), CKR_OK);
    // The SHA-1 digest of "abc" begins with A9. The length 3 leaves out the terminating zero of
    // the array; with it the digest would be another one. Bytes left over from the aborted
    // operation would change it too.
    EXPECT_EQ(digest[0], 0xA9);
    C_Finalize(nullptr);
}

// ---- key attributes that tell the key's history --------------------------------------------

class CryptoToken : public ::testing::Test {
protected:
    // A read-only session without a login is enough, because the templates of these tests do not
    // ask for CKA_TOKEN, so what they make are session objects.
    void SetUp() override
    {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(C_OpenSession(kCryptoSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    }
    void TearDown() override { C_Finalize(nullptr); }

    CK_BBOOL Bool(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        // 0x55 is neither CK_TRUE nor CK_FALSE, so a read that fails without writing cannot pass
        // for an answer in the caller's comparison.
        CK_BBOOL value = 0x55;
        CK_ATTRIBUTE a{type, &value, sizeof(value)};
        EXPECT_EQ(C_GetAttributeValue(h, object, &a, 1), CKR_OK) << std::hex << type;
        return value;
    }
    // Works like Bool, but also checks the returned length, since a value written with another
    // width would leave part of the start value in place.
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
            // Eight bytes hold a CK_BBOOL as well as a CK_ULONG, so the refusal cannot come from a
            // buffer that is too small.
            CK_BYTE buffer[8];
            CK_ATTRIBUTE a{type, buffer, sizeof(buffer)};
            EXPECT_EQ(C_GetAttributeValue(h, object, &a, 1), CKR_ATTRIBUTE_TYPE_INVALID) << std::hex << type;
            EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION) << std::hex << type;
        }
    }
    // Makes a session DES key and returns its handle. A failed generation is reported but does not
    // stop the test; the caller then goes on with handle 0 and its own reads fail too.
    CK_OBJECT_HANDLE GenerateDes(CK_BBOOL sensitive, CK_BBOOL extractable)
    {
        CK_MECHANISM gen{CKM_DES_KEY_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_SENSITIVE, &sensitive, 1}, {CKA_EXTRACTABLE, &extractable, 1}, {CKA_ENCRYPT, &yes, 1}};
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(C_GenerateKey(h, &gen, t, 3, &key), CKR_OK);
        return key;
    }
    // Returns the library's answer instead of checking it, because several tests want a refusal.
    // The exponent is big-endian, so {1, 0, 1} is 65537, and it is taken by value because an
    // attribute needs a pointer to bytes that are not const. By default the private key is
    // sensitive and unextractable.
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
    // 512 bits is the smallest size the mechanism accepts, which keeps the generation short.
    ASSERT_EQ(GenerateRsa(512, {1, 0, 1}, &pub, &priv), CKR_OK);
    EXPECT_EQ(ULong(pub, CKA_KEY_GEN_MECHANISM), CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_EQ(ULong(priv, CKA_KEY_GEN_MECHANISM), CKM_RSA_PKCS_KEY_PAIR_GEN);
    // GenerateRsa's defaults made the key sensitive and unextractable from its first moment, so
    // both history flags are true.
    EXPECT_EQ(Bool(priv, CKA_ALWAYS_SENSITIVE), CK_TRUE);
    EXPECT_EQ(Bool(priv, CKA_NEVER_EXTRACTABLE), CK_TRUE);
    // The flags describe secrets, so the public half does not report them as false but does not
    // carry them at all.
    Lacks(pub, {CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE});

    // The opposite start: readable and extractable at birth, which settles both history flags as
    // false for good.
    CK_OBJECT_HANDLE open = GenerateDes(CK_FALSE, CK_TRUE);
    EXPECT_EQ(ULong(open, CKA_KEY_GEN_MECHANISM), CKM_DES_KEY_GEN);
    EXPECT_EQ(Bool(open, CKA_ALWAYS_SENSITIVE), CK_FALSE);
    EXPECT_EQ(Bool(open, CKA_NEVER_EXTRACTABLE), CK_FALSE);
    // Made sensitive and unextractable later: it has not always been so.
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // Both changes go the permitted way, towards more protection, so the template is accepted.
    // CKA_SENSITIVE then follows the change, while the two history flags keep telling how the key
    // began.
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
    // A null template with count 0 asks for a copy without changes.
    ASSERT_EQ(C_CopyObject(h, closed, nullptr, 0, &copy), CKR_OK);
    EXPECT_EQ(ULong(copy, CKA_KEY_GEN_MECHANISM), CKM_DES_KEY_GEN);
    EXPECT_EQ(Bool(copy, CKA_ALWAYS_SENSITIVE), CK_TRUE);
    EXPECT_EQ(Bool(copy, CKA_NEVER_EXTRACTABLE), CK_TRUE);
    // The history flags and the mechanism are the library's to set.
    CK_ULONG mechanism = CKM_DES3_KEY_GEN;
    // One attribute at a time, so that each is refused on its own account and not because of a
    // neighbour. The offered values differ from those the key has: the flags are true and the
    // mechanism is CKM_DES_KEY_GEN.
    for (CK_ATTRIBUTE change : {CK_ATTRIBUTE{CKA_ALWAYS_SENSITIVE, &no, 1}, CK_ATTRIBUTE{CKA_NEVER_EXTRACTABLE, &no, 1},
                                CK_ATTRIBUTE{CKA_KEY_GEN_MECHANISM, &mechanism, sizeof(mechanism)}})
        EXPECT_EQ(C_SetAttributeValue(h, closed, &change, 1), CKR_ATTRIBUTE_READ_ONLY) << std::hex << change.type;
    // The refusal must also have left the value alone, not just returned the right code.
    EXPECT_EQ(Bool(closed, CKA_ALWAYS_SENSITIVE), CK_TRUE);
}

// Runs through objects that no mechanism of the token generated. An imported key still carries the
// three attributes but with answers that claim nothing; objects that are not secret or private
// keys lack them.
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
    // The template asks for the strictest protection, sensitive and unextractable, so the false
    // history flags below can come only from the key having been imported.
    ASSERT_EQ(C_CreateObject(h, kt, 5, &key), CKR_OK);
    // The value was known outside the token.
    EXPECT_EQ(Bool(key, CKA_ALWAYS_SENSITIVE), CK_FALSE);
    EXPECT_EQ(Bool(key, CKA_NEVER_EXTRACTABLE), CK_FALSE);
    // Here the call succeeds and CK_UNAVAILABLE_INFORMATION is the value itself. That differs from
    // Lacks, where the read fails and the same constant stands in the length field.
    EXPECT_EQ(ULong(key, CKA_KEY_GEN_MECHANISM), CK_UNAVAILABLE_INFORMATION);
    // A search for keys of unknown origin finds it.
    CK_ULONG unknown = CK_UNAVAILABLE_INFORMATION;
    // The search compares the unknown mechanism like an ordinary value, so a key reporting it
    // through C_GetAttributeValue must match it here as well.
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &secret, sizeof(secret)}, {CKA_KEY_GEN_MECHANISM, &unknown, sizeof(unknown)}};
    ASSERT_EQ(C_FindObjectsInit(h, search, 2), CKR_OK);
    // There is room for more handles than the one expected, so a surplus match shows up in the
    // count instead of being cut off.
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjects(h, found, 4, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
    // An application does not name the generator.
    CK_ULONG mechanism = CKM_DES_KEY_GEN;
    // Naming the mechanism at creation is answered with CKR_ATTRIBUTE_TYPE_INVALID, whereas
    // changing it on an existing key gives CKR_ATTRIBUTE_READ_ONLY.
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
    // A stream that did not open yields an empty vector, so a missing fixture is caught here and
    // not mistaken for a refused certificate further on.
    ASSERT_FALSE(cert.empty());
    CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    // The const_cast is needed because pValue is a pointer to data that is not const, while the
    // certificate's bytes are held in a const vector.
    CK_ATTRIBUTE ct[] = {{CKA_CLASS, &certificate, sizeof(certificate)},
                         {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)},
                         {CKA_VALUE, const_cast<CK_BYTE*>(cert.data()), cert.size()}};
    ASSERT_EQ(C_CreateObject(h, ct, 3, &object), CKR_OK);
    Lacks(object, {CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_KEY_GEN_MECHANISM});
}

// ---- RSA key generation: sizes, exponents, login -----------------------------------------

TEST_F(CryptoToken, RsaKeySizesBelowTheMinimumAreRefused)
{
    // The limits the slot announces must agree with what generation enforces, so they are read
    // first and then tried from both sides.
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(C_GetMechanismInfo(kCryptoSlot, CKM_RSA_PKCS_KEY_PAIR_GEN, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 512u);
    EXPECT_EQ(info.ulMaxKeySize, 4096u);
    // 100 to 184 bits once wrote in front of the self-test's block.
    for (CK_ULONG bits : {1ul, 64ul, 100ul, 128ul, 160ul, 184ul, 256ul, 511ul}) {
        // The sizes run from 1 bit to 511, one below the announced minimum. The exponent is a good
        // one throughout, so the size alone can cause the refusal.
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        EXPECT_EQ(GenerateRsa(bits, {1, 0, 1}, &pub, &priv), CKR_KEY_SIZE_RANGE) << bits;
    }
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    // One bit above the maximum is refused with a different code than a size below the minimum.
    // Callers can see the difference, so the two checks should not be merged into one result.
    EXPECT_EQ(GenerateRsa(4097, {1, 0, 1}, &pub, &priv), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(CryptoToken, RsaExponentsThatMakeNoKeyAreRefused)
{
    // Read as big-endian numbers these are 1 (twice, once with a leading zero), 0, 2, 4, 65536
    // (twice) and 4294967294. An exponent of 1 would leave the message as it is, and an even one
    // has no inverse, since p-1 and q-1 are even. The last, 4294967297, is odd but needs more than
    // 32 bits. The leading zeros check that the value is judged, not the first byte.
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
        // The private key is made readable this time, because its private exponent is fetched
        // below; with the defaults that read would be refused.
        ASSERT_EQ(GenerateRsa(512, exponent, &pub, &priv, CK_FALSE, CK_TRUE), CKR_OK);
        CK_MECHANISM sign{CKM_SHA1_RSA_PKCS, nullptr, 0};
        CK_BYTE data[] = "message";
        // An RSA signature is as long as the modulus: 512 bits are 64 bytes.
        Bytes signature(64);
        CK_ULONG length = signature.size();
        ASSERT_EQ(C_SignInit(h, &sign, priv), CKR_OK);
        // sizeof(data) counts the terminating zero, so 8 bytes are signed. The verification has to
        // pass the same length.
        ASSERT_EQ(C_Sign(h, data, sizeof(data), signature.data(), &length), CKR_OK);
        ASSERT_EQ(C_VerifyInit(h, &sign, pub), CKR_OK);
        EXPECT_EQ(C_Verify(h, data, sizeof(data), signature.data(), length), CKR_OK);
        // The private exponent is not 1.
        Bytes d(64);
        // The private exponent is smaller than the 512-bit modulus, so 64 bytes are enough to
        // receive it in one call.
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
        // The slot gets a copy of the fixture in a scratch folder, since the token may write to
        // its file and other tests read the original.
        const std::string folder = suite::test::ScratchDir("conformance_p12");
        path = folder + "/alice.p12";
        std::filesystem::copy_file(suite::test::FixturePath("p12/plain_certs.p12"), path,
                                   std::filesystem::copy_options::overwrite_existing);
        trace = folder + "/trace.txt";
        // A trace left by an earlier run could already hold the function names the test searches
        // for, so it has to go before the library starts.
        std::filesystem::remove(trace);
        config = folder + "/velquist.ini";
        // The stream is a temporary, destroyed at the end of the statement, so the file is flushed
        // and closed before the library opens it. Binary mode keeps the line ends exactly as
        // written.
        std::ofstream(config, std::ios::binary | std::ios::trunc)
            << "[PKCS11]\r\nTrace=" << trace << "\r\n[Slot100]\r\nSetting=" << path << "\r\nDescription=Alice\r\n";
        // Must come before C_Initialize: slot 100 is described only in this configuration, and the
        // session below is opened on it.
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
        // Reads the trace as far as it is written while the library is still running. A file that
        // does not open gives an empty string, so a caller that checks for absence should first
        // check that something expected is present.
        std::ifstream in(trace, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string path, trace, config;
    CK_SESSION_HANDLE h = 0;
};

// The answer code alone would not show when the login was checked, as a key could have been
// generated and then thrown away. The trace shows whether the generator was entered, and the
// file's size whether something was stored.
TEST_F(P12Slot, KeyGenerationWithoutLoginNeverReachesTheGenerator)
{
    const auto before = std::filesystem::file_size(path);
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE exponent[] = {1, 0, 1};
    // 128 bits is below the minimum and 1024 is a valid size, yet both get the same answer. The
    // login check therefore comes before the size check, otherwise 128 would end in
    // CKR_KEY_SIZE_RANGE.
    for (CK_ULONG bits : {128ul, 1024ul}) {
        CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1},
                             {CKA_MODULUS_BITS, &bits, sizeof(bits)},
                             {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)}};
        // The order of the entries matters. The second call below passes st + 2 with count 1,
        // which leaves only CKA_SIGN, so the private half is no longer asked for as a token object
        // while the public half still is.
        CK_ATTRIBUTE st[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        EXPECT_EQ(C_GenerateKeyPair(h, &gen, pt, 3, st, 3, &pub, &priv), CKR_USER_NOT_LOGGED_IN) << bits;
        // A public token key is refused as well: the token takes nothing without its PIN.
        EXPECT_EQ(C_GenerateKeyPair(h, &gen, pt, 3, st + 2, 1, &pub, &priv), CKR_USER_NOT_LOGGED_IN) << bits;
    }
    const std::string text = Trace();
    // This shows that tracing was on and reached the call. Without it the next check would also
    // pass on an empty trace.
    EXPECT_NE(text.find("C_GenerateKeyPair"), std::string::npos);
    EXPECT_EQ(text.find("CEngineRSAKeyGen::CreateKeyPair()"), std::string::npos) << text;
    EXPECT_EQ(std::filesystem::file_size(path), before);
}

// ---- template values that are announced but missing ---------------------------------------

TEST_F(CryptoToken, NullValueWithALengthIsRefusedWhereAValueIsRead)
{
    // Runs one mistake, a null pointer with a length above zero, through the calls that read
    // template values. The remaining attributes are valid, so that the null one is the reason for
    // the refusal.
    CK_OBJECT_CLASS data = CKO_DATA, secret = CKO_SECRET_KEY;
    CK_KEY_TYPE des = CKK_DES;
    CK_BYTE value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CK_BBOOL yes = CK_TRUE;
    // C_CreateObject
    CK_ATTRIBUTE create[] = {{CKA_CLASS, &data, sizeof(data)}, {CKA_VALUE, nullptr, 8}};
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(C_CreateObject(h, create, 2, &object), CKR_ARGUMENTS_BAD);
    // Here the null stands in the attribute that decides what kind of object is made, so it has to
    // be caught before the class is looked at.
    CK_ATTRIBUTE nullClass[] = {{CKA_CLASS, nullptr, sizeof(CK_OBJECT_CLASS)}, {CKA_VALUE, value, 8}};
    EXPECT_EQ(C_CreateObject(h, nullClass, 2, &object), CKR_ARGUMENTS_BAD);
    // An empty value is still an empty value.
    CK_ATTRIBUTE empty[] = {{CKA_CLASS, &data, sizeof(data)}, {CKA_LABEL, nullptr, 0}, {CKA_VALUE, value, 8}};
    // A null pointer with length 0 is legal and means an empty label. The object made here is used
    // by the calls below, down to the length query at the end.
    ASSERT_EQ(C_CreateObject(h, empty, 3, &object), CKR_OK);
    // C_SetAttributeValue, C_CopyObject, C_FindObjectsInit
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 4};
    EXPECT_EQ(C_SetAttributeValue(h, object, &label, 1), CKR_ARGUMENTS_BAD);
    CK_OBJECT_HANDLE copy = 0;
    EXPECT_EQ(C_CopyObject(h, object, &label, 1, &copy), CKR_ARGUMENTS_BAD);
    // The refused start must not open a search, or the correct one that follows would be answered
    // with CKR_OPERATION_ACTIVE.
    EXPECT_EQ(C_FindObjectsInit(h, &label, 1), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK); // not left running
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
    // C_GenerateKey, C_GenerateKeyPair
    CK_MECHANISM desGen{CKM_DES_KEY_GEN, nullptr, 0};
    // The faulty entry comes second, behind a good one, so a check of the first attribute alone
    // would miss it.
    CK_ATTRIBUTE keyTemplate[] = {{CKA_ENCRYPT, &yes, 1}, {CKA_LABEL, nullptr, 3}};
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(C_GenerateKey(h, &desGen, keyTemplate, 2, &key), CKR_ARGUMENTS_BAD);
    CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 512;
    // Only the public template is faulty; the private one beside it is valid.
    CK_ATTRIBUTE pt[] = {{CKA_MODULUS_BITS, &bits, sizeof(bits)}, {CKA_PUBLIC_EXPONENT, nullptr, 3}};
    CK_ATTRIBUTE st[] = {{CKA_SIGN, &yes, 1}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(C_GenerateKeyPair(h, &rsaGen, pt, 2, st, 1, &pub, &priv), CKR_ARGUMENTS_BAD);
    // C_UnwrapKey
    CK_BYTE modulusBits[] = {1, 0, 1};
    // The three bytes in modulusBits are the public exponent, 65537; the size comes from bits.
    // This pair is a working one, needed to produce a wrapped key for the unwrap test.
    CK_ATTRIBUTE good[] = {
        {CKA_MODULUS_BITS, &bits, sizeof(bits)}, {CKA_PUBLIC_EXPONENT, modulusBits, 3}, {CKA_WRAP, &yes, 1}};
    CK_ATTRIBUTE unwrapper[] = {{CKA_UNWRAP, &yes, 1}};
    ASSERT_EQ(C_GenerateKeyPair(h, &rsaGen, good, 3, unwrapper, 1, &pub, &priv), CKR_OK);
    // The key must be extractable, since PKCS#11 does not let an unextractable key be wrapped.
    CK_ATTRIBUTE kt[] = {{CKA_CLASS, &secret, sizeof(secret)},
                         {CKA_KEY_TYPE, &des, sizeof(des)},
                         {CKA_EXTRACTABLE, &yes, 1},
                         {CKA_VALUE, value, 8}};
    ASSERT_EQ(C_CreateObject(h, kt, 4, &key), CKR_OK);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    // A 512-bit modulus gives 64 bytes of output. PKCS#1 padding takes at least 11 of them, which
    // leaves 53, so the 8-byte DES key fits.
    Bytes wrapped(64);
    CK_ULONG wrappedLength = wrapped.size();
    ASSERT_EQ(C_WrapKey(h, &pkcs, pub, key, wrapped.data(), &wrappedLength), CKR_OK);
    // The wrapped bytes and the private key are good, so the null key type is the one thing that
    // can be refused.
    CK_ATTRIBUTE ut[] = {{CKA_CLASS, &secret, sizeof(secret)}, {CKA_KEY_TYPE, nullptr, sizeof(des)}};
    CK_OBJECT_HANDLE unwrapped = 0;
    EXPECT_EQ(C_UnwrapKey(h, &pkcs, priv, wrapped.data(), wrappedLength, ut, 2, &unwrapped), CKR_ARGUMENTS_BAD);

    // C_GetAttributeValue with a null pValue asks for the length.
    CK_ATTRIBUTE query{CKA_VALUE, nullptr, 1000};
    // The 1000 in the length field is not taken as a buffer size, because there is no buffer. The
    // call overwrites it with the real length, the 8 bytes given when the object was made.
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
    // One small data object is enough to aim the calls at. It also serves afterwards to show that
    // the session still answers.
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BYTE value[4] = {1, 2, 3, 4};
    CK_ATTRIBUTE dt[] = {{CKA_CLASS, &data, sizeof(data)}, {CKA_VALUE, value, sizeof(value)}};
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(C_CreateObject(h, dt, 2, &object), CKR_OK);
    // The largest count, while the template behind it has a single entry. The calls must therefore
    // fail before they walk the array, as the second entry already lies outside it.
    const CK_ULONG huge = std::numeric_limits<CK_ULONG>::max();
    // The count does not fit any container: the vector throws std::length_error.
    CK_ATTRIBUTE one{CKA_VALUE, value, sizeof(value)};
    EXPECT_EQ(C_GetAttributeValue(h, object, &one, huge), CKR_HOST_MEMORY);
    EXPECT_EQ(C_FindObjectsInit(h, &one, huge), CKR_HOST_MEMORY);
    EXPECT_EQ(C_SetAttributeValue(h, object, &one, huge), CKR_HOST_MEMORY);
    // Every lock was given back: the session and the library work on.
    CK_SESSION_INFO info{};
    // From here on ordinary calls are repeated on the same session. A lock still held after the
    // exception would make them hang or fail.
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
    CK_ATTRIBUTE read{CKA_VALUE, value, sizeof(value)};
    EXPECT_EQ(C_GetAttributeValue(h, object, &read, 1), CKR_OK);
    // Count 1 takes only the CKA_CLASS entry of the template, so this finds data objects. That the
    // search starts at all also shows that the refused one with the huge count was not left
    // active.
    ASSERT_EQ(C_FindObjectsInit(h, dt, 1), CKR_OK);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjects(h, found, 4, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
}

// ---- attributes fixed once an object exists ------------------------------------------------

// Session objects of the crypto token and the token objects of a PKCS#12 and a
// PSE file, side by side: a key's numbers, its kind and history, and a
// certificate's type and value stay as they were made; the label, the
// identifier and whatever else the token lets change, change.
class FixedAttributes : public ::testing::Test {
protected:
    // The two file tokens are added under these numbers by SetUp and do not come from a
    // configuration file.
    static constexpr CK_SLOT_ID kP12Slot = 100, kPseSlot = 101;

    // The objects of one token, by class; 0 where it has none of the class.
    struct Objects {
        // Each token has its own session handle, and the helpers below take the whole struct so
        // that an object handle is used with the session it was obtained from.
        const char* name;
        bool fileToken;
        std::string path; // the token's file
        CK_SESSION_HANDLE h = 0;
        CK_OBJECT_HANDLE privateKey = 0, publicKey = 0, certificate = 0, secretKey = 0, data = 0;

        // Turns a class into the handle held for it. Other classes fall through to data, so a
        // caller must pass one of the five handled here and has to expect 0: the file tokens have
        // neither a secret key nor a data object filled in.
        CK_OBJECT_HANDLE Of(CK_OBJECT_CLASS c) const
        {
            switch (c) {
            case CKO_PRIVATE_KEY:
                return privateKey;
            case CKO_PUBLIC_KEY:
                return publicKey;
            case CKO_CERTIFICATE:
                return certificate;
            case CKO_SECRET_KEY:
                return secretKey;
            default:
                return data;
            }
        }
    };

    void SetUp() override
    {
        const std::string folder = suite::test::ScratchDir("conformance_fixed");
        const std::string config = folder + "/velquist.ini";
        // The configuration has a section but no slot entries, so the file tokens in play are
        // those added by hand below.
        std::ofstream(config, std::ios::binary | std::ios::trunc) << "[PKCS11]\r\n";
        platform::SetEnvironment("VELQUISTONDRELCONFIG", config.c_str());
        // tokens[0] keeps an empty path, because it stands for session objects that have no file.
        // The tests write to the files of the other two, so copies are used.
        tokens[1].path = folder + "/alice.p12";
        tokens[2].path = folder + "/bob.pse";
        std::filesystem::copy_file(suite::test::FixturePath("p12/plain_certs.p12"), tokens[1].path,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(suite::test::FixturePath("pse/golden_1234.pse"), tokens[2].path,
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        // AddToken works on the running library object, so it follows C_Initialize. It also has to
        // come before FindFileObjects, which opens sessions on the new slots.
        ASSERT_EQ(LibraryObject()->AddToken(kP12Slot, "alice", tokens[1].path.c_str()), CKR_OK);
        ASSERT_EQ(LibraryObject()->AddToken(kPseSlot, "bob", tokens[2].path.c_str()), CKR_OK);
        // An ASSERT inside a helper leaves only that helper. This wrapper makes SetUp stop as
        // well, so that the tests do not run on handles that are still 0.
        ASSERT_NO_FATAL_FAILURE(MakeSessionObjects(tokens[0]));
        ASSERT_NO_FATAL_FAILURE(FindFileObjects(tokens[1], kP12Slot));
        ASSERT_NO_FATAL_FAILURE(FindFileObjects(tokens[2], kPseSlot));
    }
    void TearDown() override { C_Finalize(nullptr); }

    // An RSA key pair whose numbers can be read back, a certificate, a DES key
    // and a data object, all session objects.
    static void MakeSessionObjects(Objects& t)
    {
        ASSERT_EQ(C_OpenSession(kCryptoSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &t.h), CKR_OK);
        CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        // At 1024 bits the modulus and the private exponent take up to 128 bytes, the size of the
        // replacement exponent offered in the second test.
        CK_ULONG bits = 1024;
        CK_BYTE exponent[] = {1, 0, 1};
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE pt[] = {{CKA_MODULUS_BITS, &bits, sizeof(bits)},
                             {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)},
                             {CKA_VERIFY, &yes, 1}};
        // Not sensitive and extractable, so that the private numbers can be read before and after
        // a refused change and compared byte by byte.
        CK_ATTRIBUTE st[] = {{CKA_SIGN, &yes, 1}, {CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &yes, 1}};
        ASSERT_EQ(C_GenerateKeyPair(t.h, &gen, pt, 3, st, 3, &t.publicKey, &t.privateKey), CKR_OK);
        std::ifstream in(suite::test::FixturePath("p12/rsa_cert.der"), std::ios::binary);
        Bytes der((std::istreambuf_iterator<char>(in)), {});
        ASSERT_FALSE(der.empty());
        CK_OBJECT_CLASS certificate = CKO_CERTIFICATE, secret = CKO_SECRET_KEY, data = CKO_DATA;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_KEY_TYPE des = CKK_DES;
        CK_BYTE value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        char application[] = "app";
        CK_ATTRIBUTE ct[] = {{CKA_CLASS, &certificate, sizeof(certificate)},
                             {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)},
                             {CKA_VALUE, der.data(), der.size()}};
        ASSERT_EQ(C_CreateObject(t.h, ct, 3, &t.certificate), CKR_OK);
        // CKA_EXTRACTABLE is set and CKA_SENSITIVE left out, so the key's value can be read for
        // comparison. CKA_ENCRYPT gives the table a use flag to switch.
        CK_ATTRIBUTE kt[] = {{CKA_CLASS, &secret, sizeof(secret)},
                             {CKA_KEY_TYPE, &des, sizeof(des)},
                             {CKA_EXTRACTABLE, &yes, 1},
                             {CKA_ENCRYPT, &yes, 1},
                             {CKA_VALUE, value, sizeof(value)}};
        ASSERT_EQ(C_CreateObject(t.h, kt, 5, &t.secretKey), CKR_OK);
        CK_ATTRIBUTE dt[] = {
            {CKA_CLASS, &data, sizeof(data)}, {CKA_APPLICATION, application, 3}, {CKA_VALUE, value, sizeof(value)}};
        ASSERT_EQ(C_CreateObject(t.h, dt, 3, &t.data), CKR_OK);
    }
    // The file's key, its public key and its certificate, logged in.
    static void FindFileObjects(Objects& t, CK_SLOT_ID slot)
    {
        // The session has to be read/write, since token objects may not be changed from a
        // read-only one. Without that, the refusals under test could come from the session instead
        // of the attribute.
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &t.h), CKR_OK);
        CK_UTF8CHAR pin[] = "1234";
        // The length 4 leaves out the terminating zero, which is not part of the PIN. The login
        // comes before the search because private objects stay hidden until then.
        ASSERT_EQ(C_Login(t.h, CKU_USER, pin, 4), CKR_OK);
        CK_BBOOL yes = CK_TRUE; // the session objects are found from every session
        for (CK_OBJECT_CLASS c : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE}) {
            CK_ATTRIBUTE search[] = {{CKA_CLASS, &c, sizeof(c)}, {CKA_TOKEN, &yes, 1}};
            ASSERT_EQ(C_FindObjectsInit(t.h, search, 2), CKR_OK);
            // Two places for one expected object: a second match would make the count 2 and fail,
            // where a single place would hide it.
            CK_OBJECT_HANDLE found[2];
            CK_ULONG count = 0;
            ASSERT_EQ(C_FindObjects(t.h, found, 2, &count), CKR_OK);
            // The search is closed before the count is judged, so the next class can start its own
            // search.
            ASSERT_EQ(C_FindObjectsFinal(t.h), CKR_OK);
            ASSERT_EQ(count, 1u) << t.name << " class " << c;
            (c == CKO_PRIVATE_KEY ? t.privateKey : c == CKO_PUBLIC_KEY ? t.publicKey : t.certificate) = found[0];
        }
    }

    // The attribute's bytes, or the read's failure.
    static CK_RV Read(const Objects& t, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes* out)
    {
        // Two calls are needed: the first has a null pointer and fetches the length, the second
        // fills a buffer of that size. A protected attribute is refused in the first call already,
        // and *out is then left as it was. The table test relies on this, since its before and
        // after both stay empty for such an attribute.
        CK_ATTRIBUTE a{type, nullptr, 0};
        CK_RV rv = C_GetAttributeValue(t.h, object, &a, 1);
        if (rv != CKR_OK)
            return rv;
        out->assign(a.ulValueLen, 0);
        a.pValue = out->data();
        return C_GetAttributeValue(t.h, object, &a, 1);
    }
    static CK_RV Set(const Objects& t, CK_OBJECT_HANDLE object, std::vector<CK_ATTRIBUTE> changes)
    {
        // The list is taken by value because the C interface wants a pointer to attributes that
        // are not const. The attributes hold bare pointers, so the bytes they point to must
        // outlive the call.
        return C_SetAttributeValue(t.h, object, changes.data(), changes.size());
    }
    // A SHA-1 RSA signature by the private key, checked with the public key.
    static CK_RV SignAndVerify(const Objects& t, std::function<void()> between = {})
    {
        // This checks the key pair as a whole: the signature verifies only if the private numbers
        // still belong to the public ones. The first failing step's code is returned, so a caller
        // sees more than a bare no.
        CK_MECHANISM m{CKM_SHA1_RSA_PKCS, nullptr, 0};
        CK_BYTE text[] = "fixed attributes";
        CK_RV rv = C_SignInit(t.h, &m, t.privateKey);
        if (rv != CKR_OK)
            return rv;
        // Runs after the signature has been started and before it is made, which lets a test try
        // to change the key in the middle of the operation.
        if (between)
            between();
        // 512 bytes hold the signature of a key of up to 4096 bits. C_Sign then sets length to the
        // real size, which the verification uses.
        Bytes signature(512);
        CK_ULONG length = signature.size();
        rv = C_Sign(t.h, text, sizeof(text), signature.data(), &length);
        if (rv != CKR_OK)
            return rv;
        if ((rv = C_VerifyInit(t.h, &m, t.publicKey)) != CKR_OK)
            return rv;
        return C_Verify(t.h, text, sizeof(text), signature.data(), length);
    }
    static Bytes FileBytes(const Objects& t)
    {
        // Returns the whole content, so that a change which leaves the file's size as it was is
        // seen as well.
        std::ifstream in(t.path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // The order is relied on: SetUp gives paths to entries 1 and 2, and the end of the second test
    // takes entry 0 as the one with session objects.
    Objects tokens[3] = {{"session objects", false, {}}, {"PKCS#12 token", true, {}}, {"PSE token", true, {}}};
};

TEST_F(FixedAttributes, ChangesAreRefusedOrMadeByTheAttributesKind)
{
    // The kind decides how a different but well-formed value is built from the present one. Bytes_
    // has the underscore so as not to hide the Bytes type, which is used in the same function.
    enum Kind { Bool, ULong, Bytes_ };
    // ReadOnly is refused on all three tokens, Modifiable is accepted on all three, and
    // SessionOnly is accepted for the session objects alone.
    enum Rule { ReadOnly, Modifiable, SessionOnly }; // SessionOnly: the file tokens keep it as well
    struct Row {
        CK_ATTRIBUTE_TYPE type;
        Kind kind;
        Rule rule;
        std::initializer_list<CK_OBJECT_CLASS> classes;
    };
    // Short names for the object classes, to keep the table rows readable.
    constexpr CK_OBJECT_CLASS P = CKO_PRIVATE_KEY, U = CKO_PUBLIC_KEY, C = CKO_CERTIFICATE, S = CKO_SECRET_KEY,
                              D = CKO_DATA;
    // The rule belongs to the attribute together with the class, so some types appear twice.
    // CKA_SUBJECT is fixed on a certificate but free on a private key; CKA_VALUE is fixed on
    // certificates and secret keys but can change on a session data object.
    const Row rows[] = {
        {CKA_CLASS, ULong, ReadOnly, {P, U, C, S, D}},
        {CKA_TOKEN, Bool, ReadOnly, {P, U, C, S, D}},
        {CKA_PRIVATE, Bool, ReadOnly, {P, U, C, S, D}},
        {CKA_MODIFIABLE, Bool, ReadOnly, {P, C}},
        {CKA_KEY_TYPE, ULong, ReadOnly, {P, U, S}},
        {CKA_LOCAL, Bool, ReadOnly, {P, U, S}},
        {CKA_KEY_GEN_MECHANISM, ULong, ReadOnly, {P, U, S}},
        {CKA_MODULUS, Bytes_, ReadOnly, {P, U}},
        {CKA_PUBLIC_EXPONENT, Bytes_, ReadOnly, {P, U}},
        {CKA_MODULUS_BITS, ULong, ReadOnly, {U}},
        {CKA_PRIVATE_EXPONENT, Bytes_, ReadOnly, {P}},
        {CKA_PRIME_1, Bytes_, ReadOnly, {P}},
        {CKA_PRIME_2, Bytes_, ReadOnly, {P}},
        {CKA_EXPONENT_1, Bytes_, ReadOnly, {P}},
        {CKA_EXPONENT_2, Bytes_, ReadOnly, {P}},
        {CKA_COEFFICIENT, Bytes_, ReadOnly, {P}},
        {CKA_ALWAYS_SENSITIVE, Bool, ReadOnly, {P, S}},
        {CKA_NEVER_EXTRACTABLE, Bool, ReadOnly, {P, S}},
        {CKA_VALUE, Bytes_, ReadOnly, {C, S}},
        {CKA_CERTIFICATE_TYPE, ULong, ReadOnly, {C}},
        {CKA_SUBJECT, Bytes_, ReadOnly, {C}},
        {CKA_OBJECT_ID, Bytes_, ReadOnly, {D}},
        {CKA_LABEL, Bytes_, Modifiable, {P, U, C, S, D}},
        {CKA_ID, Bytes_, Modifiable, {P}},
        {CKA_SUBJECT, Bytes_, Modifiable, {P}},
        {CKA_SIGN, Bool, SessionOnly, {P}},
        {CKA_ENCRYPT, Bool, SessionOnly, {U, S}},
        {CKA_SERIAL_NUMBER, Bytes_, SessionOnly, {C}},
        {CKA_VALUE, Bytes_, SessionOnly, {D}},
        {CKA_APPLICATION, Bytes_, SessionOnly, {D}},
    };
    for (const Objects& t : tokens) {
        for (const Row& row : rows) {
            for (CK_OBJECT_CLASS c : row.classes) {
                const CK_OBJECT_HANDLE object = t.Of(c);
                // File tokens have no secret key or data object here, so those rows are tried on
                // the session objects alone.
                if (object == 0)
                    continue;
                SCOPED_TRACE(::testing::Message()
                             << t.name << ", class " << c << ", attribute 0x" << std::hex << row.type);
                Bytes before;
                // A file token may refuse to reveal a private number. That is accepted as long as
                // the reason is CKR_ATTRIBUTE_SENSITIVE; before then stays empty, and 64 bytes of
                // 0x5A are offered as the new value.
                const CK_RV readable = Read(t, object, row.type, &before);
                ASSERT_TRUE(readable == CKR_OK || readable == CKR_ATTRIBUTE_SENSITIVE) << readable;
                // Another value of the attribute's kind.
                Bytes other = readable == CKR_OK ? before : Bytes(64, 0x5A);
                if (row.kind == Bool) {
                    // at(0) throws on an empty value, so a flag that could not be read fails the
                    // test instead of being taken for false.
                    other = {static_cast<CK_BYTE>(before.at(0) ? CK_FALSE : CK_TRUE)};
                } else if (row.kind == ULong) {
                    CK_ULONG value = 0;
                    ASSERT_EQ(before.size(), sizeof(value));
                    std::memcpy(&value, before.data(), sizeof(value));
                    // One more is certain to differ: class 3, a private key, becomes 4, a secret
                    // key. For an imported key's unavailable mechanism, the largest CK_ULONG, the
                    // sum wraps to 0, which is well defined for an unsigned type and still another
                    // value.
                    value += 1;
                    std::memcpy(other.data(), &value, sizeof(value));
                } else if (row.type == CKA_SERIAL_NUMBER) {
                    other = {0x02, 0x01, 0x07}; // the library keeps it a DER INTEGER
                } else if (readable == CKR_OK) {
                    // One added byte makes a different value out of whatever was there, including
                    // an empty one, which becomes the single byte 01.
                    other.push_back(0x01);
                }
                const bool changes = row.rule == Modifiable || (row.rule == SessionOnly && !t.fileToken);
                // Taken anew for each row, because accepted changes of earlier rows may have
                // rewritten the file.
                const Bytes fileBefore = t.fileToken ? FileBytes(t) : Bytes{};
                EXPECT_EQ(Set(t, object, {{row.type, other.data(), other.size()}}),
                          changes ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY);
                Bytes after;
                // The read must end as it did before the attempt. For an attribute that may not be
                // revealed this means refused again, with after and before both empty.
                EXPECT_EQ(Read(t, object, row.type, &after), readable);
                EXPECT_EQ(after, changes ? other : before);
                // A value that was empty at the start is not put back, so such an attribute keeps
                // its new content for the rest of the test.
                if (changes && !before.empty()) {
                    // And back, so the key keeps its uses for the signature below.
                    EXPECT_EQ(Set(t, object, {{row.type, before.data(), before.size()}}), CKR_OK);
                    EXPECT_EQ(Read(t, object, row.type, &after), CKR_OK);
                    EXPECT_EQ(after, before);
                }
                // The check is skipped for values that could not be read, as there is nothing
                // known to offer a second time.
                if (!changes && readable == CKR_OK) {
                    // Read-only whatever the value: the one it has is refused too.
                    EXPECT_EQ(Set(t, object, {{row.type, before.data(), before.size()}}), CKR_ATTRIBUTE_READ_ONLY);
                }
                if (!changes && t.fileToken) {
                    // A refusal must not rewrite the file even with equal contents in another
                    // form, so all its bytes are compared.
                    EXPECT_EQ(FileBytes(t), fileBefore);
                }
            }
        }
        // The key still signs as it did, its public key verifies.
        EXPECT_EQ(SignAndVerify(t), CKR_OK) << t.name;
    }
}

// A template with one attribute that may not change changes nothing: not the
// attributes before it in memory, not the token's file.
TEST_F(FixedAttributes, OneFixedAttributeLeavesTheWholeTemplateUndone)
{
    for (const Objects& t : tokens) {
        SCOPED_TRACE(t.name);
        Bytes modulus, label, id, subject;
        // The public key's modulus is used because it is readable on all three tokens, whether or
        // not the private key reveals its numbers.
        ASSERT_EQ(Read(t, t.publicKey, CKA_MODULUS, &modulus), CKR_OK);
        // Flipping the second-lowest bit gives a wrong modulus that is still odd and of the same
        // length, so it cannot be refused for its shape.
        modulus.back() ^= 0x02;
        // The subject is left as it is, so that case shows a template failing over a fixed
        // attribute even when its value would not change.
        ASSERT_EQ(Read(t, t.certificate, CKA_SUBJECT, &subject), CKR_OK);
        Bytes newLabel{'r', 'e', 'n', 'a', 'm', 'e', 'd'}, newId{0x0A, 0x0B}, exponent(128, 0x33);
        const Bytes file = t.fileToken ? FileBytes(t) : Bytes{};
        // The attributes point into the vectors above, so those must not be resized while the
        // cases are in use. The fixed attribute stands last in each template: code that applied
        // changes one after another would already have taken the label or identifier when it met
        // the refusal.
        struct Case {
            CK_OBJECT_HANDLE object;
            std::vector<CK_ATTRIBUTE> changes;
        } cases[] = {
            {t.privateKey,
             {{CKA_LABEL, newLabel.data(), newLabel.size()}, {CKA_MODULUS, modulus.data(), modulus.size()}}},
            {t.privateKey,
             {{CKA_ID, newId.data(), newId.size()},
              {CKA_LABEL, newLabel.data(), newLabel.size()},
              {CKA_PRIVATE_EXPONENT, exponent.data(), exponent.size()}}},
            {t.publicKey, {{CKA_ID, newId.data(), newId.size()}, {CKA_MODULUS, modulus.data(), modulus.size()}}},
            // The certificate's subject names the holder the value names.
            {t.certificate,
             {{CKA_LABEL, newLabel.data(), newLabel.size()},
              {CKA_ID, newId.data(), newId.size()},
              {CKA_SUBJECT, subject.data(), subject.size()}}},
        };
        for (const Case& c : cases) {
            Bytes labelBefore, idBefore, after;
            // Both are read for every case, although some templates change just one of them, so a
            // change to the one not named would be noticed too.
            ASSERT_EQ(Read(t, c.object, CKA_LABEL, &labelBefore), CKR_OK);
            ASSERT_EQ(Read(t, c.object, CKA_ID, &idBefore), CKR_OK);
            // The message gives the number of attributes in the template, which helps to tell the
            // cases apart.
            EXPECT_EQ(Set(t, c.object, c.changes), CKR_ATTRIBUTE_READ_ONLY) << c.changes.size();
            EXPECT_EQ(Read(t, c.object, CKA_LABEL, &after), CKR_OK);
            EXPECT_EQ(after, labelBefore) << c.changes.size();
            EXPECT_EQ(Read(t, c.object, CKA_ID, &after), CKR_OK);
            EXPECT_EQ(after, idBefore) << c.changes.size();
        }
        if (t.fileToken) {
            EXPECT_EQ(FileBytes(t), file);
        }
        // A refused change while a signature is under way leaves it the key's own.
        EXPECT_EQ(SignAndVerify(t,
                                [&] {
                                    // Runs between C_SignInit and C_Sign and offers a foreign
                                    // modulus and private exponent. If either reached the key in
                                    // use, the signature would not verify against the public key.
                                    EXPECT_EQ(Set(t, t.privateKey,
                                                  {{CKA_MODULUS, modulus.data(), modulus.size()},
                                                   {CKA_PRIVATE_EXPONENT, exponent.data(), exponent.size()}}),
                                              CKR_ATTRIBUTE_READ_ONLY);
                                }),
                  CKR_OK);
        // Once more without the interruption, to show that a signature started after the refusals
        // uses the right numbers as well.
        EXPECT_EQ(SignAndVerify(t), CKR_OK);
    }

    // A key made sensitive stays so, an unextractable one unextractable; the
    // label beside the refused direction is not taken either.
    const Objects& s = tokens[0];
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    Bytes newLabel{'t', 'i', 'g', 'h', 't'}, value;
    for (CK_OBJECT_HANDLE key : {s.privateKey, s.secretKey}) {
        SCOPED_TRACE(key);
        // First the permitted direction, which sets up the state that the loop below tries to
        // undo.
        ASSERT_EQ(Set(s, key, {{CKA_SENSITIVE, &yes, 1}, {CKA_EXTRACTABLE, &no, 1}}), CKR_OK);
        // The two ways back are tried one at a time, each behind a new label, so a half-applied
        // template would show in the label.
        for (CK_ATTRIBUTE loosen : {CK_ATTRIBUTE{CKA_SENSITIVE, &no, 1}, CK_ATTRIBUTE{CKA_EXTRACTABLE, &yes, 1}}) {
            EXPECT_EQ(Set(s, key, {{CKA_LABEL, newLabel.data(), newLabel.size()}, loosen}), CKR_ATTRIBUTE_READ_ONLY);
            EXPECT_EQ(Read(s, key, CKA_LABEL, &value), CKR_OK);
            EXPECT_NE(value, newLabel);
        }
        // The protection must really hold and not just be reported: the secret number, CKA_VALUE
        // for the DES key and the private exponent for the RSA key, was readable before and is
        // refused now.
        EXPECT_EQ(Read(s, key, key == s.secretKey ? CKA_VALUE : CKA_PRIVATE_EXPONENT, &value), CKR_ATTRIBUTE_SENSITIVE);
        // Tightening again is no change and allowed.
        EXPECT_EQ(Set(s, key, {{CKA_SENSITIVE, &yes, 1}, {CKA_EXTRACTABLE, &no, 1}}), CKR_OK);
    }
    // Being sensitive and unextractable stops reading, not use, so the key must still be able to
    // sign.
    EXPECT_EQ(SignAndVerify(s), CKR_OK);
}

} // namespace
