// The SetCos 4.4.1 driver against scripted cards: PIN tries per reference, the
// selection file id by file id with FCP, MSE/PSO signing and deciphering, the
// FCP templates of DF, EF, PIN and key files, on-card generation, the status
// table, the ATR rule, and hostile answers.
#include "tests/server/cards/DriverCases.h"

#include <cstring>

#include "server/cards/CardSetCos44.h"

using namespace cardtest;

namespace {

using Card = CCardSetCos441;

Card* Make(CReader* r) { return new Card(r); }

// Puts a space in front of each byte, so the result can be joined straight onto hex text: Zeros(2)
// gives " 00 00", and Zeros(0) adds nothing.
std::string Zeros(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += " 00";
    return s;
}

// What a case's operation produced, for its check.
std::vector<uint8_t> g_result;

// Builds the block handed to the RSA operation: 00, the type byte, then 5A filler. The type is
// what steers the driver: type 1 leads to the signature commands and type 2 to the decipher
// commands in the cases below. n must be at least 2, because both header bytes are written
// unchecked.
std::vector<uint8_t> Block(uint8_t type, size_t n = 128)
{
    std::vector<uint8_t> b(n, 0x5A);
    b[0] = 0x00;
    b[1] = type;
    return b;
}

// Sets the Compute and Delete conditions and leaves the other slots at the defaults of
// AccessConditions. The Compute value decides whether the key file's template carries a PIN
// reference after each operation.
AccessConditions KeyAccess(uint32_t use)
{
    AccessConditions a;
    a[AccessConditions::Compute] = use;
    a[AccessConditions::Delete] = AccessConditions::Always;
    return a;
}

// Builds the whole table anew on each call. An empty step list means that the driver must reach
// its result without sending a command. A trailing * in a command leaves the remaining bytes open.
std::vector<DriverCase<Card>> Cases()
{
    std::vector<DriverCase<Card>> t;
    // The low digit of 63 C1 is the number of tries left, so the driver must store 1 under
    // reference 1 while it reports the wrong PIN.
    t.push_back({"VerifyRecordsTries",
                 {{"00 20 00 01 04 31 32 33 34", "63 C1", 500}},
                 [](Card& c) { return c.VerifyPin(1, reinterpret_cast<const uint8_t*>("1234"), 4); },
                 CKR_PIN_INCORRECT, [](Card& c, ScriptedReader&) { EXPECT_EQ(c.GetPinTries(1), 1); }});
    // The reference goes out unchanged as P2, here 81. After 69 83 the count reads 3 and not 0,
    // which is also what SevenPinReferences gets for a reference without an entry, so a locked PIN
    // has to be recognised by the return code.
    t.push_back({"BlockedPinLeavesTheTable",
                 {{"00 20 00 81 04 31 32 33 34", "69 83", 500}},
                 [](Card& c) { return c.VerifyPin(0x81, reinterpret_cast<const uint8_t*>("1234"), 4); },
                 CKR_PIN_LOCKED, [](Card& c, ScriptedReader&) { EXPECT_EQ(c.GetPinTries(0x81), 3); }});
    // Both PINs travel in one data field without a separator, so the length is 4 + 4 = 8. CHANGE
    // takes the old PIN first and then the new one.
    t.push_back({"ChangeAndUnblock",
                 {{"00 24 00 01 08 31 32 33 34 35 36 37 38", "90 00", 500},
                  {"00 2C 00 01 08 39 39 39 39 31 31 31 31", "90 00", 500}},
                 [](Card& c) {
                     CK_RV rv = c.ChangePin(1, reinterpret_cast<const uint8_t*>("1234"), 4,
                                            reinterpret_cast<const uint8_t*>("5678"), 4);
                     if (rv != CKR_OK) return rv;
                     // new PIN "1111", unblocking PIN "9999": the unblocking PIN goes first
                     return c.UnblockPin(1, reinterpret_cast<const uint8_t*>("1111"), 4,
                                         reinterpret_cast<const uint8_t*>("9999"), 4);
                 },
                 CKR_OK});
    // Each pair of path bytes becomes its own SELECT. The second answer, 61 08, carries no data,
    // so the driver has to fetch the eight bytes with GET RESPONSE before it can read the size:
    // tag 81, length 2, value 01 00, which is 0x100.
    t.push_back({"FourBytePathSelectsTwice",
                 {{"00 A4 00 00 02 3F 00", "6F 06 81 02 01 00 82 01 90 00", 500},
                  {"00 A4 00 00 02 50 15", "61 08", 500},
                  {"00 C0 00 00 08", "6F 06 81 02 01 00 82 01 90 00", 1000}},
                 [](Card& c) {
                     uint8_t path[] = {0x3F, 0x00, 0x50, 0x15}, fcp[64];
                     uint32_t n = sizeof fcp;
                     return c.SelectPath(path, 4, fcp, &n);
                 },
                 CKR_OK, [](Card& c, ScriptedReader&) { EXPECT_EQ(c.GetFileSize(), 0x100u); }});
    // A null path is acceptable when its length is zero, and it counts as success.
    t.push_back({"EmptyPathSendsNothing", {},
                 [](Card& c) {
                     uint8_t fcp[8];
                     uint32_t n = sizeof fcp;
                     return c.SelectPath(nullptr, 0, fcp, &n);
                 },
                 CKR_OK});
    // Tag 81 announces five bytes, but just 01 00 stand before the status word. The status is 90
    // 00, so the error has to come from parsing the template.
    t.push_back({"FcpTagPastTheData",
                 {{"00 A4 00 00 02 3F 00", "6F 06 81 05 01 00 90 00", 500}},
                 [](Card& c) {
                     uint8_t path[] = {0x3F, 0x00}, fcp[64];
                     uint32_t n = sizeof fcp;
                     return c.SelectPath(path, 2, fcp, &n);
                 },
                 CKR_DEVICE_ERROR});
    // The path is selected level by level, and its last id, 4B 01, then returns as the key file
    // reference in tag 81 of the MSE data. That data is 3 bytes for tag 80 plus 4 for tag 81,
    // hence length 07. The full 128-byte block is signed, and 61 80 makes the driver fetch the 128
    // result bytes.
    t.push_back({"SignatureThroughMseAndPso",
                 {{"00 A4 00 00 02 3F 00", "90 00", 500},
                  {"00 A4 00 00 02 50 15", "90 00", 500},
                  {"00 A4 00 00 02 4B 01", "90 00", 500},
                  {"00 22 41 B6 07 80 01 00 81 02 4B 01", "90 00", 1000},
                  {"00 2A 9E 9A 80 " + HexOf(Block(1)), "61 80", 1000},
                  {"00 C0 00 00 80", HexOf(Counting(128)) + " 90 00", 1000}},
                 [](Card& c) {
                     std::vector<uint8_t> b = Block(1);
                     uint8_t path[] = {0x3F, 0x00, 0x50, 0x15, 0x4B, 0x01};
                     CK_RV rv = c.ComputeRSAByPath(b.data(), 128, path, 6, 0, 1, nullptr, 0);
                     // The signature replaces the input in the caller's buffer. The check is a
                     // separate lambda without captures, so the bytes reach it through the global.
                     g_result = b;
                     return rv;
                 },
                 CKR_OK, [](Card&, ScriptedReader&) { EXPECT_EQ(g_result, Counting(128)); }});
    // The MSE template changes from B6 to B8, and a 00 byte goes before the block, making the
    // length 1 + 128 = 0x81. The scripted answer holds no plaintext, so this case pins down the
    // commands and the return code, not the buffer.
    t.push_back({"DecipherPrefixesAZero",
                 {{"00 A4 00 00 02 3F 00", "90 00", 500},
                  {"00 A4 00 00 02 4B 01", "90 00", 500},
                  {"00 22 41 B8 07 80 01 00 81 02 4B 01", "90 00", 1000},
                  {"00 2A 80 86 81 00 " + HexOf(Block(2)), "90 00", 1000}},
                 [](Card& c) {
                     std::vector<uint8_t> b = Block(2);
                     uint8_t path[] = {0x3F, 0x00, 0x4B, 0x01};
                     return c.ComputeRSAByPath(b.data(), 128, path, 4, 0, 1, nullptr, 0);
                 },
                 CKR_OK});
    // The refusal comes after both SELECTs and before the MSE. A 256-byte block would not fit the
    // one-byte length field of these commands, whose largest value is 255.
    t.push_back({"KeyOf2048BitsIsRefused",
                 {{"00 A4 00 00 02 3F 00", "90 00", 500}, {"00 A4 00 00 02 4B 01", "90 00", 500}},
                 [](Card& c) {
                     std::vector<uint8_t> b = Block(1, 256);
                     uint8_t path[] = {0x3F, 0x00, 0x4B, 0x01};
                     return c.ComputeRSAByPath(b.data(), 256, path, 4, 0, 1, nullptr, 0);
                 },
                 CKR_DEVICE_ERROR});
    // Creating a DF also creates a PIN file, with id 10 01. Its descriptor gives records of 0x1C =
    // 28 bytes and seven of them, and 28 * 7 = 196 = 0xC4 is the size in its tag 81. The DF is
    // activated last, after a fresh selection from the MF, because the PIN file was created in
    // between.
    t.push_back({"DfWithItsPinFile",
                 {{"00 E0 00 00 1F 6F 1D 81 02 00 CA 82 01 38 83 02 50 15 86 03 02 06 01 8A 01 01"
                   " A5 08 C1 01 81 C2 03 82 83 84",
                   "90 00", 1000},
                  {"00 E0 00 00 19 6F 17 81 02 00 C4 82 05 0A 41 00 1C 07 83 02 10 01 86 03 22 02 21 8A 01 07",
                   "90 00", 50000},
                  {"00 A4 00 00 02 3F 00", "90 00", 500},
                  {"00 A4 00 00 02 50 15", "90 00", 500},
                  {"00 44 00 00", "90 00", 1000}},
                 [](Card& c) {
                     AccessConditions a;
                     a[AccessConditions::WriteOrCreate] = AccessConditions::FirstPin;
                     const uint8_t mf[] = {0x3F, 0x00};
                     // The closing SELECTs are built from this path plus the new id: 3F 00, then
                     // 50 15.
                     c.SetCurrentDF(mf, 2);
                     return c.CreateFile(2, 0x5015, 100, nullptr, 0, &a, nullptr, 0, nullptr, 0);
                 },
                 CKR_OK});
    // The content is written straight after creation, while the file is still in the creation
    // state given by 8A 01 01, and activation with 44 follows. Reversing the two would put the
    // write under the update condition, which here asks for the first PIN. The size stays the
    // requested 100 = 0x64, although three bytes are written.
    t.push_back({"EfWithItsContent",
                 {{"00 E0 00 00 17 6F 15 81 02 00 64 82 01 01 83 02 44 01 86 05 01 01 02 06 01 8A 01 01",
                   "90 00", 1000},
                  {"00 D6 00 00 03 AA BB CC", "90 00", 0},
                  {"00 44 00 00", "90 00", 1000}},
                 [](Card& c) {
                     AccessConditions a;
                     a[AccessConditions::Read] = AccessConditions::Always;
                     a[AccessConditions::Update] = AccessConditions::FirstPin;
                     a[AccessConditions::Compute] = AccessConditions::Never;
                     a[AccessConditions::Delete] = AccessConditions::Never;
                     uint8_t data[] = {0xAA, 0xBB, 0xCC};
                     return c.CreateFile(1, 0x4401, 100, nullptr, 0, &a, data, 3, nullptr, 0);
                 },
                 CKR_OK});
    // The caller passes size 0 and the driver works it out: 0x1FD = 509, the sum checked in
    // TemplatesAndSizes. The generation data holds 04 00 for 1024 bits and 00 18 for the 24 bits
    // of the exponent 01 00 01. The card answers the public key request with 6C 82, so it is
    // repeated for 0x82 = 130 bytes: the prefix 81 80 and a modulus of 128 bytes.
    t.push_back({"KeyFileGeneratedOnTheCard",
                 {{"00 E0 00 00 20 6F 1E 81 02 01 FD 82 01 11 83 02 4B 01 86 0E 01 41 85 31 2A 9E 9A 01"
                   " 85 31 2A 80 86 01 8A 01 01",
                   "90 00", 1000},
                  {"00 DA 01 03 18 01 C2" + Zeros(17) + " 4B 01 00 00 00", "90 00", 1000},
                  {"00 46 00 00 09 92 00 04 00 00 18 01 00 01", "90 00", 1000},
                  {"00 CA 01 01 FF", "6C 82", 1000},
                  {"00 CA 01 01 82", "81 80 " + HexOf(Counting(128, 0x80)) + " 90 00", 1000},
                  {"00 44 00 00", "90 00", 1000}},
                 [](Card& c) {
                     CardKeySpec key;
                     key.modulusBits = 1024;
                     key.generateOnCard = 1;
                     // Byte 1 of the exponent is not set here. The transcript's 01 00 01 depends
                     // on CardKeySpec starting out zeroed.
                     key.publicExponent.length = 3;
                     key.publicExponent.bytes[0] = 0x01;
                     key.publicExponent.bytes[2] = 0x01;
                     AccessConditions a = KeyAccess(AccessConditions::FirstPin);
                     // For file type 4 the content pointer is read as a CardKeySpec and not as raw
                     // bytes. It also serves as output, since the generated modulus is stored in
                     // the same structure.
                     CK_RV rv = c.CreateFile(4, 0x4B01, 0, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&key),
                                             sizeof key, nullptr, 0);
                     g_result.assign(key.modulus.bytes, key.modulus.bytes + key.modulus.length);
                     return rv;
                 },
                 CKR_OK, [](Card&, ScriptedReader&) { EXPECT_EQ(g_result, Counting(128, 0x80)); }});
    // The answer has one byte before its status, too short for the two-byte prefix in front of the
    // modulus. The driver must stop there, and no activation follows.
    t.push_back({"GeneratedKeyAnswerUnderTwoBytes",
                 {{"00 E0 00 00 *", "90 00", 1000},
                  {"00 DA 01 03 *", "90 00", 1000},
                  {"00 46 00 00 *", "90 00", 1000},
                  {"00 CA 01 01 FF", "81 90 00", 1000}},
                 [](Card& c) {
                     CardKeySpec key;
                     key.modulusBits = 512;
                     key.generateOnCard = 1;
                     key.publicExponent.length = 1;
                     key.publicExponent.bytes[0] = 3;
                     AccessConditions a = KeyAccess(AccessConditions::Always);
                     return c.CreateFile(4, 0x4B01, 0, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&key), sizeof key,
                                         nullptr, 0);
                 },
                 CKR_DEVICE_ERROR});
    // Without generateOnCard the call is an import. It is turned down after CREATE FILE has
    // already gone out, so the command appears in the script.
    t.push_back({"KeyImportIsNotSupported",
                 {{"00 E0 00 00 *", "90 00", 1000}},
                 [](Card& c) {
                     CardKeySpec key;
                     key.modulusBits = 1024;
                     AccessConditions a = KeyAccess(AccessConditions::FirstPin);
                     return c.CreateFile(4, 0x4B01, 600, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&key), sizeof key,
                                         nullptr, 0);
                 },
                 CKR_FUNCTION_NOT_SUPPORTED});
    // The key size is tested before anything is sent, unlike the import case above, so a 2048-bit
    // request leaves no file on the card.
    t.push_back({"KeySizesOutsideTheCard", {},
                 [](Card& c) {
                     CardKeySpec key;
                     key.modulusBits = 2048;
                     AccessConditions a;
                     return c.CreateFile(4, 0x4B01, 0, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&key), sizeof key,
                                         nullptr, 0);
                 },
                 CKR_FUNCTION_NOT_SUPPORTED});
    // A DF name may have at most 16 bytes, and 17 is the first length that must be rejected.
    t.push_back({"DfNameOver16", {},
                 [](Card& c) {
                     uint8_t name[17] = {};
                     AccessConditions a;
                     return c.CreateFile(2, 0x5015, 10, name, 17, &a, nullptr, 0, nullptr, 0);
                 },
                 CKR_ARGUMENTS_BAD});
    // The access conditions may be null here because a ready-made header is supplied. Its 65 bytes
    // are one more than the driver accepts.
    t.push_back({"HeaderOver64", {},
                 [](Card& c) {
                     uint8_t header[65] = {};
                     return c.CreateFile(1, 0x4401, 10, nullptr, 0, nullptr, nullptr, 0, header, 65);
                 },
                 CKR_HOST_MEMORY});
    // Reference 0x80 turns VerifyPin into a challenge and response with the given bytes as the
    // key, whereas 0x81 above remains a plain VERIFY. The cryptogram is left open by the *, so its
    // value is not tested here.
    t.push_back({"ExternalAuthentication",
                 {{"00 84 00 00 08", "01 02 03 04 05 06 07 08 90 00", 0}, {"00 82 00 01 08 *", "90 00", 500}},
                 [](Card& c) {
                     const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
                     return c.VerifyPin(0x80, key, 8);
                 },
                 CKR_OK});
    return t;
}

TEST(SetCos441, Transcripts)
{
    for (const auto& t : Cases()) PlayCase(t, Make);
}

TEST(SetCos441, HostileAnswers) { PlayHostile(Cases(), Make); }

// Each reference gets its own number as count, so a mix-up between entries would show. Six
// references fill the table, and the seventh reads as the default 3 instead of 7.
TEST(SetCos441, SevenPinReferences)
{
    ScriptedReader reader(std::vector<Step>{});
    Card c(&reader);
    for (uint8_t ref = 1; ref <= 7; ++ref) c.SetPinTries(ref, ref);
    EXPECT_EQ(c.GetPinTries(6), 6);
    EXPECT_EQ(c.GetPinTries(7), 3);  // no room: not remembered
    // A full table still accepts new counts for references it already holds, and a stored 0 must
    // not be mistaken for a missing entry.
    c.SetPinTries(2, 0);
    EXPECT_EQ(c.GetPinTries(2), 0);
}

// 63 C2 and 69 82 both end as a wrong PIN, so callers cannot tell them apart by the return code.
// 69 81 maps to the driver's own kFileExists, which lets file creation treat an existing file
// separately.
TEST(SetCos441, StatusTable)
{
    ScriptedReader reader(std::vector<Step>{});
    Card c(&reader);
    const struct {
        uint16_t sw;
        CK_RV rv;
    } table[] = {{0x9000, CKR_OK},          {0x6983, CKR_PIN_LOCKED},    {0x6A82, CKR_DEVICE_ERROR},
                 {0x63C2, CKR_PIN_INCORRECT}, {0x6982, CKR_PIN_INCORRECT}, {0x6981, CCardISO::kFileExists},
                 {0x6A84, CKR_DEVICE_MEMORY}};
    for (const auto& row : table) EXPECT_EQ(c.TranslateStatus(row.sw), row.rv) << std::hex << row.sw;
}

TEST(SetCos441, TemplatesAndSizes)
{
    AccessConditions a = KeyAccess(AccessConditions::Always);
    uint8_t out[64];
    uint32_t n = sizeof out;
    ASSERT_EQ(CCardSetCos44::KeyFileTemplate(0x4B01, 0x100, a, 0, out, &n), CKR_OK);
    std::string hex;
    // ToHex puts spaces between the bytes. They are dropped so that one search string can span
    // several bytes.
    for (char ch : ToHex(out, n))
        if (ch != ' ') hex += ch;
    // With Always, no PIN reference follows an operation, so the signature and decipher rules lie
    // directly side by side. With FirstPin, as in KeyFileGeneratedOnTheCard, a 01 comes after
    // each.
    EXPECT_NE(hex.find("85312A9E9A85312A8086"), std::string::npos) << hex;
    // Signature only: no decipher rule.
    n = sizeof out;
    ASSERT_EQ(CCardSetCos44::KeyFileTemplate(0x4B01, 0x100, a, 0x40, out, &n), CKR_OK);
    std::string hex2;
    for (char ch : ToHex(out, n))
        if (ch != ' ') hex2 += ch;
    EXPECT_EQ(hex2.find("2A8086"), std::string::npos);
    // For 1024 bits and a three-byte exponent this is 192 + 128 + 3 + 128 + 58 = 509, the 01 FD in
    // the generated key's CREATE FILE.
    EXPECT_EQ(CCardSetCos44::KeyFileSize(1024, 3), 48u * 4 + 32 * 4 + 3 + 128 + 58);
}

TEST(SetCos441, Identity)
{
    ScriptedReader reader(std::vector<Step>{});
    Card c(&reader);
    EXPECT_EQ(c.GetCardType(), static_cast<uint32_t>(CardTypeSetCos441));
    EXPECT_STREQ(c.ManufacturerText(), "Setec");
    // The comparison is case-sensitive: this driver says Setcos, while the 3.x driver says SetCos.
    EXPECT_STREQ(c.ModelText(), "Setcos");
    EXPECT_EQ(c.ClassByte(), 0x00);
    uint16_t version = 0;
    ASSERT_EQ(c.GetVersion(&version), CKR_OK);
    EXPECT_EQ(version, (41u << 8) | 4u);  // minor, major
}

} // namespace
