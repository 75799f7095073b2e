// The ISO driver against the simulated generic ISO card (tests/fixtures/cards/
// iso.card) in process: identification, selection with its cache, transparent
// and record files, PINs, challenges and deletion, answered by a card model
// rather than a script.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/cards/CardISO.h"
#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimReader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test starts from a newly loaded card model, so tries used up, PINs changed or files deleted
// in one test do not reach the next. SetUp loads the model, puts a simulated reader around it and
// lets the driver identify the card; the tests then talk to the card through CCard, mostly by way
// of Read. TearDown drops the card first, while its reader still exists.
struct SimIsoCard : ::testing::Test {
    void SetUp() override
    {
        std::string dir = suite::test::ScratchDir("iso-sim");
        // The path is a static setting of CCard that outlives the fixture, so it is set before
        // identification and cleared again in TearDown.
        CCard::SetCardDefinitionFile((dir + "/smartcard.def").c_str());
        sim = std::make_shared<cardsim::SimCard>();
        std::string error;
        ASSERT_TRUE(sim->LoadFile(suite::test::FixturePath("cards/iso.card"), error)) << error;
        reader = std::make_unique<cardsim::CReaderSim>(sim);
        card.reset(CCard::IdentifyNewCard(reader.get()));
        ASSERT_NE(card, nullptr);
    }
    void TearDown() override
    {
        card.reset();
        CCard::SetCardDefinitionFile(nullptr);
    }
    // The size of out on entry is the number of bytes asked for, and on return it is the number
    // delivered, 0 after a failure. A test must therefore assign out again before the next read. A
    // PIN is taken as four characters and goes to reference 1.
    CK_RV Read(const Bytes& path, uint32_t offset, Bytes& out, uint32_t flags = 0, const char* pin = nullptr)
    {
        uint32_t len = static_cast<uint32_t>(out.size());
        CK_RV rv = card->ReadFileByPath(path.data(), static_cast<uint32_t>(path.size()), offset, out.data(), &len,
                                        flags, 1, reinterpret_cast<const uint8_t*>(pin), pin ? 4 : 0);
        out.resize(rv == CKR_OK ? len : 0);
        return rv;
    }

    // Members are destroyed in reverse order: card, then reader, then sim. Keep this order, since
    // the card works through a raw pointer to the reader.
    std::shared_ptr<cardsim::SimCard> sim;
    std::unique_ptr<cardsim::CReaderSim> reader;
    std::unique_ptr<CCard> card;
};

// Full paths from the master file 3F00 through 5015. The tests below use 5031 as a transparent
// file, 4401 as a file that is read only after the PIN, 4402 as a record file and 4403 as the one
// to delete.
const Bytes k5031 = {0x3F, 0x00, 0x50, 0x15, 0x50, 0x31};
const Bytes k4401 = {0x3F, 0x00, 0x50, 0x15, 0x44, 0x01};
const Bytes k4402 = {0x3F, 0x00, 0x50, 0x15, 0x44, 0x02};
const Bytes k4403 = {0x3F, 0x00, 0x50, 0x15, 0x44, 0x03};

TEST_F(SimIsoCard, IdentifiedAsGenericIso)
{
    auto* iso = dynamic_cast<CCardISO*>(card.get());
    ASSERT_NE(iso, nullptr);
    EXPECT_EQ(card->GetCardType(), 0u);
    EXPECT_EQ(iso->ClassByte(), 0xA0);
    const Bytes aid = {0xF0, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03};
    EXPECT_EQ(card->SelectApplication(aid.data(), static_cast<std::uint32_t>(aid.size())), CKR_OK);
    // An application the card does not have also ends in CKR_PIN_INCORRECT; the driver uses this
    // code for more than wrong PINs.
    const Bytes unknown = {0xA0, 0x00, 0x00, 0x00, 0x99};
    EXPECT_EQ(card->SelectApplication(unknown.data(), 5), CKR_PIN_INCORRECT);
}

TEST_F(SimIsoCard, TransparentFiles)
{
    Bytes out(64);
    ASSERT_EQ(Read(k5031, 0, out), CKR_OK);
    EXPECT_EQ(card->GetFileSize(), 300u);
    EXPECT_EQ(out.size(), 64u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{0x30, 0x03, 0x02, 0x01, 0x01}));
    out.assign(64, 0);
    // Flag 1 ends the read after one encoded object: 30 03 has a two-byte header and three content
    // bytes, so 5 of the 64 bytes asked for come back.
    ASSERT_EQ(Read(k5031, 0, out, 1), CKR_OK);
    EXPECT_EQ(out.size(), 5u);
    // Past the end of the file: nothing.
    out.assign(64, 0);
    ASSERT_EQ(Read(k5031, 400, out), CKR_OK);
    EXPECT_TRUE(out.empty());

    // Writing needs the PIN; the chunks (192 bytes at most) land where they belong.
    Bytes data(250);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    const uint8_t* pin = reinterpret_cast<const uint8_t*>("1234");
    EXPECT_EQ(card->WriteFileByPath(k5031.data(), 6, 10, data.data(), 250, 0, nullptr, 0), CKR_PIN_INCORRECT);
    // The 250 bytes go out as 192 at offset 10 and 58 at offset 202, ending at 260, which is why
    // 260 bytes are read back.
    ASSERT_EQ(card->WriteFileByPath(k5031.data(), 6, 10, data.data(), 250, 1, pin, 4), CKR_OK);
    out.assign(260, 0);
    ASSERT_EQ(Read(k5031, 0, out), CKR_OK);
    ASSERT_EQ(out.size(), 260u);
    EXPECT_EQ(Bytes(out.begin() + 10, out.end()), data);
}

TEST_F(SimIsoCard, PinsGuardFiles)
{
    Bytes out(4);
    EXPECT_EQ(Read(k4401, 0, out), CKR_PIN_INCORRECT);
    const uint8_t* wrong = reinterpret_cast<const uint8_t*>("9999");
    EXPECT_EQ(card->VerifyPin(1, wrong, 4), CKR_PIN_INCORRECT);
    // One wrong try takes the counter from 3 to 2; the right PIN passed with the next read puts it
    // back to 3.
    EXPECT_EQ(card->GetPinTries(1), 2);
    out.assign(4, 0);
    ASSERT_EQ(Read(k4401, 0, out, 0, "1234"), CKR_OK);
    EXPECT_EQ(out, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(card->GetPinTries(1), 3);

    // Change, block with wrong tries, unblock with the PUK (reference 2).
    const uint8_t* oldPin = reinterpret_cast<const uint8_t*>("1234");
    const uint8_t* newPin = reinterpret_cast<const uint8_t*>("4321");
    ASSERT_EQ(card->ChangePin(1, oldPin, 4, newPin, 4), CKR_OK);
    // After the change the old PIN is the wrong one, and three tries with it bring the counter to
    // 0.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(card->VerifyPin(1, oldPin, 4), CKR_PIN_INCORRECT);
    EXPECT_EQ(card->GetPinTries(1), 0);
    EXPECT_EQ(card->VerifyPin(1, newPin, 4), CKR_PIN_INCORRECT); // blocked: 6983
    const uint8_t* puk = reinterpret_cast<const uint8_t*>("12345678");
    // The new PIN comes before the PUK in the arguments. Unblocking sets the PIN back to 1234 and
    // the counter to 3.
    ASSERT_EQ(card->UnblockPin(1, oldPin, 4, puk, 8), CKR_OK);
    EXPECT_EQ(card->GetPinTries(1), 3);
    EXPECT_EQ(card->VerifyPin(1, oldPin, 4), CKR_OK);
}

TEST_F(SimIsoCard, RecordFiles)
{
    Bytes out(40);
    // Forty bytes are asked for, but the file has two records of 16, so 32 come back; index 16 is
    // the first byte of the second record.
    ASSERT_EQ(Read(k4402, 0, out), CKR_OK);
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[16], 0x02);
    auto* iso = dynamic_cast<CCardISO*>(card.get());
    EXPECT_EQ(iso->RecordLength(), 16u);

    Bytes data(32, 0x7E);
    const uint8_t* pin = reinterpret_cast<const uint8_t*>("1234");
    ASSERT_EQ(card->WriteFileByPath(k4402.data(), 6, 0, data.data(), 32, 1, pin, 4), CKR_OK);
    out.assign(32, 0);
    ASSERT_EQ(Read(k4402, 0, out), CKR_OK);
    EXPECT_EQ(out, data);
}

TEST_F(SimIsoCard, ChallengesAndDeletion)
{
    uint8_t random[20] = {};
    ASSERT_EQ(card->GenerateRandom(random, sizeof(random)), CKR_OK);
    ASSERT_EQ(card->DeleteFileByPath(k4403.data(), 6, 0, nullptr, 0), CKR_OK);
    EXPECT_EQ(card->SelectRelative(k4403.data(), 6), CKR_PIN_INCORRECT); // 6A82
    // A second deletion fails too, because the file is gone.
    EXPECT_EQ(card->DeleteFileByPath(k4403.data(), 6, 0, nullptr, 0), CKR_PIN_INCORRECT);
}

} // namespace
