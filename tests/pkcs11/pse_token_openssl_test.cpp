// The PSE file token against the openssl command: a SHA1_RSA_PKCS signature
// made with the file's key verifies with the certificate's public key, for
// the fixture's key and for a key the token generated into the file and read
// back by a new token.  Native only.
#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "PseTokenFixture.h"

using namespace psetest;

namespace {

std::string Shell(const std::string& command)
{
    std::string out;
    std::FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r");
    if (!p)
        return out;
    std::array<char, 512> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    pclose(p);
    return out;
}

} // namespace

TEST_F(PseTokenTest, OpensslVerifiesTheTokensSignature)
{
    CK_SESSION_HANDLE session = Open();
    ASSERT_EQ(Login(session), CKR_OK);
    const std::string data = "signed by the PSE token\n";
    WriteFile(dir + "/data.bin", Bytes(data.begin(), data.end()));
    WriteFile(dir + "/sig.bin", Sign(session, ById(session, CKO_PRIVATE_KEY, {0x01, 0x02}), data));
    const std::string certificate = suite::test::FixturePath("p12/rsa_cert.der");
    EXPECT_EQ(Shell("openssl x509 -inform DER -in " + certificate + " -pubkey -noout > " + dir +
                    "/pub.pem && openssl dgst -sha1 -verify " + dir + "/pub.pem -signature " + dir + "/sig.bin " + dir +
                    "/data.bin"),
              "Verified OK\n");
}

// A key pair generated on the token, read back from the file by a new token:
// its public key (as DER SubjectPublicKeyInfo from its components) verifies.
TEST_F(PseTokenTest, OpensslVerifiesAGeneratedKey)
{
    CK_SESSION_HANDLE session = Open();
    ASSERT_EQ(Login(session), CKR_OK);
    Bytes id = {0x33};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, 1},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                     {CKA_ID, id.data(), id.size()}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, 1}, {CKA_ID, id.data(), id.size()}};
    CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(C_GenerateKeyPair(session, &generate, publicTemplate, 4, privateTemplate, 2, &publicKey, &privateKey),
              CKR_OK);

    CK_SESSION_HANDLE other = Open(kSecondSlot);
    ASSERT_EQ(Login(other), CKR_OK);
    const std::string data = "generated, stored, read back\n";
    WriteFile(dir + "/data.bin", Bytes(data.begin(), data.end()));
    WriteFile(dir + "/sig.bin", Sign(other, ById(other, CKO_PRIVATE_KEY, id), data));
    const Bytes modulus = Attribute(other, ById(other, CKO_PUBLIC_KEY, id), CKA_MODULUS);
    ASSERT_EQ(modulus.size(), 256u);
    std::string hex;
    for (unsigned char b : modulus) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    // An ASN.1 description of the public key for openssl asn1parse -genconf.
    const std::string config = "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=BITWRAP,SEQUENCE:rsa\n"
                               "[alg]\noid=OID:rsaEncryption\nnull=NULL\n[rsa]\nn=INTEGER:0x" +
                               hex + "\ne=INTEGER:0x010001\n";
    WriteFile(dir + "/pub.cnf", Bytes(config.begin(), config.end()));
    EXPECT_EQ(Shell("openssl asn1parse -genconf " + dir + "/pub.cnf -out " + dir +
                    "/pub.der -noout && openssl dgst -sha1 -keyform DER -verify " + dir + "/pub.der -signature " + dir +
                    "/sig.bin " + dir + "/data.bin"),
              "Verified OK\n");
}
