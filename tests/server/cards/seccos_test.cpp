// The SecCos driver against scripted cards: format-2 PIN blocks (also through a
// PIN pad), selection id by id with FCP, the hash-only signature and its refusal
// of anything that is not a SHA-1 PKCS #1 block, and hostile answers.
#include "tests/server/cards/DriverCases.h"

#include <cstring>

#include "server/cards/CardSecCos.h"

using namespace cardtest;

namespace {

using Card = CCardSecCos;

Card* Make(CReader* r) { return new Card(r); }

// The ten data bytes, 0x0A, are two fields of five bytes each. The signing cases expect this same
// command whatever block they pass in.
const std::string kEnvironment = "00 22 41 B6 0A 89 03 13 23 10 84 03 80 04 00";
// The fixed 15 bytes in front of a SHA-1 hash. Their last two, 04 14, announce the 20 hash bytes,
// and 30 21 counts the 33 bytes that follow it.
const std::string kDigestInfo = "30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14";

// A 128-byte PKCS #1 type-1 block over a SHA-1 hash of 20 bytes 0x11.
std::vector<uint8_t> SignatureBlock()
{
    // Starts as all FF, so bytes 2 to 91 are already the padding. Byte 92 ends it, the prefix
    // fills 93 to 107 (93 + 15 = 108) and the hash fills 108 to 127.
    std::vector<uint8_t> b(128, 0xFF);
    b[0] = 0x00;
    b[1] = 0x01;
    b[92] = 0x00;
    std::vector<uint8_t> info = Hex(kDigestInfo);
    std::memcpy(b.data() + 93, info.data(), info.size());
    std::memset(b.data() + 108, 0x11, 20);
    return b;
}

// Takes the block by value, because the driver works in the buffer it is given. The caller's block
// stays as it was, and out shows what the driver left behind.
CK_RV SignBlock(Card& c, std::vector<uint8_t> block, std::vector<uint8_t>* out = nullptr)
{
    std::vector<uint8_t> p = Hex("3F00 5015 4B01");
    CK_RV rv = c.ComputeRSAByPath(block.data(), static_cast<uint32_t>(block.size()), p.data(), 6, 0, 1, nullptr, 0);
    // Copied on failure too; the refusal cases look at the buffer after an error.
    if (out) *out = block;
    return rv;
}

// P1 counts the level: 00 for the MF, 01 for the directory, 02 for the file.
const std::vector<Step> kSelectKey = {{"00 A4 00 04 02 3F 00", "90 00", 500},
                                      {"00 A4 01 04 02 50 15", "90 00", 500},
                                      {"00 A4 02 04 02 4B 01", "90 00", 500}};

// The first list is a copy, so the shared kSelectKey is not extended from case to case.
std::vector<Step> With(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<DriverCase<Card>> Cases()
{
    std::vector<DriverCase<Card>> t;
    // The first byte is 0x20 plus the digit count, found by counting up to the first F: 1 2 3 4 5
    // gives 0x25. Seven PIN bytes follow as they are, including those behind the F, and the
    // eighth, DD, has no place in the block.
    t.push_back({"PinBlockOfFiveDigits",
                 {{"00 20 00 01 08 25 12 34 5F FF AA BB CC", "90 00", 500}},
                 [](Card& c) {
                     uint8_t pin[8] = {0x12, 0x34, 0x5F, 0xFF, 0xAA, 0xBB, 0xCC, 0xDD};
                     return c.VerifyPin(1, pin, 8);
                 }, CKR_OK,
                 [](Card&, ScriptedReader& r) {
                     EXPECT_EQ(r.PinPadFormat1(), 7);
                     EXPECT_EQ(r.PinPadFormat2(), 0);
                 }});
    // No F ends these digits, so the length does: 2 bytes make 4 digits and the first byte 0x24.
    // The rest of the block must be FF from the driver.
    t.push_back({"ShortPinFilledWithinItsBlock",
                 {{"00 20 00 01 08 24 12 34 FF FF FF FF FF", "63 C2"}},
                 [](Card& c) {
                     // Two bytes on the heap, so a memory checker can notice reading further to
                     // fill the block.
                     std::unique_ptr<uint8_t[]> pin(new uint8_t[2]{0x12, 0x34});
                     return c.VerifyPin(1, pin.get(), 2);
                 }, CKR_PIN_INCORRECT});
    // Thirteen digits would fit into the seven bytes, which hold 14, but the driver still refuses
    // them before sending anything, so no try is lost.
    t.push_back({"ThirteenDigitsRefused", {},
                 [](Card& c) {
                     uint8_t pin[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x3F, 0xFF};
                     return c.VerifyPin(1, pin, 8);
                 }, CKR_DEVICE_ERROR});
    // A null PIN sends the driver to the PIN pad. The template already claims six digits, 0x26,
    // and the pad is told a minimum and a maximum of 6 so that the entry matches that fixed count.
    t.push_back({"PinPadSixDigits",
                 {{"00 20 00 02 08 26 FF FF FF FF FF FF FF", "90 00"}},
                 [](Card& c) { return c.VerifyPin(2, nullptr, 0); }, CKR_OK,
                 [](Card&, ScriptedReader& r) {
                     EXPECT_EQ(r.PinPad().operation, 1);
                     EXPECT_EQ(r.PinPad().minimum, 6);
                     EXPECT_EQ(r.PinPad().maximum, 6);
                     EXPECT_EQ(r.PinPad().reference, 1);
                 }, 0, true});
    // Each PIN gets its own block with its own count, 0x24 for two bytes and 0x26 for three. The
    // old PIN comes first, 2 * 8 = 0x10 bytes in all.
    t.push_back({"ChangePinTwoBlocks",
                 {{"00 24 00 01 10 24 12 34 FF FF FF FF FF 26 56 78 90 FF FF FF FF", "90 00", 500}},
                 [](Card& c) {
                     uint8_t oldPin[2] = {0x12, 0x34};
                     uint8_t newPin[3] = {0x56, 0x78, 0x90};
                     return c.ChangePin(1, oldPin, 2, newPin, 3);
                 }, CKR_OK,
                 [](Card&, ScriptedReader& r) {
                     EXPECT_EQ(r.PinPadFormat1(), 7);
                     // Eight more than the first position, which is the length of the old PIN's
                     // block.
                     EXPECT_EQ(r.PinPadFormat2(), 15);
                 }});
    // Both blocks are six-digit templates. The pad gets operation 2 here and 1 for a verify.
    t.push_back({"ChangePinPinPad",
                 {{"00 24 00 01 10 26 FF FF FF FF FF FF FF 26 FF FF FF FF FF FF FF", "90 00"}},
                 [](Card& c) { return c.ChangePin(1, nullptr, 0, nullptr, 0); }, CKR_OK,
                 [](Card&, ScriptedReader& r) { EXPECT_EQ(r.PinPad().operation, 2); }, 0, true});
    t.push_back({"SelectPathWithP1PerLevel", kSelectKey,
                 [](Card& c) {
                     std::vector<uint8_t> p = Hex("3F00 5015 4B01");
                     uint8_t fcp[64];
                     uint32_t len = sizeof(fcp);
                     return c.SelectPath(p.data(), 6, fcp, &len);
                 }, CKR_OK});
    // A path of one id goes out with P1 02, like the last level of a longer one. The size comes
    // from 80 02 01 20, which is 0x120.
    t.push_back({"FcpGivesSize",
                 {{"00 A4 02 04 02 44 01", "61 0A"}, {"00 C0 00 00 0A", "62 08 80 02 01 20 82 01 01 00 90 00"}},
                 [](Card& c) {
                     uint8_t id[2] = {0x44, 0x01};
                     uint8_t fcp[64];
                     uint32_t len = sizeof(fcp);
                     CK_RV rv = c.SelectPath(id, 2, fcp, &len);
                     return rv ? rv : CK_RV(c.GetFileSize());
                 }, 0x120});
    // The size field is the same as above, but the description has only 6 bytes instead of 10. The
    // driver then leaves the size at 0xFFFF instead of using it.
    t.push_back({"ShortFcpGivesUnknownSize",
                 {{"00 A4 02 04 02 44 01", "62 04 80 02 01 20 90 00"}},
                 [](Card& c) {
                     uint8_t id[2] = {0x44, 0x01};
                     uint8_t fcp[64];
                     uint32_t len = sizeof(fcp);
                     CK_RV rv = c.SelectPath(id, 2, fcp, &len);
                     return rv ? rv : CK_RV(c.GetFileSize());
                 }, 0xFFFF});
    // The card gets the hash, not the block. Bytes 106 to 127 are sent as 90 14 plus the 20 hash
    // bytes, 22 = 0x16 in all, and the last command asks for 0x80 = 128 signature bytes that
    // replace the block.
    t.push_back({"SignsTheHash",
                 With(kSelectKey, {{kEnvironment, "90 00", 500},
                                   {"00 2A 90 A0 16 90 14 " + HexOf(std::vector<uint8_t>(20, 0x11)), "90 00", 500},
                                   {"00 2A 9E 9A 80", HexOf(Counting(128)) + " 90 00", 3000}}),
                 [](Card& c) {
                     std::vector<uint8_t> out;
                     CK_RV rv = SignBlock(c, SignatureBlock(), &out);
                     return rv ? rv : (out[0] == 0 && out[127] == 127 ? CKR_OK : CKR_GENERAL_ERROR);
                 }, CKR_OK});
    // Byte 92 no longer ends the padding. The block is checked only after the environment command,
    // so that exchange is still in the script, but no hash follows.
    t.push_back({"BlockWithoutPaddingEndRefusedAfterEnvironment",
                 With(kSelectKey, {{kEnvironment, "90 00"}}),
                 [](Card& c) {
                     std::vector<uint8_t> b = SignatureBlock();
                     b[92] = 0x01;
                     std::vector<uint8_t> out;
                     CK_RV rv = SignBlock(c, b, &out);
                     // 04 14 is still in place, so the refusal came before the driver rewrote the
                     // tag.
                     return out[106] == 0x04 && out[107] == 0x14 ? rv : CKR_GENERAL_ERROR;
                 }, CKR_DEVICE_ERROR});
    t.push_back({"BlockWithoutDigestInfoRefused",
                 With(kSelectKey, {{kEnvironment, "90 00"}}),
                 [](Card& c) {
                     std::vector<uint8_t> b = SignatureBlock();
                     // Index 99 is the seventh prefix byte, 99 - 93 = 6, which was 2B.
                     b[99] = 0x05; // another hash algorithm
                     return SignBlock(c, b);
                 }, CKR_DEVICE_ERROR});
    // Twenty bytes cannot hold the 15-byte prefix and a 20-byte hash, so the length has to be
    // checked before the driver looks at fixed positions.
    t.push_back({"ShortBlockRefused",
                 With(kSelectKey, {{kEnvironment, "90 00"}}),
                 [](Card& c) { return SignBlock(c, std::vector<uint8_t>(20, 0)); }, CKR_DEVICE_ERROR});
    // The verify stands between selecting the key and setting the environment. The 6A 88 ends the
    // call before the block is looked at.
    t.push_back({"SignsAfterVerify",
                 With(kSelectKey, {{"00 20 00 01 08 24 12 34 FF FF FF FF FF", "90 00"}, {kEnvironment, "6A 88"}}),
                 [](Card& c) {
                     std::vector<uint8_t> b = SignatureBlock();
                     std::vector<uint8_t> p = Hex("3F00 5015 4B01");
                     uint8_t pin[2] = {0x12, 0x34};
                     return c.ComputeRSAByPath(b.data(), 128, p.data(), 6, 0, 1, pin, 2);
                 }, CKR_PIN_INCORRECT});
    return t;
}

class SecCos : public ::testing::TestWithParam<DriverCase<Card>> {};

TEST_P(SecCos, Plays) { PlayCase(GetParam(), Make); }

INSTANTIATE_TEST_SUITE_P(Transcripts, SecCos, ::testing::ValuesIn(Cases()),
                         [](const auto& i) { return std::string(i.param.name); });

// The driver turns 04 into 90 at byte 106 before it sends the hash, and a refusal by the card does
// not undo this. A caller that wants to try again needs its own copy of the block.
TEST(SecCosDriver, BlockChangedInPlace)
{
    ScriptedReader reader(With(kSelectKey, {{kEnvironment, "90 00"}, {"00 2A 90 A0 16 *", "69 82"}}));
    Card card(&reader);
    std::vector<uint8_t> out;
    EXPECT_EQ(SignBlock(card, SignatureBlock(), &out), CKR_PIN_INCORRECT);
    EXPECT_EQ(out[106], 0x90);
    EXPECT_EQ(out[107], 0x14);
    // Without this a driver that stopped early could pass on its return code alone; the report
    // shows what happened.
    EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(SecCosDriver, Identity)
{
    ScriptedReader reader;
    Card card(&reader);
    EXPECT_EQ(card.GetCardType(), uint32_t(CardTypeSecCos));
    EXPECT_EQ(card.ClassByte(), 0x00);
    EXPECT_TRUE(card.UsesAID());
    EXPECT_STREQ(card.ManufacturerText(), "G&D");
    EXPECT_STREQ(card.ModelText(), "SecCos");
}

// Takes its scripts from the same table, so each case added above is also played here.
TEST(SecCosDriver, HostileAnswers) { PlayHostile(Cases(), Make); }

} // namespace
