// The SDS EID driver against scripted cards: selection by the last file id,
// EF.DIR read record by record, PIN references with bit 7, the unblocking-code
// file beside the PIN file, the PIN change into the PIN file, signatures, and
// hostile answers.
#include "tests/server/cards/DriverCases.h"

#include "server/cards/CardSDS.h"

using namespace cardtest;

namespace {

class Card : public CCardSDS {
public:
    explicit Card(CReader* r) : CCardSDS(r) {}
    using CCardSDS::m_pinTries;
};

Card* Make(CReader* r) { return new Card(r); }

// Parses the path from hex and returns only the result; the file description goes into a local
// buffer and is dropped. Cases that care about the selection ask the driver itself.
CK_RV Select(Card& c, const char* hex)
{
    std::vector<uint8_t> p = Hex(hex);
    uint8_t fci[64];
    uint32_t len = sizeof(fci);
    return c.SelectPath(p.data(), static_cast<uint32_t>(p.size()), fci, &len);
}

// Passes on no length, so each caller must give the number of characters without the terminator.
const uint8_t* Text(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// After the expected result come three optional fields: a check on the card and reader, the
// protocol, and whether the reader has a PIN pad.
std::vector<DriverCase<Card>> Cases()
{
    std::vector<DriverCase<Card>> t;
    // For EF.DIR the driver reads records instead of binary data, with the record number in P1.
    // Records of 4 and 3 bytes are joined to 7. The 6A 83 for record 3 is the normal end of the
    // loop, not an error.
    t.push_back({"EfDirRecords",
                 {{"00 A4 00 00 02 2F 00", "90 00", 500},
                  {"00 B2 01 04 00", "61 04", 1000}, {"00 C0 00 00 04", "61 02 4F 00 90 00"},
                  {"00 B2 02 04 00", "61 03"}, {"00 C0 00 00 03", "01 02 03 90 00"},
                  {"00 B2 03 04 00", "6A 83"}},
                 [](Card& c) {
                     CK_RV rv = Select(c, "3F00 2F00");
                     if (rv) return rv;
                     uint8_t b[64];
                     uint32_t len = sizeof(b);
                     rv = c.ReadB(0, b, &len);
                     return rv ? rv : CK_RV(len);
                 }, 7,
                 [](Card& c, ScriptedReader&) { EXPECT_TRUE(c.EfDirSelected()); }});
    // Of the three ids only 41 01 is sent, with P1 02; the four-byte paths in this table go out
    // with P1 00. The driver remembers the id, because PIN change and unblocking start from it.
    t.push_back({"SixBytePathSendsLastId",
                 {{"00 A4 02 00 02 41 01", "90 00"}},
                 [](Card& c) { return Select(c, "5015 4401 4101"); }, CKR_OK,
                 [](Card& c, ScriptedReader&) {
                     EXPECT_FALSE(c.EfDirSelected());
                     EXPECT_EQ(c.LastFileId(), 0x4101);
                 }});
    // The select with P1 04 and no name comes first, so the id is looked up from the application
    // and not from wherever the card stood before.
    t.push_back({"RelativeIdSelectsApplicationFirst",
                 {{"00 A4 04 00 00", "90 00"}, {"00 A4 02 00 02 44 01", "90 00"}},
                 [](Card& c) {
                     uint8_t id[2] = {0x44, 0x01};
                     return c.SelectRelative(id, 2);
                 }, CKR_OK});
    // The offset grows by what each answer delivered: 0, then 0x80 after 128 bytes, then 0x90
    // after 16 more. The 6B 00 ends the loop and leaves 128 + 16 = 144 as the length.
    t.push_back({"BinaryReadUntilCardStops",
                 {{"00 A4 00 00 02 44 01", "90 00"},
                  {"00 B0 00 00 00", "61 80"}, {"00 C0 00 00 80", HexOf(Counting(128)) + " 90 00"},
                  {"00 B0 00 80 00", "61 10"}, {"00 C0 00 00 10", HexOf(Counting(16)) + " 90 00"},
                  {"00 B0 00 90 00", "6B 00"}},
                 [](Card& c) {
                     CK_RV rv = Select(c, "5015 4401");
                     uint8_t b[300];
                     uint32_t len = sizeof(b);
                     if (!rv) rv = c.ReadB(0, b, &len);
                     return rv ? rv : CK_RV(len);
                 }, 144});
    // The card hands over 128 bytes, but the caller has room for 20. The copy is cut there and no
    // second read follows.
    t.push_back({"BinaryReadStopsAtRoom",
                 {{"00 B0 00 00 00", "61 80"}, {"00 C0 00 00 80", HexOf(Counting(128)) + " 90 00"}},
                 [](Card& c) {
                     uint8_t b[20];
                     uint32_t len = sizeof(b);
                     CK_RV rv = c.ReadB(0, b, &len);
                     return rv ? rv : CK_RV(len);
                 }, 20});
    // Data and status word arrive in one answer. Only the ten data bytes count, so the next offset
    // is 0A; counting 90 00 as well would make it 0C and leave a gap.
    t.push_back({"BinaryReadT1CountsDataOfAcceptedAnswer",
                 {{"00 B0 00 00 00", HexOf(Counting(10)) + " 90 00"}, {"00 B0 00 0A 00", "6B 00"}},
                 [](Card& c) {
                     uint8_t b[64];
                     uint32_t len = sizeof(b);
                     CK_RV rv = c.ReadB(0, b, &len);
                     return rv ? rv : CK_RV(len);
                 }, 10, nullptr, 1});
    // Reference 1 becomes 0x81 on the wire. The low digit of 63 C2 is stored as the tries left, so
    // the later query needs no command.
    t.push_back({"VerifyReferenceBit7",
                 {{"00 20 00 81 04 31 32 33 34", "63 C2", 1000}},
                 [](Card& c) { return c.VerifyPin(1, Text("1234"), 4); }, CKR_PIN_INCORRECT,
                 [](Card& c, ScriptedReader&) { EXPECT_EQ(c.GetPinTries(1), 2); }});
    // 69 83 carries no counter; the driver takes it as zero tries.
    t.push_back({"Verify6983NoTries",
                 {{"00 20 00 82 04 31 32 33 34", "69 83"}},
                 [](Card& c) { return c.VerifyPin(2, Text("1234"), 4); }, CKR_PIN_INCORRECT,
                 [](Card& c, ScriptedReader&) { EXPECT_EQ(c.GetPinTries(2), 0); }});
    // Changing the PIN means proving the old one and then overwriting the PIN file. The file is
    // selected again right before the write, so that the update cannot land in another file.
    t.push_back({"ChangePinSelectsPinFileBeforeWrite",
                 {{"00 A4 02 00 02 41 01", "90 00"}, {"00 20 00 81 04 31 32 33 34", "90 00"},
                  {"00 A4 02 00 02 41 01", "90 00"}, {"00 D0 00 00 04 35 36 37 38", "90 00", 1000}},
                 [](Card& c) {
                     CK_RV rv = Select(c, "5015 4401 4101");
                     // The two FF bytes are filler and are cut, so the write carries four bytes.
                     uint8_t fresh[6] = {'5', '6', '7', '8', 0xFF, 0xFF};
                     return rv ? rv : c.ChangePin(1, Text("1234"), 4, fresh, 6);
                 }, CKR_OK});
    // A raw client command may move the card to another file, so the remembered PIN file no longer
    // counts. The change is refused before the old PIN is even presented, which costs no try.
    t.push_back({"ChangePinAfterForeignCommandRefused",
                 {{"00 A4 02 00 02 41 01", "90 00"}, {"00 A4 00 00 02 00 10", "90 00"}},
                 [](Card& c) {
                     CK_RV rv = Select(c, "5015 4401 4101");
                     std::vector<uint8_t> raw = Hex("00 A4 00 00 02 00 10");
                     uint16_t sw = 0;
                     if (!rv) rv = c.ExchangeClientCommand(raw.data(), 7, nullptr, nullptr, &sw, 1000);
                     return rv ? rv : c.ChangePin(1, Text("1234"), 4, Text("5678"), 4);
                 }, CKR_DEVICE_ERROR});
    // A wrong old PIN must end the sequence here: neither the second select nor the write is in
    // the script.
    t.push_back({"ChangePinWrongOldPinWritesNothing",
                 {{"00 A4 02 00 02 41 01", "90 00"}, {"00 20 00 81 04 31 32 33 34", "63 C1"}},
                 [](Card& c) {
                     CK_RV rv = Select(c, "5015 4401 4101");
                     return rv ? rv : c.ChangePin(1, Text("1234"), 4, Text("5678"), 4);
                 }, CKR_PIN_INCORRECT});
    // The unblocking file's id is the PIN file's plus 0x10: 41 01 leads to 41 11. The code is
    // verified there under reference 00, then the driver goes back to the PIN file and presents
    // the given PIN under 0x81. There is no write, so that PIN is checked and not stored.
    t.push_back({"UnblockThroughUnblockingFile",
                 {{"00 A4 02 00 02 41 01", "90 00"}, {"00 A4 02 00 02 41 11", "90 00"},
                  {"00 20 00 00 08 50 55 4B 50 55 4B 50 55", "90 00", 1000},
                  {"00 A4 02 00 02 41 01", "90 00"}, {"00 20 00 81 04 35 36 37 38", "90 00"}},
                 [](Card& c) {
                     CK_RV rv = Select(c, "5015 4401 4101");
                     return rv ? rv : c.UnblockPin(1, Text("5678"), 4, Text("PUKPUKPU"), 8);
                 }, CKR_OK});
    // The reader has a PIN pad, and that alone leads to the refusal: nothing is sent although both
    // values are passed in.
    t.push_back({"UnblockThroughPinPadRefused", {},
                 [](Card& c) { return c.UnblockPin(1, Text("5678"), 4, Text("PUKPUKPU"), 8); },
                 CKR_FUNCTION_NOT_SUPPORTED, nullptr, 0, true});
    // The PIN is verified after the application select and before the key file is selected. The
    // data goes out in its given byte order, and the answer replaces it in the caller's buffer.
    t.push_back({"Signature",
                 {{"00 A4 04 00 00", "90 00"}, {"00 20 00 81 04 31 32 33 34", "90 00"},
                  {"00 A4 00 00 02 4B 01", "90 00"},
                  {"B0 F6 00 00 04 01 02 03 04", "61 04", 3000}, {"00 C0 00 00 04", "0A 0B 0C 0D 90 00"}},
                 [](Card& c) {
                     std::vector<uint8_t> p = Hex("5015 4B01");
                     uint8_t d[4] = {1, 2, 3, 4};
                     CK_RV rv = c.ComputeRSAByPath(d, 4, p.data(), 4, 0, 1, Text("1234"), 4);
                     return rv ? rv : (d[0] == 0x0A ? CKR_OK : CKR_GENERAL_ERROR);
                 }, CKR_OK});
    // 69 82 on the signature itself is reported like a wrong PIN.
    t.push_back({"SignatureRefused",
                 {{"B0 F6 00 00 04 01 02 03 04", "69 82"}},
                 [](Card& c) {
                     uint8_t d[4] = {1, 2, 3, 4};
                     return c.ComputeRSA(d, 4, 0);
                 }, CKR_PIN_INCORRECT});
    // The card announces 255 bytes, but the driver asks only for the four the buffer holds. The
    // card sends 255 all the same, and the surplus must be dropped.
    t.push_back({"SignatureLongerFetchBounded",
                 {{"B0 F6 00 00 04 01 02 03 04", "61 FF"}, {"00 C0 00 00 04", HexOf(Counting(255)) + " 90 00"}},
                 [](Card& c) {
                     // Exactly four bytes on the heap, so a memory checker can notice a copy that
                     // runs over.
                     std::unique_ptr<uint8_t[]> d(new uint8_t[4]{1, 2, 3, 4});
                     return c.ComputeRSA(d.get(), 4, 0);
                 }, CKR_OK});
    return t;
}

class Sds : public ::testing::TestWithParam<DriverCase<Card>> {};

TEST_P(Sds, Plays) { PlayCase(GetParam(), Make); }

INSTANTIATE_TEST_SUITE_P(Transcripts, Sds, ::testing::ValuesIn(Cases()),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(SdsDriver, Identity)
{
    ScriptedReader reader;
    Card card(&reader);
    EXPECT_EQ(card.GetCardType(), uint32_t(CardTypeSDS));
    EXPECT_EQ(card.ClassByte(), 0x00);
    // Before a file is selected the size reads as 0xFFFF.
    EXPECT_EQ(card.GetFileSize(), 0xFFFFu);
    // The reader has no script, so this value comes from the driver's initial state and not from
    // the card.
    EXPECT_EQ(card.GetPinTries(3), 3);
    EXPECT_STREQ(card.ManufacturerText(), "SDS");
    EXPECT_STREQ(card.ModelText(), "EID");
}

// Runs the whole table again, so lambdas here may see odd lengths and errors. They return the
// length but do not use it as an index.
TEST(SdsDriver, HostileAnswers) { PlayHostile(Cases(), Make); }

} // namespace
