// The CardOS driver against the simulated CardOS card (personality "cardos",
// tests/fixtures/cards/cardos-p15.card) in process: identification, reading
// the PKCS #15 files, the user PIN with its tries on the card, signing with the
// card's RSA-2048 key (a command chain) checked by the openssl command against
// the fixture's certificate, and files, PINs and an imported key created by
// the driver's own commands and then used.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server/cards/CardSiemens.h"
#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimReader.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FileBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

using suite::test::Shell;

const Bytes kApp = {0x3F, 0x00, 0x50, 0x15};
// The user PIN as the image stores it: needs padding to 8 bytes with 00.
const uint8_t kPin[] = {'1', '2', '3', '4', '5', '6', 0, 0};

struct SimCardOS : ::testing::Test {
    void SetUp() override
    {
        dir = suite::test::ScratchDir("cardos-sim");
        CCard::SetCardDefinitionFile((dir + "/smartcard.def").c_str());
        sim = std::make_shared<cardsim::SimCard>();
        std::string error;
        ASSERT_TRUE(sim->LoadFile(suite::test::FixturePath("cards/cardos-p15.card"), error)) << error;
        reader = std::make_unique<cardsim::CReaderSim>(sim);
        card.reset(CCard::IdentifyNewCard(reader.get()));
        ASSERT_NE(card, nullptr);
        siemens = dynamic_cast<CCardSiemens*>(card.get());
        ASSERT_NE(siemens, nullptr);
    }
    void TearDown() override
    {
        card.reset();
        CCard::SetCardDefinitionFile(nullptr);
    }
    CK_RV Read(const Bytes& path, Bytes& out)
    {
        uint32_t len = static_cast<uint32_t>(out.size());
        CK_RV rv = card->ReadFileByPath(path.data(), static_cast<uint32_t>(path.size()), 0, out.data(), &len, 0, 0,
                                        nullptr, 0);
        out.resize(rv == CKR_OK ? len : 0);
        return rv;
    }
    // A PKCS #1 v1.5 block of `n` bytes around the SHA-256 DigestInfo of "message".
    static Bytes SignatureBlock(size_t n, Bytes& digestInfo)
    {
        digestInfo = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
                      0x05, 0x00, 0x04, 0x20};
        // SHA-256 of "message"
        const char* h = "ab530a13e45914982b79f9b7e3fba994cfd1f3fb22f71cea1afbf02b460c6d1d";
        for (int i = 0; i < 32; ++i) digestInfo.push_back(static_cast<uint8_t>(std::stoi(std::string(h + 2 * i, 2), nullptr, 16)));
        Bytes b = {0x00, 0x01};
        b.insert(b.end(), n - 3 - digestInfo.size(), 0xFF);
        b.push_back(0x00);
        b.insert(b.end(), digestInfo.begin(), digestInfo.end());
        return b;
    }
    // openssl's verdict on a raw RSA signature of the DigestInfo under a public key (PEM file).
    void ExpectVerifies(const Bytes& signature, const Bytes& digestInfo, const std::string& pubKeyPem, bool certificate)
    {
        std::string sig = dir + "/sig.bin", in = dir + "/info.bin", out = dir + "/out.txt";
        std::ofstream(sig, std::ios::binary).write(reinterpret_cast<const char*>(signature.data()), signature.size());
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(digestInfo.data()), digestInfo.size());
        int rc = -1;
        if (!Shell("openssl pkeyutl -verify -pubin -inkey '" + pubKeyPem + "'" + (certificate ? " -certin" : "") +
                       " -in '" + in + "' -sigfile '" + sig + "' > '" + out + "' 2>&1",
                   rc))
            GTEST_SKIP() << "no shell for the openssl command here";
        std::ifstream o(out);
        std::stringstream text;
        text << o.rdbuf();
        EXPECT_EQ(rc, 0) << text.str();
    }

    std::string dir;
    std::shared_ptr<cardsim::SimCard> sim;
    std::unique_ptr<cardsim::CReaderSim> reader;
    std::unique_ptr<CCard> card;
    CCardSiemens* siemens = nullptr;
};

TEST_F(SimCardOS, IdentifiedAndReadsItsFiles)
{
    EXPECT_EQ(card->GetCardType(), static_cast<uint32_t>(CardTypeSiemensM401));
    // The version a reader asks a CardOS card for: the ATR's historical bytes.
    EXPECT_EQ(sim->Process(Bytes{0x00, 0xCA, 0x01, 0x82, 0x00}), (Bytes{0xC8, 0x03, 0x90, 0x00}));
    Bytes cert(4096);
    Bytes path = kApp;
    path.insert(path.end(), {0x43, 0x01});
    ASSERT_EQ(Read(path, cert), CKR_OK);
    EXPECT_EQ(cert, FileBytes(suite::test::FixturePath("cards/p15/key1-cert.der")));
    EXPECT_EQ(card->GetFileSize(), cert.size());
    // The application by its AID, then a file of it by its id.
    const Bytes aid = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
    ASSERT_EQ(card->SelectApplication(aid.data(), static_cast<uint32_t>(aid.size())), CKR_OK);
    Bytes odf(256);
    ASSERT_EQ(Read({0x50, 0x31}, odf), CKR_OK);
    EXPECT_EQ(odf.size(), 60u);
}

TEST_F(SimCardOS, PinTriesAreTheCardsOwn)
{
    const uint8_t wrong[] = {'0', '0', '0', '0', '0', '0', 0, 0};
    EXPECT_EQ(card->VerifyPin(0x81, wrong, sizeof wrong), CKR_PIN_INCORRECT);
    EXPECT_EQ(sim->Pin(1)->tries, 2);
    EXPECT_EQ(card->GetPinTries(1), 3); // the driver never learns them
    EXPECT_EQ(card->VerifyPin(0x81, kPin, sizeof kPin), CKR_OK);
    EXPECT_EQ(sim->Pin(1)->tries, 3);
    sim->Pin(1)->tries = 0;
    EXPECT_EQ(card->VerifyPin(0x81, kPin, sizeof kPin), CKR_PIN_LOCKED);
}

TEST_F(SimCardOS, SignsWithTheCardKeyAndOpenSslAgrees)
{
    Bytes info;
    Bytes block = SignatureBlock(256, info);
    Bytes data = block;
    // Without the PIN the card refuses the key.
    EXPECT_NE(card->ComputeRSAByPath(data.data(), 256, kApp.data(), 4, 0x8010, 0, nullptr, 0), CKR_OK);
    data = block;
    ASSERT_EQ(card->ComputeRSAByPath(data.data(), 256, kApp.data(), 4, 0x8010, 0x81, kPin, sizeof kPin), CKR_OK);
    EXPECT_NE(data, block);
    ExpectVerifies(data, info, suite::test::FixturePath("cards/p15/key1-cert.pem"), true);
    // The second key is another key.
    Bytes other = block;
    ASSERT_EQ(card->ComputeRSAByPath(other.data(), 256, kApp.data(), 4, 0x8011, 0x81, kPin, sizeof kPin), CKR_OK);
    EXPECT_NE(other, data);
}

TEST_F(SimCardOS, CreatesFilesPinsAndKeysItThenUses)
{
    ASSERT_EQ(card->SelectPath(kApp.data(), 4, nullptr, nullptr), CKR_OK);
    AccessConditions ac;
    for (uint32_t& e : ac.entry) e = AccessConditions::Always;
    ac[AccessConditions::Update] = AccessConditions::FirstPin;
    ac[AccessConditions::Compute] = AccessConditions::FirstPin;
    // A transparent EF with its contents.
    Bytes content(300);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i);
    Bytes path = kApp;
    path.insert(path.end(), {0x47, 0x11});
    uint32_t pathLen = static_cast<uint32_t>(path.size());
    uint32_t fileId = 0; // zero: the path's last id is the new file
    ASSERT_EQ(card->CreateFileByPath(1, path.data(), &pathLen, 400, nullptr, 0, &ac, content.data(),
                                     static_cast<uint32_t>(content.size()), nullptr, 0, &fileId, 0x81, kPin,
                                     sizeof kPin),
              CKR_OK);
    Bytes back(400);
    ASSERT_EQ(Read(path, back), CKR_OK);
    ASSERT_EQ(back.size(), 400u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 300), content);
    // The access bytes came by PUT DATA: update needs PIN 1 (access byte 01).
    EXPECT_EQ(sim->Root().Child(0x5015)->Child(0x4711)->update.kind, cardsim::Access::Kind::Pin);

    // A PIN object with id 5, then presented.
    ASSERT_EQ(card->SelectPath(kApp.data(), 4, nullptr, nullptr), CKR_OK);
    const uint8_t fresh[] = {'9', '8', '7', '6'};
    ASSERT_EQ(siemens->CreateFile(3, 0x0105, 0, nullptr, 0, &ac, const_cast<uint8_t*>(fresh), sizeof fresh, nullptr, 0),
              CKR_OK);
    EXPECT_EQ(card->VerifyPin(0x85, fresh, sizeof fresh), CKR_OK);

    // An imported 1024-bit key (the largest the one-byte lengths carry), then used.
    std::string pem = dir + "/import.pem", text = dir + "/import.txt";
    int rc = -1;
    if (!Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '" + pem +
                   "' 2>/dev/null && openssl rsa -in '" + pem + "' -noout -text > '" + text + "' 2>/dev/null",
               rc))
        GTEST_SKIP() << "no shell for the openssl command here";
    ASSERT_EQ(rc, 0);
    std::ifstream t(text);
    std::stringstream s;
    s << t.rdbuf();
    // A number of the -text output: the hex lines indented under "name:".
    auto field = [&](const std::string& name) {
        std::istringstream lines(s.str());
        std::string line, hex;
        bool on = false;
        while (std::getline(lines, line)) {
            if (line.rfind(name + ":", 0) == 0) {
                on = true;
            } else if (on && line.rfind("    ", 0) == 0) {
                for (char c : line)
                    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
            } else if (on) {
                break;
            }
        }
        Bytes b;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        while (!b.empty() && b[0] == 0) b.erase(b.begin());
        return b;
    };
    Bytes n = field("modulus"), d = field("privateExponent");
    ASSERT_EQ(n.size(), 128u);
    CardKeySpec spec;
    spec.keyClass = 0;
    spec.keyType = 1;
    spec.modulus.length = 128;
    std::copy(n.begin(), n.end(), spec.modulus.bytes);
    spec.privateExponent.length = static_cast<uint32_t>(d.size());
    std::copy(d.begin(), d.end(), spec.privateExponent.bytes);
    ASSERT_EQ(siemens->CreateFile(4, 0x0012, 0, nullptr, 0, &ac, reinterpret_cast<uint8_t*>(&spec), sizeof spec,
                                  nullptr, 0),
              CKR_OK);
    Bytes info;
    Bytes data = SignatureBlock(128, info);
    ASSERT_EQ(card->ComputeRSAByPath(data.data(), 128, kApp.data(), 4, 0x12, 0x81, kPin, sizeof kPin), CKR_OK);
    std::string pub = dir + "/import-pub.pem";
    ASSERT_TRUE(Shell("openssl pkey -in '" + pem + "' -pubout -out '" + pub + "'", rc));
    ASSERT_EQ(rc, 0);
    ExpectVerifies(data, info, pub, false);
}

} // namespace
