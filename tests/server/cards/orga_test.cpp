// The Orga Micardo driver against scripted cards: selection id by id with the
// FCP reader, local PIN references and their tries, external authentication,
// key lookup in the description records, signing and deciphering with the
// security environment, records, the access-rule lock, the status table and
// hostile answers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "server/cards/CardOrga.h"
#include "tests/server/cards/DriverCases.h"
#include "tests/support/ScriptedReader.h"

using cardtest::Counting;
using cardtest::Hex;
using cardtest::HexOf;
using cardtest::Rep;
using cardtest::ScriptedReader;
using cardtest::Step;

namespace {

// Opening these members lets a script begin in a given state, such as a current DF, a record
// length or a used-up PIN counter, without first playing the SELECT or VERIFY commands that would
// lead there.
class TestOrga : public CCardOrga {
public:
    explicit TestOrga(CReader* reader) : CCardOrga(reader) {}
    using CCardOrga::m_currentDfId;
    using CCardOrga::m_pinTries;
    using CCardOrga::m_recordLength;
};

using Transcript = cardtest::Transcript<TestOrga>;

// The FCP copy is thrown away: the transcripts check what the driver keeps from it, such as kind,
// size, record length and current DF. The length goes in as the room of 64 bytes.
CK_RV Select(TestOrga& c, const char* hex)
{
    std::vector<uint8_t> p = Hex(hex);
    uint8_t fci[64];
    uint32_t len = sizeof(fci);
    return c.SelectPath(p.data(), static_cast<uint32_t>(p.size()), fci, &len);
}

// Key description records as the creating half writes them: key 13 signs
// (B6, 0x1310) with security environment 2; key 14 deciphers (B8, 0x1130).
const std::string kSignKey =
    "83 04 13 00 45 13 C0 02 81 80 90 01 0F 7B 14 80 01 02 A1 03 8B 01 05 B6 0A 95 01 40 89 02 13 10 80 01 02";
// The 80 01 00 directly inside 7B means security environment 0, so deciphering with this key sends
// no command to restore an environment. The signing key has 80 01 02 there and needs one.
const std::string kDecipherKey =
    "83 04 14 00 45 14 C0 02 81 80 90 01 0F 7B 11 80 01 00 A1 03 8B 01 06 B8 07 95 01 40 89 02 11 30";
// This record has a number (03) but no file id after it, and its template is A4 instead of B6 or
// B8, by which FindAuthenticationKey can tell it from the RSA keys.
const std::string kAuthKey = "83 02 03 00 C0 02 81 10 90 01 0F 7B 11 80 01 00 A1 03 8B 01 03 A4 07 95 01 80 89 02 21 22";

// SELECT 0013 with the FCP of a record file of 160-byte records.
const Step kSelect0013 = {"00 A4 02 00 02 00 13", "6F 0F 82 05 04 41 00 A0 04 83 02 00 13 85 02 00 A0 90 00"};

// A PKCS#1 type 1 block for a 1024-bit key: 2 bytes 00 01, 90 of FF, one 00 and 35 of content make
// 128. The driver is expected to strip the padding and send the card just the 35 bytes.
std::vector<uint8_t> SignatureBlock()
{
    std::vector<uint8_t> b = Hex("00 01");
    b.insert(b.end(), 128 - 3 - 35, 0xFF);
    b.push_back(0x00);
    b.insert(b.end(), 35, 0x5A);
    return b;
}

std::vector<Transcript> Transcripts()
{
    std::vector<Transcript> t;

    // Selection and the FCP reader.
    t.push_back({"SelectPathIdById",
                 {{"00 A4 00 00 02 3F 00", "6F 07 82 01 38 83 02 3F 00 90 00", 500},
                  {"00 A4 02 00 02 50 15", "6A 82", 500},
                  {"00 A4 01 00 02 50 15", "6F 07 82 01 38 83 02 50 15 90 00", 500}},
                 [](TestOrga& c) {
                     // 3F00 is selected with P1 00. Any id after it is tried as an EF (P1 02)
                     // first and, on 6A 82, as a DF (P1 01). The 38 in element 82 marks a DF,
                     // which sets kind 2 and moves the current DF to 5015.
                     CK_RV rv = Select(c, "3F00 5015");
                     EXPECT_EQ(c.CurrentDfId(), 0x5015);
                     EXPECT_EQ(c.SelectedKind(), 2u);
                     return rv;
                 }, CKR_OK});
    // Ids are two bytes long, so a single byte gives no id to select and the walk ends with CKR_OK
    // and no command.
    t.push_back({"OneBytePathSendsNothing", {},
                 [](TestOrga& c) { return Select(c, "3F"); }, CKR_OK});
    // A failing id stops the walk: 4401 is never looked for in the wrong DF.
    t.push_back({"FailingIdStopsTheWalk",
                 {{"00 A4 00 00 02 3F 00", "90 00"}, {"00 A4 02 00 02 50 15", "6A 82"},
                  {"00 A4 01 00 02 50 15", "6A 82"}},
                 [](TestOrga& c) { return Select(c, "3F00 5015 4401"); }, CKR_PIN_INCORRECT});
    t.push_back({"RecordFileFcp",
                 {{"00 A4 02 00 02 00 12", "6F 0F 82 05 04 41 00 60 04 83 02 00 12 85 02 00 60 90 00"}},
                 [](TestOrga& c) {
                     // The current DF is set beforehand to show that selecting an EF leaves it
                     // alone. The driver depends on this value when it chooses between local and
                     // global PIN references.
                     c.m_currentDfId = 0x5015;
                     CK_RV rv = Select(c, "0012");
                     // The 60 hex in element 82 is the record length, 96 bytes. A record file
                     // reports kind 0, unlike a transparent EF, which reports kind 1.
                     EXPECT_EQ(c.RecordLength(), 96u);
                     EXPECT_EQ(c.SelectedKind(), 0u);
                     EXPECT_EQ(c.SelectedFileId(), 0x0012);
                     EXPECT_EQ(c.GetFileSize(), 96u);
                     EXPECT_EQ(c.CurrentDfId(), 0x5015);
                     return rv;
                 }, CKR_OK});
    t.push_back({"FcpOfAnotherTemplateSetsNothing",
                 {{"00 A4 02 00 02 44 01", "62 07 82 01 38 83 02 DF 01 90 00"}},
                 [](TestOrga& c) {
                     CK_RV rv = Select(c, "4401");
                     // The answer is wrapped in 62 instead of 6F, so the DF element and the id DF
                     // 01 inside it are ignored and the current DF keeps its starting value 0.
                     EXPECT_EQ(c.CurrentDfId(), 0);
                     return rv;
                 }, CKR_OK});
    t.push_back({"SelectGetResponse",
                 {{"00 A4 02 00 02 44 01", "61 0B"},
                  {"00 C0 00 00 0B", "82 01 01 83 02 44 01 85 02 01 00 90 00", 1000}},
                 [](TestOrga& c) {
                     CK_RV rv = Select(c, "4401");
                     // The 61 0B makes the driver fetch 11 bytes, and these come without the 6F
                     // wrapper, so the reader must also take bare elements. 85 02 01 00 is a size
                     // of 256.
                     EXPECT_EQ(c.GetFileSize(), 256u);
                     EXPECT_EQ(c.SelectedKind(), 1u);
                     return rv;
                 }, CKR_OK});
    t.push_back({"GetResponse6CIsSentAgain",
                 {{"00 C0 00 00 20", "6C 08"}, {"00 C0 00 00 08", HexOf(Counting(8, 1)) + " 90 00"}},
                 [](TestOrga& c) {
                     uint8_t b[32];
                     uint32_t len = 32;
                     CK_RV rv = c.GetResponse(b, sizeof(b), &len);
                     // The first request asks for the full 32 bytes. 6C 08 names the right length,
                     // the command is repeated with it, and the caller is told 8 and not 32.
                     EXPECT_EQ(len, 8u);
                     return rv;
                 }, CKR_OK});
    // As in selecting, the id is tried as an EF first, and the DF form is sent only after 6A 82.
    t.push_back({"DeleteFileEfThenDf",
                 {{"00 E4 02 00 02 50 15", "6A 82", 1000}, {"00 E4 01 00 02 50 15", "90 00", 1000}},
                 [](TestOrga& c) { return c.DeleteFile(0x5015); }, CKR_OK});

    // PINs.
    t.push_back({"LocalPinOutsideTheMf",
                 {{"00 20 00 82 04 31 32 33 34", "63 C1", 500}},
                 [](TestOrga& c) {
                     // Outside the MF the driver sets bit 80, so PIN 2 goes out as 82. The count
                     // in 63 C1 is kept under the number without that bit, which is why asking for
                     // 2 or for 82 gives the same answer.
                     c.m_currentDfId = 0x5015;
                     const uint8_t p[4] = {'1', '2', '3', '4'};
                     CK_RV rv = c.VerifyPin(2, p, 4);
                     EXPECT_EQ(c.GetPinTries(2), 1);
                     EXPECT_EQ(c.GetPinTries(0x82), 1);
                     return rv;
                 }, CKR_PIN_INCORRECT});
    t.push_back({"GlobalPinInTheMf",
                 {{"00 20 00 02 04 31 32 33 34", "69 83"}},
                 [](TestOrga& c) {
                     // In the MF the reference stays 02. A status of 69 83 sets the counter to 0
                     // and is reported as locked, not as a wrong PIN.
                     c.m_currentDfId = 0x3F00;
                     const uint8_t p[4] = {'1', '2', '3', '4'};
                     CK_RV rv = c.VerifyPin(2, p, 4);
                     EXPECT_EQ(c.GetPinTries(2), 0);
                     return rv;
                 }, CKR_PIN_LOCKED});
    // "Reference data not usable" is no successful login.
    t.push_back({"Verify6984IsNoLogin",
                 {{"00 20 00 81 04 31 32 33 34", "69 84"}},
                 [](TestOrga& c) {
                     // TranslateStatus turns 6984 into CKR_OK, as its own test shows, so VerifyPin
                     // has to catch this status before the general table sees it.
                     const uint8_t p[4] = {'1', '2', '3', '4'};
                     return c.VerifyPin(0x81, p, 4);
                 }, CKR_PIN_LOCKED});
    t.push_back({"ExternalAuthenticationKey3",
                 {{"00 84 00 00 08", "4E 6F 77 20 69 73 20 74 90 00"},
                  {"00 82 00 03 08 3F A4 0E 8A 98 4D 48 15", "90 00", 500}},
                 [](TestOrga& c) {
                     // Reference 80 means external authentication: the driver fetches 8 random
                     // bytes, encrypts them with DES under the given key and returns the result
                     // for key 3. The challenge reads "Now is t" in ASCII, a well-known DES
                     // example, so the expected cryptogram can be checked independently.
                     std::vector<uint8_t> key = Hex("0123456789ABCDEF");
                     c.m_pinTries[0] = 2;
                     CK_RV rv = c.VerifyPin(0x80, key.data(), 8);
                     // The success belongs to a key and not to PIN 1, so the PIN 1 counter must
                     // stay at 2 instead of going back to 3.
                     EXPECT_EQ(c.GetPinTries(1), 2);
                     return rv;
                 }, CKR_OK});
    t.push_back({"ChangePin",
                 {{"00 24 00 81 08 31 32 33 34 35 36 37 38", "90 00", 500}},
                 [](TestOrga& c) {
                     // Old and new PIN go out back to back in one command. Starting from 1 shows
                     // that success sets the counter back to 3.
                     c.m_pinTries[0] = 1;
                     const uint8_t o[4] = {'1', '2', '3', '4'};
                     const uint8_t n[4] = {'5', '6', '7', '8'};
                     CK_RV rv = c.ChangePin(0x81, o, 4, n, 4);
                     EXPECT_EQ(c.GetPinTries(1), 3);
                     return rv;
                 }, CKR_OK});
    t.push_back({"UnblockPukFirst",
                 {{"00 2C 00 82 08 41 42 43 44 31 32 33 34", "90 00", 500}},
                 [](TestOrga& c) {
                     c.m_currentDfId = 0x5015;
                     // The counter of PIN n lies at index n - 1, so this blocks PIN 2.
                     c.m_pinTries[1] = 0;
                     const uint8_t puk[4] = {'A', 'B', 'C', 'D'};
                     const uint8_t pin[4] = {'1', '2', '3', '4'};
                     // The call takes the new PIN before the PUK, but the card wants the PUK
                     // first; swapping the two in the driver would use up tries of the PUK.
                     CK_RV rv = c.UnblockPin(2, pin, 4, puk, 4);
                     EXPECT_EQ(c.GetPinTries(2), 3);
                     return rv;
                 }, CKR_OK});

    // Signing and deciphering.
    t.push_back({"SignOnAKeyOfItsRecord",
                 {{"00 A4 00 00 02 3F 00", "90 00"}, {"00 A4 02 00 02 45 00", "6A 82"},
                  {"00 A4 01 00 02 45 00", "6F 07 82 01 38 83 02 45 00 90 00"},
                  kSelect0013,
                  {"00 B2 01 04 A0", kDecipherKey + " 90 00", 1000},
                  {"00 B2 02 04 A0", kSignKey + " 90 00"},
                  {"00 22 F3 02", "90 00", 500},
                  {"00 22 41 B6 05 83 03 80 13 00", "90 00", 500},
                  {"00 20 00 81 04 31 32 33 34", "90 00"},
                  {"00 2A 9E 9A 23 " + Rep(35, "5A"), HexOf(Counting(128, 1)) + " 90 00", 3000}},
                 [](TestOrga& c) {
                     // The low byte 13 of reference 8013 is looked up in 0013: record 1 is key 14
                     // and is passed over, record 2 fits. Environment 2 is restored before the key
                     // is set in it, and the PIN is verified just before the signature. The 128
                     // bytes of the answer replace the block in place.
                     std::vector<uint8_t> b = SignatureBlock();
                     std::vector<uint8_t> path = Hex("3F00 4500");
                     const uint8_t pin[4] = {'1', '2', '3', '4'};
                     CK_RV rv = c.ComputeRSAByPath(b.data(), 128, path.data(), 4, 0x8013, 0x81, pin, 4);
                     EXPECT_EQ(b, Counting(128, 1));
                     return rv;
                 }, CKR_OK});
    t.push_back({"DecipherRepadsWith11",
                 {kSelect0013,
                  {"00 B2 01 04 A0", kDecipherKey + " 90 00"},
                  {"00 22 41 B8 05 83 03 80 14 00", "90 00"},
                  {"00 2A 80 86 81 00 00 02 *", "61 10", 3000},
                  {"00 C0 00 00 10", HexOf(Counting(16, 0xC0)) + " 90 00"}},
                 [](TestOrga& c) {
                     // The command carries 129 bytes (81 hex): a leading 00 and the 128-byte
                     // cryptogram, whose own 00 02 follows. There is no path and no PIN, so
                     // neither a walk nor a VERIFY is expected.
                     std::vector<uint8_t> b(128, 0x77);
                     b[0] = 0x00;
                     b[1] = 0x02;
                     CK_RV rv = c.ComputeRSAByPath(b.data(), 128, nullptr, 0, 0x14, 0, nullptr, 0);
                     // The card returns the bare 16-byte message, while the caller expects a full
                     // PKCS#1 type 2 block. The driver builds one: 2 + 109 + 1 + 16 = 128. The
                     // filler must not be zero, or a reader of the block would end the padding too
                     // early.
                     std::vector<uint8_t> want = Hex("00 02 " + Rep(109, "11") + "00");
                     std::vector<uint8_t> m = Counting(16, 0xC0);
                     want.insert(want.end(), m.begin(), m.end());
                     EXPECT_EQ(b, want);
                     return rv;
                 }, CKR_OK});
    // Records are read one by one: nothing of the sign key's record (its
    // security environment 2) carries over to the next key.
    t.push_back({"KeyInfoClearedPerRecord",
                 {kSelect0013,
                  {"00 B2 01 04 A0", kSignKey + " 90 00"},
                  {"00 B2 02 04 A0", "83 04 15 00 45 15 90 00"}},
                 [](TestOrga& c) {
                     // Record 2 holds only the key number, so the zeros checked below can only be
                     // right if the 2 and the 1310 from record 1 were dropped.
                     OrgaKeyInfo info;
                     CK_RV rv = c.FindKey(0x15, &info);
                     EXPECT_EQ(info.seNumber, 0);
                     EXPECT_EQ(info.algorithm, 0);
                     return rv;
                 }, CKR_OK});
    t.push_back({"KeyNotFound",
                 {kSelect0013, {"00 B2 01 04 A0", kSignKey + " 90 00"}, {"00 B2 02 04 A0", "6A 83"}},
                 [](TestOrga& c) {
                     // The search runs until the card answers 6A 83. That comes back as
                     // CKR_PIN_INCORRECT, the same code a missing file or a missing first record
                     // gives.
                     std::vector<uint8_t> b = SignatureBlock();
                     return c.ComputeRSAByPath(b.data(), 128, nullptr, 0, 0x99, 0, nullptr, 0);
                 }, CKR_PIN_INCORRECT});
    // A key whose algorithm the driver has no command for is refused: the
    // caller would get its input back as the result.
    t.push_back({"UnknownAlgorithmRefused",
                 {kSelect0013, {"00 B2 01 04 A0", "83 04 16 00 45 16 B6 07 95 01 40 89 02 77 77 90 00"}},
                 [](TestOrga& c) {
                     // The record is found, but algorithm 7777 is unknown. The script ends there,
                     // so the refusal must come before an environment is set or data is sent.
                     std::vector<uint8_t> b = SignatureBlock();
                     return c.ComputeRSAByPath(b.data(), 128, nullptr, 0, 0x16, 0, nullptr, 0);
                 }, CKR_DEVICE_ERROR});
    t.push_back({"AuthenticationKeyFound",
                 {kSelect0013, {"00 B2 01 04 A0", kSignKey + " 90 00"}, {"00 B2 02 04 A0", kAuthKey + " 90 00"}},
                 [](TestOrga& c) {
                     // The search passes over the signing key and takes the number from the first
                     // record with an A4 template.
                     uint8_t number = 0;
                     CK_RV rv = c.FindAuthenticationKey(&number);
                     EXPECT_EQ(number, 3);
                     return rv;
                 }, CKR_OK});

    // Records.
    t.push_back({"ReadRecordsIntoTheBuffer",
                 {{"00 B2 01 04 14", HexOf(Counting(20, 0)) + " 90 00", 1000},
                  {"00 B2 02 04 14", HexOf(Counting(20, 20)) + " 90 00"},
                  {"00 B2 03 04 14", "6A 83"}},
                 [](TestOrga& c) {
                     // Records are asked for by this length (14 hex) and joined in the buffer.
                     // Once one record has been read, 6A 83 is the normal end of the file and no
                     // error.
                     c.m_recordLength = 20;
                     std::vector<uint8_t> b(100);
                     uint32_t len = 100;
                     CK_RV rv = c.ReadRecord(1, b.data(), &len);
                     EXPECT_EQ(len, 40u);
                     b.resize(len);
                     EXPECT_EQ(b, Counting(40, 0));
                     return rv;
                 }, CKR_OK});
    t.push_back({"ReadRecordMissingFirst",
                 {{"00 B2 07 04 14", "6A 83"}},
                 [](TestOrga& c) {
                     // When the first record asked for is missing there is nothing to return, so
                     // the same 6A 83 is now an error.
                     c.m_recordLength = 20;
                     uint8_t b[40];
                     uint32_t len = 40;
                     return c.ReadRecord(7, b, &len);
                 }, CKR_PIN_INCORRECT});
    t.push_back({"ReadRecordCutAtTheEnd",
                 {{"00 B2 01 04 14", HexOf(Counting(20, 0)) + " 90 00"}, {"00 B2 02 04 14", HexOf(Counting(20, 20)) + " 90 00"}},
                 [](TestOrga& c) {
                     c.m_recordLength = 20;
                     // The buffer is allocated at exactly 30 bytes so that a memory checker can
                     // notice a write past it. The second record is cut to 10 bytes, and no third
                     // one is asked for.
                     std::unique_ptr<uint8_t[]> b(new uint8_t[30]);
                     uint32_t len = 30;
                     CK_RV rv = c.ReadRecord(1, b.get(), &len);
                     EXPECT_EQ(len, 30u);
                     EXPECT_EQ(b[29], 29);
                     return rv;
                 }, CKR_OK});
    t.push_back({"RecordOn6282TakesTheRest",
                 {{"00 B2 01 04 14", "62 82"}, {"00 C0 00 00 82", HexOf(Counting(12, 0)) + " 90 00"},
                  {"00 B2 02 04 14", "6A 83"}},
                 [](TestOrga& c) {
                     c.m_recordLength = 20;
                     uint8_t b[20];
                     uint32_t len = 20;
                     CK_RV rv = c.ReadRecord(1, b, &len);
                     // The 12 bytes leave room for 8 more, so record 2 is asked for as well, and
                     // its 6A 83 ends the read.
                     EXPECT_EQ(len, 12u);
                     return rv;
                 }, CKR_OK});
    t.push_back({"WriteRecordAppends",
                 {{"00 E2 00 00 10 " + HexOf(Counting(16, 0)), "90 00", 1000}, {"00 E2 00 00 04 10 11 12 13", "90 00"}},
                 [](TestOrga& c) {
                     // The 20 bytes are split at the record length into 16 and 4. Record number 0
                     // means append, which is why the command is E2 and not an update of a given
                     // record.
                     c.m_recordLength = 16;
                     std::vector<uint8_t> d = Counting(20, 0);
                     return c.WriteRecord(0, d.data(), 20);
                 }, CKR_OK});

    // The access-rule lock.
    t.push_back({"LockRuleOne",
                 {{"00 A4 02 00 02 00 30", "6F 0F 82 05 04 41 00 5F 14 83 02 00 30 85 02 01 00 90 00"},
                  {"00 B2 01 04 5F", "80 01 1F 90 00 90 00"},
                  {"00 DC 01 04 05 80 01 01 90 00", "90 00", 500}},
                 [](TestOrga& c) {
                     // The single byte is the number of the rule to lock and not part of a path.
                     // Locking rule 1 cuts its mode byte from 1F to 01, which leaves only the read
                     // bit.
                     const uint8_t r = 1;
                     return c.LockFileByPath(&r, 1);
                 }, CKR_OK});
    t.push_back({"LockRuleTwoForbidsCreation",
                 {{"00 A4 02 00 02 00 30", "6F 0F 82 05 04 41 00 5F 14 83 02 00 30 85 02 01 00 90 00"},
                  {"00 B2 01 04 5F", "80 01 1F 90 00 90 00"},
                  {"00 A4 02 00 02 00 30", "6F 0F 82 05 04 41 00 5F 14 83 02 00 30 85 02 01 00 90 00"},
                  {"00 B2 02 04 5F", "80 01 06 90 00 84 01 D6 90 00 80 01 06 90 00 90 00"},
                  {"00 DC 02 04 0F 80 01 06 97 00 84 01 D6 90 00 80 01 06 97 00", "90 00"}},
                 [](TestOrga& c) {
                     // Record 1 is read first to see whether the lock was already set. In record 2
                     // the two clauses with mode 06 change from 90 00 to 97 00, while the D6
                     // clause between them stays as it is. The new record has the same 15 bytes,
                     // so no length has to be adjusted.
                     const uint8_t r = 2;
                     return c.LockFileByPath(&r, 1);
                 }, CKR_OK});
    t.push_back({"LockAlreadyDone",
                 {{"00 A4 02 00 02 00 30", "6F 0F 82 05 04 41 00 5F 14 83 02 00 30 85 02 01 00 90 00"},
                  {"00 B2 01 04 5F", "80 01 01 90 00 90 00"}},
                 [](TestOrga& c) {
                     // Record 1 already holds mode 01, the result of locking rule 1. That ends the
                     // call with CKR_CANCEL whichever rule was asked for, so callers can tell it
                     // from a failure.
                     const uint8_t r = 3;
                     return c.LockFileByPath(&r, 1);
                 }, CKR_CANCEL});
    t.push_back({"LockRuleOutOfRange",
                 {{"00 A4 02 00 02 00 30", "6F 0F 82 05 04 41 00 5F 14 83 02 00 30 85 02 01 00 90 00"},
                  {"00 B2 01 04 5F", "80 01 1F 90 00 90 00"}},
                 [](TestOrga& c) {
                     const uint8_t r = 5;
                     // A length other than 1 is refused without a command, which matters because
                     // only one byte is there to be read. Rule number 5 is refused only after
                     // record 1 has been read, and these are the two steps of the script.
                     EXPECT_EQ(c.LockFileByPath(&r, 2), CKR_DEVICE_ERROR);
                     return c.LockFileByPath(&r, 1);
                 }, CKR_DEVICE_ERROR});

    // Hostile answers.
    t.push_back({"FcpElementPastItsEnd",
                 {{"00 A4 02 00 02 44 01", "6F 20 82 05 04 41 00 60 04 83 7F 00 90 00"}},
                 [](TestOrga& c) {
                     std::vector<uint8_t> p = Hex("4401");
                     // The answer has 12 bytes, but 6F claims 32 and element 83 claims 127. The
                     // buffer has no spare byte, so following either length would leave it. The
                     // record length from element 82 lies before the bad element and is kept.
                     std::unique_ptr<uint8_t[]> fci(new uint8_t[12]);
                     uint32_t len = 12;
                     CK_RV rv = c.SelectPath(p.data(), 2, fci.get(), &len);
                     EXPECT_EQ(c.RecordLength(), 0x60u);
                     return rv;
                 }, CKR_OK});
    t.push_back({"RecordLongerThanTheRoom",
                 {{"00 B2 01 04 FF", HexOf(Counting(255, 0)) + " 90 00"}},
                 [](TestOrga& c) {
                     c.m_recordLength = 255;
                     OrgaKeyInfo info;
                     // The card sends a full record of 255 bytes into room for 10. The copy has to
                     // stop at the room, and the cut is no error, as in ReadRecordCutAtTheEnd.
                     std::unique_ptr<uint8_t[]> b(new uint8_t[10]);
                     uint32_t len = 10;
                     return c.ReadRecord(1, b.get(), &len);
                 }, CKR_OK});
    t.push_back({"DecipherAnswerTooLongForPadding",
                 {kSelect0013, {"00 B2 01 04 A0", kDecipherKey + " 90 00"}, {"00 22 41 B8 05 *", "90 00"},
                  {"00 2A 80 86 81 *", HexOf(Counting(120, 0)) + " 90 00"}},
                 [](TestOrga& c) {
                     // A type 2 block needs 3 fixed bytes and at least 8 of filler, so 128 bytes
                     // hold a message of up to 117. With 120 only 5 would be left for filler, and
                     // the driver has to refuse.
                     std::vector<uint8_t> b(128, 0x00);
                     return c.ComputeRSAByPath(b.data(), 128, nullptr, 0, 0x14, 0, nullptr, 0);
                 }, CKR_DEVICE_ERROR});
    return t;
}

class OrgaTranscript : public ::testing::TestWithParam<Transcript> {};

// A new driver is built for each transcript, so tries, current DF and record length set by one
// script do not reach the next.
TEST_P(OrgaTranscript, Plays)
{
    const Transcript& t = GetParam();
    cardtest::PlayTranscript(t, [&](CReader* r) { return std::make_unique<TestOrga>(r); });
}

INSTANTIATE_TEST_SUITE_P(Orga, OrgaTranscript, ::testing::ValuesIn(Transcripts()),
                         [](const ::testing::TestParamInfo<Transcript>& i) { return std::string(i.param.name); });

TEST(OrgaDriver, ScanKeyRecords)
{
    // The columns after the number are security environment, template tag and algorithm reference,
    // then the algorithm itself. In the signing key 80 01 02 occurs twice: directly inside 7B it
    // is the environment, inside B6 it is the algorithm reference.
    struct Case { const char* record; uint8_t number, se, crt, algRef; uint16_t algorithm; };
    const Case cases[] = {
        {kSignKey.c_str(), 0x13, 2, 0xB6, 2, 0x1310},
        {kDecipherKey.c_str(), 0x14, 0, 0xB8, 0, 0x1130},
        {kAuthKey.c_str(), 0x03, 0, 0xA4, 0, 0x2122},
        // A generated key's first CRT (F6) leaves the CRT tag as it was.
        {"83 04 17 00 45 17 7B 0C 80 01 00 F6 07 95 01 40 89 02 13 10", 0x17, 0, 0x00, 0, 0x1310},
        // Lengths past the record end the scan without reading beyond it.
        {"83 04 18 00 45 18 7B 40 80 01 05", 0x18, 0, 0x00, 0, 0},
        {"83 02 19 00 B6 03 95 01", 0x19, 0, 0x00, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> r = Hex(c.record);
        // The copy is exactly as long as the record, so a memory checker can notice a scan that
        // follows 7B 40 or B6 03 past the end.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[r.size()]);
        std::memcpy(exact.get(), r.data(), r.size());
        // A fresh result per record makes the expected zeros mean that the scan set nothing. In
        // the two cut records the key number stays valid, because it was read before the broken
        // length.
        OrgaKeyInfo info;
        CCardOrga::ScanKeyRecord(exact.get(), static_cast<uint32_t>(r.size()), &info);
        EXPECT_EQ(info.keyNumber, c.number) << c.record;
        EXPECT_EQ(info.seNumber, c.se) << c.record;
        EXPECT_EQ(info.crtTag, c.crt) << c.record;
        EXPECT_EQ(info.algorithm, c.algorithm) << c.record;
        EXPECT_EQ(info.algorithmReference, c.algRef) << c.record;
    }
}

TEST(OrgaDriver, TranslateStatus)
{
    ScriptedReader reader;
    CCardOrga card(&reader);
    // 6282 reports fewer bytes than asked for. It has to count as success, or a short record could
    // not be read.
    EXPECT_EQ(card.TranslateStatus(0x6282), CKR_OK);
    EXPECT_EQ(card.TranslateStatus(0x6983), CKR_PIN_LOCKED);
    EXPECT_EQ(card.TranslateStatus(0x6984), CKR_OK);
    // 6982 says that access was not granted and is reported as a wrong PIN, while 6983 above means
    // no tries are left. 6D00, which has no entry of its own kind, ends as a general device error.
    EXPECT_EQ(card.TranslateStatus(0x6982), CKR_PIN_INCORRECT);
    EXPECT_EQ(card.TranslateStatus(0x6A84), CKR_DEVICE_MEMORY);
    EXPECT_EQ(card.TranslateStatus(0x6D00), CKR_DEVICE_ERROR);
}

TEST(OrgaDriver, Construction)
{
    ScriptedReader reader;
    reader.SetMaxRead(255);
    CCardOrga card(&reader);
    EXPECT_EQ(card.ClassByte(), 0x00);
    EXPECT_STREQ(card.ManufacturerText(), "Orga");
    EXPECT_STREQ(card.ModelText(), "Micardo");
    uint16_t version = 0;
    card.GetVersion(&version);
    EXPECT_EQ(version, 0x0102);
    // Before a VERIFY has been answered the driver assumes 3 tries, the same value that ChangePin
    // and UnblockPin set after success; it is not read from the card.
    EXPECT_EQ(card.GetPinTries(0x81), 3);
}

} // namespace
