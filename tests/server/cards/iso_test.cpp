// The ISO 7816-4 driver against scripted cards: its commands byte for byte, the
// selection cache, the status and access tables, the file header, and hostile
// answers (wrong lengths, 61 00, 6C 00, answers without progress).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "tests/support/ScriptedReader.h"
#include "server/cards/CardISO.h"

using cardtest::Hex;
using cardtest::ScriptedReader;
using cardtest::Step;

namespace {

// Twelve bytes, hence the length byte 0C in the SELECT commands scripted below.
const std::vector<uint8_t> kPkcs15Aid = Hex("A0 00 00 00 63 50 4B 43 53 2D 31 35");

// A driver whose internals a test may look at and set.
class TestCard : public CCardISO {
public:
    // Class byte A0 is the first byte of the commands the driver builds in these scripts. The
    // using-declarations make inherited members reachable, so a case can set a file size or record
    // length directly instead of scripting a selection that would deliver it.
    explicit TestCard(CReader* reader) : CCardISO(reader, 0, 0xA0) {}
    using CCardISO::m_recordLength;
    using CCardISO::m_selectedFileSize;
    using CCardISO::m_readChunk;
    using CCardISO::m_writeChunk;
    using CCardISO::m_pinTries;
    using CCardISO::m_alwaysSendP3;
    using CCardISO::m_usesAid;
    using CCardISO::ExternalAuthenticate;
    using CCardISO::PadDecipheredMessage;
    using CCardISO::FillField;
};

// One test case: the exchanges the card expects in order, the driver calls to make, and the code
// they must return. An empty step list means that the driver must refuse or finish without sending
// anything.
struct Transcript {
    const char* name;
    std::vector<Step> steps;
    std::function<CK_RV(TestCard&)> run;
    CK_RV expect;
    // Looks at the driver's state after run has returned; null when the return code and the script
    // say enough.
    std::function<void(TestCard&)> check = nullptr;
    // With 1 the driver appends a 00 length byte to a SELECT that carries data, as SelectAidT1
    // shows; with 0 it does not.
    uint32_t protocol = 0;
    // The reader's limit for one answer. The chunked read cases lower it to 100 or 16 so that a
    // short file already needs several commands.
    uint32_t maxRead = 255;
};

// Goes directly to the driver's path selection, past the cache that SelectRelative consults. The
// file header returned is thrown away; cases that care about it look at the size and record length
// the driver kept.
CK_RV SelectPath(TestCard& c, const char* hex)
{
    std::vector<uint8_t> p = Hex(hex);
    uint8_t fci[64];
    uint32_t len = sizeof(fci);
    return c.SelectPath(p.data(), static_cast<uint32_t>(p.size()), fci, &len);
}

// Goes through the selection cache, so what is sent depends on the calls made before it in the
// same case.
CK_RV SelectRelative(TestCard& c, const char* hex)
{
    std::vector<uint8_t> p = Hex(hex);
    return c.SelectRelative(p.data(), static_cast<uint32_t>(p.size()));
}

// Values count up from start and wrap after 255. Bytes(100, 100) therefore continues Bytes(100),
// and a chunk stored at the wrong place shows up as a wrong value.
std::vector<uint8_t> Bytes(size_t n, uint8_t start = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
    return v;
}

std::string HexOf(const std::vector<uint8_t>& v) { return cardtest::ToHex(v.data(), v.size()); }

// A file header of 17 bytes. Tag 81 holds the size 0080, which is 128, and the last byte 1A is the
// record length 26. Several cases below depend on both numbers.
const std::string kFci128 = "6F 0F 81 02 00 80 82 01 02 83 02 44 01 85 01 00 1A";

std::vector<Transcript> Transcripts()
{
    std::vector<Transcript> t;

    t.push_back({"SelectAid",
                 {{"A0 A4 04 00 0C A0 00 00 00 63 50 4B 43 53 2D 31 35", "90 00", 500}},
                 [](TestCard& c) { return c.SelectApplication(kPkcs15Aid.data(), 12); }, CKR_OK});
    t.push_back({"SelectAidT1",
                 {{"A0 A4 04 00 0C A0 00 00 00 63 50 4B 43 53 2D 31 35 00", "90 00", 500}},
                 [](TestCard& c) { return c.SelectApplication(kPkcs15Aid.data(), 12); }, CKR_OK,
                 nullptr, 1});
    // Status 61 12 announces an answer still to be fetched, and the driver passes the 12 on as the
    // length byte of GET RESPONSE.
    t.push_back({"SelectAidGetResponse",
                 {{"A0 A4 04 00 0C *", "61 12", 500}, {"A0 C0 00 00 12", "6F 10 84 0C A0 00 00 00 63 50 4B 43 53 2D 31 35 90 00", 1000}},
                 [](TestCard& c) { return c.SelectApplication(kPkcs15Aid.data(), 12); }, CKR_OK});
    // A null AID means the one selected before, so the second command must carry the same twelve
    // bytes. Status 9F 04 is handled like 61 04: four bytes are fetched with GET RESPONSE.
    t.push_back({"SelectAidStoredAid",
                 {{"A0 A4 04 00 0C *", "90 00"}, {"A0 A4 04 00 0C A0 00 00 00 63 50 4B 43 53 2D 31 35", "9F 04"},
                  {"A0 C0 00 00 04", "01 02 03 04 90 00"}},
                 [](TestCard& c) {
                     CK_RV rv = c.SelectApplication(kPkcs15Aid.data(), 12);
                     return rv ? rv : c.SelectApplication(nullptr, 0);
                 }, CKR_OK});
    // With m_usesAid off, selection by name is refused before anything reaches the reader.
    t.push_back({"SelectAidRefusedWithoutAidUse", {},
                 [](TestCard& c) {
                     c.m_usesAid = 0;
                     return c.SelectApplication(kPkcs15Aid.data(), 12);
                 }, CKR_DEVICE_ERROR});
    // The leading 3F00 is not sent: P1 08 means a path from the master file, so only the four
    // bytes after it go out.
    t.push_back({"SelectPathFromMf", {{"A0 A4 08 00 04 50 15 44 01", "90 00", 500}},
                 [](TestCard& c) { return SelectPath(c, "3F00 5015 4401"); }, CKR_OK});
    // A single file identifier goes out with P1 00 instead of the path form 08.
    t.push_back({"SelectFileId", {{"A0 A4 00 00 02 44 01", "90 00", 500}},
                 [](TestCard& c) { return c.SelectFileId(0x4401); }, CKR_OK});
    t.push_back({"SelectPathNotFound", {{"A0 A4 00 00 02 44 01", "6A 82"}},
                 [](TestCard& c) { return c.SelectFileId(0x4401); }, CKR_PIN_INCORRECT});
    t.push_back({"SelectFci",
                 {{"A0 A4 00 00 02 44 01", kFci128 + " 90 00"}},
                 [](TestCard& c) { return c.SelectFileId(0x4401); }, CKR_OK,
                 [](TestCard& c) {
                     EXPECT_EQ(c.GetFileSize(), 128u);
                     EXPECT_EQ(c.RecordLength(), 26u);
                 }});
    // An answer that does not begin with 6F is read by position: the size is in the third and
    // fourth byte, 0120, and the record length is the last byte, 10.
    t.push_back({"SelectProprietaryFci",
                 {{"A0 A4 00 00 02 44 01", "00 00 01 20 44 01 02 00 00 00 00 00 10 90 00"}},
                 [](TestCard& c) { return c.SelectFileId(0x4401); }, CKR_OK,
                 [](TestCard& c) {
                     EXPECT_EQ(c.GetFileSize(), 0x120u);
                     EXPECT_EQ(c.RecordLength(), 0x10u);
                 }});
    // The second header has only five bytes and gives neither value. The selection succeeds, but
    // size and record length stay those of the file before, so they do not always describe the
    // file selected last.
    t.push_back({"ShortFciKeepsOldFile",
                 {{"A0 A4 00 00 02 44 01", kFci128 + " 90 00"}, {"A0 A4 00 00 02 44 02", "6F 03 81 01 10 90 00"}},
                 [](TestCard& c) {
                     CK_RV rv = c.SelectFileId(0x4401);
                     return rv ? rv : c.SelectFileId(0x4402);
                 }, CKR_OK,
                 [](TestCard& c) {
                     EXPECT_EQ(c.GetFileSize(), 128u);
                     EXPECT_EQ(c.RecordLength(), 26u);
                 }});
    // 61 11 stands for 17 bytes, the exact length of the header, which is then evaluated as if it
    // had come with the SELECT itself.
    t.push_back({"SelectGetResponseFci",
                 {{"A0 A4 00 00 02 44 01", "61 11"}, {"A0 C0 00 00 11", kFci128 + " 90 00", 1000}},
                 [](TestCard& c) { return c.SelectFileId(0x4401); }, CKR_OK,
                 [](TestCard& c) { EXPECT_EQ(c.GetFileSize(), 128u); }});

    // The selection cache.
    t.push_back({"RelativeSkipsSelectedPrefix",
                 {{"A0 A4 08 00 02 50 15", "90 00"}, {"A0 A4 00 00 02 44 01", "90 00"}},
                 [](TestCard& c) {
                     // The first call leaves 3F00 5015 in the cache. The second path continues it
                     // by one identifier, so only 4401 is sent, and the cached path grows to all
                     // six bytes.
                     CK_RV rv = SelectRelative(c, "3F00 5015");
                     return rv ? rv : SelectRelative(c, "3F00 5015 4401");
                 }, CKR_OK,
                 [](TestCard& c) { EXPECT_EQ(HexOf(std::vector<uint8_t>(c.SelectedPath().Data(), c.SelectedPath().Data() + c.SelectedPath().Length())), "3F 00 50 15 44 01"); }});
    // The short form relies on the card still standing where the cache says. When it answers 6A
    // 82, the driver tries the full path once before it reports a failure.
    t.push_back({"RelativeFallsBackToFullPath",
                 {{"A0 A4 08 00 02 50 15", "90 00"}, {"A0 A4 00 00 02 44 01", "6A 82"},
                  {"A0 A4 08 00 04 50 15 44 01", "90 00"}},
                 [](TestCard& c) {
                     CK_RV rv = SelectRelative(c, "3F00 5015");
                     return rv ? rv : SelectRelative(c, "3F00 5015 4401");
                 }, CKR_OK});
    // The path asked for is the cached one, so the script has a single SELECT for two calls.
    t.push_back({"RelativeEqualPathSendsNothing",
                 {{"A0 A4 08 00 04 50 15 44 01", "90 00"}},
                 [](TestCard& c) {
                     CK_RV rv = SelectRelative(c, "3F00 5015 4401");
                     return rv ? rv : SelectRelative(c, "3F00 5015 4401");
                 }, CKR_OK});
    // 4402 lies beside 4401 and not below it, so the cached path is no prefix and the full path is
    // sent.
    t.push_back({"RelativeSiblingSelectsFullPath",
                 {{"A0 A4 08 00 04 50 15 44 01", "90 00"}, {"A0 A4 08 00 04 50 15 44 02", "90 00"}},
                 [](TestCard& c) {
                     CK_RV rv = SelectRelative(c, "3F00 5015 4401");
                     return rv ? rv : SelectRelative(c, "3F00 5015 4402");
                 }, CKR_OK});
    // The short form is used for one remaining identifier only. After 3F00, the path 3F00 5015
    // 4401 leaves two and goes out in full. The last path ends in 5015 like the cached one, but
    // the comparison starts at the front, so it is sent in full as well.
    t.push_back({"RelativeLongRemainderSelectsFullPath",
                 {{"A0 A4 00 00 02 3F 00", "90 00"}, {"A0 A4 08 00 04 50 15 44 01", "90 00"},
                  {"A0 A4 08 00 02 50 15", "90 00"}, {"A0 A4 08 00 04 60 00 50 15", "90 00"}},
                 [](TestCard& c) {
                     CK_RV rv = SelectRelative(c, "3F00");
                     if (!rv) rv = SelectRelative(c, "3F00 5015 4401");
                     if (!rv) rv = SelectRelative(c, "3F00 5015");
                     return rv ? rv : SelectRelative(c, "3F00 6000 5015");
                 }, CKR_OK});
    // SelectFileId moves the card to a place whose full path the driver does not know. If the
    // cache survived that, the last call would send nothing and later commands would reach file
    // 0010.
    t.push_back({"DirectSelectInvalidatesCache",
                 {{"A0 A4 08 00 04 50 15 44 01", "90 00"}, {"A0 A4 00 00 02 00 10", "90 00"},
                  {"A0 A4 08 00 04 50 15 44 01", "90 00"}},
                 [](TestCard& c) {
                     CK_RV rv = SelectRelative(c, "3F00 5015 4401");
                     if (!rv) rv = c.SelectFileId(0x0010);
                     return rv ? rv : SelectRelative(c, "3F00 5015 4401");
                 }, CKR_OK});
    // The same holds for a SELECT that a caller passes to Exchange ready made. It is noticed
    // although its class byte is 00 and not the driver's A0.
    t.push_back({"RawSelectInvalidatesCache",
                 {{"A0 A4 08 00 04 50 15 44 01", "90 00"}, {"00 A4 00 00 02 00 10", "90 00"},
                  {"A0 A4 08 00 04 50 15 44 01", "90 00"}},
                 [](TestCard& c) {
                     CK_RV rv = SelectRelative(c, "3F00 5015 4401");
                     std::vector<uint8_t> raw = Hex("00 A4 00 00 02 00 10");
                     uint16_t sw = 0;
                     if (!rv) rv = c.Exchange(raw.data(), 7, nullptr, nullptr, &sw, 1000);
                     return rv ? rv : SelectRelative(c, "3F00 5015 4401");
                 }, CKR_OK});
    // After a failed SELECT the old path no longer counts as current, so 4401 is sent again
    // although it was the last file selected with success.
    t.push_back({"FailedSelectionEmptiesCache",
                 {{"A0 A4 08 00 04 50 15 44 01", "90 00"}, {"A0 A4 08 00 04 50 15 44 09", "6A 82"},
                  {"A0 A4 08 00 04 50 15 44 01", "90 00"}},
                 [](TestCard& c) {
                     CK_RV rv = SelectRelative(c, "3F00 5015 4401");
                     // The refusal in the middle is part of the plan. CKR_GENERAL_ERROR marks the
                     // case as failed if the driver reports anything else there.
                     if (!rv && SelectRelative(c, "3F00 5015 4409") != CKR_PIN_INCORRECT) return CKR_GENERAL_ERROR;
                     return rv ? rv : SelectRelative(c, "3F00 5015 4401");
                 }, CKR_OK});
    // A path of one identifier is taken relative to the current DF: 3F00 5015 and 4401 make the
    // full path, which is then sent in the usual way.
    t.push_back({"RelativeIdJoinsCurrentDf",
                 {{"A0 A4 08 00 04 50 15 44 01", "90 00"}},
                 [](TestCard& c) {
                     std::vector<uint8_t> df = Hex("3F00 5015");
                     c.SetCurrentDF(df.data(), 4);
                     return SelectRelative(c, "4401");
                 }, CKR_OK});
    // Without a current DF the application is selected first and the file by its identifier after
    // it. No full path is known, so nothing can be cached and the second call sends both commands
    // again.
    t.push_back({"RelativeIdWithoutDfSelectsApplication",
                 {{"A0 A4 04 00 0C *", "90 00"}, {"A0 A4 00 00 02 44 01", "90 00"},
                  {"A0 A4 04 00 0C *", "90 00"}, {"A0 A4 00 00 02 44 01", "90 00"}},
                 [](TestCard& c) {
                     c.SetAID(kPkcs15Aid.data(), 12);
                     CK_RV rv = SelectRelative(c, "4401");
                     return rv ? rv : SelectRelative(c, "4401");
                 }, CKR_OK});
    // Fourteen bytes of DF and two of identifier make a path of 16 bytes, which is refused before
    // anything is sent.
    t.push_back({"RelativeTooLongDf", {},
                 [](TestCard& c) {
                     std::vector<uint8_t> df = Bytes(14, 0x40);
                     c.SetCurrentDF(df.data(), 14);
                     return SelectRelative(c, "4401");
                 }, CKR_DEVICE_ERROR});
    // A path of 18 bytes passed in directly is refused in the same way.
    t.push_back({"RelativeTooLongPath", {},
                 [](TestCard& c) {
                     std::vector<uint8_t> p = Bytes(18, 0x40);
                     return c.SelectRelative(p.data(), 18);
                 }, CKR_DEVICE_ERROR});
    // Once the card is released, its selection can no longer be relied on, so the same path is
    // sent again. ReleaseKeepsSelectionWhenReaderKeepsConnection below covers the exception.
    t.push_back({"ReleaseCardForgetsSelection",
                 {{"A0 A4 08 00 04 50 15 44 01", "90 00"}, {"A0 A4 08 00 04 50 15 44 01", "90 00"}},
                 [](TestCard& c) {
                     CK_RV rv = SelectRelative(c, "3F00 5015 4401");
                     c.ReleaseCard();
                     return rv ? rv : SelectRelative(c, "3F00 5015 4401");
                 }, CKR_OK});

    // PINs.
    t.push_back({"VerifyOk", {{"A0 20 00 01 04 31 32 33 34", "90 00", 500}},
                 [](TestCard& c) { return c.VerifyPin(1, reinterpret_cast<const uint8_t*>("1234"), 4); }, CKR_OK,
                 [](TestCard& c) { EXPECT_EQ(c.GetPinTries(1), 3); }});
    // The last digit of 63 C2 is the number of tries left. It is stored for reference 2 alone;
    // reference 1 keeps its starting value of 3.
    t.push_back({"VerifyWrongPinTries", {{"A0 20 00 02 04 31 32 33 34", "63 C2"}},
                 [](TestCard& c) { return c.VerifyPin(2, reinterpret_cast<const uint8_t*>("1234"), 4); }, CKR_PIN_INCORRECT,
                 [](TestCard& c) { EXPECT_EQ(c.GetPinTries(2), 2); EXPECT_EQ(c.GetPinTries(1), 3); }});
    t.push_back({"VerifyBlocked", {{"A0 20 00 01 04 *", "69 83"}},
                 [](TestCard& c) { return c.VerifyPin(1, reinterpret_cast<const uint8_t*>("1234"), 4); }, CKR_PIN_INCORRECT});
    // Without a PIN the command is only its four header bytes, with no length byte. The card
    // answers with the tries left, 63 C3, and uses none up. The return code is still
    // CKR_PIN_INCORRECT, so a caller has to look at GetPinTries.
    t.push_back({"VerifyWithoutPinIsFourBytes", {{"A0 20 00 01", "63 C3"}},
                 [](TestCard& c) { return c.VerifyPin(1, nullptr, 0); }, CKR_PIN_INCORRECT,
                 [](TestCard& c) { EXPECT_EQ(c.GetPinTries(1), 3); }});
    // With m_alwaysSendP3 set, the same query carries a length byte of 00.
    t.push_back({"VerifyWithoutPinAlwaysP3", {{"A0 20 00 01 00", "90 00"}},
                 [](TestCard& c) { c.m_alwaysSendP3 = 1; return c.VerifyPin(1, nullptr, 0); }, CKR_OK});
    // The old PIN and then the new one follow each other without a separator, so the length byte
    // is the sum, 4 + 4 = 8. The card has to know where the first ends.
    t.push_back({"ChangeReferenceData", {{"A0 24 00 01 08 31 32 33 34 35 36 37 38", "90 00", 500}},
                 [](TestCard& c) {
                     return c.ChangePin(1, reinterpret_cast<const uint8_t*>("1234"), 4,
                                        reinterpret_cast<const uint8_t*>("5678"), 4);
                 }, CKR_OK});
    // A wrong old PIN costs a try here too, and the driver takes the 1 from 63 C1 just as it does
    // after VERIFY.
    t.push_back({"ChangeReferenceDataWrong", {{"A0 24 00 01 08 *", "63 C1"}},
                 [](TestCard& c) {
                     return c.ChangePin(1, reinterpret_cast<const uint8_t*>("1234"), 4,
                                        reinterpret_cast<const uint8_t*>("5678"), 4);
                 }, CKR_PIN_INCORRECT, [](TestCard& c) { EXPECT_EQ(c.GetPinTries(1), 1); }});
    // The arguments name the new PIN first, but the command carries the PUK first: eight bytes of
    // 87654321, then 12, together 0A.
    t.push_back({"ResetRetryCounter", {{"A0 2C 00 01 0A 38 37 36 35 34 33 32 31 31 32", "90 00", 500}},
                 [](TestCard& c) {
                     // The array starts at 0, so reference 1 is entry 0. It begins as blocked so
                     // that the 3 seen afterwards must come from the unblocking.
                     c.m_pinTries[0] = 0;
                     return c.UnblockPin(1, reinterpret_cast<const uint8_t*>("12"), 2,
                                         reinterpret_cast<const uint8_t*>("87654321"), 8);
                 }, CKR_OK, [](TestCard& c) { EXPECT_EQ(c.GetPinTries(1), 3); }});
    // Only a success may restore the counter; after 69 83 it stays at 0.
    t.push_back({"ResetRetryCounterRefused", {{"A0 2C 00 01 0A *", "69 83"}},
                 [](TestCard& c) {
                     c.m_pinTries[0] = 0;
                     return c.UnblockPin(1, reinterpret_cast<const uint8_t*>("12"), 2,
                                         reinterpret_cast<const uint8_t*>("87654321"), 8);
                 }, CKR_PIN_INCORRECT, [](TestCard& c) { EXPECT_EQ(c.GetPinTries(1), 0); }});

    // Challenges.
    t.push_back({"GetChallengeInEights",
                 {{"A0 84 00 00 08", "01 02 03 04 05 06 07 08 90 00", 500},
                  {"A0 84 00 00 08", "11 12 13 14 15 16 17 18 90 00", 500},
                  {"A0 84 00 00 04", "21 22 23 24 90 00", 500}},
                 [](TestCard& c) {
                     // Twenty bytes are fetched as 8, 8 and 4. Byte 8 is the first of the second
                     // answer and byte 19 the last of the third, so both fail if an answer is
                     // stored at the wrong offset.
                     uint8_t b[20];
                     CK_RV rv = c.GenerateRandom(b, 20);
                     EXPECT_EQ(b[8], 0x11);
                     EXPECT_EQ(b[19], 0x24);
                     return rv;
                 }, CKR_OK});
    // After three bytes instead of eight, the driver keeps them and asks for the five still
    // missing.
    t.push_back({"GetChallengeShortAnswerAsksAgain",
                 {{"A0 84 00 00 08", "01 02 03 90 00"}, {"A0 84 00 00 05", "04 05 06 07 08 90 00"}},
                 [](TestCard& c) { uint8_t b[8]; return c.GetChallenge(b, 8); }, CKR_OK});
    // With nothing to fetch, no command is sent and the null buffer is accepted.
    t.push_back({"GetChallengeZero", {}, [](TestCard& c) { return c.GetChallenge(nullptr, 0); }, CKR_OK});
    t.push_back({"GetChallengeFails", {{"A0 84 00 00 08", "6D 00"}},
                 [](TestCard& c) { uint8_t b[8]; return c.GetChallenge(b, 8); }, CKR_DEVICE_ERROR});

    // Transparent files.
    t.push_back({"ReadBinaryInChunks",
                 {{"A0 B0 00 00 64", HexOf(Bytes(100)) + " 90 00", 1000},
                  {"A0 B0 00 64 64", HexOf(Bytes(100, 100)) + " 90 00", 1000},
                  {"A0 B0 00 C8 32", HexOf(Bytes(50, 200)) + " 90 00", 1000}},
                 [](TestCard& c) {
                     // The size is set by hand since nothing was selected. The buffer has room for
                     // 300, but the file ends at 250, so the chunks are 100, 100 and 50 at offsets
                     // 0, 64 and C8 in hexadecimal.
                     c.m_selectedFileSize = 250;
                     std::vector<uint8_t> b(300);
                     uint32_t len = 300;
                     CK_RV rv = c.ReadBinary(0, b.data(), &len, 0);
                     EXPECT_EQ(len, 250u);
                     EXPECT_EQ(b[249], 249);
                     return rv;
                 }, CKR_OK, nullptr, 0, 100});
    // The offset is split over P1 and P2, high byte first: 0x102 becomes 01 02.
    t.push_back({"ReadBinaryAtOffset",
                 {{"A0 B0 01 02 10", HexOf(Bytes(16)) + " 90 00"}},
                 [](TestCard& c) {
                     c.m_selectedFileSize = 0x1000;
                     uint8_t b[16];
                     uint32_t len = 16;
                     return c.ReadBinary(0x102, b, &len, 0);
                 }, CKR_OK});
    // The file size is still 0 here, so the read succeeds with length 0.
    t.push_back({"ReadBinaryEmptyFileSendsNothing", {},
                 [](TestCard& c) {
                     uint8_t b[16];
                     uint32_t len = 16;
                     CK_RV rv = c.ReadBinary(0, b, &len, 0);
                     EXPECT_EQ(len, 0u);
                     return rv;
                 }, CKR_OK});
    // The last argument of ReadBinary is the number of objects wanted. With 2, the first takes 2 +
    // 3 bytes and the second 2 + 2, so the length is cut to 9 although the card delivered 64
    // bytes.
    t.push_back({"ReadBinaryObjects",
                 {{"A0 B0 00 00 40", "30 03 01 02 03 04 02 AA BB 30 05 " + HexOf(Bytes(53)) + " 90 00"}},
                 [](TestCard& c) {
                     c.m_selectedFileSize = 0x40;
                     uint8_t b[64];
                     uint32_t len = 64;
                     CK_RV rv = c.ReadBinary(0, b, &len, 2);
                     EXPECT_EQ(len, 9u);
                     return rv;
                 }, CKR_OK});
    // 81 20 is a length in long form: three header bytes and 32 of content make 35, or 23 in
    // hexadecimal. Once the header is known, the last command asks for just the three bytes
    // missing after two chunks of 16.
    t.push_back({"ReadBinaryObjectAcrossChunks",
                 {{"A0 B0 00 00 10", "30 81 20 " + HexOf(Bytes(13)) + " 90 00"},
                  {"A0 B0 00 10 10", HexOf(Bytes(16)) + " 90 00"},
                  {"A0 B0 00 20 03", HexOf(Bytes(3)) + " 90 00"}},
                 [](TestCard& c) {
                     c.m_selectedFileSize = 0x100;
                     uint8_t b[200];
                     uint32_t len = 200;
                     CK_RV rv = c.ReadBinary(0, b, &len, 1);
                     EXPECT_EQ(len, 0x23u);
                     return rv;
                 }, CKR_OK, nullptr, 0, 16});
    // The top bit of the offset changes its meaning: the low bits then count objects to skip, here
    // 2. The first object has 4 bytes and the second 5, so the reads start at 0, 4 and 9, and each
    // asks only for what is left of the 64. The length is cut to the object found, 4 bytes, even
    // with an object count of 0.
    t.push_back({"ReadBinarySkipObjects",
                 {{"A0 B0 00 00 40", "04 02 AA BB 04 03 01 02 03 30 02 05 00 " + HexOf(Bytes(51)) + " 90 00"},
                  {"A0 B0 00 04 3C", "04 03 01 02 03 30 02 05 00 " + HexOf(Bytes(51)) + " 90 00"},
                  {"A0 B0 00 09 37", "30 02 05 00 " + HexOf(Bytes(51)) + " 90 00"}},
                 [](TestCard& c) {
                     c.m_selectedFileSize = 0x40;
                     uint8_t b[64];
                     uint32_t len = 64;
                     CK_RV rv = c.ReadBinary(0x8002, b, &len, 0);
                     EXPECT_EQ(len, 4u);
                     EXPECT_EQ(b[0], 0x30);
                     return rv;
                 }, CKR_OK});
    // 300 bytes are split at the write chunk of 192 (C0), which leaves 108 (6C) for offset C0.
    t.push_back({"UpdateBinaryInChunks",
                 {{"A0 D6 00 00 C0 *", "90 00", 1000}, {"A0 D6 00 C0 6C *", "90 00", 1000}},
                 [](TestCard& c) {
                     std::vector<uint8_t> d = Bytes(300);
                     return c.UpdateBinary(0, d.data(), 300);
                 }, CKR_OK});
    // The second chunk is not sent after a failed first one. Chunks already accepted before a
    // failure stay written, as nothing is sent to undo them.
    t.push_back({"UpdateBinaryStopsAtFailure",
                 {{"A0 D6 00 00 C0 *", "65 81"}},
                 [](TestCard& c) {
                     std::vector<uint8_t> d = Bytes(300);
                     return c.UpdateBinary(0, d.data(), 300);
                 }, CKR_DEVICE_ERROR});
    // The answer 6F 00 to VERIFY does not end the call. The update is still sent, and its status
    // decides the result.
    t.push_back({"WriteFileByPath",
                 {{"A0 A4 08 00 04 50 15 44 01", "90 00"}, {"A0 20 00 01 04 31 32 33 34", "6F 00"},
                  {"A0 D6 00 10 03 01 02 03", "90 00"}},
                 [](TestCard& c) {
                     std::vector<uint8_t> p = Hex("3F00 5015 4401");
                     uint8_t d[3] = {1, 2, 3};
                     return c.WriteFileByPath(p.data(), 6, 0x10, d, 3, 1, reinterpret_cast<const uint8_t*>("1234"), 4);
                 }, CKR_OK});
    // The order is select, verify, read. The header gives a size of 4, so the request for 16 bytes
    // shrinks to 4.
    t.push_back({"ReadFileByPathVerifiesFirst",
                 {{"A0 A4 08 00 04 50 15 44 01", "6F 0F 81 02 00 04 82 01 01 83 02 44 01 85 01 00 00 90 00"},
                  {"A0 20 00 01 04 31 32 33 34", "90 00"}, {"A0 B0 00 00 04", "01 02 03 04 90 00"}},
                 [](TestCard& c) {
                     std::vector<uint8_t> p = Hex("3F00 5015 4401");
                     uint8_t b[16];
                     uint32_t len = 16;
                     CK_RV rv = c.ReadFileByPath(p.data(), 6, 0, b, &len, 0, 1, reinterpret_cast<const uint8_t*>("1234"), 4);
                     EXPECT_EQ(len, 4u);
                     return rv;
                 }, CKR_OK});

    // Record files.
    t.push_back({"ReadRecords",
                 {{"A0 B2 00 02 1A", HexOf(Bytes(26)) + " 90 00", 1000},
                  {"A0 B2 00 02 1A", HexOf(Bytes(26, 26)) + " 90 00", 1000},
                  {"A0 B2 00 02 1A", "6A 83", 1000}},
                 [](TestCard& c) {
                     // A record length other than 0 makes ReadBinary read records. P2 02 asks for
                     // the next record each time, so the command stays the same while the data
                     // moves on. 6A 83 after at least one record is the end of the file and not an
                     // error: 2 × 26 = 52 bytes come back.
                     c.m_recordLength = 26;
                     c.m_selectedFileSize = 128;
                     uint8_t b[100];
                     uint32_t len = 100;
                     CK_RV rv = c.ReadBinary(0, b, &len, 0);
                     EXPECT_EQ(len, 52u);
                     EXPECT_EQ(b[51], 51);
                     return rv;
                 }, CKR_OK});
    // 6C 10 names the right length. The command is repeated with 10, and 16 replaces 26 as the
    // record length for later calls.
    t.push_back({"ReadRecordLengthCorrected",
                 {{"A0 B2 00 02 1A", "6C 10"}, {"A0 B2 00 02 10", HexOf(Bytes(16)) + " 90 00"}},
                 [](TestCard& c) {
                     c.m_recordLength = 26;
                     uint8_t b[16];
                     uint32_t len = 16;
                     CK_RV rv = c.ReadRecord(0, b, &len);
                     EXPECT_EQ(c.RecordLength(), 16u);
                     return rv;
                 }, CKR_OK});
    // The same 6A 83 is an error when no record has been read yet, because there is nothing to
    // return.
    t.push_back({"ReadRecordFirstFails", {{"A0 B2 00 02 1A", "6A 83"}},
                 [](TestCard& c) {
                     c.m_recordLength = 26;
                     uint8_t b[26];
                     uint32_t len = 26;
                     return c.ReadRecord(0, b, &len);
                 }, CKR_PIN_INCORRECT});
    // Reading the next record moves the card's record pointer. The cached path is therefore given
    // up after a read, and selecting the same file is sent again so that reading can start from
    // the first record.
    t.push_back({"RecordFileSelectedAgainAfterReading",
                 {{"A0 A4 08 00 04 50 15 44 02", kFci128 + " 90 00"},
                  {"A0 B2 00 02 1A", HexOf(Bytes(26)) + " 90 00"},
                  {"A0 A4 08 00 04 50 15 44 02", kFci128 + " 90 00"}},
                 [](TestCard& c) {
                     CK_RV rv = SelectRelative(c, "3F00 5015 4402");
                     uint8_t b[26];
                     uint32_t len = 26;
                     if (!rv) rv = c.ReadBinary(0, b, &len, 0);
                     return rv ? rv : SelectRelative(c, "3F00 5015 4402");
                 }, CKR_OK});
    // Forty bytes become one full record of 26 and a last command with the 14 (0E) that remain;
    // the driver does not fill it up.
    t.push_back({"UpdateRecords",
                 {{"A0 DC 00 02 1A *", "90 00", 1000}, {"A0 DC 00 02 0E *", "90 00", 1000}},
                 [](TestCard& c) {
                     c.m_recordLength = 26;
                     std::vector<uint8_t> d = Bytes(40);
                     return c.UpdateBinary(0, d.data(), 40);
                 }, CKR_OK});

    // Deletion.
    t.push_back({"DeleteFile", {{"A0 E4 00 00 02 44 01", "90 00", 1000}},
                 [](TestCard& c) { return c.DeleteFile(0x4401); }, CKR_OK});
    // The parent directory is selected, not the file. After that comes the PIN for reference 2,
    // and then the deletion by the last identifier of the path.
    t.push_back({"DeleteFileByPath",
                 {{"A0 A4 08 00 02 50 15", "90 00"}, {"A0 20 00 02 02 31 32", "90 00"}, {"A0 E4 00 00 02 44 01", "90 00"}},
                 [](TestCard& c) {
                     std::vector<uint8_t> p = Hex("3F00 5015 4401");
                     return c.DeleteFileByPath(p.data(), 6, 2, reinterpret_cast<const uint8_t*>("12"), 2);
                 }, CKR_OK});
    // One byte cannot hold a file identifier, so nothing is sent.
    t.push_back({"DeleteFileByPathShort", {},
                 [](TestCard& c) { uint8_t p = 1; return c.DeleteFileByPath(&p, 1, 0, nullptr, 0); }, CKR_DEVICE_ERROR});
    // The parent was selected a moment ago, yet it is selected again: a deletion empties the
    // cache.
    t.push_back({"DeleteThenSelectAgain",
                 {{"A0 A4 08 00 02 50 15", "90 00"}, {"A0 E4 00 00 02 44 01", "90 00"}, {"A0 A4 08 00 02 50 15", "90 00"}},
                 [](TestCard& c) {
                     std::vector<uint8_t> p = Hex("3F00 5015 4401");
                     CK_RV rv = c.DeleteFileByPath(p.data(), 6, 0, nullptr, 0);
                     return rv ? rv : SelectRelative(c, "3F00 5015");
                 }, CKR_OK});

    // External authentication with the caller's DES key (FIPS 81's ECB example:
    // "Now is t" under 0123456789ABCDEF).
    t.push_back({"ExternalAuthenticate",
                 {{"A0 84 00 00 08", "4E 6F 77 20 69 73 20 74 90 00", 500},
                  {"A0 82 00 04 08 3F A4 0E 8A 98 4D 48 15", "90 00", 500}},
                 [](TestCard& c) {
                     // Sixteen key bytes are passed, and the cryptogram in the script is the one
                     // for the first eight. The first argument, 04, becomes P2 of the command.
                     std::vector<uint8_t> key = Hex("0123456789ABCDEF 0000000000000000");
                     return c.ExternalAuthenticate(0x04, key.data(), 16);
                 }, CKR_OK});
    t.push_back({"ExternalAuthenticateRefused",
                 {{"A0 84 00 00 08", "4E 6F 77 20 69 73 20 74 90 00"}, {"A0 82 00 03 08 *", "63 00"}},
                 [](TestCard& c) {
                     std::vector<uint8_t> key = Hex("0123456789ABCDEF");
                     return c.ExternalAuthenticate(0x03, key.data(), 8);
                 }, CKR_PIN_INCORRECT});
    // If no challenge comes, its translated status is returned and no EXTERNAL AUTHENTICATE is
    // sent.
    t.push_back({"ExternalAuthenticateWithoutChallenge",
                 {{"A0 84 00 00 08", "6A 81"}},
                 [](TestCard& c) {
                     std::vector<uint8_t> key = Hex("0123456789ABCDEF");
                     return c.ExternalAuthenticate(0x03, key.data(), 8);
                 }, CKR_PIN_INCORRECT});

    // Hostile answers.
    t.push_back({"SelectGetResponse6100StaysInFci",
                 {{"A0 A4 00 00 02 44 01", "61 00"}, {"A0 C0 00 00 00", HexOf(Bytes(256)) + " 90 00"}},
                 [](TestCard& c) {
                     // The blocks on the heap in these cases have exactly the size told to the
                     // driver, so a memory checker can report a single byte written too far. 61 00
                     // stands for 256 bytes, of which only 64 have room here.
                     std::unique_ptr<uint8_t[]> fci(new uint8_t[64]);
                     uint32_t len = 64;
                     uint8_t p[2] = {0x44, 0x01};
                     CK_RV rv = c.SelectPath(p, 2, fci.get(), &len);
                     EXPECT_EQ(len, 64u);
                     return rv;
                 }, CKR_OK});
    // The same bound holds when the header comes directly with the SELECT: 250 bytes arrive and 16
    // are kept.
    t.push_back({"SelectAnswerLongerThanFci",
                 {{"A0 A4 00 00 02 44 01", HexOf(Bytes(250)) + " 90 00"}},
                 [](TestCard& c) {
                     std::unique_ptr<uint8_t[]> fci(new uint8_t[16]);
                     uint32_t len = 16;
                     uint8_t p[2] = {0x44, 0x01};
                     CK_RV rv = c.SelectPath(p, 2, fci.get(), &len);
                     EXPECT_EQ(len, 16u);
                     return rv;
                 }, CKR_OK});
    // The amount copied follows the room left in the buffer and not what the card chose to send.
    t.push_back({"ReadBinaryAnswerLongerThanAsked",
                 {{"A0 B0 00 00 08", HexOf(Bytes(200)) + " 90 00"}},
                 [](TestCard& c) {
                     c.m_selectedFileSize = 8;
                     std::unique_ptr<uint8_t[]> b(new uint8_t[8]);
                     uint32_t len = 8;
                     return c.ReadBinary(0, b.get(), &len, 0);
                 }, CKR_OK});
    // Three bytes arrive where 16 were asked for. The rest is set to 0, so the caller never sees
    // old buffer content as file data.
    t.push_back({"ReadBinaryShortAnswerZeroFills",
                 {{"A0 B0 00 00 10", "01 02 03 90 00"}},
                 [](TestCard& c) {
                     c.m_selectedFileSize = 16;
                     uint8_t b[16];
                     // A pattern other than 0 proves that the zeros checked below were written by
                     // the driver.
                     std::memset(b, 0xEE, sizeof(b));
                     uint32_t len = 16;
                     CK_RV rv = c.ReadBinary(0, b, &len, 0);
                     EXPECT_EQ(b[2], 3);
                     EXPECT_EQ(b[3], 0);
                     EXPECT_EQ(b[15], 0);
                     return rv;
                 }, CKR_OK});
    // The object claims 4 + 32767 bytes. The length in the header may shorten the result but never
    // take it past the 16 bytes of room.
    t.push_back({"ReadObjectsBoundedByRoom",
                 {{"A0 B0 00 10 10", "30 82 7F FF " + HexOf(Bytes(12)) + " 90 00"}},
                 [](TestCard& c) {
                     c.m_selectedFileSize = 0x7000;
                     std::unique_ptr<uint8_t[]> b(new uint8_t[16]);
                     uint32_t len = 16;
                     CK_RV rv = c.ReadBinary(0x10, b.get(), &len, 1);
                     EXPECT_EQ(len, 16u);
                     return rv;
                 }, CKR_OK});
    // The skipped object is larger than the buffer, which does no harm because only its header
    // matters: 4 + 256 = 260, so the next read starts at 0104. The object there has three bytes.
    t.push_back({"SkipObjectsBoundedByRoom",
                 {{"A0 B0 00 00 08", "30 82 01 00 01 02 03 04 90 00"},
                  {"A0 B0 01 04 08", "04 01 AA 00 00 00 00 00 90 00"}},
                 [](TestCard& c) {
                     c.m_selectedFileSize = 0x400;
                     std::unique_ptr<uint8_t[]> b(new uint8_t[8]);
                     uint32_t len = 8;
                     CK_RV rv = c.ReadBinary(0x8001, b.get(), &len, 1);
                     EXPECT_EQ(len, 3u);
                     return rv;
                 }, CKR_OK});
    // 6C 00 names no length that could be used for another try, so the read ends with an error
    // instead of repeating.
    t.push_back({"ReadRecord6C00Ends", {{"A0 B2 00 02 1A", "6C 00"}},
                 [](TestCard& c) {
                     c.m_recordLength = 26;
                     uint8_t b[64];
                     uint32_t len = 64;
                     return c.ReadRecord(0, b, &len);
                 }, CKR_DEVICE_ERROR});
    // The first command asks for 1A and later ones for 10, hence the open last byte. A card that
    // corrects the length again and again must not keep the driver in a loop.
    t.push_back({"ReadRecordEndless6CxxEnds", {{"A0 B2 00 02 XX", "6C 10", 0, true}},
                 [](TestCard& c) {
                     c.m_recordLength = 26;
                     uint8_t b[64];
                     uint32_t len = 64;
                     return c.ReadRecord(0, b, &len);
                 }, CKR_DEVICE_ERROR});
    // The second record is still asked for in full, but only 4 of its 26 bytes fit after the
    // first: 26 + 4 = 30.
    t.push_back({"ReadRecordLastRecordBoundedByRoom",
                 {{"A0 B2 00 02 1A", HexOf(Bytes(26)) + " 90 00"}, {"A0 B2 00 02 1A", HexOf(Bytes(26)) + " 90 00"}},
                 [](TestCard& c) {
                     c.m_recordLength = 26;
                     std::unique_ptr<uint8_t[]> b(new uint8_t[30]);
                     uint32_t len = 30;
                     CK_RV rv = c.ReadRecord(0, b.get(), &len);
                     EXPECT_EQ(len, 30u);
                     return rv;
                 }, CKR_OK});
    // Success without data does not bring the read any further, so it counts as an error; waiting
    // for the buffer to fill would never end.
    t.push_back({"ReadRecordNoProgress", {{"A0 B2 00 02 1A", "90 00", 0, true}},
                 [](TestCard& c) {
                     c.m_recordLength = 26;
                     uint8_t b[64];
                     uint32_t len = 64;
                     return c.ReadRecord(0, b, &len);
                 }, CKR_DEVICE_ERROR});
    // The same rule for challenges: an empty answer with 90 00 must not be asked for without end.
    t.push_back({"GetChallengeNoProgress", {{"A0 84 00 00 08", "90 00", 0, true}},
                 [](TestCard& c) { uint8_t b[8]; return c.GetChallenge(b, 8); }, CKR_DEVICE_ERROR});
    t.push_back({"GetChallengeAnswerLongerThanAsked",
                 {{"A0 84 00 00 03", HexOf(Bytes(64)) + " 90 00"}},
                 [](TestCard& c) {
                     std::unique_ptr<uint8_t[]> b(new uint8_t[3]);
                     return c.GetChallenge(b.get(), 3);
                 }, CKR_OK});
    // The driver stops fetching after a limited number of answers that only announce more. The
    // result is still CKR_OK, because 61xx counts as success in the status table.
    t.push_back({"Endless61xxAfterSelectAid",
                 {{"A0 A4 04 00 0C *", "61 10"}, {"A0 C0 00 00 10", "61 10", 0, true}},
                 [](TestCard& c) { return c.SelectApplication(kPkcs15Aid.data(), 12); }, CKR_OK});
    // The largest command of the short form: 5 header bytes, 255 of data and the length byte at
    // the end, 261 in all. A buffer for commands needs room for that last byte too.
    t.push_back({"T1LeByteAfterFullCommand",
                 {{"A0 A4 04 00 FF " + HexOf(Bytes(255)) + " 00", "90 00"}},
                 [](TestCard& c) {
                     std::vector<uint8_t> aid = Bytes(255);
                     return c.SelectApplication(aid.data(), 255);
                 }, CKR_OK, nullptr, 1});
    // The length byte cannot express more than 255. For two fields their sum counts, so 128 + 128
    // is refused although each part would fit. No command may go out, since a cut length would
    // send something else.
    t.push_back({"LcAbove255Refused", {},
                 [](TestCard& c) {
                     std::vector<uint8_t> d = Bytes(256);
                     EXPECT_EQ(c.VerifyPin(1, d.data(), 256), CKR_DEVICE_ERROR);
                     EXPECT_EQ(c.ChangePin(1, d.data(), 128, d.data(), 128), CKR_DEVICE_ERROR);
                     EXPECT_EQ(c.UnblockPin(1, d.data(), 200, d.data(), 100), CKR_DEVICE_ERROR);
                     return c.WriteB(0, d.data(), 256);
                 }, CKR_DEVICE_ERROR});
    // The top bit of P1 is not part of the offset in these commands, so offsets end at 0x7FFF. The
    // end of the range counts as well: 0x7FF8 + 16 passes the limit although the start is below
    // it.
    t.push_back({"OffsetBeyond15BitsRefused", {},
                 [](TestCard& c) {
                     uint8_t b[16];
                     uint32_t len = 16;
                     EXPECT_EQ(c.ReadB(0x7FF8, b, &len), CKR_DEVICE_ERROR);
                     return c.WriteB(0x8000, b, 1);
                 }, CKR_DEVICE_ERROR});
    // An error of the reader itself comes back unchanged instead of going through the status
    // table, and the last status word is 0 because the card gave none.
    t.push_back({"TransportFailure", {{"A0 A4 00 00 02 44 01", "", 0, false, CKR_DEVICE_REMOVED}},
                 [](TestCard& c) { return c.SelectFileId(0x4401); }, CKR_DEVICE_REMOVED,
                 [](TestCard& c) { EXPECT_EQ(c.GetLastStatusWord(), 0); }});
    return t;
}

class IsoTranscript : public ::testing::TestWithParam<Transcript> {};

TEST_P(IsoTranscript, Plays)
{
    // Protocol and limit are set on the reader before the driver is built, because the driver
    // takes its read chunk from the reader.
    const Transcript& t = GetParam();
    ScriptedReader reader(t.steps);
    reader.SetProtocol(t.protocol);
    reader.SetMaxRead(t.maxRead);
    TestCard card(&reader);
    CK_RV rv = t.run(card);
    EXPECT_EQ(rv, t.expect) << t.name;
    // The return code alone would not show a command left out, so the script must also have been
    // used up. An unwanted cache hit, for example, fails here.
    EXPECT_TRUE(reader.Done()) << reader.Report();
    if (t.check) t.check(card);
}

// The case names become test names, so they must be unique and consist of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Iso, IsoTranscript, ::testing::ValuesIn(Transcripts()),
                         [](const ::testing::TestParamInfo<Transcript>& i) { return std::string(i.param.name); });

TEST(IsoDriver, PadDecipheredMessage)
{
    // A message the card unpadded goes back into a type 2 block of the modulus
    // length, the filler as the driver names it.
    std::vector<uint8_t> block(128, 0xEE);
    // The message stands at the start of the block, where the card's answer was put, and has to
    // move to the end without being damaged by the padding written before it.
    for (int i = 0; i < 24; ++i) block[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_EQ(TestCard::PadDecipheredMessage(block.data(), 128, 24, 0x17), CKR_OK);
    std::vector<uint8_t> want = Hex("00 02");
    // 2 bytes of start, 101 of filler, one 00 and 24 of message make 128.
    want.insert(want.end(), 101, 0x17);
    want.push_back(0x00);
    for (int i = 0; i < 24; ++i) want.push_back(static_cast<uint8_t>(0xA0 + i));
    EXPECT_EQ(block, want);

    struct Case { uint32_t n, got; CK_RV rv; };
    // Padding takes at least 11 bytes: 00 02, eight of filler and 00. The longest message is thus
    // 128 - 11 = 117, 64 - 11 = 53 or 256 - 11 = 245, and a block of 10 is too small even for an
    // empty one.
    const Case cases[] = {
        {128, 128, CKR_OK},           // a full block stands
        {128, 117, CKR_OK},           // eight filler bytes: the least
        {128, 118, CKR_DEVICE_ERROR},
        {128, 127, CKR_DEVICE_ERROR},
        {64, 53, CKR_OK},             // a 512-bit key pads to 64 bytes, never to 128
        {64, 54, CKR_DEVICE_ERROR},
        {256, 245, CKR_OK},
        {10, 0, CKR_DEVICE_ERROR},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b(c.n, 0x5A);
        EXPECT_EQ(TestCard::PadDecipheredMessage(b.data(), c.n, c.got, 0x11), c.rv) << c.n << "/" << c.got;
        // A full block is left as it is, so it has no padding to look at.
        if (c.rv == CKR_OK && c.got < c.n) {
            EXPECT_EQ(b[0], 0x00);
            EXPECT_EQ(b[1], 0x02);
            // For 128 and 117 the separator is at index 10 and the last filler byte at 9, with the
            // message from 11 on.
            EXPECT_EQ(b[c.n - c.got - 1], 0x00);
            EXPECT_EQ(b[c.n - c.got - 2], 0x11);
        }
    }
}

TEST(IsoDriver, FillField)
{
    uint8_t field[8];
    const uint8_t pin[4] = {'1', '2', '3', '4'};
    // A short value is filled up on the right.
    TestCard::FillField(field, 8, pin, 4, 0xFF);
    EXPECT_EQ(std::vector<uint8_t>(field, field + 8), Hex("31 32 33 34 FF FF FF FF"));
    std::vector<uint8_t> longer = Hex("01 02 03 04 05 06 07 08 09 0A");
    // A longer value is cut to the field without an error, so a caller that must not lose digits
    // has to check the length first.
    TestCard::FillField(field, 8, longer.data(), 10, 0x00);
    EXPECT_EQ(std::vector<uint8_t>(field, field + 8), Hex("01 02 03 04 05 06 07 08"));
    // A null source gives a field of filler only, even with a length of 4.
    TestCard::FillField(field, 8, nullptr, 4, 0x00);
    EXPECT_EQ(std::vector<uint8_t>(field, field + 8), Hex("00 00 00 00 00 00 00 00"));
}

TEST(IsoDriver, Construction)
{
    ScriptedReader reader;
    reader.SetMaxRead(240);
    CCardISO card(&reader, 0, 0xA0);
    // The read chunk is the reader's limit. The write chunk stays at 192, which the chunked write
    // cases above rely on.
    EXPECT_EQ(card.ReadChunk(), 240);
    EXPECT_EQ(card.WriteChunk(), 192);
    EXPECT_EQ(card.ClassByte(), 0xA0);
    EXPECT_STREQ(card.ModelText(), "ISO 7816");
    EXPECT_STREQ(card.ManufacturerText(), "<Unknown>");
    EXPECT_TRUE(card.UsesAID());
}

TEST(IsoDriver, ReleaseKeepsSelectionWhenReaderKeepsConnection)
{
    ScriptedReader reader(std::vector<Step>{{"A0 A4 08 00 04 50 15 44 01", "90 00"}});
    // The reader keeps the connection through ReleaseCard, so the cache stays valid. The script
    // has one SELECT, and a second one would find no step left.
    reader.SetKeepsConnection(true);
    CCardISO card(&reader, 0, 0xA0);
    std::vector<uint8_t> p = Hex("3F00 5015 4401");
    ASSERT_EQ(card.SelectRelative(p.data(), 6), CKR_OK);
    card.ReleaseCard();
    ASSERT_EQ(card.SelectRelative(p.data(), 6), CKR_OK);
    EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(IsoDriver, PinPadFormatBytes)
{
    ScriptedReader reader(std::vector<Step>{{"A0 24 00 01 08 *", "90 00"}, {"A0 2C 00 02 06 *", "90 00"}});
    reader.SetPinPad(true);
    CCardISO card(&reader, 0, 0xA0);
    const uint8_t* pin = reinterpret_cast<const uint8_t*>("12345678");
    ASSERT_EQ(card.ChangePin(1, pin, 3, pin, 5), CKR_OK);
    // The first field starts at position 6, after the five header bytes when counting from 1. The
    // second starts after the old PIN: 6 + 3 = 9.
    EXPECT_EQ(reader.PinPadFormat1(), 6);
    EXPECT_EQ(reader.PinPadFormat2(), 9);
    ASSERT_EQ(card.UnblockPin(2, pin, 2, pin, 4), CKR_OK);
    // Here the PUK comes first in the data, so its length counts and not that of the new PIN: 6 +
    // 4 = 10.
    EXPECT_EQ(reader.PinPadFormat2(), 10);
    EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(IsoDriver, TranslateStatus)
{
    ScriptedReader reader;
    CCardISO card(&reader, 0, 0xA0);
    // Several card conditions share a return code, so a caller cannot tell a missing file (6A82)
    // from a wrong PIN (63C2) by the code; GetLastStatusWord keeps the difference. Words not known
    // to the table, such as 9001 and 0000, end as CKR_DEVICE_ERROR.
    const struct { uint16_t sw; CK_RV rv; } table[] = {
        {0x9000, CKR_OK}, {0x6100, CKR_OK}, {0x61FF, CKR_OK}, {0x9F10, CKR_OK},
        {0x6300, CKR_PIN_INCORRECT}, {0x63C2, CKR_PIN_INCORRECT}, {0x6381, CKR_PIN_INCORRECT},
        {0x6981, CCardISO::kFileExists}, {0x9220, CCardISO::kFileExists},
        {0x6A84, CKR_DEVICE_MEMORY}, {0x9210, CKR_DEVICE_MEMORY}, {0x9240, CKR_DEVICE_MEMORY},
        {0x9850, CKR_DEVICE_MEMORY},
        {0x6983, CKR_PIN_INCORRECT}, {0x6982, CKR_PIN_INCORRECT}, {0x6A82, CKR_PIN_INCORRECT},
        {0x6A80, CKR_PIN_INCORRECT},
        {0x9400, CKR_DEVICE_ERROR}, {0x9402, CKR_DEVICE_ERROR}, {0x9404, CKR_DEVICE_ERROR},
        {0x9408, CKR_DEVICE_ERROR}, {0x9802, CKR_DEVICE_ERROR}, {0x9808, CKR_DEVICE_ERROR},
        {0x9810, CKR_DEVICE_ERROR}, {0x9804, CKR_PIN_INCORRECT},
        {0x9840, CKR_PIN_LOCKED}, {0x9880, CKR_PIN_LOCKED},
        {0x6D00, CKR_DEVICE_ERROR}, {0x6C10, CKR_DEVICE_ERROR}, {0x6700, CKR_DEVICE_ERROR},
        {0x9001, CKR_DEVICE_ERROR}, {0x0000, CKR_DEVICE_ERROR},
    };
    for (const auto& row : table)
        EXPECT_EQ(card.TranslateStatus(row.sw), row.rv) << std::hex << row.sw;
}

// A driver's own status rules come before the ISO table, in their order; a
// status word they do not name falls through to the ISO table.
TEST(IsoDriver, DriverStatusRulesComeFirst)
{
    class RuledCard : public CCardISO {
    public:
        explicit RuledCard(CReader* reader) : CCardISO(reader)
        {
            // A rule is a mask, the value expected under it and the result. The first match wins,
            // so the exact rule for 6A81 must stand before the one that covers all of 6Axx. Static
            // storage keeps the rules alive after the constructor has returned.
            static constexpr StatusRule kRules[] = {
                {0xFFFF, 0x6983, CKR_PIN_LOCKED},
                {0xFFFF, 0x6A81, CKR_FUNCTION_NOT_SUPPORTED},
                {0xFF00, 0x6A00, CKR_DATA_INVALID},
                {0xFF00, 0x6D00, CKR_DEVICE_ERROR},
            };
            ExtendStatusRules(kRules);
        }
    };
    ScriptedReader reader;
    RuledCard card(&reader);
    // 6A84 and 6A82 now follow the masked rule instead of the ISO table, while 6982, 6981 and 9840
    // are not named and keep their ISO results.
    const struct { uint16_t sw; CK_RV rv; } table[] = {
        {0x6983, CKR_PIN_LOCKED}, {0x6A81, CKR_FUNCTION_NOT_SUPPORTED}, {0x6A84, CKR_DATA_INVALID},
        {0x6A82, CKR_DATA_INVALID}, {0x6982, CKR_PIN_INCORRECT}, {0x6981, CCardISO::kFileExists},
        {0x9000, CKR_OK}, {0x63C1, CKR_PIN_INCORRECT}, {0x9840, CKR_PIN_LOCKED}, {0x6D00, CKR_DEVICE_ERROR},
    };
    for (const auto& row : table)
        EXPECT_EQ(card.TranslateStatus(row.sw), row.rv) << std::hex << row.sw;
    // Another driver of the same class keeps only the ISO table.
    CCardISO plain(&reader);
    EXPECT_EQ(plain.TranslateStatus(0x6983), CKR_PIN_INCORRECT);
    EXPECT_EQ(plain.TranslateStatus(0x6A84), CKR_DEVICE_MEMORY);
}

TEST(IsoDriver, TranslateAccess)
{
    ScriptedReader reader;
    CCardISO card(&reader, 0, 0xA0);
    // Types without an entry of their own, such as 5 or 99, give 00. That is the same byte as for
    // type 1, so the result does not show that a type was unknown.
    const struct { uint32_t type; uint8_t byte; } table[] = {
        {0, 0xF0}, {1, 0x00}, {2, 0x40}, {3, 0x10}, {4, 0x20}, {5, 0x00}, {6, 0x00}, {7, 0x00}, {99, 0x00},
    };
    for (const auto& row : table) EXPECT_EQ(card.TranslateAccess(row.type), row.byte) << row.type;
}

TEST(IsoDriver, FormatHeader)
{
    ScriptedReader reader;
    CCardISO card(&reader, 0, 0xA0);
    AccessConditions a;
    // The codes turn into the bytes of tag 86 by the table tested in TranslateAccess: 0 gives F0,
    // 2 gives 40, 3 gives 10 and 4 gives 20. Different codes make it visible which conditions a
    // kind of file uses and where they go; the 40 appears for kind 2 only.
    a[0] = 6; a[1] = 3; a[2] = 4; a[3] = 2; a[4] = 0; a[6] = 3; a[7] = 4;
    const std::vector<uint8_t> name = Bytes(20, 0xA0);
    // The length after 6F is 18 (24 bytes) without a name. Kind 2 adds tag 84 with the name, two
    // bytes and 16 more, which gives 2A (42). The name passed has 20 bytes and is cut to 16; the
    // other kinds ignore it.
    const struct { uint32_t kind; const char* bytes; } table[] = {
        {1, "6F 18 81 02 01 00 82 01 01 83 02 44 01 85 03 01 00 00 86 06 00 00 10 F0 10 20"},
        {3, "6F 18 81 02 01 00 82 01 09 83 02 44 01 85 03 01 00 00 86 06 00 00 10 F0 10 20"},
        {4, "6F 18 81 02 01 00 82 01 08 83 02 44 01 85 03 01 00 00 86 06 20 00 00 F0 10 20"},
        {2, "6F 2A 81 02 01 00 82 01 38 83 02 44 01 85 03 03 00 00 86 06 00 00 F0 40 10 20 "
            "84 10 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"},
    };
    for (const auto& row : table) {
        uint8_t header[64];
        uint32_t len = sizeof(header);
        ASSERT_EQ(card.FormatHeader(row.kind, 0x4401, 0x100, name.data(), 20, &a, header, &len), CKR_OK);
        // Passing the expected text through Hex and HexOf brings both sides to the same spacing.
        EXPECT_EQ(cardtest::ToHex(header, len), HexOf(Hex(row.bytes))) << "kind " << row.kind;
    }
    uint8_t header[64];
    // The header of kind 1 takes 26 bytes, yet 44 are refused. The room demanded does not follow
    // the kind, so callers should offer a buffer like the 64 bytes above.
    uint32_t len = 44;
    EXPECT_EQ(card.FormatHeader(1, 1, 1, nullptr, 0, &a, header, &len), CKR_DEVICE_ERROR);
    len = 64;
    // Kinds run from 1 to 4; the values on either side are refused.
    EXPECT_EQ(card.FormatHeader(5, 1, 1, nullptr, 0, &a, header, &len), CKR_DEVICE_ERROR);
    EXPECT_EQ(card.FormatHeader(0, 1, 1, nullptr, 0, &a, header, &len), CKR_DEVICE_ERROR);
    // Tag 81 holds the size in two bytes, so 0xFFFF is the most it can express. A larger size is
    // refused and not cut.
    EXPECT_EQ(card.FormatHeader(1, 1, 0x10000, nullptr, 0, &a, header, &len), CKR_DEVICE_ERROR);
}

} // namespace
