// The PKCS #15 profile against a card double holding a small PKCS #15 image:
// initialisation from EF(DIR), TokenInfo, ODF and AODF; token information;
// the PIN indexes of user, unblocking and security-officer PINs; and the
// enumeration of keys, certificates and data objects with the PIN each is bound to.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "FakeCard.h"
#include "server/profiles/ProfileFactory.h"
#include "server/profiles/pkcs15/ProfilePKCS15.h"

using namespace profiletest;
using cardtest::ScriptedReader;

namespace {

// An unreadable fixture comes back empty without an error, and the card file set from it is then
// empty too.
std::vector<uint8_t> Fixture(const std::string& name)
{
    std::ifstream f(std::string(SUITE_FIXTURES_DIR) + "/p15/" + name + ".der", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The card's directory files hold their entries one after another with no outer wrapper, so
// joining fixtures gives a valid file with several entries.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// SetUp lays out the complete image, and a test changes single files before it calls Open. Calling
// SetUp again puts the standard files back, which the failure cases use between their steps.
class P15Profile : public ::testing::Test {
protected:
    ScriptedReader reader;
    FakeCard card{&reader};
    // Placed after the card so that it is destroyed first, while the card it points to still
    // exists.
    std::unique_ptr<CProfilePKCS15> profile;

    void SetUp() override
    {
        card.SetFile("5032", Fixture("tokeninfo"));
        card.SetFile("5031", Fixture("odf"));
        // Three PIN entries of different kinds. One of them is a user PIN, so the profile counts
        // one PIN while the other two are reached by indexes of their own.
        card.SetFile("3F0050154401", Cat({Fixture("aodf-user-pin"), Fixture("aodf-puk"), Fixture("aodf-so-pin")}));
        card.SetFile("3F0050154402", Cat({Fixture("prkdf-rsa"), Fixture("prkdf-unprotected")}));
        card.SetFile("3F0050154403", Fixture("pukdf-rsa"));
        card.SetFile("3F0050154404", Cat({Fixture("cdf"), Fixture("cdf-direct")}));
        card.SetFile("3F0050154405", Fixture("dodf-opaque"));
    }
    CK_RV Open()
    {
        // A new profile each time, so nothing read from the earlier files is carried over. The
        // result is returned and not asserted, because some tests expect Initialize to fail.
        profile = std::make_unique<CProfilePKCS15>(&card);
        std::vector<uint8_t> dir = Fixture("efdir");
        profile->SetApplicationTemplate(dir.data(), static_cast<uint32_t>(dir.size()));
        return profile->Initialize();
    }
    // The four wrappers share one pattern. The caller starts a cursor at 0 and passes the same one
    // again for the next object; the end is reported as CKR_DEVICE_ERROR in rv.
    Listed PrivateKey(uint8_t* c) { return Next([&](ProfileObjectRecord* r) { return profile->FindNextPrivateKey(r, c); }); }
    Listed PublicKey(uint8_t* c) { return Next([&](ProfileObjectRecord* r) { return profile->FindNextPublicKey(r, c); }); }
    Listed Certificate(uint8_t* c) { return Next([&](ProfileObjectRecord* r) { return profile->FindNextCertificate(r, c); }); }
    Listed Data(uint8_t* c) { return Next([&](ProfileObjectRecord* r) { return profile->FindNextDataObject(r, c); }); }
};

} // namespace

TEST_F(P15Profile, TheFactoryMakesItForThePkcs15Application)
{
    ProfileMaker maker = BuiltInProfileClasses().For(ProfileType::Pkcs15);
    ASSERT_NE(maker, nullptr);
    // Initialize is not called here, so the type has to be known from construction alone.
    std::unique_ptr<CProfile> p = maker(&card, nullptr, 0);
    EXPECT_EQ(p->Type(), ProfileType::Pkcs15);
    EXPECT_NE(dynamic_cast<CProfilePKCS15*>(p.get()), nullptr);
}

TEST_F(P15Profile, TokenInformation)
{
    ASSERT_EQ(Open(), CKR_OK);
    uint8_t buf[64];
    uint32_t n = sizeof buf;
    ASSERT_EQ(profile->GetSerialNumber(buf, &n), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "123");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(profile->SerialNumber().Data()), profile->SerialNumber().Length()),
              "123");
    // One byte short of "123". On this failure n is set to the needed 3, so the caller can try
    // again with the right size.
    n = 2;
    EXPECT_EQ(profile->GetSerialNumber(buf, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 3u);
    n = sizeof buf;
    ASSERT_EQ(profile->GetTokenLabel(1, buf, &n), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "Test Card");  // one user PIN: no PIN label
    n = sizeof buf;
    ASSERT_EQ(profile->GetManufacturer(buf, &n), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "ACME");
    EXPECT_TRUE(profile->HasRandomGenerator());
    EXPECT_TRUE(profile->IsTokenInitialized());
    // The AODF has three entries, but the unblocking PIN and the security officer's PIN are not
    // counted.
    EXPECT_EQ(profile->GetPinCount(), 1u);
    EXPECT_TRUE(profile->IsLoginRequired(1));
    // 0x80 is the index of the security officer's PIN, which is no login for using the token.
    EXPECT_FALSE(profile->IsLoginRequired(0x80));
}

TEST_F(P15Profile, LabelsWithTwoUserPinsAreCutOnCharacterBoundaries)
{
    // Token label "Bank Card"; PINs "User PIN" and "Signature".
    std::vector<uint8_t> ti = Fixture("tokeninfo");
    const std::string bank = "Bank Card";
    // A label field is the tag 80, a length byte and the text.
    std::vector<uint8_t> label = {0x80, static_cast<uint8_t>(bank.size())};
    label.insert(label.end(), bank.begin(), bank.end());
    // TokenInfo is rebuilt around the new label. The first two bytes are the outer header and are
    // skipped, the next 14 are kept, the old label is dropped, and the last four bytes are added
    // again behind the new one.
    std::vector<uint8_t> body(ti.begin() + 2, ti.begin() + 16);  // version, serial, manufacturer
    body.insert(body.end(), label.begin(), label.end());
    body.insert(body.end(), ti.end() - 4, ti.end());               // tokenflags
    // One length byte is enough while the body stays below 128 bytes; here it is 14 + 11 + 4 = 29.
    std::vector<uint8_t> file = {0x30, static_cast<uint8_t>(body.size())};
    file.insert(file.end(), body.begin(), body.end());
    card.SetFile("5032", file);
    card.SetFile("3F0050154401", Cat({Fixture("aodf-user-pin"), Fixture("aodf-second-pin")}));
    ASSERT_EQ(Open(), CKR_OK);
    ASSERT_EQ(profile->GetPinCount(), 2u);
    // With two user PINs the PIN's own label follows in brackets. In 14 bytes, "Bank Card" with
    // the blank and both brackets takes 12, which leaves two letters. In 11 bytes the brackets no
    // longer fit, so the whole addition is dropped. A shortened label is a success, unlike a
    // serial number that does not fit.
    struct Case {
        uint32_t room;
        const char* label;
    } cases[] = {{64, "Bank Card (Signature)"}, {14, "Bank Card (Si)"}, {11, "Bank Card"}};
    for (const auto& c : cases) {
        uint8_t buf[64];
        uint32_t n = c.room;
        ASSERT_EQ(profile->GetTokenLabel(2, buf, &n), CKR_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), c.label) << c.room;
    }
    // A UTF-8 label cut inside a character is cut before it.
    const std::string utf8 = "Karte \xC3\xA4\xC3\xB6";  // "Karte äö"
    label = {0x80, static_cast<uint8_t>(utf8.size())};
    label.insert(label.end(), utf8.begin(), utf8.end());
    body.assign(ti.begin() + 2, ti.begin() + 16);
    body.insert(body.end(), label.begin(), label.end());
    body.insert(body.end(), ti.end() - 4, ti.end());
    file = {0x30, static_cast<uint8_t>(body.size())};
    file.insert(file.end(), body.begin(), body.end());
    card.SetFile("5032", file);
    // The label is read from the card by the new profile; the one from before would still hold
    // "Bank Card".
    ASSERT_EQ(Open(), CKR_OK);
    uint8_t buf[64];
    uint32_t n = 9;  // "Karte " + "ä" + the first byte of "ö"
    ASSERT_EQ(profile->GetTokenLabel(1, buf, &n), CKR_OK);
    // The text has 10 bytes and the room is 9. Cutting there would leave half a character, so 8
    // bytes are returned.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "Karte \xC3\xA4");
}

TEST_F(P15Profile, PinIndexes)
{
    ASSERT_EQ(Open(), CKR_OK);
    PinInfo info;
    ASSERT_EQ(profile->GetPinInfo(1, &info), CKR_OK);
    EXPECT_EQ(info.minLength, 4);
    EXPECT_EQ(info.maxLength, 8);
    EXPECT_EQ(info.storedLength, 8);
    EXPECT_EQ(info.flags, 0x1030u);
    // The security officer's PIN has its own fixed index and its own limits, apart from the user
    // PINs counted from 1.
    ASSERT_EQ(profile->GetPinInfo(0x80, &info), CKR_OK);
    EXPECT_EQ(info.minLength, 0);
    EXPECT_EQ(info.maxLength, 24);
    EXPECT_EQ(info.storedLength, 24);
    EXPECT_EQ(info.flags, 0x31u);
    // There is one user PIN, so 2 is past the end, and 0 names no PIN at all.
    EXPECT_EQ(profile->GetPinInfo(2, &info), CKR_DEVICE_ERROR);
    EXPECT_EQ(profile->GetPinInfo(0, &info), CKR_DEVICE_ERROR);

    uint8_t ref = 0;
    ASSERT_EQ(profile->GetPinReference(0x80, &ref), CKR_OK);
    EXPECT_EQ(ref, 0x80);
    ASSERT_EQ(profile->GetPinReference(1, &ref), CKR_OK);
    EXPECT_EQ(ref, 1);
    // 0x41 is 0x40 plus the index of the user PIN it unblocks.
    ASSERT_EQ(profile->GetPinReference(0x41, &ref), CKR_OK);  // the PUK named by the user PIN
    EXPECT_EQ(ref, 2);
    ASSERT_EQ(profile->GetPinReference(4, &ref), CKR_OK);     // no such PIN: the index itself
    EXPECT_EQ(ref, 4);

    uint8_t path[16];
    uint32_t n = sizeof path;
    ASSERT_EQ(profile->GetPinPath(1, path, &n), CKR_OK);
    EXPECT_EQ(HexOf(path, n), "3F005015");
    // The call before set n to the length of its path, so the capacity is given again.
    n = sizeof path;
    EXPECT_EQ(profile->GetPinPath(0x80, path, &n), CKR_DEVICE_ERROR);

    uint8_t index = 0;
    const uint8_t user = 0x01, puk = 0x02, so = 0x03;
    ASSERT_EQ(profile->GetPinIndexByAuthId(&user, 1, &index), CKR_OK);
    EXPECT_EQ(index, 1);
    // The unblocking and the security officer's PIN do have authIds in the AODF, but this lookup
    // answers for user PINs only.
    EXPECT_EQ(profile->GetPinIndexByAuthId(&puk, 1, &index), CKR_DEVICE_ERROR);
    EXPECT_EQ(profile->GetPinIndexByAuthId(&so, 1, &index), CKR_DEVICE_ERROR);
    EXPECT_FALSE(profile->IsPinToBeChanged(1));

    uint8_t limit = 0;
    EXPECT_EQ(profile->GetPinUsageLimit(1, &limit), CKR_OK);
    EXPECT_EQ(limit, 255);
}

TEST_F(P15Profile, EnumeratesKeysCertificatesAndDataObjects)
{
    ASSERT_EQ(Open(), CKR_OK);
    // Set back to 0 before each kind of object, because a cursor counts within one kind.
    uint8_t c = 0;
    Listed k = PrivateKey(&c);
    ASSERT_EQ(k.rv, CKR_OK);
    EXPECT_EQ(k.path, "3F0050154B01");
    EXPECT_EQ(k.offset, 0x8001u);
    EXPECT_EQ(k.id, "45");
    EXPECT_EQ(k.label, "Sign key");
    EXPECT_EQ(k.flags, 0x00B08001u);
    EXPECT_EQ(PrivateKey(&c).rv, CKR_DEVICE_ERROR);  // the key without a user-PIN authId is not listed

    c = 0;
    Listed pub = PublicKey(&c);
    ASSERT_EQ(pub.rv, CKR_OK);
    EXPECT_EQ(pub.id, "45");
    EXPECT_EQ(pub.offset, 0x8001u);
    EXPECT_EQ(pub.length, 270u);
    EXPECT_EQ(pub.flags, 0x00B00080u);
    // After the entries of the PuKDF, each certificate is listed as a source of a public key. The
    // path is that of the certificate listed below.
    Listed asPub = PublicKey(&c);
    ASSERT_EQ(asPub.rv, CKR_OK);
    EXPECT_EQ(asPub.path, "3F0050154301");
    EXPECT_EQ(asPub.flags, 0x00400001u);
    asPub = PublicKey(&c);
    ASSERT_EQ(asPub.rv, CKR_OK);
    // The bit 0x400000 marks a public key that comes from a certificate; the entry from the PuKDF
    // does not have it.
    EXPECT_EQ(asPub.flags & 0x400000u, 0x400000u);
    EXPECT_EQ(PublicKey(&c).rv, CKR_DEVICE_ERROR);
    // One PuKDF entry and two certificates. The failed call did not move the cursor any further.
    EXPECT_EQ(c, 3);

    c = 0;
    Listed cert = Certificate(&c);
    ASSERT_EQ(cert.rv, CKR_OK);
    EXPECT_EQ(cert.path, "3F0050154301");
    EXPECT_EQ(cert.offset, 0u);
    EXPECT_EQ(cert.label, "Sign cert");
    EXPECT_EQ(cert.flags, 0x00000001u);  // bound to the key of the same iD
    cert = Certificate(&c);
    ASSERT_EQ(cert.rv, CKR_OK);
    // This certificate is stored in the directory itself and has no file. The offset says so, and
    // path then holds the value's bytes where a file path would be.
    EXPECT_EQ(cert.offset, kValueInPath);
    EXPECT_EQ(cert.path, "3003020105");
    EXPECT_EQ(cert.flags, 0xFFu);  // no key of that iD
    EXPECT_EQ(Certificate(&c).rv, CKR_DEVICE_ERROR);

    c = 0;
    Listed d = Data(&c);
    ASSERT_EQ(d.rv, CKR_OK);
    // The serial number is offered as a data object although no DODF lists it, so its path FFFFFF
    // names no file on the card.
    EXPECT_EQ(d.path, "FFFFFF");
    EXPECT_EQ(d.label, "Card Serial Number");
    EXPECT_EQ(d.id, HexOf(U("PKCS #15"), 8));
    EXPECT_EQ(d.flags, 0xFFu);
    d = Data(&c);  // the serial is known: the DODF entry follows at once
    ASSERT_EQ(d.rv, CKR_OK);
    EXPECT_EQ(d.label, "Data");
    EXPECT_EQ(d.id, HexOf(U("App"), 3));
    EXPECT_EQ(d.flags, 0x4080u);
    EXPECT_EQ(Data(&c).rv, CKR_DEVICE_ERROR);

    uint32_t usage = 0;
    const uint8_t certPath[] = {0x3F, 0x00, 0x50, 0x15, 0x43, 0x01};
    // The usage is found through the certificate: its path leads to the certificate, and the
    // matching iD leads to the key.
    ASSERT_EQ(profile->GetKeyUsage(certPath, sizeof certPath, 0, &usage), CKR_OK);
    EXPECT_EQ(usage, 0x3040u);  // sign gets signRecover too
    const uint8_t id = 0x45;
    EXPECT_EQ(profile->FindObjectById(&id, 1, 0xFF), 3);
    EXPECT_EQ(profile->FindObjectById(&id, 1, 0), 1);
}

TEST_F(P15Profile, FailuresOfTheCardFiles)
{
    // No ODF: Initialize fails (the handler then uses the generic profile).
    card.files.erase("5031");
    EXPECT_NE(Open(), CKR_OK);
    // An AODF that does not decode fails Initialize.
    SetUp();
    // The second entry announces five bytes and has one. The good entry before it does not save
    // the file: without a complete AODF the profile does not start.
    card.SetFile("3F0050154401", Cat({Fixture("aodf-user-pin"), {0x30, 0x05, 0x01}}));
    EXPECT_EQ(Open(), CKR_DEVICE_ERROR);
    // A PrKDF that does not decode is left out.
    SetUp();
    // The entry announces three bytes and has two. Unlike the AODF, this costs only the keys the
    // file would have listed, and Initialize still succeeds.
    card.SetFile("3F0050154402", {0x30, 0x03, 0x02, 0x01});
    ASSERT_EQ(Open(), CKR_OK);
    uint8_t c = 0;
    EXPECT_EQ(PrivateKey(&c).rv, CKR_DEVICE_ERROR);
    // No TokenInfo: the default label, the driver's manufacturer, Initialize goes on.
    SetUp();
    card.files.erase("5032");
    ASSERT_EQ(Open(), CKR_OK);
    uint8_t buf[64];
    uint32_t n = sizeof buf;
    ASSERT_EQ(profile->GetTokenLabel(1, buf, &n), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "Velquist Smart Card");
    // With no serial, the "Encrypted PINs" object comes second.
    c = 0;
    // Listed even when no serial number was read, so the entries behind it move by one place and
    // not by two.
    EXPECT_EQ(Data(&c).label, "Card Serial Number");
    Listed pins = Data(&c);
    EXPECT_EQ(pins.label, "Encrypted PINs");
    EXPECT_EQ(pins.offset, 0x8001u);
    EXPECT_EQ(Data(&c).label, "Data");
}

TEST_F(P15Profile, ANonBcdSerialKeepsTheCardsIdentity)
{
    // Another application's serial, 01 23 45 67 89 AB CD EF: a count of 1 reads
    // as the digit "2"; the cache id keeps the whole bytes so two such cards differ.
    std::vector<uint8_t> ti = {0x30, 0x10, 0x02, 0x01, 0x00, 0x04, 0x08, 0x01, 0x23, 0x45,
                               0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x03, 0x01, 0x00};
    card.SetFile("5032", ti);
    ASSERT_EQ(Open(), CKR_OK);
    uint8_t buf[64];
    uint32_t n = sizeof buf;
    ASSERT_EQ(profile->GetSerialNumber(buf, &n), CKR_OK);
    // The first byte, 01, is taken as the count and the next nibble, 2, as the one digit it
    // covers; the rest is not shown to the user.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "2");
    std::string id(reinterpret_cast<const char*>(profile->SerialNumber().Data()), profile->SerialNumber().Length());
    // The digits, a slash, then every byte of the serial as hex. Two cards that both show "2"
    // still get different ids.
    EXPECT_EQ(id, "2/0123456789ABCDEF");
}

TEST_F(P15Profile, MoreThan255EntriesOfAKindEndTheEnumeration)
{
    // Three CDF files of 120 certificates each: the cursor stops at 255, never wraps.
    std::vector<uint8_t> odf = Fixture("odf");
    std::vector<uint8_t> more;
    // Adds two more certificate directories to the ODF; their paths differ from each other only in
    // the last byte, 06 or 07.
    for (uint8_t file : {0x06, 0x07})
        more = Cat({more, {0xA4, 0x0A, 0x30, 0x08, 0x04, 0x06, 0x3F, 0x00, 0x50, 0x15, 0x44, file}});
    card.SetFile("5031", Cat({odf, more}));
    std::vector<uint8_t> many;
    // Copies of one entry are enough, as duplicates are listed one by one. Three files of 120 give
    // 360 certificates, more than an 8-bit cursor can count.
    for (int i = 0; i < 120; ++i)
        many = Cat({many, Fixture("cdf")});
    for (const char* path : {"3F0050154404", "3F0050154406", "3F0050154407"})
        card.SetFile(path, many);
    ASSERT_EQ(Open(), CKR_OK);
    uint8_t c = 0;
    int listed = 0;
    // The limit of 1000 ends the loop if the cursor should wrap to 0 and begin again, so such an
    // error fails the check below and does not hang the test.
    while (Certificate(&c).rv == CKR_OK && listed < 1000)
        ++listed;
    EXPECT_EQ(listed, 255);
}
