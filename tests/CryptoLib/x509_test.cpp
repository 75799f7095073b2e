// The X.509 and RSA-key views: certificates decoded whole or as the first
// element, Names with their own header, keyUsage bits, RSA public keys in each
// form, unsigned INTEGER views, and the typed decoder's bounds.
#include "CryptoLib/x509.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/CryptoLib/CryptoTestUtil.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using cryptotest::Hex;

// Runs the certificate, key usage and RSA key readers over fixtures and short hex-written DER, and
// checks return codes as well as the bytes found. Names decoded from a certificate are slots that
// point into its bytes, so the input vectors are locals that outlive the slots, and Of copies a
// slot out before it is compared. The certificate and typed decoders return the number of bytes
// used, or a negative code. The key usage reader returns an answer code instead, and the RSA key
// reader returns 0 on success.
Bytes ReadFixture(const std::string& name)
{
    std::ifstream f(suite::test::FixturePath("der/" + name), std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Takes the first part by value and appends to that copy, so the caller's bytes stay as they were.
Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies the bytes, so the result no longer depends on the buffer behind the slot. The slot must
// be a real view; one from derValueSlot is not and must not be passed here.
Bytes Of(const DerSlot& s)
{
    return Bytes(s.ptr, s.ptr + s.len);
}

// A keyUsage extension (2.5.29.15) around the given OCTET STRING contents.
Bytes KeyUsageExtension(const std::string& value)
{
    Bytes v = Hex(value);
    Bytes e = Hex("06 03 55 1D 0F");
    e.push_back(0x04);
    e.push_back(static_cast<std::uint8_t>(v.size()));
    e.insert(e.end(), v.begin(), v.end());
    // Both lengths are written as one byte, which is valid DER up to 127. For "03 02 05 A0" the
    // value has 4 bytes, so e has 5 + 2 + 4 = 11 and the result starts 30 0B.
    Bytes out{0x30, static_cast<std::uint8_t>(e.size())};
    out.insert(out.end(), e.begin(), e.end());
    return out;
}

TEST(X509Certificate, WholeAndFirstElementAndNamesInPlace)
{
    const Bytes cert = ReadFixture("cert-leaf-rsa1024.der");
    const Bytes subject = ReadFixture("cert-leaf-rsa1024.subject");
    const Bytes issuer = ReadFixture("cert-leaf-rsa1024.issuer");
    DerTbsCertificate tbs;
    DerArea area;
    ASSERT_EQ(x509DecodeCertificate(&tbs, &area, cert.data(), cert.size(), kX509Whole), static_cast<int>(cert.size()));
    DerSlot name;
    // tbs.subject covers the contents without tag and length. The in-place call widens it
    // backwards over the header that already stands in cert, while x509Element below builds a new
    // header and copies.
    ASSERT_EQ(x509ElementInPlace(&name, tbs.subject, cert.data(), cert.size()), 0);
    EXPECT_EQ(Of(name), subject);
    ASSERT_EQ(x509ElementInPlace(&name, tbs.issuer, cert.data(), cert.size()), 0);
    EXPECT_EQ(Of(name), issuer);
    // The fresh header gives the same bytes for a minimal DER Name.
    EXPECT_EQ(x509Element(DER_SEQUENCE, tbs.subject), subject);
    // Outside the bytes given: not in place.
    EXPECT_EQ(x509ElementInPlace(&name, tbs.subject, cert.data(), 8), -1);
    // The slot still held the issuer from the call above, so a null pointer here shows that a
    // failure clears it.
    EXPECT_EQ(name.ptr, nullptr);

    // Trailing bytes: refused whole, ignored as the first element.
    Bytes padded = cert;
    // The first-element mode must return the certificate's own size, not the padded one: that is
    // how a caller finds where the next element starts.
    padded.insert(padded.end(), {0x00, 0x00, 0x00});
    EXPECT_LT(x509DecodeCertificate(&tbs, &area, padded.data(), padded.size(), kX509Whole), 0);
    EXPECT_EQ(x509DecodeCertificate(&tbs, &area, padded.data(), padded.size(), kX509First),
              static_cast<int>(cert.size()));
    // No bytes, and bytes that are no certificate.
    EXPECT_EQ(x509DecodeCertificate(&tbs, &area, nullptr, 0, kX509Whole), DER_ERR_LENGTH);
    const Bytes spki = ReadFixture("rsa1024-spki.der");
    // The key is itself a well-formed SEQUENCE, so it is the structure inside that gets refused,
    // even in the mode that tolerates trailing bytes.
    EXPECT_LT(x509DecodeCertificate(&tbs, &area, spki.data(), spki.size(), kX509First), 0);
}

TEST(X509Certificate, ElementInPlaceNeedsItsHeaderRightInFront)
{
    // SEQUENCE { INTEGER 5 } with a long-form length: the fresh header is the
    // minimal one.
    const Bytes longForm = Hex("30 81 03 02 01 05");
    // The contents start at offset 3, behind 30 81 03. Their length of 3 fits the short form, so
    // the new header is 30 03 and differs from the one in the input.
    EXPECT_EQ(x509Element(DER_SEQUENCE, DerSlot{longForm.data() + 3, 3}), Hex("30 03 02 01 05"));
    DerSlot whole;
    // No room for a header in front of the contents.
    EXPECT_EQ(x509ElementInPlace(&whole, DerSlot{longForm.data() + 1, 2}, longForm.data(), longForm.size()), -1);
    const Bytes minimal = Hex("30 03 02 01 05");
    // Offset 2 leaves exactly the two header bytes 30 03 in front, and their length matches the
    // slot, so the view grows from 3 to 5 bytes. In the next check 2 + 4 = 6 passes the end at 5.
    ASSERT_EQ(x509ElementInPlace(&whole, DerSlot{minimal.data() + 2, 3}, minimal.data(), minimal.size()), 0);
    EXPECT_EQ(Of(whole), minimal);
    // Contents that run past the bytes given.
    EXPECT_EQ(x509ElementInPlace(&whole, DerSlot{minimal.data() + 2, 4}, minimal.data(), minimal.size()), -1);
    // A slot that is no view.
    EXPECT_EQ(x509ElementInPlace(&whole, derValueSlot(3), minimal.data(), minimal.size()), -1);
    EXPECT_TRUE(x509Element(DER_SEQUENCE, derValueSlot(3)).empty());
}

TEST(X509KeyUsage, BitsAndAnswers)
{
    // The first content byte of a BIT STRING counts the unused low bits of its last byte. With 7
    // unused, FF keeps its top bit and gives 80. A list whose first element is cut short counts as
    // having no keyUsage, but a complete element that is no extension is an error, even with a
    // good keyUsage behind it.
    struct Case {
        const char* what;
        Bytes list;
        int answer;
        std::uint8_t usage;
    } cases[] = {
        {"digitalSignature, keyEncipherment", KeyUsageExtension("03 02 05 A0"), kX509KeyUsageFound, 0xA0},
        {"unused bits of the last byte cleared", KeyUsageExtension("03 02 07 FF"), kX509KeyUsageFound, 0x80},
        // decipherOnly makes a second byte: the unused bits are that byte's,
        // the first byte stays whole.
        {"nine bits", KeyUsageExtension("03 03 07 A6 80"), kX509KeyUsageFound, 0xA6},
        {"critical", Hex("30 0E 06 03 55 1D 0F 01 01 FF 04 04 03 02 01 86"), kX509KeyUsageFound, 0x86},
        {"after another extension",
         Cat(Hex("30 0C 06 03 55 1D 13 01 01 FF 04 02 30 00"), KeyUsageExtension("03 02 03 08")), kX509KeyUsageFound,
         0x08},
        {"only another extension", Hex("30 0C 06 03 55 1D 13 01 01 FF 04 02 30 00"), kX509KeyUsageAbsent, 0},
        {"empty list", Bytes{}, kX509KeyUsageAbsent, 0},
        {"no TLV", Hex("30 05 06"), kX509KeyUsageAbsent, 0},
        {"an extension that does not decode", Cat(Hex("30 03 02 01 00"), KeyUsageExtension("03 02 05 A0")),
         kX509ErrExtension, 0},
        {"no BIT STRING", KeyUsageExtension("04 02 07 80"), kX509ErrKeyUsage, 0},
        {"no bits", KeyUsageExtension("03 01 00"), kX509ErrKeyUsage, 0},
        {"eight unused bits", KeyUsageExtension("03 02 08 FF"), kX509ErrKeyUsage, 0},
        {"bits past the value", KeyUsageExtension("03 05 00 FF"), kX509ErrKeyUsage, 0},
    };
    for (const Case& c : cases) {
        // A start value that no case expects: where 0 is wanted, it shows that the function clears
        // the result itself, also on errors and when the extension is absent.
        std::uint8_t usage = 0x55;
        EXPECT_EQ(x509KeyUsage(&usage, c.list.empty() ? nullptr : c.list.data(), c.list.size()), c.answer) << c.what;
        EXPECT_EQ(usage, c.usage) << c.what;
    }
}

TEST(X509RsaPublicKey, EachFormOnlyWhereAllowed)
{
    const Bytes spki = ReadFixture("rsa1024-spki.der");
    const Bytes bare = ReadFixture("rsa1024-rsapublic.der");
    // The SubjectPublicKeyInfo's contents, behind its own header.
    std::uint32_t tag = 0, length = 0;
    const std::uint8_t* contents = nullptr;
    // Steps over the outer header to get the SPKI contents as a view of their own. The assert
    // below must come before contents is used, because it stays null if the header cannot be read.
    const int header = derReadHeader(spki.data(), spki.size(), &tag, &length, &contents);
    ASSERT_GT(header, 0);
    const DerSlot spkiView{spki.data(), static_cast<std::uint32_t>(spki.size())};
    const DerSlot contentsView{contents, length};
    const DerSlot bareView{bare.data(), static_cast<std::uint32_t>(bare.size())};

    DerRsaPublicKey reference;
    X509KeyAreas areas;
    ASSERT_EQ(x509RsaPublicKey(&reference, &areas, bareView, kX509BareKey), 0);
    // The bare key sets the reference, so each wrapped form below must lead to the same modulus
    // and exponent.
    const Bytes modulus = Of(reference.modulus);
    const Bytes exponent = Of(reference.publicExponent);

    struct Case {
        const char* what;
        DerSlot view;
        // A bit set of the forms the caller accepts. A view in a form that is not in the set must
        // fail, even if it would decode under another one.
        int forms;
        bool decodes;
    } cases[] = {
        {"SPKI", spkiView, kX509Spki, true},
        {"SPKI, contents allowed too", spkiView, kX509SpkiContents | kX509Spki, true},
        {"SPKI contents", contentsView, kX509SpkiContents, true},
        {"SPKI contents, header form only", contentsView, kX509Spki, false},
        {"SPKI, contents form only", spkiView, kX509SpkiContents, false},
        {"bare key", bareView, kX509Spki | kX509BareKey, true},
        {"bare key, SPKI forms only", bareView, kX509SpkiContents | kX509Spki, false},
        {"no view", DerSlot{nullptr, 0}, kX509Spki | kX509BareKey, false},
    };
    for (const Case& c : cases) {
        DerRsaPublicKey key;
        X509KeyAreas a;
        const int rc = x509RsaPublicKey(&key, &a, c.view, c.forms);
        EXPECT_EQ(rc == 0, c.decodes) << c.what << " rc " << rc;
        // The slots are compared only after success; a failed decode must give a negative code,
        // not just something other than 0.
        if (rc == 0) {
            EXPECT_EQ(Of(key.modulus), modulus) << c.what;
            EXPECT_EQ(Of(key.publicExponent), exponent) << c.what;
        } else {
            EXPECT_LT(rc, 0) << c.what;
        }
    }
}

TEST(X509Unsigned, LeadingZerosGoAZeroKeepsOneByte)
{
    const Bytes b = Hex("00 00 80 01");
    // The zeros go even though 80 has its top bit set: the result is a plain magnitude, not a DER
    // INTEGER that needs a leading 00 to stay positive. An all-zero input keeps one byte, so zero
    // is never an empty view.
    EXPECT_EQ(Of(x509Unsigned(DerSlot{b.data(), 4})), Hex("80 01"));
    EXPECT_EQ(Of(x509Unsigned(DerSlot{b.data(), 2})), Hex("00"));
    EXPECT_EQ(Of(x509Unsigned(DerSlot{b.data() + 2, 2})), Hex("80 01"));
    const DerSlot value = derValueSlot(7);
    // A slot that is no view has no bytes to strip and comes back with the same ptr.
    EXPECT_EQ(x509Unsigned(value).ptr, value.ptr);
}

TEST(DerTypedDecode, BoundsAndStructureSize)
{
    // SEQUENCE { 5, 3 }: a 2-byte header and 6 bytes of contents, so a full decode returns 8. With
    // the extra byte, derDecode refuses the 9 bytes, while derDecodeFirst still returns 8.
    const Bytes key = Hex("30 06 02 01 05 02 01 03");
    Bytes trailing = key;
    trailing.push_back(0x00);
    DerRsaPublicKey out;
    DerArea area;
    EXPECT_EQ(derDecode(out, area, DER_T_RSA_PUBLIC_KEY, key.data(), key.size()), 8);
    EXPECT_EQ(Of(out.modulus), Hex("05"));
    EXPECT_LT(derDecode(out, area, DER_T_RSA_PUBLIC_KEY, trailing.data(), trailing.size()), 0);
    EXPECT_EQ(out.modulus.ptr, nullptr);  // zeroed on failure
    EXPECT_EQ(derDecodeFirst(out, area, DER_T_RSA_PUBLIC_KEY, trailing.data(), trailing.size()), 8);
    EXPECT_EQ(derDecode(out, area, DER_T_RSA_PUBLIC_KEY, key.data(), 0), DER_ERR_LENGTH);
    // A structure larger than the template's is refused.
    DerRsaPrivateKey larger;
    EXPECT_EQ(derDecode(larger, area, DER_T_RSA_PUBLIC_KEY, key.data(), key.size()), DER_ERR_STRUCT);
}

} // namespace
