// The ISO driver through real PC/SC: pcsc-lite's pcscd, the virtual reader
// driver and the simulated generic ISO card (tests/fixtures/cards/iso.card) in
// the first reader, a card with a CardOS ATR in the second, inside the PC/SC
// rig (scripts/pcsc-rig.sh).  The card is identified as the
// card server does it, then files are read and a PIN verified through the driver.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Trace.h"
#include "server/cards/CardISO.h"
#include "server/readers/Reader.h"
#include "server/readers/ReaderPCSC.h"
#include "tests/support/PcscRig.h"
#include "tests/support/TestSupport.h"

namespace {

using suite::test::kRigReader0;
using suite::test::kRigReader1;
using suite::test::ReadText;

class IsoCardOverPcsc : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!suite::test::InPcscRig()) GTEST_SKIP() << suite::test::kPcscRigOnly;
        std::string dir = suite::test::ScratchDir("cards-pcsc");
        tracePath = dir + "/trace.txt";
        CCard::SetCardDefinitionFile((dir + "/smartcard.def").c_str());
        TraceSetPath(tracePath.c_str());
        PcscSetShareMode(0);
    }
    void TearDown() override
    {
        TraceSetPath(nullptr);
        CCard::SetCardDefinitionFile(nullptr);
    }
    std::string tracePath;
};

TEST_F(IsoCardOverPcsc, IdentifiesAndReadsFiles)
{
    CK_RV rc = 99;
    std::unique_ptr<CReader> reader = CReader::Create(rc, kRigReader0, 16, 0);
    ASSERT_NE(reader, nullptr) << ReadText(tracePath);
    std::unique_ptr<CCard> card(CCard::IdentifyNewCard(reader.get()));
    ASSERT_NE(card, nullptr) << ReadText(tracePath);
    std::string trace = ReadText(tracePath);
    EXPECT_NE(trace.find("ATR: 3B8A01804341524453494D303149 (14)\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Unknown card, assuming ISO 7816\n"), std::string::npos) << trace;
    auto* iso = dynamic_cast<CCardISO*>(card.get());
    ASSERT_NE(iso, nullptr);
    EXPECT_EQ(iso->ClassByte(), 0xA0);

    // A request: the reader stays taken from the first command to the end.
    reader->SetKeepLocked(true);
    const std::vector<uint8_t> path5031 = {0x3F, 0x00, 0x50, 0x15, 0x50, 0x31};
    uint8_t buffer[64] = {};
    uint32_t len = sizeof(buffer);
    ASSERT_EQ(card->ReadFileByPath(path5031.data(), 6, 0, buffer, &len, 0, 0, nullptr, 0), CKR_OK)
        << ReadText(tracePath);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}));

    // The TLV object alone.
    len = sizeof(buffer);
    ASSERT_EQ(card->ReadFileByPath(path5031.data(), 6, 0, buffer, &len, 1, 0, nullptr, 0), CKR_OK);
    EXPECT_EQ(len, 5u);

    // A protected file: refused without the PIN, read with it.
    const std::vector<uint8_t> path4401 = {0x3F, 0x00, 0x50, 0x15, 0x44, 0x01};
    len = 4;
    EXPECT_NE(card->ReadFileByPath(path4401.data(), 6, 0, buffer, &len, 0, 0, nullptr, 0), CKR_OK);
    const uint8_t wrong[] = {'9', '9', '9', '9'};
    EXPECT_EQ(card->VerifyPin(1, wrong, 4), CKR_PIN_INCORRECT);
    EXPECT_EQ(card->GetPinTries(1), 2);
    const uint8_t pin[] = {'1', '2', '3', '4'};
    len = 4;
    ASSERT_EQ(card->ReadFileByPath(path4401.data(), 6, 0, buffer, &len, 0, 1, pin, 4), CKR_OK)
        << ReadText(tracePath);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(card->GetPinTries(1), 3);

    // A record file read record after record.
    const std::vector<uint8_t> path4402 = {0x3F, 0x00, 0x50, 0x15, 0x44, 0x02};
    len = 32;
    ASSERT_EQ(card->ReadFileByPath(path4402.data(), 6, 0, buffer, &len, 0, 0, nullptr, 0), CKR_OK)
        << ReadText(tracePath);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(buffer[0], 0x01);
    EXPECT_EQ(buffer[16], 0x02);

    uint8_t random[20];
    EXPECT_EQ(card->GenerateRandom(random, sizeof(random)), CKR_OK);
    card->ReleaseCard();
    reader->Unlock();
    card.reset();
}

TEST_F(IsoCardOverPcsc, BuiltInRuleNamesTheCard)
{
    CK_RV rc = 99;
    std::unique_ptr<CReader> reader = CReader::Create(rc, kRigReader1, 17, 0);
    ASSERT_NE(reader, nullptr) << ReadText(tracePath);
    std::unique_ptr<CCard> card(CCard::IdentifyNewCard(reader.get()));
    ASSERT_NE(card, nullptr) << ReadText(tracePath);
    EXPECT_EQ(card->GetCardType(), 21u);
    std::string trace = ReadText(tracePath);
    EXPECT_NE(trace.find("ATR: 3BE200FFC11031FE55C8029C (12)\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Card: Siemens CardOS/M4\n"), std::string::npos) << trace;
}

} // namespace
