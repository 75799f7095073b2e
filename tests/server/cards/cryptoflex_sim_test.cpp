// The Cryptoflex driver against the simulated Cryptoflex with the PKCS #15 image
// (tests/fixtures/cards/cryptoflex-p15.card) in process: identification by the
// short ATR, the T=0 selections and reads, the PIN tries from the MF's file
// description, the transport key of the officer's login, a signature by
// INTERNAL AUTHENTICATE on little-endian blocks that openssl verifies, and a
// card that creates no files.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "server/cards/CardSchlumberger.h"
#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimReader.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kPin = {'1', '2', '3', '4', '5', '6'};
const Bytes kTransportKey = {'8', '7', '6', '5', '4', '3', '2', '1'};

struct SimCryptoflex : ::testing::Test {
    void SetUp() override
    {
        dir = suite::test::ScratchDir("cryptoflex-sim");
        CCard::SetCardDefinitionFile((dir + "/smartcard.def").c_str());
        sim = std::make_shared<cardsim::SimCard>();
        std::string error;
        ASSERT_TRUE(sim->LoadFile(suite::test::FixturePath("cards/cryptoflex-p15.card"), error)) << error;
        reader = std::make_unique<cardsim::CReaderSim>(sim);
        card.reset(CCard::IdentifyNewCard(reader.get()));
        ASSERT_NE(card, nullptr);
        ASSERT_NE(dynamic_cast<CCardSchlumberger*>(card.get()), nullptr);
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

    std::string dir;
    std::shared_ptr<cardsim::SimCard> sim;
    std::unique_ptr<cardsim::CReaderSim> reader;
    std::unique_ptr<CCard> card;
};

TEST_F(SimCryptoflex, ReadsFilesThroughTheShortAnswers)
{
    EXPECT_EQ(card->GetCardType(), static_cast<uint32_t>(CardTypeSchlumberger));
    Bytes dir(64);
    ASSERT_EQ(Read({0x3F, 0x00, 0x2F, 0x00}, dir), CKR_OK);
    ASSERT_EQ(dir.size(), 30u);
    EXPECT_EQ(dir[0], 0x61);
    // A certificate file of the application, read in pieces.
    Bytes cert(2048);
    ASSERT_EQ(Read({0x3F, 0x00, 0x50, 0x15, 0x43, 0x01}, cert), CKR_OK);
    std::ifstream f(suite::test::FixturePath("cards/p15/key1-1024-cert.der"), std::ios::binary);
    Bytes expected{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    EXPECT_EQ(cert, expected);
}

TEST_F(SimCryptoflex, TriesFromTheMfAndTheTransportKey)
{
    EXPECT_EQ(card->GetPinTries(1), 3);
    const Bytes wrong = {'9', '9', '9', '9', '9', '9'};
    EXPECT_EQ(card->VerifyPin(1, wrong.data(), 6), CKR_PIN_INCORRECT);
    EXPECT_EQ(card->GetPinTries(1), 2);
    EXPECT_EQ(card->VerifyPin(1, kPin.data(), 6), CKR_OK);
    EXPECT_EQ(card->GetPinTries(1), 3);
    // The officer's login is the transport key, given as 8 bytes or padded with zeros.
    Bytes padded = kTransportKey;
    padded.resize(16, 0);
    EXPECT_EQ(card->VerifyPin(0x80, padded.data(), 16), CKR_OK);
    const Bytes otherKey = {'1', '1', '1', '1', '1', '1', '1', '1'};
    EXPECT_EQ(card->VerifyPin(0x80, otherKey.data(), 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(card->VerifyPin(0x81, kPin.data(), 6), CKR_DEVICE_ERROR);
}

TEST_F(SimCryptoflex, SignsWithTheKeyOfItsReference)
{
    // A PKCS #1 type 1 block of 128 bytes over a 20-byte value.
    Bytes block(128, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[107] = 0x00;
    for (int i = 0; i < 20; ++i) block[108 + i] = static_cast<uint8_t>(i);
    Bytes signature = block;
    const Bytes app = {0x3F, 0x00, 0x50, 0x15};
    // Without the PIN the key is not usable.
    EXPECT_EQ(card->ComputeRSAByPath(signature.data(), 128, app.data(), 4, 0x8010, 1, nullptr, 0), CKR_PIN_INCORRECT);
    signature = block;
    ASSERT_EQ(card->ComputeRSAByPath(signature.data(), 128, app.data(), 4, 0x8010, 1, kPin.data(), 6), CKR_OK);
    ASSERT_NE(signature, block);

    // openssl recovers the block with the key's public half (where the test's
    // paths are the shell's: not under Wine).
    const std::string publicKey = suite::test::FixturePath("cards/p15/key1-1024-pub.der");
    if (publicKey.empty() || publicKey[0] != '/')
        GTEST_SKIP() << "openssl takes no path of this system";
    std::ofstream(dir + "/sig.bin", std::ios::binary).write(reinterpret_cast<const char*>(signature.data()), 128);
    platform::ChildProcess child;
    ASSERT_TRUE(child.Start("/bin/sh", {"-c", "openssl pkeyutl -verifyrecover -pubin -keyform DER -inkey '" + publicKey +
                                                  "' -pkeyopt rsa_padding_mode:none -in '" + dir + "/sig.bin' -out '" +
                                                  dir + "/block.bin'"}));
    int code = -1;
    ASSERT_TRUE(child.Wait(30000, code));
    ASSERT_EQ(code, 0);
    std::ifstream f(dir + "/block.bin", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()), block);
}

TEST_F(SimCryptoflex, CreatesNoFiles)
{
    AccessConditions access;
    uint32_t pathLen = 6;
    const Bytes path = {0x3F, 0x00, 0x50, 0x15, 0x44, 0x09};
    Bytes data(8, 0x11);
    uint32_t spare = 0;
    EXPECT_EQ(card->CreateFileByPath(1, path.data(), &pathLen, 8, nullptr, 0, &access, data.data(), 8, nullptr, 0,
                                     &spare, 1, nullptr, 0),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(sim->Root().Child(0x5015)->Child(0x4409), nullptr);
}

} // namespace
