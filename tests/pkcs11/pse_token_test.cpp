// The PSE file token through the exports: token information, login and the
// objects of the file, signatures, new keys and certificates written to the
// file, PIN changes, wrong PINs, damaged files and outside changes.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CryptoLib/der.h"
#include "CryptoLib/pkcs7.h"
#include "CryptoLib/pse.h"
#include "FileTokenLook.h"
#include "PseTokenFixture.h"

using namespace psetest;

namespace {

const Bytes kFixtureId = {0x01, 0x02};

// The components of a PKCS #8 RSA key file, as a private-key template.
struct KeyTemplate {
    Bytes file;
    DerRsaPrivateKey key{};
    std::vector<CK_ATTRIBUTE> attributes;
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    Bytes id;

    KeyTemplate(const std::string& fixture, Bytes keyId) : file(ReadFile(fixture)), id(std::move(keyId))
    {
        std::vector<DerSlot> info(derStructSize(DER_T_PRIVATE_KEY_INFO) / sizeof(DerSlot) + 8);
        EXPECT_GT(derDecodeStruct(info.data(), info.size() * sizeof(DerSlot), DER_T_PRIVATE_KEY_INFO, file.data(),
                                  file.size()),
                  0);
        const auto* pki = reinterpret_cast<const DerPrivateKeyInfo*>(info.data());
        EXPECT_GT(derDecodeStruct(&key, sizeof key, DER_T_RSA_PRIVATE_KEY, pki->privateKey.ptr, pki->privateKey.len),
                  0);
        attributes = {{CKA_CLASS, &keyClass, sizeof keyClass},
                      {CKA_KEY_TYPE, &keyType, sizeof keyType},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_SIGN, &yes, 1},
                      {CKA_ID, id.data(), id.size()}};
        const std::pair<CK_ATTRIBUTE_TYPE, const DerSlot*> parts[] = {{CKA_MODULUS, &key.modulus},
                                                                      {CKA_PUBLIC_EXPONENT, &key.publicExponent},
                                                                      {CKA_PRIVATE_EXPONENT, &key.privateExponent},
                                                                      {CKA_PRIME_1, &key.prime1},
                                                                      {CKA_PRIME_2, &key.prime2},
                                                                      {CKA_EXPONENT_1, &key.exponent1},
                                                                      {CKA_EXPONENT_2, &key.exponent2},
                                                                      {CKA_COEFFICIENT, &key.coefficient}};
        for (const auto& [type, slot] : parts) {
            const unsigned char* p = slot->ptr;
            CK_ULONG n = slot->len;
            while (n > 1 && *p == 0)
                ++p, --n;
            attributes.push_back({type, const_cast<unsigned char*>(p), n});
        }
    }
};

CK_RV CreateCertificate(CK_SESSION_HANDLE session, Bytes& value, Bytes& id, std::string label, CK_OBJECT_HANDLE* handle)
{
    static CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    static CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    static CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                   {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                   {CKA_TOKEN, &yes, 1},
                                   {CKA_VALUE, value.data(), value.size()},
                                   {CKA_ID, id.data(), id.size()}};
    if (!label.empty())
        t.push_back({CKA_LABEL, label.data(), label.size()});
    return C_CreateObject(session, t.data(), t.size(), handle);
}

} // namespace

TEST_F(PseTokenTest, TokenInformationMechanismsAndDeviceError)
{
    // A known modification time gives a known serial number.
    std::filesystem::last_write_time(
        path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1700000000}}));
    CK_SESSION_HANDLE session = Open();
    CK_TOKEN_INFO info{};
    ASSERT_EQ(C_GetTokenInfo(kSlot, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "alice" + std::string(27, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), "Velquist" + std::string(24, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.model), 16), "PSE 1.0" + std::string(9, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), std::string("1700000000\0     ", 16));
    EXPECT_EQ(info.flags, CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED);
    EXPECT_EQ(info.ulMinPinLen, 2u);
    EXPECT_EQ(info.ulMaxPinLen, 32u);
    EXPECT_EQ(info.hardwareVersion.major, 1);
    EXPECT_EQ(info.hardwareVersion.minor, 0);
    EXPECT_EQ(info.firmwareVersion.major, 3);
    EXPECT_EQ(info.firmwareVersion.minor, 2);

    CK_MECHANISM_TYPE types[8];
    CK_ULONG count = 8;
    ASSERT_EQ(C_GetMechanismList(kSlot, types, &count), CKR_OK);
    const std::vector<CK_MECHANISM_TYPE> expected = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS,      CKM_MD2_RSA_PKCS,
                                                     CKM_MD5_RSA_PKCS,          CKM_SHA1_RSA_PKCS, CKM_RSA_X_509};
    EXPECT_EQ(std::vector<CK_MECHANISM_TYPE>(types, types + count), expected);

    CK_SESSION_INFO sessionInfo{};
    ASSERT_EQ(C_GetSessionInfo(session, &sessionInfo), CKR_OK);
    EXPECT_EQ(sessionInfo.ulDeviceError, 3u);

    // A file without the owner's write permission makes the token write-protected.
    std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
    ASSERT_EQ(LibraryObject()->AddToken(kSecondSlot, "ro", path.c_str()), CKR_OK);
    ASSERT_EQ(C_GetTokenInfo(kSecondSlot, &info), CKR_OK);
    EXPECT_TRUE(info.flags & CKF_WRITE_PROTECTED);
    std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    // The file made writable (and changed) again: the flag follows it.
    std::filesystem::last_write_time(
        path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1700000100}}));
    AwaitNextPresenceLook();
    C_GetTokenInfo(kSecondSlot, &info); // the change is seen once
    ASSERT_EQ(C_GetTokenInfo(kSecondSlot, &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_WRITE_PROTECTED, 0u);
}

// Both the suite's own file and one made from the layout by an independent
// script show their entry: certificate and public key before the login, the
// private key after it, and no private key after the logout.
TEST_F(PseTokenTest, LoginShowsTheObjectsOfTheFile)
{
    struct Case {
        const char* fixture;
        Bytes id;
    };
    const Case cases[] = {{"pse/golden_1234.pse", kFixtureId}, {"pse/python_1234.pse", {'p', 'y'}}};
    CK_SLOT_ID slot = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        path = dir + "/" + std::to_string(slot) + ".pse";
        std::filesystem::copy_file(suite::test::FixturePath(c.fixture), path);
        CK_SESSION_HANDLE session = Open(slot++);
        EXPECT_EQ(Find(session).size(), 2u);
        CK_OBJECT_HANDLE certificate = ById(session, CKO_CERTIFICATE, c.id);
        CK_OBJECT_HANDLE publicKey = ById(session, CKO_PUBLIC_KEY, c.id);
        ASSERT_NE(certificate, 0u);
        ASSERT_NE(publicKey, 0u);
        EXPECT_EQ(Attribute(session, certificate, CKA_VALUE), ReadFile(suite::test::FixturePath("p12/rsa_cert.der")));
        // The identifier serves as the label.
        EXPECT_EQ(Attribute(session, certificate, CKA_LABEL), c.id);
        EXPECT_EQ(ById(session, CKO_PRIVATE_KEY, c.id), 0u);

        ASSERT_EQ(Login(session), CKR_OK);
        EXPECT_EQ(Login(session), CKR_USER_ALREADY_LOGGED_IN);
        EXPECT_EQ(Find(session).size(), 3u);
        CK_OBJECT_HANDLE privateKey = ById(session, CKO_PRIVATE_KEY, c.id);
        ASSERT_NE(privateKey, 0u);
        EXPECT_EQ(Attribute(session, privateKey, CKA_MODULUS), Attribute(session, publicKey, CKA_MODULUS));
        EXPECT_EQ(Attribute(session, privateKey, CKA_PRIVATE), Bytes{CK_TRUE});
        EXPECT_EQ(Attribute(session, privateKey, CKA_SENSITIVE), Bytes{CK_TRUE});

        ASSERT_EQ(C_Logout(session), CKR_OK);
        EXPECT_EQ(Find(session).size(), 2u);
        EXPECT_EQ(ById(session, CKO_PRIVATE_KEY, c.id), 0u);
    }
}

TEST_F(PseTokenTest, SignsWithTheFileKey)
{
    CK_SESSION_HANDLE session = Open();
    ASSERT_EQ(Login(session), CKR_OK);
    const std::string data = "The quick brown fox";
    const Bytes signature = Sign(session, ById(session, CKO_PRIVATE_KEY, kFixtureId), data);
    ASSERT_FALSE(signature.empty());
    const CK_OBJECT_HANDLE publicKey = ById(session, CKO_PUBLIC_KEY, kFixtureId);
    EXPECT_EQ(signature.size(), Attribute(session, publicKey, CKA_MODULUS).size());
    EXPECT_EQ(Verify(session, publicKey, data, signature), CKR_OK);
    Bytes bad = signature;
    bad[bad.size() / 2] ^= 1;
    EXPECT_EQ(Verify(session, publicKey, data, bad), CKR_SIGNATURE_INVALID);
}

// Every PIN but the file's is CKR_PIN_INCORRECT, whatever its length, and leaves
// the token ready for the right one.
TEST_F(PseTokenTest, WrongPinsAreIncorrect)
{
    CK_SESSION_HANDLE session = Open();
    const std::string wrong[] = {
        "1235", "1", "", "12345", std::string(33, '1'), std::string("1234\0", 5), std::string("1234\0x", 6)};
    for (const std::string& pin : wrong) {
        SCOPED_TRACE(pin.size());
        EXPECT_EQ(Login(session, pin), CKR_PIN_INCORRECT);
    }
    EXPECT_EQ(Find(session).size(), 2u);
    EXPECT_EQ(Login(session), CKR_OK);
    EXPECT_EQ(Find(session).size(), 3u);
}

// A new RSA key pair and a certificate for it, and a 4096-bit key with a
// certificate beside the file's entry: all of them are in the file when a
// new token opens it, and the new keys sign.
TEST_F(PseTokenTest, NewKeysAndCertificatesAreWrittenAndReadBack)
{
    CK_SESSION_HANDLE session = Open();
    ASSERT_EQ(Login(session), CKR_OK);

    Bytes generatedId = {0x03};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, 1},
                                     {CKA_VERIFY, &yes, 1},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                     {CKA_ID, generatedId.data(), generatedId.size()}};
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_ID, generatedId.data(), generatedId.size()}};
    CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE generatedPublic = 0, generatedPrivate = 0;
    ASSERT_EQ(C_GenerateKeyPair(session, &generate, publicTemplate, 5, privateTemplate, 3, &generatedPublic,
                                &generatedPrivate),
              CKR_OK);
    Bytes certificate = ReadFile(suite::test::FixturePath("p12/rsa_cert.der"));
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(CreateCertificate(session, certificate, generatedId, "", &handle), CKR_OK);
    // A bare public key for the entry does not push its certificate out.
    Bytes modulus = Attribute(session, generatedPublic, CKA_MODULUS);
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_ATTRIBUTE bare[] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                           {CKA_KEY_TYPE, &rsa, sizeof rsa},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_MODULUS, modulus.data(), modulus.size()},
                           {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                           {CKA_ID, generatedId.data(), generatedId.size()}};
    ASSERT_EQ(C_CreateObject(session, bare, 6, &handle), CKR_OK);
    // A second key under a used identifier has no entry to go to.
    EXPECT_EQ(C_GenerateKeyPair(session, &generate, publicTemplate, 5, privateTemplate, 3, &generatedPublic,
                                &generatedPrivate),
              CKR_ATTRIBUTE_VALUE_INVALID);

    KeyTemplate big(suite::test::FixturePath("p12/rsa4096_key.der"), {0x04});
    ASSERT_EQ(C_CreateObject(session, big.attributes.data(), big.attributes.size(), &handle), CKR_OK);
    EXPECT_EQ(Attribute(session, handle, CKA_PRIVATE), Bytes{CK_TRUE});
    ASSERT_EQ(CreateCertificate(session, certificate, big.id, "", &handle), CKR_OK);
    const auto size = std::filesystem::file_size(path);
    EXPECT_GT(size, 2u * certificate.size() + 2300u);

    // A second token on the file reads what the first one wrote.
    CK_SESSION_HANDLE other = Open(kSecondSlot);
    ASSERT_EQ(Login(other), CKR_OK);
    EXPECT_EQ(Find(other).size(), 9u);
    for (const Bytes& id : {kFixtureId, generatedId, big.id}) {
        SCOPED_TRACE(static_cast<int>(id[0]));
        EXPECT_EQ(Attribute(other, ById(other, CKO_CERTIFICATE, id), CKA_VALUE), certificate);
        const CK_OBJECT_HANDLE privateKey = ById(other, CKO_PRIVATE_KEY, id);
        const CK_OBJECT_HANDLE publicKey = ById(other, CKO_PUBLIC_KEY, id);
        ASSERT_NE(privateKey, 0u);
        const std::string data = "signed by entry " + std::to_string(id[0]);
        EXPECT_EQ(Verify(other, publicKey, data, Sign(other, privateKey, data)), CKR_OK);
    }
    EXPECT_EQ(Attribute(other, ById(other, CKO_PRIVATE_KEY, big.id), CKA_MODULUS).size(), 512u);
}

// The new PIN opens the file in a new token; the old one no longer does.
// Lengths outside 2..32 are refused for the new PIN.
TEST_F(PseTokenTest, ChangedPinOpensTheFile)
{
    CK_SESSION_HANDLE session = Open();
    auto setPin = [&](std::string oldPin, std::string newPin) {
        return C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(oldPin.data()), oldPin.size(),
                        reinterpret_cast<CK_UTF8CHAR_PTR>(newPin.data()), newPin.size());
    };
    EXPECT_EQ(setPin(kPin, "5"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(setPin(kPin, std::string(33, '5')), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(setPin("9999", "5678"), CKR_PIN_INCORRECT);
    EXPECT_EQ(setPin(kPin, std::string("56\0", 3)), CKR_PIN_INVALID);
    ASSERT_EQ(setPin(kPin, "5678"), CKR_OK);
    // Not logged in before, not logged in after.
    CK_SESSION_INFO info{};
    ASSERT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(Login(session, kPin), CKR_PIN_INCORRECT);
    ASSERT_EQ(Login(session, "5678"), CKR_OK);

    // Changed while logged in: the login and the key's handle stay.
    const CK_OBJECT_HANDLE key = ById(session, CKO_PRIVATE_KEY, kFixtureId);
    ASSERT_EQ(setPin("5678", std::string(32, 'p')), CKR_OK);
    ASSERT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(Sign(session, key, "still here").size(), Attribute(session, key, CKA_MODULUS).size());

    CK_SESSION_HANDLE other = Open(kSecondSlot);
    EXPECT_EQ(Login(other, "5678"), CKR_PIN_INCORRECT);
    ASSERT_EQ(Login(other, std::string(32, 'p')), CKR_OK);
    EXPECT_EQ(Find(other).size(), 3u);
}

// An object the token cannot make (an attribute its class does not have)
// is refused before the file is written.
TEST_F(PseTokenTest, RefusedObjectLeavesTheFileUnchanged)
{
    CK_SESSION_HANDLE session = Open();
    ASSERT_EQ(Login(session), CKR_OK);
    Bytes certificate = ReadFile(suite::test::FixturePath("p12/rsa_cert.der"));
    // A key of its own first: a certificate needs an entry with a key.
    KeyTemplate key(suite::test::FixturePath("p12/rsa_key.der"), {0x09});
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(C_CreateObject(session, key.attributes.data(), key.attributes.size(), &handle), CKR_OK);
    const Bytes before = ReadFile(path);
    Bytes id = key.id;
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE modulus[] = {0xC1, 0x01};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                        {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_VALUE, certificate.data(), certificate.size()},
                        {CKA_ID, id.data(), id.size()},
                        {CKA_MODULUS, modulus, sizeof modulus}};
    EXPECT_EQ(C_CreateObject(session, t, 6, &handle), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(ById(Open(kSecondSlot), CKO_CERTIFICATE, id), 0u);
}

// An identifier the file refuses (another entry holds it) fails the whole
// change: a label named before it is not set either.
TEST_F(PseTokenTest, RefusedIdentifierChangesNothing)
{
    CK_SESSION_HANDLE session = Open();
    ASSERT_EQ(Login(session), CKR_OK);
    KeyTemplate key(suite::test::FixturePath("p12/rsa_key.der"), {0x05});
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(C_CreateObject(session, key.attributes.data(), key.attributes.size(), &handle), CKR_OK);
    const CK_OBJECT_HANDLE privateKey = ById(session, CKO_PRIVATE_KEY, kFixtureId);
    const Bytes label = Attribute(session, privateKey, CKA_LABEL);
    const Bytes before = ReadFile(path);
    std::string never = "never";
    CK_ATTRIBUTE change[] = {{CKA_LABEL, never.data(), never.size()}, {CKA_ID, key.id.data(), key.id.size()}};
    EXPECT_EQ(C_SetAttributeValue(session, privateKey, change, 2), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Attribute(session, privateKey, CKA_LABEL), label);
    EXPECT_EQ(Attribute(session, privateKey, CKA_ID), kFixtureId);
    EXPECT_EQ(ReadFile(path), before);
}

// Objects of the file change as PKCS#11 asks, and what a reload shows is what
// the file holds.
TEST_F(PseTokenTest, ChangesReachTheFile)
{
    CK_SESSION_HANDLE session = Open();
    ASSERT_EQ(Login(session), CKR_OK);
    const Bytes before = ReadFile(path);

    // Data objects and secret keys have no place in the file.
    CK_OBJECT_CLASS dataClass = CKO_DATA, secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE value[16] = {1, 2, 3};
    CK_ATTRIBUTE data[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &yes, 1}, {CKA_VALUE, value, sizeof value}};
    CK_ATTRIBUTE secret[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                             {CKA_TOKEN, &yes, 1},
                             {CKA_KEY_TYPE, &generic, sizeof generic},
                             {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(C_CreateObject(session, data, 3, &handle), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_CreateObject(session, secret, 4, &handle), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(ReadFile(path), before);

    // A value that is not a certificate, and a certificate without its key.
    Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x05}, id = {0x09};
    EXPECT_EQ(CreateCertificate(session, junk, id, "", &handle), CKR_ATTRIBUTE_VALUE_INVALID);
    Bytes certificate = ReadFile(suite::test::FixturePath("p12/rsa_cert.der"));
    EXPECT_EQ(CreateCertificate(session, certificate, id, "", &handle), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(ReadFile(path), before);

    // A label set in memory only; an attribute that cannot change changes nothing.
    const CK_OBJECT_HANDLE privateKey = ById(session, CKO_PRIVATE_KEY, kFixtureId);
    std::string label = "renamed";
    CK_ATTRIBUTE newLabel{CKA_LABEL, label.data(), label.size()};
    EXPECT_EQ(C_SetAttributeValue(session, privateKey, &newLabel, 1), CKR_OK);
    EXPECT_EQ(Text(Attribute(session, privateKey, CKA_LABEL)), label);
    Bytes newId = {0x0A, 0x0B};
    CK_ATTRIBUTE mixed[] = {{CKA_ID, newId.data(), newId.size()}, {CKA_VALUE, value, 4}};
    EXPECT_EQ(C_SetAttributeValue(session, privateKey, mixed, 2), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(Attribute(session, privateKey, CKA_ID), kFixtureId);
    EXPECT_EQ(ReadFile(path), before);

    // A new identifier renames the whole entry: key, certificate and public key.
    CK_ATTRIBUTE changeId{CKA_ID, newId.data(), newId.size()};
    ASSERT_EQ(C_SetAttributeValue(session, privateKey, &changeId, 1), CKR_OK);
    EXPECT_NE(ById(session, CKO_CERTIFICATE, newId), 0u);
    EXPECT_NE(ById(session, CKO_PUBLIC_KEY, newId), 0u);
    {
        CK_SESSION_HANDLE other = Open(kSecondSlot);
        ASSERT_EQ(Login(other), CKR_OK);
        EXPECT_EQ(Find(other, {{CKA_ID, newId.data(), newId.size()}}).size(), 3u);
        // The label lived in memory only: the reload shows the identifier.
        EXPECT_EQ(Attribute(other, ById(other, CKO_PRIVATE_KEY, newId), CKA_LABEL), newId);
        C_CloseSession(other);
    }

    // A certificate created with a label takes the label as its identifier
    // (seen after a reload); destroying the certificate keeps the key.
    KeyTemplate key(suite::test::FixturePath("p12/rsa_key.der"), {0x05});
    ASSERT_EQ(C_CreateObject(session, key.attributes.data(), key.attributes.size(), &handle), CKR_OK);
    ASSERT_EQ(CreateCertificate(session, certificate, key.id, "bob", &handle), CKR_OK);
    const Bytes bob = {'b', 'o', 'b'};
    CK_SESSION_HANDLE reload = Open(30);
    ASSERT_EQ(Login(reload), CKR_OK);
    const CK_OBJECT_HANDLE bobCertificate = ById(reload, CKO_CERTIFICATE, bob);
    ASSERT_NE(bobCertificate, 0u);
    EXPECT_EQ(Attribute(reload, bobCertificate, CKA_LABEL), bob);
    EXPECT_NE(ById(reload, CKO_PRIVATE_KEY, bob), 0u);
    ASSERT_EQ(C_DestroyObject(reload, bobCertificate), CKR_OK);
    EXPECT_EQ(ById(reload, CKO_CERTIFICATE, bob), 0u);

    // Destroying the private key removes the entry with its certificate.
    ASSERT_EQ(C_DestroyObject(reload, ById(reload, CKO_PRIVATE_KEY, newId)), CKR_OK);
    CK_SESSION_HANDLE last = Open(31);
    ASSERT_EQ(Login(last), CKR_OK);
    EXPECT_EQ(Find(last, {{CKA_ID, newId.data(), newId.size()}}).size(), 0u);
    EXPECT_EQ(ById(last, CKO_CERTIFICATE, bob), 0u);
    EXPECT_NE(ById(last, CKO_PRIVATE_KEY, bob), 0u);
    EXPECT_NE(ById(last, CKO_PUBLIC_KEY, bob), 0u);
    EXPECT_EQ(Find(last).size(), 2u);
}

// Cut or damaged files are refused at login and show no objects; nothing in
// them is read past its end.
TEST_F(PseTokenTest, DamagedFilesAreRefused)
{
    const Bytes good = ReadFile(path);
    std::vector<Bytes> damaged;
    for (std::size_t cut :
         {std::size_t{1}, std::size_t{4}, std::size_t{30}, std::size_t{600}, good.size() - 9, good.size() - 1})
        damaged.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    Bytes longer = good;
    longer[3] = 0xFF; // the outer length points past the end
    damaged.push_back(longer);
    Bytes entryLength = good;
    entryLength[22] = 0x7F; // an entry longer than its list
    damaged.push_back(entryLength);
    Bytes trailing = good;
    trailing.push_back(0);
    damaged.push_back(trailing);
    Bytes cipher = good;
    cipher[cipher.size() - 1] ^= 0x40; // the encrypted part's last block
    damaged.push_back(cipher);

    CK_SLOT_ID slot = 40;
    for (const Bytes& file : damaged) {
        SCOPED_TRACE(slot);
        path = dir + "/damaged" + std::to_string(slot) + ".pse";
        WriteFile(path, file);
        CK_SESSION_HANDLE session = Open(slot++);
        const CK_RV rv = Login(session);
        EXPECT_TRUE(rv == CKR_DEVICE_ERROR || rv == CKR_PIN_INCORRECT) << std::hex << rv;
        // The public part of a file with a damaged encrypted part still reads.
        EXPECT_EQ(Find(session).size(), file == cipher ? 2u : 0u);
    }
}

// A file changed from outside closes the token's sessions once; a time moved by
// exactly one hour is the same file.
TEST_F(PseTokenTest, OutsideChangeClosesTheSessions)
{
    using namespace std::chrono;
    const auto base = file_clock::from_sys(sys_seconds{seconds{1700000000}});
    std::filesystem::last_write_time(path, base);
    CK_SESSION_HANDLE session = Open();
    ASSERT_EQ(Login(session), CKR_OK);
    CK_SESSION_INFO info{};

    std::filesystem::last_write_time(path, base + hours(1));
    AwaitNextPresenceLook();
    ASSERT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);

    std::filesystem::last_write_time(path, base + hours(1) + seconds(1));
    AwaitNextPresenceLook();
    EXPECT_NE(C_GetSessionInfo(session, &info), CKR_OK);
    CK_SESSION_HANDLE again = Open();
    ASSERT_EQ(C_GetSessionInfo(again, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(Find(again).size(), 2u);
    CK_SLOT_ID changed = 0;
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &changed, nullptr), CKR_OK);
    EXPECT_EQ(changed, kSlot);
}

// Entries of every shape the file allows, written with the PSE functions: a
// one-byte key-usage identifier (its label is the usage's name), a key without
// a certificate, a bare public key in the certificate's place, and a one-byte
// identifier that names no usage (an empty label).
TEST_F(PseTokenTest, EntriesOfEveryShape)
{
    KeyTemplate source(suite::test::FixturePath("p12/rsa_key.der"), {});
    std::vector<DerSlot> info(derStructSize(DER_T_PRIVATE_KEY_INFO) / sizeof(DerSlot) + 8);
    ASSERT_GT(derDecodeStruct(info.data(), info.size() * sizeof(DerSlot), DER_T_PRIVATE_KEY_INFO, source.file.data(),
                              source.file.size()),
              0);
    const DerSlot key = reinterpret_cast<const DerPrivateKeyInfo*>(info.data())->privateKey;
    DerRsaPublicKey publicKey{source.key.modulus, source.key.publicExponent};
    Bytes bare(
        static_cast<std::size_t>(derEncodeStruct(nullptr, 0, &publicKey, sizeof publicKey, DER_T_RSA_PUBLIC_KEY)));
    ASSERT_GT(derEncodeStruct(bare.data(), bare.size(), &publicKey, sizeof publicKey, DER_T_RSA_PUBLIC_KEY), 0);
    const Bytes certificate = ReadFile(suite::test::FixturePath("p12/rsa_cert.der"));
    path = dir + "/shapes.pse";
    PseContext* file = nullptr;
    const Bytes usage = {0x80}, keyOnly = {'k', 'o'}, bareId = {'b'}, noUsage = {0x03};
    ASSERT_EQ(pseAdd(&file, certificate.data(), certificate.size(), key.ptr, key.len, usage.data(), 1, path.c_str()),
              CKR_OK);
    ASSERT_EQ(pseAdd(&file, nullptr, 0, key.ptr, key.len, keyOnly.data(), 2, path.c_str()), CKR_OK);
    ASSERT_EQ(pseAdd(&file, bare.data(), bare.size(), key.ptr, key.len, bareId.data(), 1, path.c_str()), CKR_OK);
    ASSERT_EQ(pseAdd(&file, nullptr, 0, key.ptr, key.len, noUsage.data(), 1, path.c_str()), CKR_OK);
    ASSERT_EQ(pseSetPIN(file, kPin, path.c_str()), CKR_OK);
    pseFree(file);

    CK_SESSION_HANDLE session = Open();
    // Before the login only what the public part holds: the certificate with
    // its key, and the bare key.
    EXPECT_EQ(Find(session).size(), 3u);
    const CK_OBJECT_HANDLE signing = ById(session, CKO_CERTIFICATE, usage);
    ASSERT_NE(signing, 0u);
    EXPECT_EQ(Text(Attribute(session, signing, CKA_LABEL)), "Digital Signature");
    const CK_OBJECT_HANDLE barePublic = ById(session, CKO_PUBLIC_KEY, bareId);
    ASSERT_NE(barePublic, 0u);
    const Bytes modulus = Attribute(session, barePublic, CKA_MODULUS);
    EXPECT_EQ(modulus, Attribute(session, ById(session, CKO_PUBLIC_KEY, usage), CKA_MODULUS));

    ASSERT_EQ(Login(session), CKR_OK);
    EXPECT_EQ(Find(session).size(), 9u);
    for (const Bytes& id : {usage, keyOnly, bareId, noUsage}) {
        SCOPED_TRACE(static_cast<int>(id[0]));
        const CK_OBJECT_HANDLE privateKey = ById(session, CKO_PRIVATE_KEY, id);
        const CK_OBJECT_HANDLE publicKey = ById(session, CKO_PUBLIC_KEY, id);
        ASSERT_NE(privateKey, 0u);
        EXPECT_EQ(Attribute(session, publicKey, CKA_MODULUS), modulus);
        EXPECT_EQ(Verify(session, publicKey, "x", Sign(session, privateKey, "x")), CKR_OK);
    }
    EXPECT_EQ(Attribute(session, ById(session, CKO_PRIVATE_KEY, noUsage), CKA_LABEL), Bytes{});
    EXPECT_EQ(Attribute(session, ById(session, CKO_PRIVATE_KEY, keyOnly), CKA_LABEL), keyOnly);
}
