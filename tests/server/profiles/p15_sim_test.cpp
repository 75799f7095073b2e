// The PKCS #15 card images of tests/fixtures/cards/make-p15-card.py on the
// simulated card, read in process through their card drivers (generic ISO,
// CardOS) and the profile factory: the profile it gets, the token information, the PINs and
// every object with the bytes behind it (the certificates are the ones openssl
// made for the image).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/Environment.h"
#include "server/cards/Card.h"
#include "server/profiles/pkcs15/ProfilePKCS15.h"
#include "tests/server/profiles/Listing.h"
#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimReader.h"

namespace {

using namespace profiletest;
using Bytes = std::vector<uint8_t>;

Bytes FileBytes(const std::string& name)
{
    std::ifstream f(suite::test::FixturePath(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Each image of the script: the generic ISO card and the CardOS card.
struct SimP15 : ::testing::TestWithParam<const char*> {
    void SetUp() override
    {
        std::string dir = suite::test::ScratchDir("p15-sim");
        CCard::SetCardDefinitionFile((dir + "/smartcard.def").c_str());
        sim = std::make_shared<cardsim::SimCard>();
        std::string error;
        ASSERT_TRUE(sim->LoadFile(suite::test::FixturePath(std::string("cards/") + GetParam()), error)) << error;
        reader = std::make_unique<cardsim::CReaderSim>(sim);
        card.reset(CCard::IdentifyNewCard(reader.get()));
        ASSERT_NE(card, nullptr);
        CProfile* out[1] = {};
        uint32_t count = 1;
        ASSERT_EQ(CProfile::CreateProfiles(out, &count, card.get()), CKR_OK);
        made.reset(out[0]);
        ASSERT_EQ(made->Type(), ProfileType::Pkcs15);
        profile = static_cast<CProfilePKCS15*>(made.get());
        ASSERT_EQ(profile->Initialize(), CKR_OK);
    }
    void TearDown() override
    {
        made.reset();
        card.reset();
        CCard::SetCardDefinitionFile(nullptr);
    }
    Bytes Read(const std::string& pathHex, uint32_t room = 4096)
    {
        Bytes path;
        for (size_t i = 0; i + 1 < pathHex.size(); i += 2)
            path.push_back(static_cast<uint8_t>(std::stoi(pathHex.substr(i, 2), nullptr, 16)));
        Bytes out(room);
        uint32_t len = room;
        EXPECT_EQ(card->ReadFileByPath(path.data(), static_cast<uint32_t>(path.size()), 0, out.data(), &len, 0, 0,
                                       nullptr, 0),
                  CKR_OK)
            << pathHex;
        out.resize(len);
        return out;
    }

    std::shared_ptr<cardsim::SimCard> sim;
    std::unique_ptr<cardsim::CReaderSim> reader;
    std::unique_ptr<CCard> card;
    std::unique_ptr<CProfile> made;
    CProfilePKCS15* profile = nullptr;
};

TEST_P(SimP15, TokenInformationAndPins)
{
    uint8_t buf[64];
    uint32_t n = sizeof buf;
    ASSERT_EQ(profile->GetTokenLabel(1, buf, &n), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n).rfind("Simulated PKCS15", 0), 0u);
    n = sizeof buf;
    ASSERT_EQ(profile->GetSerialNumber(buf, &n), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "12345678");
    // One user PIN; its PUK is reached through the user PIN's authId.
    EXPECT_EQ(profile->GetPinCount(), 1u);
    uint8_t ref = 0;
    ASSERT_EQ(profile->GetPinReference(1, &ref), CKR_OK);
    EXPECT_EQ(ref, 0x81);
    ASSERT_EQ(profile->GetPinReference(0x41, &ref), CKR_OK);
    EXPECT_EQ(ref, 0x82);
    EXPECT_TRUE(profile->IsLoginRequired(1));
    // The card checks the user PIN under that reference, in the form the PIN's
    // attributes give it (the CardOS image pads it to 8 bytes).
    const uint8_t pin[] = {'1', '2', '3', '4', '5', '6'}, wrong[] = {'6', '5', '4', '3', '2', '1'};
    EXPECT_EQ(profile->Login(1, wrong, sizeof wrong, true), CKR_PIN_INCORRECT);
    EXPECT_EQ(sim->Pin(1)->tries, 2);
    EXPECT_EQ(profile->Login(1, pin, sizeof pin, true), CKR_OK);
    EXPECT_EQ(sim->Pin(1)->tries, 3);
}

TEST_P(SimP15, KeysCertificatesAndDataObject)
{
    struct Key {
        const char* id;
        const char* label;
        uint32_t offset;
        const char* stem;
    } keys[] = {{"45", "Signing key", 0x8010, "key1"}, {"46", "Decryption key", 0x8011, "key2"}};
    uint8_t c = 0;
    for (const Key& k : keys) {
        Listed prv = Next([&](ProfileObjectRecord* r) { return profile->FindNextPrivateKey(r, &c); });
        ASSERT_EQ(prv.rv, CKR_OK);
        EXPECT_EQ(prv.path, "3F005015");
        EXPECT_EQ(prv.id, k.id);
        EXPECT_EQ(prv.label, k.label);
        EXPECT_EQ(prv.offset, k.offset);
        EXPECT_EQ(prv.flags & 0xFFu, 1u); // the user PIN
    }
    EXPECT_EQ(Next([&](ProfileObjectRecord* r) { return profile->FindNextPrivateKey(r, &c); }).rv, CKR_DEVICE_ERROR);

    c = 0;
    for (const Key& k : keys) {
        Listed cert = Next([&](ProfileObjectRecord* r) { return profile->FindNextCertificate(r, &c); });
        ASSERT_EQ(cert.rv, CKR_OK);
        EXPECT_EQ(cert.id, k.id);
        EXPECT_EQ(cert.flags, 1u); // bound to the key of the same iD
        EXPECT_EQ(Read(cert.path), FileBytes(std::string("cards/p15/") + k.stem + "-cert.der"));
    }
    EXPECT_EQ(Next([&](ProfileObjectRecord* r) { return profile->FindNextCertificate(r, &c); }).rv,
              CKR_DEVICE_ERROR);

    // The public keys, then the certificates again as public keys.
    c = 0;
    for (const Key& k : keys) {
        Listed pub = Next([&](ProfileObjectRecord* r) { return profile->FindNextPublicKey(r, &c); });
        ASSERT_EQ(pub.rv, CKR_OK);
        EXPECT_EQ(pub.id, k.id);
        EXPECT_EQ(pub.flags & 0x400000u, 0u);
        Bytes spki = FileBytes(std::string("cards/p15/") + k.stem + "-pub.der");
        Bytes rsaPublic = Read(pub.path, 270);
        // The RSAPublicKey is the SPKI's BIT STRING content (after its 24-byte head).
        ASSERT_EQ(spki.size(), 294u);
        EXPECT_EQ(rsaPublic, Bytes(spki.begin() + 24, spki.end()));
    }

    // The card's serial as a pseudo object, then the DODF entry.
    c = 0;
    Listed d = Next([&](ProfileObjectRecord* r) { return profile->FindNextDataObject(r, &c); });
    ASSERT_EQ(d.rv, CKR_OK);
    d = Next([&](ProfileObjectRecord* r) { return profile->FindNextDataObject(r, &c); });
    ASSERT_EQ(d.rv, CKR_OK);
    EXPECT_EQ(d.label, "Card note");
    Bytes value = Read(d.path, 64);
    EXPECT_EQ(std::string(value.begin(), value.end()), "A data object of the simulated card\n");
}

// "UseFirstForSO" and "SelectPinForSO" of the configuration's [PKCS15]
// section: with UseFirstForSO set, every certificate is bound to the PIN that
// SelectPinForSO names instead of the PIN of its key.
TEST(SimP15Config, CertificatesBoundAsTheConfigurationSays)
{
    const std::string dir = suite::test::ScratchDir("p15-sim-config");
    CCard::SetCardDefinitionFile((dir + "/smartcard.def").c_str());
    const std::string ini = dir + "/velquist.ini";
    platform::SetEnvironment("VELQUISTONDRELCONFIG", ini.c_str());
    struct Case {
        const char* config;
        ReaderAddress address;
        uint32_t flags; // of the first certificate
    } cases[] = {
        {"", 16, 1},                                                         // its key's PIN
        {"[PKCS15]\r\nUseFirstForSO=1\r\n", 16, 1},                          // the default PIN 1
        {"[PKCS15]\r\nUseFirstForSO=1\r\nSim.SelectPinForSO=2\r\n", 16, 2},
        {"[PKCS15]\r\nUseFirstForSO=yes\r\nSim.SelectPinForSO=2\r\n", 16, 1}, // no number: 0
        {"[PKCS15]\r\nSim.UseFirstForSO=1\r\nSim.SelectPinForSO=4\r\n", 16, 4},
        {"[PKCS15]\r\nUseFirstForSO=1\r\nSim.UseFirstForSO=0\r\nSim.SelectPinForSO=4\r\n", 16, 1},
        {"[PKCS15]\r\nUseFirstForSO=1\r\nOther.SelectPinForSO=2\r\n", 16, 1}, // another reader's
        // A serial reader's name carries its port.
        {"[PKCS15]\r\nUseFirstForSO=1\r\nSim.SelectPinForSO=2\r\nSim (COM3).SelectPinForSO=8\r\n", 3, 8},
    };
    for (const Case& c : cases) {
        std::ofstream(ini, std::ios::binary | std::ios::trunc) << "[Smart Card Server]\r\nPoll=100\r\n" << c.config;
        auto sim = std::make_shared<cardsim::SimCard>();
        std::string error;
        ASSERT_TRUE(sim->LoadFile(suite::test::FixturePath("cards/iso-p15.card"), error)) << error;
        cardsim::CReaderSim reader(sim, "Sim   ", c.address);
        std::unique_ptr<CCard> card(CCard::IdentifyNewCard(&reader));
        ASSERT_NE(card, nullptr);
        CProfile* out[1] = {};
        uint32_t count = 1;
        ASSERT_EQ(CProfile::CreateProfiles(out, &count, card.get()), CKR_OK);
        std::unique_ptr<CProfile> made(out[0]);
        ASSERT_EQ(made->Initialize(), CKR_OK);
        uint8_t cursor = 0;
        Listed cert = Next([&](ProfileObjectRecord* r) { return made->FindNextCertificate(r, &cursor); });
        ASSERT_EQ(cert.rv, CKR_OK);
        EXPECT_EQ(cert.flags, c.flags) << c.config;
    }
    platform::SetEnvironment("VELQUISTONDRELCONFIG", nullptr);
    CCard::SetCardDefinitionFile(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Images, SimP15, ::testing::Values("iso-p15.card", "cardos-p15.card"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param).substr(0, std::string(i.param).find('-'));
                         });

} // namespace
