// The creating half of the Orga Micardo driver against scripted cards (only
// ever a script or the simulated card: these commands change a card's rules):
// EFs and DFs with their FCP and rule records, chained CREATE FILE, the
// temporary update rule put back after a failed write, PIN objects and DES
// keys in the system files, RSA keys with their description and security
// environment records, and the key formats.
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
#include "server/cards/CardOrga.h"
#include "tests/server/cards/DriverCases.h"
#include "tests/support/ScriptedReader.h"
#include "tests/support/TestSupport.h"

using cardtest::Hex;
using cardtest::Rep;
using cardtest::ScriptedReader;
using cardtest::Step;
using cardtest::TraceCapture;

namespace {

// SELECT of a file of the current DF answered with its FCP.
Step SelectEf(const char* fid, const char* fcp) { return {std::string("00 A4 02 00 02 ") + fid, std::string(fcp) + " 90 00"}; }
// Element 82 carries the record length: 5F means records of 95 bytes, and the same 5F comes back
// as Le in the READ RECORD steps on this file. A change here has to be carried into those steps.
const char* kRulesFcp = "6F 0F 82 05 04 41 00 5F 14 83 02 00 30 85 02 01 00";
Step SelectRules() { return SelectEf("00 30", kRulesFcp); }

using Transcript = cardtest::Transcript<CCardOrga>;

// Element 85 says 20 bytes (00 14), yet scripts that create files of 10 or 4 bytes answer with
// this FCP as well. Their writes stay 0A and 04 long, so the amount written follows the arguments
// of CreateFile and not the size the card reports.
const std::string kEf4711 = "6F 0B 82 01 01 83 02 47 11 85 02 00 14";

// An entry holds a name, the commands expected in this order with their answers, the driver call
// and the code it must return. An empty step list means the call has to be refused before the card
// is touched. A * leaves the rest of a command open. In a record's answer the last 90 00 is the
// status word; a 90 00 before it is still part of the rule.
std::vector<Transcript> Transcripts()
{
    std::vector<Transcript> t;

    // With no condition set the driver neither reads nor extends rule file 0030: it points the EF
    // at record 4, one of the four records that DfWithItsRuleFile creates. No data is passed, so
    // the 20 bytes are filled with zeros after the file is selected.
    t.push_back({"EfOfAllZeroConditionsTakesRecordFour",
                 {{"00 E0 01 00 17 62 13 82 01 01 83 02 47 11 85 02 00 14 8A 01 05 A1 03 8B 01 04 64 00", "90 00", 1000},
                  SelectEf("47 11", kEf4711.c_str()),
                  {"00 D6 00 00 14 " + Rep(20, "00"), "90 00"}},
                 [](CCardOrga& c) {
                     AccessConditions a;
                     return c.CreateFile(1, 0x4711, 20, nullptr, 0, &a, nullptr, 0, nullptr, 0);
                 }, CKR_OK});
    // The search for a rule starts at record 5, since the first four are made with the DF. Here 6A
    // 83 says record 5 is missing, so CREATE FILE already refers to 05 and the rule is appended
    // there afterwards. The append must therefore land on exactly the number that was found free.
    t.push_back({"EfRuleAppendedAfterTheLastRecord",
                 {SelectRules(), {"00 B2 05 04 5F", "6A 83"},
                  {"00 E0 01 00 17 62 13 82 01 01 83 02 47 11 85 02 00 0A 8A 01 05 A1 03 8B 01 05 64 00", "90 00"},
                  SelectEf("47 11", kEf4711.c_str()),
                  SelectRules(),
                  {"00 E2 00 00 11 84 01 D6 A4 07 95 01 08 83 02 00 01 80 01 01 90 00", "90 00", 500},
                  SelectEf("47 11", kEf4711.c_str()),
                  {"00 D6 00 00 0A " + Rep(10, "00"), "90 00"}},
                 [](CCardOrga& c) {
                     // Value 6 becomes 90 00, free for anyone, and value 3 becomes the A4 template
                     // naming PIN 00 01. The rule is 84 01 D6 with that template (12 bytes) and 80
                     // 01 01 90 00 (5 bytes), which gives the Lc of 11 hex.
                     AccessConditions a;
                     a[AccessConditions::Read] = 6;
                     a[AccessConditions::Update] = 3;
                     return c.CreateFile(1, 0x4711, 10, nullptr, 0, &a, nullptr, 0, nullptr, 0);
                 }, CKR_OK});
    // Record 5 holds another rule and record 6 the wanted one, so the new file refers to 06 and
    // nothing is appended. Sharing equal rules keeps the records of 0030 from being used up.
    t.push_back({"EqualRuleIsReused",
                 {SelectRules(), {"00 B2 05 04 5F", "80 01 1F 90 00 90 00"},
                  {"00 B2 06 04 5F", "84 01 D6 A4 07 95 01 08 83 02 00 01 80 01 01 90 00 90 00"},
                  {"00 E0 01 00 17 62 13 82 01 01 83 02 47 11 85 02 00 0A 8A 01 05 A1 03 8B 01 06 64 00", "90 00"}},
                 [](CCardOrga& c) {
                     AccessConditions a;
                     a[AccessConditions::Read] = 6;
                     a[AccessConditions::Update] = 3;
                     // With this one-byte header the script ends at CREATE FILE: the file is
                     // neither selected nor filled with zeros, unlike in
                     // EfRuleAppendedAfterTheLastRecord, which passes the same conditions without
                     // a header.
                     const uint8_t marker = 'C';
                     return c.CreateFile(1, 0x4711, 10, nullptr, 0, &a, nullptr, 0, const_cast<uint8_t*>(&marker), 1);
                 }, CKR_OK});
    // The rule that lets the data in is put back even when the write fails,
    // so the file never stays updatable by anyone.
    t.push_back({"TemporaryRuleRestoredAfterAFailedWrite",
                 {SelectRules(), {"00 B2 05 04 5F", "80 01 01 90 00 90 00"},
                  {"00 E0 01 00 17 *", "90 00"},
                  SelectEf("47 11", kEf4711.c_str()),
                  SelectRules(), {"00 DC 05 04 05 80 01 03 90 00", "90 00", 500},
                  SelectEf("47 11", kEf4711.c_str()),
                  {"00 D6 00 00 04 01 02 03 04", "65 81"},
                  SelectRules(), {"00 DC 05 04 05 80 01 01 90 00", "90 00"},
                  SelectEf("47 11", kEf4711.c_str())},
                 [](CCardOrga& c) {
                     // Read is free and Update stays 0, so the file's own rule, 80 01 01 90 00,
                     // would not let the data in. The driver turns the mode byte 01 into 03,
                     // adding the update bit 02, writes, and then puts 01 back. Rule file and EF
                     // are selected in turn because both UPDATE RECORD and UPDATE BINARY act on
                     // the current file.
                     AccessConditions a;
                     a[AccessConditions::Read] = 6;
                     const uint8_t d[4] = {1, 2, 3, 4};
                     CK_RV rv = c.CreateFile(1, 0x4711, 4, nullptr, 0, &a, const_cast<uint8_t*>(d), 4, nullptr, 0);
                     // The update right is lent to the card's rule for the length of the write;
                     // the caller's conditions must come back as they were passed in.
                     EXPECT_EQ(a[AccessConditions::Update], 0u);
                     return rv;
                 }, CKR_DEVICE_ERROR});
    // One CREATE FILE makes the DF and its rule file together. The 87 bytes (57 hex) are 26 for
    // the DF with its name, 27 for the FCP of file 0030 and 34 for template 73, which holds the
    // file id and the first four rule records. This is why the driver's own rules start at record
    // 5.
    t.push_back({"DfWithItsRuleFile",
                 {{"00 E0 38 00 57 62 16 82 01 38 83 02 50 15 84 05 A0 00 00 00 63 8A 01 05 A1 03 8B 01 02 64 00 "
                   "62 17 82 05 04 41 00 5F 14 83 02 00 30 85 02 01 00 8A 01 05 A1 03 8B 01 01 64 00 "
                   "73 20 83 02 00 30 85 05 80 01 1F 90 00 85 05 80 01 06 90 00 85 05 80 01 06 90 00 85 05 80 01 02 90 00",
                   "90 00", 1000}},
                 [](CCardOrga& c) {
                     AccessConditions a;
                     std::vector<uint8_t> name = Hex("A000000063");
                     return c.CreateFile(2, 0x5015, 0, name.data(), 5, &a, nullptr, 0, nullptr, 0);
                 }, CKR_OK});
    // The caller's header takes the place of the DF's FCP, and the driver still adds the 61 bytes
    // of the rule file. That makes 361 bytes: 255 go out under class 01, which announces more, and
    // the remaining 106 (6A hex) under class 00.
    t.push_back({"LongHeaderInPieces",
                 {{"01 E0 38 00 FF " + Rep(255, "62"), "90 00"}, {"00 E0 38 00 6A " + Rep(45, "62") + "62 17 *", "90 00"}},
                 [](CCardOrga& c) {
                     AccessConditions a;
                     // 300 is chosen so that the cut falls inside the header: 255 bytes in the
                     // first command and 45 in the second, directly followed by the 62 17 of the
                     // rule file.
                     std::vector<uint8_t> h(300, 0x62);
                     return c.CreateFile(2, 0x5015, 0, nullptr, 0, &a, nullptr, 0, h.data(), 300);
                 }, CKR_OK});
    // The length has to be checked before the header is copied or sent, so that a header that does
    // not fit leaves no half-finished chain on the card.
    t.push_back({"HeaderOverTheRoomRefused", {},
                 [](CCardOrga& c) {
                     AccessConditions a;
                     std::vector<uint8_t> h(1025, 0x62);
                     return c.CreateFile(1, 0x5015, 0, nullptr, 0, &a, nullptr, 0, h.data(), 1025);
                 }, CKR_DEVICE_ERROR});
    // The kinds used in these scripts are 1 for an EF, 2 for a DF, 3 for a PIN or DES key and 4
    // for an RSA key. The conditions are null here, so an unknown kind must be turned away before
    // they are read.
    t.push_back({"UnknownKindRefused", {},
                 [](CCardOrga& c) { return c.CreateFile(5, 0x5015, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0); },
                 CKR_DEVICE_ERROR});

    // A PIN that may be unblocked: its usage, value, rule and description.
    t.push_back({"PinObject",
                 {{"00 A4 02 0C 02 00 16", "90 00", 500},
                  SelectEf("00 16", "6F 07 82 05 04 41 00 40 04"),
                  {"00 E2 00 00 10 80 01 03 90 01 03 81 01 FF 91 01 01 83 02 00 00", "90 00"},
                  {"00 A4 02 0C 02 00 12", "90 00"},
                  SelectEf("00 12", "6F 0B 82 05 04 41 00 60 04 83 02 00 12"),
                  {"00 E2 00 00 09 01 *", "90 00"},
                  SelectRules(), {"00 B2 05 04 5F", "6A 83"},
                  SelectEf("00 12", "6F 0B 82 05 04 41 00 60 04 83 02 00 12"),
                  SelectRules(),
                  {"00 E2 00 00 18 86 02 2C 00 90 00 86 02 2C 03 A4 07 95 01 08 83 02 00 00 80 01 83 90 00", "90 00"},
                  {"00 A4 02 0C 02 00 15", "90 00"},
                  SelectEf("00 15", "6F 07 82 05 04 41 00 60 04"),
                  {"00 E2 00 00 15 83 02 01 01 89 02 21 60 7B 0B 80 01 00 A1 03 8B 01 05 89 01 21", "90 00"}},
                 [](CCardOrga& c) {
                     // Three system files take one record each: 0016, 0012 for the value and 0015
                     // for the description. The first SELECT with P2 0C asks only whether a file
                     // exists; the second fetches its FCP. The rule goes to record 5 of 0030, and
                     // the description refers to it with 8B 01 05, so the two numbers must agree.
                     AccessConditions a;
                     a[AccessConditions::Update] = 3;
                     // Two leading bytes, FF and 01, stand before the eight digits. The record for
                     // 0012 is one byte 01 and eight bytes of value, nine in all; the script
                     // leaves the value open, and TransformPin has its own test below.
                     std::vector<uint8_t> d = Hex("FF 01 31 32 33 34 35 36 37 38");
                     return c.CreateFile(3, 0, 0, nullptr, 0, &a, d.data(), 10, nullptr, 0);
                 }, CKR_OK});
    // A DES key: its system files are born with their first record.
    t.push_back({"TripleDesKeyObject",
                 {{"00 A4 02 0C 02 00 10", "6A 82"},
                  {"00 E0 04 00 1B 62 17 82 05 04 41 00 36 03 83 02 00 10 85 02 00 36 8A 01 05 A1 03 8B 01 03 64 00",
                   "90 00"},
                  SelectEf("00 10", "6F 0B 82 05 04 41 00 36 03 83 02 00 10"),
                  {"00 E2 00 00 10 " + Rep(16, "4B"), "90 00"},
                  SelectRules(), {"00 B2 05 04 5F", "6A 83"},
                  SelectEf("00 10", "6F 0B 82 05 04 41 00 36 03 83 02 00 10"),
                  SelectRules(),
                  {"00 E2 00 00 18 86 02 2C 00 90 00 86 02 2C 03 A4 07 95 01 08 83 02 00 00 80 01 88 90 00", "90 00"},
                  {"00 A4 02 0C 02 00 13", "90 00"},
                  SelectEf("00 13", "6F 07 82 05 04 41 00 A0 04"),
                  {"00 E2 00 00 1E 83 02 03 00 C0 02 81 10 90 01 0F 7B 11 80 01 00 A1 03 8B 01 05 "
                   "A4 07 95 01 80 89 02 21 22",
                   "90 00"}},
                 [](CCardOrga& c) {
                     // The arguments differ from those of the PIN object in the Update value and
                     // the data. File 0010 is answered with 6A 82, so it is created before the 16
                     // key bytes are appended to it. In the description in 0013, C0 02 81 10
                     // carries the key length, 10 hex for 16 bytes.
                     AccessConditions a;
                     a[AccessConditions::Update] = 2;
                     std::vector<uint8_t> d(16, 0x4B);
                     return c.CreateFile(3, 0, 0, nullptr, 0, &a, d.data(), 16, nullptr, 0);
                 }, CKR_OK});

    // An imported 1024-bit CRT key for signing and deciphering with security
    // environment 2: the key file, its wrapped rule, the description with two
    // CRTs and the environment with two templates.
    t.push_back({"RsaKeyWithDescriptionAndEnvironment",
                 {{"00 E0 01 00 17 62 13 82 01 01 83 02 45 01 85 02 01 5A 8A 01 05 A1 03 8B 01 04 64 00", "90 00"},
                  SelectEf("45 01", "6F 0B 82 01 01 83 02 45 01 85 02 01 5A"),
                  {"00 D6 00 00 C0 81 44 02 00 *", "90 00"},
                  {"00 D6 00 C0 9A *", "90 00"},
                  SelectRules(), {"00 B2 05 04 5F", "6A 83"},
                  SelectEf("45 01", "6F 0B 82 01 01 83 02 45 01 85 02 01 5A"),
                  SelectRules(),
                  {"00 E2 00 00 1C 84 01 2A BA 09 A4 07 95 01 08 83 02 00 01 84 01 2A BA 09 A4 07 95 01 08 83 02 00 01",
                   "90 00"},
                  {"00 A4 02 0C 02 00 13", "90 00"},
                  SelectEf("00 13", "6F 07 82 05 04 41 00 A0 04"),
                  {"00 E2 00 00 2C 83 04 01 00 45 01 C0 02 81 80 90 01 0F 7B 1D 80 01 02 A1 03 8B 01 05 "
                   "B6 0A 95 01 40 89 02 13 10 80 01 02 B8 07 95 01 40 89 02 11 30",
                   "90 00"},
                  {"00 A4 02 0C 02 00 33", "90 00"},
                  SelectEf("00 33", "6F 07 82 05 04 41 00 40 04"),
                  {"00 E2 00 00 15 02 B6 08 95 01 40 83 03 80 01 FF B8 08 95 01 40 83 03 80 01 FF", "90 00"}},
                 [](CCardOrga& c) {
                     // The record travels through the data pointer as plain bytes, and the driver
                     // also writes into it. The five components of 64 bytes make a key file of 346
                     // bytes (01 5A), sent as 192 bytes at offset 0 and 154 at offset C0.
                     CardKeySpec k;
                     k.modulusBits = 1024;
                     // Both uses are asked for, so what depends on the use appears twice: two 84
                     // 01 2A clauses in the rule, the templates B6 (1310) and B8 (1130) in the
                     // description, and B6 and B8 again in the environment record that starts with
                     // number 02.
                     k.usageBits = 0x60;
                     k.seNumber = 2;
                     for (auto* comp : {&k.prime1, &k.prime2, &k.exponent1, &k.exponent2, &k.coefficient}) {
                         comp->length = 64;
                         std::memset(comp->bytes, 0x33, 64);
                     }
                     AccessConditions a;
                     a[AccessConditions::Compute] = 3;
                     CK_RV rv = c.CreateFile(4, 0x4501, 0, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&k), sizeof(k),
                                             nullptr, 0);
                     // Neither field was set above. CreateFile fills in form 2, the one with five
                     // components, and takes the reference from the file id, so the caller can go
                     // on using the key without deriving them again.
                     EXPECT_EQ(k.keyType, 2u);
                     EXPECT_EQ(k.keyReference, 0x4501);
                     return rv;
                 }, CKR_OK});
    // Form 1 is turned away as a bad argument before the first command, so no empty key file is
    // left behind.
    t.push_back({"KeyOfModulusFormRefused", {},
                 [](CCardOrga& c) {
                     CardKeySpec k;
                     k.keyType = 1;
                     return c.CreateFile(4, 0x4501, 0, nullptr, 0, nullptr, reinterpret_cast<uint8_t*>(&k), sizeof(k),
                                         nullptr, 0);
                 }, CKR_ARGUMENTS_BAD});
    return t;
}

// The transcripts are turned into separate tests, so a failing script is reported under its own
// name and does not hide the ones after it.
class OrgaCreateTranscript : public ::testing::TestWithParam<Transcript> {};

TEST_P(OrgaCreateTranscript, Plays)
{
    const Transcript& t = GetParam();
    // The driver is made by a factory because it needs the scripted reader that PlayTranscript
    // sets up from the entry's steps.
    cardtest::PlayTranscript(t, [&](CReader* r) { return std::make_unique<CCardOrga>(r); });
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique,
// which binds the first field of a transcript.
INSTANTIATE_TEST_SUITE_P(OrgaCreate, OrgaCreateTranscript, ::testing::ValuesIn(Transcripts()),
                         [](const ::testing::TestParamInfo<Transcript>& i) { return std::string(i.param.name); });

TEST(OrgaCreate, AccessRules)
{
    ScriptedReader reader;
    CCardOrga card(&reader);
    // The entries are set by position: 0 is Read, 1 Update and 2 Compute, while a DF uses 3 for
    // creating and 4 for deleting. In the expected rules 2 gives external authentication with key
    // 3, 3 gives PIN 00 01, 4 gives PIN 80 02 and 6 gives 90 00.
    struct Case { uint32_t kind; std::vector<uint32_t> entries; std::vector<uint16_t> algs; bool wrap, gen, free; const char* rule; };
    const Case cases[] = {
        // An EF read after PIN 1 and updated by anyone with free update.
        {1, {3, 6}, {}, false, false, true, "80 01 02 90 00 80 01 01 A4 07 95 01 08 83 02 00 01"},
        // A DF whose children need PIN 2 to be created, deleted by external authentication.
        {2, {0, 0, 0, 4, 2}, {}, false, false, false,
         "80 01 41 A4 07 95 01 80 83 02 00 03 80 01 02 A4 07 95 01 08 83 02 80 02"},
        // An internal-authentication key: every mode byte 80, the use under PIN 1 with 90.
        {4, {0, 0, 3}, {0x2113}, true, true, false, "84 01 46 90 00 80 01 90 BA 09 A4 07 95 01 08 83 02 00 01"},
        // A signature key used by anyone: PSO without a wrapper.
        {4, {0, 0, 6}, {0x1310}, true, false, false, "84 01 2A 90 00"},
        // A PIN of type 5.
        {3, {0, 5}, {}, false, false, false,
         "86 02 2C 00 90 00 86 02 2C 03 A4 07 95 01 08 83 02 00 00 80 01 81 90 00"},
    };
    for (const Case& c : cases) {
        AccessConditions a;
        for (size_t i = 0; i < c.entries.size(); ++i) a[i] = c.entries[i];
        std::vector<uint16_t> algs = c.algs;
        // The list is passed as a bare pointer without a count, so a zero has to end it, also when
        // a case names no algorithm.
        algs.push_back(0);
        uint8_t rule[255];
        // The length is room on the way in and rule length on the way out, so it starts afresh in
        // each round.
        uint8_t len = sizeof(rule);
        ASSERT_EQ(card.BuildAccessRule(c.kind, rule, &len, a, algs.data(), c.wrap, c.gen, c.free), CKR_OK) << c.rule;
        EXPECT_EQ(cardtest::ToHex(rule, len), c.rule);
    }
    // A rule longer than the room says so and gives its length.
    AccessConditions a;
    a[AccessConditions::Read] = 3;
    uint8_t small[4];
    uint8_t len = sizeof(small);
    EXPECT_EQ(card.BuildAccessRule(1, small, &len, a, nullptr, false, false, false), CKR_DEVICE_ERROR);
    // The rule would be 80 01 01 and the nine bytes of the PIN 1 template, 12 in all. The length
    // is reported although only 4 bytes fit, so a caller can tell how much room is needed.
    EXPECT_EQ(len, 12);
}

// The key is laid out as five elements, tags 81 to 85, one for each CRT component. The lengths
// matter to CreateFile too, because their sum is the size of the key file.
TEST(OrgaCreate, FormatKey)
{
    ScriptedReader reader;
    CCardOrga card(&reader);
    CardKeySpec k;
    k.modulusBits = 1024;
    k.keyType = 2;
    for (auto* comp : {&k.prime1, &k.prime2, &k.exponent1, &k.exponent2, &k.coefficient}) {
        comp->length = 64;
        std::memset(comp->bytes, 0x5A, 64);
    }
    std::vector<uint8_t> out(4096);
    uint32_t len = 4096;
    ASSERT_EQ(card.FormatKey(&k, out.data(), &len), CKR_OK);
    // Tags 81, 83 and 85 take 70 bytes: 4 in front, 64 of the component and two zeros behind. Tags
    // 82 and 84 have no zeros behind and take 68. Together that is 346, the 01 5A in the CREATE
    // FILE of the RSA transcript.
    ASSERT_EQ(len, 3u * 70 + 2u * 68);
    EXPECT_EQ(cardtest::ToHex(out.data(), 70), "81 44 02 00 " + Rep(64, "5A") + "00 00");
    // Rep ends with a space and ToHex does not, so 64 bytes compare as 64 * 3 - 1 = 191
    // characters.
    EXPECT_EQ(cardtest::ToHex(out.data() + 70, 68), "82 42 02 00 " + Rep(64, "5A").substr(0, 191));
    EXPECT_EQ(out[70 + 68], 0x83);
    EXPECT_EQ(out[70 + 68 + 70], 0x84);
    EXPECT_EQ(out[70 + 68 + 70 + 68], 0x85);
    {
        // The capture lives in its own block, so the message found can only come from the call
        // inside it.
        TraceCapture trace;
        len = 1024;
        EXPECT_EQ(card.FormatKey(&k, out.data(), &len), CKR_DEVICE_ERROR);
        EXPECT_NE(trace.Text().find("CCardOrga::FormatKey() Key buffer must be at least 1024 bytes\n"), std::string::npos);
    }
    {
        TraceCapture trace;
        k.modulusBits = 2048;
        len = 4096;
        EXPECT_EQ(card.FormatKey(&k, out.data(), &len), CKR_DEVICE_ERROR);
        EXPECT_NE(trace.Text().find("CCardOrga::FormatKey() Key length not supported. \n"), std::string::npos);
    }
    // A component longer than its element is refused, never written past it.
    k.modulusBits = 1024;
    // The modulus size goes back to 1024 first, so that the one byte over the 64 reserved for
    // prime2 is the reason for the refusal.
    k.prime2.length = 65;
    len = 4096;
    EXPECT_EQ(card.FormatKey(&k, out.data(), &len), CKR_DEVICE_ERROR);
    k.keyType = 7;
    len = 4096;
    // Type 7 writes nothing and still returns CKR_OK, even with prime2 one byte too long, so a
    // caller must look at the length as well as the return code.
    EXPECT_EQ(card.FormatKey(&k, out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 0u);
}

TEST(OrgaCreate, PublicKeyObject)
{
    ScriptedReader reader;
    CCardOrga card(&reader);
    CardKeySpec k;
    k.modulusBits = 1024;
    k.modulus.length = 128;
    std::memset(k.modulus.bytes, 0xC3, 128);
    // Only the outer two bytes are set; the zero between them comes from the fresh CardKeySpec.
    // The exponent is then 01 00 01, or 65537.
    k.publicExponent.length = 3;
    k.publicExponent.bytes[0] = 1;
    k.publicExponent.bytes[2] = 1;
    uint8_t out[512];
    uint32_t len = sizeof(out);
    ASSERT_EQ(card.FormatPublicKey(&k, out, &len), CKR_OK);
    const std::string hex = cardtest::ToHex(out, len);
    EXPECT_EQ(hex.substr(0, 3 * 14 - 1), "B6 82 01 17 83 00 7F 49 81 8B 80 01 02 81");
    EXPECT_NE(hex.find("82 03 01 00 01 80 01 11 9E 81 80"), std::string::npos);
    // The 279 bytes (117 hex) inside B6 are 2 for the empty 83, 143 for 7F 49 with modulus and
    // exponent, 3 for 80 01 11 and 131 for 9E with its 128 bytes. The tag and its length field add
    // 4, which gives 283.
    EXPECT_EQ(len, 4u + 0x117);
    k.modulusBits = 1032;
    len = sizeof(out);
    EXPECT_EQ(card.FormatPublicKey(&k, out, &len), CKR_DEVICE_ERROR);
}

// On-card generation in the public key's file: the authentication key's
// environment, the key's, GENERATE KEY PAIR, and the public key object read
// back into the key record.
TEST(OrgaCreate, GenerateKeyPairReadsThePublicKeyBack)
{
    // This driver only formats the object that the scripted card will later return; its reader has
    // no script because FormatPublicKey sends nothing.
    ScriptedReader builder;
    CCardOrga former(&builder);
    CardKeySpec pub;
    pub.modulusBits = 1024;
    pub.modulus.length = 128;
    // The bytes run from 80 to FF without repeating, so a piece read twice, left out or shifted
    // shows up in the comparison.
    for (int i = 0; i < 128; ++i) pub.modulus.bytes[i] = static_cast<uint8_t>(0x80 + i);
    pub.publicExponent.length = 3;
    pub.publicExponent.bytes[0] = 0x01;
    pub.publicExponent.bytes[2] = 0x01;
    uint8_t object[512];
    uint32_t objectLen = sizeof(object);
    ASSERT_EQ(former.FormatPublicKey(&pub, object, &objectLen), CKR_OK);
    ASSERT_EQ(objectLen, 283u);
    // The object is cut where the driver's reads are cut: 255 bytes at offset 0 and 28 (1C hex) at
    // offset FF.
    const std::string first = cardtest::ToHex(object, 255), rest = cardtest::ToHex(object + 255, 28);

    // The steps depend on each other: record 1 of 0013 yields authentication key 3, which goes
    // into the A4 environment; the low byte 01 of the key reference goes into the B6 environment;
    // GENERATE KEY PAIR then names public key file 4511, which is selected and read back.
    ScriptedReader reader({
        SelectEf("00 13", "6F 0F 82 05 04 41 00 A0 04 83 02 00 13 85 02 00 A0"),
        {"00 B2 01 04 A0", "83 02 03 00 C0 02 81 10 90 01 0F 7B 11 80 01 00 A1 03 8B 01 03 A4 07 95 01 80 89 02 21 22 90 00"},
        {"00 22 41 A4 05 83 03 80 03 00", "90 00", 500},
        {"00 22 41 B6 05 83 03 80 01 00", "90 00", 500},
        {"00 46 00 00 04 83 02 45 11", "90 00", 10000},
        SelectEf("45 11", "6F 0B 82 01 01 83 02 45 11 85 02 01 1B"),
        {"00 B0 00 00 FF", first + " 90 00"},
        {"00 B0 00 FF 1C", rest + " 90 00"},
    });
    // The limit of 255 goes with the two READ BINARY steps of the script, FF and 1C.
    reader.SetMaxRead(255);
    CCardOrga card(&reader);
    CardKeySpec k;
    k.modulusBits = 1024;
    k.generateOnCard = 1;
    k.usageBits = 0x40;
    k.publicKeyFid = 0x4511;
    k.keyReference = 0x4501;
    // Only the length is given. The exponent bytes checked at the end must come from the object
    // read from the card.
    k.publicExponent.length = 3;
    const uint8_t marker = 'U';
    ASSERT_EQ(card.CreateFile(4, 0x4511, 0, nullptr, 0, nullptr, reinterpret_cast<uint8_t*>(&k), sizeof(k),
                              const_cast<uint8_t*>(&marker), 1),
              CKR_OK);
    // Without this check a driver that stopped early and still returned CKR_OK would leave steps
    // unplayed unnoticed.
    EXPECT_TRUE(reader.Done()) << reader.Report();
    EXPECT_EQ(k.modulus.length, 128u);
    EXPECT_EQ(std::memcmp(k.modulus.bytes, pub.modulus.bytes, 128), 0);
    EXPECT_EQ(cardtest::ToHex(k.publicExponent.bytes, k.publicExponent.length), "01 00 01");
}

using suite::test::Shell;

TEST(OrgaCreate, PinTransformCheckedWithOpenssl)
{
    // With 8 bytes the PIN is encrypted in place with DES under itself as the key.
    std::vector<uint8_t> v = Hex("3132333435363738");
    ASSERT_EQ(CCardOrga::TransformPin(v.data(), 8), CKR_OK);
    // With 24 bytes the whole buffer is the Triple DES key, and its first 8 bytes are also the
    // block that is encrypted. The last 16 bytes must stay as they were.
    std::vector<uint8_t> w = Hex("31323334353637383132333435363738 4142434445464748");
    ASSERT_EQ(CCardOrga::TransformPin(w.data(), 24), CKR_OK);
    EXPECT_EQ(cardtest::ToHex(w.data() + 8, 16), "31 32 33 34 35 36 37 38 41 42 43 44 45 46 47 48");
    std::vector<uint8_t> bad(12);
    EXPECT_EQ(CCardOrga::TransformPin(bad.data(), 12), CKR_DEVICE_ERROR);

    const std::string dir = suite::test::ScratchDir("orga-pin");
    int rc = -1;
    // printf adds no line end and -nopad adds no block, so exactly 8 bytes go in and come out.
    // Single DES sits in the legacy provider of OpenSSL 3, and naming one provider means the
    // default one has to be named too. The && lets a failure of either command show in rc.
    if (!Shell("printf 12345678 | openssl enc -des-ecb -provider legacy -provider default -nopad -K 3132333435363738 "
               "-out '" + dir + "/one.bin' 2>/dev/null && printf 12345678 | openssl enc -des-ede3 -nopad "
               "-K 313233343536373831323334353637384142434445464748 -out '" + dir + "/three.bin' 2>/dev/null",
               rc))
        GTEST_SKIP() << "no shell for the openssl command here";
    ASSERT_EQ(rc, 0);
    auto read = [&](const char* name) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // The whole file is compared with 8 bytes, so output of another length fails as well.
    EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.begin() + 8), read("one.bin"));
    EXPECT_EQ(std::vector<uint8_t>(w.begin(), w.begin() + 8), read("three.bin"));
}

} // namespace
