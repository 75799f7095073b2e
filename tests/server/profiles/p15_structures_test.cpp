// PKCS #15 card structures and directory objects: the fixtures of every
// structure decode and encode again byte for byte (and are well-formed DER to
// OpenSSL), the fields read as the profile uses them, and hostile card files
// (long paths, elements past the data, too many entries, negative indexes) are
// refused rather than cut or wrapped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/profiles/pkcs15/P15Objects.h"

using namespace p15;
using Bytes = std::vector<std::uint8_t>;
using Kind = CP15Directory::Kind;

namespace {

// Takes the bare fixture name and adds the directory and ".der". The reader and the openssl
// command line both use it, so the two look at the same file.
std::string FixturePath(const std::string& name) { return std::string(SUITE_FIXTURES_DIR) + "/p15/" + name + ".der"; }

// A file that cannot be opened gives an empty vector, not an error. Callers notice it through the
// checks that follow, so keep an assertion near each use.
Bytes Fixture(const std::string& name)
{
    std::ifstream f(FixturePath(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Characters that are not hex digits are dropped before pairing, so spaces may group the octets
// freely. "61 2F" gives the two octets 61 and 2F.
Bytes Hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    // The bound i + 1 < size leaves out a last digit that has no partner and keeps substr within
    // the text.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Digits come out in upper case, so the literals compared with it must be upper case too: 0x4B
// gives d[4] and d[11], "4B". Tests compare these strings rather than vectors because a failure
// then prints readable octets.
std::string HexOf(const Bytes& b)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (auto x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

// The length is explicit because decoded fields point at raw octets that need not end in a NUL.
std::string Text(const std::uint8_t* p, std::uint32_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Pairs a fixture with the kind its decoder must be built for, since CP15Directory takes the kind
// in its constructor, before it sees any data.
struct DirectoryFixture {
    const char* name;
    Kind kind;
};

} // namespace

// Ties each entry structure to the template that describes it. A field added to one side and not
// to the other changes one of the two sizes and fails here. Equal sizes do not prove equal field
// order; the decoding tests below cover that.
TEST(P15Structures, SlotStructuresMatchTheirTemplates)
{
    EXPECT_EQ(derStructSize(DerTemplateRef(kPrivateKeyEntry)), sizeof(PrivateKeyEntry));
    EXPECT_EQ(derStructSize(DerTemplateRef(kPublicKeyEntry)), sizeof(PublicKeyEntry));
    EXPECT_EQ(derStructSize(DerTemplateRef(kSecretKeyEntry)), sizeof(SecretKeyEntry));
    EXPECT_EQ(derStructSize(DerTemplateRef(kCertificateEntry)), sizeof(CertificateEntry));
    EXPECT_EQ(derStructSize(DerTemplateRef(kDataEntry)), sizeof(DataEntry));
    EXPECT_EQ(derStructSize(DerTemplateRef(kAuthEntry)), sizeof(AuthEntry));
    EXPECT_EQ(derStructSize(DerTemplateRef(kOdfEntry)), sizeof(OdfEntry));
    EXPECT_EQ(derStructSize(DerTemplateRef(kTokenInfo)), sizeof(TokenInfo));
    EXPECT_EQ(derStructSize(DerTemplateRef(kApplicationTemplate)), sizeof(ApplicationTemplate));
    EXPECT_EQ(derStructSize(DerTemplateRef(kUnusedSpace)), sizeof(UnusedSpace));
}

TEST(P15Structures, EveryFixtureIsDerAndEncodesAgainByteForByte)
{
    const DirectoryFixture directories[] = {
        {"aodf-user-pin", Kind::Auth},   {"aodf-nologin", Kind::Auth},        {"aodf-so-pin", Kind::Auth},
        {"prkdf-rsa", Kind::PrivateKey}, {"pukdf-rsa", Kind::PublicKey},      {"skdf-des3", Kind::SecretKey},
        {"cdf", Kind::Certificate},      {"cdf-direct", Kind::Certificate},   {"dodf-opaque", Kind::Data},
    };
    // The shell's exit status tells whether openssl can be run. Without it the outside check is
    // skipped and the round trips still run.
    bool haveOpenssl = std::system("openssl version >/dev/null 2>&1") == 0;
    auto asn1parse = [&](const std::string& name) {
        if (!haveOpenssl)
            return;
        // The path stands in single quotes so that spaces in the fixture directory do not split
        // the argument.
        std::string cmd = "openssl asn1parse -inform DER -in '" + FixturePath(name) + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << name;
    };
    for (const auto& f : directories) {
        // Adds the fixture name to every failure reported in this turn of the loop; the assertions
        // themselves do not say which file they are about.
        SCOPED_TRACE(f.name);
        Bytes der = Fixture(f.name);
        // Tells a missing fixture apart from a decoder fault. An empty data directory decodes with
        // kOk, so a missing file of that kind would otherwise show up just as a wrong count.
        ASSERT_FALSE(der.empty());
        asn1parse(f.name);
        CP15Directory dir(f.kind);
        ASSERT_EQ(dir.Decode(der.data(), der.size()), kOk);
        EXPECT_EQ(dir.GetCount(), 1);
        Bytes again;
        ASSERT_EQ(dir.Encode(again), kOk);
        EXPECT_EQ(HexOf(again), HexOf(der));
    }
    {
        Bytes der = Fixture("odf");
        asn1parse("odf");
        CP15ODF odf;
        ASSERT_EQ(odf.Decode(der.data(), der.size()), kOk);
        // One entry for each of the kinds 8, 0, 1, 4 and 7 that the cursor test below looks up.
        EXPECT_EQ(odf.Count(), 5u);
        Bytes again;
        ASSERT_EQ(odf.Encode(again), kOk);
        EXPECT_EQ(HexOf(again), HexOf(der));
    }
    {
        Bytes der = Fixture("tokeninfo");
        asn1parse("tokeninfo");
        DecodedTokenInfo ti;
        ASSERT_EQ(ti.Decode(der.data(), der.size()), kOk);
        Bytes again;
        ASSERT_EQ(ti.Encode(again), kOk);
        EXPECT_EQ(HexOf(again), HexOf(der));
    }
    {
        Bytes der = Fixture("efdir");
        asn1parse("efdir");
        DecodedApplicationTemplate dir;
        ASSERT_EQ(dir.Decode(der.data(), der.size()), kOk);
        Bytes again;
        ASSERT_EQ(dir.Encode(again), kOk);
        EXPECT_EQ(HexOf(again), HexOf(der));
    }
    {
        Bytes der = Fixture("unusedspace");
        asn1parse("unusedspace");
        DecodedUnusedSpace us;
        ASSERT_EQ(us.Decode(der.data(), der.size()), kOk);
        ASSERT_EQ(us.entries.size(), 1u);
        Bytes again;
        ASSERT_EQ(us.Encode(again), kOk);
        EXPECT_EQ(HexOf(again), HexOf(der));
    }
}

TEST(P15Structures, TokenInfoAndApplicationTemplateFields)
{
    Bytes der = Fixture("tokeninfo");
    DecodedTokenInfo ti;
    ASSERT_EQ(ti.Decode(der.data(), der.size()), kOk);
    char serial[64];
    std::size_t digits = 0;
    // The serial is stored as packed digits, so it is unpacked into characters first. The count
    // comes back in digits, and the string is built from that count, not from a terminator.
    ASSERT_TRUE(DecodeBcdSerial(ti.value.serialNumber.ptr, ti.value.serialNumber.len, serial, sizeof serial, &digits));
    EXPECT_EQ(std::string(serial, digits), "123");
    EXPECT_EQ(Text(ti.value.manufacturerID.ptr, ti.value.manufacturerID.len), "ACME");
    EXPECT_EQ(Text(ti.value.label.ptr, ti.value.label.len), "Test Card");
    ASSERT_EQ(ti.value.tokenflags.len, 1u);
    // Bits of an ASN.1 bit string are numbered from the top of the first octet, so bit 2 is 0x80
    // >> 2 = 0x20.
    EXPECT_EQ(ti.value.tokenflags.ptr[0] & 0x20, 0x20);  // prnGeneration

    Bytes dirDer = Fixture("efdir");
    DecodedApplicationTemplate app;
    ASSERT_EQ(app.Decode(dirDer.data(), dirDer.size()), kOk);
    EXPECT_EQ(HexOf(Bytes(app.value.aid.ptr, app.value.aid.ptr + app.value.aid.len)), "A000000063504B43532D3135");
    EXPECT_EQ(HexOf(Bytes(app.value.path.ptr, app.value.path.ptr + app.value.path.len)), "5015");
    // An optional field that the template lacks is left as a null pointer; code that reads it must
    // test the pointer first.
    EXPECT_EQ(app.value.ddo.odfPath.efidOrPath.ptr, nullptr);

    // A DDO naming the ODF at 3F00 5015 4401.
    Bytes withDdo = Hex("61 21 4F 0C A0 00 00 00 63 50 4B 43 53 2D 31 35 51 02 50 15"
                        " 73 0D 06 03 2B 06 01 30 06 04 04 50 15 44 01");
    // Both lengths follow from the size, so the text above can be edited without counting. With 35
    // octets the outer length is 35 - 2 = 33 (0x21), and the 73 element, whose contents begin at
    // index 22, gets 35 - 22 = 13 (0x0D). One length octet is enough while the values stay below
    // 128.
    withDdo[1] = static_cast<std::uint8_t>(withDdo.size() - 2);
    withDdo[21] = static_cast<std::uint8_t>(withDdo.size() - 22);
    ASSERT_EQ(app.Decode(withDdo.data(), withDdo.size()), kOk);
    // The path is returned as it is stored, without 3F00 put in front of it. The same object is
    // decoded a second time here, so Decode has to replace the earlier fields.
    EXPECT_EQ(HexOf(Bytes(app.value.ddo.odfPath.efidOrPath.ptr,
                          app.value.ddo.odfPath.efidOrPath.ptr + app.value.ddo.odfPath.efidOrPath.len)),
              "50154401");
    // Hostile templates: a length past the data, and a length of 0xFFFF.
    Bytes cut = Fixture("efdir");
    // With the last octet gone, the outer length reaches one octet past the end.
    cut.pop_back();
    EXPECT_EQ(app.Decode(cut.data(), cut.size()), kDeviceError);
    // 82 announces two length octets, here 65535, while 18 octets follow them.
    Bytes huge = Hex("61 82 FF FF 4F 0C A0 00 00 00 63 50 4B 43 53 2D 31 35 51 02 50 15");
    EXPECT_EQ(app.Decode(huge.data(), huge.size()), kDeviceError);
}

// In these cases the digits are the half octets after the first octet, with F as filler: 12 34 5F
// gives 12345. Decoding is lenient about other values: A becomes ':', the character ten places
// after '0' (0x30 + 10 = 0x3A).
TEST(P15Structures, BcdSerials)
{
    struct Case {
        const char* hex;
        const char* digits;
    } cases[] = {
        {"05 12 34 5F", "12345"}, {"10 12 34", "1234"}, {"03 12 3F", "123"}, {"04 12 3A", "123:"},
        {"10 12 34 56 78 90", "1234567890"},
    };
    for (const auto& c : cases) {
        Bytes b = Hex(c.hex);
        char out[128];
        std::size_t n = 0;
        ASSERT_TRUE(DecodeBcdSerial(b.data(), b.size(), out, sizeof out, &n)) << c.hex;
        EXPECT_EQ(std::string(out, n), c.digits) << c.hex;
    }
    // Forty octets hold even 59 digits (1 + 30 = 31), so the refusal below comes from the digit
    // limit and not from the buffer.
    std::uint8_t out[40];
    std::size_t written = 0;
    ASSERT_EQ(EncodeBcdSerial("12345", 5, out, sizeof out, &written), 0);
    // Five digits and one filler make three octets, and the leading octet makes four.
    EXPECT_EQ(HexOf(Bytes(out, out + written)), "0512345F");
    std::string fiftyNine(59, '1');
    // 0x31 is CKR_DEVICE_MEMORY in PKCS #11, and the 0x13 below is CKR_ATTRIBUTE_VALUE_INVALID.
    EXPECT_EQ(EncodeBcdSerial(fiftyNine.c_str(), 59, out, sizeof out, &written), 0x31);
    // The same string with length 58 is accepted, so the length argument decides and not the
    // terminator. 58 digits take 29 octets plus the leading one, 30 in all.
    EXPECT_EQ(EncodeBcdSerial(fiftyNine.c_str(), 58, out, sizeof out, &written), 0);
    EXPECT_EQ(written, 30u);
    // A letter is refused in the first, middle and last place. The encoder is stricter than the
    // decoder, which lets A through.
    for (const char* bad : {"A2345", "12B45", "1234C"})
        EXPECT_EQ(EncodeBcdSerial(bad, 5, out, sizeof out, &written), 0x13) << bad;
}

TEST(P15Structures, OdfPathRulesAndCursor)
{
    Bytes der = Fixture("odf");
    CP15ODF odf;
    ASSERT_EQ(odf.Decode(der.data(), der.size()), kOk);
    struct Want {
        std::uint8_t kind;
        const char* path;
    } wants[] = {{8, "3F0050154401"}, {0, "3F0050154402"}, {1, "3F0050154403"}, {4, "3F0050154404"},
                 {7, "3F0050154405"}};
    for (const auto& w : wants) {
        std::uint8_t path[16];
        // Offset and length start at 1 so that the zeros expected below prove NextPath wrote them.
        // The path length is capacity on the way in and size on the way out, which is why it is
        // set again before every call.
        std::uint32_t pathLength = sizeof path, offset = 1, length = 1;
        std::uint8_t cursor = 0;
        ASSERT_EQ(odf.NextPath(path, &pathLength, &offset, &length, w.kind, &cursor), kOk);
        EXPECT_EQ(HexOf(Bytes(path, path + pathLength)), w.path);
        EXPECT_EQ(offset, 0u);
        EXPECT_EQ(length, 0u);
        // The ODF has five entries of five kinds, yet the cursor is 1 after each first hit. It
        // therefore counts the entries found of the wanted kind, not positions in the file.
        EXPECT_EQ(cursor, 1);
        pathLength = sizeof path;
        // Running out of entries is reported as kDeviceError, so a loop over the paths ends on
        // that code.
        EXPECT_EQ(odf.NextPath(path, &pathLength, &offset, &length, w.kind, &cursor), kDeviceError);
    }
    // Two [0] Path entries: index 3 without length is a record (0x8003, 0); with
    // length 200 it is (3, 200); cursor 0 -> 1 -> 2 -> end.
    Bytes two = Hex("A0 0D 30 0B 04 06 3F 00 50 15 44 02 02 01 03"
                    "A0 11 30 0F 04 06 3F 00 50 15 44 06 02 01 03 80 02 00 C8");
    // The length 200 is written as 00 C8 because a DER integer is signed: C8 alone would read as
    // -56. Index 3 without a length becomes 0x8000 + 3 = 0x8003.
    ASSERT_EQ(odf.Decode(two.data(), two.size()), kOk);
    std::uint8_t cursor = 0, path[16];
    std::uint32_t pathLength = sizeof path, offset = 0, length = 0;
    ASSERT_EQ(odf.NextPath(path, &pathLength, &offset, &length, 0, &cursor), kOk);
    EXPECT_EQ(cursor, 1);
    EXPECT_EQ(offset, 0x8003u);
    EXPECT_EQ(length, 0u);
    pathLength = sizeof path;
    ASSERT_EQ(odf.NextPath(path, &pathLength, &offset, &length, 0, &cursor), kOk);
    EXPECT_EQ(cursor, 2);
    EXPECT_EQ(offset, 3u);
    EXPECT_EQ(length, 200u);
    EXPECT_EQ(HexOf(Bytes(path, path + pathLength)), "3F0050154406");
    pathLength = sizeof path;
    EXPECT_EQ(odf.NextPath(path, &pathLength, &offset, &length, 0, &cursor), kDeviceError);

    // A [4] entry in the objects form carries the CDF entries inside the ODF.
    Bytes cdf = Fixture("cdf");
    // The inner A0 element adds a tag and a length octet, hence the + 2 for the outer one. Both
    // lengths are single octets, so the fixture may be at most 125 octets long here.
    Bytes objects = Cat({Hex("A4"), Bytes{static_cast<std::uint8_t>(cdf.size() + 2)}, Hex("A0"),
                         Bytes{static_cast<std::uint8_t>(cdf.size())}, cdf});
    ASSERT_EQ(odf.Decode(objects.data(), objects.size()), kOk);
    std::uint8_t buffer[256];
    std::uint32_t n = sizeof buffer;
    cursor = 0;
    ASSERT_EQ(odf.NextObjects(buffer, &n, 4, &cursor), kOk);
    EXPECT_EQ(HexOf(Bytes(buffer, buffer + n)), HexOf(cdf));
    // With a buffer that is too small, the needed size comes back in n, so a caller can allocate
    // and ask again. The cursor is put back to 0 to ask for the same entry.
    n = 4;
    cursor = 0;
    EXPECT_EQ(odf.NextObjects(buffer, &n, 4, &cursor), kBufferTooSmall);
    EXPECT_EQ(n, cdf.size());
}

TEST(P15Objects, PrivateKeyAndCertificateFields)
{
    Bytes der = Fixture("prkdf-rsa");
    CP15Directory prkdf(Kind::PrivateKey);
    ASSERT_EQ(prkdf.Decode(der.data(), der.size()), kOk);
    std::uint8_t buf[64];
    // Offset starts at 9 so that the 0 expected below shows it was set for a path without an
    // index.
    std::uint32_t n = sizeof buf, offset = 9, length = 9;
    ASSERT_EQ(prkdf.GetPath(0, buf, &n, &offset, &length), kOk);
    EXPECT_EQ(HexOf(Bytes(buf, buf + n)), "3F0050154B01");
    EXPECT_EQ(offset, 0u);
    n = sizeof buf;
    ASSERT_EQ(prkdf.GetId(0, buf, &n), kOk);
    EXPECT_EQ(HexOf(Bytes(buf, buf + n)), "45");
    n = sizeof buf;
    ASSERT_EQ(prkdf.GetLabel(0, buf, &n), kOk);
    EXPECT_EQ(Text(buf, n), "Sign key");
    n = 3;
    EXPECT_EQ(prkdf.GetLabel(0, buf, &n), kBufferTooSmall);
    // "Sign key" has 8 characters; the size reported is the one needed, not the 3 offered.
    EXPECT_EQ(n, 8u);
    std::uint32_t usage = 0;
    ASSERT_EQ(prkdf.GetUsage(0, &usage), kOk);
    // The first octet of the usage bits lands in the high byte: octets 20 40 give 0x2040. In PKCS
    // #15 numbering these are bit 2 (sign) and bit 9 (nonRepudiation).
    EXPECT_EQ(usage, 0x2040u);
    std::uint8_t flags = 0;
    ASSERT_EQ(prkdf.GetAccessFlags(0, &flags), kOk);
    // 0xB0 is 0x80 + 0x20 + 0x10: sensitive, alwaysSensitive and neverExtractable. The extractable
    // bit 0x40 is clear, which agrees with IsExtractable below.
    EXPECT_EQ(flags, 0xB0);
    EXPECT_EQ(prkdf.GetKeyReference(0), 1);
    EXPECT_TRUE(prkdf.IsPrivate(0));
    EXPECT_FALSE(prkdf.IsModifiable(0));
    EXPECT_FALSE(prkdf.IsExtractable(0));
    std::uint8_t id = 0x45;
    n = sizeof buf;
    ASSERT_EQ(prkdf.GetAuthIdById(&id, 1, buf, &n), kOk);
    EXPECT_EQ(HexOf(Bytes(buf, buf + n)), "01");
    const std::uint8_t keyPath[] = {0x3F, 0x00, 0x50, 0x15, 0x4B, 0x01};
    ASSERT_EQ(prkdf.GetUsageByPath(keyPath, 6, 0, &usage), kOk);
    EXPECT_EQ(usage, 0x2040u);
    // Five of the six octets do not match: the whole path is compared, not a prefix.
    EXPECT_EQ(prkdf.GetUsageByPath(keyPath, 5, 0, &usage), kDeviceError);

    Bytes cdfDer = Fixture("cdf");
    CP15Directory cdf(Kind::Certificate);
    ASSERT_EQ(cdf.Decode(cdfDer.data(), cdfDer.size()), kOk);
    n = sizeof buf;
    ASSERT_EQ(cdf.GetPath(0, buf, &n, &offset, &length), kOk);
    EXPECT_EQ(HexOf(Bytes(buf, buf + n)), "3F0050154301");
    n = sizeof buf;
    ASSERT_EQ(cdf.GetLabel(0, buf, &n), kOk);
    EXPECT_EQ(Text(buf, n), "Sign cert");
    EXPECT_TRUE(cdf.IdEquals(0, &id, 1));
    EXPECT_EQ(cdf.GetUsage(0, &usage), kDeviceError);  // certificates have no usage

    // A value stored in the entry itself.
    Bytes directDer = Fixture("cdf-direct");
    // Decoding into the same object replaces the certificate read before, so index 0 now means the
    // entry with its value inside.
    ASSERT_EQ(cdf.Decode(directDer.data(), directDer.size()), kOk);
    n = sizeof buf;
    EXPECT_EQ(cdf.GetPath(0, buf, &n, &offset, &length), kDeviceError);
    n = sizeof buf;
    ASSERT_EQ(cdf.GetDirectValue(0, buf, &n), kOk);
    // The value comes back with its own header: a SEQUENCE of 3 octets holding the integer 5.
    EXPECT_EQ(HexOf(Bytes(buf, buf + n)), "3003020105");

    // Usage bit strings of two octets, one octet, and 7 unused bits over FF.
    struct UsageCase {
        const char* bits;
        std::uint32_t usage, byPath;
    } usages[] = {{"03 03 00 20 80", 0x2080, 0x2080}, {"03 02 00 80", 0x8000, 0x8000}, {"03 02 07 FF", 0xFF00, 0x8000}};
    // GetUsage keeps the bits as stored, while GetUsageByPath clears the unused ones. For 07 FF
    // the first gives 0xFF00; the second drops the low 7 bits, leaving 0x80, so 0x8000.
    for (const auto& u : usages) {
        Bytes bitsDer = Hex(u.bits);
        Bytes cka = Cat({Hex("04 01 45"), bitsDer});
        Bytes body = Cat({Hex("30 00 30"), Bytes{static_cast<std::uint8_t>(cka.size())}, cka,
                          Hex("A1 0C 30 0A 30 05 04 03 3F 00 01 02 01 00")});
        // Fix the inner [1] length: the Path (7 bytes) and modulusLength (3 bytes).
        body[body.size() - 13] = 0x0C;
        Bytes entry = Cat({Hex("30"), Bytes{static_cast<std::uint8_t>(body.size())}, body});
        CP15Directory d(Kind::PrivateKey);
        ASSERT_EQ(d.Decode(entry.data(), entry.size()), kOk) << u.bits << " " << HexOf(entry);
        std::uint32_t got = 0;
        ASSERT_EQ(d.GetUsage(0, &got), kOk);
        EXPECT_EQ(got, u.usage) << u.bits;
        const std::uint8_t p[] = {0x3F, 0x00, 0x01};
        ASSERT_EQ(d.GetUsageByPath(p, 3, 0, &got), kOk);
        EXPECT_EQ(got, u.byPath) << u.bits;
    }
}

TEST(P15Objects, PinObjects)
{
    Bytes der = Fixture("aodf-user-pin");
    CP15Directory aodf(Kind::Auth);
    ASSERT_EQ(aodf.Decode(der.data(), der.size()), kOk);
    // pad starts at 0xEE so that the 0 expected below can be told from a value that was not
    // written.
    std::uint8_t minL, maxL, stored, pad = 0xEE;
    std::uint32_t flags;
    ASSERT_EQ(aodf.GetPinInfo(0, &minL, &maxL, &stored, &flags, &pad), kOk);
    EXPECT_EQ(minL, 4);
    EXPECT_EQ(maxL, 8);
    EXPECT_EQ(stored, 8);
    // The low byte holds flag bit i as 1 << i, so 0x30 is bits 4 and 5, initialized and
    // needs-padding. The type of the PIN is in the high bits.
    EXPECT_EQ(flags, 0x1030u);
    EXPECT_EQ(pad, 0);
    EXPECT_TRUE(aodf.IsUserPin(0));
    EXPECT_TRUE(aodf.IsLoginRequired(0));
    std::uint8_t ref = 0;
    ASSERT_EQ(aodf.GetPinReference(&ref, 0), kOk);
    EXPECT_EQ(ref, 1);
    std::uint8_t buf[32];
    std::uint32_t n = sizeof buf;
    // Two identifiers must not be mixed up: GetPinAuthId gives the one this PIN is known by (01),
    // GetAuthId the one of the PIN that protects this object (02).
    ASSERT_EQ(aodf.GetPinAuthId(0, buf, &n), kOk);
    EXPECT_EQ(HexOf(Bytes(buf, buf + n)), "01");
    n = sizeof buf;
    ASSERT_EQ(aodf.GetAuthId(0, buf, &n), kOk);  // the unblocking PIN
    EXPECT_EQ(HexOf(Bytes(buf, buf + n)), "02");
    n = sizeof buf;
    ASSERT_EQ(aodf.GetPinPath(0, buf, &n), kOk);
    EXPECT_EQ(HexOf(Bytes(buf, buf + n)), "3F005015");
    n = sizeof buf;
    EXPECT_EQ(aodf.GetLastPinChange(0, buf, &n), kDeviceError);

    // No maxLength: storedLength; maxLength 0: no login.  bcd type adds 0x3000.
    Bytes nologin = Fixture("aodf-nologin");
    ASSERT_EQ(aodf.Decode(nologin.data(), nologin.size()), kOk);
    ASSERT_EQ(aodf.GetPinInfo(0, &minL, &maxL, &stored, &flags, &pad), kOk);
    EXPECT_EQ(flags, 0x3030u);
    EXPECT_EQ(maxL, 0);
    EXPECT_FALSE(aodf.IsLoginRequired(0));
    EXPECT_EQ(aodf.GetPinReference(&ref, 0), kDeviceError);

    Bytes so = Fixture("aodf-so-pin");
    ASSERT_EQ(aodf.Decode(so.data(), so.size()), kOk);
    EXPECT_FALSE(aodf.IsUserPin(0));
    ASSERT_EQ(aodf.GetPinInfo(0, &minL, &maxL, &stored, &flags, &pad), kOk);
    // 0x01 is case-sensitive, 0x10 initialized and 0x80 soPin; the last agrees with IsUserPin
    // being false above.
    EXPECT_EQ(flags, 0x1000u | 0x01u | 0x10u | 0x80u);
    EXPECT_EQ(pad, 0xFF);
    n = sizeof buf;
    ASSERT_EQ(aodf.GetLastPinChange(0, buf, &n), kOk);
    EXPECT_EQ(Text(buf, n), "00000000000000Z");

    EXPECT_EQ(aodf.Decode(nullptr, 0), kDeviceError);  // an AODF needs data
}

TEST(P15Objects, ListsEndMarksDeletionsAndOtherKinds)
{
    Bytes cdf = Fixture("cdf");
    Bytes direct = Fixture("cdf-direct");
    // Two entries, 00 00, then the bytes of an older, longer content: two entries.
    Bytes file = Cat({cdf, direct, Hex("00 00"), cdf, cdf});
    CP15Directory dir(Kind::Certificate);
    ASSERT_EQ(dir.Decode(file.data(), file.size()), kOk);
    EXPECT_EQ(dir.GetCount(), 2);

    // Both deleted: the file is written as 00 00 and reads back empty.
    ASSERT_EQ(dir.DeleteEntry(0), kOk);
    // Deleting marks an entry and does not shift the others, so index 1 is still valid after entry
    // 0 is gone. Index 2 lies past the end and is refused.
    ASSERT_EQ(dir.DeleteEntry(1), kOk);
    EXPECT_EQ(dir.DeleteEntry(2), kDeviceError);
    EXPECT_TRUE(dir.IsDeleted(0));
    Bytes out;
    ASSERT_EQ(dir.Encode(out), kOk);
    EXPECT_EQ(HexOf(out), "0000");
    ASSERT_EQ(dir.Decode(out.data(), out.size()), kOk);
    EXPECT_EQ(dir.GetCount(), 0);

    // A directory whose sole entry was marked by the older form (first octet 00)
    // stays deleted when read back.
    Bytes marked = cdf;
    marked[0] = 0x00;
    ASSERT_EQ(dir.Decode(marked.data(), marked.size()), kOk);
    EXPECT_EQ(dir.GetCount(), 0);

    // One of two deleted: only the other is written.
    ASSERT_EQ(dir.Decode(file.data(), file.size()), kOk);
    ASSERT_EQ(dir.DeleteEntry(0), kOk);
    ASSERT_EQ(dir.Encode(out), kOk);
    // The vector still held 0000 from the earlier call, so the match also shows that Encode
    // replaces its output instead of adding to it.
    EXPECT_EQ(HexOf(out), HexOf(direct));

    // A PrKDF entry tagged [5] is of another kind, read again as an RSA key: its
    // value and authId are there, its iD and label are not; a rewrite drops it.
    Bytes prk = Fixture("prkdf-rsa");
    Bytes other = prk;
    // 30 is the tag of an RSA key entry; just the tag changes, so the contents can still be read
    // as one.
    other[0] = 0xA5;
    Bytes two = Cat({other, prk});
    CP15Directory prkdf(Kind::PrivateKey);
    ASSERT_EQ(prkdf.Decode(two.data(), two.size()), kOk);
    EXPECT_EQ(prkdf.GetCount(), 2);
    EXPECT_EQ(prkdf.Selector(0), kSelOther);
    EXPECT_TRUE(prkdf.IsDeleted(0));
    std::uint8_t buf[32];
    std::uint32_t n = sizeof buf, offset, length;
    ASSERT_EQ(prkdf.GetPath(0, buf, &n, &offset, &length), kOk);
    EXPECT_EQ(HexOf(Bytes(buf, buf + n)), "3F0050154B01");
    n = sizeof buf;
    EXPECT_EQ(prkdf.GetAuthId(0, buf, &n), kOk);
    n = sizeof buf;
    EXPECT_EQ(prkdf.GetId(0, buf, &n), kDeviceError);
    ASSERT_EQ(prkdf.Encode(out), kOk);
    // The entry of another kind counts as deleted, so a rewrite leaves one entry, the untouched
    // RSA key.
    EXPECT_EQ(HexOf(out), HexOf(prk));
}

TEST(P15Objects, AuthIdByIdWalksPastUnprotectedKeys)
{
    // First key: iD 46 and no authId; second: iD 45 with authId 01.
    Bytes prk = Fixture("prkdf-rsa");
    Bytes unprotected =
        Hex("30 2F 30 0E 0C 08 53 69 67 6E 20 6B 65 79 03 02 07 80 30 0B 04 01 46 03 03 06 20 40 02 01 02"
            " A1 10 30 0E 30 08 04 06 3F 00 50 15 4B 02 02 02 04 00");
    // The unprotected key comes first, so a search that stopped at the first entry would miss iD
    // 45.
    Bytes file = Cat({unprotected, prk});
    CP15Directory prkdf(Kind::PrivateKey);
    ASSERT_EQ(prkdf.Decode(file.data(), file.size()), kOk) << HexOf(file);
    std::uint8_t id = 0x45, buf[8];
    std::uint32_t n = sizeof buf;
    ASSERT_EQ(prkdf.GetAuthIdById(&id, 1, buf, &n), kOk);
    EXPECT_EQ(buf[0], 0x01);
    id = 0x46;
    n = sizeof buf;
    // iD 46 exists but has no authId. The answer is an error, not the authId of the next key.
    EXPECT_EQ(prkdf.GetAuthIdById(&id, 1, buf, &n), kDeviceError);
}

TEST(P15Objects, SecretAndDataEntries)
{
    Bytes sk = Fixture("skdf-des3");
    CP15Directory skdf(Kind::SecretKey);
    ASSERT_EQ(skdf.Decode(sk.data(), sk.size()), kOk);
    std::uint8_t kind = 0;
    ASSERT_EQ(skdf.GetKeyKind(0, &kind), kOk);
    EXPECT_EQ(kind, 5);
    EXPECT_EQ(skdf.GetKeyReference(0), 2);
    std::uint8_t flags = 0;
    ASSERT_EQ(skdf.GetAccessFlags(0, &flags), kOk);
    // 0xC0 is sensitive plus extractable, so IsExtractable is true here, unlike for the RSA key
    // above.
    EXPECT_EQ(flags, 0xC0);
    EXPECT_TRUE(skdf.IsExtractable(0));

    Bytes d = Fixture("dodf-opaque");
    CP15Directory dodf(Kind::Data);
    ASSERT_EQ(dodf.Decode(d.data(), d.size()), kOk);
    std::uint8_t buf[32];
    std::uint32_t n = sizeof buf, offset = 0, length = 0;
    ASSERT_EQ(dodf.GetApplicationName(0, buf, &n), kOk);
    EXPECT_EQ(Text(buf, n), "App");
    n = sizeof buf;
    ASSERT_EQ(dodf.GetPath(0, buf, &n, &offset, &length), kOk);
    EXPECT_EQ(length, 0x20u);
    EXPECT_TRUE(dodf.IsModifiable(0));
    EXPECT_FALSE(dodf.IsPrivate(0));
    // The kind decides what empty input means: here it is an empty list, while an AODF refuses it.
    EXPECT_EQ(dodf.Decode(nullptr, 0), kOk);  // an empty data directory is an empty list
    EXPECT_EQ(dodf.GetCount(), 0);
}

TEST(P15Objects, HostileFilesAreRefused)
{
    Bytes cdf = Fixture("cdf");
    CP15Directory dir(Kind::Certificate);
    // An element whose length runs past the data.
    Bytes cut(cdf.begin(), cdf.end() - 1);
    EXPECT_EQ(dir.Decode(cut.data(), cut.size()), kDeviceError);
    // A failed Decode leaves no entries behind, so nobody can go on with a partly read list.
    EXPECT_EQ(dir.GetCount(), 0);
    // 84 announces four length octets, here 0x7FFFFFFF, with two octets behind them. The bound
    // check must not overflow when such a length is added to a position.
    Bytes longForm = Hex("30 84 7F FF FF FF 30 00");
    EXPECT_EQ(dir.Decode(longForm.data(), longForm.size()), kDeviceError);
    // 255 entries are read, 256 are refused rather than wrapped.
    Bytes many;
    for (int i = 0; i < 255; ++i)
        many.insert(many.end(), cdf.begin(), cdf.end());
    ASSERT_EQ(dir.Decode(many.data(), many.size()), kOk);
    EXPECT_EQ(dir.GetCount(), 255);
    // One entry more makes 256, which an 8-bit count would turn into 0. The whole file is refused,
    // including the 255 entries that were fine before.
    many.insert(many.end(), cdf.begin(), cdf.end());
    EXPECT_EQ(dir.Decode(many.data(), many.size()), kDeviceError);
    EXPECT_EQ(dir.GetCount(), 0);
    // A value path of 17 bytes is refused, one of 16 is read.
    for (std::size_t size : {17u, 16u}) {
        // The lengths nest: for 17 octets the string has length 17, the Path 17 + 2 = 19 and the
        // outer SEQUENCE 17 + 4 = 21.
        Bytes path(size, 0x3F);
        Bytes value = Cat({Hex("30"), Bytes{static_cast<std::uint8_t>(size + 4)}, Hex("30"),
                           Bytes{static_cast<std::uint8_t>(size + 2)}, Hex("04"),
                           Bytes{static_cast<std::uint8_t>(size)}, path});
        Bytes body = Cat({Hex("30 0B 0C 09 53 69 67 6E 20 63 65 72 74 30 03 04 01 45 A1"),
                          Bytes{static_cast<std::uint8_t>(value.size())}, value});
        Bytes entry = Cat({Hex("30"), Bytes{static_cast<std::uint8_t>(body.size())}, body});
        EXPECT_EQ(dir.Decode(entry.data(), entry.size()), size > 16 ? kDeviceError : kOk) << HexOf(entry);
    }
    // A negative index is refused by GetPath.
    Bytes negative = Hex("30 23 30 0B 0C 09 53 69 67 6E 20 63 65 72 74 30 03 04 01 45 A1 0F 30 0D 30 0B 04 06"
                         " 3F 00 50 15 43 01 02 01 FF");
    // 02 01 FF is the integer -1. Decode accepts the entry and the refusal comes when its path is
    // asked for, so one such entry does not hide the rest of a directory.
    ASSERT_EQ(dir.Decode(negative.data(), negative.size()), kOk);
    std::uint8_t buf[16];
    std::uint32_t n = sizeof buf, offset, length;
    EXPECT_EQ(dir.GetPath(0, buf, &n, &offset, &length), kDeviceError);
    // An ODF path of 17 bytes.
    Bytes odf = Hex("A0 15 30 13 04 11 3F 00 50 15 43 01 01 02 03 04 05 06 07 08 09 0A 0B");
    CP15ODF o;
    EXPECT_EQ(o.Decode(odf.data(), odf.size()), kDeviceError);
    // A TokenInfo with a trailing byte after the element does not decode.
    Bytes ti = Fixture("tokeninfo");
    // A zero octet ends the list in a directory file, but TokenInfo is a single element and must
    // fill its data exactly.
    ti.push_back(0);
    DecodedTokenInfo t;
    EXPECT_EQ(t.Decode(ti.data(), ti.size()), kDeviceError);
}
