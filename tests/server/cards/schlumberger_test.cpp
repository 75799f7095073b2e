// The Cryptoflex driver against scripted cards: PIN tries read from the MF's
// file description, the transport key, CHV changes in class F0, selection id by
// id, RSA on little-endian blocks, and hostile answers.
#include "tests/server/cards/DriverCases.h"

#include <cstring>

#include "server/cards/CardSchlumberger.h"

using namespace cardtest;

namespace {

// Republishes m_pinTries so that a case can set the stored tries by hand before calling the
// driver.
class Card : public CCardSchlumberger {
public:
    explicit Card(CReader* r) : CCardSchlumberger(r) {}
    using CCardSchlumberger::m_pinTries;
};

// The pointer comes from plain new, so whoever receives the card owns it.
Card* Make(CReader* r) { return new Card(r); }

// A file description of 19 bytes whose byte 18 holds the tries (low three bits).
std::string Description(uint8_t triesByte)
{
    // Nineteen is the shortest length that still has a byte 18.
    std::vector<uint8_t> d = Counting(19);
    d[18] = triesByte;
    return HexOf(d);
}

// Each entry gives a name, the exchanges the reader plays, the driver call and the expected
// result. Tries are cast to CK_RV so that one expected value can check either a count or an error.
// An empty script means that the driver must decide without talking to the card.
std::vector<DriverCase<Card>> Cases()
{
    std::vector<DriverCase<Card>> t;
    // 0x0B is binary 1011, whose low three bits give 3. The script holds one select and one fetch
    // of 0x13 = 19 bytes, so the second call has to answer from the stored value. Both calls
    // giving 3 makes 3 * 0x100 + 3 = 0x0303.
    t.push_back({"FreshTriesSelectMfOnce",
                 {{"C0 A4 00 00 02 3F 00", "61 13", 500}, {"C0 C0 00 00 13", Description(0x0B) + " 90 00", 1000}},
                 [](Card& c) { return CK_RV(c.GetPinTries(1) * 0x100 + c.GetPinTries(1)); }, 0x0303});
    // With 0x12 = 18 bytes the last index is 17, so there is no tries byte to take and the stored
    // value has to stand.
    t.push_back({"AnswerOf18BytesKeepsTries",
                 {{"C0 A4 00 00 02 3F 00", "61 12"}, {"C0 C0 00 00 12", HexOf(Counting(18)) + " 90 00"}},
                 [](Card& c) {
                     // Slot 0 belongs to PIN reference 1.
                     c.m_pinTries[0] = 1;
                     return CK_RV(c.GetPinTries(1));
                 }, 1});
    // The first read stores 3. The verify must make that value stale, because the card has counted
    // the failure; the second read then selects the MF again and gets 1 instead of repeating 3.
    t.push_back({"VerifyMarksTriesStale",
                 {{"C0 A4 00 00 02 3F 00", "61 13"}, {"C0 C0 00 00 13", Description(0x03) + " 90 00"},
                  {"C0 20 00 01 04 31 32 33 34", "63 C1", 500},
                  {"C0 A4 00 00 02 3F 00", "61 13"}, {"C0 C0 00 00 13", Description(0x01) + " 90 00"}},
                 [](Card& c) {
                     (void)c.GetPinTries(1);
                     // The digits travel as ASCII, so "1234" appears in the script as 31 32 33 34.
                     CK_RV rv = c.VerifyPin(1, reinterpret_cast<const uint8_t*>("1234"), 4);
                     return rv == CKR_PIN_INCORRECT ? CK_RV(c.GetPinTries(1)) : rv;
                 }, 1});
    // Reference 0x80 picks the transport key command, whose P2 is 00. Eight of the sixteen bytes
    // are trailing zeros, so only the first eight are sent, with length 08.
    t.push_back({"TransportKeyTrailingZerosCut",
                 {{"F0 2A 00 00 08 01 02 03 04 05 06 07 08", "90 00", 500}},
                 [](Card& c) {
                     std::vector<uint8_t> key = Hex("01 02 03 04 05 06 07 08 00 00 00 00 00 00 00 00");
                     return c.VerifyPin(0x80, key.data(), 16);
                 }, CKR_OK});
    // Nine bytes do not fill a multiple of eight, so seven zeros bring the key to 16 = 0x10.
    t.push_back({"TransportKeyOfNineBytes",
                 {{"F0 2A 00 00 10 01 02 03 04 05 06 07 08 09 00 00 00 00 00 00 00", "90 00"}},
                 [](Card& c) {
                     std::vector<uint8_t> key = Hex("01 02 03 04 05 06 07 08 09");
                     return c.VerifyPin(0x80, key.data(), 9);
                 }, CKR_OK});
    // Seventeen bytes round up to 24 = 0x18. The seven added bytes must be zeros made by the
    // driver, not whatever lies behind the caller's key.
    t.push_back({"TransportKeyOf17BytesReadsNoFurther",
                 {{"F0 2A 00 00 18 " + HexOf(Counting(17, 1)) + " 00 00 00 00 00 00 00", "69 83"}},
                 [](Card& c) {
                     // The allocation is exactly as long as the key, so a memory checker can catch
                     // a read of byte 17.
                     std::unique_ptr<uint8_t[]> key(new uint8_t[17]);
                     std::vector<uint8_t> v = Counting(17, 1);
                     std::memcpy(key.get(), v.data(), 17);
                     return c.VerifyPin(0x80, key.get(), 17);
                 }, CKR_PIN_INCORRECT});
    t.push_back({"OtherReferenceRefused", {},
                 [](Card& c) { return c.VerifyPin(3, reinterpret_cast<const uint8_t*>("1234"), 4); },
                 CKR_DEVICE_ERROR});
    // Old and new PIN follow each other without a separator, 4 + 4 = 8 bytes, and P2 carries the
    // reference.
    t.push_back({"ChangeChv",
                 {{"F0 24 00 01 08 31 32 33 34 35 36 37 38", "90 00", 500}},
                 [](Card& c) {
                     return c.ChangePin(1, reinterpret_cast<const uint8_t*>("1234"), 4,
                                        reinterpret_cast<const uint8_t*>("5678"), 4);
                 }, CKR_OK});
    // The call takes the new PIN before the unblocking code, but the card gets them the other way
    // round: 8 + 4 = 0x0C bytes.
    t.push_back({"UnblockChvPukFirst",
                 {{"F0 2C 00 01 0C 50 55 4B 50 55 4B 50 55 31 32 33 34", "90 00", 500}},
                 [](Card& c) {
                     return c.UnblockPin(1, reinterpret_cast<const uint8_t*>("1234"), 4,
                                         reinterpret_cast<const uint8_t*>("PUKPUKPU"), 8);
                 }, CKR_OK});
    // Only the last id answers with a description. Its byte 18 also refreshes the stored tries,
    // which is why the check afterwards reads 2 with no further exchange in the script.
    t.push_back({"SelectPathIdById",
                 {{"C0 A4 00 00 02 3F 00", "90 00"}, {"C0 A4 00 00 02 50 15", "90 00"},
                  {"C0 A4 00 00 02 44 01", "61 13"}, {"C0 C0 00 00 13", Description(0x02) + " 90 00"}},
                 [](Card& c) {
                     std::vector<uint8_t> p = Hex("3F00 5015 4401");
                     uint8_t fci[64];
                     uint32_t len = sizeof(fci);
                     return c.SelectPath(p.data(), 6, fci, &len);
                 }, CKR_OK,
                 [](Card& c, ScriptedReader&) { EXPECT_EQ(c.GetPinTries(1), 2); }});
    // The failure at 50 15 ends the walk, so 44 01 is not sent. 6A 82 comes back as the same code
    // as a refused PIN, so that code alone does not tell a caller what went wrong.
    t.push_back({"SelectPathStopsAtFailure",
                 {{"C0 A4 00 00 02 3F 00", "90 00"}, {"C0 A4 00 00 02 50 15", "6A 82"}},
                 [](Card& c) {
                     std::vector<uint8_t> p = Hex("3F00 5015 4401");
                     uint8_t fci[64];
                     uint32_t len = sizeof(fci);
                     return c.SelectPath(p.data(), 6, fci, &len);
                 }, CKR_PIN_INCORRECT});
    // The description's field 81 02 00 04 gives a size of 4, and the read then asks for exactly 04
    // bytes. No PIN is passed, so no verify appears between select and read.
    t.push_back({"ReadThroughIsoCommands",
                 {{"C0 A4 00 00 02 3F 00", "90 00"}, {"C0 A4 00 00 02 50 15", "90 00"},
                  {"C0 A4 00 00 02 44 01", "6F 0F 81 02 00 04 82 01 01 83 02 44 01 85 01 00 00 90 00"},
                  {"C0 B0 00 00 04", "DE AD BE EF 90 00"}},
                 [](Card& c) {
                     std::vector<uint8_t> p = Hex("3F00 5015 4401");
                     uint8_t b[16];
                     uint32_t len = sizeof(b);
                     CK_RV rv = c.ReadFileByPath(p.data(), 6, 0, b, &len, 0, 0, nullptr, 0);
                     return rv ? rv : (len == 4 && b[0] == 0xDE ? CKR_OK : CKR_GENERAL_ERROR);
                 }, CKR_OK});
    // The block 01 02 03 04 goes out reversed, and the answer AA BB CC DD is reversed again before
    // it reaches the caller, hence DD in d[0]. The key number 2 travels in P2.
    t.push_back({"RsaLittleEndian",
                 {{"C0 88 00 02 04 04 03 02 01", "61 04", 3000}, {"C0 C0 00 00 04", "AA BB CC DD 90 00"}},
                 [](Card& c) {
                     uint8_t d[4] = {1, 2, 3, 4};
                     CK_RV rv = c.ComputeRSA(d, 4, 2);
                     return rv ? rv : (d[0] == 0xDD && d[3] == 0xAA ? CKR_OK : CKR_GENERAL_ERROR);
                 }, CKR_OK});
    // The final 1 chooses the protocol. Here the command ends in an expected length of 00 and the
    // result arrives at once, without a 61 answer and a fetch.
    t.push_back({"RsaT1AnswerDirect",
                 {{"C0 88 00 00 04 04 03 02 01 00", "AA BB CC DD 90 00"}},
                 [](Card& c) {
                     uint8_t d[4] = {1, 2, 3, 4};
                     CK_RV rv = c.ComputeRSA(d, 4, 0);
                     return rv ? rv : (d[0] == 0xDD && d[3] == 0xAA ? CKR_OK : CKR_GENERAL_ERROR);
                 }, CKR_OK, nullptr, 1});
    // The driver reverses the data for sending, so a reversal done in the caller's buffer would
    // show as d[0] == 4 after the refusal.
    t.push_back({"RsaRefusedLeavesData",
                 {{"C0 88 00 00 04 04 03 02 01", "69 82"}},
                 [](Card& c) {
                     uint8_t d[4] = {1, 2, 3, 4};
                     CK_RV rv = c.ComputeRSA(d, 4, 0);
                     return d[0] == 1 && d[3] == 4 ? rv : CKR_GENERAL_ERROR;
                 }, CKR_PIN_INCORRECT});
    // The key file is selected first, then the PIN is verified, then the key is used. Key
    // reference 0x8001 reaches the card as P2 01.
    t.push_back({"RsaByPathNamesTheKey",
                 {{"C0 A4 00 00 02 3F 00", "90 00"}, {"C0 A4 00 00 02 50 15", "90 00"},
                  {"C0 A4 00 00 02 00 12", "90 00"}, {"C0 20 00 01 04 31 32 33 34", "90 00"},
                  {"C0 88 00 01 02 02 01", "61 02"}, {"C0 C0 00 00 02", "0B 0A 90 00"}},
                 [](Card& c) {
                     std::vector<uint8_t> p = Hex("3F00 5015 0012");
                     uint8_t d[2] = {1, 2};
                     return c.ComputeRSAByPath(d, 2, p.data(), 6, 0x8001, 1, reinterpret_cast<const uint8_t*>("1234"), 4);
                 }, CKR_OK});
    t.push_back({"CreatesNoFiles", {},
                 [](Card& c) {
                     AccessConditions a;
                     return c.CreateFile(1, 0x4401, 16, nullptr, 0, &a, nullptr, 0, nullptr, 0);
                 }, CKR_FUNCTION_NOT_SUPPORTED});
    return t;
}

class Cryptoflex : public ::testing::TestWithParam<DriverCase<Card>> {};

TEST_P(Cryptoflex, Plays) { PlayCase(GetParam(), Make); }

// GoogleTest needs these names to be unique within the suite and made of letters, digits or
// underscores, which binds the name of each new case.
INSTANTIATE_TEST_SUITE_P(Transcripts, Cryptoflex, ::testing::ValuesIn(Cases()),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(CryptoflexDriver, Identity)
{
    // Declared before the card so that it is destroyed after it; the card holds a pointer to the
    // reader.
    ScriptedReader reader;
    Card card(&reader);
    EXPECT_EQ(card.GetCardType(), uint32_t(CardTypeSchlumberger));
    EXPECT_EQ(card.ClassByte(), 0xC0);
    EXPECT_FALSE(card.UsesAID());
    EXPECT_STREQ(card.ManufacturerText(), "Schlumberger");
    EXPECT_STREQ(card.ModelText(), "Cryptoflex");
    uint16_t version = 0;
    card.GetVersion(&version);
    EXPECT_EQ(version, 0x0001);
    // The card is not selected by AID.
    EXPECT_EQ(card.SelectApplication(nullptr, 0), CKR_DEVICE_ERROR);
}

// Plays the same table, so a new case is covered here too. Its lambda must therefore cope with any
// result and must not index a buffer by a length the card influenced.
TEST(CryptoflexDriver, HostileAnswers) { PlayHostile(Cases(), Make); }

} // namespace
