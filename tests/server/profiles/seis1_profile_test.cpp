// The SEIS S1 v1.0 profile against its card image (seis1.card, made by
// make-cards.py): the factory's choice by the AID, PIN count and formats from
// the key information, the objects (shared certificate files once, records
// without a certificate passed over), the joined certificate, usages, the
// "Encrypted PINs" object, signing, and removing and storing a certificate
// seen by a fresh profile.
#include "SimProfile.h"

#include "server/profiles/ProfileSEIS1.h"

using namespace simprofile;

namespace {

struct Seis1 : SimProfile {
    cardsim::SimFile* App() { return sim->Root().Child(0x0304); }
};

TEST_F(Seis1, PinsFromTheKeyInformation)
{
    Open("seis1.card");
    ASSERT_NE(dynamic_cast<CProfileSEIS1*>(profile.get()), nullptr);
    EXPECT_EQ(profile->GetPinCount(), 2u);
    EXPECT_EQ(Label(1), "Velquist Smart Card (PIN1)");
    EXPECT_TRUE(profile->IsLoginRequired(1));
    struct {
        std::uint8_t index, min, max, stored;
        std::uint32_t flags;
    } pins[] = {{1, 4, 8, 8, 0x30}, {2, 4, 16, 16, 0x3030}, {0x80, 0, 24, 24, 0x31}};
    for (const auto& p : pins) {
        PinInfo info;
        ASSERT_EQ(profile->GetPinInfo(p.index, &info), CKR_OK);
        EXPECT_EQ(info.minLength, p.min) << int(p.index);
        EXPECT_EQ(info.maxLength, p.max) << int(p.index);
        EXPECT_EQ(info.storedLength, p.stored) << int(p.index);
        EXPECT_EQ(info.flags, p.flags) << int(p.index);
        EXPECT_EQ(info.padChar, 0x00);
    }
    // PIN 2 goes as BCD padded with zeros to 16 bytes.
    EXPECT_EQ(Login(2, "12345a"), CKR_PIN_INVALID);
    EXPECT_EQ(Login(2, "123456"), CKR_OK);
    EXPECT_EQ(Login(1, "1234"), CKR_OK);
}

TEST_F(Seis1, Objects)
{
    Open("seis1.card");
    auto keys = PrivateKeys();
    ASSERT_EQ(keys.size(), 3u) << "record 2 shares record 0's certificate, record 4 has none";
    EXPECT_EQ(keys[0].label, "Digital Signature");
    EXPECT_EQ(keys[0].path, "4B01");
    EXPECT_EQ(keys[0].id, "C001");
    EXPECT_EQ(keys[0].flags, 0x00B08001u);
    EXPECT_EQ(keys[1].label, "Non Repudiation");
    EXPECT_EQ(keys[1].id, "C002");
    EXPECT_EQ(keys[1].flags, 0x00B08002u);
    EXPECT_EQ(keys[2].label, "CRL Sign") << "after the record without a certificate";
    auto certs = Certificates();
    ASSERT_EQ(certs.size(), 3u);
    EXPECT_EQ(certs[0].path, "C001");
    EXPECT_EQ(certs[0].flags, 0x4001u);
    EXPECT_EQ(certs[1].flags, 0x4002u);
    auto pub = PublicKeys();
    ASSERT_EQ(pub.size(), 3u);
    EXPECT_EQ(pub[1].flags, 0x404002u);

    Bytes value;
    ASSERT_EQ(Read(certs[0], value), CKR_OK);
    EXPECT_EQ(value, LoadFixture("auth.der"));
    // The card's data joined with its template.
    ASSERT_EQ(Read(certs[1], value), CKR_OK);
    EXPECT_EQ(value, LoadFixture("seis-joined.der"));

    struct {
        const char* path;
        std::uint32_t usage;
    } usages[] = {{"C001", 0x3F00}, {"C002", 0x0040}, {"C003", 0x3300}, {"C009", 0}};
    for (const auto& u : usages) {
        Bytes path = FromHex(u.path);
        std::uint32_t usage = 0xFFFF;
        ASSERT_EQ(profile->GetKeyUsage(path.data(), 2, 0, &usage), CKR_OK);
        EXPECT_EQ(usage, u.usage) << u.path;
    }

    auto data = DataObjects();
    ASSERT_EQ(data.size(), 1u) << "the card has a serial number";
    EXPECT_EQ(data[0].label, "Card Serial Number");
    // Without one, the PIN file behind the first certificate is listed too.
    sim->Root().Child(0x1000)->read.kind = cardsim::Access::Kind::Never;
    Reopen();
    data = DataObjects();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[1].label, "Encrypted PINs");
    EXPECT_EQ(data[1].path, "C001");
    EXPECT_EQ(data[1].offset, 0x8001u);
    EXPECT_EQ(data[1].flags, 0xFFu);
}

TEST_F(Seis1, Signing)
{
    Open("seis1.card", true);
    auto keys = PrivateKeys();
    ASSERT_EQ(keys.size(), 3u);
    const struct {
        size_t key;
        std::uint8_t index, ref;
        const char* pin;
    } uses[] = {{0, 1, 1, "1234"}, {1, 2, 2, "123456"}};
    for (const auto& u : uses) {
        SCOPED_TRACE(keys[u.key].label);
        Bytes block = Type1Block(Bytes(35, 0x66));
        Bytes sig = block;
        ASSERT_EQ(Sign(keys[u.key], u.index, u.pin, sig), CKR_OK);
        EXPECT_TRUE(VerifiesRaw(sim->Key(u.ref)->n, sig, block));
    }
}

TEST_F(Seis1, RemovingAndStoringACertificate)
{
    Open("seis1.card");
    Bytes auth = LoadFixture("auth.der"), sign = LoadFixture("sign.der"), ca = LoadFixture("ca.der");
    const Bytes c001 = FromHex("C001"), c003 = FromHex("C003"), c009 = FromHex("C009");
    const auto* pin = reinterpret_cast<const std::uint8_t*>("1234");
    std::uint8_t path[16];
    std::uint32_t pathLength = sizeof(path), offset = 7;
    auto create = [&](const Bytes& id, const Bytes& der) {
        pathLength = sizeof(path);
        return profile->CreateCertificate(id.data(), static_cast<std::uint32_t>(id.size()), nullptr, 0, der.data(),
                                          static_cast<std::uint32_t>(der.size()), 0, 1, pin, 4, path, &pathLength,
                                          &offset);
    };
    // C003 holds the CA key's public key: only the certificate of that key goes in.
    EXPECT_EQ(create(c009, ca), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(create(c003, sign), CKR_ATTRIBUTE_VALUE_INVALID);
    ASSERT_EQ(create(c003, ca), CKR_OK);
    EXPECT_EQ(pathLength, 2u);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(create(c001, auth), CKR_ATTRIBUTE_VALUE_INVALID) << "C001 holds a certificate already";

    ASSERT_EQ(profile->DeleteCertificate(c001.data(), 2, 0, 1, pin, 4), CKR_OK);
    EXPECT_EQ(profile->DeleteCertificate(c009.data(), 2, 0, 1, pin, 4), CKR_ATTRIBUTE_VALUE_INVALID);

    // A fresh profile on the card: C001 now holds the public key, C003 the certificate.
    Reopen();
    auto certs = Certificates();
    ASSERT_EQ(certs.size(), 3u);
    Bytes value;
    ASSERT_EQ(Read(certs[2], value), CKR_OK);
    EXPECT_EQ(value, ca);
    ASSERT_EQ(Read(certs[0], value), CKR_OK);
    EXPECT_EQ(value[0], 0x30);
    EXPECT_LT(value.size(), 200u) << "the SubjectPublicKeyInfo";
    // And the certificate is accepted there again.
    ASSERT_EQ(create(c001, auth), CKR_OK);
    Reopen();
    certs = Certificates();
    ASSERT_EQ(Read(certs[0], value), CKR_OK);
    EXPECT_EQ(value, auth);

    // A write the card refuses leaves the old content.
    App()->Child(0xC003)->update.kind = cardsim::Access::Kind::Never;
    EXPECT_NE(profile->DeleteCertificate(c003.data(), 2, 0, 1, pin, 4), CKR_OK);
    Reopen();
    certs = Certificates();
    ASSERT_EQ(Read(certs[2], value), CKR_OK);
    EXPECT_EQ(value, ca);
}

TEST(Seis1KeyInformation, HostileFiles)
{
    using KeyInfo = CProfileSEIS1::KeyRecord[CProfileSEIS1::kRecords];
    KeyInfo records;
    const char* bad[] = {
        "",                                        // nothing
        "E0 00",                                   // the file list's tag
        "E1 05 A0 03 51 02 4B",                    // a field past its record
        "E1 04 A7 02 51 00",                       // record 7
        "E1 08 A0 02 51 00 A0 02 51 00",           // a record twice
        "E1 08 A0 06 A1 04 80 04 C0 01",           // a path past its element
        "E1 17 A0 15 A1 13 80 11 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10",  // a 17-byte path
        "E1 06 A0 04 A1 02 81 00",                 // a certificate reference of no known form
        "E1 80 A0 00 00 00",                       // an indefinite length
    };
    for (const char* hex : bad) {
        Bytes b = FromHex(hex);
        EXPECT_FALSE(CProfileSEIS1::DecodeKeyInformation(b.data(), static_cast<std::uint32_t>(b.size()), records))
            << hex;
    }
    Bytes good = FromHex("E1 0B 02 01 00 A3 06 51 02 4B 01 51 00 00 00");
    ASSERT_TRUE(CProfileSEIS1::DecodeKeyInformation(good.data(), static_cast<std::uint32_t>(good.size()), records));
    EXPECT_TRUE(records[3].present);
    EXPECT_FALSE(records[3].secondPin) << "an empty marker";
    EXPECT_EQ(records[3].PinIndex(), 1);
    Bytes byRef = FromHex("E1 09 A0 07 51 02 00 12 51 01 01");
    ASSERT_TRUE(CProfileSEIS1::DecodeKeyInformation(byRef.data(), static_cast<std::uint32_t>(byRef.size()), records));
    EXPECT_EQ(records[0].KeyReference(), 0x8001u);
    EXPECT_EQ(records[0].PinIndex(), 1);
    Bytes list = FromHex("E0 08 02 01 00 A1 03 52 01 01");
    EXPECT_TRUE(CProfileSEIS1::DecodeFileList(list.data(), static_cast<std::uint32_t>(list.size())));
    Bytes badList = FromHex("E0 05 A1 03 04 01 01");
    EXPECT_FALSE(CProfileSEIS1::DecodeFileList(badList.data(), static_cast<std::uint32_t>(badList.size())));
}

} // namespace
