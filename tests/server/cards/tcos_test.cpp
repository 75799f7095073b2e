// The TCOS driver against scripted cards (T=1, as TCOS cards are, and one T=0
// case): tries read by VERIFY without data, the triple-DES authentication block
// checked with openssl, the control templates and access rules of file
// creation, the CRT key format, both signing roads, the status table and
// hostile answers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include "common/Trace.h"
#include "server/cards/CardTCOS.h"
#include "tests/server/cards/DriverCases.h"
#include "tests/support/ScriptedReader.h"
#include "tests/support/TestSupport.h"

using cardtest::Counting;
using cardtest::Hex;
using cardtest::HexOf;
using cardtest::Rep;
using cardtest::ScriptedReader;
using cardtest::Step;

namespace {

// The using declarations make the driver's cached values public so a case can check them directly.
// HostRandom is replaced because the authentication block contains host random: with fixed bytes
// the cryptogram can be computed outside the driver and compared.
class TestTCOS : public CCardTCOS {
public:
    explicit TestTCOS(CReader* reader) : CCardTCOS(reader) {}
    using CCardTCOS::m_pinTries;
    using CCardTCOS::m_recordLength;
    using CCardTCOS::m_selectedFileSize;
    int randomCalls = 0;

protected:
    // A fixed host random: 52 41 4E 44 4F 4D 21 07 ("RANDOM!" and 07).
    CK_RV HostRandom(std::uint8_t* buffer, std::uint32_t n) override
    {
        ++randomCalls;
        const std::uint8_t r[8] = {0x52, 0x41, 0x4E, 0x44, 0x4F, 0x4D, 0x21, 0x07};
        // At most eight bytes are copied, so a request for more leaves the rest of the caller's
        // buffer as it was, still with CKR_OK.
        std::memcpy(buffer, r, n < 8 ? n : 8);
        return CKR_OK;
    }
};

using Transcript = cardtest::Transcript<TestTCOS, 1>;

// Builds a key whose components each have their own fill byte, so the order of the records sent to
// the card shows which component went where. For 1024 bits the modulus takes 1024 / 8 = 128 bytes
// and each of the five CRT values 1024 / 16 = 64. The key is not a working RSA key.
CardKeySpec CrtKey(uint32_t bits)
{
    CardKeySpec k;
    k.modulusBits = bits;
    // The length and the bytes are set together and without a bounds check, so bits must stay
    // within what the CardKeySpec arrays hold.
    auto put = [](auto& c, uint32_t n, uint8_t v) {
        c.length = n;
        std::memset(c.bytes, v, n);
    };
    put(k.modulus, bits / 8, 0xA0);
    put(k.prime1, bits / 16, 0x11);
    put(k.prime2, bits / 16, 0x22);
    put(k.exponent1, bits / 16, 0x33);
    put(k.exponent2, bits / 16, 0x44);
    put(k.coefficient, bits / 16, 0x55);
    // Three bytes, much shorter than the 64-byte field, so that the zero padding on the left
    // becomes visible: the record ends in 61 zero bytes and 01 01 01.
    put(k.publicExponent, 3, 0x01);
    return k;
}

// The rules of a transparent EF read always and updated after PIN 1.
const std::string kEfRules = "86 12 B0 00 00 00 FF FF D6 20 00 00 FF FF EE 00 00 00 FF FF";

// Each entry holds a name, the scripted exchange, the calls to make and the value they must
// return; a last number replaces the protocol, as the T=0 case does. A step pairs the expected
// command with the card's answer, and "*" leaves the rest of the command open. An empty script
// means the call must fail or finish before anything is sent.
std::vector<Transcript> Transcripts()
{
    std::vector<Transcript> t;

    // Tries.
    t.push_back({"TriesReadOnceFromTheCard",
                 {{"00 20 00 01", "63 C2", 500}, {"00 20 00 02", "69 83", 500}},
                 [](TestTCOS& c) {
                     // The first question reads references 1 and 2 in one go, though only 1 was
                     // asked for. The next two calls are answered from the stored values: 63 C2
                     // gives 2, and 69 83 gives 0. Reference 0x82 shares the value of reference 2,
                     // as the top bit does not count here.
                     EXPECT_EQ(c.GetPinTries(1), 2);
                     EXPECT_EQ(c.GetPinTries(1), 2);
                     EXPECT_EQ(c.GetPinTries(0x82), 0);
                     return CKR_OK;
                 }, CKR_OK});
    t.push_back({"TriesReadAgainAfterChangePin",
                 {{"00 20 00 01", "90 00"}, {"00 20 00 02", "63 C1"},
                  {"00 24 00 01 08 31 32 33 34 35 36 37 38", "90 00"},
                  {"00 20 00 01", "63 C3"}, {"00 20 00 02", "6A 88"}},
                 [](TestTCOS& c) {
                     // This first call fills both stored values. ChangePin must then drop them, or
                     // the last call would return a count from before the change; the script
                     // therefore expects both VERIFY commands a second time, and 63 C3 gives 3.
                     EXPECT_EQ(c.GetPinTries(2), 1);
                     const uint8_t p[4] = {'1', '2', '3', '4'};
                     const uint8_t q[4] = {'5', '6', '7', '8'};
                     // The command data is the old PIN followed directly by the new one, with no
                     // length or separator between them: 31 32 33 34, then 35 36 37 38.
                     EXPECT_EQ(c.ChangePin(1, p, 4, q, 4), CKR_OK);
                     EXPECT_EQ(c.GetPinTries(1), 3);
                     return CKR_OK;
                 }, CKR_OK});
    t.push_back({"TriesOfAnotherReferenceAskTheCard",
                 {{"00 20 00 01", "", 0, false, CKR_DEVICE_ERROR}, {"00 20 00 02", "63 C1"},
                  {"00 20 00 83", "63 C1", 500}, {"00 20 00 84", "6F 00"}},
                 [](TestTCOS& c) {
                     // Reference 0x83 has no stored value, so it is asked for by its own command,
                     // after the usual reading of 1 and 2. The failure on reference 1 does not end
                     // that reading: reference 2 is still asked.
                     EXPECT_EQ(c.GetPinTries(0x83), 1);
                     EXPECT_EQ(c.GetPinTries(1), 3); // a transport failure skips the reference
                     // 6F 00 carries no counter, and the answer falls back to 3, the same value
                     // reference 1 keeps after its transport failure.
                     return c.GetPinTries(0x84) == 3 ? CKR_OK : CKR_GENERAL_ERROR;
                 }, CKR_OK});

    // PINs.
    t.push_back({"VerifyStoresTries",
                 {{"00 20 00 81 04 31 32 33 34", "63 C1", 500}},
                 [](TestTCOS& c) {
                     const uint8_t p[4] = {'1', '2', '3', '4'};
                     CK_RV rv = c.VerifyPin(0x81, p, 4);
                     // Reference 0x81 goes to the card unchanged but is stored in slot 0, the
                     // place of reference 1. The count comes from the failed VERIFY itself, 63 C1,
                     // so no further command is needed.
                     EXPECT_EQ(c.m_pinTries[0], 1);
                     return rv;
                 }, CKR_PIN_INCORRECT});
    // 6985 (no verification needed now) counts as verified, as the card means it.
    t.push_back({"Verify6985IsSuccess",
                 {{"00 20 00 02 04 31 32 33 34", "69 85"}},
                 [](TestTCOS& c) {
                     const uint8_t p[4] = {'1', '2', '3', '4'};
                     return c.VerifyPin(2, p, 4);
                 }, CKR_OK});
    t.push_back({"VerifyLocked",
                 {{"00 20 00 01 04 *", "69 84"}},
                 [](TestTCOS& c) {
                     const uint8_t p[4] = {'1', '2', '3', '4'};
                     return c.VerifyPin(1, p, 4);
                 }, CKR_PIN_LOCKED});
    t.push_back({"ShortKeyOfReference80IsAPinOfReference0",
                 {{"00 20 00 00 08 01 02 03 04 05 06 07 08", "90 00"}},
                 [](TestTCOS& c) {
                     // Of the sixteen bytes passed only the first eight are sent, in a plain
                     // VERIFY with reference 00. No challenge is fetched, unlike for the 24-byte
                     // key in AuthenticationBlockCheckedWithOpenssl.
                     std::vector<uint8_t> key = Hex("0102030405060708 0000000000000000");
                     return c.VerifyPin(0x80, key.data(), 16);
                 }, CKR_OK});
    t.push_back({"UnblockIsTheIsoCommand",
                 {{"00 2C 00 01 08 41 42 43 44 31 32 33 34", "90 00"}, {"00 20 00 01", "63 C3"},
                  {"00 20 00 02", "63 C3"}},
                 [](TestTCOS& c) {
                     const uint8_t puk[4] = {'A', 'B', 'C', 'D'};
                     const uint8_t pin[4] = {'1', '2', '3', '4'};
                     // The call takes the new PIN before the PUK, but the command carries the PUK
                     // first: 41 42 43 44, then 31 32 33 34. The tries are read from the card
                     // afterwards, as after a PIN change.
                     CK_RV rv = c.UnblockPin(1, pin, 4, puk, 4);
                     EXPECT_EQ(c.GetPinTries(1), 3);
                     return rv;
                 }, CKR_OK});

    // Selection.
    t.push_back({"SelectPathFromTheMf",
                 {{"00 A4 08 00 04 50 15 44 01 00", "6F 0B 81 02 01 00 82 03 02 41 1A 85 00 90 00", 500}},
                 [](TestTCOS& c) {
                     // The leading 3F00 is not sent; it selects P1 = 08, a path from the MF, and
                     // leaves the four bytes 50 15 44 01. In the answer, 81 02 01 00 gives the
                     // size 0x0100 = 256, and the last byte of element 82, 1A, the record length
                     // 26.
                     std::vector<uint8_t> p = Hex("3F00 5015 4401");
                     uint8_t fci[64];
                     uint32_t len = sizeof(fci);
                     CK_RV rv = c.SelectPath(p.data(), 6, fci, &len);
                     EXPECT_EQ(c.GetFileSize(), 256u);
                     EXPECT_EQ(c.RecordLength(), 0x1Au);
                     return rv;
                 }, CKR_OK});
    t.push_back({"SelectPathFromTheCurrentDfMarksAKey",
                 {{"00 A4 09 00 02 45 01 00", "81 02 01 92 85 06 05 C8 01 90 00 00 90 00"}},
                 [](TestTCOS& c) {
                     // Without 3F00 in front the path is sent whole with P1 = 09, from the current
                     // DF. The answer has no outer 6F, and its elements must be found all the
                     // same. Element 85 with 05 C8 01 90 00 00 marks the key, which later decides
                     // how ComputeRSA signs.
                     std::vector<uint8_t> p = Hex("4501");
                     uint8_t fci[64];
                     uint32_t len = sizeof(fci);
                     CK_RV rv = c.SelectPath(p.data(), 2, fci, &len);
                     EXPECT_TRUE(c.KeyUsageMarked());
                     return rv;
                 }, CKR_OK});
    t.push_back({"SelectApplicationParsesItsTemplate",
                 {{"00 A4 04 00 05 A0 00 00 00 63 00", "6F 06 85 04 05 00 00 00 90 00", 500}},
                 [](TestTCOS& c) {
                     std::vector<uint8_t> aid = Hex("A000000063");
                     CK_RV rv = c.SelectApplication(aid.data(), 5);
                     // An element 85 is present here too, but its content 05 00 00 00 does not
                     // mark a key.
                     EXPECT_FALSE(c.KeyUsageMarked());
                     return rv;
                 }, CKR_OK});
    // On T=0 a 61xx answer would leave the FCI at the card: refused, not an empty success.
    t.push_back({"T0AnswerLeftAtTheCardIsRefused",
                 {{"00 A4 08 00 02 50 15", "61 10"}},
                 [](TestTCOS& c) {
                     // On T=0 the SELECT goes out without the trailing 00 that the T=1 cases
                     // carry.
                     std::vector<uint8_t> p = Hex("3F00 5015");
                     uint8_t fci[64];
                     uint32_t len = sizeof(fci);
                     // Starts at 5 so the check below can tell that GetResponse clears the length
                     // even when it refuses. The call must send nothing, as the script holds the
                     // SELECT alone.
                     uint32_t got = 5;
                     EXPECT_EQ(c.GetResponse(fci, sizeof(fci), &got), CKR_DEVICE_ERROR);
                     EXPECT_EQ(got, 0u);
                     return c.SelectPath(p.data(), 4, fci, &len);
                 }, CKR_DEVICE_ERROR, 0});
    t.push_back({"T1GetResponseSendsNothing", {},
                 [](TestTCOS& c) {
                     // On T=1 the same call succeeds with length 0, since the answer already came
                     // with the command.
                     uint8_t b[8];
                     uint32_t len = 8;
                     CK_RV rv = c.GetResponse(b, 8, &len);
                     EXPECT_EQ(len, 0u);
                     return rv;
                 }, CKR_OK});

    // Creation.
    t.push_back({"CreateEfLargerThanItsData",
                 {{"80 E0 00 00 23 81 02 00 64 82 01 01 83 02 50 31 85 02 05 00 " + kEfRules, "90 00", 1000},
                  {"00 D6 00 00 64 " + HexOf(Counting(10, 1)) + " " + Rep(90, "00"), "90 00", 1000},
                  {"80 EE 00 00", "90 00", 1000}},
                 [](TestTCOS& c) {
                     // Condition 6 becomes a rule with second byte 00 and condition 3 one with 20,
                     // which gives the B0 and D6 entries of kEfRules. The EE rule is there without
                     // being asked for.
                     AccessConditions a;
                     a[AccessConditions::Read] = 6;
                     a[AccessConditions::Update] = 3;
                     std::vector<uint8_t> d = Counting(10, 1);
                     // The size asked for, 100 (0x64), is larger than the ten data bytes, so the
                     // write is filled up with 90 zero bytes and covers the whole file. The
                     // closing 80 EE 00 00 comes after the content.
                     CK_RV rv = c.CreateFile(1, 0x5031, 100, nullptr, 0, &a, d.data(), 10, nullptr, 0);
                     EXPECT_EQ(c.GetFileSize(), 100u);
                     return rv;
                 }, CKR_OK});
    t.push_back({"CreateEfTakesTheDataLength",
                 {{"80 E0 00 00 23 81 02 00 C8 *", "90 00"},
                  {"00 D6 00 00 86 " + HexOf(Counting(134, 0)), "90 00"},
                  {"00 D6 00 86 42 " + HexOf(Counting(66, 134)), "90 00"},
                  {"80 EE 00 00", "90 00"}},
                 [](TestTCOS& c) {
                     AccessConditions a;
                     a[AccessConditions::Read] = 6;
                     a[AccessConditions::Update] = 3;
                     // With 200 bytes of data for a size of 100, the data length wins: the
                     // template says 00 C8. The content is written in blocks of 134 bytes, so the
                     // second command starts at offset 0x86 = 134 and carries the remaining 200 -
                     // 134 = 66 (0x42).
                     std::vector<uint8_t> d = Counting(200, 0);
                     return c.CreateFile(1, 0x5031, 100, nullptr, 0, &a, d.data(), 200, nullptr, 0);
                 }, CKR_OK});
    t.push_back({"CreateDfWithName",
                 {{"80 E0 00 00 31 82 01 38 83 02 50 15 84 05 A0 00 00 00 63 85 01 01 86 1E "
                   "E0 20 00 00 FF FF A4 00 00 00 FF FF 44 10 00 00 FF FF 04 10 00 00 FF FF EE 00 00 00 FF FF",
                   "90 00"},
                  {"80 EE 00 00", "90 00"}},
                 [](TestTCOS& c) {
                     // The three conditions set here end up in the E0, 44 and 04 rules, 3 as 20
                     // and 2 as 10; the A4 and EE rules have second byte 00 without being set. A
                     // DF has neither a size element nor content, so the close follows the
                     // creation directly.
                     AccessConditions a;
                     a[AccessConditions::WriteOrCreate] = 3;
                     a[AccessConditions::Activate] = 2;
                     a[AccessConditions::Deactivate] = 2;
                     std::vector<uint8_t> name = Hex("A000000063");
                     return c.CreateFile(2, 0x5015, 0, name.data(), 5, &a, nullptr, 0, nullptr, 0);
                 }, CKR_OK});
    t.push_back({"CreatePinObject",
                 {{"80 E0 00 00 34 81 02 00 08 82 03 05 41 08 83 02 00 01 85 05 05 80 01 03 03 86 1E "
                   "D6 20 00 00 FF FF 20 00 00 00 FF FF 2C 80 00 00 FF FF 24 20 00 00 FF FF EE 00 00 00 FF FF",
                   "90 00"},
                  {"00 E2 00 00 08 31 32 33 34 35 36 37 38", "90 00", 1000},
                  {"80 EE 00 00", "90 00"}},
                 [](TestTCOS& c) {
                     // One condition feeds two rules: update after PIN 1 gives both D6 20 and 24
                     // 20, the latter for changing the PIN. Unblocking gets 2C 80 by itself.
                     AccessConditions a;
                     a[AccessConditions::Update] = 3;
                     // The PIN is stored with APPEND RECORD, not UPDATE BINARY: element 82 ends in
                     // record length 08, and the eight bytes form that one record.
                     std::vector<uint8_t> d = Hex("3132333435363738");
                     return c.CreateFile(3, 0x0001, 8, nullptr, 0, &a, d.data(), 8, nullptr, 0);
                 }, CKR_OK});
    t.push_back({"CreateCrtKeyAsSixRecords",
                 {{"80 E0 00 00 2F 81 02 01 92 82 03 03 41 43 83 02 45 01 85 06 05 CD 01 90 00 00 86 18 "
                   "B0 00 00 00 FF FF D6 00 00 00 FF FF 2A 20 00 00 FF FF EE 00 00 00 FF FF",
                   "90 00"},
                  {"00 E2 00 00 43 01 41 00 " + Rep(64, "22"), "90 00", 1000},
                  {"00 E2 00 00 43 01 41 00 " + Rep(64, "11"), "90 00"},
                  {"00 E2 00 00 43 01 41 00 " + Rep(64, "55"), "90 00"},
                  {"00 E2 00 00 43 01 41 00 " + Rep(64, "44"), "90 00"},
                  {"00 E2 00 00 43 01 41 00 " + Rep(64, "33"), "90 00"},
                  {"00 E2 00 00 43 01 41 00 " + Rep(61, "00") + "01 01 01", "90 00"},
                  {"80 EE 00 00", "90 00"}},
                 [](TestTCOS& c) {
                     // The size comes from the key, not from the 0 passed in: six records of 67
                     // bytes are 402 = 0x192. Each is 01 41 00 and 64 bytes, sent in the order
                     // prime2, prime1, coefficient, exponent2, exponent1, public exponent. The
                     // modulus is not sent.
                     CardKeySpec k = CrtKey(1024);
                     AccessConditions a;
                     a[AccessConditions::Read] = 6;
                     a[AccessConditions::Update] = 6;
                     a[AccessConditions::Compute] = 3;
                     CK_RV rv = c.CreateFile(4, 0x4501, 0, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&k), sizeof(k),
                                             nullptr, 0);
                     // CreateFile writes into the caller's key specification, which is passed as
                     // raw bytes: the key type is 2 afterwards.
                     EXPECT_EQ(k.keyType, 2u);
                     EXPECT_EQ(c.RecordLength(), 67u);
                     return rv;
                 }, CKR_OK});
    t.push_back({"CreateKeyOfModulusFormRefused", {},
                 [](TestTCOS& c) {
                     CardKeySpec k = CrtKey(1024);
                     // The empty script shows that the refusal comes before the creation command,
                     // so no half-made file stays on the card.
                     k.keyType = 1;
                     return c.CreateFile(4, 0x4501, 0, nullptr, 0, nullptr, reinterpret_cast<uint8_t*>(&k), sizeof(k),
                                         nullptr, 0);
                 }, CKR_FUNCTION_NOT_SUPPORTED});
    t.push_back({"CreateKeyGeneratedOnCardRefused", {},
                 [](TestTCOS& c) {
                     CardKeySpec k = CrtKey(1024);
                     k.generateOnCard = 1;
                     return c.CreateFile(4, 0x4501, 0, nullptr, 0, nullptr, reinterpret_cast<uint8_t*>(&k), sizeof(k),
                                         nullptr, 0);
                 }, CKR_FUNCTION_NOT_SUPPORTED});
    t.push_back({"CreateCallerTemplateTooLong", {},
                 [](TestTCOS& c) {
                     // One length byte of a short command cannot express 257, so the template has
                     // to be refused before sending.
                     std::vector<uint8_t> h(257, 0x81);
                     return c.CreateFile(1, 0x5031, 4, nullptr, 0, nullptr, nullptr, 0, h.data(), 257);
                 }, CKR_DEVICE_ERROR});
    t.push_back({"CreateFailureStopsBeforeTheClose",
                 {{"80 E0 00 00 *", "6A 89"}},
                 [](TestTCOS& c) {
                     // 6A 89 reaches the caller as kFileExists, and neither content nor close is
                     // sent. A close at this point would act on a file that was not created here.
                     std::vector<uint8_t> h = Hex("81 02 00 04 82 01 01 83 02 50 31");
                     return c.CreateFile(1, 0x5031, 4, nullptr, 0, nullptr, nullptr, 0, h.data(), 11);
                 }, CCardISO::kFileExists});
    t.push_back({"DeleteFile",
                 {{"80 E4 00 00 02 50 31", "90 00", 1000}},
                 [](TestTCOS& c) { return c.DeleteFile(0x5031); }, CKR_OK});

    // RSA.
    t.push_back({"SignWithTheCardsPadding",
                 {{"00 2A 9E 9A 23 " + Rep(35, "5A") + " 00", HexOf(Counting(64, 1)) + " 90 00", 3000}},
                 [](TestTCOS& c) {
                     // Marks the key as SelectPath would from a card's answer; without it
                     // ComputeRSA takes the raw road of RawRsaAfterMse.
                     c.ParseFCP(Hex("85 06 05 C8 01 90 00 00").data(), 8);
                     // A type 1 block of 2 + 26 + 1 + 35 = 64 bytes. The driver strips the padding
                     // and sends only the 35 (0x23) bytes after the 00, because the card adds its
                     // own. The 64-byte signature then replaces the whole block in the buffer.
                     std::vector<uint8_t> b = Hex("00 01 " + Rep(26, "FF") + "00 " + Rep(35, "5A"));
                     CK_RV rv = c.ComputeRSA(b.data(), 64, 0x8001);
                     EXPECT_EQ(b, Counting(64, 1));
                     return rv;
                 }, CKR_OK});
    t.push_back({"SignAllPaddingRefused", {},
                 [](TestTCOS& c) {
                     c.ParseFCP(Hex("85 06 05 C8 01 90 00 00").data(), 8);
                     // After 00 01 there is nothing but FF, so there is no 00 to end the padding
                     // and no content to sign. The search for it must stop at the end of the
                     // block.
                     std::vector<uint8_t> b(64, 0xFF);
                     b[0] = 0x00;
                     b[1] = 0x01;
                     return c.ComputeRSA(b.data(), 64, 1);
                 }, CKR_DEVICE_ERROR});
    t.push_back({"RawRsaAfterMse",
                 {{"00 22 C1 B8 06 80 01 10 84 01 83", "90 00", 500},
                  {"00 2A 84 80 40 " + HexOf(Counting(64, 9)) + " 00", HexOf(Counting(64, 100)) + " 90 00", 3000}},
                 [](TestTCOS& c) {
                     std::vector<uint8_t> b = Counting(64, 9);
                     // No template was parsed, so the key is unmarked and the full 64-byte block
                     // goes out. The key is named first by MANAGE SECURITY ENVIRONMENT, where
                     // reference 3 appears as 83, with the top bit set; the RSA command itself
                     // carries no reference.
                     CK_RV rv = c.ComputeRSA(b.data(), 64, 3);
                     EXPECT_EQ(b, Counting(64, 100));
                     return rv;
                 }, CKR_OK});
    // A result shorter than the key would leave input bytes where the caller reads it.
    t.push_back({"ShortRsaAnswerRefused",
                 {{"00 22 C1 B8 06 *", "90 00"}, {"00 2A 84 80 40 *", "01 02 03 90 00"}},
                 [](TestTCOS& c) {
                     std::vector<uint8_t> b = Counting(64, 9);
                     return c.ComputeRSA(b.data(), 64, 3);
                 }, CKR_DEVICE_ERROR});
    t.push_back({"LongRsaAnswerBounded",
                 {{"00 22 C1 B8 06 *", "90 00"}, {"00 2A 84 80 40 *", HexOf(Counting(250, 0)) + " 90 00"}},
                 [](TestTCOS& c) {
                     // The buffer is a heap block of exactly 64 bytes, so that a memory checker
                     // sees any write past it. The card answers with 250 bytes; the surplus is
                     // dropped and the call still succeeds, unlike for an answer that is too
                     // short.
                     std::unique_ptr<uint8_t[]> b(new uint8_t[64]());
                     return c.ComputeRSA(b.get(), 64, 3);
                 }, CKR_OK});

    // Hostile templates.
    t.push_back({"TemplateElementPastItsEnd",
                 {{"00 A4 09 00 02 45 01 00", "81 02 01 92 85 7F 05 C8 90 00"}},
                 [](TestTCOS& c) {
                     std::vector<uint8_t> p = Hex("4501");
                     // Exactly as large as the answer without its status word. Element 85 claims
                     // 0x7F = 127 bytes where two are left, and a parser that believed it would
                     // read past this heap block.
                     std::unique_ptr<uint8_t[]> fci(new uint8_t[8]);
                     uint32_t len = 8;
                     CK_RV rv = c.SelectPath(p.data(), 2, fci.get(), &len);
                     EXPECT_FALSE(c.KeyUsageMarked());
                     // What stood before the broken element still counts: 81 02 01 92 gives the
                     // size 402.
                     EXPECT_EQ(c.GetFileSize(), 0x192u);
                     return rv;
                 }, CKR_OK});
    return t;
}

class TcosTranscript : public ::testing::TestWithParam<Transcript> {};

TEST_P(TcosTranscript, Plays)
{
    const Transcript& t = GetParam();
    // The card is made by a factory because it needs the reader that PlayTranscript sets up from
    // the entry.
    cardtest::PlayTranscript(t, [&](CReader* r) { return std::make_unique<TestTCOS>(r); });
}

// The entry names become test names, so they must be unique and made of letters, digits and
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Tcos, TcosTranscript, ::testing::ValuesIn(Transcripts()),
                         [](const ::testing::TestParamInfo<Transcript>& i) { return std::string(i.param.name); });

using suite::test::Shell;

// The authentication block: host random 0-7 (byte 7 also at 23), the card's
// challenge at 7-14, the serial at 15-22, enciphered under the caller's
// three-key triple-DES key; the serial is read once.
TEST(TcosDriver, AuthenticationBlockCheckedWithOpenssl)
{
    // The serial is read from file 2F02 at offset 3: the size 0B = 11 leaves exactly eight bytes
    // there. The second round has a new challenge but no second SELECT or READ, which is how the
    // script proves that the serial was kept.
    ScriptedReader reader({
        {"00 A4 08 00 02 2F 02 00", "6F 04 81 02 00 0B 90 00"},
        {"00 B0 00 03 08", "53 45 52 49 41 4C 30 31 90 00"},
        {"00 84 00 00 08", "43 48 41 4C 4C 4E 47 45 90 00"},
        {"00 82 0C 01 18 *", "90 00", 500},
        {"00 84 00 00 08", "43 48 41 4C 4C 4E 47 46 90 00"},
        {"00 82 0C 01 18 *", "90 00"},
    });
    reader.SetProtocol(1);
    reader.SetMaxRead(255);
    TestTCOS card(&reader);
    std::vector<uint8_t> key = Hex("0123456789ABCDEF FEDCBA9876543210 89ABCDEF01234567");
    ASSERT_EQ(card.VerifyPin(0x80, key.data(), 24), CKR_OK);
    ASSERT_EQ(card.VerifyPin(0x80, key.data(), 24), CKR_OK);
    EXPECT_TRUE(reader.Done()) << reader.Report();
    ASSERT_GE(reader.Sent().size(), 4u);
    // The fourth command is the first EXTERNAL AUTHENTICATE. Its five header bytes are skipped,
    // and the size check after this also shows that nothing follows the 24 bytes of cryptogram.
    std::vector<uint8_t> sent(reader.Sent()[3].begin() + 5, reader.Sent()[3].end());
    ASSERT_EQ(sent.size(), 24u);

    // The challenge begins on position 7, where the eighth random byte would stand, so 07 is left
    // only at the end: 7 + 8 + 8 + 1 = 24 bytes, three whole DES blocks.
    const std::vector<uint8_t> plain = Hex("52 41 4E 44 4F 4D 21 43 48 41 4C 4C 4E 47 45 53 45 52 49 41 4C 30 31 07");
    const std::string dir = suite::test::ScratchDir("tcos-auth");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before openssl reads it.
    std::ofstream(dir + "/plain.bin", std::ios::binary).write(reinterpret_cast<const char*>(plain.data()), 24);
    int rc = -1;
    // The cipher works in ECB mode and so needs no IV. Without -nopad openssl would add a block
    // and produce 32 bytes. The key must be the same as the one given to the driver above.
    if (!Shell("openssl enc -des-ede3 -nopad -K 0123456789ABCDEFFEDCBA987654321089ABCDEF01234567 -in '" + dir +
                   "/plain.bin' -out '" + dir + "/enc.bin' 2>/dev/null",
               rc))
        GTEST_SKIP() << "no shell for the openssl command here";
    // Only a missing shell skips the test; an openssl command that fails makes it fail.
    ASSERT_EQ(rc, 0);
    std::ifstream in(dir + "/enc.bin", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(sent, want);
}

TEST(TcosDriver, FormatKeyFields)
{
    ScriptedReader reader;
    CCardTCOS card(&reader);
    CardKeySpec k = CrtKey(1024);
    // Six fields of 67 bytes each, 3 + 64, make exactly 402.
    std::vector<uint8_t> out(402);
    uint32_t len = 402;
    ASSERT_EQ(card.FormatKey(&k, out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 402u);
    const uint8_t order[6] = {0x22, 0x11, 0x55, 0x44, 0x33, 0x01};
    // Field f starts at f * 67, and its last byte is at offset 66. For the three-byte public
    // exponent, finding 01 there shows that short values are aligned to the right.
    for (int f = 0; f < 6; ++f) {
        EXPECT_EQ(out[f * 67], 0x01);
        EXPECT_EQ(out[f * 67 + 1], 0x41);
        EXPECT_EQ(out[f * 67 + 2], 0x00);
        EXPECT_EQ(out[f * 67 + 66], order[f]) << f;
    }
    // One byte too few must be reported as a buffer problem, apart from the errors in the key
    // itself below.
    len = 401;
    EXPECT_EQ(card.FormatKey(&k, out.data(), &len), CKR_BUFFER_TOO_SMALL);
    k.exponent1.length = 0;
    len = 402;
    EXPECT_EQ(card.FormatKey(&k, out.data(), &len), CKR_DEVICE_ERROR);
    // A component longer than its field.
    k = CrtKey(1024);
    k.prime1.length = 65;
    EXPECT_EQ(card.FormatKey(&k, out.data(), &len), CKR_DEVICE_ERROR);
}

TEST(TcosDriver, AccessRulesAndIndexes)
{
    EXPECT_EQ(CCardTCOS::AccessTypeIndex(2), 0);
    EXPECT_EQ(CCardTCOS::AccessTypeIndex(3), 1);
    EXPECT_EQ(CCardTCOS::AccessTypeIndex(4), 2);
    EXPECT_EQ(CCardTCOS::AccessTypeIndex(5), 3);
    // Type 6 shares index 0 with type 2, so the index alone cannot tell the two apart.
    EXPECT_EQ(CCardTCOS::AccessTypeIndex(6), 0);
    struct Case { uint32_t type; const char* rule; };
    const Case cases[] = {{2, "B0 10 00 00 FF FF"}, {3, "B0 20 00 00 FF FF"}, {4, "B0 40 00 00 FF FF"},
                          {5, "B0 80 00 00 FF FF"}, {6, "B0 00 00 00 FF FF"}, {0, ""}, {1, ""}, {7, ""}};
    // For types 2 to 5 the second byte is 0x10 shifted left by the index: type 4 has index 2 and
    // gives 0x40. Type 6 gives 00. Types 0, 1 and 7 produce no rule at all, so the length is 0 and
    // the text empty.
    for (const Case& c : cases) {
        uint8_t out[6];
        uint32_t n = CCardTCOS::FormatAccessRule(out, 0xB0, c.type);
        EXPECT_EQ(cardtest::ToHex(out, n), c.rule) << c.type;
    }
    ScriptedReader reader;
    CCardTCOS card(&reader);
    AccessConditions a;
    uint8_t out[64];
    // For file type 5 there are no rules, and the length is 0.
    EXPECT_EQ(card.FormatAccessRules(out, 5, a), 0u);
    // A PIN object whose update is not a PIN's: no update, unblock or change rules.
    a[AccessConditions::Update] = 6;
    EXPECT_EQ(cardtest::ToHex(out, card.FormatAccessRules(out, 3, a)), "20 00 00 00 FF FF EE 00 00 00 FF FF");
}

TEST(TcosDriver, TranslateStatus)
{
    ScriptedReader reader;
    CCardTCOS card(&reader);
    const uint16_t deviceErrors[] = {0x6581, 0x6600, 0x66F0, 0x6700, 0x6981, 0x6985, 0x6986, 0x6987, 0x6988,
                                     0x6A80, 0x6A82, 0x6A83, 0x6A85, 0x6A86, 0x6A87, 0x6A88, 0x6B00};
    // 6985 is a plain device error in this table; that VERIFY counts it as success is decided in
    // VerifyPin, before or instead of this translation.
    for (uint16_t sw : deviceErrors) EXPECT_EQ(card.TranslateStatus(sw), CKR_DEVICE_ERROR) << std::hex << sw;
    // A 63 status without the C of a counter is taken as success.
    EXPECT_EQ(card.TranslateStatus(0x6381), CKR_OK);
    EXPECT_EQ(card.TranslateStatus(0x6983), CKR_PIN_LOCKED);
    EXPECT_EQ(card.TranslateStatus(0x6984), CKR_PIN_LOCKED);
    EXPECT_EQ(card.TranslateStatus(0x6A84), CKR_DEVICE_MEMORY);
    EXPECT_EQ(card.TranslateStatus(0x6A89), CCardISO::kFileExists);
    EXPECT_EQ(card.TranslateStatus(0x6A8A), CCardISO::kFileExists);
    EXPECT_EQ(card.TranslateStatus(0x6982), CKR_PIN_INCORRECT); // the ISO table
    EXPECT_EQ(card.TranslateStatus(0x9000), CKR_OK);
}

TEST(TcosDriver, Identification)
{
    // The definition file setting belongs to the class, not to one card, so it points into a
    // scratch directory during the test and is taken back at the end.
    const std::string def = (std::filesystem::path(suite::test::ScratchDir("tcos-id")) / "smartcard.def").string();
    CCard::SetCardDefinitionFile(def.c_str());
    // No commands are scripted: the driver has to be chosen from the ATR alone.
    ScriptedReader reader({}, "3B 00 00 00 00 00 00 5D 00 00 00 00 00 00 00 00 00 00 00");
    reader.SetMaxRead(255);
    std::unique_ptr<CCard> card(CCard::IdentifyNewCard(&reader));
    ASSERT_NE(card, nullptr);
    EXPECT_NE(dynamic_cast<CCardTCOS*>(card.get()), nullptr);
    EXPECT_STREQ(card->ManufacturerText(), "Deutsche Telekom AG");
    // The same block size that splits the 200 bytes in CreateEfTakesTheDataLength.
    EXPECT_EQ(card->ReadChunk(), 134);
    CCard::SetCardDefinitionFile(nullptr);
}

} // namespace
