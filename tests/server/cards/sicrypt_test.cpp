// The Sicrypt driver against scripted cards: its PIN references and 630x tries,
// the key authentication, selection with FCP, file creation with its header and
// security attributes, deletion of the selected file, RSA, key generation under
// a key id, the key format, and hostile answers.
#include "tests/server/cards/DriverCases.h"

#include <cstring>

#include "server/cards/CardSicrypt.h"

using namespace cardtest;

namespace {

// Re-exports the protected try counters so cases can plant and read them. The index is the PIN
// reference minus one: reference 1 uses m_pinTries[0], reference 2 uses m_pinTries[1].
class Card : public CCardSicrypt {
public:
    explicit Card(CReader* r) : CCardSicrypt(r) {}
    using CCardSicrypt::m_pinTries;
};

Card* Make(CReader* r) { return new Card(r); }

// Carries no length, so callers pass the byte count themselves and the terminating zero stays out
// of the command.
const uint8_t* Text(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Sets three entries and leaves the others as AccessConditions constructs them. The values are
// access types, which TranslateAccess turns into the card's bytes, so 3 becomes 10 and 6 becomes
// 00.
AccessConditions Access(uint32_t read, uint32_t update, uint32_t compute = 0)
{
    AccessConditions a;
    a[AccessConditions::Read] = read;
    a[AccessConditions::Update] = update;
    a[AccessConditions::Compute] = compute;
    return a;
}

// Builds a request for on-card generation with the public exponent 01 00 01. Byte 1 is not set
// here, so the helper relies on a new CardKeySpec holding zero there; GenerateUnderKeyId would see
// a different command otherwise.
CardKeySpec GenerationKey(uint8_t id, uint32_t bits)
{
    CardKeySpec k;
    k.keyType = 1;
    k.generateOnCard = 1;
    k.keyNumber = id;
    k.modulusBits = bits;
    k.publicExponent.length = 3;
    k.publicExponent.bytes[0] = 0x01;
    k.publicExponent.bytes[2] = 0x01;
    return k;
}

// A row holds the case name, the expected commands with their answers, the call to make and its
// expected result, then optional extras such as a check on the driver afterwards. An empty script
// means the call must be refused before anything is sent, and a * leaves the rest of a command
// open.
std::vector<DriverCase<Card>> Cases()
{
    std::vector<DriverCase<Card>> t;
    // Asking for the tries sends a VERIFY without data. Both counts are packed into one result,
    // 0x0203: 63 02 gives 2 for reference 1, while 63 C1 gives 3 for reference 2, so C1 is not
    // taken as a count here.
    t.push_back({"FreshTriesFromEmptyVerifies",
                 {{"00 20 00 01", "63 02", 500}, {"00 20 00 02", "63 C1", 500}},
                 [](Card& c) { return CK_RV(c.GetPinTries(1) * 0x100 + c.GetPinTries(2)); }, 0x0203});
    // The counter starts at 1 to show that a successful VERIFY puts it back to 3.
    t.push_back({"VerifyStoresTries",
                 {{"00 20 00 02 04 31 32 33 34", "90 00", 500}},
                 [](Card& c) {
                     c.m_pinTries[1] = 1;
                     return c.VerifyPin(2, Text("1234"), 4);
                 }, CKR_OK,
                 [](Card& c, ScriptedReader&) { EXPECT_EQ(c.m_pinTries[1], 3); }});
    // Reference 0x80 takes an 8-byte key instead of a PIN. The driver fetches an 8-byte challenge,
    // encrypts it with DES under that key and returns the result, so the key itself never appears
    // in a command.
    t.push_back({"KeyAuthentication",
                 {{"00 84 00 00 08", "4E 6F 77 20 69 73 20 74 90 00", 500},
                  {"00 82 00 00 08 3F A4 0E 8A 98 4D 48 15", "90 00", 500}},
                 [](Card& c) {
                     std::vector<uint8_t> key = Hex("01 23 45 67 89 AB CD EF");
                     return c.VerifyPin(0x80, key.data(), 8);
                 }, CKR_OK});
    t.push_back({"OtherReferenceRefused", {},
                 [](Card& c) { return c.VerifyPin(3, Text("1234"), 4); }, CKR_DEVICE_ERROR});
    // Old and new PIN travel together as 8 + 8 = 16 bytes, the 10 in the command. Here the 63 C1
    // answer does update the counter, to 1.
    t.push_back({"ChangePinEightAndEight",
                 {{"00 24 00 01 10 31 32 33 34 35 36 37 38 61 62 63 64 65 66 67 68", "63 C1", 500}},
                 [](Card& c) { return c.ChangePin(1, Text("12345678"), 8, Text("abcdefgh"), 8); }, CKR_PIN_INCORRECT,
                 [](Card& c, ScriptedReader&) { EXPECT_EQ(c.m_pinTries[0], 1); }});
    t.push_back({"ChangePinOtherLengthsRefused", {},
                 [](Card& c) { return c.ChangePin(1, Text("1234"), 4, Text("abcdefgh"), 8); }, CKR_DEVICE_ERROR});
    // The new PIN does not appear in the script: the call presents the PUK as an ordinary VERIFY
    // of reference 2.
    t.push_back({"UnblockVerifiesReferenceTwo",
                 {{"00 20 00 02 08 50 55 4B 50 55 4B 50 55", "90 00"}},
                 [](Card& c) { return c.UnblockPin(1, Text("5678"), 4, Text("PUKPUKPU"), 8); }, CKR_OK});
    t.push_back({"UnblockThroughPinPadRefused", {},
                 [](Card& c) { return c.UnblockPin(1, Text("5678"), 4, Text("PUKPUKPU"), 8); },
                 CKR_FUNCTION_NOT_SUPPORTED, nullptr, 0, true});
    // The size is taken from bytes 8 and 9 of the answer, 01 20, giving 0x0120 = 288; the two
    // bytes under tag 81 are zero and would give 0. The case returns the size as its result, so an
    // error code takes precedence over it.
    t.push_back({"SelectMfAlone",
                 {{"00 A4 08 04 40", "6F 0A 81 02 00 00 82 01 01 20 00 00 90 00", 500}},
                 [](Card& c) {
                     uint8_t p[2] = {0x3F, 0x00};
                     uint8_t fcp[64];
                     uint32_t len = sizeof(fcp);
                     CK_RV rv = c.SelectPath(p, 2, fcp, &len);
                     return rv ? rv : CK_RV(c.GetFileSize());
                 }, 0x0120});
    // The leading 3F00 is dropped and the remaining four bytes go out in one SELECT.
    t.push_back({"SelectPathFromMf",
                 {{"00 A4 08 04 04 50 15 44 01 00", "90 00"}},
                 [](Card& c) {
                     std::vector<uint8_t> p = Hex("3F00 5015 4401");
                     uint8_t fcp[64];
                     uint32_t len = sizeof(fcp);
                     return c.SelectPath(p.data(), 6, fcp, &len);
                 }, CKR_OK, nullptr, 1});
    // The first SELECT probes for the file, and only its 6A 82 leads to the create command. Read
    // type 6 and update type 3 become B0 01 00 and D6 01 10 in the header. The three data bytes
    // are filled up with zeros to the file size of 16 before writing.
    t.push_back({"CreateEf",
                 {{"00 A4 00 04 02 44 01", "6A 82"},
                  {"90 E0 00 00 0F 01 41 44 01 00 00 10 86 06 B0 01 00 D6 01 10", "90 00", 1000},
                  {"00 A4 00 04 02 44 01", "90 00"},
                  {"00 D6 00 00 10 01 02 03 00 00 00 00 00 00 00 00 00 00 00 00 00", "90 00"}},
                 [](Card& c) {
                     AccessConditions a = Access(6, 3);
                     uint8_t d[3] = {1, 2, 3};
                     return c.CreateFile(1, 0x4401, 16, nullptr, 0, &a, d, 3, nullptr, 0);
                 }, CKR_OK});
    // A successful probe skips creation, so the file keeps its size and access rules and only its
    // contents are written.
    t.push_back({"CreateExistingWritesOnly",
                 {{"00 A4 00 04 02 44 01", "90 00"}, {"00 A4 00 04 02 44 01", "90 00"},
                  {"00 D6 00 00 02 01 02", "90 00"}},
                 [](Card& c) {
                     AccessConditions a = Access(6, 3);
                     uint8_t d[2] = {1, 2};
                     return c.CreateFile(1, 0x4401, 2, nullptr, 0, &a, d, 2, nullptr, 0);
                 }, CKR_OK});
    // Four bytes for a file of two are refused after the probe but before creation, so no empty
    // file is left on the card.
    t.push_back({"CreateDataTooBig", {{"00 A4 00 04 02 44 01", "6A 82"}},
                 [](Card& c) {
                     AccessConditions a = Access(6, 3);
                     uint8_t d[4] = {};
                     return c.CreateFile(1, 0x4401, 2, nullptr, 0, &a, d, 4, nullptr, 0);
                 }, CKR_DEVICE_MEMORY});
    // The name block is 11 bytes long, the 0B: 4F 05 with the five name bytes, then 51 02 with the
    // file id. A size of 0 goes out as 08 00.
    t.push_back({"CreateDf",
                 {{"00 A4 00 04 02 50 15", "6A 82"},
                  {"90 E0 00 00 19 38 22 50 15 00 08 00 86 03 E0 01 10 84 0B 4F 05 A0 00 00 00 63 51 02 50 15",
                   "90 00"}},
                 [](Card& c) {
                     AccessConditions a;
                     a[AccessConditions::WriteOrCreate] = 3;
                     std::vector<uint8_t> name = Hex("A0 00 00 00 63");
                     return c.CreateFile(2, 0x5015, 0, name.data(), 5, &a, nullptr, 0, nullptr, 0);
                 }, CKR_OK});
    t.push_back({"CreateWithHeaderOver64SendsNothing", {{"00 A4 00 04 02 44 01", "6A 82"}},
                 [](Card& c) {
                     AccessConditions a = Access(6, 3);
                     std::vector<uint8_t> h(65, 0);
                     return c.CreateFile(1, 0x4401, 0, nullptr, 0, &a, nullptr, 0, h.data(), 65);
                 }, CKR_OK});
    // The body goes to offset 2 first and the two bytes at offset 0 follow in a separate, last
    // write.
    t.push_back({"CreateKeyFileWritesBodyThenItsStart",
                 {{"00 A4 00 04 02 00 12", "6A 82"}, {"90 E0 00 00 *", "90 00"}, {"00 A4 00 04 02 00 12", "90 00"},
                  {"00 D6 00 02 *", "90 00"}, {"00 D6 00 00 02 81 00", "90 00"}},
                 [](Card& c) {
                     CardKeySpec k;
                     k.keyType = 1;
                     k.usageBits = 0x80;
                     k.modulusBits = 64;
                     k.modulus.length = 8;
                     k.privateExponent.length = 8;
                     k.publicExponent.length = 1;
                     k.publicExponent.bytes[0] = 3;
                     AccessConditions a = Access(0, 0, 3);
                     // The temporary vector lives until the end of this full expression, so the
                     // header pointer stays valid during the call. The key spec travels through
                     // the data pointer as raw bytes.
                     return c.CreateFile(4, 0x0012, 0, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&k), sizeof(k),
                                         std::vector<uint8_t>(12, 0).data(), 12);
                 }, CKR_OK});
    // The delete command carries no file id and acts on the current selection, so the SELECT must
    // come first and must succeed.
    t.push_back({"DeleteSelectsTheFileFirst",
                 {{"00 A4 00 04 02 44 01", "90 00"}, {"90 E4 00 00", "90 00", 1000}},
                 [](Card& c) { return c.DeleteFileById(0x4401, 0, nullptr, 0); }, CKR_OK});
    t.push_back({"DeleteOfMissingFileSendsNoDelete", {{"00 A4 00 04 02 44 01", "6A 82"}},
                 [](Card& c) { return c.DeleteFileById(0x4401, 0, nullptr, 0); }, CKR_PIN_INCORRECT});
    // The first command hands over the data, the second names key 08 and fetches the result, which
    // overwrites the input buffer.
    t.push_back({"Rsa",
                 {{"90 58 00 00 04 01 02 03 04", "90 00", 1000}, {"90 5A 80 08 04", "0A 0B 0C 0D 90 00", 1000}},
                 [](Card& c) {
                     uint8_t d[4] = {1, 2, 3, 4};
                     CK_RV rv = c.ComputeRSA(d, 4, 8);
                     return rv ? rv : (d[0] == 0x0A ? CKR_OK : CKR_GENERAL_ERROR);
                 }, CKR_OK});
    // 512 bits go out as 02 00 and the exponent as 00 18, its 24 bits, before 01 00 01. In the
    // read-back the first 15 bytes are skipped and the next 64 become the modulus, so it starts
    // with 1 and ends with 64.
    t.push_back({"GenerateUnderKeyId",
                 {{"90 6C 80 08 12 81 02 00 C1 06 C0 08 13 00 00 00 C1 05 00 18 01 00 01", "90 00", 90000},
                  {"90 64 00 08 00", HexOf(std::vector<uint8_t>(15, 0xEE)) + " " + HexOf(Counting(64, 1)) + " 90 00"}},
                 [](Card& c) {
                     CardKeySpec k = GenerationKey(8, 512);
                     k.usageBits = 0x80;
                     CK_RV rv = c.GenerateKey(&k);
                     return rv ? rv : (k.modulus.length == 64 && k.modulus.bytes[0] == 1 && k.modulus.bytes[63] == 64
                                           ? CKR_OK : CKR_GENERAL_ERROR);
                 }, CKR_OK});
    // 40 bytes cannot hold the 15 leading bytes plus a 64-byte modulus, 79 in all.
    t.push_back({"GenerateShortAnswer",
                 {{"90 6C 80 10 *", "90 00"}, {"90 64 00 10 00", HexOf(Counting(40)) + " 90 00"}},
                 [](Card& c) {
                     CardKeySpec k = GenerationKey(16, 512);
                     return c.GenerateKey(&k);
                 }, CKR_DEVICE_ERROR});
    // Ids 8 and 16 are accepted in the cases above. Comparing both results makes the case fail if
    // only one of the two ids is refused.
    t.push_back({"GenerateBadKeyIds", {},
                 [](Card& c) {
                     CardKeySpec zero = GenerationKey(0, 512), nine = GenerationKey(9, 512);
                     CK_RV a = c.GenerateKey(&zero), b = c.GenerateKey(&nine);
                     return a == b ? a : CKR_GENERAL_ERROR;
                 }, CKR_DEVICE_ERROR});
    // 2048 bits need 256 modulus bytes after the 15 leading ones, more than one short answer of
    // 256 can carry. Refusing first avoids generating a key whose modulus could not be read.
    t.push_back({"GenerateModulusBeyondOneAnswerRefused", {},
                 [](Card& c) {
                     CardKeySpec k = GenerationKey(8, 2048);
                     return c.GenerateKey(&k);
                 }, CKR_DEVICE_ERROR});
    return t;
}

class Sicrypt : public ::testing::TestWithParam<DriverCase<Card>> {};

TEST_P(Sicrypt, Plays) { PlayCase(GetParam(), Make); }

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique,
// which binds the case names above.
INSTANTIATE_TEST_SUITE_P(Transcripts, Sicrypt, ::testing::ValuesIn(Cases()),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(SicryptDriver, AccessTable)
{
    ScriptedReader reader;
    Card card(&reader);
    const struct { uint32_t type; uint8_t byte; } table[] = {{6, 0x00}, {0, 0xFF}, {3, 0x10}, {4, 0x11}, {2, 0x30},
                                                            {1, 0xFF}, {5, 0xFF}};
    for (const auto& row : table) EXPECT_EQ(card.TranslateAccess(row.type), row.byte) << row.type;
}

TEST(SicryptDriver, Headers)
{
    ScriptedReader reader;
    Card card(&reader);
    uint8_t h[64];
    uint32_t len = sizeof(h);
    AccessConditions a = Access(3, 4, 2);
    // Type 3 adds a third triple, 5A with the compute access, so the 86 block is 9 bytes long
    // where CreateEf has 6.
    ASSERT_EQ(card.FormatHeader(3, 0x0010, 0x0120, nullptr, 0, &a, h, &len), CKR_OK);
    EXPECT_EQ(ToHex(h, len), "11 41 00 10 00 01 20 86 09 B0 01 10 D6 01 11 5A 01 30");
    std::vector<uint8_t> name = Counting(20, 0x41);
    AccessConditions none;
    // The length is the buffer's capacity on entry and the header's size on return, so it is reset
    // before the next call.
    len = sizeof(h);
    // A 20-byte name is cut to 16. The name block is then 16 + 6 = 22 bytes, and untouched access
    // conditions give an empty 86 block, for 33 bytes in total.
    ASSERT_EQ(card.FormatHeader(2, 0x5015, 0, name.data(), 20, &none, h, &len), CKR_OK);
    EXPECT_EQ(len, 17u + 16u);
    EXPECT_EQ(h[8], 0x00);
    EXPECT_EQ(h[10], 16 + 6);
    EXPECT_EQ(h[12], 16);
    len = sizeof(h);
    EXPECT_EQ(card.FormatHeader(4, 0x0012, 0, nullptr, 0, &a, h, &len), CKR_DEVICE_ERROR);
    // 64 bytes of room are demanded whatever the header needs; a type 1 header with this access is
    // far shorter, yet 63 is refused.
    len = 63;
    TraceCapture trace;
    EXPECT_EQ(card.FormatHeader(1, 0x0012, 0, nullptr, 0, &a, h, &len), CKR_DEVICE_ERROR);
    EXPECT_NE(trace.Text().find("CCardISO::CCardSicrypt() Header require 64 bytes\n"), std::string::npos);
}

TEST(SicryptDriver, KeyBody)
{
    ScriptedReader reader;
    Card card(&reader);
    CardKeySpec k;
    k.keyType = 1;
    k.usageBits = 0x02;
    k.modulusBits = 16;
    k.modulus.length = 2;
    k.modulus.bytes[0] = 0xAB;
    k.modulus.bytes[1] = 0xCD;
    k.privateExponent.length = 1;
    k.privateExponent.bytes[0] = 0x07;
    k.publicExponent.length = 1;
    k.publicExponent.bytes[0] = 0x03;
    uint8_t out[64];
    uint32_t len = sizeof(out);
    ASSERT_EQ(card.FormatKey(&k, out, &len), CKR_OK);
    EXPECT_EQ(ToHex(out, len), "C0 00 10 C1 06 C0 08 13 00 00 02 C1 81 04 00 10 AB CD C1 81 03 00 08 07 C1 03 00 08 03");
    // The 25 fixed bytes are 3 for the start, 8 for the algorithm block, 5 each around modulus and
    // private exponent and 4 around the public exponent. One byte less room, 28, must fail.
    EXPECT_EQ(len, 25u + 2 + 1 + 1);
    len = 28;
    EXPECT_EQ(card.FormatKey(&k, out, &len), CKR_DEVICE_ERROR);
    k.keyType = 2;
    len = sizeof(out);
    EXPECT_EQ(card.FormatKey(&k, out, &len), CKR_DEVICE_ERROR);
    // Components whose length byte would wrap are refused.
    k.keyType = 1;
    // With its two-byte bit count the component is 258 bytes, which one length byte would turn
    // into 02. The 4096-byte buffer rules out lack of room as the reason for the refusal.
    k.modulus.length = 256;
    std::vector<uint8_t> big(4096);
    len = static_cast<uint32_t>(big.size());
    EXPECT_EQ(card.FormatKey(&k, big.data(), &len), CKR_DEVICE_ERROR);
}

// Plays the same table, so a case added to Cases() is exercised here as well.
TEST(SicryptDriver, HostileAnswers) { PlayHostile(Cases(), Make); }

} // namespace
