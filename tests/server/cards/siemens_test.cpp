// The CardOS driver against scripted cards: challenge and external
// authentication, PINs, selection and the FCI rules, signing with MSE/PSO
// (also as a command chain and with GET RESPONSE), EF, DF, PIN and key
// creation (import, generation with its read-back, the public-key file,
// secret keys), the status and access tables, and what must never reach the
// card or the trace.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "common/Trace.h"
#include "server/cards/CardSiemens.h"
#include "tests/server/cards/DriverCases.h"
#include "tests/support/ScriptedReader.h"
#include "tests/support/TestSupport.h"

using cardtest::Counting;
using cardtest::Hex;
using cardtest::HexOf;
using cardtest::Rep;
using cardtest::ScriptedReader;
using cardtest::Step;
using cardtest::TraceCapture;

namespace {

// Opens the two fields a SELECT may change, so a case can plant a value first and then see whether
// the driver replaced it or left it alone.
class TestSiemens : public CCardSiemens {
public:
    explicit TestSiemens(CReader* reader, std::uint32_t type = CardTypeSiemens) : CCardSiemens(reader, type) {}
    using CCardSiemens::m_recordLength;
    using CCardSiemens::m_selectedFileSize;
};

// Access rules as the profiles give them: read always, update PIN 1, compute PIN 2,
// delete PIN 2, activate always, deactivate never, entry 8 PIN 1.
AccessConditions Rules()
{
    // Entries 3 and 5 keep their constructed value. The rules reach the card translated and not in
    // index order: entries 2 and 4 both name the second PIN, yet the nine bytes of efRules hold a
    // single 02.
    AccessConditions a;
    a[0] = AccessConditions::Always;
    a[1] = AccessConditions::FirstPin;
    a[2] = AccessConditions::SecondPin;
    a[4] = AccessConditions::SecondPin;
    a[6] = AccessConditions::Always;
    a[7] = AccessConditions::Never;
    a[8] = AccessConditions::FirstPin;
    return a;
}

// The import variant fills the modulus with 80 to FF and the private exponent with 00 to 7F, so a
// script shows at once which half went into which object. The generating variant leaves both
// unset, because the driver fills in the public part from the card.
CardKeySpec Key1024(bool generate)
{
    CardKeySpec k;
    k.keyClass = 0;
    k.keyType = 1;
    k.generateOnCard = generate ? 1 : 0;
    k.modulusBits = 1024;
    k.keyReference = 0x0012;
    k.publicKeyFid = 0x1012;
    if (!generate) {
        k.modulus.length = 128;
        for (int i = 0; i < 128; ++i) k.modulus.bytes[i] = static_cast<uint8_t>(0x80 + i);
        k.privateExponent.length = 128;
        for (int i = 0; i < 128; ++i) k.privateExponent.bytes[i] = static_cast<uint8_t>(i);
    }
    return k;
}

// Goes out last, after both key objects exist, for imports as well as for generation. The key's
// id, 12, appears in it twice, so it belongs to keys created as 0x0012.
const std::string kSe = "00 DA 01 6D 0F 83 01 01 86 02 00 00 8F 06 FF 12 FF 12 00 FF";
const std::string kAid = "A0 00 00 00 63 50 4B 43 53 2D 31 35";

using Transcript = cardtest::Transcript<TestSiemens>;

// Without fci both pointers are null, and the driver then sends P2 as 0C instead of 00, asking the
// card for no file information.
CK_RV Select(TestSiemens& c, const char* hex, bool fci = true)
{
    std::vector<uint8_t> p = Hex(hex);
    uint8_t buffer[64];
    uint32_t len = sizeof(buffer);
    return c.SelectPath(p.data(), static_cast<uint32_t>(p.size()), fci ? buffer : nullptr, fci ? &len : nullptr);
}

// The length comes from strlen, so the PIN goes out exactly as written, without padding; a PIN
// containing a zero byte cannot be passed this way.
CK_RV Verify(TestSiemens& c, uint8_t ref, const char* pin)
{
    return c.VerifyPin(ref, reinterpret_cast<const uint8_t*>(pin), static_cast<uint32_t>(std::strlen(pin)));
}

// A row is a name, the expected commands with their answers, the call and its expected result.
// Checks inside a call cover what the return value cannot show. An empty script states that a
// refusal must come before any command.
std::vector<Transcript> Transcripts()
{
    std::vector<Transcript> t;
    // Challenges and external authentication.
    t.push_back({"ChallengeOf248", {{"00 84 00 00 F8", Rep(248, "5A") + "90 00", 500}},
                 [](TestSiemens& c) {
                     std::vector<uint8_t> b(248);
                     CK_RV rv = c.GetChallenge(b.data(), 248);
                     // Looks at the last byte to prove that the whole answer was copied, not just
                     // its beginning.
                     EXPECT_EQ(b[247], 0x5A);
                     return rv;
                 }, CKR_OK});
    // 248 is the largest request the driver sends; one byte more is refused locally.
    t.push_back({"ChallengeOf249SendsNothing", {},
                 [](TestSiemens& c) {
                     std::vector<uint8_t> b(249);
                     return c.GetChallenge(b.data(), 249);
                 }, CKR_DEVICE_ERROR});
    // Reference 0x80 means a key, not a PIN: the driver gets an 8-byte challenge and answers with
    // its DES encryption under the given key.
    t.push_back({"Reference80IsExternalAuthentication",
                 {{"00 84 00 00 08", "4E 6F 77 20 69 73 20 74 90 00", 500},
                  {"00 82 00 11 08 3F A4 0E 8A 98 4D 48 15", "90 00", 2000}},
                 [](TestSiemens& c) {
                     std::vector<uint8_t> key = Hex("0123456789ABCDEF");
                     return c.VerifyPin(0x80, key.data(), 8);
                 }, CKR_OK});
    // A rejected key yields the general device error and not CKR_PIN_INCORRECT, so a caller cannot
    // treat it as a mistyped PIN.
    t.push_back({"ExternalAuthenticationRefused",
                 {{"00 84 00 00 08", "4E 6F 77 20 69 73 20 74 90 00"}, {"00 82 00 11 08 *", "69 82"}},
                 [](TestSiemens& c) {
                     std::vector<uint8_t> key = Hex("0123456789ABCDEF");
                     return c.VerifyPin(0x80, key.data(), 8);
                 }, CKR_DEVICE_ERROR});
    // PINs: the card's rules, and no tries learnt.
    t.push_back({"VerifyWrongPinKeepsTries", {{"00 20 00 81 06 31 32 33 34 35 36", "63 C2", 500}},
                 [](TestSiemens& c) {
                     CK_RV rv = Verify(c, 0x81, "123456");
                     // The card's C2 says two tries are left, but the driver does not store it. It
                     // still reports 3 and sends no command to find out, as the one-step script
                     // shows.
                     EXPECT_EQ(c.GetPinTries(1), 3);
                     return rv;
                 }, CKR_PIN_INCORRECT});
    t.push_back({"VerifyBlocked", {{"00 20 00 81 04 31 32 33 34", "69 83"}},
                 [](TestSiemens& c) { return Verify(c, 0x81, "1234"); }, CKR_PIN_LOCKED});
    t.push_back({"ChangePinSendsOldThenNew", {{"00 24 00 81 08 31 32 33 34 35 36 37 38", "90 00", 500}},
                 [](TestSiemens& c) {
                     const uint8_t o[4] = {'1', '2', '3', '4'}, n[4] = {'5', '6', '7', '8'};
                     return c.ChangePin(0x81, o, 4, n, 4);
                 }, CKR_OK});
    // The argument order differs from the wire order: the call takes the new PIN before the PUK,
    // the card gets the PUK first. The 0A is 6 + 4 bytes; swapping the two would present the new
    // PIN as the PUK.
    t.push_back({"UnblockSendsPukThenNewPin", {{"00 2C 00 81 0A 41 42 43 44 45 46 31 32 33 34", "90 00", 1000}},
                 [](TestSiemens& c) {
                     const uint8_t puk[6] = {'A', 'B', 'C', 'D', 'E', 'F'}, n[4] = {'1', '2', '3', '4'};
                     return c.UnblockPin(0x81, n, 4, puk, 6);
                 }, CKR_OK});
    // Selection.
    t.push_back({"SelectApplicationWithoutAnswer", {{"00 A4 04 0C 0C " + kAid, "90 00", 500}},
                 [](TestSiemens& c) {
                     std::vector<uint8_t> aid = Hex(kAid);
                     CK_RV rv = c.SelectApplication(aid.data(), static_cast<uint32_t>(aid.size()));
                     // Selection by name gives the driver no file ids to record, so the remembered
                     // path must be empty afterwards.
                     EXPECT_EQ(c.SelectedPath().Length(), 0u);
                     return rv;
                 }, CKR_OK});
    // The MF on its own is sent by its id with P1 00, unlike longer paths, where 3F00 is dropped.
    // The first call asks for file information, and an answer without any is accepted.
    t.push_back({"SelectMfAlone", {{"00 A4 00 00 02 3F 00", "90 00", 1000}, {"00 A4 00 0C 02 3F 00", "90 00"}},
                 [](TestSiemens& c) {
                     EXPECT_EQ(Select(c, "3F00"), CKR_OK);
                     return Select(c, "3F00", false);
                 }, CKR_OK});
    // A path starting with 3F00 goes out without it and with P1 08; one without it is relative to
    // the current DF and uses P1 09. The size comes from 81 02 01 2C, so 0x012C = 300.
    t.push_back({"SelectFromTheMfAndFromTheCurrentDf",
                 {{"00 A4 08 00 02 50 15 00", "6F 0E 81 02 01 2C 82 03 01 21 00 83 02 50 31 90 00"},
                  {"00 A4 09 0C 02 44 01", "90 00"}},
                 [](TestSiemens& c) {
                     // Planted so that the later check proves the SELECT cleared it; otherwise a
                     // record length could carry over from the file selected before.
                     c.m_recordLength = 7;
                     EXPECT_EQ(Select(c, "3F005015"), CKR_OK);
                     EXPECT_EQ(c.GetFileSize(), 300u);
                     EXPECT_EQ(c.m_recordLength, 0u);
                     return Select(c, "4401", false);
                 }, CKR_OK, 1});
    // Apart from its first byte this answer equals the one in the case above, so the 62 alone
    // causes the error.
    t.push_back({"FciNotBeginningWith6F", {{"00 A4 09 00 02 50 15", "62 0E 81 02 01 2C 82 03 01 21 00 83 02 50 31 90 00"}},
                 [](TestSiemens& c) { return Select(c, "5015"); }, CKR_GENERAL_ERROR});
    // This answer starts with 62 too, but at 10 bytes it is too short to be examined. The SELECT
    // therefore succeeds and the planted size of 77 survives, so a caller sees the old size.
    t.push_back({"ShortFciIsNotRead", {{"00 A4 09 00 02 50 15", "62 08 81 02 01 2C 82 01 01 00 90 00"}},
                 [](TestSiemens& c) {
                     c.m_selectedFileSize = 77;
                     CK_RV rv = Select(c, "5015");
                     EXPECT_EQ(c.GetFileSize(), 77u);
                     return rv;
                 }, CKR_OK});
    // Signing: MSE SET, PSO DECIPHER behind 00; a 2048-bit block goes as a chain.
    t.push_back({"SignWithPin",
                 {{"00 A4 08 0C 02 50 15", "90 00", 1000},
                  {"00 20 00 81 04 31 32 33 34", "90 00", 500},
                  {"00 22 01 B8 03 83 01 10", "90 00", 500},
                  {"00 2A 80 86 81 00 " + HexOf(Counting(128, 1)) + " 00", HexOf(Counting(128, 0x40)) + " 90 00", 3000}},
                 [](TestSiemens& c) {
                     // The order matters: the DF is selected, the PIN presented, the key chosen,
                     // then the block sent. Only the low byte of 0x8010 reaches the card, as 83 01
                     // 10. The block travels behind a 00, which makes 129 bytes, the 81 in the
                     // command.
                     std::vector<uint8_t> path = Hex("3F005015"), data = Counting(128, 1);
                     const uint8_t pin[4] = {'1', '2', '3', '4'};
                     CK_RV rv = c.ComputeRSAByPath(data.data(), 128, path.data(), 4, 0x8010, 0x81, pin, 4);
                     // The result replaces the input in the same buffer, so callers that still
                     // need the block must keep a copy.
                     EXPECT_EQ(data, Counting(128, 0x40));
                     return rv;
                 }, CKR_OK, 1});
    // With the leading 00 there are 257 bytes, more than one command holds. The first piece has
    // 255, the 00 and 254 data bytes, and class 10 to announce more; the second has the last two,
    // FE FF. The 61 00 answer makes the driver fetch 256 bytes with GET RESPONSE. Reference 0
    // means no PIN is presented.
    t.push_back({"Sign2048AsAChain",
                 {{"00 A4 08 0C 02 50 15", "90 00"},
                  {"00 22 01 B8 03 83 01 11", "90 00"},
                  {"10 2A 80 86 FF 00 " + HexOf(Counting(254, 0)), "90 00", 3000},
                  {"00 2A 80 86 02 FE FF", "61 00"},
                  {"00 C0 00 00 00", HexOf(Counting(256, 0x33)) + " 90 00"}},
                 [](TestSiemens& c) {
                     std::vector<uint8_t> path = Hex("3F005015"), data = Counting(256, 0);
                     CK_RV rv = c.ComputeRSAByPath(data.data(), 256, path.data(), 4, 0x8011, 0, nullptr, 0);
                     EXPECT_EQ(data, Counting(256, 0x33));
                     return rv;
                 }, CKR_OK});
    // Key reference 0x10 selects the same key as 0x8010 above.
    t.push_back({"SignRefusedByTheCard",
                 {{"00 A4 08 0C 02 50 15", "90 00"}, {"00 22 01 B8 03 83 01 10", "90 00"},
                  {"00 2A 80 86 81 *", "69 82"}},
                 [](TestSiemens& c) {
                     std::vector<uint8_t> path = Hex("3F005015"), data = Counting(128, 1);
                     return c.ComputeRSAByPath(data.data(), 128, path.data(), 4, 0x10, 0, nullptr, 0);
                 }, CKR_DEVICE_ERROR});
    // EF creation: template, contents in write-chunk pieces, access bytes.
    const std::string efTemplate = "00 E0 00 00 1F 6F 1D 81 02 01 80 82 03 01 21 00 83 02 47 11 85 03 00 00 00 86 09 " +
                                   Rep(9, "00");
    // Sent only after the contents are written. The template creates the file with nine 00 access
    // bytes, the value that stands for always, so the write needs no PIN; this command then puts
    // the real rules in place. Sending it earlier would subject the write to the update rule.
    const std::string efRules = "00 DA 01 6F 0B 86 09 00 01 01 FF 00 02 00 FF FF";
    // 384 bytes are exactly two pieces of 192, at offsets 0 and C0, and no empty third write may
    // follow. The file is selected again before its rules are set.
    t.push_back({"CreateEfWithTwoFullPieces",
                 {{efTemplate, "90 00", 1000},
                  {"00 A4 02 0C 02 47 11", "90 00", 500},
                  {"00 D6 00 00 C0 " + HexOf(Counting(192, 0)), "90 00", 500},
                  {"00 D6 00 C0 C0 " + HexOf(Counting(192, 192)), "90 00", 500},
                  {"00 A4 02 0C 02 47 11", "90 00", 500},
                  {efRules, "90 00", 500}},
                 [](TestSiemens& c) {
                     AccessConditions a = Rules();
                     std::vector<uint8_t> data = Counting(384, 0);
                     return c.CreateFile(1, 0x4711, 384, nullptr, 0, &a, data.data(), 384, nullptr, 0);
                 }, CKR_OK});
    // With nothing to write, a single SELECT remains between creation and the rules.
    t.push_back({"CreateEfWithoutData", {{efTemplate, "90 00"}, {"00 A4 02 0C 02 47 11", "90 00"}, {efRules, "90 00"}},
                 [](TestSiemens& c) {
                     AccessConditions a = Rules();
                     return c.CreateFile(1, 0x4711, 384, nullptr, 0, &a, nullptr, 0, nullptr, 0);
                 }, CKR_OK});
    // The size check comes before the create command, so a call with 385 bytes for 384 leaves no
    // file behind.
    t.push_back({"CreateEfDataTooBig", {},
                 [](TestSiemens& c) {
                     AccessConditions a = Rules();
                     std::vector<uint8_t> data(385);
                     return c.CreateFile(1, 0x4711, 384, nullptr, 0, &a, data.data(), 385, nullptr, 0);
                 }, CKR_DEVICE_MEMORY});
    // An EF needs access conditions; the DF cases below pass null and succeed.
    t.push_back({"CreateEfWithoutRules", {},
                 [](TestSiemens& c) { return c.CreateFile(1, 0x4711, 384, nullptr, 0, nullptr, nullptr, 0, nullptr, 0); },
                 CKR_GENERAL_ERROR});
    // With a file id of 0 the last two path bytes, 4711, name the new file and the rest is its
    // parent. The PIN is presented before the parent is selected.
    t.push_back({"CreateFileByPathPresentsThePinAndSelectsTheParent",
                 {{"00 20 00 81 04 31 32 33 34", "90 00"},
                  {"00 A4 08 00 02 50 15 *", "90 00"},
                  {efTemplate, "90 00"}, {"00 A4 02 0C 02 47 11", "90 00"}, {efRules, "90 00"}},
                 [](TestSiemens& c) {
                     AccessConditions a = Rules();
                     std::vector<uint8_t> path = Hex("3F0050154711");
                     uint32_t len = 6, word = 0;
                     const uint8_t pin[4] = {'1', '2', '3', '4'};
                     return c.CreateFileByPath(1, path.data(), &len, 384, nullptr, 0, &a, nullptr, 0, nullptr, 0,
                                               &word, 0x81, pin, 4);
                 }, CKR_OK});
    // A nonzero id means the whole path is the parent, so 5015 is selected and not cut off.
    // Reference 0 skips the PIN.
    t.push_back({"CreateFileByPathWithItsOwnId",
                 {{"00 A4 08 00 02 50 15 *", "90 00"},
                  {efTemplate, "90 00"}, {"00 A4 02 0C 02 47 11", "90 00"}, {efRules, "90 00"}},
                 [](TestSiemens& c) {
                     AccessConditions a = Rules();
                     std::vector<uint8_t> path = Hex("3F005015");
                     uint32_t len = 4, word = 0x4711;
                     return c.CreateFileByPath(1, path.data(), &len, 384, nullptr, 0, &a, nullptr, 0, nullptr, 0,
                                               &word, 0, nullptr, 0);
                 }, CKR_OK});
    t.push_back({"CreateFileByEmptyPath", {},
                 [](TestSiemens& c) {
                     AccessConditions a = Rules();
                     uint8_t path[2] = {};
                     uint32_t len = 0;
                     return c.CreateFileByPath(1, path, &len, 10, nullptr, 0, &a, nullptr, 0, nullptr, 0, nullptr, 0,
                                               nullptr, 0);
                 }, CKR_GENERAL_ERROR});
    // DFs.
    t.push_back({"CreateDfWithName",
                 {{"00 E0 00 00 1E 6F 1C 81 02 F0 00 82 03 38 21 00 83 02 50 16 85 03 00 02 00 86 08 " + Rep(8, "00"),
                   "90 00", 1000},
                  {"00 DA 01 6F 06 84 04 41 42 43 44", "90 00", 500}},
                 [](TestSiemens& c) {
                     // The requested 0x200 appears under tag 85, while tag 81 holds F0 00 here.
                     // The name needs a second command after creation, and with null rules the
                     // eight 00 access bytes of the template stay as they are.
                     const uint8_t name[4] = {'A', 'B', 'C', 'D'};
                     return c.CreateFile(2, 0x5016, 0x200, name, 4, nullptr, nullptr, 0, nullptr, 0);
                 }, CKR_OK});
    // The caller's 30 bytes replace the built template unchanged, so the id and size arguments do
    // not show up in the command. Without a name no second command follows.
    t.push_back({"CreateDfFromTheCallersTemplate", {{"00 E0 00 00 1E " + HexOf(Counting(30, 0x10)), "90 00"}},
                 [](TestSiemens& c) {
                     std::vector<uint8_t> header = Counting(30, 0x10);
                     return c.CreateFile(2, 0x5016, 0x200, nullptr, 0, nullptr, nullptr, 0, header.data(), 30);
                 }, CKR_OK});
    // PIN objects.
    t.push_back({"CreatePinObject",
                 {{"00 DA 01 6E 1B 83 02 00 05 85 08 0B 03 87 03 FF FF 00 08 86 03 02 01 01 8F 06 31 32 33 34 35 36",
                   "90 00", 1000}},
                 [](TestSiemens& c) {
                     // Type 3 covers PINs and secret keys. The id 0x0105 yields a PIN object
                     // numbered 05, whereas 0x0007 below yields a key object numbered 07: the high
                     // byte makes the difference and is not sent.
                     AccessConditions a = Rules();
                     uint8_t pin[6] = {'1', '2', '3', '4', '5', '6'};
                     return c.CreateFile(3, 0x0105, 0, nullptr, 0, &a, pin, 6, nullptr, 0);
                 }, CKR_OK});
    // A DF takes the caller's header as it is, but a PIN object checks it, and these 18 bytes are
    // refused.
    t.push_back({"CreatePinWithAWrongHeader", {},
                 [](TestSiemens& c) {
                     AccessConditions a = Rules();
                     uint8_t pin[6] = {'1', '2', '3', '4', '5', '6'}, header[18] = {};
                     return c.CreateFile(3, 0x0105, 0, nullptr, 0, &a, pin, 6, header, 18);
                 }, CKR_GENERAL_ERROR});
    // Keys.
    t.push_back({"SecretKeyObject",
                 {{"00 DA 01 6E 25 83 02 00 07 85 08 03 03 80 03 FF FF 00 08 86 03 02 01 01 8F 10 " +
                       HexOf(Counting(16, 0xA0)),
                   "90 00", 1000}},
                 [](TestSiemens& c) {
                     // The 25 in the command is 37 bytes: 19 of description, 2 for the tag and
                     // length of the value, and the 16-byte value.
                     AccessConditions a = Rules();
                     std::vector<uint8_t> value = Counting(16, 0xA0);
                     return c.CreateFile(3, 0x0007, 0, nullptr, 0, &a, value.data(), 16, nullptr, 0);
                 }, CKR_OK});
    // 300 does not fit into one length byte and would be cut to 44, so the value is refused
    // instead.
    t.push_back({"SecretKeyOf300BytesIsRefused", {},
                 [](TestSiemens& c) {
                     AccessConditions a = Rules();
                     std::vector<uint8_t> value(300, 0x11);
                     return c.CreateFile(3, 0x0007, 0, nullptr, 0, &a, value.data(), 300, nullptr, 0);
                 }, CKR_DEVICE_ERROR});
    // The key becomes two objects, 20 12 with the modulus and 21 12 with the private exponent.
    // Each number is wrapped twice: 81 counts the 00 plus 128 bytes, 129, and the 82 in front
    // counts that plus the 81 itself, 130.
    t.push_back({"ImportModulusAndExponent",
                 {{"00 DA 01 6E 9B 83 02 20 12 85 08 2A 00 0C 23 FF FF 00 00 86 07 02 FF FF FF FF FF FF 8F 82 81 00 " +
                       HexOf(Counting(128, 0x80)),
                   "90 00", 1000},
                  {"00 DA 01 6E 9B 83 02 21 12 85 08 0A 00 0C 23 FF FF 00 00 86 07 02 FF FF FF FF FF FF 8F 82 81 00 " +
                       HexOf(Counting(128, 0)),
                   "90 00", 1000},
                  {kSe, "90 00", 1000}},
                 [](TestSiemens& c) {
                     AccessConditions a = Rules();
                     CardKeySpec k = Key1024(false);
                     return c.CreateFile(4, 0x0012, 0, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&k), sizeof k,
                                         nullptr, 0);
                 }, CKR_OK});
    // The refusal comes before the first object is sent, so no half of a key is left on the card.
    t.push_back({"ImportOf2048BitsIsRefused", {},
                 [](TestSiemens& c) {
                     AccessConditions a = Rules();
                     CardKeySpec k = Key1024(false);
                     k.modulus.length = 256;
                     return c.CreateFile(4, 0x0012, 0, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&k), sizeof k,
                                         nullptr, 0);
                 }, CKR_DEVICE_ERROR});
    // For generation the objects are created first with FF filler in the size of the real values:
    // 2 + 128 bytes, the 82. The card's generate command needs them to exist already.
    const std::string holder = " 85 08 6A 20 0C 23 FF FF 00 00 86 07 02 FF FF FF FF FF 00 8F 82 FF FF " + Rep(128, "FF");
    std::string holder2 = holder;
    // The two objects differ in this byte by 20 hex, just as 2A and 0A do for an import. The first
    // 6A in the string is the one meant, so text added in front of it must not contain another.
    holder2.replace(holder2.find("6A"), 2, "4A");
    // Both objects must exist before the generate command names 20 12, and the public part is read
    // back afterwards. Each record asks for 84 hex, 132 bytes: a 4-byte head and up to 128 bytes
    // of number.
    const std::vector<Step> generate = {
        {"00 DA 01 6E 9B 83 02 20 12" + holder, "90 00", 1000},
        {"00 DA 01 6E 9B 83 02 21 12" + holder2, "90 00", 1000},
        {"00 46 00 00 08 20 12 10 12 05 10 00 18", "90 00", 1000},
        {"00 A4 09 0C 02 01 12", "90 00", 1000},
        {"00 B2 01 04 84", "01 02 03 04 " + HexOf(Counting(128, 0x55)) + " 90 00", 500},
        {"00 B2 02 04 84", "01 02 03 04 01 00 01 90 00", 500},
        {kSe, "90 00", 1000}};
    t.push_back({"GenerateOnTheCard", generate,
                 [](TestSiemens& c) {
                     AccessConditions a = Rules();
                     CardKeySpec k = Key1024(true);
                     CK_RV rv = c.CreateFile(4, 0x0012, 0, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&k), sizeof k,
                                             nullptr, 0);
                     // The driver writes the public part into the caller's spec through the data
                     // pointer. Of the 132 bytes in record 1 the head is skipped, leaving 128 that
                     // start with 55; record 2 leaves the three bytes 01 00 01.
                     EXPECT_EQ(k.modulus.length, 128u);
                     EXPECT_EQ(k.modulus.bytes[0], 0x55);
                     EXPECT_EQ(k.publicExponent.length, 3u);
                     EXPECT_EQ(k.publicExponent.bytes[2], 0x01);
                     return rv;
                 }, CKR_OK});
    // Reuses the four steps up to the read-back, then answers with three bytes. That is less than
    // the 4-byte head, so subtracting the head from the length would go below zero; the call must
    // fail and send nothing more.
    std::vector<Step> shortRead(generate.begin(), generate.begin() + 4);
    shortRead.push_back({"00 B2 01 04 84", "01 02 03 90 00"});
    t.push_back({"GenerationReadBackShorterThanItsHead", shortRead,
                 [](TestSiemens& c) {
                     AccessConditions a = Rules();
                     CardKeySpec k = Key1024(true);
                     return c.CreateFile(4, 0x0012, 0, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&k), sizeof k,
                                         nullptr, 0);
                 }, CKR_DEVICE_ERROR});
    // The same spec with the id 0x1012, its publicKeyFid, creates an ordinary file of 0x94 bytes
    // and starts no generation.
    t.push_back({"PublicKeyFileOfAGeneration",
                 {{"00 E0 00 00 1F 6F 1D 81 02 00 94 82 03 05 21 00 83 02 10 12 85 03 00 00 00 86 09 " + Rep(9, "00"),
                   "90 00", 1000}},
                 [](TestSiemens& c) {
                     AccessConditions a = Rules();
                     CardKeySpec k = Key1024(true);
                     return c.CreateFile(4, 0x1012, 0x94, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&k), sizeof k,
                                         nullptr, 0);
                 }, CKR_OK});
    return t;
}

class SiemensTranscript : public ::testing::TestWithParam<Transcript> {};

TEST_P(SiemensTranscript, Plays)
{
    const Transcript& t = GetParam();
    // The factory builds a new driver on the reader it is handed, so planted fields do not leak
    // from one case into the next.
    cardtest::PlayTranscript(t, [&](CReader* r) { return std::make_unique<TestSiemens>(r); });
}

// The case names become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Siemens, SiemensTranscript, ::testing::ValuesIn(Transcripts()),
                         [](const ::testing::TestParamInfo<Transcript>& i) { return std::string(i.param.name); });

TEST(SiemensDriver, Construction)
{
    ScriptedReader reader;
    // The reader allows 255, yet the read chunk stays at the driver's own 192; with 100 further
    // down it drops to 100. The smaller of the two limits wins.
    reader.SetMaxRead(255);
    CCardSiemens m4(&reader);
    EXPECT_EQ(m4.ClassByte(), 0x00);
    EXPECT_EQ(m4.GetCardType(), 21u);
    EXPECT_STREQ(m4.ManufacturerText(), "Siemens");
    EXPECT_STREQ(m4.ModelText(), "CardOS/M4");
    EXPECT_EQ(m4.ReadChunk(), 192);
    EXPECT_EQ(m4.WriteChunk(), 192);
    EXPECT_EQ(m4.GetPinTries(1), 3);
    EXPECT_EQ(m4.GetPinTries(2), 3);
    // Has to precede the construction of the second driver, whose chunk is checked against this
    // limit.
    reader.SetMaxRead(100);
    CCardSiemensM401 m401(&reader);
    EXPECT_EQ(m401.GetCardType(), 23u);
    EXPECT_EQ(m401.ReadChunk(), 100);
    uint16_t version = 0;
    m401.GetVersion(&version);
    EXPECT_EQ(version, 0x0100); // OS version 0.1 as identification reports it
}

TEST(SiemensDriver, TranslateStatus)
{
    ScriptedReader reader;
    CCardSiemens card(&reader);
    struct Case { uint16_t sw; CK_RV rv; };
    // 6300 and 63C1 give the same code, so the count in the low byte is ignored. 6110 is a success
    // because it only announces waiting data. The last group shows which words the driver passes
    // on.
    const Case cases[] = {
        {0x9000, CKR_OK}, {0x6300, CKR_PIN_INCORRECT}, {0x63C1, CKR_PIN_INCORRECT}, {0x6983, CKR_PIN_LOCKED},
        {0x6985, CKR_RANDOM_NO_RNG}, {0x6A80, CKR_DATA_INVALID}, {0x6A85, CKR_DATA_INVALID},
        {0x6A86, CKR_DATA_INVALID}, {0x6A87, CKR_DATA_INVALID}, {0x6A81, CKR_FUNCTION_NOT_SUPPORTED},
        {0x6A84, CKR_DEVICE_MEMORY}, {0x6F82, CKR_DEVICE_MEMORY}, {0x9850, CKR_DEVICE_MEMORY}, {0x6110, CKR_OK},
        {0x6A82, CKR_DEVICE_ERROR}, {0x6982, CKR_DEVICE_ERROR}, {0x6981, CKR_DEVICE_ERROR},
        {0x6700, CKR_DEVICE_ERROR}, {0x6D00, CKR_DEVICE_ERROR}, {0x6282, CKR_DEVICE_ERROR},
        // Left to the ISO table:
        {0x9F10, CKR_OK}, {0x9210, CKR_DEVICE_MEMORY}, {0x9840, CKR_PIN_LOCKED}, {0x6B00, CKR_DEVICE_ERROR},
    };
    for (const Case& c : cases) EXPECT_EQ(card.TranslateStatus(c.sw), c.rv) << std::hex << c.sw;
}

TEST(SiemensDriver, TranslateAccess)
{
    ScriptedReader reader;
    CCardSiemens card(&reader);
    // Indexed by access type. Types 3, 4 and 6 give 01, 02 and 00, the bytes that first PIN,
    // second PIN and always leave in efRules. The sizeof in the loop equals the number of entries
    // only while they are single bytes.
    const uint8_t want[] = {0xFF, 0x11, 0x11, 0x01, 0x02, 0x12, 0x00, 0xFF, 0xFF};
    for (uint32_t t = 0; t < sizeof(want); ++t) EXPECT_EQ(card.TranslateAccess(t), want[t]) << t;
}

TEST(SiemensDriver, KeyKindsItDoesNotCreate)
{
    ScriptedReader reader;
    TestSiemens card(&reader);
    AccessConditions a = Rules();
    {
        TraceCapture trace;
        // Import and generation are both tried, since the key type must be refused on either path.
        for (bool generate : {false, true}) {
            CardKeySpec k = Key1024(generate);
            k.keyType = 2;
            EXPECT_EQ(card.CreateKeyObject(0x12, &a, &k, 0), CKR_FUNCTION_NOT_SUPPORTED);
        }
        std::string text = trace.Text();
        size_t first = text.find("CCardSiemens::CreateKeyObject() Key type 2 not supported\n");
        ASSERT_NE(first, std::string::npos) << text;
        EXPECT_NE(text.find("Key type 2 not supported", first + 1), std::string::npos) << text;
    }
    {
        TraceCapture trace;
        // A key class other than 0 returns the same code as a wrong key type but without a trace
        // line. The block has its own capture, so messages from the block above cannot disturb the
        // search.
        CardKeySpec k = Key1024(false);
        k.keyClass = 1;
        EXPECT_EQ(card.CreateKeyObject(0x12, &a, &k, 0), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(trace.Text().find("CreateKeyObject"), std::string::npos);
    }
    EXPECT_EQ(card.CreateKeyObject(0x12, &a, nullptr, 0), CKR_GENERAL_ERROR);
    EXPECT_EQ(card.CreateFile(9, 0x12, 0, nullptr, 0, &a, nullptr, 0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    // None of the refusals above may have reached the card.
    EXPECT_EQ(reader.CommandsSeen(), 0u);
}

TEST(SiemensDriver, SecretsStayOutOfTheTrace)
{
    TraceCapture trace;
    // The * keeps the script from checking the secret parts, so this test is about the trace
    // alone. The 19 of the PIN object is 21 bytes of frame plus the 4-byte PIN.
    ScriptedReader reader(std::vector<Step>{{"00 20 00 81 04 *", "90 00"},
                                            {"00 24 00 81 08 *", "90 00"},
                                            {"00 2C 00 81 08 *", "90 00"},
                                            {"00 DA 01 6E 19 *", "90 00"},
                                            {"00 A4 08 0C 02 50 15", "90 00"},
                                            {"00 22 01 B8 03 83 01 10", "90 00"},
                                            {"00 2A 80 86 81 *", "C0 FF EE 90 00"}});
    TestSiemens card(&reader);
    // The bytes differ from each other and from ordinary digits, so finding 5A followed by 5B in
    // the trace would point to the PIN.
    const uint8_t pin[4] = {0x5A, 0x5B, 0x5C, 0x5D};
    EXPECT_EQ(card.VerifyPin(0x81, pin, 4), CKR_OK);
    EXPECT_EQ(card.ChangePin(0x81, pin, 4, pin, 4), CKR_OK);
    EXPECT_EQ(card.UnblockPin(0x81, pin, 4, pin, 4), CKR_OK);
    AccessConditions a = Rules();
    EXPECT_EQ(card.CreatePin(0x05, &a, pin, 4, nullptr, 0), CKR_OK);
    std::vector<uint8_t> path = Hex("3F005015"), data(128, 0x5A);
    EXPECT_EQ(card.ComputeRSAByPath(data.data(), 128, path.data(), 4, 0x10, 0, nullptr, 0), CKR_OK);
    // Confirms that all scripted commands were sent; a call that stopped early would leave nothing
    // to find in the trace.
    EXPECT_TRUE(reader.Done()) << reader.Report();
    std::string text = trace.Text();
    // The command header must be there, which proves that tracing was on; without this the absence
    // checks below would also pass on an empty trace.
    EXPECT_NE(text.find("00 20 00 81 04"), std::string::npos) << text;
    EXPECT_EQ(text.find("5a5b"), std::string::npos) << text;
    EXPECT_EQ(text.find("5a 5b"), std::string::npos) << text;
    // These are the bytes of the signing answer: results of the private key are kept out as well
    // as the PINs.
    EXPECT_EQ(text.find("c0ffee"), std::string::npos) << text;
}

} // namespace
