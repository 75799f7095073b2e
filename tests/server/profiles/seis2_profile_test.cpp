// The SEIS S1 v2.0 profile against its card images in both directory forms
// (seis2.card, seis2-t61.card, made by make-cards.py): the factory's choice by
// the AID, PINs from the PIN list with the PIN-bit mapping, keys with their
// numbers, certificates from the keys' references (a file of their own or
// inside the entry) and from the certificate list up to its free entry, key
// usages and signing.
#include "SimProfile.h"

#include "server/profiles/ProfileSEIS2.h"

using namespace simprofile;

namespace {

struct Seis2 : SimProfile, ::testing::WithParamInterface<const char*> {};

TEST_P(Seis2, PinsKeysAndCertificates)
{
    Open(GetParam(), true);
    ASSERT_NE(dynamic_cast<CProfileSEIS2*>(profile.get()), nullptr);
    EXPECT_EQ(profile->GetPinCount(), 2u);
    EXPECT_EQ(Label(2), "Velquist Smart Card (PIN2)");
    struct {
        std::uint8_t index, min, max, stored;
        std::uint32_t flags;
        std::uint8_t pad, reference;
    } pins[] = {{1, 4, 8, 8, 0x31, 0x00, 1}, {2, 6, 8, 8, 0x3030, 0xFF, 2}, {0x80, 0, 24, 24, 0x31, 0x00, 0}};
    for (const auto& p : pins) {
        PinInfo info;
        ASSERT_EQ(profile->GetPinInfo(p.index, &info), CKR_OK);
        EXPECT_EQ(info.minLength, p.min) << int(p.index);
        EXPECT_EQ(info.maxLength, p.max) << int(p.index);
        EXPECT_EQ(info.storedLength, p.stored) << int(p.index);
        EXPECT_EQ(info.flags, p.flags) << int(p.index);
        EXPECT_EQ(info.padChar, p.pad) << int(p.index);
        if (p.index != 0x80) {
            std::uint8_t ref = 0;
            ASSERT_EQ(profile->GetPinReference(p.index, &ref), CKR_OK);
            EXPECT_EQ(ref, p.reference);
            std::uint8_t path[16];
            std::uint32_t n = sizeof(path);
            ASSERT_EQ(profile->GetPinPath(p.index, path, &n), CKR_OK);
            EXPECT_EQ(ToHex(path, n), "3F000305");
            n = 3;
            EXPECT_EQ(profile->GetPinPath(p.index, path, &n), CKR_BUFFER_TOO_SMALL);
            EXPECT_EQ(n, 4u);
        }
    }
    // PIN bit 4 names the fourth entry, which this card lacks.
    PinInfo info;
    EXPECT_EQ(profile->GetPinInfo(4, &info), CKR_DEVICE_ERROR);
    EXPECT_EQ(Login(1, "1234"), CKR_OK);
    EXPECT_EQ(Login(2, "123456"), CKR_OK) << "BCD padded with FF";

    auto keys = PrivateKeys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].label, "Authentication key");
    EXPECT_EQ(keys[0].path, "4B01");
    EXPECT_EQ(keys[0].id, "01");
    EXPECT_EQ(keys[0].offset, 0u);
    EXPECT_EQ(keys[0].flags, 0x00B08001u);
    EXPECT_EQ(keys[1].label, "Signature key");
    EXPECT_EQ(keys[1].offset, 0x8002u) << "key number 2";
    EXPECT_EQ(keys[1].flags, 0x00B08002u);

    auto certs = Certificates();
    ASSERT_EQ(certs.size(), 4u) << "three references and the used list entry";
    EXPECT_EQ(certs[0].label, "Authentication certificate");
    EXPECT_EQ(certs[0].path, "C001");
    EXPECT_EQ(certs[0].id, "01");
    EXPECT_EQ(certs[0].flags, 0x4001u);
    EXPECT_EQ(certs[1].label, "Signature certificate");
    EXPECT_EQ(certs[1].id, "02");
    EXPECT_EQ(certs[1].flags, 0x4002u);
    EXPECT_EQ(certs[2].label, "CA certificate");
    EXPECT_EQ(certs[2].id, "02");
    EXPECT_EQ(certs[3].label, "Extra certificate");
    EXPECT_EQ(certs[3].path, "C004");
    EXPECT_EQ(certs[3].id, "C004");
    EXPECT_EQ(certs[3].flags, 0xFFu);
    auto pub = PublicKeys();
    ASSERT_EQ(pub.size(), 4u);
    EXPECT_EQ(pub[1].flags, 0x00400002u);
    auto data = DataObjects();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].label, "Card Serial Number");

    const char* files[] = {"auth.der", "sign.der", "ca.der", "tmpl.der"};
    for (size_t i = 0; i < 4; ++i) {
        Bytes value;
        ASSERT_EQ(Read(certs[i], value), CKR_OK);
        EXPECT_EQ(value, LoadFixture(files[i])) << certs[i].label;
    }

    std::uint32_t usage = 0;
    const Bytes k1 = FromHex("4B01"), k2 = FromHex("4B02"), none = FromHex("4B09");
    ASSERT_EQ(profile->GetKeyUsage(k1.data(), 2, 0, &usage), CKR_OK);
    EXPECT_EQ(usage, 0x3F00u);
    ASSERT_EQ(profile->GetKeyUsage(k2.data(), 2, 0, &usage), CKR_OK);
    EXPECT_EQ(usage, 0x0040u);
    EXPECT_EQ(profile->GetKeyUsage(none.data(), 2, 0, &usage), CKR_GENERAL_ERROR);
    EXPECT_EQ(usage, 0xFFFFu);

    const struct {
        size_t key;
        std::uint8_t index, ref;
        const char* pin;
    } uses[] = {{0, 1, 1, "1234"}, {1, 2, 2, "123456"}};
    for (const auto& u : uses) {
        SCOPED_TRACE(keys[u.key].label);
        Bytes block = Type1Block(Bytes(35, 0x77));
        Bytes sig = block;
        ASSERT_EQ(Sign(keys[u.key], u.index, u.pin, sig), CKR_OK);
        EXPECT_TRUE(VerifiesRaw(sim->Key(u.ref)->n, sig, block));
    }
}

INSTANTIATE_TEST_SUITE_P(BothForms, Seis2, ::testing::Values("seis2.card", "seis2-t61.card"));

TEST(Seis2Directory, PinBitsAndHostileDirectories)
{
    EXPECT_EQ(CProfileSEIS2::MapPinIndex(1), 0u);
    EXPECT_EQ(CProfileSEIS2::MapPinIndex(2), 1u);
    EXPECT_EQ(CProfileSEIS2::MapPinIndex(4), 3u);
    EXPECT_EQ(CProfileSEIS2::MapPinIndex(8), 4u);
    EXPECT_EQ(CProfileSEIS2::MapPinIndex(3), 3u);
    EXPECT_EQ(CProfileSEIS2::MapPinIndex(0x80), 0x80u);
    CProfileSEIS2::KeyEntry key;
    EXPECT_EQ(key.PinBit(), 0xFF);
    key.pinNumber = 3;
    EXPECT_EQ(key.PinBit(), 0x04);

    CProfileSEIS2::Directory d;
    const char* bad[] = {
        "",
        "31 00",                                          // no SEQUENCE
        "30 03 02 01 01",                                 // no lists
        "30 0B 02 01 01 30 03 02 01 00 30 02 02 01",      // an INTEGER past its list
        "30 0D 02 01 01 30 04 02 01 00 31 00 30 02 02 00 ",  // entries not a SEQUENCE
        // a PIN entry with a 17-byte path
        "30 2E 02 01 01 30 26 02 01 00 30 21 30 1F 14 00 30 00 03 01 00 51 11 00 01 02 03 04 05 06 07 08 09 0A 0B "
        "0C 0D 0E 0F 10 02 01 01 30 05 02 01 00 30 00",
        "30 80 02 01 01 00 00",                           // an indefinite length
    };
    for (const char* hex : bad) {
        Bytes b = FromHex(hex);
        EXPECT_FALSE(CProfileSEIS2::DecodeDirectory(b.data(), static_cast<std::uint32_t>(b.size()), d)) << hex;
    }
    Bytes empty = FromHex("30 11 02 01 01 30 05 02 01 00 30 00 30 05 02 01 00 30 00 00 00");
    ASSERT_TRUE(CProfileSEIS2::DecodeDirectory(empty.data(), static_cast<std::uint32_t>(empty.size()), d));
    EXPECT_TRUE(d.pins.empty());
    EXPECT_FALSE(d.hasCertificateList);

    std::vector<CProfileSEIS2::Reference> refs;
    Bytes single = FromHex("30 0A 14 02 41 42 16 04 68 74 74 70");
    ASSERT_TRUE(CProfileSEIS2::DecodeReferences(single.data(), static_cast<std::uint32_t>(single.size()), refs));
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_TRUE(refs[0].url);
    EXPECT_EQ(refs[0].label, "AB");
    Bytes neither = FromHex("30 06 1E 02 00 41 04 00");
    EXPECT_FALSE(CProfileSEIS2::DecodeReferences(neither.data(), static_cast<std::uint32_t>(neither.size()), refs));
}

struct Seis2Url : SimProfile {};

TEST_F(Seis2Url, AUrlReferenceEndsTheCertificates)
{
    Open("seis2.card");
    // C010 now names its certificate by a URL.
    cardsim::SimFile& refs = *sim->Root().Child(0x0305)->Child(0xC010);
    refs.data = FromHex("30 16 02 01 00 30 11 30 0F 1E 04 00 55 00 52 16 07 68 74 74 70 3A 2F 2F");
    refs.size = refs.data.size();
    Reopen();
    EXPECT_EQ(PrivateKeys().size(), 2u);
    EXPECT_TRUE(Certificates().empty()) << "the first reference is the URL";
}

} // namespace
