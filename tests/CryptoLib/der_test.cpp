// DER template codec: OpenSSL-made corpus round trips, slot layouts, encoder rules
// and hostile encodings.
#include "CryptoLib/der.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CryptoLib/objectid.h"
#include "CryptoLib/pkcs7.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the whole fixture in binary mode. A file that can't be opened records a non-fatal failure
// and yields an empty vector, so the caller runs on with no bytes and reports further mismatches.
Bytes ReadFixture(const std::string& name)
{
    std::ifstream f(suite::test::FixturePath("der/" + name), std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Takes two hex digits per byte. Blanks are skipped between pairs, so "02 11 01 00000000" gives
// seven bytes. The loop ends when fewer than two characters remain, which drops a lone last digit,
// and std::stoi throws if a pair doesn't start with a number.
Bytes Hex(const char* text)
{
    Bytes b;
    for (const char* p = text; p[0] && p[1];) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return b;
}

// Output area for decoded structures, 8-byte aligned.
struct Out {
    // 16384 words make 131072 zeroed bytes. Storing 64-bit words rather than bytes gives the
    // alignment that slots with pointers need.
    std::vector<std::uint64_t> words = std::vector<std::uint64_t>(16384);
    void* data() { return words.data(); }
    std::size_t size() const { return words.size() * 8; }
    // The reference aliases the start of the buffer. A later decode into the same Out changes what
    // an earlier reference shows, so values that must survive have to be copied first.
    template <class T> T& as() { return *reinterpret_cast<T*>(words.data()); }
};

// Encodes in two passes: a null buffer of size 0 makes derEncodeStruct return the length it needs,
// then a buffer of exactly that size takes the bytes. Both passes must agree on the length. A
// failed measurement is recorded and gives an empty vector.
Bytes Encode(const void* s, DerTemplateRef t)
{
    int n = derEncodeStruct(nullptr, 0, s, derStructSize(t), t);
    EXPECT_GT(n, 0);
    if (n <= 0)
        return {};
    Bytes b(static_cast<std::size_t>(n));
    EXPECT_EQ(derEncodeStruct(b.data(), b.size(), s, derStructSize(t), t), n);
    return b;
}

// Decodes, requires that every input byte was consumed, then encodes the same structure and
// compares bytes. The slots may point into der, so der has to outlive the Encode call. The ASSERT
// leaves this helper alone; the calling test carries on with its next case.
void ExpectRoundTrip(const Bytes& der, DerTemplateRef t, const std::string& what)
{
    Out out;
    int n = derDecodeStruct(out.data(), out.size(), t, der.data(), der.size());
    ASSERT_EQ(n, static_cast<int>(der.size())) << what;
    EXPECT_EQ(Encode(out.data(), t), der) << what;
}

// Takes the length from the slot, so the bytes need no terminator. It suits slots whose len is a
// byte count, not those where len carries a converted integer or an OID id.
std::string Text(const DerSlot& s) { return std::string(reinterpret_cast<const char*>(s.ptr), s.len); }

TEST(DerCorpus, DecodeReencodeIsByteExact)
{
    // Two files appear under two templates: the RSA leaf certificate and the CRL also have to pass
    // through the generic signed-object template unchanged.
    struct Case {
        const char* file;
        int templateId;
    } cases[] = {
        {"cert-ca-rsa2048.der", DER_T_CERTIFICATE},  {"cert-leaf-rsa1024.der", DER_T_CERTIFICATE},
        {"cert-leaf-dsa.der", DER_T_CERTIFICATE},    {"cert-v1.der", DER_T_CERTIFICATE},
        {"cert-strings.der", DER_T_CERTIFICATE},     {"cert-leaf-rsa1024.der", DER_T_SIGNED},
        {"crl.der", DER_T_CRL},                      {"crl.der", DER_T_SIGNED},
        {"rsa1024-pkcs1.der", DER_T_RSA_PRIVATE_KEY}, {"rsa2048-pkcs1.der", DER_T_RSA_PRIVATE_KEY},
        {"rsa1024-pkcs8.der", DER_T_PRIVATE_KEY_INFO}, {"rsa2048-pkcs8.der", DER_T_PRIVATE_KEY_INFO},
        {"dsa-pkcs8.der", DER_T_PRIVATE_KEY_INFO},   {"rsa1024-spki.der", DER_T_SPKI},
        {"rsa2048-spki.der", DER_T_SPKI},            {"dsa-spki.der", DER_T_SPKI},
        {"rsa1024-rsapublic.der", DER_T_RSA_PUBLIC_KEY}, {"rsa2048-rsapublic.der", DER_T_RSA_PUBLIC_KEY},
    };
    for (const Case& c : cases)
        ExpectRoundTrip(ReadFixture(c.file), c.templateId, c.file);

    // Nested contents: the PKCS#8 body holds an RSAPrivateKey, the SPKI a RSAPublicKey.
    Out out;
    Bytes p8 = ReadFixture("rsa1024-pkcs8.der");
    ASSERT_GT(derDecodeStruct(out.data(), out.size(), DER_T_PRIVATE_KEY_INFO, p8.data(), p8.size()), 0);
    const auto& pki = out.as<DerPrivateKeyInfo>();
    // For an OID found in the table the slot's len holds the row's id instead of a byte count,
    // hence the comparison with an OID constant.
    EXPECT_EQ(pki.algorithm.algorithm.len, static_cast<std::uint32_t>(OID_rsaEncryption));
    // The body is copied out here because the SPKI decode below reuses the same output area and
    // overwrites what pki refers to.
    Bytes inner(pki.privateKey.ptr, pki.privateKey.ptr + pki.privateKey.len);
    EXPECT_EQ(inner, ReadFixture("rsa1024-pkcs1.der"));
    Bytes spki = ReadFixture("rsa1024-spki.der");
    ASSERT_GT(derDecodeStruct(out.data(), out.size(), DER_T_SPKI, spki.data(), spki.size()), 0);
    const auto& key = out.as<DerSpki>();
    // The slot equals the bare RSAPublicKey file, so it starts after the BIT STRING's leading
    // count of unused bits.
    EXPECT_EQ(Bytes(key.publicKey.ptr, key.publicKey.ptr + key.publicKey.len), ReadFixture("rsa1024-rsapublic.der"));
}

TEST(DerCorpus, ExtensionsDecodeAndReencodeByTheirTemplates)
{
    // Pairs an extension's OID id with the template for the DER inside its extnValue. Extensions
    // without a row here still get the outer round trip through DER_T_EXTENSION.
    struct Known {
        std::uint32_t oid;
        int templateId;
    } known[] = {
        {OID_basicConstraints, DER_T_BASIC_CONSTRAINTS}, {OID_keyUsage, DER_T_KEY_USAGE},
        {OID_authorityKeyIdentifier, DER_T_AUTHORITY_KEY_ID}, {OID_subjectAltName, DER_T_GENERAL_NAMES},
        {OID_crlDistributionPoints, DER_T_CRL_DISTRIBUTION_POINTS}, {OID_certificatePolicies, DER_T_CERTIFICATE_POLICIES},
        {OID_nameConstraints, DER_T_NAME_CONSTRAINTS}, {OID_policyMappings, DER_T_POLICY_MAPPINGS},
        {OID_policyConstraints, DER_T_POLICY_CONSTRAINTS}, {OID_subjectKeyIdentifier, DER_T_OCTET_STRING},
    };
    int seen = 0;
    for (const char* file : {"cert-ca-rsa2048.der", "cert-leaf-rsa1024.der", "cert-leaf-dsa.der"}) {
        Bytes der = ReadFixture(file);
        Out cert;
        // The input is a complete certificate, yet the result is laid out as a DerTbsCertificate;
        // this template reaches through the outer SEQUENCE to its first member.
        ASSERT_GT(derDecodeStruct(cert.data(), cert.size(), DER_T_CERT_TBS, der.data(), der.size()), 0);
        const DerTbsCertificate& tbs = cert.as<DerTbsCertificate>();
        EXPECT_TRUE(derIsValue(tbs.version));
        // Version is a converted INTEGER: its value sits in len, and X.509 numbers v3 as 2.
        EXPECT_EQ(tbs.version.len, 2u);
        // The extensions slot covers the encoded Extension elements back to back without a header
        // of their own, so the loop walks them by element size.
        const std::uint8_t* p = tbs.extensions.ptr;
        std::size_t left = tbs.extensions.len;
        ASSERT_GT(left, 0u) << file;
        while (left > 0) {
            long n = derElementSize(p, left);
            // A zero or negative size would keep the loop from advancing or move it backwards, so
            // the test has to stop here.
            ASSERT_GT(n, 0);
            // Copying one element gives the decoder an input that ends exactly with this
            // extension, so it can't borrow bytes from the next.
            Bytes ext(p, p + n);
            ExpectRoundTrip(ext, DER_T_EXTENSION, file);
            Out e;
            ASSERT_EQ(derDecodeStruct(e.data(), e.size(), DER_T_EXTENSION, ext.data(), ext.size()), n);
            const auto& x = e.as<DerExtension>();
            for (const Known& k : known)
                if (x.extnId.len == k.oid) {
                    // The contents of extnValue are a DER encoding themselves and are
                    // round-tripped separately with the template found by OID.
                    ExpectRoundTrip(Bytes(x.extnValue.ptr, x.extnValue.ptr + x.extnValue.len), k.templateId,
                                    std::string(file) + " extension " + std::to_string(k.oid));
                    ++seen;
                }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    // Guards against a silent pass: if OID ids stopped matching, no inner template would be tried
    // and the loop alone would report nothing.
    EXPECT_GE(seen, 20);
}

TEST(DerCorpus, NamesDecodeAndPrintableNamesReencode)
{
    // Names whose strings the encoder picks itself (PrintableString, T61String, IA5String).
    for (const char* name : {"cert-ca-rsa2048.subject", "cert-v1.subject", "cert-strings.subject"})
        ExpectRoundTrip(ReadFixture(name), DER_T_NAME, name);

    // This name is decoded without being re-encoded. One of its values holds non-ASCII bytes,
    // outside the three string types the loop above relies on.
    Bytes leaf = ReadFixture("cert-leaf-rsa1024.subject");
    Out out;
    ASSERT_EQ(derDecodeStruct(out.data(), out.size(), DER_T_NAME, leaf.data(), leaf.size()),
              static_cast<int>(leaf.size()));
    // A SEQUENCE OF decodes to a count and a pointer to an element array; each RDN in it is in
    // turn a SET OF with its own count and array.
    const auto& rdns = out.as<DerArraySlot>();
    ASSERT_EQ(rdns.count, 6u);
    // The elements pointer is untyped, so the stride between RDNs has to come from the template's
    // structure size.
    std::size_t rdnSize = derStructSize(DER_T_RDN);
    std::vector<std::string> values;
    for (std::uint32_t k = 0; k < rdns.count; ++k) {
        const auto& rdn = *reinterpret_cast<const DerArraySlot*>(static_cast<const std::uint8_t*>(rdns.elements) +
                                                                   k * rdnSize);
        // Exactly one attribute per RDN is required before its two slots, type and value, are read
        // as atv[0] and atv[1].
        ASSERT_EQ(rdn.count, 1u);
        const auto* atv = static_cast<const DerSlot*>(rdn.elements);
        // A known OID's slot holds the row's dotted text and the OID id.
        values.push_back(std::string(reinterpret_cast<const char*>(atv[0].ptr)) + "=" + Text(atv[1]));
    }
    // The value keeps its UTF-8 bytes: C3 BC is one letter. The hex escape ends before the n
    // because n is no hex digit.
    EXPECT_EQ(values[2], "2.5.4.7=M\xc3\xbcnchen");
    EXPECT_EQ(values[4], "2.5.4.3=Leaf rsa1024");
    EXPECT_EQ(values[5], "1.2.840.113549.1.9.1=leaf@example.org");
}

// The decoder lays out slots by template while callers read them through C++ structs. If a size
// differs, the two disagree about the layout and callers would read slots at wrong offsets.
TEST(DerSlots, StructureSizesMatchTheCallerStructs)
{
    EXPECT_EQ(derStructSize(DER_T_TBS_CONTENTS), sizeof(DerTbsCertificate));
    EXPECT_EQ(derStructSize(DER_T_CERT_TBS), sizeof(DerTbsCertificate));
    EXPECT_EQ(derStructSize(DER_T_CERTIFICATE), sizeof(DerCertificate));
    EXPECT_EQ(derStructSize(DER_T_RSA_PRIVATE_KEY), sizeof(DerRsaPrivateKey));
    EXPECT_EQ(derStructSize(DER_T_PRIVATE_KEY_INFO), sizeof(DerPrivateKeyInfo));
    EXPECT_EQ(derStructSize(DER_T_SPKI), sizeof(DerSpki));
    EXPECT_EQ(derStructSize(DER_T_SPKI_CONTENTS), sizeof(DerSpki));
    EXPECT_EQ(derStructSize(DER_T_EXTENSION), sizeof(DerExtension));
    EXPECT_EQ(derStructSize(DER_T_SIGNED), sizeof(DerSignedObject));
    EXPECT_EQ(derStructSize(oidTemplatePbeParameters), sizeof(OidPbeParameters));
    EXPECT_EQ(derStructSize(oidTemplateDsaParameters), sizeof(OidDsaParameters));
    // A choice starts with a header that records the tag found, followed here by room for two
    // slots.
    EXPECT_EQ(derStructSize(DER_T_GENERAL_NAME), DER_CHOICE_HEADER + 2 * sizeof(DerSlot));
}

TEST(DerSlots, RsaPrivateKeyVersionAndLeadingZeros)
{
    Bytes der = ReadFixture("rsa1024-pkcs1.der");
    Out out;
    ASSERT_EQ(derDecodeStruct(out.data(), out.size(), DER_T_RSA_PRIVATE_KEY, der.data(), der.size()),
              static_cast<int>(der.size()));
    const auto& k = out.as<DerRsaPrivateKey>();
    EXPECT_TRUE(derIsValue(k.version));
    // Version 0 is the two-prime form of an RSA key. The value lies in len, so 0 doesn't mean an
    // empty slot; derIsValue tells the two apart.
    EXPECT_EQ(k.version.len, 0u);
    EXPECT_EQ(k.modulus.len, 129u);  // 1024-bit modulus with its leading 0x00
    EXPECT_EQ(k.modulus.ptr[0], 0x00);
    // 65537 is 01 00 01. Its top bit is clear, so unlike the modulus it carries no leading zero.
    EXPECT_EQ(Bytes(k.publicExponent.ptr, k.publicExponent.ptr + k.publicExponent.len), Hex("010001"));
}

TEST(DerSlots, CertificateTbsOnlyAndVersionSlot)
{
    Bytes v3 = ReadFixture("cert-leaf-rsa1024.der");
    Out out;
    // The return value counts the whole certificate, although the structure receives just the TBS
    // part.
    ASSERT_EQ(derDecodeStruct(out.data(), out.size(), DER_T_CERT_TBS, v3.data(), v3.size()),
              static_cast<int>(v3.size()));
    const auto& tbs = out.as<DerTbsCertificate>();
    EXPECT_EQ(tbs.version.len, 2u);
    EXPECT_EQ(Bytes(tbs.serialNumber.ptr, tbs.serialNumber.ptr + tbs.serialNumber.len), Hex("1234"));
    EXPECT_EQ(tbs.validity.notBeforeTag, 23);  // UTCTime
    // Thirteen characters are the form YYMMDDHHMMSSZ.
    EXPECT_EQ(tbs.validity.notBefore.len, 13u);

    Bytes v1 = ReadFixture("cert-v1.der");
    ASSERT_GT(derDecodeStruct(out.data(), out.size(), DER_T_CERT_TBS, v1.data(), v1.size()), 0);
    // A v1 certificate leaves out version and extensions. The output area still held the v3
    // results, so the null pointers also show that the decoder resets slots of absent items.
    EXPECT_EQ(out.as<DerTbsCertificate>().version.ptr, nullptr);
    EXPECT_EQ(out.as<DerTbsCertificate>().version.len, 0u);
    EXPECT_EQ(out.as<DerTbsCertificate>().extensions.ptr, nullptr);

    // 516 decodes the TBSCertificate element itself.
    long outer = 0;
    const std::uint8_t* c = nullptr;
    std::uint32_t tag, len;
    // The header's size is returned, and c is set to the first content byte. In a certificate that
    // is where the TBSCertificate element begins, so its own size can be measured from there.
    outer = derReadHeader(v3.data(), v3.size(), &tag, &len, &c);
    ASSERT_GT(outer, 0);
    long tbsSize = derElementSize(c, len);
    EXPECT_EQ(derDecodeStruct(out.data(), out.size(), DER_T_TBS, c, static_cast<std::size_t>(tbsSize)), tbsSize);
    EXPECT_EQ(out.as<DerTbsCertificate>().version.len, 2u);

    // 416 decodes SPKI contents whose header was consumed already; 1400 and 1450 nothing.
    Bytes spki = ReadFixture("rsa2048-spki.der");
    int h = derReadHeader(spki.data(), spki.size(), &tag, &len, &c);
    ASSERT_GT(h, 0);
    EXPECT_EQ(derDecodeStruct(out.data(), out.size(), DER_T_SPKI_CONTENTS, c, len), static_cast<int>(len));
    EXPECT_EQ(out.as<DerSpki>().algorithm.algorithm.len, static_cast<std::uint32_t>(OID_rsaEncryption));
    // The pointer is valid and the size is 0, so these calls succeed with zero bytes consumed.
    EXPECT_EQ(derDecodeStruct(out.data(), out.size(), 1400, spki.data(), 0), 0);
    EXPECT_EQ(derDecodeStruct(out.data(), out.size(), 1450, spki.data(), 0), 0);
    EXPECT_EQ(derDecodeStruct(out.data(), out.size(), 0, spki.data(), 0), 0);
    EXPECT_LT(derDecodeStruct(out.data(), out.size(), 1420, spki.data(), spki.size()), 0);
}

// An OID the table does not know stays a view of its contents through a
// decode and an encode, whatever its length, also where the length is a table
// row's id (the rows' ids lie between 101 and 215).
TEST(DerEncode, UnknownOidsOfAnyLengthReencodeAsThemselves)
{
    // Builds tag, length and contents, with the long form 81 xx from 128 bytes on. One length byte
    // limits contents to 255. The longest case stays below that: a 240-byte OID gives 243 bytes
    // encoded, 248 as an AlgorithmIdentifier with NULL and 252 as the outer contents.
    auto element = [](std::uint8_t tag, const Bytes& contents) {
        Bytes out{tag};
        if (contents.size() >= 0x80)
            out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(contents.size()));
        out.insert(out.end(), contents.begin(), contents.end());
        return out;
    };
    // The range runs across all the row ids, so for some lengths the slot's len equals a real id
    // and the encoder has to tell the cases apart by the pointer.
    for (std::size_t length = 1; length <= 240; ++length) {
        Bytes oid(length, 0x01);  // 1.2.1.1...: in no table
        // 0x2A is 42, that is 40 * 1 + 2, which stands for the first two arcs 1.2.
        oid[0] = 0x2A;
        // SubjectPublicKeyInfo { AlgorithmIdentifier { oid, NULL }, BIT STRING }
        Bytes algorithm = element(0x06, oid);
        algorithm.insert(algorithm.end(), {0x05, 0x00});
        Bytes spki = element(0x30, algorithm);
        // A BIT STRING with no unused bits and the single byte 5A completes the structure.
        spki.insert(spki.end(), {0x03, 0x02, 0x00, 0x5A});
        ExpectRoundTrip(element(0x30, spki), DER_T_SPKI, "OID of " + std::to_string(length) + " bytes");
    }
    // A table row encodes as its own OID, whether the slot holds its text or nothing.
    const Bytes rsa = Hex("06 09 2A 86 48 86 F7 0D 01 01 01 05 00");
    Out out;
    ASSERT_EQ(derDecodeStruct(out.data(), out.size(), DER_T_ALGORITHM_ID, rsa.data(), rsa.size()), 13);
    DerAlgorithmId& id = out.as<DerAlgorithmId>();
    ASSERT_EQ(id.algorithm.len, OID_rsaEncryption);
    // The slot points at the table row's own text instead of the input bytes. That pointer marks
    // len as an id.
    EXPECT_EQ(id.algorithm.ptr, reinterpret_cast<const std::uint8_t*>(oidById(OID_rsaEncryption)->text));
    EXPECT_EQ(Encode(&id, DER_T_ALGORITHM_ID), rsa);
    // With a null pointer the id in len is enough to select the row, which lets callers fill a
    // slot from an OID constant alone.
    id.algorithm.ptr = nullptr;
    EXPECT_EQ(Encode(&id, DER_T_ALGORITHM_ID), rsa);
}

TEST(DerEncode, IntegersStringsAndMeasuring)
{
    struct Case {
        std::int32_t value;
        const char* der;
    } ints[] = {{128, "02 02 00 80"}, {-1, "02 01 FF"}, {0, "02 01 00"}, {127, "02 01 7F"},
                {-129, "02 02 FF 7F"}, {0x7FFFFFFF, "02 04 7F FF FF FF"}, {INT32_MIN, "02 04 80 00 00 00"}};
    for (const Case& c : ints) {
        // A null pointer says that len carries the value. Negative numbers pass through the
        // unsigned field as their two's complement bits and are cast back after decoding.
        DerSlot s{nullptr, static_cast<std::uint32_t>(c.value)};
        // The shortest signed form is expected: 128 needs 00 80 because 80 alone would read as
        // -128, and -129 needs FF 7F because 7F alone is 127.
        EXPECT_EQ(Encode(&s, DER_T_SMALL_INTEGER), Hex(c.der)) << c.value;
        Out out;
        Bytes der = Hex(c.der);
        ASSERT_EQ(derDecodeStruct(out.data(), out.size(), DER_T_SMALL_INTEGER, der.data(), der.size()), 2 + der[1]);
        EXPECT_EQ(static_cast<std::int32_t>(out.as<DerSlot>().len), c.value);
    }
    // Decimal texts: short ones as 32-bit values, long ones through the big conversion.
    const char* big = "340282366920938463463374607431768211456";  // 2^128
    // A pointer with len 0 marks NUL-terminated decimal text.
    DerSlot text{reinterpret_cast<const std::uint8_t*>(big), 0};
    EXPECT_EQ(Encode(&text, DER_T_BIG_INTEGER), Hex("02 11 01 00000000 00000000 00000000 00000000"));
    const char* minusBig = "-340282366920938463463374607431768211456";
    DerSlot neg{reinterpret_cast<const std::uint8_t*>(minusBig), 0};
    // A template can be given as an item array as well as by number. This one is a single plain
    // INTEGER followed by the end marker, without the unsigned treatment of DER_T_BIG_INTEGER.
    static const DerTemplateItem kSigned[] = {{DER_INTEGER, 0, {}, 0}, {0, DER_END, {}, 0}};
    // Sixteen bytes reach down to -2^127, so -2^128 needs a seventeenth: FF followed by sixteen
    // zeros.
    EXPECT_EQ(Encode(&neg, kSigned), Hex("02 11 FF 00000000 00000000 00000000 00000000"));
    // Index 2 is the first content byte, after the tag and a one-byte length.
    EXPECT_EQ(Encode(&neg, DER_T_BIG_INTEGER)[2], 0x00);  // the unsigned template puts 0x00 first
    const char* small = "1000";
    DerSlot s1000{reinterpret_cast<const std::uint8_t*>(small), 0};
    EXPECT_EQ(Encode(&s1000, DER_T_BIG_INTEGER), Hex("02 02 03 E8"));
    // Unsigned big integers get a 0x00 in front of a top bit.
    std::uint8_t top[] = {0x80, 0x01};
    DerSlot u{top, 2};
    EXPECT_EQ(Encode(&u, DER_T_BIG_INTEGER), Hex("02 03 00 80 01"));

    // commonName: PrintableString when every character fits, else T61String.
    struct {
        DerSlot oid, value;
    } atv{{nullptr, OID_commonName}, {reinterpret_cast<const std::uint8_t*>("Anna Berg"), 9}};
    // The outer length 0x10 is 5 bytes of OID element, 2 of string header and 9 characters.
    EXPECT_EQ(Encode(&atv, DER_T_ATTRIBUTE_TYPE_VALUE), Hex("30 10 06 03 55 04 03 13 09 416E6E6120426572 67"));
    // The @ is outside the PrintableString set, so the same attribute now gets tag 0x14 in place
    // of 0x13.
    atv.value = {reinterpret_cast<const std::uint8_t*>("anna@berg"), 9};
    EXPECT_EQ(Encode(&atv, DER_T_ATTRIBUTE_TYPE_VALUE), Hex("30 10 06 03 55 04 03 14 09 616E6E6140626572 67"));
    // OIDs by dotted text, known or not.
    atv.oid = {reinterpret_cast<const std::uint8_t*>("2.5.4.3"), 0};
    // Index 4 is the first OID content byte, and 2.5 packs into 2 * 40 + 5 = 85, or 0x55.
    EXPECT_EQ(Encode(&atv, DER_T_ATTRIBUTE_TYPE_VALUE)[4], 0x55);
    // Times from a value in seconds.
    std::uint8_t vbuf[64] = {};
    auto* v = reinterpret_cast<std::uint8_t*>(vbuf);
    std::int32_t tagUtc = 23, tagGen = 24;
    // Validity is two choices in a row. Each has its tag number at the start and its slot at
    // DER_CHOICE_HEADER; the second begins at byte 24. The tag picks UTCTime or GeneralizedTime
    // for the output.
    std::memcpy(v, &tagUtc, 4);
    *reinterpret_cast<DerSlot*>(v + DER_CHOICE_HEADER) = DerSlot{DerValueMarker(), 951782400u};  // 2000-02-29
    std::memcpy(v + 24, &tagGen, 4);
    *reinterpret_cast<DerSlot*>(v + 24 + DER_CHOICE_HEADER) = DerSlot{nullptr, 2145916799u};  // 2037-12-31 23:59:59
    // UTCTime gives 000229000000Z with 13 characters, GeneralizedTime 20371231235959Z with 15. The
    // two slots also show that a value marker and a null pointer are both taken as seconds.
    EXPECT_EQ(Encode(v, DER_T_VALIDITY), Hex("170D 303030323239303030303030 5A"
                                             "180F 3230333731323331323335393539 5A"));
}

TEST(DerEncode, SortedSetOfAndNamedBits)
{
    // A SET OF with two AttributeTypeAndValues encodes the shorter element first.
    struct Atv {
        DerSlot oid, value;
    } atvs[2] = {{{nullptr, OID_organizationName}, {reinterpret_cast<const std::uint8_t*>("Longer Name"), 11}},
                 {{nullptr, OID_countryName}, {reinterpret_cast<const std::uint8_t*>("SE"), 2}}};
    DerArraySlot rdn{2, atvs};
    Bytes der = Encode(&rdn, DER_T_RDN);
    ASSERT_GT(der.size(), 10u);
    // DER orders SET OF members by their encoded bytes, so 30 09 goes before 30 12 although the
    // array lists the longer one first. The set's length 0x1F is 11 + 20.
    EXPECT_EQ(Bytes(der.begin(), der.begin() + 13), Hex("31 1F 30 09 06 03 55 04 06 13 02 53 45"));
    // Named bits: trailing zero bytes dropped, unused bits counted.
    std::uint8_t bits[] = {0x86, 0x00};
    DerSlot ku{bits, 2};
    // 0x86 is 10000110: the last set bit leaves one unused bit below it, hence the count 01. The
    // zero byte behind it vanishes.
    EXPECT_EQ(Encode(&ku, DER_T_KEY_USAGE), Hex("03 02 01 86"));
    std::uint8_t none[] = {0x00};
    DerSlot empty{none, 1};
    // With no bit set nothing remains but the unused-bits count, which is 0.
    EXPECT_EQ(Encode(&empty, DER_T_KEY_USAGE), Hex("03 01 00"));
    // The output buffer must hold the encoding.
    std::uint8_t small[3];
    EXPECT_EQ(derEncodeStruct(small, sizeof(small), &ku, sizeof(ku), DER_T_KEY_USAGE), DER_ERR_SPACE);
    // The buffer is too small here as well, but the structure size of 4 is reported, so that check
    // comes before any output.
    EXPECT_EQ(derEncodeStruct(small, sizeof(small), &ku, 4, DER_T_KEY_USAGE), DER_ERR_STRUCT);
}

TEST(DerHeaders, ReadAndWrite)
{
    // The longest header in the table takes 6 bytes: one tag byte, 84 and four length bytes.
    std::uint8_t h[8];
    struct {
        std::uint32_t tag, length;
        const char* der;
    } cases[] = {{DER_SEQUENCE, 0x7F, "30 7F"},
                 {DER_SEQUENCE, 0x80, "30 81 80"},
                 {DER_OCTET_STRING, 0x1234, "04 82 12 34"},
                 {DerContext(3, true), 5, "A3 05"},
                 {DerContext(31, false), 1, "9F 1F 01"},
                 {DerContext(200, false), 0, "9F 81 48 00"},
                 {DER_CLASS_APPLICATION | 2, 0x01000000, "42 84 01 00 00 00"}};
    // Tag numbers from 31 on use the long form in base 128: 200 is 1 * 128 + 72, written 81 48
    // after the 9F. Lengths from 0x80 on need a count byte first.
    for (const auto& c : cases) {
        int n = derWriteHeader(h, sizeof(h), c.tag, c.length);
        EXPECT_EQ(Bytes(h, h + n), Hex(c.der)) << c.der;
        Bytes buf = Hex(c.der);
        // The reader checks that the contents fit the buffer, so zeros stand in for them, up to
        // 0x2000 bytes. 0x1234 fits; 0x01000000 doesn't, and that case must fail.
        buf.resize(buf.size() + std::min<std::uint32_t>(c.length, 0x2000), 0);
        std::uint32_t tag = 0, len = 0;
        const std::uint8_t* contents = nullptr;
        int r = derReadHeader(buf.data(), buf.size(), &tag, &len, &contents);
        if (c.length <= 0x2000) {
            EXPECT_EQ(r, n);
            EXPECT_EQ(tag, c.tag);
            EXPECT_EQ(len, c.length);
        } else {
            EXPECT_EQ(r, DER_ERR_LENGTH);  // contents beyond the buffer
        }
    }
    Bytes indefinite = Hex("30 80 02 01 05 00 00");
    std::uint32_t tag, len;
    // An indefinite length is reported as 0xFFFFFFFF with a header of 2 bytes. The contents
    // pointer may be null when the caller doesn't need it.
    EXPECT_EQ(derReadHeader(indefinite.data(), indefinite.size(), &tag, &len, nullptr), 2);
    EXPECT_EQ(len, 0xFFFFFFFFu);
    // The element's size includes its end-of-contents bytes: 2 + 3 + 2 = 7.
    EXPECT_EQ(derElementSize(indefinite.data(), indefinite.size()), 7);
}

TEST(DerHostile, MalformedInputIsRefusedWithinBounds)
{
    Out out;
    // A positive result is the number of bytes consumed. The accepted rows show that BER's
    // indefinite lengths and segmented strings are read although the encoder writes DER.
    struct Case {
        const char* der;
        int templateId;
        int result;
    } cases[] = {
        {"30 06 02 01 01 02 01", DER_T_RSA_PUBLIC_KEY, DER_ERR_LENGTH},          // header longer than input
        {"30 84 FF FF FF FF 02 01 01", DER_T_RSA_PUBLIC_KEY, DER_ERR_LENGTH},    // huge length
        {"30 85 01 00 00 00 00 02 01 01", DER_T_RSA_PUBLIC_KEY, DER_ERR_LENGTH}, // 5 length bytes
        {"30 06 02 05 01 02 01 03", DER_T_RSA_PUBLIC_KEY, DER_ERR_LENGTH},       // inner length past parent
        {"31 06 02 01 01 02 01 03", DER_T_RSA_PUBLIC_KEY, DER_ERR_TAG},          // wrong outer tag
        {"30 03 02 01 01", DER_T_RSA_PUBLIC_KEY, DER_ERR_LENGTH},                // mandatory item missing
        {"02 05 01 02 03 04 05", DER_T_SMALL_INTEGER, DER_ERR_TAG},              // converted INTEGER > 32 bits
        {"02 00", DER_T_SMALL_INTEGER, DER_ERR_TAG},                             // empty INTEGER
        {"30 80 02 01 01 02 01 03", DER_T_RSA_PUBLIC_KEY, DER_ERR_LENGTH},       // no end-of-contents
        {"04 80 00 00", DER_T_OCTET_STRING, DER_ERR_TAG},                        // indefinite primitive
        {"24 06 02 01 41 04 01 42", DER_T_OCTET_STRING, DER_ERR_TAG},            // bad segment tag
        {"03 02 09 FF", DER_T_KEY_USAGE, DER_ERR_TAG},                           // unused bits > 7
        {"30 80 02 01 01 02 01 03 00 00", DER_T_RSA_PUBLIC_KEY, 10},             // indefinite, resolved
        {"24 80 04 01 41 04 01 42 00 00", DER_T_OCTET_STRING, 10},               // constructed string
        // INTEGER, BOOLEAN and OBJECT IDENTIFIER have the primitive form only.
        {"22 06 02 01 01 02 01 02", DER_T_BIG_INTEGER, DER_ERR_TAG},             // INTEGER in segments
        {"22 03 02 01 05", DER_T_SMALL_INTEGER, DER_ERR_TAG},
        {"30 0A 22 03 02 01 01 22 03 02 01 03", DER_T_RSA_PUBLIC_KEY, DER_ERR_TAG},
        {"26 03 06 01 2A 05 00", DER_T_ALGORITHM_ID, DER_ERR_TAG},              // OID in segments
        {"30 0C 06 03 55 1D 13 21 03 01 01 FF 04 00", DER_T_EXTENSION, DER_ERR_TAG}, // BOOLEAN in segments
    };
    for (const Case& c : cases) {
        Bytes der = Hex(c.der);
        // Copy into a buffer of exactly the size, so ASan sees any over-read.
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[der.size()]);
        std::memcpy(exact.get(), der.data(), der.size());
        EXPECT_EQ(derDecodeStruct(out.data(), out.size(), c.templateId, exact.get(), der.size()), c.result) << c.der;
    }
    Bytes joined = Hex("24 80 04 01 41 04 01 42 00 00");
    ASSERT_EQ(derDecodeStruct(out.data(), out.size(), DER_T_OCTET_STRING, joined.data(), joined.size()), 10);
    // The two letters aren't adjacent in the input, so the slot can't simply point into it; the
    // decoder has to deliver the segments joined.
    EXPECT_EQ(Text(out.as<DerSlot>()), "AB");

    // Every truncation of a certificate fails cleanly; the error offset lies inside it.
    Bytes cert = ReadFixture("cert-leaf-rsa1024.der");
    // Each length below 64 is tried, where the nested headers lie, then every seventh to keep the
    // run short.
    for (std::size_t n = 0; n < cert.size(); n += (n < 64 ? 1 : 7)) {
        std::unique_ptr<std::uint8_t[]> part(new std::uint8_t[n + 1]);
        std::memcpy(part.get(), cert.data(), n);
        int rc = derDecodeStruct(out.data(), out.size(), DER_T_CERTIFICATE, part.get(), n);
        // Empty input may return 0, as "nothing consumed"; from one byte on the result must be
        // negative.
        EXPECT_LE(rc, n == 0 ? 0 : -1) << n;
        // After a failure the first 32-bit word of the output area holds the error offset. It has
        // to be read before the next call, which writes to the same area.
        EXPECT_LE(out.as<std::uint32_t>(), n);
        // A prefix decode must find an element, so here even empty input is an error.
        EXPECT_LT(derDecodePrefix(out.data(), out.size(), DER_T_CERTIFICATE, part.get(), n), 0);
    }
    // Too small an output area.
    EXPECT_EQ(derDecodeStruct(out.data(), 40, DER_T_CERTIFICATE, cert.data(), cert.size()), DER_ERR_SPACE);
    Bytes name = ReadFixture("cert-ca-rsa2048.subject");
    // The top-level array slot of a Name is small, but the element arrays take their space from
    // the same output area and run out of it.
    EXPECT_EQ(derDecodeStruct(out.data(), 64, DER_T_NAME, name.data(), name.size()), DER_ERR_SPACE);
    // A prefix decode takes the first element and leaves what follows.
    cert.push_back(0xEE);
    // The extra byte isn't counted in the result and doesn't cause an error.
    EXPECT_EQ(derDecodePrefix(out.data(), out.size(), DER_T_CERTIFICATE, cert.data(), cert.size()),
              static_cast<int>(cert.size() - 1));
}

TEST(DerHostile, DeepNestingIsBounded)
{
    // 5000 nested indefinite-length SEQUENCEs, and as many definite ones.
    Bytes deep;
    for (int k = 0; k < 5000; ++k) {
        deep.push_back(0x30);
        deep.push_back(0x80);
    }
    // Each opened SEQUENCE gets its end-of-contents, so the encoding is well formed and the
    // refusal comes from its depth.
    for (int k = 0; k < 5000; ++k) {
        deep.push_back(0);
        deep.push_back(0);
    }
    Out out;
    EXPECT_LT(derElementSize(deep.data(), deep.size()), 0);
    EXPECT_LT(derDecodeStruct(out.data(), out.size(), DER_T_NAME, deep.data(), deep.size()), 0);
    // GeneralNames nest through directoryName and EDIPartyName; definite lengths too.
    Bytes def = Hex("05 00");
    for (int k = 0; k < 200; ++k) {
        Bytes wrapped = {0xA4};
        std::uint8_t h[8];
        // Just the length bytes are wanted: the header is written with tag 0 and copied from h +
        // 1, behind the A4 put there by hand. The first round turns 05 00 into A4 02 05 00.
        int n = derWriteHeader(h, sizeof(h), 0, static_cast<std::uint32_t>(def.size()));
        wrapped.insert(wrapped.end(), h + 1, h + n);
        wrapped.insert(wrapped.end(), def.begin(), def.end());
        def.swap(wrapped);
    }
    // Two hundred levels with definite lengths have to be accepted, in contrast to the 5000 above.
    EXPECT_GT(derDecodeStruct(out.data(), out.size(), DER_T_GENERAL_NAME, def.data(), def.size()), 0);
}

TEST(DerOidText, DottedTextConversions)
{
    std::uint8_t enc[40];
    // The first two arcs share one number and each number is written in base 128 with the top bit
    // set on all but its last byte. 2.999 gives 2 * 40 + 999 = 1079 = 8 * 128 + 55, hence 88 37.
    struct {
        const char* text;
        const char* der;
    } cases[] = {{"1.2.840.113549.1.1.1", "2A 86 48 86 F7 0D 01 01 01"},
                 {"2.5.4.3", "55 04 03"},
                 {"1.2.752.36.2.2.3", "2A 85 70 24 02 02 03"},
                 {"2.999.3", "88 37 03"},
                 {"0.9.2342.19200300.100.1.1", "09 92 26 89 93 F2 2C 64 01 01"}};
    for (const auto& c : cases) {
        int n = derTextToOid(c.text, enc, sizeof(enc));
        EXPECT_EQ(Bytes(enc, enc + n), Hex(c.der)) << c.text;
        char text[64];
        Bytes der = Hex(c.der);
        // The returned length leaves out the terminator.
        EXPECT_EQ(derOidToText(der.data(), der.size(), text, sizeof(text)), static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(text, c.text);
    }
    // An OID needs at least two arcs, a first arc of 0 to 2 and, below 0 and 1, a second arc under
    // 40. Empty arcs and letters are refused too.
    for (const char* bad : {"", "3.1", "1", "1.2.x", "1..2", "1.40"})
        EXPECT_EQ(derTextToOid(bad, enc, sizeof(enc)), 0) << bad;
    // The encoding takes 6 bytes and 3 are offered; the result is 0, not a shortened OID.
    EXPECT_EQ(derTextToOid("1.2.840.113549", enc, 3), 0);
    char tiny[4];
    Bytes rsa = Hex("2A 86 48 86 F7 0D 01 01 01");
    EXPECT_EQ(derOidToText(rsa.data(), rsa.size(), tiny, sizeof(tiny)), 0);
    // When the text doesn't fit, the buffer is left as an empty string, so no partial OID can be
    // mistaken for a result.
    EXPECT_STREQ(tiny, "");
    // The last byte, 86, has its top bit set and so announces another byte that isn't there.
    Bytes truncated = Hex("2A 86");
    EXPECT_EQ(derOidToText(truncated.data(), truncated.size(), tiny, sizeof(tiny)), 0);
}

}  // namespace
