// The provider over PKCS #12 tokens of the suite's own library, through advapi32 and
// crypt32 as Windows programs use it, checked against the Microsoft Enhanced provider:
// container names, keys from certificates, public-key blobs, hashes, signatures in
// both directions, session keys and a certificate of the user's MY store.
#include "CspClient.h"

#include "pkcs11.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using namespace csptest;

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string Fixture(const char* name) { return WinPath(std::string(CSP_FIXTURES) + "/" + name); }

std::vector<uint8_t> FixtureBytes(const char* name) { return Bytes(ReadFile(Fixture(name))); }

std::string TokenFolder() { return WinPath(std::string(SUITE_TEST_TMP_DIR) + "/csp_p12"); }

// Each token file is a copy of the test's own.
std::string CopyToken(const char* fixture, const char* name)
{
    std::string to = TokenFolder() + "\\" + name;
    // FALSE lets the copy replace a file left by an earlier run, so changes made to a token then
    // do not carry over.
    CopyFileA(Fixture(fixture).c_str(), to.c_str(), FALSE);
    return to;
}

std::string Configuration()
{
    // The folder has to exist before CopyToken runs inside the expression below, because CopyFileA
    // creates no directories. The section numbers 100 and 101 are the slot IDs that the tests pass
    // to KeyContainerName and SlotDescription.
    CreateDirectoryA(TokenFolder().c_str(), nullptr);
    return "[Slot100]\r\nSetting=" + CopyToken("exchange.p12", "exchange.p12") +
           "\r\nDescription=Exchange\r\n[Slot101]\r\nSetting=" + CopyToken("signature.p12", "signature.p12") +
           "\r\nDescription=Signer\r\n[CSP]\r\n";
}

// The slot description as the library gives it, trailing blanks removed.
std::string SlotDescription(CK_SLOT_ID slot)
{
    // Asks the library directly instead of going through the provider, with its own load,
    // C_Initialize, C_Finalize and unload. The tests call it before they acquire a context, so
    // this start and stop does not fall into the life of one.
    HMODULE lib = LoadLibraryA(HARNIC_DLL);
    auto getList =
        reinterpret_cast<CK_C_GetFunctionList>(reinterpret_cast<void*>(GetProcAddress(lib, "C_GetFunctionList")));
    CK_FUNCTION_LIST_PTR f = nullptr;
    getList(&f);
    f->C_Initialize(nullptr);
    CK_SLOT_INFO info;
    std::string desc;
    // slotDescription is a field of 64 characters padded with blanks and has no terminating null,
    // so the length is given here and the padding cut off below. If the call fails the result is
    // an empty string.
    if (f->C_GetSlotInfo(slot, &info) == CKR_OK)
        desc.assign(reinterpret_cast<char*>(info.slotDescription), 64);
    f->C_Finalize(nullptr);
    FreeLibrary(lib);
    while (!desc.empty() && desc.back() == ' ')
        desc.pop_back();
    return desc;
}

// The public key of a certificate in the Microsoft provider.
HCRYPTKEY CertificateKey(HCRYPTPROV ms, const std::vector<uint8_t>& der)
{
    // The key handle is independent of the certificate context, which can be freed at once. The
    // caller owns the key and destroys it before releasing ms. The result is 0 if the import
    // fails.
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    HCRYPTKEY key = 0;
    CryptImportPublicKeyInfo(ms, X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, &key);
    CertFreeCertificateContext(cert);
    return key;
}

// Reads the value in one call: 36 bytes is enough for SHA-1 (20), MD5 (16) and the SSL3 pair (36).
// Reading the value finishes the hash, so no more data can be added to it afterwards. An empty
// vector means failure.
std::vector<uint8_t> HashValue(HCRYPTHASH h)
{
    std::vector<uint8_t> v(36);
    DWORD len = static_cast<DWORD>(v.size());
    if (!CryptGetHashParam(h, HP_HASHVAL, v.data(), &len, 0))
        return {};
    v.resize(len);
    return v;
}

// Signs in two steps: the null buffer asks for the length, then the second call makes the
// signature. With the 1024-bit keys used here that is 128 bytes. Failure of either step gives an
// empty vector, so callers check the size.
std::vector<uint8_t> Sign(HCRYPTHASH h, DWORD spec)
{
    DWORD len = 0;
    if (!CryptSignHashA(h, spec, nullptr, 0, nullptr, &len))
        return {};
    std::vector<uint8_t> sig(len);
    if (!CryptSignHashA(h, spec, nullptr, 0, sig.data(), &len))
        return {};
    sig.resize(len);
    return sig;
}

class P12 : public ::testing::Test {
protected:
    // The Rig is made once and shared by the tests of the suite, along with the configuration and
    // the token files. A test that changes them has to put them back.
    static void SetUpTestSuite() { static Rig rig("p12", HARNIC_DLL, Configuration()); }
    std::vector<uint8_t> exchangeCert = FixtureBytes("exchange.der");
    std::vector<uint8_t> signatureCert = FixtureBytes("signature.der");
};

// Acquires the same slot under five names. The last one gives just "Exch", the first four letters
// of the description "Exchange", followed by a further part, and still has to reach slot 100.
TEST_F(P12, ContainerNameFormsResolveToTheirSlots)
{
    std::string exchangeName = KeyContainerName(exchangeCert, 100);
    std::string reader = "\\\\.\\" + SlotDescription(100) + "\\";
    for (const std::string& name :
         {std::string("Slot100"), exchangeName, reader, std::string("\\Exchange"), std::string("\\Exch\\key")}) {
        HCRYPTPROV h = csptest::Acquire(name.c_str(), CRYPT_SILENT);
        ASSERT_NE(h, 0u) << name << " " << std::hex << GetLastError();
        char got[128];
        DWORD len = sizeof got;
        ASSERT_TRUE(CryptGetProvParam(h, PP_CONTAINER, reinterpret_cast<BYTE*>(got), &len, 0));
        // PP_CONTAINER gives back the name as the caller wrote it, not one common form for the
        // slot.
        EXPECT_EQ(std::string(got), name);
        // Every form reaches the exchange token: its key is there.
        HCRYPTKEY key = 0;
        EXPECT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &key)) << name << " " << std::hex << GetLastError();
        if (key)
            CryptDestroyKey(key);
        CryptReleaseContext(h, 0);
    }
    // Two kinds of failure: a name that leads to a slot number that is not there fails with
    // NTE_BAD_KEYSET, while a name that leads to no slot gives NTE_SILENT_CONTEXT, as a silent
    // context cannot ask the user.
    struct Failing {
        const char* name;
        DWORD flags;
        DWORD error;
    } failing[] = {
        {"Slot7", 0, DWORD(NTE_BAD_KEYSET)},               // no slot 7: the session open fails
        {"ab)", 0, DWORD(NTE_BAD_KEYSET)},                 // slot 0, which does not exist
        {"abcd", CRYPT_SILENT, DWORD(NTE_SILENT_CONTEXT)}, // resolves to nothing
        {"no such key id", CRYPT_SILENT, DWORD(NTE_SILENT_CONTEXT)},
        {"\\\\.\\No such reader\\", CRYPT_SILENT, DWORD(NTE_SILENT_CONTEXT)},
    };
    for (const Failing& f : failing) {
        // Cleared first, so that the error checked below can only come from this acquire and not
        // from the previous pass.
        SetLastError(0);
        EXPECT_EQ(csptest::Acquire(f.name, f.flags), 0u) << f.name;
        EXPECT_EQ(GetLastError(), f.error) << f.name;
    }
}

TEST_F(P12, NewLabelMakesASoftwareTokenSlotAndUnsafeLabelsWriteNothing)
{
    std::string ini = ConfigurationFolder("p12") + "\\velquist.ini";
    std::string before = ReadFile(ini);
    // The label ends up both in a file path and in the configuration text. These hold what would
    // change the meaning of either: a parent folder, a slash, a colon, a line break and a closing
    // section bracket.
    for (const char* name : {"\\..\\evil", "\\a..b", "\\x/y.p12", "\\c:stream", "\\line\nbreak", "\\sec]tion"}) {
        EXPECT_EQ(csptest::Acquire(name, CRYPT_SILENT), 0u) << name;
        EXPECT_EQ(GetLastError(), DWORD(NTE_SILENT_CONTEXT)) << name;
    }
    // Comparing the whole text shows that none of the refused names left even a partial section
    // behind.
    EXPECT_EQ(ReadFile(ini), before);

    // A label no token has: [Slot102] names a file two levels above the configuration.
    HCRYPTPROV h = csptest::Acquire("\\Fresh Label", CRYPT_SILENT);
    // Saved at once, because the calls that follow may change the last error. Whether the acquire
    // succeeds is not checked: the test is about the new section, and the error is printed if that
    // is wrong.
    DWORD error = GetLastError();
    if (h)
        CryptReleaseContext(h, 0);
    char setting[MAX_PATH] = {}, description[64] = {};
    GetPrivateProfileStringA("Slot102", "Setting", "", setting, sizeof setting, ini.c_str());
    GetPrivateProfileStringA("Slot102", "Description", "", description, sizeof description, ini.c_str());
    std::string top = WinPath(std::string(SUITE_TEST_TMP_DIR) + "/csp_p12");
    EXPECT_EQ(std::string(setting), top + "\\Certs\\Fresh Label.p12") << std::hex << error;
    EXPECT_EQ(std::string(description), "Fresh Label");
    // The configuration was replaced whole, the old slots kept.
    GetPrivateProfileStringA("Slot100", "Description", "", description, sizeof description, ini.c_str());
    EXPECT_EQ(std::string(description), "Exchange");
    // A null key name deletes the whole section, so the following tests find just slots 100 and
    // 101 again.
    WritePrivateProfileStringA("Slot102", nullptr, nullptr, ini.c_str());
}

TEST_F(P12, PublicKeyBlobEqualsTheMicrosoftProvidersBlobOfTheCertificate)
{
    HCRYPTPROV h = csptest::Acquire(KeyContainerName(exchangeCert, 100).c_str(), CRYPT_SILENT);
    ASSERT_NE(h, 0u) << std::hex << GetLastError();
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &key)) << std::hex << GetLastError();
    DWORD len = 0;
    ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &len));
    // 148 bytes are the 8-byte BLOBHEADER, the 12-byte RSAPUBKEY and the 128-byte modulus of a
    // 1024-bit key.
    EXPECT_EQ(len, 148u);
    std::vector<uint8_t> blob(len);
    ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &len));
    // The two headers, with numbers least significant byte first: 00a40000 is CALG_RSA_KEYX
    // (0xa400), 52534131 is "RSA1", 00040000 is 1024 bits and 01000100 is the exponent 65537.
    EXPECT_EQ(Hex(blob.data(), 20), "0602000000a400005253413100040000"
                                    "01000100");
    // 100 bytes cannot hold the 148 of the blob, so the call has to fail instead of writing a part
    // of it.
    DWORD small = 100;
    EXPECT_FALSE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &small));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));

    HCRYPTPROV ms = AcquireMicrosoft();
    HCRYPTKEY msKey = CertificateKey(ms, exchangeCert);
    std::vector<uint8_t> msBlob(148);
    DWORD msLen = 148;
    ASSERT_TRUE(CryptExportKey(msKey, 0, PUBLICKEYBLOB, 0, msBlob.data(), &msLen));
    // Compares the modulus as well, which the check of the first 20 bytes leaves out. Equal blobs
    // mean that the token's key and the certificate's key are the same.
    EXPECT_EQ(Hex(blob), Hex(msBlob));

    DWORD alg = 0, algLen = 4;
    EXPECT_TRUE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &algLen, 0));
    EXPECT_EQ(alg, DWORD(CALG_RSA_KEYX));
    // KP_CERTIFICATE gives the token's certificate.
    DWORD certLen = 0;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &certLen, 0)) << std::hex << GetLastError();
    std::vector<uint8_t> cert(certLen);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, cert.data(), &certLen, 0));
    EXPECT_EQ(cert, exchangeCert);
    // A certificate whose length the provider cannot read is refused before any login.
    const BYTE indefinite[] = {0x30, 0x80, 0x30, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00};
    // CryptSetKeyParam passes no length, so the provider has to take it from the DER header. The
    // second byte, 0x80, is the indefinite form, which states no byte count.
    EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, indefinite, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    HCRYPTKEY gen = 0;
    // The call fails on its flags, so no key pair is added to the token that the other tests
    // share.
    EXPECT_FALSE(CryptGenKey(h, AT_SIGNATURE, CRYPT_EXPORTABLE, &gen));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_FLAGS));
    HCRYPTKEY none = 0;
    // 7 is neither AT_KEYEXCHANGE (1) nor AT_SIGNATURE (2). An unknown key spec gives NTE_BAD_KEY,
    // unlike a valid spec for which the container has no key.
    EXPECT_FALSE(CryptGetUserKey(h, 7, &none));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEY));

    CryptDestroyKey(msKey);
    CryptReleaseContext(ms, 0);
    CryptDestroyKey(key);
    CryptReleaseContext(h, 0);
}

TEST_F(P12, HashesEqualKnownAnswersAndTheMicrosoftProvider)
{
    HCRYPTPROV h = csptest::Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    HCRYPTPROV ms = AcquireMicrosoft();
    ASSERT_NE(h, 0u);
    // The answers are the published digests of "abc". Our hash gets the text as "ab" and "c", the
    // Microsoft one in a single piece, so the test also shows that the split makes no difference.
    struct Case {
        ALG_ID alg;
        const char* answer;
    } cases[] = {{CALG_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
                 {CALG_MD5, "900150983cd24fb0d6963f7d28e17f72"}};
    for (const Case& c : cases) {
        HCRYPTHASH ours = 0, theirs = 0;
        ASSERT_TRUE(CryptCreateHash(h, c.alg, 0, 0, &ours)) << std::hex << GetLastError();
        ASSERT_TRUE(CryptHashData(ours, reinterpret_cast<const BYTE*>("ab"), 2, 0));
        ASSERT_TRUE(CryptHashData(ours, reinterpret_cast<const BYTE*>("c"), 1, 0));
        ASSERT_TRUE(CryptCreateHash(ms, c.alg, 0, 0, &theirs));
        ASSERT_TRUE(CryptHashData(theirs, reinterpret_cast<const BYTE*>("abc"), 3, 0));
        std::vector<uint8_t> value = HashValue(ours);
        EXPECT_EQ(Hex(value), c.answer);
        EXPECT_EQ(Hex(HashValue(ours)), c.answer); // finished once, read twice
        EXPECT_EQ(value, HashValue(theirs));
        DWORD size = 0, len = 4;
        // len is 4 for both reads: the size and the algorithm are each one DWORD, and the first
        // call leaves the length at 4 for the second.
        EXPECT_TRUE(CryptGetHashParam(ours, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &len, 0));
        EXPECT_EQ(size, value.size());
        DWORD alg = 0;
        EXPECT_TRUE(CryptGetHashParam(ours, HP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0));
        EXPECT_EQ(alg, DWORD(c.alg));
        EXPECT_TRUE(CryptDestroyHash(ours));
        CryptDestroyHash(theirs);
    }
    // CALG_SSL3_SHAMD5 hashes nothing itself: the application sets the finished value, MD5 (16)
    // and SHA-1 (20) together. The size is therefore known from the start, while adding data, or
    // reading the value before it has been set, is a wrong state.
    HCRYPTHASH ssl = 0;
    ASSERT_TRUE(CryptCreateHash(h, CALG_SSL3_SHAMD5, 0, 0, &ssl));
    DWORD size = 0, len = 4;
    EXPECT_TRUE(CryptGetHashParam(ssl, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &len, 0));
    EXPECT_EQ(size, 36u);
    EXPECT_FALSE(CryptHashData(ssl, reinterpret_cast<const BYTE*>("x"), 1, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_HASH_STATE));
    BYTE value[36];
    len = sizeof value;
    EXPECT_FALSE(CryptGetHashParam(ssl, HP_HASHVAL, value, &len, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_HASH_STATE));
    CryptDestroyHash(ssl);
    HCRYPTHASH md2 = 0;
    EXPECT_FALSE(CryptCreateHash(h, CALG_MD2, 0, 0, &md2));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_ALGID));

    // Handles of no hash object: NTE_BAD_HASH, and the mapped NTE_BAD_KEY from hashing.
    HCRYPTPROV own = 0;
    // The provider's exports are called directly, so that the made-up handles reach it and are not
    // judged by advapi32 first. The context in own is the provider's own handle and goes back
    // through CPReleaseContext, not CryptReleaseContext.
    const Exports& x = Direct();
    ASSERT_TRUE(x.CPAcquireContext(&own, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
    for (HCRYPTHASH bad : {HCRYPTHASH(0x7777), HCRYPTHASH(0)}) {
        EXPECT_FALSE(x.CPGetHashParam(own, bad, HP_HASHVAL, value, &len, 0));
        EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_HASH));
        EXPECT_FALSE(x.CPSetHashParam(own, bad, HP_HASHVAL, value, 0));
        EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_HASH));
        EXPECT_FALSE(x.CPDestroyHash(own, bad));
        EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_HASH));
        EXPECT_FALSE(x.CPHashData(own, bad, value, 1, 0));
        EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEY));
    }
    x.CPReleaseContext(own, 0);
    CryptReleaseContext(ms, 0);
    CryptReleaseContext(h, 0);
}

// Signs with the token and verifies with the key from the certificate in the other provider, so an
// error in the hash prefix, the padding or the byte order shows up. Slot 101 is reached both by
// container name and by reader name.
TEST_F(P12, SignaturesOfTheTokenVerifyInTheMicrosoftProvider)
{
    struct Case {
        std::string container;
        DWORD spec;
        DWORD pinParam;
        const std::vector<uint8_t>* cert;
    } cases[] = {
        {KeyContainerName(exchangeCert, 100), AT_KEYEXCHANGE, PP_KEYEXCHANGE_PIN, &exchangeCert},
        {KeyContainerName(signatureCert, 101), AT_SIGNATURE, PP_SIGNATURE_PIN, &signatureCert},
        {"\\\\.\\" + SlotDescription(101) + "\\", AT_SIGNATURE, PP_SIGNATURE_PIN, &signatureCert},
    };
    HCRYPTPROV ms = AcquireMicrosoft();
    // Each pass clears the PIN before it expects the silent failure. A PIN outlasts the context it
    // was set through, so without this the 1234 from the second case would still serve the third,
    // which uses the same parameter.
    for (const Case& c : cases) {
        HCRYPTPROV h = csptest::Acquire(c.container.c_str(), CRYPT_SILENT);
        ASSERT_NE(h, 0u) << c.container << std::hex << GetLastError();
        HCRYPTKEY msKey = CertificateKey(ms, *c.cert);
        // A silent context without a PIN cannot log in; the length needs no login.
        ASSERT_TRUE(CryptSetProvParam(h, c.pinParam, nullptr, 0));
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(h, CALG_SHA1, 0, 0, &hash));
        ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("signed text"), 11, 0));
        DWORD len = 0;
        EXPECT_TRUE(CryptSignHashA(hash, c.spec, nullptr, 0, nullptr, &len)) << std::hex << GetLastError();
        EXPECT_EQ(len, 128u);
        // The length call succeeded without a PIN; with a buffer the token has to sign, which
        // needs the login. The failed hash is dropped and a new one made for the signatures below.
        std::vector<uint8_t> sig(len);
        EXPECT_FALSE(CryptSignHashA(hash, c.spec, nullptr, 0, sig.data(), &len));
        EXPECT_EQ(GetLastError(), DWORD(NTE_SILENT_CONTEXT));
        CryptDestroyHash(hash);
        ASSERT_TRUE(CryptSetProvParam(h, c.pinParam, reinterpret_cast<const BYTE*>("1234"), 0));
        for (ALG_ID alg : {CALG_SHA1, CALG_MD5}) {
            HCRYPTHASH check = 0;
            ASSERT_TRUE(CryptCreateHash(h, alg, 0, 0, &hash));
            ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("signed text"), 11, 0));
            sig = Sign(hash, c.spec);
            ASSERT_EQ(sig.size(), 128u) << std::hex << GetLastError();
            ASSERT_TRUE(CryptCreateHash(ms, alg, 0, 0, &check));
            ASSERT_TRUE(CryptHashData(check, reinterpret_cast<const BYTE*>("signed text"), 11, 0));
            EXPECT_TRUE(CryptVerifySignatureA(check, sig.data(), 128, msKey, nullptr, 0)) << std::hex << GetLastError();
            CryptDestroyHash(check);
            CryptDestroyHash(hash);
        }
        CryptDestroyKey(msKey);
        CryptReleaseContext(h, 0);
    }
    // A wrong PIN set by the application fails the signature with NTE_PERM.
    HCRYPTPROV h = csptest::Acquire(KeyContainerName(signatureCert, 101).c_str(), CRYPT_SILENT);
    // This also replaces the correct PIN that the cases above left behind, which would otherwise
    // let the signature succeed.
    ASSERT_TRUE(CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("9999"), 0));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(h, CALG_SHA1, 0, 0, &hash));
    CryptHashData(hash, reinterpret_cast<const BYTE*>("x"), 1, 0);
    BYTE sig[128];
    DWORD len = sizeof sig;
    EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &len));
    EXPECT_EQ(GetLastError(), DWORD(NTE_PERM));
    // Puts the right PIN back, so that the wrong one does not remain for contexts acquired later.
    CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("1234"), 0);
    CryptDestroyHash(hash);
    CryptReleaseContext(h, 0);
    CryptReleaseContext(ms, 0);
}

TEST_F(P12, SignatureOfTheMicrosoftProviderVerifiesThroughTheProvider)
{
    HCRYPTPROV ms = AcquireMicrosoft();
    HCRYPTKEY msKey = 0;
    // The upper 16 bits of the flags give the key size in bits: 1024 << 16 asks for a 1024-bit
    // key, hence the 128-byte signature below.
    ASSERT_TRUE(CryptGenKey(ms, AT_SIGNATURE, (1024u << 16), &msKey));
    HCRYPTHASH msHash = 0;
    ASSERT_TRUE(CryptCreateHash(ms, CALG_SHA1, 0, 0, &msHash));
    ASSERT_TRUE(CryptHashData(msHash, reinterpret_cast<const BYTE*>("from rsaenh"), 11, 0));
    std::vector<uint8_t> sig = Sign(msHash, AT_SIGNATURE);
    ASSERT_EQ(sig.size(), 128u);
    DWORD len = 0;
    ASSERT_TRUE(CryptExportKey(msKey, 0, PUBLICKEYBLOB, 0, nullptr, &len));
    std::vector<uint8_t> blob(len);
    ASSERT_TRUE(CryptExportKey(msKey, 0, PUBLICKEYBLOB, 0, blob.data(), &len));
    // Kept to show that the import does not alter the caller's buffer, and as the sound blob from
    // which the damaged ones are made further down.
    std::vector<uint8_t> blobCopy = blob;

    HCRYPTPROV h = csptest::Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    HCRYPTKEY pub = 0;
    ASSERT_TRUE(CryptImportKey(h, blob.data(), len, 0, 0, &pub)) << std::hex << GetLastError();
    EXPECT_EQ(blob, blobCopy); // the caller's blob is left as it was
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(h, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("from rsaenh"), 11, 0));
    std::vector<uint8_t> sigCopy = sig;
    EXPECT_TRUE(CryptVerifySignatureA(hash, sig.data(), 128, pub, nullptr, 0)) << std::hex << GetLastError();
    EXPECT_EQ(sig, sigCopy);
    // One flipped bit must be enough to fail. The same hash object is used again, so verifying
    // must not use up its value.
    sig[5] ^= 1;
    EXPECT_FALSE(CryptVerifySignatureA(hash, sig.data(), 128, pub, nullptr, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_SIGNATURE));
    // The imported blob is exported again unchanged.
    std::vector<uint8_t> again(len);
    // len still holds the blob's size from the export above, so the buffer fits exactly.
    ASSERT_TRUE(CryptExportKey(pub, 0, PUBLICKEYBLOB, 0, again.data(), &len)) << std::hex << GetLastError();
    EXPECT_EQ(Hex(again), Hex(blobCopy));
    // Blob checks.
    std::vector<uint8_t> bad = blobCopy;
    // Byte 1 is the version in the BLOBHEADER, which is 2 in a correct blob.
    bad[1] = 3;
    HCRYPTKEY none = 0;
    EXPECT_FALSE(CryptImportKey(h, bad.data(), len, 0, 0, &none));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_VER));
    bad = blobCopy;
    // Byte 8 is the first one after the BLOBHEADER, the "R" of "RSA1".
    bad[8] = 'X';
    EXPECT_FALSE(CryptImportKey(h, bad.data(), len, 0, 0, &none));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_TYPE));
    // The headers are whole here, but 100 bytes leave 80 for a modulus of 128. The blob has to be
    // refused by its length before anything past the end is read.
    EXPECT_FALSE(CryptImportKey(h, blobCopy.data(), 100, 0, 0, &none));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_TYPE));
    EXPECT_TRUE(CryptDestroyKey(pub));
    CryptDestroyHash(hash);
    CryptReleaseContext(h, 0);
    CryptDestroyHash(msHash);
    CryptDestroyKey(msKey);
    CryptReleaseContext(ms, 0);
}

} // namespace

namespace {

TEST_F(P12, SessionKeyWrappedByTheMicrosoftProviderIsUnwrappedByTheToken)
{
    HCRYPTPROV h = csptest::Acquire(KeyContainerName(exchangeCert, 100).c_str(), CRYPT_SILENT);
    ASSERT_NE(h, 0u);
    // Unwrapping uses the private exchange key, so the token needs a login, and the silent context
    // cannot ask for the PIN.
    ASSERT_TRUE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
    HCRYPTKEY ours = 0;
    ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &ours));
    std::vector<uint8_t> blob(148);
    DWORD len = 148;
    ASSERT_TRUE(CryptExportKey(ours, 0, PUBLICKEYBLOB, 0, blob.data(), &len));

    // The Microsoft provider wraps a 3DES key for our exchange key and encrypts with it.
    HCRYPTPROV ms = AcquireMicrosoft();
    HCRYPTKEY wrapKey = 0, session = 0;
    ASSERT_TRUE(CryptImportKey(ms, blob.data(), len, 0, 0, &wrapKey));
    ASSERT_TRUE(CryptGenKey(ms, CALG_3DES, CRYPT_EXPORTABLE, &session));
    DWORD simpleLen = 0;
    ASSERT_TRUE(CryptExportKey(session, wrapKey, SIMPLEBLOB, 0, nullptr, &simpleLen));
    std::vector<uint8_t> simple(simpleLen);
    ASSERT_TRUE(CryptExportKey(session, wrapKey, SIMPLEBLOB, 0, simple.data(), &simpleLen));
    const char plain[] = "text for the session key";
    std::vector<uint8_t> data(plain, plain + sizeof plain);
    // The length is taken before the buffer grows. It is 25, the 24 characters and the null;
    // padding to the 8-byte blocks of 3DES makes 32 of it, which fits in the 64 bytes.
    DWORD dataLen = static_cast<DWORD>(data.size());
    data.resize(64);
    ASSERT_TRUE(CryptEncrypt(session, 0, TRUE, 0, data.data(), &dataLen, static_cast<DWORD>(data.size())));

    HCRYPTKEY imported = 0;
    // The exchange key is passed as the key that unwraps the blob. The result is a session key of
    // its own, which has to be destroyed separately.
    ASSERT_TRUE(CryptImportKey(h, simple.data(), simpleLen, ours, 0, &imported)) << std::hex << GetLastError();
    ASSERT_TRUE(CryptDecrypt(imported, 0, TRUE, 0, data.data(), &dataLen)) << std::hex << GetLastError();
    // dataLen went in as the 32 encrypted bytes and must come back as 25, so the comparison covers
    // the removal of the padding too.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data()), dataLen), std::string(plain, sizeof plain));
    DWORD alg = 0, algLen = 4;
    EXPECT_TRUE(CryptGetKeyParam(imported, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &algLen, 0));
    EXPECT_EQ(alg, DWORD(CALG_3DES));
    EXPECT_TRUE(CryptDestroyKey(imported));

    // Blobs the provider refuses.
    std::vector<uint8_t> bad = simple;
    ALG_ID sign = CALG_RSA_SIGN;
    // In a SIMPLEBLOB the algorithm of the wrapping key follows the 8-byte BLOBHEADER.
    // CALG_RSA_SIGN in its place says that a signature key wrapped the session key.
    std::memcpy(bad.data() + 8, &sign, 4);
    HCRYPTKEY none = 0;
    EXPECT_FALSE(CryptImportKey(h, bad.data(), simpleLen, ours, 0, &none));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_ALGID));
    bad = simple;
    ALG_ID rc5 = 0x660D;
    // Offset 4 is the algorithm of the session key itself, in the BLOBHEADER. The rest of the blob
    // stays valid, so the refusal comes from this field.
    std::memcpy(bad.data() + 4, &rc5, 4);
    EXPECT_FALSE(CryptImportKey(h, bad.data(), simpleLen, ours, 0, &none));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_TYPE));
    // A token key does not decrypt.
    BYTE buf[16] = {};
    DWORD bufLen = 16;
    EXPECT_FALSE(CryptDecrypt(ours, 0, TRUE, 0, buf, &bufLen));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CALL_NOT_IMPLEMENTED));

    CryptDestroyKey(session);
    CryptDestroyKey(wrapKey);
    CryptReleaseContext(ms, 0);
    CryptDestroyKey(ours);
    CryptReleaseContext(h, 0);
}

// A Windows program finds the key of a certificate in the user's MY store through the
// certificate's key-provider property, as the certificate mover publishes it.
TEST_F(P12, CertificateInTheUsersStoreGivesAKeyThatSigns)
{
    std::wstring container;
    // Widening one char at a time is right for ASCII text, which the names used here have to be.
    for (char c : KeyContainerName(signatureCert, 101))
        container += wchar_t(c);
    std::wstring provider;
    for (const char* p = kProvider; *p; ++p)
        provider += wchar_t(*p);
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY");
    ASSERT_NE(my, nullptr);
    PCCERT_CONTEXT added = nullptr;
    // Replacing an existing entry also drops its old properties, so a key-provider property from
    // an interrupted run cannot stay in force.
    ASSERT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, signatureCert.data(),
                                                 static_cast<DWORD>(signatureCert.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, &added));
    CRYPT_KEY_PROV_INFO info = {};
    // The casts are needed because the structure's fields are not const. Both strings have to live
    // until the property has been set.
    info.pwszContainerName = const_cast<wchar_t*>(container.c_str());
    info.pwszProvName = const_cast<wchar_t*>(provider.c_str());
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    CertFreeCertificateContext(added);
    CertCloseStore(my, 0);

    // Opened again and found by its hash (the prefix may hold entries of earlier runs).
    my = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY");
    BYTE thumb[20];
    DWORD thumbLen = sizeof thumb;
    ASSERT_TRUE(CryptHashCertificate(0, CALG_SHA1, 0, signatureCert.data(), static_cast<DWORD>(signatureCert.size()),
                                     thumb, &thumbLen));
    CRYPT_HASH_BLOB thumbBlob = {thumbLen, thumb};
    PCCERT_CONTEXT cert =
        CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &thumbBlob, nullptr);
    ASSERT_NE(cert, nullptr);
    HCRYPTPROV h = 0;
    DWORD spec = 0;
    BOOL mustFree = FALSE;
    // CryptoAPI reads the provider, container and key spec from the property set above and
    // acquires the context itself. mustFree tells whether the caller has to release that context.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &h, &spec, &mustFree))
        << std::hex << GetLastError();
    EXPECT_EQ(spec, DWORD(AT_SIGNATURE));
    // The property asks for no silent context, so the PIN is set before signing to keep the test
    // from depending on a prompt.
    ASSERT_TRUE(CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(h, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("mail"), 4, 0));
    std::vector<uint8_t> sig = Sign(hash, spec);
    ASSERT_EQ(sig.size(), 128u) << std::hex << GetLastError();
    CryptDestroyHash(hash);
    if (mustFree)
        CryptReleaseContext(h, 0);

    HCRYPTPROV ms = AcquireMicrosoft();
    HCRYPTKEY pub = 0;
    // The public key comes from the certificate found in the store, so a good signature proves
    // that the property led to the matching private key.
    ASSERT_TRUE(CryptImportPublicKeyInfo(ms, X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, &pub));
    HCRYPTHASH check = 0;
    ASSERT_TRUE(CryptCreateHash(ms, CALG_SHA1, 0, 0, &check));
    ASSERT_TRUE(CryptHashData(check, reinterpret_cast<const BYTE*>("mail"), 4, 0));
    EXPECT_TRUE(CryptVerifySignatureA(check, sig.data(), 128, pub, nullptr, 0)) << std::hex << GetLastError();
    CryptDestroyHash(check);
    CryptDestroyKey(pub);
    CryptReleaseContext(ms, 0);
    // Removes the test's entry from the user's store. The call also frees cert, so it comes after
    // the last use of cert->pCertInfo and no separate free follows.
    CertDeleteCertificateFromStore(cert);
    CertCloseStore(my, 0);
}

} // namespace
