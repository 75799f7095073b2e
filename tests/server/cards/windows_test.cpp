// The Windows Card driver against scripted cards: the constructor's byte-order
// probe on both its answers, the function calls with their typed arguments,
// file reads and writes through handles, PIN objects below "/s/k/", the RSA
// call, the status words (only SW2 counts), size limits, and hostile answers.
#include "tests/server/cards/DriverCases.h"

#include <cstring>
#include <memory>

#include "server/cards/CardWindows.h"

using namespace cardtest;

namespace {

using Card = CCardWindows;

const std::string kProbe = "00 00 FF 00 06 02 6C 00 74 00 00";

// Every driver asks the byte-order question first; a card that does not know
// it (6D 00) is taken as least significant first.
std::vector<Step> Probed(std::vector<Step> steps, const std::string& answer = "6D 00")
{
    // The probe goes in front because the constructor sends it, before the body of a case runs.
    steps.insert(steps.begin(), Step{kProbe, answer, 3000});
    return steps;
}

Card* Make(CReader* r) { return new Card(r); }

// Changes the type only; the terminator is not counted, so callers pass the length themselves.
const uint8_t* Text(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// The path is joined to the current one, so two calls can build it up in pieces, as VerifyName
// does.
CK_RV At(Card& c, const char* path) { return c.SelectRelative(Text(path), static_cast<uint32_t>(std::strlen(path))); }

// Reads EF.DIR (3F00 2F00) into a heap block of exactly `room` bytes, as
// `objects` objects when set: the length read, or the failure.
CK_RV ReadEfDir(Card& c, uint32_t room, uint32_t objects = 0)
{
    uint8_t path[4] = {0x3F, 0x00, 0x2F, 0x00};
    // Exactly as large as asked, so a memory checker sees a write past the end.
    std::unique_ptr<uint8_t[]> b(new uint8_t[room]);
    uint32_t len = room;
    CK_RV rv = c.ReadFileByPath(path, 4, 0, b.get(), &len, objects, 0, nullptr, 0);
    // Length and error share one value: a case that expects 16, 5 or 4 expects that many bytes
    // read.
    return rv ? rv : CK_RV(len);
}

// The path 3F00 2F00 becomes the name "/DIR", sent in 16-bit characters, least significant byte
// first, with a terminator: 5 * 2 = 10 = 0A bytes. The answer 07 is the file handle that the seek,
// read and close commands carry after 08.
const std::string kOpenDir = "00 00 03 01 10 03 53 0A 2F 00 44 00 49 00 52 00 00 00 00 6C 00";
const Step kSeek0 = {"00 00 03 09 08 03 08 07 10 00 00 08 00", "90 00", 3000};
const Step kClose = {"00 00 03 04 03 01 08 07", "90 00", 3000};

std::vector<DriverCase<Card>> Cases()
{
    std::vector<DriverCase<Card>> t;
    t.push_back({"ReadEfDirAsDir",
                 Probed({{kOpenDir, "07 90 00", 3000}, kSeek0,
                         {"00 00 03 05 07 03 08 07 61 10 6C 00", "10 " + HexOf(Counting(16)) + " 10 90 00"}, kClose}),
                 [](Card& c) { return ReadEfDir(c, 16); }, 16});
    // Sixteen bytes are asked for and the byte before the status says that 5 came. That last byte
    // counts, not the 10 in front, and a short read ends the file without another command.
    t.push_back({"ReadEndsEarly",
                 Probed({{kOpenDir, "07 90 00"}, kSeek0,
                         {"00 00 03 05 07 03 08 07 61 10 6C 00", "10 01 02 03 04 05 05 90 00"}, kClose}),
                 [](Card& c) { return ReadEfDir(c, 16); }, 5});
    // The card claims FF = 255 bytes for a request of 4; the count is cut to what was asked, or
    // the copy would leave the buffer.
    t.push_back({"ReadCountAboveAskedIsBounded",
                 Probed({{kOpenDir, "07 90 00"}, kSeek0,
                         {"00 00 03 05 07 03 08 07 61 04 6C 00", "04 01 02 03 04 FF 90 00"}, kClose}),
                 [](Card& c) { return ReadEfDir(c, 4); }, 4});
    t.push_back({"ReadCutToObjects",
                 Probed({{kOpenDir, "07 90 00"}, kSeek0,
                         {"00 00 03 05 07 03 08 07 61 08 6C 00", "08 61 02 4F 00 61 01 00 00 08 90 00"}, kClose}),
                 [](Card& c) { return ReadEfDir(c, 8, 1); }, 4});
    // The seek fails after the file was opened, so the close must still be sent to give the handle
    // back, and the seek's error is what the caller gets.
    t.push_back({"ReadClosesAfterFailure",
                 Probed({{kOpenDir, "07 90 00"}, {"00 00 03 09 *", "90 85"}, kClose}),
                 [](Card& c) { return ReadEfDir(c, 8); }, CKR_DEVICE_ERROR});
    // The data byte 01 switches the order although 90 11 is an error status in StatusTable. The
    // characters of the name then go out as 00 2F instead of 2F 00. No close follows, since the
    // open failed and there is no handle.
    t.push_back({"MostSignificantFirstCard",
                 Probed({{"00 00 03 01 10 03 53 0A 00 2F 00 44 00 49 00 52 00 00 00 6C 00", "6A 82"}}, "01 90 11"),
                 [](Card& c) { return ReadEfDir(c, 8); }, CKR_DEVICE_ERROR,
                 [](Card& c, ScriptedReader&) { EXPECT_FALSE(c.LeastSignificantFirst()); }});
    t.push_back({"ProbeAnsweredWithZeroKeepsLeastFirst", Probed({}, "00 90 11"),
                 [](Card& c) { return CK_RV(c.LeastSignificantFirst()); }, 1});
    t.push_back({"ProbeT1", {{kProbe + " 00", "01 90 11"}},
                 [](Card& c) { return CK_RV(c.LeastSignificantFirst()); }, 0, nullptr, 1});
    t.push_back({"VerifyNeedsPinDirectory", Probed({}),
                 [](Card& c) {
                     // "/s/k" is the directory itself, not a file below it, so there is no PIN
                     // name to send and the call fails before any command.
                     At(c, "/s/k");
                     return c.VerifyPin(1, Text("1234"), 4);
                 }, CKR_DEVICE_ERROR});
    t.push_back({"VerifyName",
                 Probed({{"00 00 02 02 13 02 53 0A 70 00 69 00 6E 00 31 00 00 00 41 04 31 32 33 34", "90 8F", 3000}}),
                 [](Card& c) {
                     // The two parts join to "/s/k/pin1", but VERIFY carries only "pin1", the name
                     // below the PIN directory.
                     At(c, "/s/");
                     At(c, "k/pin1");
                     return c.VerifyPin(1, Text("1234"), 4);
                 }, CKR_PIN_INCORRECT});
    t.push_back({"VerifyWithKey",
                 Probed({{"00 00 05 05 05 02 61 08 6C 08", "00 4E 6F 77 20 69 73 20 74 90 00"},
                         {"00 00 02 02 13 02 53 06 6B 00 31 00 00 00 41 08 3F A4 0E 8A 98 4D 48 15", "90 00"}}),
                 [](Card& c) {
                     // For reference 0x80 the key itself is not sent. The driver fetches eight
                     // random bytes from the card and returns them enciphered with DES under the
                     // key: 4E 6F 77 20 69 73 20 74 becomes 3F A4 0E 8A 98 4D 48 15.
                     At(c, "/s/k/k1");
                     std::vector<uint8_t> key = Hex("01 23 45 67 89 AB CD EF");
                     return c.VerifyPin(0x80, key.data(), 8);
                 }, CKR_OK});
    t.push_back({"ChangePinWritesPinFile",
                 Probed({{"00 00 02 02 13 02 53 0A 70 00 69 00 6E 00 31 00 00 00 41 04 31 32 33 34", "90 00"},
                         {"00 00 03 01 1C 03 53 16 2F 00 73 00 2F 00 6B 00 2F 00 70 00 69 00 6E 00 31 00 00 00 00 00 "
                          "00 6C 00", "07 90 00"},
                         {"00 00 03 09 08 03 08 07 10 06 00 08 00", "90 00"},
                         {"00 00 03 06 0B 03 08 07 41 04 35 36 37 38 6C 00", "04 90 00"}, kClose}),
                 [](Card& c) {
                     // The change is a check of the old PIN followed by a file write: the file is
                     // opened under its full path, the new PIN is written at offset 6 and the
                     // handle is closed.
                     At(c, "/s/k/pin1");
                     return c.ChangePin(1, Text("1234"), 4, Text("5678"), 4);
                 }, CKR_OK});
    // A successful status with a count of 0 must end the write with an error, or a loop over the
    // remaining bytes would not finish.
    t.push_back({"WriteWithoutProgressFails",
                 Probed({{"00 00 03 01 *", "07 90 00"}, {"00 00 03 09 *", "90 00"}, {"00 00 03 06 *", "00 90 00"},
                         kClose}),
                 [](Card& c) { return c.WriteFileByPath(Text("/f"), 2, 0, Text("5678"), 4, 0, nullptr, 0); },
                 CKR_DEVICE_ERROR});
    t.push_back({"ChangePinOtherReference", Probed({}),
                 [](Card& c) { return c.ChangePin(3, Text("1234"), 4, Text("5678"), 4); },
                 CKR_FUNCTION_NOT_SUPPORTED});
    // A status ending in 86 is an error in StatusTable; the delete itself turns it into success,
    // as the file is gone either way.
    t.push_back({"DeleteMissingFileSucceeds",
                 Probed({{"00 00 03 02 0D 01 53 0A 2F 00 73 00 2F 00 6B 00 00 00", "90 86"}}),
                 [](Card& c) { return c.DeleteFileByPath(Text("/s/k"), 4, 0, nullptr, 0); }, CKR_OK});
    t.push_back({"DeleteJoinsCurrentPath",
                 Probed({{"00 00 03 02 0D 01 53 0A 2F 00 73 00 2F 00 6B 00 00 00", "90 00"}}),
                 [](Card& c) {
                     // The relative "k" is joined to "/s", and the joined path of 4 characters
                     // stays current afterwards.
                     At(c, "/s");
                     return c.DeleteFileByPath(Text("k"), 1, 0, nullptr, 0);
                 }, CKR_OK,
                 [](Card& c, ScriptedReader&) { EXPECT_EQ(c.CurrentPath().Length(), 4u); }});
    t.push_back({"DeleteFull", Probed({{"00 00 03 02 *", "6A 84"}}),
                 [](Card& c) { return c.DeleteFileByPath(Text("/a"), 2, 0, nullptr, 0); }, CKR_DEVICE_MEMORY});
    t.push_back({"RsaThroughCryptCall",
                 Probed({{"00 00 05 01 1A 02 08 C1 41 15 00 13 07 2F 00 73 00 2F 00 6B 00 2F 00 6B 00 31 00 00 00 00 00",
                          "90 00"},
                         {"00 00 FE 00 06 04 04 04 03 02 01", "04 DD CC BB AA 90 00"}}),
                 [](Card& c) {
                     // The card works least significant byte first, so the block is reversed on
                     // the way out, 01 02 03 04 as 04 03 02 01, and the result on the way back: DD
                     // CC BB AA becomes AA BB CC DD.
                     uint8_t d[4] = {1, 2, 3, 4};
                     CK_RV rv = c.ComputeRSAByPath(d, 4, Text("/s/k/k1"), 7, 0, 0, nullptr, 0);
                     return rv ? rv : (d[0] == 0xAA && d[3] == 0xDD ? CKR_OK : CKR_GENERAL_ERROR);
                 }, CKR_OK});
    t.push_back({"RsaResultLongerThanRoomRefused",
                 Probed({{"00 00 05 01 *", "90 00"}, {"00 00 FE 00 *", "08 01 02 03 04 05 06 07 08 90 00"}}),
                 [](Card& c) {
                     // Eight result bytes do not fit the four of the block; they are refused as a
                     // whole, not cut.
                     std::unique_ptr<uint8_t[]> d(new uint8_t[4]{1, 2, 3, 4});
                     return c.ComputeRSAByPath(d.get(), 4, Text("/k"), 2, 0, 0, nullptr, 0);
                 }, CKR_DEVICE_ERROR});
    t.push_back({"SizeLimitsBeforeSending", Probed({}),
                 [](Card& c) {
                     std::vector<uint8_t> big(124, 'a');
                     At(c, "/s/k/p");
                     CK_RV a = c.VerifyName(big.data(), 124, big.data(), 0);       // 257 > 256
                     CK_RV b = c.OpenFile(big.data(), 123, nullptr, 0, nullptr);  // 257
                     // The 126 characters and a terminator make 127 * 2 = 254 bytes, and the three
                     // bytes before the name bring it to 257.
                     CK_RV d = c.DeleteFile(big.data(), 126);                     // 257
                     uint8_t out[8];
                     uint32_t len = sizeof(out);
                     CK_RV e = c.Crypt(big.data(), 250, out, &len);               // 257
                     CK_RV f = c.ComputeRSAByPath(out, 8, big.data(), 125, 0, 0, nullptr, 0);
                     // All five calls must fail in the same way, so one that passes or fails
                     // differently shows up as CKR_GENERAL_ERROR.
                     return (a == b && b == d && d == e && e == f) ? a : CKR_GENERAL_ERROR;
                 }, CKR_DEVICE_ERROR});
    t.push_back({"RandomMustBeExact", Probed({{"00 00 05 05 05 02 61 08 6C 08", "00 01 02 03 90 00"}}),
                 [](Card& c) {
                     // Three bytes for a request of eight fail the call, so a caller does not take
                     // a partly filled buffer for random data.
                     uint8_t b[8];
                     return c.GetRandom(b, 8);
                 }, CKR_DEVICE_ERROR});
    return t;
}

class Windows : public ::testing::TestWithParam<DriverCase<Card>> {};

TEST_P(Windows, Plays) { PlayCase(GetParam(), Make); }

INSTANTIATE_TEST_SUITE_P(Transcripts, Windows, ::testing::ValuesIn(Cases()),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(WindowsCardDriver, StatusTable)
{
    ScriptedReader reader(Probed({}));
    Card card(&reader);
    // 6A84 and 6384 agree because their second byte does, and 6700 and 6D00 count as success
    // because theirs is 00. The exception is 0000, which is an error.
    const struct { uint16_t sw; CK_RV rv; } table[] = {
        {0x0000, CKR_DEVICE_ERROR}, {0x9000, CKR_OK}, {0x6700, CKR_OK}, {0x6D00, CKR_OK},
        {0x6A84, CKR_DEVICE_MEMORY}, {0x6384, CKR_DEVICE_MEMORY}, {0x908C, 0x80006661UL},
        {0x908F, CKR_PIN_INCORRECT}, {0x9091, CKR_PIN_INCORRECT}, {0x9011, CKR_DEVICE_ERROR},
        {0x9086, CKR_DEVICE_ERROR}, {0x9001, CKR_DEVICE_ERROR}};
    for (const auto& row : table) EXPECT_EQ(card.TranslateStatus(row.sw), row.rv) << std::hex << row.sw;
    // Capturing starts after the table, so the text holds the two calls below alone. The second
    // message shows 84, the second status byte, without the 6A.
    TraceCapture trace;
    card.TranslateStatus(0x0000);
    card.TranslateStatus(0x6A84);
    EXPECT_NE(trace.Text().find("CCardWindows::TranslateStatus() Timeout???\n"), std::string::npos);
    EXPECT_NE(trace.Text().find("CCardWindows::TranslateStatus() Error 0x80000084\n"), std::string::npos);
}

TEST(WindowsCardDriver, Identity)
{
    // The constructor sends the probe here too, so even a test without commands must script it.
    ScriptedReader reader(Probed({}));
    Card card(&reader);
    EXPECT_EQ(card.GetCardType(), uint32_t(CardTypeWindows));
    EXPECT_STREQ(card.ManufacturerText(), "Microsoft");
    EXPECT_STREQ(card.ModelText(), "Windows Card");
    EXPECT_EQ(card.ReadChunk(), 240);
    EXPECT_EQ(card.GetPinTries(1), 3);
    EXPECT_EQ(card.UnblockPin(1, Text("1"), 1, Text("2"), 1), CKR_FUNCTION_NOT_SUPPORTED);
    // The card interface's defaults stay.
    EXPECT_EQ(card.SelectApplication(nullptr, 0), CKR_DEVICE_ERROR);
    uint8_t b[8];
    EXPECT_EQ(card.GenerateRandom(b, 8), CKR_FUNCTION_NOT_SUPPORTED);
    // With the probe as the only step, this shows that it was sent and the script used up.
    EXPECT_TRUE(reader.Done()) << reader.Report();
}

// Runs on the same list as the transcripts, so a case added to Cases() is covered here as well.
TEST(WindowsCardDriver, HostileAnswers) { PlayHostile(Cases(), Make); }

} // namespace
