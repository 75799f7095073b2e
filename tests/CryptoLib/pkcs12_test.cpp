// PKCS #12 codec: key derivation vectors, the OpenSSL-made fixture files, our own
// writer read back, changes, and hostile or unsupported files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CryptoLib/derwalk.h"
#include "CryptoLib/objectid.h"
#include "CryptoLib/pkcs12.h"
#include "CryptoTestUtil.h"
#include "common/Trace.h"
#include "tests/support/TestSupport.h"

using cryptotest::Hex;
using cryptotest::ToHex;
using suite::test::FixturePath;

namespace {

const std::uint8_t kPin[] = {'1', '2', '3', '4', 0};  // as the token passes it: with its zero

std::vector<std::uint8_t> ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct Objects {
    std::vector<std::uint8_t> buffer;
    std::vector<P12Object> list;
};

Objects GetAll(CPkcs12Context& p12)
{
    Objects o;
    o.buffer.resize(64 * 1024);
    CK_ULONG count = 0;
    EXPECT_EQ(p12.GetObjects(&count, o.buffer.data(), o.buffer.size()), CKR_OK);
    o.list.resize(count);
    if (count)
        std::memcpy(o.list.data(), o.buffer.data(), count * sizeof(P12Object));
    return o;
}

std::vector<std::uint8_t> Value(const P12Object& o)
{
    return std::vector<std::uint8_t>(o.value, o.value + o.valueLength);
}

const P12Object* Find(const Objects& o, CK_OBJECT_CLASS c)
{
    for (const P12Object& x : o.list)
        if (x.objectClass == c)
            return &x;
    return nullptr;
}

// Captures the trace lines written while it lives.
struct TraceCapture {
    std::string path = suite::test::ScratchDir("pkcs12_trace") + "/trace.txt";
    TraceCapture() { TraceSetPath(path.c_str()); }
    ~TraceCapture() { TraceSetPath(""); }
    std::string Text() const
    {
        auto bytes = ReadAll(path);
        return std::string(bytes.begin(), bytes.end());
    }
};

SecureBytes Oid(std::uint32_t id)
{
    SecureBytes b;
    const ObjectIdEntry* row = oidById(id);
    derwalk::Put(b, DER_OID, row->encoding, row->length);
    return b;
}

SecureBytes Tlv(std::uint8_t tag, const SecureBytes& body)
{
    SecureBytes b;
    derwalk::Put(b, tag, body);
    return b;
}

SecureBytes Cat(std::initializer_list<SecureBytes> parts)
{
    SecureBytes out;
    for (const SecureBytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A PFX without MAC whose AuthenticatedSafe holds the given ContentInfos.
SecureBytes Pfx(const std::vector<SecureBytes>& infos)
{
    SecureBytes all;
    for (const SecureBytes& i : infos)
        all.insert(all.end(), i.begin(), i.end());
    SecureBytes version = {0x02, 0x01, 0x03};
    SecureBytes authSafe = Tlv(0x30, Cat({Oid(OID_pkcs_7_data), Tlv(0xA0, Tlv(0x04, Tlv(0x30, all)))}));
    return Tlv(0x30, Cat({version, authSafe}));
}

// A data ContentInfo holding the given SafeBags.
SecureBytes DataSafe(const std::vector<SecureBytes>& bags)
{
    SecureBytes all;
    for (const SecureBytes& b : bags)
        all.insert(all.end(), b.begin(), b.end());
    return Tlv(0x30, Cat({Oid(OID_pkcs_7_data), Tlv(0xA0, Tlv(0x04, Tlv(0x30, all)))}));
}

}  // namespace

TEST(Pkcs12Kdf, KnownVectors)
{
    struct Case {
        const char* pin;
        const char* salt;
        std::uint32_t iterations;
        std::uint8_t id;
        std::size_t length;
        const char* expected;
    } cases[] = {
        {"smeg", "0A58CF64530D823F", 1, 1, 24, "8AAAE6297B6CB04642AB5B077851284EB7128F1A2A7FBCA3"},
        {"smeg", "0A58CF64530D823F", 1, 2, 8, "79993DFE048D3B76"},
        {"queeg", "05DEC959ACFF72F7", 1000, 1, 24, "ED2034E36328830FF09DF1E1A07DD357185DAC0D4F9EB3D4"},
    };
    for (const Case& c : cases) {
        auto salt = Hex(c.salt);
        std::vector<std::uint8_t> out(c.length);
        // The PIN with and without a trailing zero byte gives the same password.
        std::string pin = c.pin;
        ASSERT_EQ(p12DeriveKey(reinterpret_cast<const std::uint8_t*>(pin.c_str()), pin.size() + 1,
                               salt.data(), salt.size(), c.iterations, c.id, out.data(), out.size()),
                  0);
        EXPECT_EQ(ToHex(out.data(), out.size()), ToHex(Hex(c.expected).data(), c.length)) << c.pin;
        std::vector<std::uint8_t> again(c.length);
        p12DeriveKey(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size(), salt.data(),
                     salt.size(), c.iterations, c.id, again.data(), again.size());
        EXPECT_EQ(again, out);
    }
    std::uint8_t out[20];
    const std::uint8_t salt[8] = {};
    EXPECT_EQ(p12DeriveKey(kPin, 4, salt, 8, 0, 1, out, 20), -1);
    EXPECT_EQ(p12DeriveKey(kPin, 4, salt, 8, kP12MaxIterations + 1, 1, out, 20), -1);
}

// Every OpenSSL-made file opens with its PIN and gives the key and certificate
// that went in.
TEST(Pkcs12Read, OpenSslFixtures)
{
    struct Case {
        const char* file;
        const char* key;
    } cases[] = {
        {"legacy.p12", "rsa"},  {"legacy_dsa.p12", "dsa"}, {"des3.p12", "rsa"},
        {"des2.p12", "rsa"},    {"rc2_40.p12", "dsa"},     {"rc2_128.p12", "rsa"},
        {"rc4.p12", "rsa"},     {"plain_certs.p12", "rsa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        CPkcs12Context p12;
        ASSERT_EQ(p12.Read(FixturePath(std::string("p12/") + c.file).c_str()), CKR_OK);
        ASSERT_FALSE(p12.Image().empty());
        ASSERT_EQ(p12.CheckPIN(kPin, sizeof kPin), CKR_OK);
        Objects o = GetAll(p12);
        ASSERT_EQ(o.list.size(), 2u);
        const P12Object* key = Find(o, CKO_PRIVATE_KEY);
        const P12Object* cert = Find(o, CKO_CERTIFICATE);
        ASSERT_TRUE(key && cert);
        EXPECT_EQ(Value(*key), ReadAll(FixturePath(std::string("p12/") + c.key + "_key.der")));
        EXPECT_EQ(Value(*cert), ReadAll(FixturePath(std::string("p12/") + c.key + "_cert.der")));
        EXPECT_STREQ(key->label, (std::string("Test ") + c.key).c_str());
        ASSERT_EQ(key->idLength, 20u);  // OpenSSL's localKeyID: SHA-1 of the certificate
        ASSERT_EQ(cert->idLength, 20u);
        EXPECT_EQ(0, std::memcmp(key->id, cert->id, 20));
        EXPECT_EQ(p12.KeyCount(), 1u);
        EXPECT_EQ(p12.CertificateCount(), 1u);

        // A wrong PIN is a wrong PIN.
        CPkcs12Context other;
        other.Read(FixturePath(std::string("p12/") + c.file).c_str());
        const std::uint8_t wrong[] = {'1', '2', '3', '5'};
        EXPECT_EQ(other.CheckPIN(wrong, sizeof wrong), CKR_PIN_INCORRECT);
    }
}

TEST(Pkcs12Read, WithoutPinOnlyOpenSafes)
{
    // plain_certs: certificates in a data safe, key shrouded.  legacy: certificates in
    // an encryptedData safe, which is skipped until the PIN is known.
    CPkcs12Context plain;
    plain.Read(FixturePath("p12/plain_certs.p12").c_str());
    Objects o = GetAll(plain);
    ASSERT_EQ(o.list.size(), 2u);
    EXPECT_TRUE(Find(o, CKO_CERTIFICATE));

    CPkcs12Context legacy;
    legacy.Read(FixturePath("p12/legacy.p12").c_str());
    o = GetAll(legacy);
    ASSERT_EQ(o.list.size(), 1u);
    EXPECT_EQ(o.list[0].objectClass, CKO_PRIVATE_KEY);
}

TEST(Pkcs12Read, RefusedFiles)
{
    // No MAC: cannot be opened with a PIN.
    CPkcs12Context nomac;
    nomac.Read(FixturePath("p12/nomac.p12").c_str());
    EXPECT_EQ(nomac.CheckPIN(kPin, sizeof kPin), CKR_PIN_INCORRECT);

    // OpenSSL 3's default (PBES2, AES, SHA-256 MAC): refused as unsupported, not as
    // a wrong PIN, with a trace line naming the algorithm.
    CPkcs12Context pbes2;
    pbes2.Read(FixturePath("p12/pbes2.p12").c_str());
    EXPECT_EQ(pbes2.CheckPIN(kPin, sizeof kPin), CKR_DEVICE_ERROR);

    // A missing file: an empty context that accepts any PIN.
    CPkcs12Context none;
    EXPECT_EQ(none.Read(FixturePath("p12/does-not-exist.p12").c_str()), CKR_OK);
    EXPECT_EQ(none.CheckPIN(kPin, 4), CKR_OK);
    CK_ULONG count = 9;
    std::uint8_t buffer[8];
    EXPECT_EQ(none.GetObjects(&count, buffer, 0), CKR_OK);
    EXPECT_EQ(count, 0u);
}

TEST(Pkcs12Read, GetObjectsBufferTooSmall)
{
    CPkcs12Context p12;
    p12.Read(FixturePath("p12/des3.p12").c_str());
    ASSERT_EQ(p12.CheckPIN(kPin, sizeof kPin), CKR_OK);
    std::vector<std::uint8_t> buffer(2 * sizeof(P12Object) + 100);
    CK_ULONG count = 0;
    EXPECT_EQ(p12.GetObjects(&count, buffer.data(), sizeof(P12Object)), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(p12.GetObjects(&count, buffer.data(), buffer.size()), CKR_BUFFER_TOO_SMALL);
}

// Crafted damage: truncations and flipped bytes of a real file never crash, and
// a damaged file with the right PIN is not reported as working.
TEST(Pkcs12Read, DamagedImages)
{
    auto image = ReadAll(FixturePath("p12/des3.p12"));
    for (std::size_t cut = 1; cut < image.size(); cut += 37) {
        CPkcs12Context p12;
        p12.SetImage(image.data(), cut);
        EXPECT_NE(p12.CheckPIN(kPin, 4), CKR_OK) << cut;
    }
    for (std::size_t at = 0; at < image.size(); at += 53) {
        auto bad = image;
        bad[at] ^= 0x41;
        CPkcs12Context p12;
        p12.SetImage(bad.data(), bad.size());
        EXPECT_NE(p12.CheckPIN(kPin, 4), CKR_OK) << at;
    }
}

TEST(Pkcs12Write, RoundTripAllClasses)
{
    auto key = ReadAll(FixturePath("p12/rsa4096_key.der"));
    auto cert = ReadAll(FixturePath("p12/rsa_cert.der"));
    const std::uint8_t secret[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::uint8_t crl[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    const std::uint8_t id[] = {0xA1, 0xB2};
    const std::uint8_t id2[] = {0x07};
    CPkcs12Context p12;
    ASSERT_EQ(p12.CheckPIN(kPin, sizeof kPin), CKR_OK);  // empty context
    ASSERT_EQ(p12.Add(CKO_PRIVATE_KEY, key.data(), key.size(), id, 2, "My key", 6, nullptr, 0), CKR_OK);
    ASSERT_EQ(p12.Add(CKO_CERTIFICATE, cert.data(), cert.size(), id, 2, "My cert", 7, nullptr, 0), CKR_OK);
    ASSERT_EQ(p12.Add(CKO_SECRET_KEY, secret, sizeof secret, id2, 1, nullptr, 0, nullptr, 0), CKR_OK);
    ASSERT_EQ(p12.Add(CKO_DATA, crl, sizeof crl, nullptr, 0, "data", 4, "1.2.3.4", 7), CKR_OK);
    // A second key with a used id is refused, a second certificate is allowed.
    EXPECT_EQ(p12.Add(CKO_PRIVATE_KEY, key.data(), key.size(), id, 2, nullptr, 0, nullptr, 0),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(p12.Add(CKO_CERTIFICATE, cert.data(), cert.size(), id, 2, nullptr, 0, nullptr, 0), CKR_OK);
    // A data object whose application is not an OID would poison every later encoding.
    EXPECT_EQ(p12.Add(CKO_DATA, crl, sizeof crl, nullptr, 0, nullptr, 0, "my app", 6),
              CKR_ATTRIBUTE_VALUE_INVALID);

    CPkcs12Context back;
    back.SetImage(p12.Image().data(), p12.Image().size());
    ASSERT_EQ(back.CheckPIN(kPin, sizeof kPin), CKR_OK);
    Objects o = GetAll(back);
    ASSERT_EQ(o.list.size(), 5u);
    EXPECT_EQ(back.SafeCount(), 3u);
    // Certificates first, then keys (data safe), then secrets, then data.
    EXPECT_EQ(o.list[0].objectClass, CKO_CERTIFICATE);
    EXPECT_EQ(o.list[1].objectClass, CKO_CERTIFICATE);
    EXPECT_EQ(o.list[2].objectClass, CKO_PRIVATE_KEY);
    EXPECT_EQ(o.list[3].objectClass, CKO_SECRET_KEY);
    EXPECT_EQ(o.list[4].objectClass, CKO_DATA);
    EXPECT_EQ(Value(o.list[0]), cert);
    EXPECT_STREQ(o.list[0].label, "My cert");
    EXPECT_EQ(o.list[1].label, nullptr);
    EXPECT_EQ(Value(o.list[2]), key);
    EXPECT_STREQ(o.list[2].label, "My key");
    ASSERT_EQ(o.list[2].idLength, 2u);
    EXPECT_EQ(0, std::memcmp(o.list[2].id, id, 2));
    EXPECT_EQ(Value(o.list[3]), std::vector<std::uint8_t>(secret, secret + sizeof secret));
    EXPECT_EQ(Value(o.list[4]), std::vector<std::uint8_t>(crl, crl + sizeof crl));
    EXPECT_STREQ(o.list[4].application, "1.2.3.4");

    const std::uint8_t wrong[] = {'9'};
    CPkcs12Context w;
    w.SetImage(p12.Image().data(), p12.Image().size());
    EXPECT_EQ(w.CheckPIN(wrong, 1), CKR_PIN_INCORRECT);
}

TEST(Pkcs12Write, ChangesAndPin)
{
    CPkcs12Context p12;
    p12.Read(FixturePath("p12/legacy.p12").c_str());
    {
        // Before the PIN is known a change would drop the encrypted safe: refused,
        // the image stays as read.
        auto image = p12.Image();
        const std::uint8_t id[] = {1};
        EXPECT_EQ(p12.Add(CKO_SECRET_KEY, id, 1, id, 1, nullptr, 0, nullptr, 0), CKR_DEVICE_ERROR);
        EXPECT_EQ(p12.SetPIN(kPin, sizeof kPin), CKR_PIN_INVALID);
        EXPECT_TRUE(p12.Image() == image);
    }
    ASSERT_EQ(p12.CheckPIN(kPin, sizeof kPin), CKR_OK);
    Objects before = GetAll(p12);
    std::vector<std::uint8_t> oldId(before.list[0].id, before.list[0].id + before.list[0].idLength);
    const std::uint8_t newId[] = {0x42};
    // SetId renames key and certificate that share the id.
    ASSERT_EQ(p12.SetId(oldId.data(), oldId.size(), newId, 1), CKR_OK);
    EXPECT_FALSE(p12.IsDecoded());
    Objects o = GetAll(p12);
    ASSERT_EQ(o.list.size(), 2u);
    for (const P12Object& x : o.list)
        EXPECT_TRUE(x.idLength == 1 && x.id[0] == 0x42);
    const std::uint8_t otherId[] = {0x43};
    EXPECT_EQ(p12.SetId(oldId.data(), oldId.size(), otherId, 1), CKR_DEVICE_ERROR);
    EXPECT_EQ(p12.SetId(otherId, 1, newId, 1), CKR_ATTRIBUTE_VALUE_INVALID);
    // SetLabel: the first object with the id.
    ASSERT_EQ(p12.SetLabel(newId, 1, "renamed", 7), CKR_OK);
    o = GetAll(p12);
    EXPECT_STREQ(o.list[0].label, "renamed");
    // SetPIN: the new PIN opens, the old does not.
    const std::uint8_t pin2[] = {'a', 'b', 'c', 'd', 'e', 'f', 0};
    ASSERT_EQ(p12.SetPIN(pin2, sizeof pin2), CKR_OK);
    {
        CPkcs12Context again;
        again.SetImage(p12.Image().data(), p12.Image().size());
        EXPECT_EQ(again.CheckPIN(kPin, sizeof kPin), CKR_PIN_INCORRECT);
        EXPECT_EQ(again.CheckPIN(pin2, sizeof pin2), CKR_OK);
        EXPECT_EQ(GetAll(again).list.size(), 2u);
    }
    // Remove: a missing id is an error except in mode 2.
    const std::uint8_t none[] = {0x99};
    EXPECT_EQ(p12.Remove(none, 1, 0), CKR_DEVICE_ERROR);
    EXPECT_EQ(p12.Remove(none, 1, 2), CKR_OK);
    ASSERT_EQ(p12.Remove(newId, 1, 0), CKR_OK);
    EXPECT_EQ(GetAll(p12).list.size(), 1u);

    // Write and Read through a file (and the no-write flag).
    std::string path = suite::test::ScratchDir("pkcs12") + "/token.p12";
    ASSERT_EQ(p12.Write(path.c_str()), CKR_OK);
    CPkcs12Context file;
    ASSERT_EQ(file.Read(path.c_str()), CKR_OK);
    EXPECT_EQ(file.Image(), p12.Image());
    file.SetNoWrite(true);
    file.SetImage(reinterpret_cast<const std::uint8_t*>("x"), 1);
    EXPECT_EQ(file.Write(path.c_str()), CKR_OK);
    EXPECT_EQ(ReadAll(path).size(), p12.Image().size());
    EXPECT_EQ(p12.Write((path + "/no/such/folder").c_str()), CKR_DEVICE_ERROR);
}

TEST(Pkcs12Read, CraftedFiles)
{
    SecureBytes crl = {0x30, 0x03, 0x02, 0x01, 0x07};
    SecureBytes crlBag = Tlv(0x30, Cat({Oid(OID_crlBag), Tlv(0xA0, crl)}));
    SecureBytes sdsi = Tlv(0x30, Cat({Oid(OID_certBag),
                                       Tlv(0xA0, Tlv(0x30, Cat({Oid(OID_sdsiCertificate),
                                                                Tlv(0xA0, Tlv(0x16, {'x'}))})))}));
    std::uint8_t otherOid[] = {0x2A, 0x03, 0x04};
    SecureBytes otherId;
    derwalk::Put(otherId, DER_OID, otherOid, sizeof otherOid);
    SecureBytes otherBag = Tlv(0x30, Cat({otherId, Tlv(0xA0, crl)}));
    {
        // A CRL bag and an unknown bag type become data objects; up to four safes.
        CPkcs12Context p12;
        SecureBytes image = Pfx({DataSafe({crlBag}), DataSafe({otherBag}), DataSafe({}), DataSafe({})});
        p12.SetImage(image.data(), image.size());
        Objects o = GetAll(p12);
        ASSERT_EQ(o.list.size(), 2u);
        EXPECT_EQ(o.list[0].objectClass, CKO_DATA);
        EXPECT_EQ(o.list[0].application, nullptr);
        EXPECT_EQ(Value(o.list[0]), std::vector<std::uint8_t>(crl.begin(), crl.end()));
        EXPECT_STREQ(o.list[1].application, "1.2.3.4");
        EXPECT_EQ(p12.OtherCount(), 2u);
        EXPECT_EQ(p12.SafeCount(), 4u);
        // Without a MAC the PIN check fails.
        EXPECT_EQ(p12.CheckPIN(kPin, sizeof kPin), CKR_PIN_INCORRECT);
    }
    {
        // A bag with an empty localKeyID lists with an empty id (under UBSan,
        // copying from the null data of an empty id is a finding).
        SecureBytes keyId = Tlv(0x30, Cat({Oid(OID_localKeyID), Tlv(0x31, Tlv(0x04, {}))}));
        SecureBytes certificate = Tlv(0x30, Cat({Oid(OID_x509Certificate), Tlv(0xA0, Tlv(0x04, {0x30, 0x00}))}));
        SecureBytes bag = Tlv(0x30, Cat({Oid(OID_certBag), Tlv(0xA0, certificate), Tlv(0x31, keyId)}));
        CPkcs12Context p12;
        SecureBytes image = Pfx({DataSafe({bag})});
        p12.SetImage(image.data(), image.size());
        Objects o = GetAll(p12);
        ASSERT_EQ(o.list.size(), 1u);
        EXPECT_EQ(o.list[0].objectClass, CKO_CERTIFICATE);
        EXPECT_EQ(Value(o.list[0]), (std::vector<std::uint8_t>{0x30, 0x00}));
        EXPECT_EQ(o.list[0].idLength, 0u);
    }
    {
        TraceCapture trace;
        CPkcs12Context p12;
        SecureBytes image = Pfx({DataSafe({}), DataSafe({}), DataSafe({}), DataSafe({}), DataSafe({})});
        p12.SetImage(image.data(), image.size());
        EXPECT_EQ(p12.Decode(nullptr, 0), CKR_DEVICE_ERROR);
        SecureBytes sdsiImage = Pfx({DataSafe({sdsi})});
        p12.SetImage(sdsiImage.data(), sdsiImage.size());
        EXPECT_EQ(p12.Decode(nullptr, 0), CKR_DEVICE_ERROR);
        EXPECT_NE(trace.Text().find("CPkcs12Context::DecodeBag() Only X.509 certificate is supported"),
                  std::string::npos);
        SecureBytes version = {0x02, 0x01, 0x02};
        SecureBytes v2 = Tlv(0x30, Cat({version, DataSafe({})}));
        p12.SetImage(v2.data(), v2.size());
        EXPECT_EQ(p12.Decode(nullptr, 0), CKR_DEVICE_ERROR);
        EXPECT_NE(trace.Text().find("CPkcs12Context::Decode() Unsupported version 2"), std::string::npos);
    }
}

TEST(Pkcs12Read, UnsupportedAlgorithmTraced)
{
    TraceCapture trace;
    CPkcs12Context pbes2;
    pbes2.Read(FixturePath("p12/pbes2.p12").c_str());
    EXPECT_EQ(pbes2.CheckPIN(kPin, sizeof kPin), CKR_DEVICE_ERROR);
    // The MAC of OpenSSL 3's default files is HMAC-SHA-256 (sha256 named by OID).
    EXPECT_NE(trace.Text().find("CPkcs12Context::Decode() Unsupported MAC algorithm 2.16.840.1.101.3.4.2.1"),
              std::string::npos) << trace.Text();
}
