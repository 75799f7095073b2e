// The Bull TBC80 driver against scripted cards: PINs with 9x04 tries, the issuer
// key and the batch card, selection depth and file info, word-addressed data,
// file headers per level and kind, key files, RSA, its status table, and hostile
// answers.
#include "tests/server/cards/DriverCases.h"

#include <cstring>

#include "server/cards/CardBull.h"

using namespace cardtest;

namespace {

class Card : public CCardBull {
public:
    explicit Card(CReader* r) : CCardBull(r) {}
    using CCardBull::m_pinTries;
};

// The caller owns the new object; PlayCase and PlayHostile put it into a unique_ptr.
Card* Make(CReader* r) { return new Card(r); }

const uint8_t* Text(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// File info of 12 bytes: kind nibble at byte 4, size in words at bytes 6-7.
std::string Info(uint8_t kind, uint16_t words)
{
    std::vector<uint8_t> i(12, 0);
    // Example: Info(0xF, 5) gives 00 00 00 00 3F 00 00 05 00 00 00 00. The words are big-endian,
    // and a driver that reads them reports 5 * 4 = 20 bytes.
    i[4] = static_cast<uint8_t>(0x30 | kind);
    i[6] = static_cast<uint8_t>(words >> 8);
    i[7] = static_cast<uint8_t>(words);
    return HexOf(i);
}

// Selects a path written in hex and drops the file info; what the tests look at afterwards is the
// driver's own state, such as depth, last id and file size.
CK_RV Select(Card& c, const char* hex)
{
    std::vector<uint8_t> p = Hex(hex);
    uint8_t fci[64];
    uint32_t len = sizeof(fci);
    return c.SelectPath(p.data(), static_cast<uint32_t>(p.size()), fci, &len);
}

// Sets the two conditions that matter for data files and leaves the others at their defaults.
AccessConditions Access(uint32_t read, uint32_t update)
{
    AccessConditions a;
    a[AccessConditions::Read] = read;
    a[AccessConditions::Update] = update;
    return a;
}

// These two steps are what a selection of 3F00 alone costs: the select command, then a fetch of
// the 12 bytes of file info.
const Step kSelectMf = {"BC A4 00 00 02 3F 00", "90 00", 500};
const Step kMfInfo = {"BC C0 00 00 0C", Info(0x0, 0) + " 90 00", 1000};

// Builds the table that is played twice: once against the scripted answers by the Bull suite, and
// once against the hostile ones. An empty step list means that the driver must refuse without
// sending a command.
std::vector<DriverCase<Card>> Cases()
{
    std::vector<DriverCase<Card>> t;
    // The tries left are the low nibble of the first status byte: 92 04 leaves 2.
    t.push_back({"VerifyWrongPinTries", {{"BC 20 00 00 04 31 32 33 34", "92 04", 500}},
                 [](Card& c) { return c.VerifyPin(1, Text("1234"), 4); }, CKR_PIN_INCORRECT,
                 [](Card& c, ScriptedReader&) { EXPECT_EQ(c.GetPinTries(1), 2); }});
    // 9F 00 means locked, and the count becomes 0, not the 15 that the low nibble F would give.
    // PIN 2 goes out with the same header BC 20 00 00 as PIN 1, since the command carries no
    // reference.
    t.push_back({"VerifyBlocked", {{"BC 20 00 00 04 31 32 33 34", "9F 00"}},
                 [](Card& c) { return c.VerifyPin(2, Text("1234"), 4); }, CKR_PIN_LOCKED,
                 [](Card& c, ScriptedReader&) { EXPECT_EQ(c.GetPinTries(1), 0); }});
    // The general status table makes CKR_DEVICE_ERROR of 67 00, but a PIN check answers
    // CKR_PIN_INCORRECT and still takes the low nibble, 7, as the tries left.
    t.push_back({"VerifyOtherStatusGivesTriesFromSw1", {{"BC 20 00 00 04 31 32 33 34", "67 00"}},
                 [](Card& c) { return c.VerifyPin(1, Text("1234"), 4); }, CKR_PIN_INCORRECT,
                 [](Card& c, ScriptedReader&) { EXPECT_EQ(c.GetPinTries(1), 7); }});
    // The old and the new PIN travel as one block of 4 + 4 bytes, and P1 and P2 stay 00 although
    // PIN 2 is meant.
    t.push_back({"ChangePinNamesNoReference", {{"BC 24 00 00 08 31 32 33 34 35 36 37 38", "90 00", 500}},
                 [](Card& c) { return c.ChangePin(2, Text("1234"), 4, Text("5678"), 4); }, CKR_OK});
    // The challenge is "Now is t" enciphered with DES under the first eight key bytes, so the
    // answer to send is the plain text 4E 6F 77 20 69 73 20 74. The other half of the key differs
    // from the first, so the case would fail if it took part.
    t.push_back({"IssuerKeyDecipheredChallenge",
                 {{"BC C4 00 00 08", "3F A4 0E 8A 98 4D 48 15 90 00", 1000},
                  {"BC 10 00 00 08 4E 6F 77 20 69 73 20 74", "90 00", 1000}},
                 [](Card& c) {
                     std::vector<uint8_t> key = Hex("01 23 45 67 89 AB CD EF 11 22 33 44 55 66 77 88");
                     return c.VerifyPin(0x80, key.data(), 16);
                 }, CKR_OK});
    // A leading 3F00 followed by more ids is not selected by a command of its own, so one select
    // goes out. It still counts as a level, which makes the depth 2.
    t.push_back({"SelectDfFromMf",
                 {{"BC A4 00 00 02 6F 10", "90 00", 500}, {"BC C0 00 00 0C", Info(0x1, 0) + " 90 00"}},
                 [](Card& c) { return Select(c, "3F00 6F10"); }, CKR_OK,
                 [](Card& c, ScriptedReader&) {
                     EXPECT_EQ(c.Depth(), 2);
                     EXPECT_EQ(c.LastFileId(), 0x6F10);
                 }});
    // Here 3F00 stands alone and is sent. The next path does not begin with 3F00, so it adds a
    // level to the current depth of 1 instead of starting over.
    t.push_back({"SelectMfThenRelative",
                 {kSelectMf, kMfInfo, {"BC A4 00 00 02 2F 01", "90 00"}, {"BC C0 00 00 0C", Info(0xF, 5) + " 90 00"}},
                 [](Card& c) {
                     CK_RV rv = Select(c, "3F00");
                     if (rv || c.Depth() != 1) return CKR_GENERAL_ERROR;
                     rv = Select(c, "2F01");
                     // The result carries the file size so that the table can compare it: 5 words
                     // of 4 bytes are the expected 20.
                     return rv ? rv : CK_RV(c.GetFileSize());
                 }, 20,
                 [](Card& c, ScriptedReader&) { EXPECT_EQ(c.Depth(), 2); }});
    // Updates go out in whole words, so 5 bytes become 8 with three zeros at the end.
    t.push_back({"WriteBPadsToWords", {{"BC D6 00 00 08 01 02 03 04 05 00 00 00", "90 00", 1000}},
                 [](Card& c) {
                     // The heap block holds exactly five bytes, so that a memory checker sees a
                     // driver that takes the padding from beyond the caller's data.
                     std::unique_ptr<uint8_t[]> d(new uint8_t[5]{1, 2, 3, 4, 5});
                     return c.WriteB(0, d.get(), 5);
                 }, CKR_OK});
    // P1 and P2 hold the offset in words: byte 8 is word 2.
    t.push_back({"ReadBWordOffset", {{"BC B0 00 02 04", "01 02 03 04 90 00", 1000}},
                 [](Card& c) {
                     uint8_t b[4];
                     uint32_t len = 4;
                     return c.ReadB(8, b, &len);
                 }, CKR_OK});
    // Byte 1028 is word 257, or 0101 in hex, which shows that the upper half of the word offset
    // reaches P1.
    t.push_back({"ReadBHighWordOffset", {{"BC B0 01 01 04", "01 02 03 04 90 00"}},
                 [](Card& c) {
                     uint8_t b[4];
                     uint32_t len = 4;
                     return c.ReadB(1028, b, &len);
                 }, CKR_OK});
    // Offsets 6 and 2 are no multiples of 4 and cannot be given in words. Both calls must fail
    // before a command is sent; a read that failed otherwise would show as CKR_GENERAL_ERROR.
    t.push_back({"UnalignedOffsetsRefused", {},
                 [](Card& c) {
                     uint8_t b[4] = {};
                     uint32_t len = 4;
                     CK_RV r = c.ReadB(6, b, &len);
                     return r == CKR_DEVICE_ERROR ? c.WriteB(2, b, 4) : CKR_GENERAL_ERROR;
                 }, CKR_DEVICE_ERROR});
    // A success without data brings the read no further. The driver must give up after this one
    // command, as asking again could go on forever.
    t.push_back({"ReadBNoProgressEnds", {{"BC B0 00 00 04", "90 00"}},
                 [](Card& c) {
                     uint8_t b[4];
                     uint32_t len = 4;
                     return c.ReadB(0, b, &len);
                 }, CKR_DEVICE_ERROR});
    // Selection uses class BC and the RSA commands class BA. The input goes out with BA AC, and
    // the result is fetched with BA C0.
    t.push_back({"RsaWithKeyOfSelectedFile",
                 {{"BC A4 00 00 02 06 31", "90 00"}, {"BC C0 00 00 0C", Info(0x4, 40) + " 90 00"},
                  {"BA A8 03 01 04", "00 00 00 00 90 00", 2000}, {"BA AC 00 00 04 01 02 03 04", "90 00", 1000},
                  {"BA C0 00 00 04", "0A 0B 0C 0D 90 00", 1000}},
                 [](Card& c) {
                     CK_RV rv = Select(c, "0631");
                     uint8_t d[4] = {1, 2, 3, 4};
                     if (!rv) rv = c.ComputeRSA(d, 4, 0);
                     // The result replaces the input in the same buffer, so the first byte changes
                     // from 01 to 0A.
                     return rv ? rv : (d[0] == 0x0A ? CKR_OK : CKR_GENERAL_ERROR);
                 }, CKR_OK});
    // The file is selected by its id before the lock command, so the caller need not have selected
    // it.
    t.push_back({"LockFile",
                 {{"BC A4 00 00 02 2F 01", "90 00"}, {"BC C0 00 00 0C", Info(0xF, 1) + " 90 00"},
                  {"BC 50 00 01 00", "90 00", 1000}},
                 [](Card& c) { return c.LockFile(0x2F01); }, CKR_OK});
    // The first two bytes of the answer to BC C0, here 12 34, return as P1 and P2 of the create
    // command. The 10 bytes asked for round up to 3 words, and the header counts two more, hence
    // 00 05. The new file is then selected, and its 3 data bytes are filled up with zeros to the
    // full 12.
    t.push_back({"CreateEfInMf",
                 {kSelectMf, kMfInfo, {"BC A0 00 00 00", "90 00", 500}, {"BC C0 00 00 08", "12 34 00 00 00 00 00 00 90 00"},
                  {"BC D4 12 34 07 2F 01 00 05 B0 BF BF", "90 00", 1000},
                  {"BC A4 00 00 02 2F 01", "90 00"}, {"BC C0 00 00 0C", Info(0xF, 3) + " 90 00"},
                  {"BC D0 00 00 0C 01 02 03 00 00 00 00 00 00 00 00 00", "90 00", 1000}},
                 [](Card& c) {
                     CK_RV rv = Select(c, "3F00");
                     AccessConditions a = Access(6, 3);
                     uint8_t d[3] = {1, 2, 3};
                     return rv ? rv : c.CreateFile(1, 0x2F01, 10, nullptr, 0, &a, d, 3, nullptr, 0);
                 }, CKR_OK});
    // On creation 6B 00 is reported as an existing file. The two-byte answer to BC C0 is enough
    // here, as only 12 34 is needed from it.
    t.push_back({"CreateAnswered6BIsFileExists",
                 {kSelectMf, kMfInfo, {"BC A0 00 00 00", "90 00"}, {"BC C0 00 00 08", "12 34 90 00"},
                  {"BC D4 12 34 07 *", "6B 00"}},
                 [](Card& c) {
                     CK_RV rv = Select(c, "3F00");
                     AccessConditions a = Access(6, 3);
                     return rv ? rv : c.CreateFile(1, 0x2F01, 8, nullptr, 0, &a, nullptr, 0, nullptr, 0);
                 }, CCardISO::kFileExists});
    // A ready-made header may have at most 7 bytes, the length that the driver's longest own
    // header has in these tests; 8 are refused before anything is sent.
    t.push_back({"CreateWithHeaderOver7Refused", {},
                 [](Card& c) {
                     AccessConditions a = Access(6, 3);
                     uint8_t h[8] = {};
                     return c.CreateFile(1, 0x2F01, 8, nullptr, 0, &a, nullptr, 0, h, 8);
                 }, CKR_DEVICE_MEMORY});
    // For kind 4 the data argument points to a CardKeySpec instead of plain bytes, with the size
    // of the struct as its length.
    t.push_back({"OnCardGenerationRefused", {},
                 [](Card& c) {
                     CardKeySpec k;
                     k.generateOnCard = 1;
                     AccessConditions a;
                     return c.CreateFile(4, 0x0631, 0, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&k), sizeof(k),
                                         nullptr, 0);
                 }, CKR_FUNCTION_NOT_SUPPORTED});
    // The value is passed on only if both calls give the same one, so a single expected result
    // covers the two.
    t.push_back({"NoUnblockNoDelete", {},
                 [](Card& c) {
                     CK_RV rv = c.UnblockPin(1, Text("1"), 1, Text("2"), 1);
                     return rv == c.DeleteFile(0x2F01) ? rv : CKR_GENERAL_ERROR;
                 }, CKR_FUNCTION_NOT_SUPPORTED});
    return t;
}

class Bull : public ::testing::TestWithParam<DriverCase<Card>> {};

TEST_P(Bull, Plays) { PlayCase(GetParam(), Make); }

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transcripts, Bull, ::testing::ValuesIn(Cases()),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(BullDriver, Identity)
{
    ScriptedReader reader;
    Card card(&reader);
    EXPECT_EQ(card.GetCardType(), uint32_t(CardTypeBull));
    EXPECT_EQ(card.ClassByte(), 0xBC);
    EXPECT_FALSE(card.UsesAID());
    // Both chunk sizes are multiples of 4 (63 and 32 words), so a long transfer cut into chunks
    // keeps to offsets that can be given in words.
    EXPECT_EQ(card.ReadChunk(), 252);
    EXPECT_EQ(card.WriteChunk(), 128);
    EXPECT_STREQ(card.ManufacturerText(), "Bull");
    EXPECT_STREQ(card.ModelText(), "TBC80");
}

// Success is wider than 90 00: 91 00 and 95 00 count as well. With 04 as the second byte the same
// first bytes mean a wrong PIN, and 9F 00 means a locked one.
TEST(BullDriver, StatusTable)
{
    ScriptedReader reader;
    Card card(&reader);
    const struct { uint16_t sw; CK_RV rv; } table[] = {
        {0x6700, CKR_DEVICE_ERROR}, {0x9F00, CKR_PIN_LOCKED}, {0x9000, CKR_OK}, {0x9100, CKR_OK}, {0x9500, CKR_OK},
        {0x9004, CKR_PIN_INCORRECT}, {0x9204, CKR_PIN_INCORRECT}, {0x6A82, CKR_DEVICE_ERROR},
        {0x6981, CKR_DEVICE_ERROR}, {0x6100, CKR_DEVICE_ERROR}, {0x9840, CKR_DEVICE_ERROR}};
    for (const auto& row : table) EXPECT_EQ(card.TranslateStatus(row.sw), row.rv) << std::hex << row.sw;
}

// Headers by kind and level: the selection of 3F00 sets depth 1 (the MF's
// level 0), of 3F00 6F10 depth 2 (level 1).
struct HeaderCase {
    const char* name;
    // Null leaves the driver without a selection, which is the case of no level at all.
    const char* select;
    uint32_t kind;
    uint16_t fid;
    uint32_t size;
    AccessConditions access;
    CK_RV expect;
    // Null where the call is to fail, as there is no header to compare then.
    const char* header;
    // Text that must occur in the trace; null skips the check.
    const char* trace;
};

class BullHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BullHeader, Builds)
{
    const HeaderCase& h = GetParam();
    std::vector<Step> steps;
    if (h.select) {
        std::vector<uint8_t> p = Hex(h.select);
        // Scripts the commands that the selection will send. For "3F00 6F10" the loop starts at
        // byte 2 and gives one select, for 6F10; a lone "3F00" starts at 0 and is itself selected.
        // Each select is followed by its fetch of file info.
        for (size_t i = p.size() > 2 ? 2 : 0; i + 1 < p.size(); i += 2) {
            steps.push_back({"BC A4 00 00 02 " + ToHex(p.data() + i, 2), "90 00"});
            steps.push_back({"BC C0 00 00 0C", Info(0x1, 0) + " 90 00"});
        }
    }
    ScriptedReader reader(steps);
    Card card(&reader);
    if (h.select) {
        ASSERT_EQ(Select(card, h.select), CKR_OK);
    }
    uint8_t out[7] = {};
    // The length goes in as the room and comes back as the size of the header: 7 bytes for the
    // data, directory and key files here, but only 3 for a PIN file.
    uint32_t len = sizeof(out);
    // Capturing starts after the selection, so the text holds only what FormatHeader writes.
    TraceCapture trace;
    EXPECT_EQ(card.FormatHeader(h.kind, h.fid, h.size, nullptr, 0, &h.access, out, &len), h.expect);
    if (h.header) {
        EXPECT_EQ(ToHex(out, len), h.header);
    }
    if (h.trace) {
        EXPECT_NE(trace.Text().find(h.trace), std::string::npos) << trace.Text();
    }
    EXPECT_TRUE(reader.Done()) << reader.Report();
}

// Sets the condition that the directory cases depend on; the rest stay at their defaults.
AccessConditions WithCreate(uint32_t create)
{
    AccessConditions a;
    a[AccessConditions::WriteOrCreate] = create;
    return a;
}

// Sets the condition that the key cases depend on; the rest stay at their defaults.
AccessConditions WithCompute(uint32_t compute)
{
    AccessConditions a;
    a[AccessConditions::Compute] = compute;
    return a;
}

// Data, directory and key headers count the size in words plus two: 12 bytes give 3 + 2 = 05, an
// empty directory 02, and a key of 160 bytes 40 + 2 = 2A. The high byte of an id depends on kind
// and level: 2F for a data file in the MF but 6F one level down, so 2F01 passes in the first place
// and fails in the second. Likewise key 4631 is accepted below 6F10 and refused in the MF.
INSTANTIATE_TEST_SUITE_P(
    Bull, BullHeader,
    ::testing::Values(
        HeaderCase{"NoLevel", nullptr, 1, 0x2F01, 12, Access(6, 3), CKR_DEVICE_ERROR, nullptr,
                   "CCardBull::FormatHeader() Only three hierarchial levels supported\n"},
        HeaderCase{"EfInMf", "3F00", 1, 0x2F01, 12, Access(6, 3), CKR_OK, "2F 01 00 05 B0 BF BF", nullptr},
        HeaderCase{"EfInDf", "3F00 6F10", 1, 0x6F01, 8, Access(2, 2), CKR_OK, "6F 01 00 04 E0 EE BF", nullptr},
        HeaderCase{"EfWrongHighByte", "3F00 6F10", 1, 0x2F01, 8, Access(6, 6), CKR_DEVICE_ERROR, nullptr,
                   "CCardBull::FormatHeader() High byte for file id must be: 0x6f\n"},
        HeaderCase{"DfInMf", "3F00", 2, 0x7F10, 0, WithCreate(3), CKR_OK, "7F 10 00 02 F0 BB DF", nullptr},
        HeaderCase{"DfWrongHighByte", "3F00", 2, 0x6F10, 0, WithCreate(3), CKR_DEVICE_ERROR, nullptr,
                   "CCardBull::FormatHeader() High byte for id must be: 0x7f\n"},
        HeaderCase{"PinFile", "3F00", 3, 0x0E2F, 8, AccessConditions{}, CKR_OK, "0E 2F 03", nullptr},
        HeaderCase{"PinFileLowByte", "3F00", 3, 0x0E0F, 8, AccessConditions{}, CKR_DEVICE_ERROR, nullptr,
                   "CCardBull::FormatHeader() Low byte for file id: OP=0x1f, PIN=0x2f, PUK=0x4f\n"},
        HeaderCase{"PinFileOutsideMf", "3F00 6F10", 3, 0x0E2F, 8, AccessConditions{}, CKR_DEVICE_ERROR, nullptr,
                   "CCardBull::FormatHeader() Pin file must be located in MF\n"},
        HeaderCase{"KeyOpen", "3F00", 4, 0x0731, 160, WithCompute(6), CKR_OK, "07 31 1F 2A FF FF FF", nullptr},
        HeaderCase{"KeyProtected", "3F00 6F10", 4, 0x4631, 160, WithCompute(3), CKR_OK, "46 31 1F 2A FF BF FF",
                   nullptr},
        HeaderCase{"KeyWrongHighByte", "3F00", 4, 0x4631, 160, WithCompute(3), CKR_DEVICE_ERROR, nullptr,
                   "CCardBull::FormatHeader() High byte for file id must be: 0x6\n"}),
    [](const auto& i) { return std::string(i.param.name); });

// A key file is a row of blocks, each with a 4-byte head that ends in the length of its value: 3F
// holds the first prime, 5F the second and 2F the public exponent. The exponent 01 00 01 is filled
// up in front to 4 bytes. The blocks take 29 bytes, and three zeros at the end bring the file to
// 32, a whole number of words.
TEST(BullDriver, KeyFile)
{
    ScriptedReader reader;
    Card card(&reader);
    CardKeySpec k;
    k.prime1.length = 3;
    std::memcpy(k.prime1.bytes, "\x0B\x0D\x11", 3);
    k.prime2.length = 2;
    std::memcpy(k.prime2.bytes, "\x13\x17", 2);
    k.publicExponent.length = 3;
    std::memcpy(k.publicExponent.bytes, "\x01\x00\x01", 3);
    std::vector<uint8_t> out(4096);
    uint32_t len = 4096;
    ASSERT_EQ(card.FormatKey(0x0631, &k, out.data(), &len), CKR_OK);
    EXPECT_EQ(ToHex(out.data(), len), "EF 03 11 04 00 00 00 00 3F 03 11 03 0B 0D 11 5F 03 11 02 13 17 "
                                      "2F 03 11 04 00 01 00 01 00 00 00");
    // Five bytes cannot fit the 4-byte field of the exponent, so the key is refused with a trace
    // line.
    k.publicExponent.length = 5;
    TraceCapture trace;
    // The call before has replaced the length by the size of its output, so the room must be given
    // again.
    len = 4096;
    EXPECT_EQ(card.FormatKey(0x0631, &k, out.data(), &len), CKR_DEVICE_ERROR);
    EXPECT_NE(trace.Text().find("CCardBull::FormatKey() Exponent must have 4 or less bytes\n"), std::string::npos);
    len = 4095;
    EXPECT_EQ(card.FormatKey(0x0631, &k, out.data(), &len), CKR_DEVICE_ERROR);
}

// The card under test never sees the batch card's key. It gives a challenge (01 to 08) and the 8
// bytes of its file 17FF (A1 to A8). The batch card receives the file bytes with A0 and the
// challenge with D0, and returns C1 to C8 with 70, which go to the first card as the answer.
// Commands to the batch card have class CC, except for the selection of its MF.
TEST(BullDriver, BatchCard)
{
    ScriptedReader cardReader({{"BC C4 00 00 08", "01 02 03 04 05 06 07 08 90 00"},
                               {"BC A4 00 00 02 17 FF", "90 00"}, {"BC C0 00 00 0C", Info(0xF, 2) + " 90 00"},
                               {"BC B0 00 00 08", "A1 A2 A3 A4 A5 A6 A7 A8 90 00"},
                               {"BC 10 00 00 08 C1 C2 C3 C4 C5 C6 C7 C8", "90 00", 1000}});
    ScriptedReader batchReader({kSelectMf, kMfInfo,
                                {"CC A0 00 00 08 A1 A2 A3 A4 A5 A6 A7 A8", "90 00", 1000},
                                {"CC D0 00 00 08 01 02 03 04 05 06 07 08", "90 00", 1000},
                                {"CC 70 00 00 08", "C1 C2 C3 C4 C5 C6 C7 C8 90 00", 1000}});
    // Each card has its own reader, so the order is checked per card and not between the two.
    Card card(&cardReader), batch(&batchReader);
    EXPECT_EQ(card.VerifyBatchCard(&batch), CKR_OK);
    EXPECT_TRUE(cardReader.Done()) << cardReader.Report();
    EXPECT_TRUE(batchReader.Done()) << batchReader.Report();
}

// Results are not compared here; what counts is that each operation ends within the command bound.
TEST(BullDriver, HostileAnswers) { PlayHostile(Cases(), Make); }

} // namespace
