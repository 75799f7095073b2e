// The MioCOS driver against scripted cards: PIN tries from the MF's FCI (read in
// class A0), the key authentication as the last block of a CBC encryption of
// the challenge (single DES known answer of FIPS 81), PIN objects, deletion of
// the selected file, the signature through a security environment naming the
// key selected last, the key body and file headers with access nibbles,
// on-card generation, and hostile answers.
#include "tests/server/cards/DriverCases.h"

#include <cstring>

#include "server/cards/CardMiotec.h"

using namespace cardtest;

namespace {

// Brings the driver's try counters into public reach through a using-declaration, so cases can
// check what a status word did to them without sending another command.
class Card : public CCardMiotec {
public:
    explicit Card(CReader* r) : CCardMiotec(r) {}
    using CCardMiotec::m_pinTries;
};

Card* Make(CReader* r) { return new Card(r); }

// The driver takes a PIN as bytes with an explicit length, so callers pass 4 for "1234" and the
// closing zero is left out.
const uint8_t* Text(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// An FCI of 21 bytes with PIN 1's tries at byte 18 and PIN 2's at byte 20.
std::string MfFci(uint8_t tries1, uint8_t tries2)
{
    std::vector<uint8_t> f(21, 0);
    f[0] = 0x6F;
    f[1] = 19;
    // The top bit is set beside the count, so two tries become 82 and the driver has to mask it
    // off to report 2. PIN 2's byte carries the plain count.
    f[18] = static_cast<uint8_t>(0x80 | tries1);
    f[20] = tries2;
    return HexOf(f);
}

// A type 2 key with two 64-byte primes whose first bytes, 80 and 81, have the top bit set. KeyBody
// relies on that: each prime gets a 00 in front and takes 65 bytes.
CardKeySpec CrtKey()
{
    CardKeySpec k;
    k.keyType = 2;
    k.publicExponent.length = 3;
    std::memcpy(k.publicExponent.bytes, "\x01\x00\x01", 3);
    k.prime1.length = k.prime2.length = 64;
    std::memset(k.prime1.bytes, 0x80, 64);
    std::memset(k.prime2.bytes, 0x81, 64);
    return k;
}

// Each entry holds a name, the exchanges in order, the call, the value it must return and
// sometimes a check on the driver afterwards. An empty exchange list means the driver has to
// decide before it sends anything.
std::vector<DriverCase<Card>> Cases()
{
    std::vector<DriverCase<Card>> t;
    // Both counts are packed into one result: 2 * 0x100 + 1 = 0x0201. Two calls share a single
    // scripted exchange, so the second count comes from the first answer. The check then makes
    // sure class A0 was used for that read alone and 80 is back.
    t.push_back({"TriesFromTheMfInClassA0",
                 {{"A0 A4 00 00 02 3F 00", MfFci(2, 1) + " 90 00", 500}},
                 [](Card& c) { return CK_RV(c.GetPinTries(1) * 0x100 + c.GetPinTries(2)); }, 0x0201,
                 [](Card& c, ScriptedReader&) { EXPECT_EQ(c.ClassByte(), 0x80); }});
    // The first read gives 3 and the one after the failed change gives 1, so a driver still
    // holding its old count would return 3. The result of ChangePin itself is dropped because only
    // its effect on the count matters here.
    t.push_back({"ChangePinMarksTriesStale",
                 {{"A0 A4 00 00 02 3F 00", MfFci(3, 3) + " 90 00"}, {"80 24 00 01 08 *", "63 C1"},
                  {"A0 A4 00 00 02 3F 00", MfFci(1, 3) + " 90 00"}},
                 [](Card& c) {
                     (void)c.GetPinTries(1);
                     (void)c.ChangePin(1, Text("1234"), 4, Text("5678"), 4);
                     return CK_RV(c.GetPinTries(1));
                 }, 1});
    // Status 98 40 has to both report the lock and set the stored count to zero.
    t.push_back({"VerifyLocked", {{"80 20 00 01 04 31 32 33 34", "98 40", 500}},
                 [](Card& c) { return c.VerifyPin(1, Text("1234"), 4); }, CKR_PIN_LOCKED,
                 [](Card& c, ScriptedReader&) { EXPECT_EQ(c.m_pinTries[0], 0); }});
    t.push_back({"Verify6983Locked", {{"80 20 00 02 04 31 32 33 34", "69 83"}},
                 [](Card& c) { return c.VerifyPin(2, Text("1234"), 4); }, CKR_PIN_LOCKED});
    // The low nibble of 63 C2 is the number of tries left, so the stored count becomes 2.
    t.push_back({"VerifyTries", {{"80 20 00 01 04 31 32 33 34", "63 C2"}},
                 [](Card& c) { return c.VerifyPin(1, Text("1234"), 4); }, CKR_PIN_INCORRECT,
                 [](Card& c, ScriptedReader&) { EXPECT_EQ(c.m_pinTries[0], 2); }});
    // With a zero start value the first block encrypts to 3F A4 0E 8A 98 4D 48 15. The second
    // block is the first XORed with that result (4E ^ 3F = 71), so chaining restores the first
    // plaintext and the last block is the same known answer. Only these eight bytes are sent,
    // under reference 0E.
    t.push_back({"KeyAuthenticationLastCbcBlock",
                 {{"00 84 00 00 10", "4E 6F 77 20 69 73 20 74 71 CB 79 AA F1 3E 68 61 90 00", 500},
                  {"00 20 00 0E 08 3F A4 0E 8A 98 4D 48 15", "90 00", 500}},
                 [](Card& c) {
                     std::vector<uint8_t> key = Hex("01 23 45 67 89 AB CD EF");
                     return c.VerifyPin(0x80, key.data(), 8);
                 }, CKR_OK});
    // Lengths 0 and 256 both lie outside what the driver will ask for. The shared code is returned
    // only if the two calls agree, so a difference shows up as CKR_GENERAL_ERROR.
    t.push_back({"ChallengeOfZeroRefused", {},
                 [](Card& c) {
                     uint8_t b[1];
                     CK_RV a = c.GetChallenge(b, 0);
                     std::vector<uint8_t> big(256);
                     return a == c.GetChallenge(big.data(), 256) ? a : CKR_GENERAL_ERROR;
                 }, CKR_DEVICE_ERROR});
    // Four PIN bytes are filled with zeros to the ten (0A) that object 0E takes. The array holds
    // just four, so the padding cannot be read from the caller's buffer.
    t.push_back({"PinObject0E", {{"00 1E 02 0E 0A 31 32 33 34 00 00 00 00 00 00", "90 00", 500}},
                 [](Card& c) {
                     AccessConditions a;
                     std::unique_ptr<uint8_t[]> pin(new uint8_t[4]{'1', '2', '3', '4'});
                     return c.CreateFile(3, 0x000E, 0, nullptr, 0, &a, pin.get(), 4, nullptr, 0);
                 }, CKR_OK});
    // Object 01 takes 20 bytes (14), so a 24-byte value is cut to its first 20.
    t.push_back({"PinObject01", {{"00 1E 01 01 14 " + HexOf(Counting(20, 1)), "90 00"}},
                 [](Card& c) {
                     AccessConditions a;
                     std::vector<uint8_t> pin = Counting(24, 1);
                     return c.CreateFile(3, 0x0001, 0, nullptr, 0, &a, pin.data(), 24, nullptr, 0);
                 }, CKR_OK});
    // The delete command carries no file identifier and acts on the current file, so the select
    // has to come first.
    t.push_back({"DeleteSelectsThenDeletesCurrent",
                 {{"80 A4 00 00 02 44 01", "90 00", 300}, {"80 E4 00 00", "90 00", 500}},
                 [](Card& c) { return c.DeleteFileById(0x4401, 0, nullptr, 0); }, CKR_OK});
    // The leading 3F00 is dropped, the parent 5015 is selected by path, and the last identifier
    // then goes through the same select and delete as a deletion by identifier.
    t.push_back({"DeleteByPath",
                 {{"80 A4 08 00 02 50 15", "90 00"}, {"80 A4 00 00 02 44 01", "90 00"}, {"80 E4 00 00", "90 00"}},
                 [](Card& c) {
                     std::vector<uint8_t> p = Hex("3F00 5015 4401");
                     return c.DeleteFileByPath(p.data(), 6, 0, nullptr, 0);
                 }, CKR_OK});
    // The 4B 01 in the environment comes from the path just selected, since ComputeRSA's arguments
    // do not name the file. The answer 61 04 means four bytes are waiting, and they are fetched
    // into the buffer that held the input.
    t.push_back({"SignatureNamesTheSelectedKey",
                 {{"80 A4 08 00 04 50 15 4B 01", "90 00"}, {"80 22 F3 00", "90 00", 3000},
                  {"80 22 41 B6 0A 80 01 00 81 02 4B 01 84 01 00", "90 00", 3000},
                  {"80 2A 9E 9A 04 01 02 03 04 04", "61 04", 3000}, {"80 C0 00 00 04", "0A 0B 0C 0D 90 00"}},
                 [](Card& c) {
                     std::vector<uint8_t> p = Hex("3F00 5015 4B01");
                     uint8_t d[4] = {1, 2, 3, 4};
                     CK_RV rv = c.ComputeRSAByPath(d, 4, p.data(), 6, 0, 0, nullptr, 0);
                     return rv ? rv : (d[0] == 0x0A ? CKR_OK : CKR_GENERAL_ERROR);
                 }, CKR_OK});
    // A refusal of the first environment command does not stop the second, but after the second is
    // refused no signature command may follow.
    t.push_back({"RefusedEnvironmentSignsNothing",
                 {{"80 22 F3 00", "6A 88"}, {"80 22 41 B6 0A *", "6A 88"}},
                 [](Card& c) {
                     uint8_t d[4] = {1, 2, 3, 4};
                     return c.ComputeRSA(d, 4, 0);
                 }, CKR_PIN_INCORRECT});
    // Input and output share one buffer, so a refused signature must leave the input bytes as they
    // were.
    t.push_back({"RefusedSignatureLeavesData",
                 {{"80 22 F3 00", "90 00"}, {"80 22 41 B6 0A *", "90 00"}, {"80 2A 9E 9A 04 *", "69 82"}},
                 [](Card& c) {
                     uint8_t d[4] = {1, 2, 3, 4};
                     CK_RV rv = c.ComputeRSA(d, 4, 0);
                     return d[0] == 1 && d[3] == 4 ? rv : CKR_GENERAL_ERROR;
                 }, CKR_PIN_INCORRECT});
    // The request holds 5 bytes of exponent and 3 for the 82 element, hence 08 inside and 0A
    // outside. The modulus in the answer, C1 to C4, is written back into the caller's key.
    t.push_back({"GenerateWithF4",
                 {{"00 46 00 00 0A 30 08 81 03 01 00 01 82 01 C0", "61 0A", 60000},
                  {"80 C0 00 00 0A", "30 08 02 04 C1 C2 C3 C4 02 00 90 00"}},
                 [](Card& c) {
                     CardKeySpec k = CrtKey();
                     CK_RV rv = c.GenerateKey(&k);
                     return rv ? rv : (k.modulus.length == 4 && k.modulus.bytes[0] == 0xC1 ? CKR_OK : CKR_GENERAL_ERROR);
                 }, CKR_OK});
    // Length byte 83 announces three more length bytes but only two follow, so the parser has to
    // stop at the end of the answer.
    t.push_back({"GenerateBadLengthForm",
                 {{"00 46 00 00 08 *", "61 04"}, {"80 C0 00 00 04", "30 83 00 00 90 00"}},
                 [](Card& c) {
                     CardKeySpec k = CrtKey();
                     k.publicExponent.length = 1;
                     k.publicExponent.bytes[0] = 0x03;
                     return c.GenerateKey(&k);
                 }, CKR_FUNCTION_FAILED});
    // The value equals 65537, yet the leading zero makes it four bytes long, and the length alone
    // gets it refused.
    t.push_back({"GenerateFourByteExponentRefused", {},
                 [](Card& c) {
                     CardKeySpec k = CrtKey();
                     k.publicExponent.length = 4;
                     std::memcpy(k.publicExponent.bytes, "\x00\x01\x00\x01", 4);
                     return c.GenerateKey(&k);
                 }, CKR_DATA_INVALID});
    // The requested size of 10 goes into the header as 00 20, and the three data bytes are
    // followed by 29 of FF so the write fills all 32.
    t.push_back({"CreateEfPaddedTo32",
                 {{"80 E0 00 00 0B 44 01 40 00 20 00 01 00 00 20 01", "90 00", 3000},
                  {"80 D6 00 00 20 01 02 03 " + HexOf(std::vector<uint8_t>(29, 0xFF)), "90 00"}},
                 [](Card& c) {
                     AccessConditions a;
                     a[AccessConditions::Read] = 6;
                     a[AccessConditions::Update] = 3;
                     a[AccessConditions::Delete] = 6;
                     a[AccessConditions::Activate] = 6;
                     a[AccessConditions::Deactivate] = 6;
                     uint8_t d[3] = {1, 2, 3};
                     return c.CreateFile(1, 0x4401, 10, nullptr, 0, &a, d, 3, nullptr, 0);
                 }, CKR_OK});
    // Status 69 81 on creating a directory counts as success, so creating one that is already
    // there does no harm.
    t.push_back({"CreateExistingDfIgnored", {{"80 E0 00 00 10 50 15 20 *", "69 81"}},
                 [](Card& c) {
                     AccessConditions a;
                     std::vector<uint8_t> name = Hex("A0 00 00 00 63");
                     return c.CreateFile(2, 0x5015, 0, name.data(), 5, &a, nullptr, 0, nullptr, 0);
                 }, CKR_OK});
    // A type 1 key with a 128-byte modulus is turned down before any file is created on the card.
    t.push_back({"KeyOf1024BitsType1Refused", {},
                 [](Card& c) {
                     CardKeySpec k;
                     k.keyType = 1;
                     k.modulus.length = k.privateExponent.length = 128;
                     std::memset(k.modulus.bytes, 0xC0, 128);
                     std::memset(k.privateExponent.bytes, 0x40, 128);
                     AccessConditions a;
                     return c.CreateFile(4, 0x0012, 0, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&k), sizeof(k),
                                         nullptr, 0);
                 }, CKR_DEVICE_ERROR});
    // The size is checked ahead of the file creation, so a 2048-bit request leaves nothing behind
    // on the card.
    t.push_back({"OnCardGenerationNeeds1024Bits", {},
                 [](Card& c) {
                     CardKeySpec k = CrtKey();
                     k.generateOnCard = 1;
                     k.modulusBits = 2048;
                     AccessConditions a;
                     return c.CreateFile(4, 0x0012, 0, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&k), sizeof(k),
                                         nullptr, 0);
                 }, CKR_FUNCTION_NOT_SUPPORTED});
    return t;
}

class Miotec : public ::testing::TestWithParam<DriverCase<Card>> {};

TEST_P(Miotec, Plays) { PlayCase(GetParam(), Make); }

// Case names become test names, so they have to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Transcripts, Miotec, ::testing::ValuesIn(Cases()),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(MiotecDriver, KeyBody)
{
    ScriptedReader reader;
    Card card(&reader);
    CardKeySpec k = CrtKey();
    std::vector<uint8_t> out(4096);
    uint32_t len = 4096;
    ASSERT_EQ(card.FormatKey(&k, out.data(), &len), CKR_OK);
    // The exponent takes 5 bytes and each prime 2 + 65, so the content is 5 + 134 = 139 (8B), and
    // three header bytes make 142.
    EXPECT_EQ(len, 142u);
    EXPECT_EQ(ToHex(out.data(), 16), "30 81 8B 81 03 01 00 01 83 41 00 80 80 80 80 80");
    // The first prime's value starts at offset 10 with its 00 and runs for 65 bytes, so the next
    // tag sits at 75.
    EXPECT_EQ(out[11 + 64], 0x84);
    // A first byte of 05 takes no 00 in front, one of 10 does.
    CardKeySpec plain;
    plain.keyType = 1;
    plain.modulus.length = 2;
    std::memcpy(plain.modulus.bytes, "\x05\x01", 2);
    plain.privateExponent.length = 2;
    std::memcpy(plain.privateExponent.bytes, "\x10\x01", 2);
    // The length is the capacity going in and the size coming out, so it is set again before each
    // call.
    len = 4096;
    ASSERT_EQ(card.FormatKey(&plain, out.data(), &len), CKR_OK);
    EXPECT_EQ(ToHex(out.data(), len), "30 81 09 80 02 05 01 82 03 00 10 01");
    // The body needs 12 bytes, yet a capacity of 4095 is refused: the check is against a fixed
    // minimum, not the real size.
    len = 4095;
    EXPECT_EQ(card.FormatKey(&plain, out.data(), &len), CKR_DEVICE_ERROR);
    plain.keyType = 3;
    len = 4096;
    // A key type without a body is no error here; it succeeds with length zero.
    EXPECT_EQ(card.FormatKey(&plain, out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 0u);
}

TEST(MiotecDriver, HeadersAndAccessNibbles)
{
    ScriptedReader reader;
    Card card(&reader);
    const struct { uint32_t type; uint8_t nibble; } table[] = {{6, 0x0}, {0, 0xF}, {3, 0x1}, {4, 0x2}, {2, 0xE}, {1, 0x0}};
    for (const auto& row : table) EXPECT_EQ(card.TranslateAccess(row.type), row.nibble) << row.type;
    AccessConditions a;
    for (uint32_t i = 0; i < AccessConditions::Count; ++i) a[i] = 6;
    a[AccessConditions::Compute] = 3;
    a[AccessConditions::Delete] = 0;
    a[AccessConditions::Update] = 4;
    uint8_t h[64];
    uint32_t len = sizeof(h);
    ASSERT_EQ(card.FormatHeader(4, 0x0012, 0x00A0, nullptr, 0, &a, h, &len), CKR_OK);
    // Identifier, type byte 44 and size 00 A0 come first. In the access bytes, the 2 of F2 is
    // Update (4 gives 2) and the 1 of 1F is Compute (3 gives 1).
    EXPECT_EQ(ToHex(h, len), "00 12 44 00 A0 FF F2 1F 00 00 01");
    std::vector<uint8_t> name = Hex("A0 00 00 00 63");
    a[AccessConditions::WriteOrCreate] = 3;
    len = sizeof(h);
    ASSERT_EQ(card.FormatHeader(2, 0x5015, 0, name.data(), 5, &a, h, &len), CKR_OK);
    // A directory header has the same eleven fixed bytes, with the size left at zero and the five
    // name bytes appended.
    EXPECT_EQ(ToHex(h, len), "50 15 20 00 00 F1 F2 2F FF 00 01 A0 00 00 00 63");
    len = sizeof(h);
    // PIN objects have no file header; CreateFile makes them with the 1E command instead.
    EXPECT_EQ(card.FormatHeader(3, 0x0001, 0, nullptr, 0, &a, h, &len), CKR_DEVICE_ERROR);
}

// Works from the same table as Plays, so a case added to Cases() is used by both.
TEST(MiotecDriver, HostileAnswers) { PlayHostile(Cases(), Make); }

} // namespace
