// The token's loaders: certificates, RSA keys, data objects and secret keys
// from DER data, with the names, serial numbers, moduli and key-usage flags
// that the file tokens hand to their clients.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/PkcsObject.h"
#include "pkcs11.h"
#include "pkcs11/Token.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ReadFixture(const char* name)
{
    std::ifstream in(suite::test::FixturePath(std::string("p12/") + name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A DER element walker of its own, independent of the crypto library.
struct Tlv {
    const std::uint8_t* start;
    std::size_t header, length;
    const std::uint8_t* contents() const { return start + header; }
    std::size_t total() const { return header + length; }
    Bytes whole() const { return Bytes(start, start + total()); }
    Bytes body() const { return Bytes(contents(), contents() + length); }
};
Tlv ReadTlv(const std::uint8_t* p)
{
    std::size_t length = p[1], header = 2;
    if (length & 0x80) {
        const std::size_t n = length & 0x7F;
        length = 0;
        for (std::size_t i = 0; i < n; ++i)
            length = (length << 8) | p[2 + i];
        header += n;
    }
    return {p, header, length};
}
// The children of a constructed element.
std::vector<Tlv> Children(const Tlv& parent)
{
    std::vector<Tlv> out;
    for (const std::uint8_t* p = parent.contents(); p < parent.contents() + parent.length;) {
        out.push_back(ReadTlv(p));
        p += out.back().total();
    }
    return out;
}

Bytes Value(CPkcsObject& object, CK_ATTRIBUTE_TYPE type)
{
    CK_ULONG n = 0;
    if (object.GetValue(type, nullptr, &n) != CKR_OK)
        return Bytes{0xEE};
    Bytes out(n);
    object.GetValue(type, out.data(), &n);
    out.resize(n);
    return out;
}
bool Flag(CPkcsObject& object, CK_ATTRIBUTE_TYPE type) { return object.IsBool(type, CK_TRUE); }

// Minimal DER INTEGER of small value (for hand-made keys).
Bytes Der(std::uint8_t tag, const Bytes& contents)
{
    Bytes out{tag};
    if (contents.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(contents.size()));
    } else if (contents.size() < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(contents.size())});
    } else {
        out.insert(out.end(),
                   {0x82, static_cast<std::uint8_t>(contents.size() >> 8), static_cast<std::uint8_t>(contents.size())});
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A keyUsage extension with the given BIT STRING contents.
Bytes KeyUsageExtension(const Bytes& bits)
{
    return Der(0x30, Cat({Der(0x06, {0x55, 0x1D, 0x0F}), Der(0x01, {0xFF}), Der(0x04, Der(0x03, bits))}));
}

class TokenLoad : public ::testing::Test {
protected:
    CToken token;
    Bytes cert = ReadFixture("rsa_cert.der");
    Bytes key = ReadFixture("rsa_key.der"); // PKCS #8
    // The certificate's parts by the independent walker.
    std::vector<Tlv> tbs = Children(Children(ReadTlv(cert.data()))[0]);
    const Tlv& serial() { return tbs[1]; }
    const Tlv& issuer() { return tbs[3]; }
    const Tlv& subject() { return tbs[5]; }
    const Tlv& spki() { return tbs[6]; }
};

TEST_F(TokenLoad, CertificateKeepsValueNamesAndSerialAndLeadsToItsPublicKey)
{
    ASSERT_EQ(tbs[0].start[0], 0xA0); // a v3 certificate
    CertificateInfo record;
    auto object = token.LoadCertificate(record, cert.data(), cert.size());
    ASSERT_TRUE(object);
    EXPECT_EQ(Value(*object, CKA_VALUE), cert);
    EXPECT_EQ(Value(*object, CKA_SUBJECT), subject().whole());
    EXPECT_EQ(Value(*object, CKA_ISSUER), issuer().whole());
    EXPECT_EQ(Value(*object, CKA_SERIAL_NUMBER), serial().whole());
    EXPECT_TRUE(object->IsULong(CKA_CLASS, CKO_CERTIFICATE));
    EXPECT_TRUE(object->IsULong(CKA_CERTIFICATE_TYPE, CKC_X_509));
    EXPECT_TRUE(Flag(*object, CKA_TOKEN));

    // The certificate has no keyUsage extension: every public function.
    auto pub = token.LoadPublicKey(record, nullptr, 0);
    ASSERT_TRUE(pub);
    EXPECT_EQ(Value(*pub, CKA_SUBJECT), subject().whole());
    for (CK_ATTRIBUTE_TYPE t : {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP})
        EXPECT_TRUE(Flag(*pub, t)) << t;
    // The 2048-bit modulus is encoded with a leading 00 byte; the attribute has none.
    const Bytes modulus = Value(*pub, CKA_MODULUS);
    ASSERT_EQ(modulus.size(), 256u);
    EXPECT_NE(modulus[0], 0);
    CK_ULONG bits = 0;
    EXPECT_EQ(pub->GetULong(CKA_MODULUS_BITS, &bits), CKR_OK);
    EXPECT_EQ(bits, 2048u);

    // The private key with its certificate: same modulus, the certificate's subject.
    auto priv = token.LoadPrivateKey(cert.data(), cert.size(), key.data(), key.size());
    ASSERT_TRUE(priv);
    EXPECT_EQ(Value(*priv, CKA_MODULUS), modulus);
    EXPECT_EQ(Value(*priv, CKA_SUBJECT), subject().whole());
    EXPECT_EQ(Value(*priv, CKA_PUBLIC_EXPONENT), Value(*pub, CKA_PUBLIC_EXPONENT));
    for (CK_ATTRIBUTE_TYPE t : {CKA_SENSITIVE, CKA_PRIVATE, CKA_DECRYPT, CKA_SIGN, CKA_UNWRAP})
        EXPECT_TRUE(Flag(*priv, t)) << t;
    EXPECT_FALSE(Flag(*priv, CKA_EXTRACTABLE));
}

TEST_F(TokenLoad, PrivateKeyFromPkcs8AndPkcs1WithoutCertificate)
{
    // The PKCS #8 form and the RSAPrivateKey inside it load alike.
    const std::vector<Tlv> info = Children(ReadTlv(key.data()));
    const Bytes pkcs1 = info[2].body();
    const std::vector<Tlv> parts = Children(ReadTlv(pkcs1.data()));
    for (const Bytes* form : {static_cast<const Bytes*>(&key), &pkcs1}) {
        auto priv = token.LoadPrivateKey(nullptr, 0, form->data(), form->size());
        ASSERT_TRUE(priv);
        EXPECT_TRUE(Value(*priv, CKA_SUBJECT).empty());
        for (CK_ATTRIBUTE_TYPE t : {CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP})
            EXPECT_TRUE(Flag(*priv, t)) << t;
        EXPECT_EQ(Value(*priv, CKA_PRIVATE_EXPONENT), parts[3].body());
        EXPECT_EQ(Value(*priv, CKA_COEFFICIENT), parts[8].body());
        // The public key made from the private key.
        CertificateInfo none;
        auto pub = token.LoadPublicKey(none, form->data(), form->size());
        ASSERT_TRUE(pub);
        EXPECT_EQ(Value(*pub, CKA_MODULUS), Value(*priv, CKA_MODULUS));
    }
}

// BER lets a string come in segments (constructed form): the decoder joins
// them, and the keys read from the joined bytes come out as from the DER form
// (the joined bytes live as long as the values read from them).
TEST_F(TokenLoad, StringsInSegmentsLoadLikeTheirDerForm)
{
    // The PKCS #8 key with its OCTET STRING in two segments.
    const std::vector<Tlv> info = Children(ReadTlv(key.data()));
    const Bytes pkcs1 = info[2].body();
    const auto half = pkcs1.begin() + pkcs1.size() / 2;
    const Bytes octets = Der(0x24, Cat({Der(0x04, Bytes(pkcs1.begin(), half)), Der(0x04, Bytes(half, pkcs1.end()))}));
    const Bytes segmented = Der(0x30, Cat({info[0].whole(), info[1].whole(), octets}));
    auto derForm = token.LoadPrivateKey(nullptr, 0, key.data(), key.size());
    auto berForm = token.LoadPrivateKey(nullptr, 0, segmented.data(), segmented.size());
    ASSERT_TRUE(derForm);
    ASSERT_TRUE(berForm);
    for (CK_ATTRIBUTE_TYPE t :
         {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_COEFFICIENT})
        EXPECT_EQ(Value(*berForm, t), Value(*derForm, t)) << t;
    CertificateInfo none;
    auto pubFromKey = token.LoadPublicKey(none, segmented.data(), segmented.size());
    ASSERT_TRUE(pubFromKey);
    EXPECT_EQ(Value(*pubFromKey, CKA_MODULUS), Value(*derForm, CKA_MODULUS));

    // The certificate's public key with its BIT STRING in two segments (each
    // segment with its own unused-bits byte).
    const std::vector<Tlv> spkiParts = Children(spki());
    const Bytes bits = spkiParts[1].body(); // 00, then the RSAPublicKey
    const auto cut = bits.begin() + 40;
    const Bytes bitSegments =
        Der(0x23, Cat({Der(0x03, Bytes(bits.begin(), cut)), Der(0x03, Cat({{0x00}, Bytes(cut, bits.end())}))}));
    const Bytes spkiSegmented = Der(0x30, Cat({spkiParts[0].whole(), bitSegments}));
    CertificateInfo record;
    EXPECT_FALSE(token.LoadCertificate(record, spkiSegmented.data(), spkiSegmented.size()));
    auto pub = token.LoadPublicKey(record, nullptr, 0);
    ASSERT_TRUE(pub);
    EXPECT_EQ(Value(*pub, CKA_MODULUS), Value(*derForm, CKA_MODULUS));
    EXPECT_EQ(Value(*pub, CKA_PUBLIC_EXPONENT), Value(*derForm, CKA_PUBLIC_EXPONENT));

    // An INTEGER has the primitive form only: a modulus in segments is refused.
    const Bytes modulus = Der(0x22, Cat({Der(0x02, {0x00}), Der(0x02, {0xC5})}));
    const Bytes rsa =
        Der(0x30, Cat({Der(0x02, {0x00}), modulus, Der(0x02, {0x03}), Der(0x02, {0x01, 0x41}), Der(0x02, {0x0B}),
                       Der(0x02, {0x11}), Der(0x02, {0x07}), Der(0x02, {0x0D}), Der(0x02, {0x05})}));
    EXPECT_FALSE(token.LoadPrivateKey(nullptr, 0, rsa.data(), rsa.size()));
}

TEST_F(TokenLoad, BarePublicKeysGoThroughTheRecord)
{
    // A SubjectPublicKeyInfo handed to LoadCertificate: no object, the record kept.
    const Bytes bareSpki = spki().whole();
    CertificateInfo record;
    EXPECT_FALSE(token.LoadCertificate(record, bareSpki.data(), bareSpki.size()));
    ASSERT_EQ(record.subjectPublicKeyInfo.len, bareSpki.size());
    auto fromSpki = token.LoadPublicKey(record, nullptr, 0);
    ASSERT_TRUE(fromSpki);
    EXPECT_TRUE(Value(*fromSpki, CKA_SUBJECT).empty());

    // A bare RSAPublicKey only through the record's view.
    const Bytes rsaPublic = Children(spki())[1].body(); // BIT STRING contents
    const Bytes bare(rsaPublic.begin() + 1, rsaPublic.end());
    EXPECT_FALSE(token.LoadCertificate(record, bare.data(), bare.size()));
    record = CertificateInfo{};
    record.subjectPublicKeyInfo = DerSlot{bare.data(), static_cast<std::uint32_t>(bare.size())};
    auto fromBare = token.LoadPublicKey(record, nullptr, 0);
    ASSERT_TRUE(fromBare);
    EXPECT_EQ(Value(*fromBare, CKA_MODULUS), Value(*fromSpki, CKA_MODULUS));
    // The private-key loader has no such fallback.
    EXPECT_FALSE(token.LoadPrivateKey(bare.data(), bare.size(), nullptr, 0));
}

TEST_F(TokenLoad, KeyUsageGrantsTheKeyFunctions)
{
    struct Case {
        Bytes bits; // BIT STRING contents: unused-bit count, usage bytes
        bool sign, encrypt, wrap;
    } cases[] = {
        {{0x06, 0x40}, true, false, false}, // nonRepudiation
        {{0x05, 0x20}, false, false, true}, // keyEncipherment
        {{0x07, 0x80}, true, true, false},  // digitalSignature
        {{0x05, 0xA0}, true, true, true},   // digitalSignature, keyEncipherment
        {{0x04, 0x10}, false, true, false}, // dataEncipherment
        {{0x07, 0xC0}, true, true, false},  // the unused bit cleared: digitalSignature only
        // keyEncipherment, decipherOnly: the unused bits are the second byte's,
        // the first byte stays whole.
        {{0x07, 0x20, 0x80}, false, false, true},
        {{0x00}, false, false, false}, // no usage byte at all
    };
    for (const Case& c : cases) {
        // Another extension first, so the walk has to step over it.
        const Bytes extensions = Cat({Der(0x30, Cat({Der(0x06, {0x55, 0x1D, 0x0E}), Der(0x04, Der(0x04, {1, 2, 3}))})),
                                      KeyUsageExtension(c.bits)});
        CertificateInfo record;
        record.extensions = DerSlot{extensions.data(), static_cast<std::uint32_t>(extensions.size())};
        auto pub = token.LoadPublicKey(record, key.data(), key.size());
        ASSERT_TRUE(pub);
        EXPECT_EQ(Flag(*pub, CKA_VERIFY), c.sign);
        EXPECT_EQ(Flag(*pub, CKA_VERIFY_RECOVER), c.sign);
        EXPECT_EQ(Flag(*pub, CKA_ENCRYPT), c.encrypt);
        EXPECT_EQ(Flag(*pub, CKA_WRAP), c.wrap);
    }
}

// Only the keyUsage OID itself names the key usage: an extension of another
// OID, whatever its length, leaves every usage granted.
TEST_F(TokenLoad, OnlyTheKeyUsageOidLimitsTheKey)
{
    Bytes oid(151, 0x01); // 1.2.1.1...: in no table, 151 contents bytes long
    oid[0] = 0x2A;
    const Bytes extensions = Der(0x30, Cat({Der(0x06, oid), Der(0x04, Der(0x03, {0x05, 0x20}))}));
    CertificateInfo record;
    record.extensions = DerSlot{extensions.data(), static_cast<std::uint32_t>(extensions.size())};
    auto pub = token.LoadPublicKey(record, key.data(), key.size());
    ASSERT_TRUE(pub);
    for (CK_ATTRIBUTE_TYPE type : {CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_ENCRYPT, CKA_WRAP})
        EXPECT_TRUE(Flag(*pub, type)) << type;
}

TEST_F(TokenLoad, NamesOfAnyLengthKeepAProperHeader)
{
    for (std::size_t length : {100u, 200u, 300u, 70000u}) {
        const Bytes name(length, 0x31);
        CertificateInfo record;
        record.subject = DerSlot{name.data(), static_cast<std::uint32_t>(name.size())};
        auto pub = token.LoadPublicKey(record, key.data(), key.size());
        ASSERT_TRUE(pub);
        const Bytes subject = Value(*pub, CKA_SUBJECT);
        const std::size_t header = length < 128 ? 2 : length < 256 ? 3 : length < 65536 ? 4 : 5;
        ASSERT_EQ(subject.size(), length + header) << length;
        EXPECT_EQ(subject[0], 0x30);
        EXPECT_EQ(ReadTlv(subject.data()).length, length);
    }
}

TEST_F(TokenLoad, OneByteCoefficientIsLeftOut)
{
    const Bytes rsa =
        Der(0x30, Cat({Der(0x02, {0x00}), Der(0x02, {0x00, 0xC5}), Der(0x02, {0x03}), Der(0x02, {0x01, 0x41}),
                       Der(0x02, {0x0B}), Der(0x02, {0x11}), Der(0x02, {0x07}), Der(0x02, {0x0D}), Der(0x02, {0x00})}));
    auto priv = token.LoadPrivateKey(nullptr, 0, rsa.data(), rsa.size());
    ASSERT_TRUE(priv);
    EXPECT_EQ(Value(*priv, CKA_MODULUS), Bytes{0xC5});
    // One-byte parts (the prime 0B, the coefficient 00) are not set: the default template's placeholder stays.
    EXPECT_EQ(Value(*priv, CKA_PRIVATE_EXPONENT), (Bytes{0x01, 0x41}));
    EXPECT_NE(Value(*priv, CKA_COEFFICIENT), Bytes{0x00});
    EXPECT_NE(Value(*priv, CKA_COEFFICIENT), Value(*priv, CKA_PRIVATE_EXPONENT));
}

TEST_F(TokenLoad, BrokenDataGivesNoObject)
{
    CertificateInfo record;
    Bytes garbage = {0x30, 0x03, 0x02, 0x01};
    EXPECT_FALSE(token.LoadCertificate(record, garbage.data(), garbage.size()));
    EXPECT_FALSE(token.LoadCertificate(record, nullptr, 0));
    record = CertificateInfo{};
    EXPECT_FALSE(token.LoadPublicKey(record, nullptr, 0));
    EXPECT_FALSE(token.LoadPublicKey(record, garbage.data(), garbage.size()));
    EXPECT_FALSE(token.LoadPrivateKey(nullptr, 0, garbage.data(), garbage.size()));
    EXPECT_FALSE(token.LoadPrivateKey(nullptr, 0, nullptr, 0));
    // A truncated certificate.
    Bytes cut(cert.begin(), cert.begin() + cert.size() / 2);
    EXPECT_FALSE(token.LoadCertificate(record, cut.data(), cut.size()));
    // A DSA key is not an RSA key.
    Bytes dsa = ReadFixture("dsa_key.der");
    EXPECT_FALSE(token.LoadPrivateKey(nullptr, 0, dsa.data(), dsa.size()));
}

TEST_F(TokenLoad, DataAndSecretKey)
{
    const Bytes value = {1, 2, 3, 4, 5};
    const Bytes app = {'a', 'p', 'p'};
    auto data = token.LoadData(value.data(), value.size(), app.data(), app.size());
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->IsULong(CKA_CLASS, CKO_DATA));
    EXPECT_EQ(Value(*data, CKA_VALUE), value);
    EXPECT_EQ(Value(*data, CKA_APPLICATION), app);
    EXPECT_FALSE(Flag(*data, CKA_PRIVATE));

    auto secret = token.LoadSecretKey(value.data(), value.size());
    ASSERT_TRUE(secret);
    EXPECT_TRUE(secret->IsULong(CKA_KEY_TYPE, CKK_GENERIC_SECRET));
    EXPECT_EQ(Value(*secret, CKA_VALUE), value);
    CK_ULONG length = 0;
    EXPECT_EQ(secret->GetULong(CKA_VALUE_LEN, &length), CKR_OK);
    EXPECT_EQ(length, value.size());
    for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE, CKA_DERIVE, CKA_DECRYPT, CKA_ENCRYPT, CKA_WRAP, CKA_UNWRAP})
        EXPECT_TRUE(Flag(*secret, t)) << t;
}

} // namespace
