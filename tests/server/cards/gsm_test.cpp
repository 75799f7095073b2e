// The GSM SIM driver: its selection one id at a time with the file
// description fetched after 9Fxx, the record-read cap, the CHV commands with
// class A0 and the GSM status words, against transcripts and against the
// simulated SIM (tests/fixtures/cards/profiles/gsm.card).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/cards/CardGSM.h"
#include "tests/support/ScriptedReader.h"
#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimReader.h"

using cardtest::Hex;
using cardtest::ScriptedReader;
using cardtest::Step;

namespace {

using Bytes = std::vector<uint8_t>;

// A file description of 15 bytes: size 00 54, linear fixed, record length 1C.
const char* kEfDescription = "00 00 00 54 6F 3A 04 00 11 00 44 01 02 01 1C";

struct GsmScript : ::testing::Test {
    ScriptedReader reader;
    std::unique_ptr<CCardGSM> card;
    // Can be called several times in a test: it replaces the script and builds a new driver, so no
    // file size or record length is carried over. Protocol and script are set before the driver is
    // made. The reader is declared before the card and so outlives it.
    void Play(std::vector<Step> steps)
    {
        reader.SetProtocol(0);
        reader.SetScript(std::move(steps));
        card = std::make_unique<CCardGSM>(&reader);
    }
};

TEST_F(GsmScript, Identity)
{
    // The empty script shows that these answers need no command.
    Play({});
    EXPECT_EQ(card->GetCardType(), 18u);
    EXPECT_EQ(card->ClassByte(), 0xA0);
    EXPECT_FALSE(card->UsesAID());
    EXPECT_STREQ(card->ModelText(), "GSM 11.11");
    EXPECT_STREQ(card->ManufacturerText(), "<Unknown>");
    EXPECT_EQ(card->GetPinTries(1), 3) << "a fresh SIM is not shown locked";
}

TEST_F(GsmScript, SelectsOneIdAtATimeAndReadsTheDescription)
{
    // Only the last id has its description fetched: 9F 16 on the way is passed over, while 9F 0F
    // at the end leads to a GET RESPONSE for 15 bytes.
    Play({{"A0 A4 00 00 02 3F 00", "9F 16", 500},
          {"A0 A4 00 00 02 7F 10", "9F 16", 500},
          {"A0 A4 00 00 02 6F 3A", "9F 0F", 500},
          {"A0 C0 00 00 0F", std::string(kEfDescription) + " 90 00"}});
    const Bytes path = Hex("3F 00 7F 10 6F 3A");
    uint8_t fci[64];
    uint32_t n = sizeof(fci);
    ASSERT_EQ(card->SelectPath(path.data(), 6, fci, &n), CKR_OK) << reader.Report();
    EXPECT_TRUE(reader.Done()) << reader.Report();
    EXPECT_EQ(n, 15u);
    // The last byte of the description, 1C, is the record length of 28. Bytes 2 and 3, 00 54, are
    // the file size, 84 bytes.
    EXPECT_EQ(card->RecordLength(), 28u);
    EXPECT_EQ(card->GetFileSize(), 0x54u);

    // A last status of 9000 reads no description: size and record length stay.
    const Bytes iccid = Hex("3F 00 2F E2");
    Play({{"A0 A4 00 00 02 3F 00", "9F 16"},
          {"A0 A4 00 00 02 6F 3A", "9F 0F"},
          {"A0 C0 00 00 0F", std::string(kEfDescription) + " 90 00"},
          {"A0 A4 00 00 02 3F 00", "9F 16"},
          {"A0 A4 00 00 02 2F E2", "90 00"}});
    const Bytes adn = Hex("3F 00 6F 3A");
    n = sizeof(fci);
    // This first selection gives the new driver the two values that the next one has to leave
    // alone.
    ASSERT_EQ(card->SelectPath(adn.data(), 4, fci, &n), CKR_OK);
    n = sizeof(fci);
    ASSERT_EQ(card->SelectPath(iccid.data(), 4, fci, &n), CKR_OK) << reader.Report();
    EXPECT_TRUE(reader.Done()) << reader.Report();
    EXPECT_EQ(card->RecordLength(), 28u);
    EXPECT_EQ(card->GetFileSize(), 0x54u);

    // A path of fewer than two bytes sends nothing; a failing SELECT ends the walk.
    Play({{"A0 A4 00 00 02 3F 00", "94 04"}});
    n = sizeof(fci);
    EXPECT_EQ(card->SelectPath(path.data(), 1, fci, &n), CKR_OK);
    EXPECT_EQ(reader.CommandsSeen(), 0u);
    EXPECT_NE(card->SelectPath(path.data(), 6, fci, &n), CKR_OK);
    EXPECT_EQ(reader.CommandsSeen(), 1u);

    // A description shorter than asked for keeps the fields it lacks.
    Play({{"A0 A4 00 00 02 6F 3A", "9F 0F"}, {"A0 C0 00 00 0F", "00 00 01 00 90 00"}});
    n = sizeof(fci);
    // The path starts past 3F 00, so one SELECT is sent. Of the 15 bytes asked for 4 arrive: they
    // hold the size, while the record length stays at the 0 of a new driver.
    ASSERT_EQ(card->SelectPath(adn.data() + 2, 2, fci, &n), CKR_OK);
    EXPECT_EQ(card->GetFileSize(), 0x100u);
    EXPECT_EQ(card->RecordLength(), 0u);
}

TEST_F(GsmScript, RecordReadsAreCappedInWholeRecords)
{
    std::string answer;
    for (int i = 0; i < 28; ++i) answer += "AB ";
    // P2 02 is the next-record mode, so a read moves the card on by one record. Room for 100 bytes
    // holds three records of 28; the 16 bytes left over get no fourth read.
    Play({{"A0 A4 00 00 02 6F 3A", "9F 0F"},
          {"A0 C0 00 00 0F", std::string(kEfDescription) + " 90 00"},
          {"A0 B2 00 02 1C", answer + "90 00"},
          {"A0 B2 00 02 1C", answer + "90 00"},
          {"A0 B2 00 02 1C", answer + "90 00"}});
    const Bytes fid = Hex("6F 3A");
    uint8_t fci[64];
    uint32_t n = sizeof(fci);
    ASSERT_EQ(card->SelectPath(fid.data(), 2, fci, &n), CKR_OK);
    Bytes out(100);
    uint32_t len = 100;
    ASSERT_EQ(card->ReadRecord(0, out.data(), &len), CKR_OK) << reader.Report();
    EXPECT_EQ(len, 84u);
    EXPECT_TRUE(reader.Done()) << reader.Report();

    // Record length 0: the cap only, and the ISO loop's refusal.
    Play({});
    out.assign(5000, 0);
    // The new driver knows no record length, so the request cannot be cut to whole records. len is
    // lowered to the cap even though the call then fails.
    len = 5000;
    EXPECT_EQ(card->ReadRecord(0, out.data(), &len), CKR_DEVICE_ERROR);
    EXPECT_EQ(len, CCardGSM::kMaxRecordRead);
    EXPECT_EQ(reader.CommandsSeen(), 0u);
}

TEST_F(GsmScript, ChvCommandsAndStatusWords)
{
    const Bytes chv = Hex("31 32 33 34 FF FF FF FF");
    struct Case {
        const char* answer;
        CK_RV expected;
    } cases[] = {{"90 00", CKR_OK}, {"98 04", CKR_PIN_INCORRECT}, {"98 40", CKR_PIN_LOCKED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // The CHV is passed in already filled up to 8 bytes, and no SELECT comes before the
        // command. 98 04 and 98 40 must stay distinct: a wrong CHV and a blocked one.
        Play({{"A0 20 00 01 08 31 32 33 34 FF FF FF FF", c.answer}});
        EXPECT_EQ(card->VerifyPin(1, chv.data(), 8), c.expected);
        EXPECT_TRUE(reader.Done()) << reader.Report();
    }
}

TEST(GsmSim, ReadsTheSimulatedSim)
{
    std::string dir = suite::test::ScratchDir("gsm-sim");
    // Points into the scratch directory, so that no other definition file can decide the card
    // type.
    CCard::SetCardDefinitionFile((dir + "/smartcard.def").c_str());
    auto sim = std::make_shared<cardsim::SimCard>();
    std::string error;
    ASSERT_TRUE(sim->LoadFile(suite::test::FixturePath("cards/profiles/gsm.card"), error)) << error;
    cardsim::CReaderSim reader(sim);
    std::unique_ptr<CCard> card(CCard::IdentifyNewCard(&reader));
    ASSERT_NE(card, nullptr);
    ASSERT_NE(dynamic_cast<CCardGSM*>(card.get()), nullptr) << "identified by its ATR";

    const Bytes iccid = Hex("3F 00 2F E2");
    Bytes out(10);
    uint32_t len = 10;
    ASSERT_EQ(card->ReadFileByPath(iccid.data(), 4, 0, out.data(), &len, 0, 0, nullptr, 0), CKR_OK);
    EXPECT_EQ(out, Hex("98 94 00 21 43 65 87 09 21 F3"));

    const Bytes adn = Hex("3F 00 7F 10 6F 3A");
    out.assign(4096, 0);
    len = 4096;
    EXPECT_EQ(card->ReadFileByPath(adn.data(), 6, 0, out.data(), &len, 0, 0, nullptr, 0), CKR_PIN_INCORRECT)
        << "CHV1 first";
    const Bytes wrong = Hex("39 39 39 39 FF FF FF FF"), right = Hex("31 32 33 34 FF FF FF FF");
    EXPECT_EQ(card->VerifyPin(1, wrong.data(), 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(card->VerifyPin(1, right.data(), 8), CKR_OK);
    len = 4096;
    ASSERT_EQ(card->ReadFileByPath(adn.data(), 6, 0, out.data(), &len, 0, 0, nullptr, 0), CKR_OK);
    // 4096 bytes were asked for, but the file ends after three records of 28.
    EXPECT_EQ(len, 84u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "Home");
    // The setting is static and would otherwise reach the tests that run later.
    CCard::SetCardDefinitionFile(nullptr);
}

} // namespace
