// RSA and DSA keys to and from PKCS#11 attribute lists, and the DER
// RSAPrivateKey / PrivateKeyInfo built from such a list.
#include "CryptoLib/dsa.h"
#include "CryptoLib/mpicore.h"
#include "CryptoLib/rsa.h"
#include "common/AttributeList.h"
#include "common/KeyAttributes.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Moves RSA and DSA keys into attribute lists and back, and checks the DER encodings built from
// such lists. Put and Value translate between big numbers and attribute bytes, so a test can build
// a partial list and see which parts the conversion derives, leaves empty or refuses. The RSA
// tests share one key generated for the suite and only read it; keys converted from a list are
// separate and are freed by the test that made them.
Bytes BytesOf(MpiConst n)
{
    Bytes b(static_cast<std::size_t>(mpiByteLength(n)));
    mpiOutput(b.data(), b.size(), n);
    return b;
}

// Asks for the length with a null buffer first, then fetches the bytes. An absent attribute gives
// an empty vector, so a comparison with real key bytes fails instead of reading nothing.
Bytes Value(CAttributeList& list, CK_ATTRIBUTE_TYPE type)
{
    CK_ULONG length = 0;
    if (list.GetValue(type, nullptr, &length) != CKR_OK)
        return {};
    Bytes b(length);
    list.GetValue(type, b.data(), &length);
    b.resize(length);
    return b;
}

void Put(CAttributeList& list, CK_ATTRIBUTE_TYPE type, MpiConst n)
{
    Bytes b = BytesOf(n);
    ASSERT_EQ(list.SetAttribute(type, b.data(), static_cast<CK_ULONG>(b.size())), CKR_OK);
}

class RsaConvert : public ::testing::Test {
protected:
    // 768 bits make the modulus 96 bytes long, the size that the offsets and buffers below count
    // on.
    static void SetUpTestSuite() { ASSERT_EQ(rsaGenerateKey(&key_, 768, 65537, 1), 0); }
    static void TearDownTestSuite() { rsaKeyFree(&key_); }
    static RsaKey key_;
};
RsaKey RsaConvert::key_{};

TEST_F(RsaConvert, KeyToObjectAndBack)
{
    CAttributeList pub;
    RsaKey publicOnly = key_;
    // Only the copy's flag changes. The copy is not freed, because its numbers belong to key_,
    // which TearDownTestSuite frees.
    publicOnly.isPrivate = 0;
    ASSERT_EQ(rsaKeyToObject(&pub, &publicOnly), CKR_OK);
    EXPECT_EQ(pub.Count(), 2u);
    EXPECT_EQ(Value(pub, CKA_MODULUS), BytesOf(key_.n));
    EXPECT_EQ(Value(pub, CKA_PUBLIC_EXPONENT), (Bytes{0x01, 0x00, 0x01}));

    CAttributeList all;
    ASSERT_EQ(rsaKeyToObject(&all, &key_), CKR_OK);
    // The eight are n, e, d, p, q, dP, dQ and qInv.
    EXPECT_EQ(all.Count(), 8u);
    EXPECT_EQ(Value(all, CKA_COEFFICIENT), BytesOf(key_.qInv));

    RsaKey back{};
    ASSERT_EQ(rsaConvertPrivateKey(&back, &all), CKR_OK);
    EXPECT_EQ(back.isPrivate, 1);
    EXPECT_EQ(back.size, 96);
    EXPECT_EQ(mpiCompare(back.d, key_.d), 0);
    rsaKeyFree(&back);

    ASSERT_EQ(rsaConvertPublicKey(&back, &pub), CKR_OK);
    EXPECT_EQ(back.isPrivate, 0);
    EXPECT_EQ(back.size, 96);
    EXPECT_EQ(back.d, nullptr);
    rsaKeyFree(&back);
}

TEST_F(RsaConvert, PrivateKeyPartsAreDerivedFromThePrimes)
{
    CAttributeList list;
    Put(list, CKA_PUBLIC_EXPONENT, key_.e);
    Put(list, CKA_PRIME_1, key_.p);
    Put(list, CKA_PRIME_2, key_.q);
    RsaKey k{};
    // With only e, p and q given, n, d and the three CRT values have to be computed. More than one
    // d works for the same e, so the equality below also requires the conversion to reduce d in
    // the same way as key generation does.
    ASSERT_EQ(rsaConvertPrivateKey(&k, &list), CKR_OK);
    for (auto [ours, theirs] : {std::pair{k.n, key_.n}, {k.d, key_.d}, {k.dP, key_.dP}, {k.dQ, key_.dQ},
                                {k.qInv, key_.qInv}})
        EXPECT_EQ(mpiCompare(ours, theirs), 0);
    EXPECT_EQ(k.size, 96);
    rsaKeyFree(&k);

    // Only the modulus and the private exponent: the plain exponentiation.
    CAttributeList nd;
    Put(nd, CKA_MODULUS, key_.n);
    Put(nd, CKA_PRIVATE_EXPONENT, key_.d);
    ASSERT_EQ(rsaConvertPrivateKey(&k, &nd), CKR_OK);
    EXPECT_EQ(k.p, nullptr);
    Bytes msg(96, 0x21), viaPlain = msg, viaCrt = msg;
    // The modulus fills all 96 bytes, so a leading zero byte keeps the message below it. The two
    // buffers were copied before this change and are filled again on the next line.
    msg[0] = 0;
    viaPlain = viaCrt = msg;
    ASSERT_GE(rsaPrivateCrypt(viaPlain.data(), 96, &k), 0);
    ASSERT_GE(rsaPrivateCrypt(viaCrt.data(), 96, &key_), 0);
    EXPECT_EQ(viaPlain, viaCrt);
    rsaKeyFree(&k);
}

TEST_F(RsaConvert, IncompleteAndInvalidTemplates)
{
    CAttributeList list;
    Put(list, CKA_PUBLIC_EXPONENT, key_.e);
    Put(list, CKA_PRIME_1, key_.p);
    RsaKey k{};
    // The list lacks the second prime for the private key and the modulus for the public one.
    EXPECT_EQ(rsaConvertPrivateKey(&k, &list), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(rsaConvertPublicKey(&k, &list), CKR_TEMPLATE_INCOMPLETE);

    // An exponent that shares a factor with (p - 1)(q - 1).
    const std::uint8_t two[] = {2};
    Put(list, CKA_PRIME_2, key_.q);
    // Both primes are odd, so (p - 1)(q - 1) is even and 2 has no inverse modulo it: no private
    // exponent exists.
    ASSERT_EQ(list.SetAttribute(CKA_PUBLIC_EXPONENT, two, 1), CKR_OK);
    EXPECT_EQ(rsaConvertPrivateKey(&k, &list), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(k.n, nullptr);
}

TEST_F(RsaConvert, DerPrivateKeyAndPrivateKeyInfo)
{
    CAttributeList all;
    ASSERT_EQ(rsaKeyToObject(&all, &key_), CKR_OK);
    CK_ULONG length = 0;
    ASSERT_EQ(rsaBuildPrivateKey(nullptr, &length, &all), CKR_OK);
    Bytes der(length);
    ASSERT_EQ(rsaBuildPrivateKey(der.data(), &length, &all), CKR_OK);
    ASSERT_EQ(length, der.size());
    // SEQUENCE { INTEGER 0, INTEGER n ... }
    EXPECT_EQ(der[0], 0x30);
    // The outer header takes 4 bytes: the tag, 0x82 and two length bytes, since the content is
    // longer than 255 bytes. The version therefore starts at offset 4.
    EXPECT_EQ(Bytes(der.begin() + 4, der.begin() + 7), (Bytes{0x02, 0x01, 0x00}));
    Bytes n = BytesOf(key_.n);
    EXPECT_EQ(Bytes(der.begin() + 7, der.begin() + 10), (Bytes{0x02, 0x61, 0x00}));  // 96 bytes + sign byte
    // The modulus follows its tag, length and sign byte: 7 + 3 = 10, and 10 + 96 = 106.
    EXPECT_EQ(Bytes(der.begin() + 10, der.begin() + 106), n);

    // A buffer one byte too short must be refused, not filled in part.
    CK_ULONG small = length - 1;
    EXPECT_EQ(rsaBuildPrivateKey(der.data(), &small, &all), CKR_ATTRIBUTE_VALUE_INVALID);

    CK_ULONG infoLength = 0;
    ASSERT_EQ(rsaBuildPrivateKeyInfo(nullptr, &infoLength, &all), CKR_OK);
    Bytes info(infoLength);
    ASSERT_EQ(rsaBuildPrivateKeyInfo(info.data(), &infoLength, &all), CKR_OK);
    const Bytes head = {0x02, 0x01, 0x00, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                        0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00, 0x04, 0x82};
    ASSERT_GT(info.size(), 30u);
    // These 20 bytes do not depend on the key. The two length bytes after them do, so they are
    // left out of the comparison.
    EXPECT_EQ(Bytes(info.begin() + 4, info.begin() + 24), head);
    EXPECT_EQ(Bytes(info.end() - static_cast<long>(der.size()), info.end()), der);

    // An absent attribute is written as the integer 0.
    CAttributeList partial;
    Put(partial, CKA_MODULUS, key_.n);
    Put(partial, CKA_PUBLIC_EXPONENT, key_.e);
    length = 0;
    ASSERT_EQ(rsaBuildPrivateKey(nullptr, &length, &partial), CKR_OK);
    Bytes p(length);
    ASSERT_EQ(rsaBuildPrivateKey(p.data(), &length, &partial), CKR_OK);
    // Six values are absent: d, p, q, dP, dQ and qInv. Each takes the three bytes 02 01 00, which
    // makes 18 bytes at the end.
    EXPECT_EQ(Bytes(p.end() - 18, p.end()), (Bytes{0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01,
                                                   0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}));
}

TEST(DsaConvert, ConvertAndBack)
{
    std::vector<std::uint8_t> seed(20, 0x42);
    DsaKey params{};
    ASSERT_EQ(dsaGenerateParameters(&params, nullptr, 512, seed.data(), 20), 0);
    CAttributeList list;
    ASSERT_EQ(dsaKeyToObject(&list, &params), CKR_OK);
    EXPECT_EQ(list.Count(), 3u);

    DsaKey k{};
    // Kind 1 needs a value attribute, which a list made from bare parameters does not have; kind 0
    // takes the same list.
    EXPECT_EQ(dsaConvertKey(&k, 1, &list), CKR_TEMPLATE_INCOMPLETE);
    ASSERT_EQ(dsaConvertKey(&k, 0, &list), CKR_OK);
    EXPECT_EQ(k.kind, 0);
    EXPECT_EQ(k.size, 64);
    EXPECT_EQ(k.value, nullptr);
    EXPECT_EQ(mpiCompare(k.p, params.p), 0);

    // A fresh x fits the 20-byte buffer; y needs the size of p.
    ASSERT_EQ(dsaGeneratePrivateKey(&k), 0);
    CAttributeList priv;
    ASSERT_EQ(dsaKeyToObject(&priv, &k), CKR_OK);
    EXPECT_EQ(Value(priv, CKA_VALUE), BytesOf(k.value));
    ASSERT_EQ(dsaMakePublicKey(&k), 0);
    // The value is now y, but kind 2 makes the export treat it as x. It does not fit the 20-byte
    // buffer, so the export has to fail; kind goes back to 1 before the valid export.
    k.kind = 2;
    CAttributeList wrong;
    EXPECT_EQ(dsaKeyToObject(&wrong, &k), CKR_DEVICE_ERROR);
    k.kind = 1;
    CAttributeList pub;
    ASSERT_EQ(dsaKeyToObject(&pub, &k), CKR_OK);
    DsaKey back{};
    ASSERT_EQ(dsaConvertKey(&back, 1, &pub), CKR_OK);
    EXPECT_EQ(back.kind, 1);
    EXPECT_EQ(mpiCompare(back.value, k.value), 0);
    dsaKeyFree(&back);
    dsaKeyFree(&k);
    dsaKeyFree(&params);
}

} // namespace
