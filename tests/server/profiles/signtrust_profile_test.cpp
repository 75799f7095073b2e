// The Signtrust and HypoVereinsbank profiles against their card images
// (signtrust.card, hvb.card, made by make-cards.py): the factory's choice by
// the AID and the [Profile] list, labels, serial numbers, the fixed objects,
// PINs with their formats and paths, the HypoVereinsbank tries read once, the
// Signtrust two-step PIN change, and signing.
#include "SimProfile.h"

#include "server/profiles/ProfileSigntrust.h"

using namespace simprofile;

namespace {

struct SignatureCards : SimProfile {};

std::string Serial(CProfile& p)
{
    std::uint8_t digits[32];
    std::uint32_t n = sizeof(digits);
    if (p.GetSerialNumber(digits, &n) != CKR_OK)
        return "<error>";
    return std::string(reinterpret_cast<char*>(digits), n);
}

TEST_F(SignatureCards, SigntrustTokensAndObjects)
{
    Open("signtrust.card");
    ASSERT_NE(dynamic_cast<CProfileSigntrust*>(profile.get()), nullptr) << "the AID's first profile";
    EXPECT_EQ(Label(1), "Signtrust (basic)");
    EXPECT_EQ(Label(2), "Signtrust (signature)");
    EXPECT_EQ(Label(4), "<error>");
    std::uint8_t shortLabel[10];
    std::uint32_t n = sizeof(shortLabel);
    EXPECT_EQ(profile->GetTokenLabel(1, shortLabel, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(Serial(*profile), "1234567");
    EXPECT_EQ(profile->GetPinCount(), 2u);
    EXPECT_TRUE(profile->IsLoginRequired(1));

    auto keys = PrivateKeys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].label, "CH.DS");
    EXPECT_EQ(keys[0].path, "3F008000DF015331");
    EXPECT_EQ(keys[0].flags, 0x8002u);
    EXPECT_EQ(keys[1].path, "3F0080008200" "8210");
    EXPECT_EQ(keys[1].flags, 0x8001u);
    EXPECT_EQ(keys[2].label, "CH.AUT");
    EXPECT_EQ(keys[2].id, "03");
    auto certs = Certificates();
    ASSERT_EQ(certs.size(), 4u);
    EXPECT_EQ(certs[0].flags, 0x02u);
    EXPECT_EQ(certs[3].label, "CA.DS");
    EXPECT_EQ(certs[3].path, "3F008000DF01C00E");
    EXPECT_EQ(certs[3].flags, 0xFFu);
    auto pub = PublicKeys();
    ASSERT_EQ(pub.size(), 4u);
    EXPECT_EQ(pub[1].flags, 0x400001u);
    auto data = DataObjects();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].path, "FFFFFF");
    EXPECT_EQ(data[0].label, "Card Serial Number");
    const Bytes application = FromHex(data[0].id);
    EXPECT_EQ(std::string(application.begin(), application.end()), "Signtrust");
    Bytes value;
    ASSERT_EQ(Read(certs[0], value), CKR_OK);
    EXPECT_EQ(value, LoadFixture("sign.der"));
    ASSERT_EQ(Read(data[0], value), CKR_OK);
    EXPECT_EQ(std::string(value.begin(), value.end()), "1234567");

    // A path buffer shorter than the table's eight bytes.
    std::uint8_t path[7], id[8], label[32];
    ProfileObjectRecord r;
    r.path = path;
    r.pathLength = sizeof(path);
    r.id = id;
    r.idLength = sizeof(id);
    r.label = label;
    r.labelLength = sizeof(label);
    std::uint8_t cursor = 0;
    EXPECT_EQ(profile->FindNextPrivateKey(&r, &cursor), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(cursor, 0);
}

TEST_F(SignatureCards, SigntrustPinsAndSigning)
{
    Open("signtrust.card", true);
    PinInfo info;
    ASSERT_EQ(profile->GetPinInfo(2, &info), CKR_OK);
    EXPECT_EQ(info.minLength, 6);
    EXPECT_EQ(info.maxLength, 8);
    EXPECT_EQ(info.storedLength, 0);
    EXPECT_EQ(info.flags, 0x18u);
    std::uint8_t ref = 0;
    ASSERT_EQ(profile->GetPinReference(2, &ref), CKR_OK);
    EXPECT_EQ(ref, 0x81);
    Record();
    // Sent at its own length, upper-cased: the card holds "ABC123".
    EXPECT_EQ(Login(2, "abc12"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(Login(2, "abc124"), CKR_PIN_INCORRECT);
    EXPECT_EQ(profile->GetPinTriesLeft(2), 3) << "the kept value, not the card's";
    EXPECT_EQ(Login(2, "abc123"), CKR_OK);
    // 3F00 8000 DF01 selected by its path from the MF (once: the driver keeps
    // it), then VERIFY of reference 81 with six bytes; the short PIN never left.
    EXPECT_EQ(CountApdus("A0A40800048000DF01"), 1u);
    EXPECT_EQ(CountApdus("A020008106"), 2u);

    auto keys = PrivateKeys();
    ASSERT_EQ(keys.size(), 3u);
    dynamic_cast<IsoSigningCard&>(*card).keyRefs["3F0080008300" "8310"] = 0x11;
    const struct {
        size_t key;
        std::uint8_t index, ref;
    } uses[] = {{0, 2, 0x31}, {1, 1, 0x10}, {2, 1, 0x11}};
    for (const auto& u : uses) {
        SCOPED_TRACE(keys[u.key].label);
        Bytes block = Type1Block(Bytes(35, 0x5A));
        Bytes sig = block;
        ASSERT_EQ(Sign(keys[u.key], u.index, "ABC123", sig), CKR_OK);
        EXPECT_TRUE(VerifiesRaw(sim->Key(u.ref)->n, sig, block));
    }
}

TEST_F(SignatureCards, SigntrustBasicPinIsChangedInBothDirectories)
{
    Open("signtrust.card");
    Record();
    const std::string oldPin = "ABC123", newPin = "XYZ789";
    // The simulated card keeps one PIN a reference, so the first step changes
    // it and the second, presenting the old PIN again, is refused: the
    // second step's failure is the answer.
    EXPECT_EQ(profile->SetPin(1, reinterpret_cast<const std::uint8_t*>(oldPin.data()), 6,
                              reinterpret_cast<const std::uint8_t*>(newPin.data()), 6),
              CKR_PIN_INCORRECT);
    // SELECT 3F00 8000 8300, CHANGE REFERENCE DATA, SELECT 3F00 8000 8200, CHANGE REFERENCE DATA.
    std::vector<std::string> seen;
    for (const auto& a : apdus)
        if (a.rfind("A0A4", 0) == 0 || a.rfind("A024", 0) == 0)
            seen.push_back(a);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "A0A40800048000830000");
    EXPECT_EQ(seen[1], "A02400810C");
    EXPECT_EQ(seen[2], "A0A40800048000820000");
    EXPECT_EQ(seen[3], "A02400810C");
    EXPECT_EQ(Login(1, newPin), CKR_OK) << "changed by the first step";
}

TEST_F(SignatureCards, HypoVereinsbankFromTheProfileList)
{
    Config("[Profile]\r\n0=ZKA\r\n");
    Open("hvb.card", true);
    ASSERT_NE(dynamic_cast<CProfileHVB*>(profile.get()), nullptr);
    EXPECT_EQ(Label(1), "HypoVereinsbank (signature)");
    EXPECT_EQ(Label(2), "HypoVereinsbank (basic)");
    EXPECT_EQ(Serial(*profile), "98765432");
    auto keys = PrivateKeys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].path, "0F04");
    EXPECT_EQ(keys[0].flags, 0x8001u);
    EXPECT_EQ(keys[1].flags, 0x8002u);
    auto certs = Certificates();
    ASSERT_EQ(certs.size(), 5u);
    EXPECT_EQ(certs[4].label, "CA.CS.AUT.KE");
    EXPECT_EQ(certs[4].path, "C708");
    EXPECT_EQ(certs[2].path, "C500");
    Bytes value;
    ASSERT_EQ(Read(certs[1], value), CKR_OK);
    EXPECT_EQ(value, LoadFixture("auth.der"));
    auto data = DataObjects();
    ASSERT_EQ(data.size(), 1u);

    PinInfo info;
    ASSERT_EQ(profile->GetPinInfo(1, &info), CKR_OK);
    EXPECT_EQ(info.maxLength, 12);
    EXPECT_EQ(info.flags, 0x3038u);
    EXPECT_EQ(info.padChar, 0xFF);
    ASSERT_EQ(profile->GetPinInfo(pin_index::kSecurityOfficer, &info), CKR_OK);
    EXPECT_EQ(info.maxLength, 8) << "set, not left as it was";
    EXPECT_EQ(info.storedLength, 8);
    EXPECT_EQ(info.padChar, 0x00);
    std::uint8_t ref = 0x55;
    ASSERT_EQ(profile->GetPinReference(2, &ref), CKR_OK);
    EXPECT_EQ(ref, 0x03);
    ref = 0x55;
    ASSERT_EQ(profile->GetPinReference(0x80, &ref), CKR_OK);
    EXPECT_EQ(ref, 0x55);

    // The counters are read at the first question only.
    Record();
    EXPECT_EQ(profile->GetPinTriesLeft(1), 1);
    EXPECT_EQ(profile->GetPinTriesLeft(2), 2);
    EXPECT_EQ(CountApdus("00B2010400"), 1u);
    EXPECT_EQ(CountApdus("00B2030400"), 1u);
    // PIN 1 as BCD padded with FF, PIN 2 as text padded with zeros.
    EXPECT_EQ(Login(1, "123457"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(1, "12345a"), CKR_PIN_INVALID);
    EXPECT_EQ(Login(1, "123456"), CKR_OK);
    EXPECT_EQ(Login(2, "abc123"), CKR_OK);
    EXPECT_EQ(profile->GetPinTriesLeft(1), 1);
    EXPECT_EQ(CountApdus("00B2"), 2u);

    const struct {
        size_t key;
        std::uint8_t index, ref;
    } uses[] = {{0, 1, 0x04}, {1, 2, 0x03}, {2, 2, 0x02}};
    for (const auto& u : uses) {
        SCOPED_TRACE(keys[u.key].label);
        Bytes block = Type1Block(Bytes(35, 0x5A));
        Bytes sig = block;
        ASSERT_EQ(Sign(keys[u.key], u.index, u.index == 1 ? "123456" : "ABC123", sig), CKR_OK);
        EXPECT_TRUE(VerifiesRaw(sim->Key(u.ref)->n, sig, block));
    }
}

} // namespace
