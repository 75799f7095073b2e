// The Philips DX drivers against scripted cards: the one PIN and its tries from
// the file header, selection of the last file id with GET RESPONSE, unblocking
// and RSA commands, the batch-card unlock over two readers, and hostile answers.
#include "tests/server/cards/DriverCases.h"

#include <cstring>

#include "common/Trace.h"
#include "server/cards/CardPhilips.h"

using namespace cardtest;

namespace {

// Both driver classes in this suite are built from this one ATR. Identity expects GetVersion to
// report 0x0007 for a card that holds it.
const std::vector<uint8_t> kAtr = Hex("3B FA 00 00 00 00 00 00 C0 07 00 00 00 00 00 00 00");

// Makes the driver's tries array public, so a case can preset it before a command and check
// afterwards what the card's header left in it.
class Card : public CCardPhilipsDX {
public:
    explicit Card(CReader* r) : CCardPhilipsDX(r, kAtr.data(), static_cast<uint32_t>(kAtr.size())) {}
    using CCardPhilipsDX::m_pinTries;
};

// The factory given to PlayCase and PlayHostile, which puts a new driver object over the reader it
// is called with.
Card* Make(CReader* r) { return new Card(r); }

// Carries no length: callers count the characters themselves and leave out the closing zero, as in
// Text("1234"), 4.
const uint8_t* Text(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// An 18-byte header: size at bytes 6-7, the PIN's tries at byte 16.
std::string Header(uint16_t size, uint8_t tries)
{
    std::vector<uint8_t> h(18, 0);
    // High byte first: Header(0x80, 2) puts 00 80 at bytes 6-7 and 02 at byte 16, all others stay
    // zero.
    h[6] = static_cast<uint8_t>(size >> 8);
    h[7] = static_cast<uint8_t>(size);
    h[16] = tries;
    // Returned as hex text rather than bytes, so a caller can append the status word " 90 00" and
    // use it as a scripted answer.
    return HexOf(h);
}

// Each row holds the commands expected with their answers, the call to make, and the value that
// call must return. A row may add a check of the card's state after the call. The lambdas fold
// whatever they measure into one CK_RV so that a single expected value can cover it.
std::vector<DriverCase<Card>> Cases()
{
    std::vector<DriverCase<Card>> t;
    t.push_back({"SelectLastIdThenHeader",
                 {{"A0 A4 00 00 02 50 00", "90 00", 500}, {"A0 C0 00 00 12", Header(0x80, 2) + " 90 00", 1000}},
                 [](Card& c) {
                     // The path has two file ids but the script lists a select for 50 00 alone, so
                     // a driver that also selected 3F 00 would leave the script.
                     std::vector<uint8_t> p = Hex("3F00 5000");
                     uint8_t h[64];
                     uint32_t len = sizeof(h);
                     CK_RV rv = c.SelectPath(p.data(), 4, h, &len);
                     // An error code comes through as it is; on success the file size takes the
                     // place of CKR_OK, so 0x80 proves both the selection and the parsed header.
                     return rv ? rv : CK_RV(c.GetFileSize());
                 }, 0x80,
                 [](Card& c, ScriptedReader&) { EXPECT_EQ(c.m_pinTries[0], 2); }});
    t.push_back({"ShortHeaderKeepsFields",
                 {{"A0 A4 00 00 02 50 00", "90 00"}, {"A0 C0 00 00 12", "00 00 00 00 00 00 01 90 00"}},
                 [](Card& c) {
                     // Preset to a value other than zero, since tries wrongly taken from the
                     // missing byte 16 could otherwise pass unnoticed. The answer has only seven
                     // bytes: byte 6 is there, byte 7 is not, so the size must stay 0 too.
                     c.m_pinTries[0] = 1;
                     std::vector<uint8_t> p = Hex("5000");
                     uint8_t h[64];
                     uint32_t len = sizeof(h);
                     CK_RV rv = c.SelectPath(p.data(), 2, h, &len);
                     return rv ? rv : CK_RV(c.GetFileSize());
                 }, 0,
                 [](Card& c, ScriptedReader&) { EXPECT_EQ(c.m_pinTries[0], 1); }});
    // The script is empty: a path too short for one file id has to fail without a command being
    // sent.
    t.push_back({"OneByteSelectionRefused", {},
                 [](Card& c) {
                     uint8_t p = 0x3F;
                     uint8_t h[64];
                     uint32_t len = sizeof(h);
                     return c.SelectPath(&p, 1, h, &len);
                 }, CKR_GENERAL_ERROR});
    t.push_back({"TriesOfEveryReferenceAreReferenceOnes",
                 {{"A0 A4 00 00 02 3F 00", "90 00"}, {"A0 C0 00 00 12", Header(0, 3) + " 90 00"},
                  {"00 20 00 01 08 31 32 33 34 FF FF FF FF", "98 04", 500},
                  {"A0 A4 00 00 02 3F 00", "90 00"}, {"A0 C0 00 00 12", Header(0, 2) + " 90 00"}},
                 [](Card& c) {
                     (void)c.GetPinTries(1);
                     (void)c.VerifyPin(2, Text("1234"), 4);
                     // The refused PIN was sent as reference 1 although the call named 2. One
                     // header is scripted after it, with 2 tries, and both references must report
                     // that count: 2 * 0x100 + 2 = 0x0202. The two calls may run in either order,
                     // as they are expected to give the same number.
                     return CK_RV(c.GetPinTries(2) * 0x100 + c.GetPinTries(1));
                 }, 0x0202});
    // Nine digits go in and the length byte stays 08: the data ends with 38, the eighth digit, and
    // the ninth is dropped. The shorter PIN in the row above is filled up to eight bytes with FF.
    t.push_back({"VerifyAlwaysEightBytesOfReferenceOne",
                 {{"00 20 00 01 08 31 32 33 34 35 36 37 38 00", "90 00"}},
                 [](Card& c) { return c.VerifyPin(1, Text("123456789"), 9); }, CKR_OK, nullptr, 1});
    // Old and new PIN follow each other without padding, 4 + 4 = 8 bytes, the old one first.
    t.push_back({"ChangePinIso",
                 {{"A0 24 00 01 08 31 32 33 34 35 36 37 38", "90 00", 500}},
                 [](Card& c) { return c.ChangePin(1, Text("1234"), 4, Text("5678"), 4); }, CKR_OK});
    t.push_back({"UnblockFirstStringFirst",
                 {{"A0 22 00 01 08 35 36 37 38 50 55 4B 31", "90 00", 500}},
                 [](Card& c) { return c.UnblockPin(1, Text("5678"), 4, Text("PUK1"), 4); }, CKR_OK});
    // The card answers a plain 90 00 that announces no data, yet the result must be fetched, with
    // the input's length of 4 as the expected length.
    t.push_back({"RsaFetchesAfter9000",
                 {{"A0 F6 00 00 04 01 02 03 04", "90 00", 3000}, {"A0 C0 00 00 04", "0A 0B 0C 0D 90 00"}},
                 [](Card& c) {
                     uint8_t d[4] = {1, 2, 3, 4};
                     CK_RV rv = c.ComputeRSA(d, 4, 0);
                     // The result overwrites the input buffer; its first and last bytes show that
                     // all four were copied.
                     return rv ? rv : (d[0] == 0x0A && d[3] == 0x0D ? CKR_OK : CKR_GENERAL_ERROR);
                 }, CKR_OK});
    // Status 69 85 is reported as a PIN error, and no GET RESPONSE may follow it.
    t.push_back({"RsaRefused", {{"A0 F6 00 00 04 01 02 03 04", "69 85"}},
                 [](Card& c) {
                     uint8_t d[4] = {1, 2, 3, 4};
                     return c.ComputeRSA(d, 4, 0);
                 }, CKR_PIN_INCORRECT});
    t.push_back({"NoFileCreation", {},
                 [](Card& c) {
                     AccessConditions a;
                     CardKeySpec key;
                     uint8_t out[64];
                     uint32_t len = sizeof(out);
                     CK_RV rv = c.FormatKey(&key, out, &len);
                     // One row covers two calls: an unexpected code from FormatKey is returned at
                     // once, otherwise CreateFile decides. Neither may send a command.
                     return rv != CKR_FUNCTION_NOT_SUPPORTED ? rv
                                                             : c.CreateFile(1, 1, 1, nullptr, 0, &a, nullptr, 0, nullptr, 0);
                 }, CKR_FUNCTION_NOT_SUPPORTED});
    return t;
}

class Philips : public ::testing::TestWithParam<DriverCase<Card>> {};

TEST_P(Philips, Plays) { PlayCase(GetParam(), Make); }

// The row's name becomes the test's name, so it must be unique in the table and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transcripts, Philips, ::testing::ValuesIn(Cases()),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(PhilipsDriver, Identity)
{
    ScriptedReader reader;
    // A reader limit above both expected chunk sizes, 64 and 132, so it does not cut either of
    // them down.
    reader.SetMaxRead(255);
    Card dx(&reader);
    CCardPhilipsDXPlus plus(&reader, kAtr.data(), static_cast<uint32_t>(kAtr.size()));
    EXPECT_EQ(dx.GetCardType(), uint32_t(CardTypePhilipsDX));
    EXPECT_EQ(plus.GetCardType(), uint32_t(CardTypePhilipsDXPlus));
    EXPECT_EQ(dx.ReadChunk(), 64);
    EXPECT_EQ(plus.ReadChunk(), 132);
    EXPECT_STREQ(dx.ModelText(), "DX");
    EXPECT_STREQ(plus.ModelText(), "DX Plus");
    EXPECT_STREQ(dx.ManufacturerText(), "Philips");
    EXPECT_FALSE(dx.UsesAID());
    // Starts at zero so that a call which leaves it untouched fails the check.
    uint16_t version = 0;
    dx.GetVersion(&version);
    EXPECT_EQ(version, 0x0007);
}

TEST(PhilipsDriver, HostileAnswers) { PlayHostile(Cases(), Make); }

// The batch card: files of both cards are read through the ordinary path
// selection (each an 18-byte header), the key derived on the batch card goes to
// the target and stays out of the trace.
std::vector<Step> ReadIdentity(const char* fid, const std::string& bytes)
{
    // The header's size is counted from the bytes that the read then returns, so the two cannot
    // disagree: an 8-byte id gives 00 08, a 16-byte one 00 10.
    return {{std::string("A0 A4 00 00 02 ") + fid, "90 00"},
            {"A0 C0 00 00 12", Header(static_cast<uint16_t>(Hex(bytes).size()), 3) + " 90 00"},
            {"A0 B0 00 00 *", bytes + " 90 00"}};
}

// derives says whether the scripted batch card accepts the derivation command; it has no effect
// when the ids differ. A null trace means that no message is looked for.
struct BatchCase {
    const char* name;
    std::string batchId;
    std::string targetId;
    bool derives;
    CK_RV expect;
    const char* trace;
};

class BatchCard : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchCard, Unlocks)
{
    const BatchCase& b = GetParam();
    std::vector<Step> batchSteps = ReadIdentity("BF 21", b.batchId);
    std::vector<Step> targetSteps = ReadIdentity("00 07", b.targetId);
    std::vector<uint8_t> targetBytes = Hex(b.targetId);
    // The batch card's id must equal the first eight bytes of the target's. If it does not, both
    // scripts end after the identity reads, so any further command to either card fails the test.
    bool same = Hex(b.batchId) == std::vector<uint8_t>(targetBytes.begin(), targetBytes.begin() + 8);
    if (same) {
        batchSteps.push_back({"A0 A4 00 00 02 BF 20", "90 00"});
        batchSteps.push_back({"A0 C0 00 00 12", Header(0, 3) + " 90 00"});
        // Eight bytes written as hex with spaces take 8 * 2 + 7 = 23 characters, so this is the
        // part of the target's id that both cards share.
        batchSteps.push_back({"A0 F4 00 00 08 " + b.targetId.substr(0, 23), b.derives ? "90 00" : "6A 82", 2000});
        if (b.derives) {
            batchSteps.push_back({"A0 C0 00 00 08", "C1 C2 C3 C4 C5 C6 C7 C8 90 00"});
            // The eight bytes just fetched from the batch card must reach the target unchanged.
            targetSteps.push_back({"A0 52 00 00 08 C1 C2 C3 C4 C5 C6 C7 C8", "90 00", 2000});
            targetSteps.push_back({"A0 C0 00 00 04", "01 02 03 04 90 00"});
        }
    }
    ScriptedReader batchReader(batchSteps), targetReader(targetSteps);
    Card batch(&batchReader), target(&targetReader);

    TraceCapture trace;
    CK_RV rv = target.VerifyBatchCard(&batch);
    std::string log = trace.Text();
    EXPECT_EQ(rv, b.expect);
    // An unplayed step fails here, which catches a driver that stops early even if its return
    // value is right.
    EXPECT_TRUE(batchReader.Done()) << batchReader.Report();
    EXPECT_TRUE(targetReader.Done()) << targetReader.Report();
    if (b.trace) {
        EXPECT_NE(log.find(b.trace), std::string::npos) << log;
    }
    // Checked in each case, also the failing ones: the key's first four bytes must not show up as
    // lower-case hex without spaces.
    EXPECT_EQ(log.find("c1c2c3c4"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Philips, BatchCard,
    ::testing::Values(
        BatchCase{"Unlocks", "11 22 33 44 55 66 77 88", "11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00", true,
                  CKR_OK, nullptr},
        BatchCase{"EighthByteDiffers", "11 22 33 44 55 66 77 88", "11 22 33 44 55 66 77 89 99 AA BB CC DD EE FF 00",
                  false, CKR_DEVICE_ERROR, "CCardPhilips::VerifyBatchCard() Target card and batch card doesn't match"},
        BatchCase{"NoDerivedKey", "11 22 33 44 55 66 77 88", "11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00", false,
                  CKR_DEVICE_ERROR, "CCardPhilips::VerifyBatchCard() Failed to generate key on batch card"}),
    [](const auto& i) { return std::string(i.param.name); });

} // namespace
