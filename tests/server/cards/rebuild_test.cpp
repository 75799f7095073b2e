// Certificates rebuilt from an update record and two-part records joined from
// compact records, against the joins that make-cards.py (beside the card
// images) computes on its own from certificates made by openssl; where a shell
// is at hand, openssl parses the results.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "server/cards/CardRebuild.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using suite::test::FixturePath;

// A file that cannot be opened gives an empty vector, not an error, so a test that needs the
// content has to check for that itself.
Bytes Load(const std::string& name)
{
    std::ifstream in(FixturePath("cards/profiles/" + name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the shortest DER length: 100 bytes give 64, 200 give 81 C8, 259 give 82 01 03. The
// content must stay below 65536 bytes, as two length bytes are the most it writes.
Bytes Tlv(uint8_t tag, const Bytes& content)
{
    Bytes out{tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The elements inside the element's contents.
std::vector<Bytes> Children(const Bytes& element)
{
    std::vector<Bytes> out;
    uint32_t tag = 0, len = 0;
    const uint8_t* c = nullptr;
    // An unreadable header gives an empty list. Callers that index into the result check its size
    // first or use at().
    if (derReadHeader(element.data(), element.size(), &tag, &len, &c) < 0) return out;
    const uint8_t* end = c + len;
    while (c < end) {
        // The size is measured against what is left of the parent, so a child cannot reach past
        // its end.
        long size = derElementSize(c, static_cast<size_t>(end - c));
        // A size of zero would never advance c, so it ends the loop just as an error does. The
        // elements found before it are kept.
        if (size <= 0) break;
        out.emplace_back(c, c + size);
        c += size;
    }
    return out;
}

// A certificate's parts: the TBSCertificate fields, the algorithm and the signature.
struct CertParts {
    std::vector<Bytes> tbs;   // version, serial, signature, issuer, validity, subject, spki, [3]
    Bytes algorithm, signature;
};

// The parts are whole elements with tag and length, ready to be put together again by Join.
// Anything without exactly three top-level elements gives empty parts, which the tests notice by
// tbs.size() not being 8.
CertParts Split(const Bytes& cert)
{
    CertParts p;
    std::vector<Bytes> top = Children(cert);
    if (top.size() != 3) return p;
    p.tbs = Children(top[0]);
    p.algorithm = top[1];
    p.signature = top[2];
    return p;
}

// Works out both SEQUENCE lengths anew, so fields of another size may be swapped in. The signature
// is passed through and no longer fits a changed body, which is enough for comparing bytes.
Bytes Join(const std::vector<Bytes>& tbs, const Bytes& algorithm, const Bytes& signature)
{
    Bytes body;
    for (const Bytes& f : tbs) body.insert(body.end(), f.begin(), f.end());
    return Tlv(0x30, Cat({Tlv(0x30, body), algorithm, signature}));
}

// Field 7 is [3], its one child is the SEQUENCE of extensions, and that one's children are
// returned. A certificate without [3] throws from at() instead of reading past the end.
std::vector<Bytes> Extensions(const CertParts& p) { return Children(Children(p.tbs.at(7)).at(0)); }
// The reverse of Extensions. An empty list still gives a field, A3 02 30 00, which differs from
// having no field at all.
Bytes ExtensionField(const std::vector<Bytes>& list)
{
    Bytes body;
    for (const Bytes& e : list) body.insert(body.end(), e.begin(), e.end());
    return Tlv(0xA3, Tlv(0x30, body));
}

// Builds the update record: two nested SEQUENCEs around serial number, key, optional extensions
// and a further SEQUENCE of algorithm and signature. A null pointer leaves the extension field
// out, while an empty list has to be passed as a field.
Bytes Update(const Bytes& serial, const Bytes& spki, const Bytes* extensions, const Bytes& algorithm,
             const Bytes& signature)
{
    Bytes inner = Cat({serial, spki});
    if (extensions) inner = Cat({inner, *extensions});
    inner = Cat({inner, Tlv(0x30, Cat({algorithm, signature}))});
    return Tlv(0x30, Tlv(0x30, inner));
}

CK_RV RunUpdate(const Bytes& cert, const Bytes& update, Bytes& out)
{
    // len goes in as the room and comes back as the size written.
    out.assign(4096, 0xEE);
    uint32_t len = static_cast<uint32_t>(out.size());
    CK_RV rv = UpdateCertificate(cert.data(), static_cast<uint32_t>(cert.size()), update.data(),
                                 static_cast<uint32_t>(update.size()), out.data(), &len);
    // Each failing call in the tests that use this helper is also checked for a zero length, which
    // then leaves out empty.
    if (rv != CKR_OK) {
        EXPECT_EQ(len, 0u);
    }
    out.resize(len);
    return rv;
}

// True only if the command runs and exits with 0, so it covers both a missing shell and a missing
// openssl.
bool HaveShell() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// openssl's text of a DER file ("x509" or "asn1parse"); empty when it refuses it.
std::string OpensslText(const Bytes& der, const std::string& command)
{
    std::string dir = suite::test::ScratchDir("rebuild");
    std::string in = dir + "/in.der", text = dir + "/out.txt";
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // openssl opens the file.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), der.size());
    std::string line = command == "x509" ? "openssl x509 -inform DER -noout -text -in '" + in + "'"
                                         : "openssl asn1parse -inform DER -in '" + in + "'";
    // Error messages go to the same text file, but a non-zero exit drops them and gives the empty
    // string.
    if (std::system((line + " > '" + text + "' 2>&1").c_str()) != 0) return std::string();
    std::ifstream t(text);
    std::stringstream s;
    s << t.rdbuf();
    return s.str();
}

TEST(UpdateCertificate, TemplateWithTheCardsDataIsTheCertificateTheScriptBuilds)
{
    Bytes templ = Load("tmpl.der"), update = Load("seis-update.der"), expected = Load("seis-joined.der");
    ASSERT_FALSE(templ.empty());
    Bytes out;
    ASSERT_EQ(RunUpdate(templ, update, out), CKR_OK);
    // Compared byte for byte, so lengths and field order count as well as the contents.
    EXPECT_EQ(out, expected);
    // The same through the SEIS name, and a short room fails whole.
    Bytes again(4096);
    uint32_t len = static_cast<uint32_t>(again.size());
    ASSERT_EQ(BuildSeisCertificate(templ.data(), static_cast<uint32_t>(templ.size()), update.data(),
                                   static_cast<uint32_t>(update.size()), again.data(), &len),
              CKR_OK);
    again.resize(len);
    EXPECT_EQ(again, expected);
    // One byte less than the result needs: the call must fail and report no length rather than
    // deliver a cut certificate.
    len = static_cast<uint32_t>(expected.size() - 1);
    EXPECT_EQ(UpdateCertificate(templ.data(), static_cast<uint32_t>(templ.size()), update.data(),
                                static_cast<uint32_t>(update.size()), again.data(), &len),
              CKR_DEVICE_ERROR);
    EXPECT_EQ(len, 0u);

    // Skipping leaves the test at this point, so it has to come after the byte comparisons, which
    // need no openssl.
    if (!HaveShell()) GTEST_SKIP() << "no openssl here";
    std::string text = OpensslText(out, "x509");
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find("Serial Number: 4098"), std::string::npos) << text;
    EXPECT_NE(text.find("CN = Card Holder\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Non Repudiation"), std::string::npos) << text;
}

TEST(UpdateCertificate, ExtensionsAreReplacedByIdOnly)
{
    CertParts templ = Split(Load("tmpl.der")), sign = Split(Load("sign.der"));
    ASSERT_EQ(templ.tbs.size(), 8u);
    ASSERT_EQ(sign.tbs.size(), 8u);
    // The table below picks extensions by position, 1 being keyUsage in both lists, so the
    // fixtures must keep this order.
    std::vector<Bytes> own = Extensions(templ), theirs = Extensions(sign);
    // basicConstraints, keyUsage, subjectKeyIdentifier, authorityKeyIdentifier in both.
    ASSERT_EQ(own.size(), 4u);
    ASSERT_EQ(theirs.size(), 4u);

    struct Case {
        const char* name;
        std::vector<Bytes> certificate;   // the certificate's extensions
        const std::vector<Bytes>* update; // null: the update has no [3]
        std::vector<Bytes> expected;
    };
    std::vector<Bytes> onlyKeyUsage = {theirs[1]};
    const Bytes policy = Tlv(0x30, Cat({Bytes{0x06, 0x03, 0x55, 0x1D, 0x20}, Tlv(0x04, Tlv(0x30, {}))}));
    std::vector<Bytes> foreign = {policy};
    // Not the same as a null pointer: this one produces an extension field with nothing in it.
    std::vector<Bytes> none;
    const Case cases[] = {
        // Two extensions with the update's id: both replaced.
        {"twice", {own[1], own[0], own[1]}, &onlyKeyUsage, {theirs[1], own[0], theirs[1]}},
        // An update extension the certificate lacks is not added.
        {"not added", {own[0], own[2]}, &foreign, {own[0], own[2]}},
        // No extensions in the update: the certificate's stay.
        {"no [3]", own, nullptr, own},
        {"empty list", own, &none, own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> tbs = templ.tbs;
        // Only the extension list differs between the cases; the other seven fields stay the
        // template's.
        tbs[7] = ExtensionField(c.certificate);
        Bytes cert = Join(tbs, templ.algorithm, templ.signature);
        // Needs a variable of its own because Update takes its address, and only if the case has a
        // list at all.
        Bytes updateExtensions = c.update ? ExtensionField(*c.update) : Bytes();
        Bytes update = Update(sign.tbs[1], sign.tbs[6], c.update ? &updateExtensions : nullptr, sign.algorithm,
                              sign.signature);
        Bytes out;
        ASSERT_EQ(RunUpdate(cert, update, out), CKR_OK);
        CertParts got = Split(out);
        // Must stop the test here if the output does not split, since the lines below index up to
        // field 7.
        ASSERT_EQ(got.tbs.size(), 8u);
        EXPECT_EQ(Extensions(got), c.expected);
        // Serial number, key and signature are the update's; the rest the template's.
        EXPECT_EQ(got.tbs[1], sign.tbs[1]);
        EXPECT_EQ(got.tbs[6], sign.tbs[6]);
        EXPECT_EQ(got.signature, sign.signature);
        EXPECT_EQ(got.tbs[4], templ.tbs[4]);
        EXPECT_EQ(got.tbs[5], templ.tbs[5]);
    }
}

TEST(UpdateCertificate, RefusedInputs)
{
    Bytes templ = Load("tmpl.der"), update = Load("seis-update.der");
    CertParts t = Split(templ), s = Split(Load("sign.der"));
    ASSERT_EQ(t.tbs.size(), 8u);
    // 33 extensions are one too many: an error rather than a dropped one.
    std::vector<Bytes> many(33, Extensions(t)[0]);
    // The oversized field serves twice, in a certificate and in an update record. Both are built
    // before tbs[7] is replaced further down.
    std::vector<Bytes> tbs = t.tbs;
    tbs[7] = ExtensionField(many);
    Bytes tooMany = Join(tbs, t.algorithm, t.signature);
    Bytes updateMany = Update(s.tbs[1], s.tbs[6], &tbs[7], s.algorithm, s.signature);
    // With the last byte gone, the outer length claims one byte more than there is.
    Bytes cutCert(templ.begin(), templ.end() - 1), cutUpdate(update.begin(), update.end() - 1);
    // A well-formed SEQUENCE with a single INTEGER in it, so it is the structure that is refused
    // and not the encoding.
    Bytes notCertificate = Tlv(0x30, Bytes{0x02, 0x01, 0x01});
    // The members are references to the locals above, which avoids copies and holds as long as
    // those outlive the loop.
    struct Case {
        const char* name;
        const Bytes& cert;
        const Bytes& update;
    } cases[] = {
        {"33 certificate extensions", tooMany, update},
        {"33 update extensions", templ, updateMany},
        {"certificate cut short", cutCert, update},
        {"update cut short", templ, cutUpdate},
        {"no certificate", notCertificate, update},
        {"update is a certificate", templ, templ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        // RunUpdate checks in passing that the length came back as zero.
        EXPECT_EQ(RunUpdate(c.cert, c.update, out), CKR_DEVICE_ERROR);
    }
    // 32 extensions still go.
    many.resize(32);
    tbs[7] = ExtensionField(many);
    Bytes out;
    // The other side of the limit: the same extension 32 times is accepted, so the refusal above
    // is due to the number alone.
    EXPECT_EQ(RunUpdate(Join(tbs, t.algorithm, t.signature), update, out), CKR_OK);
}

TEST(ExtensionList, IdsCompareOverAllTheirBytes)
{
    // Two ids that agree up to a zero content byte (arc 128 encodes as 81 00) and differ after it.
    const Bytes value = Tlv(0x04, {0x05, 0x00});
    // The elements stand one after another without a SEQUENCE around them. Records 1 and 3 share
    // an id, record 2 differs from them in its last byte, and record 0 is a prefix of the other
    // three. A comparison that stopped at the zero byte would take all four for equal.
    Bytes list = Cat({Tlv(0x30, Cat({Bytes{0x06, 0x03, 0x2A, 0x81, 0x00}, Bytes{0x01, 0x01, 0xFF}, value})),
                      Tlv(0x30, Cat({Bytes{0x06, 0x04, 0x2A, 0x81, 0x00, 0x01}, value})),
                      Tlv(0x30, Cat({Bytes{0x06, 0x04, 0x2A, 0x81, 0x00, 0x02}, value})),
                      Tlv(0x30, Cat({Bytes{0x06, 0x04, 0x2A, 0x81, 0x00, 0x01}, value}))});
    DerExtension records[4];
    // Room in records on the way in, number decoded on the way out.
    uint32_t count = 4;
    ASSERT_EQ(card_rebuild::DecodeExtensionList(records, &count, list.data(), static_cast<uint32_t>(list.size())), 4);
    ASSERT_EQ(count, 4u);
    // Zero means the same id and 1 a different one, as with a comparison function, so the result
    // must not be read as a truth value.
    EXPECT_EQ(card_rebuild::SameExtensionId(records[1], records[3]), 0);
    EXPECT_EQ(card_rebuild::SameExtensionId(records[1], records[2]), 1);
    EXPECT_EQ(card_rebuild::SameExtensionId(records[0], records[1]), 1);
    EXPECT_NE(records[0].critical.len, 0u);   // critical TRUE

    // The list encodes back to its bytes; a short room is an error.
    Bytes again(list.size());
    uint32_t len = static_cast<uint32_t>(again.size());
    // Returns the number of bytes written, while a negative value means failure.
    EXPECT_EQ(card_rebuild::EncodeExtensionList(again.data(), &len, records, 4), static_cast<int>(list.size()));
    EXPECT_EQ(again, list);
    len = static_cast<uint32_t>(list.size() - 1);
    EXPECT_LT(card_rebuild::EncodeExtensionList(again.data(), &len, records, 4), 0);
    // Room for three: the fourth is not dropped but refused.
    count = 3;
    EXPECT_EQ(card_rebuild::DecodeExtensionList(records, &count, list.data(), static_cast<uint32_t>(list.size())),
              DER_ERR_SPACE);
    count = 0;
    // No room at all is a special case: the result is 0 and not DER_ERR_SPACE, although the list
    // holds four extensions.
    EXPECT_EQ(card_rebuild::DecodeExtensionList(records, &count, list.data(), static_cast<uint32_t>(list.size())), 0);
    len = 10;
    // Zero records encode to nothing, and the length is set to 0 instead of keeping the 10 passed
    // in.
    EXPECT_EQ(card_rebuild::EncodeExtensionList(again.data(), &len, records, 0), 0);
    EXPECT_EQ(len, 0u);
}

// Part n gets the primitive context tag 0x80 | n, so [1] is 81 and [17] is 91, inside a
// constructed A0. The numbers must stay below 31, where the one-byte tag form ends.
Bytes Compact(std::initializer_list<std::pair<uint8_t, Bytes>> parts)
{
    Bytes body;
    for (const auto& p : parts) body = Cat({body, Tlv(static_cast<uint8_t>(0x80 | p.first), p.second)});
    return Tlv(0xA0, body);
}

// Unlike RunUpdate this leaves out at full size after a failure, still holding the 0xEE filling,
// so a test can see whether anything was written.
CK_RV RunExpand(const Bytes& supplying, const Bytes& main, Bytes& out, uint32_t room = 4096)
{
    out.assign(room, 0xEE);
    uint32_t len = room;
    CK_RV rv = ExpandCompactRecord(out.data(), &len, supplying.data(), static_cast<uint32_t>(supplying.size()),
                                   main.data(), static_cast<uint32_t>(main.size()));
    if (rv == CKR_OK) out.resize(len);
    return rv;
}

// For calls where only the return value matters.
CK_RV RunExpand(const Bytes& supplying, const Bytes& main)
{
    Bytes out;
    return RunExpand(supplying, main, out);
}

TEST(ExpandCompactRecord, JoinsTheFixedLayoutsSplitCertificates)
{
    struct Case {
        const char* own;
        const char* joined;
    } cases[] = {{"4221", "fixed-auth-joined.der"}, {"4224", "fixed-sign-joined.der"}};
    // The card image holds the parts as hex; the shared record is 4220.
    std::ifstream in(FixturePath("cards/profiles/fixed.card"));
    std::string line;
    std::map<std::string, Bytes> files;
    while (std::getline(in, line)) {
        // Keeps the elementary files whose id starts with 42. The four characters from position 8,
        // right after "ef 3F00/", are that id.
        if (line.rfind("ef 3F00/42", 0) != 0) continue;
        std::string fid = line.substr(8, 4);
        std::string hex = line.substr(line.find("data=") + 5);
        // The hex runs to the next space; without one, find gives npos and the rest of the line is
        // kept.
        hex = hex.substr(0, hex.find(' '));
        Bytes b;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        files[fid] = b;
    }
    // Checked before the loop because operator[] would quietly add an empty record for a missing
    // id.
    ASSERT_EQ(files.count("4220"), 1u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.own);
        Bytes out;
        ASSERT_EQ(RunExpand(files["4220"], files[c.own], out), CKR_OK);
        EXPECT_EQ(out, Load(c.joined));
        Bytes viaName(4096);
        uint32_t len = 4096;
        // The second name for the same join: equal arguments in the same order must give equal
        // bytes.
        ASSERT_EQ(BuildCertificateFromParts(viaName.data(), &len, files["4220"].data(),
                                            static_cast<uint32_t>(files["4220"].size()), files[c.own].data(),
                                            static_cast<uint32_t>(files[c.own].size())),
                  CKR_OK);
        viaName.resize(len);
        EXPECT_EQ(viaName, out);
        // Only this check is left out without openssl; a skip here would end the test before the
        // second certificate.
        if (HaveShell()) {
            EXPECT_FALSE(OpensslText(out, "asn1parse").empty());
        }
    }
}

TEST(ExpandCompactRecord, LengthsAndRoom)
{
    // total = the lengths of [1] to [6] and [17] + 2.
    Bytes out;
    // 252 + 2 = 254 is refused and 253 + 2 = 255 is the smallest total that passes.
    EXPECT_EQ(RunExpand(Compact({}), Compact({{1, Bytes(252, 0x11)}})), CKR_DEVICE_ERROR) << "total 254";
    ASSERT_EQ(RunExpand(Compact({}), Compact({{1, Bytes(253, 0x11)}}), out), CKR_OK);
    ASSERT_EQ(out.size(), 263u);
    // Both lengths use two bytes whatever their value. The inner one is 253 = 00 FD, which would
    // fit a shorter form, and the outer one is 4 + 253 + 2 = 259 = 01 03. With the 8 header bytes
    // the result has 263 bytes.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0x30, 0x82, 0x01, 0x03, 0x30, 0x82, 0x00, 0xFD}));
    // Element [17] is in neither record, so it becomes an empty SEQUENCE. Its two header bytes are
    // the "+ 2" in the total.
    EXPECT_EQ(Bytes(out.end() - 2, out.end()), (Bytes{0x30, 0x00}));

    // Room below total + 8: nothing is written.
    Bytes main = Compact({{1, Bytes(253, 0x11)}});
    // One byte below the 263 needed.
    EXPECT_EQ(RunExpand(Compact({}), main, out, 262), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(out, Bytes(262, 0xEE));

    // Every element from the main record: the supplying record does not matter.
    Bytes full = Compact({{0, {0x00}}, {1, {0x01}}, {2, Bytes(200, 0x02)}, {3, {0x03}}, {4, Bytes(60, 0x04)},
                          {5, {0x05}}, {6, {0x06}}, {16, {0x16}}, {17, {0x17, 0x17}}});
    Bytes first, second;
    ASSERT_EQ(RunExpand(Compact({}), full, first), CKR_OK);
    // The supplying record holds other values for [1] and [17]; the equal results show that the
    // main record's elements win.
    ASSERT_EQ(RunExpand(Compact({{1, Bytes(40, 0xAA)}, {17, {0xBB}}}), full, second), CKR_OK);
    EXPECT_EQ(first, second);
    // [0] and [16] take no part; the elements go in order.
    EXPECT_EQ(first.size(), 8u + 1 + 200 + 1 + 60 + 1 + 1 + 2 + 2);
    // The first byte after the two headers is the content of [1], without its own tag and length;
    // had [0] been used, 00 would stand here.
    EXPECT_EQ(first[8], 0x01);
    EXPECT_EQ(first[9], 0x02);

    // A last element of 128 to 255 bytes takes the long form; a longer one is refused.
    ASSERT_EQ(RunExpand(Compact({}), Compact({{1, Bytes(100, 0x11)}, {17, Bytes(200, 0x17)}}), out), CKR_OK);
    // The last element starts after 8 header bytes and the 100 of [1], at 108, and has a
    // three-byte header because 200 = C8 is above 127.
    EXPECT_EQ(Bytes(out.begin() + 108, out.begin() + 111), (Bytes{0x30, 0x81, 0xC8}));
    EXPECT_EQ(out.size(), 111u + 200);
    // The outer length counts everything after its own four bytes: 311 - 4 = 307 = 01 33.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x30, 0x82, 0x01, 0x33}));
    EXPECT_EQ(RunExpand(Compact({}), Compact({{1, Bytes(100, 0x11)}, {17, Bytes(256, 0x17)}})), CKR_DEVICE_ERROR);

    // Records that do not decode.
    const Bytes wrongTag = Tlv(0x30, Tlv(0x81, {0x01}));
    // Part [1] with the constructed tag A1 instead of 81; the A0 around it is right, so it is the
    // part that is refused.
    const Bytes constructedPart = Tlv(0xA0, Tlv(0xA1, Tlv(0x04, {0x01})));
    // The wrong outer tag is tried in either position, as both records have to decode.
    EXPECT_EQ(RunExpand(wrongTag, main, out), CKR_DEVICE_ERROR);
    EXPECT_EQ(RunExpand(Compact({}), wrongTag, out), CKR_DEVICE_ERROR);
    EXPECT_EQ(RunExpand(Compact({}), constructedPart, out), CKR_DEVICE_ERROR);
    // The record's length claims one byte more than is passed.
    Bytes cut(main.begin(), main.end() - 1);
    EXPECT_EQ(RunExpand(Compact({}), cut, out), CKR_DEVICE_ERROR);
}

} // namespace
