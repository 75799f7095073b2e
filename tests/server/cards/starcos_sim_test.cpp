// The Starcos driver against the simulated Starcos SPK 2.3 card with the
// PKCS #15 image (tests/fixtures/cards/starcos-p15.card) in process: the card
// is identified as a Starcos, its PIN tries come from 63Cx answers down to a
// blocked PIN and back up through the PUK, a signature by INTERNAL
// AUTHENTICATE verifies with openssl, and a deciphered message comes back in a
// type 2 block of the modulus length.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server/cards/CardStarcos.h"
#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimReader.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kApp = {0x3F, 0x00, 0x50, 0x15};
// The image's PINs as the driver sends them: 8 bytes, padded with FF.
const Bytes kPin = {'1', '2', '3', '4', '5', '6'};
const Bytes kWrong = {'9', '9', '9', '9'};
const Bytes kPuk = {'1', '2', '3', '4', '5', '6', '7', '8'};

using suite::test::Shell;

Bytes ReadBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct SimStarcos : ::testing::Test {
    void SetUp() override
    {
        dir = suite::test::ScratchDir("starcos-sim");
        CCard::SetCardDefinitionFile((dir + "/smartcard.def").c_str());
        sim = std::make_shared<cardsim::SimCard>();
        std::string error;
        ASSERT_TRUE(sim->LoadFile(suite::test::FixturePath("cards/starcos-p15.card"), error)) << error;
        reader = std::make_unique<cardsim::CReaderSim>(sim);
        card.reset(CCard::IdentifyNewCard(reader.get()));
        ASSERT_NE(card, nullptr);
        starcos = dynamic_cast<CCardStarcos*>(card.get());
        ASSERT_NE(starcos, nullptr);
    }
    void TearDown() override
    {
        card.reset();
        CCard::SetCardDefinitionFile(nullptr);
    }
    CK_RV Verify(const Bytes& pin) { return card->VerifyPin(0x90, pin.data(), static_cast<uint32_t>(pin.size())); }

    std::string dir;
    std::shared_ptr<cardsim::SimCard> sim;
    std::unique_ptr<cardsim::CReaderSim> reader;
    std::unique_ptr<CCard> card;
    CCardStarcos* starcos = nullptr;
};

TEST_F(SimStarcos, TriesFromTheCardDownToBlockedAndBackThroughThePuk)
{
    EXPECT_EQ(card->GetCardType(), static_cast<uint32_t>(CardTypeStarcos));
    EXPECT_EQ(card->GetPinTries(0x90), 3);
    EXPECT_EQ(Verify(kWrong), CKR_PIN_INCORRECT);
    EXPECT_EQ(card->GetPinTries(0x90), 2);
    EXPECT_EQ(Verify(kWrong), CKR_PIN_INCORRECT);
    EXPECT_EQ(card->GetPinTries(0x90), 1);
    EXPECT_EQ(Verify(kWrong), CKR_PIN_INCORRECT);
    EXPECT_EQ(card->GetPinTries(0x90), 0);
    EXPECT_EQ(Verify(kPin), CKR_PIN_LOCKED);

    // A wrong PUK counts down the PUK's own tries.
    const Bytes newPin = {'6', '5', '4', '3', '2', '1'};
    const Bytes badPuk = {'0', '0', '0', '0', '0', '0', '0', '0'};
    EXPECT_EQ(card->UnblockPin(0x91, newPin.data(), 6, badPuk.data(), 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(sim->Pin(17)->tries, 4);
    EXPECT_EQ(card->GetPinTries(0x90), 0);
    ASSERT_EQ(card->UnblockPin(0x91, newPin.data(), 6, kPuk.data(), 8), CKR_OK);
    EXPECT_EQ(card->GetPinTries(0x90), 3);
    EXPECT_EQ(Verify(kPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(card->GetPinTries(0x90), 2);
    EXPECT_EQ(Verify(newPin), CKR_OK);
    EXPECT_EQ(card->GetPinTries(0x90), 3);

    // CHANGE REFERENCE DATA with both 8-byte fields.
    ASSERT_EQ(card->ChangePin(0x90, newPin.data(), 6, kPin.data(), 6), CKR_OK);
    EXPECT_EQ(Verify(kPin), CKR_OK);
}

TEST_F(SimStarcos, SignatureByInternalAuthenticateVerifiesWithOpenssl)
{
    // SHA-1 of "abc" (FIPS 180) in its DigestInfo, in a type 1 block of the
    // 2048-bit key's length.
    const Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04,
                        0x14, 0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E, 0x25, 0x71,
                        0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
    Bytes block(256, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[256 - info.size() - 1] = 0x00;
    std::memcpy(block.data() + 256 - info.size(), info.data(), info.size());

    // Without the PIN the card refuses the key.
    Bytes data = block;
    EXPECT_EQ(card->ComputeRSAByPath(data.data(), 256, kApp.data(), 4, 0x8010, 0x90, nullptr, 0),
              CKR_PIN_INCORRECT);
    data = block;
    ASSERT_EQ(card->ComputeRSAByPath(data.data(), 256, kApp.data(), 4, 0x8010, 0x90, kPin.data(), 6), CKR_OK);
    EXPECT_NE(data, block);

    const std::string sig = dir + "/sig.bin", rec = dir + "/recovered.bin";
    std::ofstream(sig, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), 256);
    int rc = -1;
    if (!Shell("openssl pkeyutl -verifyrecover -pubin -keyform DER -inkey '" +
                   suite::test::FixturePath("cards/p15/key1-pub.der") + "' -in '" + sig + "' -out '" + rec +
                   "' 2>/dev/null",
               rc))
        GTEST_SKIP() << "no shell for the openssl command here";
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(ReadBytes(rec), info);
}

TEST_F(SimStarcos, DecipheredMessageIsPaddedAgain)
{
    // The card's decipher answer carries the message alone; the driver gives
    // the caller a block of the modulus length.  The image's keys are 2048
    // bits, one byte too many for a short DECIPHER: the driver refuses them
    // before anything is sent.
    Bytes data(256, 0x00);
    data[1] = 0x02;
    EXPECT_EQ(starcos->ComputeRSAByPath(data.data(), 256, kApp.data(), 4, 0x8011, 0x90, kPin.data(), 6),
              CKR_DEVICE_ERROR);

    // A 1024-bit key of the simulated card: the block enciphered with its public
    // key comes back as 00 02, 0x17 filler, 00 and the message.
    cardsim::SimKey& key = sim->Keys().front();
    std::string error;
    auto small = std::make_shared<cardsim::SimCard>();
    ASSERT_TRUE(small->LoadFile(suite::test::FixturePath("cards/basic.card"), error)) << error;
    key.n = small->Keys().front().n;
    key.e = small->Keys().front().e;
    key.d = small->Keys().front().d;
    ASSERT_EQ(key.n.size(), 128u);

    const std::string plain = dir + "/plain.bin", enc = dir + "/enc.bin";
    const std::string message = "a session key of 24 bytes";
    std::ofstream(plain, std::ios::binary) << message;
    int rc = -1;
    if (!Shell("openssl pkeyutl -encrypt -pubin -inkey '" + suite::test::FixturePath("cards/basic-pub.pem") +
                   "' -in '" + plain + "' -out '" + enc + "' 2>/dev/null",
               rc))
        GTEST_SKIP() << "no shell for the openssl command here";
    ASSERT_EQ(rc, 0);
    Bytes block = ReadBytes(enc);
    ASSERT_EQ(block.size(), 128u);
    ASSERT_EQ(card->VerifyPin(0x90, kPin.data(), 6), CKR_OK);
    ASSERT_EQ(starcos->ComputeRSA(block.data(), 128, 0x10), CKR_OK);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    const size_t m = message.size();
    for (size_t i = 2; i < 128 - m - 1; ++i) ASSERT_EQ(block[i], 0x17) << i;
    EXPECT_EQ(block[128 - m - 1], 0x00);
    EXPECT_EQ(std::string(block.end() - static_cast<long>(m), block.end()), message);
}

TEST_F(SimStarcos, ReadsTheApplicationFiles)
{
    // The TokenInfo through the driver path: 3F00, 5015, then 5032.
    const Bytes path = {0x3F, 0x00, 0x50, 0x15, 0x50, 0x32};
    Bytes out(128);
    uint32_t len = static_cast<uint32_t>(out.size());
    ASSERT_EQ(card->ReadFileByPath(path.data(), 6, 0, out.data(), &len, 1, 0, nullptr, 0), CKR_OK);
    EXPECT_EQ(out[0], 0x30);
    EXPECT_EQ(len, out[1] + 2u);
    EXPECT_EQ(starcos->SelectedKind(), 1u);
    EXPECT_EQ(starcos->DriverPath().Length(), 4u);
}

} // namespace
