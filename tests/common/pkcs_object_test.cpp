// CPkcsObject: default templates, creation rules, derived attributes (CKA_SUBJECT
// and CKA_ISSUER from OpenSSL-made certificates), changes and access tests.
#include "common/PkcsObject.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the whole file as raw bytes. A file that can't be opened only records a non-fatal failure
// and yields an empty vector, so the caller's comparison then runs against no bytes.
Bytes ReadFixture(const std::string& name)
{
    std::ifstream f(suite::test::FixturePath(name), std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Fetches an attribute in the two-call style of PKCS#11: a null buffer asks for the length alone,
// then a buffer of exactly that size takes the value. Both checks are non-fatal, so a caller still
// gets a vector back after a failure.
Bytes Value(CPkcsObject& o, CK_ATTRIBUTE_TYPE t)
{
    CK_ULONG n = 0;
    EXPECT_EQ(o.GetValue(t, nullptr, &n), CKR_OK);
    Bytes b(n);
    EXPECT_EQ(o.GetValue(t, b.data(), &n), CKR_OK);
    return b;
}

// A template as an application gives it (host CK_ULONG values).
struct Template {
    // The entries in attrs hold raw pointers into ulongs and bools, so both get their 16 slots up
    // front and are never resized. The slot number is the entry's position in attrs, and V entries
    // use up positions too, so U and B may only be called while attrs holds fewer than 16 entries.
    // A copied Template would still point into the one it was copied from.
    std::vector<CK_ULONG> ulongs = std::vector<CK_ULONG>(16);
    std::vector<CK_BBOOL> bools = std::vector<CK_BBOOL>(16);
    std::vector<CK_ATTRIBUTE> attrs;
    Template& U(CK_ATTRIBUTE_TYPE t, CK_ULONG v)
    {
        // The value goes in before the push, while attrs.size() is still the new entry's index: a
        // third call writes slot 2 and then stores the address of slot 2.
        ulongs[attrs.size()] = v;
        attrs.push_back({t, &ulongs[attrs.size()], sizeof(CK_ULONG)});
        return *this;
    }
    Template& B(CK_ATTRIBUTE_TYPE t, bool v)
    {
        bools[attrs.size()] = v ? CK_TRUE : CK_FALSE;
        attrs.push_back({t, &bools[attrs.size()], 1});
        return *this;
    }
    // Appending to a deque leaves the existing elements where they are, so data pointers already
    // stored in attrs stay valid as more values are added.
    std::deque<Bytes> values;  // copies: the template outlives temporaries
    Template& V(CK_ATTRIBUTE_TYPE t, const Bytes& b)
    {
        values.push_back(b);
        attrs.push_back({t, values.back().data(), static_cast<CK_ULONG>(values.back().size())});
        return *this;
    }
    CK_RV Build(CAttributeList& list) { return list.SetTemplate(attrs.data(), attrs.size()); }
};

// A template that the list itself refuses shows up as a test failure here, so the returned code is
// the answer of Create alone.
CK_RV CreateFrom(CPkcsObject& o, Template& t)
{
    CAttributeList list;
    EXPECT_EQ(t.Build(list), CKR_OK);
    return o.Create(list);
}

TEST(PkcsObject, DefaultTemplatesHaveTheirEntryCounts)
{
    // The columns are the class, the key or certificate type, and the entry count without
    // CKA_KEY_GEN_MECHANISM.
    struct {
        CK_OBJECT_CLASS cls;
        CK_ULONG type;
        std::size_t count;
    } cases[] = {{CKO_DATA, 0, 11},           {CKO_CERTIFICATE, CKC_X_509, 14}, {CKO_PUBLIC_KEY, CKK_RSA, 23},
                 {CKO_PUBLIC_KEY, CKK_DSA, 24}, {CKO_PUBLIC_KEY, CKK_ECDSA, 22}, {CKO_PRIVATE_KEY, CKK_RSA, 32},
                 {CKO_PRIVATE_KEY, CKK_DSA, 28}, {CKO_PRIVATE_KEY, CKK_ECDSA, 26}, {CKO_SECRET_KEY, CKK_GENERIC_SECRET, 26},
                 {CKO_SECRET_KEY, CKK_RC2, 26}, {CKO_SECRET_KEY, CKK_RC4, 26}, {CKO_SECRET_KEY, CKK_DES, 25},
                 {CKO_SECRET_KEY, CKK_DES3, 25}, {CKO_SECRET_KEY, CKK_AES, 25}};
    // Every key template has one entry more: CKA_KEY_GEN_MECHANISM, unknown
    // (CK_UNAVAILABLE_INFORMATION's 32-bit word) until a generator sets it.
    for (const auto& c : cases) {
        const AttributeEntry* e = nullptr;
        std::size_t n = 0;
        ASSERT_TRUE(PkcsDefaultTemplate(c.cls, c.type, &e, &n));
        const bool key = c.cls != CKO_DATA && c.cls != CKO_CERTIFICATE;
        // An RSA public key is listed with 23 and must have 24 entries; a data object is listed
        // with 11 and must have exactly 11.
        EXPECT_EQ(n, c.count + (key ? 1 : 0)) << c.cls << "/" << c.type;
        const bool hasMechanism = std::any_of(e, e + n, [](const AttributeEntry& entry) {
            return entry.type == CKA_KEY_GEN_MECHANISM && entry.value == ATTR_VALUE_ULONG &&
                   entry.length == 0xFFFFFFFFu && entry.flags == 6u;
        });
        // Comparing with key checks both directions: key templates must have the entry, and data
        // and certificate templates must not.
        EXPECT_EQ(hasMechanism, key) << c.cls << "/" << c.type;
        // Positions are part of what is checked: CKA_CLASS comes first and 0x80000003 sits at
        // index 7 in each listed template. The shortest has 11 entries, so index 7 is within
        // range.
        EXPECT_EQ(e[0].type, CKA_CLASS);
        EXPECT_EQ(e[0].flags, 6u);
        EXPECT_EQ(e[7].type, 0x80000003u);
        EXPECT_EQ(e[7].value, ATTR_VALUE_ULONG);
    }
    const AttributeEntry* e = nullptr;
    std::size_t n = 0;
    ASSERT_TRUE(PkcsDefaultTemplate(CKO_PRIVATE_KEY, CKK_RSA, &e, &n));
    EXPECT_EQ(e[n - 1].type, CKA_COEFFICIENT);
    EXPECT_EQ(e[n - 1].flags, 5u);  // hidden while sensitive, read-only
    // An unsupported type makes the lookup return false, both for a key type and for a certificate
    // type other than CKC_X_509.
    EXPECT_FALSE(PkcsDefaultTemplate(CKO_SECRET_KEY, CKK_CAST, &e, &n));
    EXPECT_FALSE(PkcsDefaultTemplate(CKO_CERTIFICATE, 1, &e, &n));
}

// Each block creates its own objects, so a refused creation can't influence the next case. The
// expected codes tell apart a missing attribute, a bad value and an attribute foreign to the
// class.
TEST(PkcsObject, CreateRules)
{
    {
        Template t;
        // A label alone names no CKA_CLASS, which counts as an incomplete template rather than an
        // invalid value.
        t.V(CKA_LABEL, Bytes{'x'});
        CPkcsObject o;
        EXPECT_EQ(CreateFrom(o, t), CKR_TEMPLATE_INCOMPLETE);
    }
    {
        Template t;
        // CKK_CAST has no default template, as the previous test checks. The key type is present
        // but unusable, so the answer is about its value and not about incompleteness.
        t.U(CKA_CLASS, CKO_SECRET_KEY).U(CKA_KEY_TYPE, CKK_CAST);
        CPkcsObject o;
        EXPECT_EQ(CreateFrom(o, t), CKR_ATTRIBUTE_VALUE_INVALID);
    }
    {
        Template t;
        // An attribute that does not belong to the class is refused instead of being ignored or
        // stored.
        t.U(CKA_CLASS, CKO_DATA).V(CKA_MODULUS, Bytes{1});
        CPkcsObject o;
        EXPECT_EQ(CreateFrom(o, t), CKR_ATTRIBUTE_TYPE_INVALID);
    }
    {
        // DES takes exactly 8 bytes, so 16 are refused. The same 16 bytes are refused for DES3
        // below, which means that the two-key short form is not accepted.
        Bytes sixteen(16, 1), eight(8, 1);
        Template bad, good;
        bad.U(CKA_CLASS, CKO_SECRET_KEY).U(CKA_KEY_TYPE, CKK_DES).V(CKA_VALUE, sixteen);
        good.U(CKA_CLASS, CKO_SECRET_KEY).U(CKA_KEY_TYPE, CKK_DES).V(CKA_VALUE, eight);
        CPkcsObject o1, o2;
        EXPECT_EQ(CreateFrom(o1, bad), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(CreateFrom(o2, good), CKR_OK);
        // The length of a DES key is fixed by its type, so the object carries no CKA_VALUE_LEN,
        // unlike the generic secret below.
        EXPECT_FALSE(o2.Contains(CKA_VALUE_LEN));
        Template des3;
        des3.U(CKA_CLASS, CKO_SECRET_KEY).U(CKA_KEY_TYPE, CKK_DES3).V(CKA_VALUE, sixteen);
        CPkcsObject o3;
        EXPECT_EQ(CreateFrom(o3, des3), CKR_ATTRIBUTE_VALUE_INVALID);
    }
    {
        Bytes key(32, 7);
        Template t;
        t.U(CKA_CLASS, CKO_SECRET_KEY).U(CKA_KEY_TYPE, CKK_GENERIC_SECRET).V(CKA_VALUE, key);
        CPkcsObject o;
        EXPECT_EQ(CreateFrom(o, t), CKR_OK);
        // The template gave no length; creation derives 32 from the size of CKA_VALUE.
        EXPECT_TRUE(o.IsULong(CKA_VALUE_LEN, 32));
    }
    {
        Bytes modulus(128, 0xC3), e{1, 0, 1};
        Template t;
        t.U(CKA_CLASS, CKO_PUBLIC_KEY).U(CKA_KEY_TYPE, CKK_RSA).V(CKA_MODULUS, modulus).V(CKA_PUBLIC_EXPONENT, e);
        CPkcsObject o;
        EXPECT_EQ(CreateFrom(o, t), CKR_OK);
        // Derived from the modulus: 128 bytes * 8 = 1024. The leading byte 0xC3 has its top bit
        // set, so there are no leading zero bits that could make the count ambiguous.
        EXPECT_TRUE(o.IsULong(CKA_MODULUS_BITS, 1024));
        // A public key has neither history flag.
        EXPECT_FALSE(o.Contains(CKA_NEVER_EXTRACTABLE));
        EXPECT_FALSE(o.Contains(CKA_ALWAYS_SENSITIVE));
    }
    {
        Bytes m(128, 0xC3), e{1, 0, 1}, d(128, 0x21), p(64, 0x33);
        Template t;
        t.U(CKA_CLASS, CKO_PRIVATE_KEY).U(CKA_KEY_TYPE, CKK_RSA).B(CKA_SENSITIVE, true).B(CKA_EXTRACTABLE, false);
        t.V(CKA_MODULUS, m).V(CKA_PUBLIC_EXPONENT, e).V(CKA_PRIVATE_EXPONENT, d);
        CPkcsObject o;
        EXPECT_EQ(CreateFrom(o, t), CKR_OK);
        // The template sets neither history flag. They follow from its initial state: sensitive
        // from the start gives CKA_ALWAYS_SENSITIVE, not extractable from the start gives
        // CKA_NEVER_EXTRACTABLE.
        EXPECT_TRUE(o.IsBool(CKA_ALWAYS_SENSITIVE, CK_TRUE));
        EXPECT_TRUE(o.IsBool(CKA_NEVER_EXTRACTABLE, CK_TRUE));
        EXPECT_FALSE(o.Contains(CKA_PRIME_1));  // the unavailable CRT parts are removed
        // The application reads neither the private exponent nor the modulus of such a key.
        std::uint8_t buf[256];
        // Both entries share one buffer, which is fine because the test looks only at the return
        // code and a length, not at the bytes.
        CK_ATTRIBUTE read[] = {{CKA_PRIVATE_EXPONENT, buf, sizeof(buf)}, {CKA_MODULUS, buf, sizeof(buf)}};
        EXPECT_EQ(o.GetValues(read, 2, false), CKR_ATTRIBUTE_SENSITIVE);
        // The return code covers the whole array; the refused entry itself is marked by its
        // length, which goes from 256 to CK_UNAVAILABLE_INFORMATION.
        EXPECT_EQ(read[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);

        Template half;
        // One prime and the public exponent, without modulus and private exponent, do not make a
        // private key. The key above shows that the CRT parts may be left out while those two are
        // given.
        half.U(CKA_CLASS, CKO_PRIVATE_KEY).U(CKA_KEY_TYPE, CKK_RSA).V(CKA_PUBLIC_EXPONENT, e).V(CKA_PRIME_1, p);
        CPkcsObject o2;
        EXPECT_EQ(CreateFrom(o2, half), CKR_TEMPLATE_INCOMPLETE);
    }
    {
        // Values longer than 4096 bytes are taken like any other.
        Bytes big(5000, 0x5A);
        Template t;
        t.U(CKA_CLASS, CKO_DATA).V(CKA_VALUE, big).V(CKA_LABEL, Bytes{'d'});
        CPkcsObject o;
        EXPECT_EQ(CreateFrom(o, t), CKR_OK);
        EXPECT_EQ(Value(o, CKA_VALUE), big);
        EXPECT_EQ(Value(o, CKA_LABEL), Bytes{'d'});
        // Data objects and certificates carry no key history flags.
        EXPECT_FALSE(o.Contains(CKA_NEVER_EXTRACTABLE));
        EXPECT_FALSE(o.Contains(CKA_ALWAYS_SENSITIVE));
    }
}

TEST(PkcsObject, CertificateSubjectAndIssuerEqualTheDerNames)
{
    for (const char* name : {"cert-ca-rsa2048", "cert-leaf-rsa1024", "cert-leaf-dsa", "cert-v1", "cert-strings"}) {
        std::string base = std::string("der/") + name;
        Bytes cert = ReadFixture(base + ".der");
        Template t;
        // Only the encoded certificate is given, so both names read back below must have been
        // derived from it. They are compared byte for byte with the stored DER names.
        t.U(CKA_CLASS, CKO_CERTIFICATE).U(CKA_CERTIFICATE_TYPE, CKC_X_509).V(CKA_VALUE, cert);
        CPkcsObject o;
        ASSERT_EQ(CreateFrom(o, t), CKR_OK) << name;
        EXPECT_EQ(Value(o, CKA_SUBJECT), ReadFixture(base + ".subject")) << name;
        EXPECT_EQ(Value(o, CKA_ISSUER), ReadFixture(base + ".issuer")) << name;
    }
    // A value that does not decode keeps the given names.
    Bytes junk{0x30, 0x03, 0x02, 0x01, 0x01};
    Template t;
    t.U(CKA_CLASS, CKO_CERTIFICATE).U(CKA_CERTIFICATE_TYPE, CKC_X_509).V(CKA_VALUE, junk).V(CKA_SUBJECT, Bytes{'s'});
    CPkcsObject o;
    // A certificate that can't be decoded does not make creation fail: the object is made and the
    // subject from the template stays.
    ASSERT_EQ(CreateFrom(o, t), CKR_OK);
    EXPECT_EQ(Value(o, CKA_SUBJECT), Bytes{'s'});
}

TEST(PkcsObject, SetAttributeValuesRules)
{
    Bytes key(16, 1);
    Template t;
    t.U(CKA_CLASS, CKO_SECRET_KEY).U(CKA_KEY_TYPE, CKK_AES).V(CKA_VALUE, key).B(CKA_SENSITIVE, true);
    t.B(CKA_EXTRACTABLE, false);
    CPkcsObject o;
    ASSERT_EQ(CreateFrom(o, t), CKR_OK);
    // Each call fills a fresh list but applies it to the same object, so the cases run in sequence
    // on shared state. The refused changes come first and the label is renamed after them.
    auto change = [&](auto fill) {
        CAttributeList c;
        fill(c);
        return o.SetAttributeValues(c);
    };
    // These flags move only towards more protection: a sensitive key can't become readable again,
    // and a non-extractable one can't become extractable.
    EXPECT_EQ(change([](CAttributeList& c) { c.SetBool(CKA_SENSITIVE, CK_FALSE); }), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(change([](CAttributeList& c) { c.SetBool(CKA_EXTRACTABLE, CK_TRUE); }), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(change([](CAttributeList& c) { c.SetBool(CKA_LOCAL, CK_TRUE); }), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(change([](CAttributeList& c) { c.SetULong(0x80000003UL, 0xC0FF); }), CKR_ATTRIBUTE_READ_ONLY);
    // An attribute the AES key does not have is reported as an invalid type, not as read-only, and
    // is not added.
    EXPECT_EQ(change([](CAttributeList& c) { c.SetAttribute(CKA_MODULUS, "m", 1); }), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(change([](CAttributeList& c) { c.SetAttribute(CKA_LABEL, "renamed", 7); }), CKR_OK);
    EXPECT_EQ(Value(o, CKA_LABEL), (Bytes{'r', 'e', 'n', 'a', 'm', 'e', 'd'}));
    EXPECT_TRUE(o.IsReadOnly(CKA_CLASS));
    EXPECT_FALSE(o.IsReadOnly(CKA_LABEL));
    // CKA_MODIFIABLE can't be switched off later; it has to be given at creation, as for the next
    // object.
    EXPECT_EQ(change([](CAttributeList& c) { c.SetBool(CKA_MODIFIABLE, CK_FALSE); }), CKR_ATTRIBUTE_READ_ONLY);

    Template fixed;
    fixed.U(CKA_CLASS, CKO_DATA).B(CKA_MODIFIABLE, false);
    CPkcsObject d;
    ASSERT_EQ(CreateFrom(d, fixed), CKR_OK);
    CAttributeList c;
    c.SetAttribute(CKA_LABEL, "x", 1);
    // The same kind of label change succeeded on the key above. Here it is refused because the
    // object was created with CKA_MODIFIABLE false.
    EXPECT_EQ(d.SetAttributeValues(c), CKR_ATTRIBUTE_READ_ONLY);
}

TEST(PkcsObject, AccessTests)
{
    // The first two rows differ only in loggedIn: flags 0x8001 refuse mask 0x01 at 0 and grant it
    // at 1. Without 0x8000 no login is needed, but the mask must still match: 0x0002 grants 0x02
    // and refuses 0x01. Mask 0x80 passes with flags 0 and fails with 0x8000 when not logged in.
    struct {
        CK_ULONG flags;
        std::uint8_t mask, loggedIn;
        bool access;
    } cases[] = {{0x8001, 0x01, 0, false}, {0x8001, 0x01, 1, true}, {0x0000, 0x80, 0, true},
                 {0x0002, 0x01, 0, false}, {0x0002, 0x02, 0, true}, {0x8000, 0x80, 0, false}};
    for (const auto& c : cases) {
        CPkcsObject o;
        o.SetULong(0x80000003UL, c.flags);
        EXPECT_EQ(o.CheckAccess(c.mask, c.loggedIn), c.access) << std::hex << c.flags << " " << int(c.mask);
    }
    // Without the flags attribute, mask 0x80 is granted as it is with flags 0, and mask 0x01 stays
    // refused even when logged in.
    CPkcsObject none;
    EXPECT_TRUE(none.CheckAccess(0x80, 0));
    EXPECT_FALSE(none.CheckAccess(0x01, 1));
    // The card check also wants 0x4000: flags 0x0002 satisfy CheckAccess for mask 0x02 above but
    // fail here, while 0x4002 passes. 0x4000 alone is not enough, since 0x4001 does not match mask
    // 0x02.
    struct {
        CK_ULONG flags;
        std::uint8_t mask;
        bool access;
    } card[] = {{0x4002, 0x02, true}, {0x0002, 0x02, false}, {0x0000, 0x80, true}, {0x4001, 0x02, false}};
    for (const auto& c : card) {
        CPkcsObject o;
        o.SetULong(0x80000003UL, c.flags);
        EXPECT_EQ(o.CheckCardAccess(c.mask, 0), c.access) << std::hex << c.flags;
    }
}

}  // namespace
