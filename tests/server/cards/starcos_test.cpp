// The Starcos driver against scripted cards: PIN references and their tries,
// external authentication, selection with the driver path, record reads,
// signing on both roads and deciphering with the re-pad, the creation of EFs,
// DFs, PIN objects and RSA keys with the public-key file, the status and access
// tables, and hostile answers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "common/Trace.h"
#include "server/cards/CardStarcos.h"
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

// Opens protected driver state to the cases: a case can set a tries counter or a record length
// directly, without playing the commands that would set it, and can read the local-PIN marks in
// m_cardParams after a create. No behaviour is overridden, so the commands in the scripts come
// from the driver itself.
class TestStarcos : public CCardStarcos {
public:
    explicit TestStarcos(CReader* reader, std::uint32_t type = CardTypeStarcos) : CCardStarcos(reader, type) {}
    using CCardStarcos::m_cardParams;
    using CCardStarcos::m_pinTries;
    using CCardStarcos::m_recordLength;
    using CCardStarcos::m_selectedFileSize;
};

// 15 bytes of DigestInfo header followed by a 20-byte digest, 35 bytes in all. That is the 0x23
// length of the INTERNAL AUTHENTICATE steps; the hash-and-sign road sends the last 0x14 bytes
// alone.
const std::string kSha1Info = "30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14 " + Rep(20, "AB");

// A 128-byte PKCS #1 type 1 block around a SHA-1 DigestInfo.
std::vector<uint8_t> SignatureBlock()
{
    std::vector<uint8_t> info = Hex(kSha1Info);
    std::vector<uint8_t> b = Hex("00 01");
    // Three bytes are taken by 00 01 in front and the 00 separator, so 128 - 3 - 35 leaves 90
    // bytes of FF. The separator then stands at index 92 and the DigestInfo starts at 93, which is
    // 128 - 35.
    b.insert(b.end(), 128 - 3 - info.size(), 0xFF);
    b.push_back(0x00);
    b.insert(b.end(), info.begin(), info.end());
    return b;
}

// One scripted conversation: steps holds the commands in the order the driver must send them with
// the card's answers, run makes the driver calls and returns the last result, and expect is the
// code that result must have. A command ending in * leaves its remaining bytes open, and an empty
// steps list means that the driver must refuse before it sends anything.
struct Transcript {
    const char* name;
    std::vector<Step> steps;
    std::function<CK_RV(TestStarcos&)> run;
    CK_RV expect;
    // Both trailing fields have defaults, so an entry can stop after expect. The two ELU unblock
    // cases set type because the driver picks its command form by it; no entry below changes
    // protocol.
    std::uint32_t type = CardTypeStarcos;
    std::uint32_t protocol = 0;
};

CK_RV Select(TestStarcos& c, const char* hex)
{
    std::vector<uint8_t> p = Hex(hex);
    uint8_t fci[64];
    // len goes in as the room in fci and comes back as the length used. Both are dropped here, so
    // cases that use this helper look at what the driver remembered from the answer, such as its
    // size, kind and path.
    uint32_t len = sizeof(fci);
    return c.SelectPath(p.data(), static_cast<uint32_t>(p.size()), fci, &len);
}

CK_RV Verify(TestStarcos& c, uint8_t ref, const char* pin)
{
    // The length is taken with strlen, so this helper suits text PINs without a zero byte. Binary
    // keys and buffers of exact size go to VerifyPin directly.
    return c.VerifyPin(ref, reinterpret_cast<const uint8_t*>(pin), static_cast<uint32_t>(std::strlen(pin)));
}

// A 1024-bit key record as the profiles give it: modulus, d and the CRT parts.
CardKeySpec Key1024()
{
    CardKeySpec k;
    k.modulusBits = 1024;
    k.usageBits = 0x40;
    k.modulus.length = 128;
    // The modulus runs from 80 to FF and d from 00 to 7F, so no byte value occurs in both and a
    // script that mixed them up would not match.
    for (int i = 0; i < 128; ++i) k.modulus.bytes[i] = static_cast<uint8_t>(0x80 + i);
    k.publicExponent.length = 3;
    // Only the outer two bytes are set. The middle one has to be zero from CardKeySpec's own
    // initialisation, because the public record expected by ImportKeyByPath carries 01 00 01.
    k.publicExponent.bytes[0] = 0x01;
    k.publicExponent.bytes[2] = 0x01;
    k.privateExponent.length = 128;
    for (int i = 0; i < 128; ++i) k.privateExponent.bytes[i] = static_cast<uint8_t>(i);
    // Each CRT part is 64 bytes of a single value, half the modulus length. The parts do not form
    // a working key, but the value tells in a script which part was sent: 22 is prime2, 44 is
    // exponent2.
    auto half = [](KeyComponent<256>& c, uint8_t v) {
        c.length = 64;
        std::memset(c.bytes, v, 64);
    };
    half(k.prime1, 0x11);
    half(k.prime2, 0x22);
    half(k.exponent1, 0x33);
    half(k.exponent2, 0x44);
    half(k.coefficient, 0x55);
    return k;
}

// Builds the table behind the parameterised test. Each entry gets a new driver, so no counter,
// record length or mark passes from one to the next, and anything a case needs beforehand is set
// in its own run function.
std::vector<Transcript> Transcripts()
{
    std::vector<Transcript> t;
    const std::string pin8 = "31 32 33 34 35 36 37 38";

    // PINs.
    t.push_back({"VerifyLocalPinCountsForReferenceTwo",
                 {{"00 20 00 97 08 " + pin8, "63 C1", 500}},
                 [](TestStarcos& c) {
                     // Reference 0x97 shares the counter of PIN 2, so the 1 from 63C1 is seen
                     // under both names. The counter behind 0x90 is PIN 1's and keeps its starting
                     // value of 3.
                     CK_RV rv = Verify(c, 0x97, "12345678");
                     EXPECT_EQ(c.GetPinTries(0x97), 1);
                     EXPECT_EQ(c.GetPinTries(2), 1);
                     EXPECT_EQ(c.GetPinTries(0x90), 3);
                     return rv;
                 }, CKR_PIN_INCORRECT});
    t.push_back({"VerifyGlobalPinSucceeds",
                 {{"00 20 00 90 08 " + pin8, "63 C2"}, {"00 20 00 90 08 " + pin8, "90 00"}},
                 [](TestStarcos& c) {
                     // The failure first brings the counter to 2, so the 3 read after the second
                     // call shows that a 9000 restores the full count, not just that nothing has
                     // touched it.
                     EXPECT_EQ(Verify(c, 0x90, "12345678"), CKR_PIN_INCORRECT);
                     EXPECT_EQ(c.GetPinTries(0x90), 2);
                     CK_RV rv = Verify(c, 0x90, "12345678");
                     EXPECT_EQ(c.GetPinTries(1), 3);
                     return rv;
                 }, CKR_OK});
    // The field is always 8 bytes: a short PIN is padded, never followed by
    // bytes past the caller's buffer.
    t.push_back({"VerifyShortPinIsPadded",
                 {{"00 20 00 81 08 31 32 33 34 FF FF FF FF", "90 00"}},
                 [](TestStarcos& c) {
                     // The heap array is exactly four bytes long, so a driver that copied eight
                     // would read outside the allocation, where a memory checker can see it. The
                     // four missing bytes must come from the FF padding.
                     std::unique_ptr<uint8_t[]> pin(new uint8_t[4]{'1', '2', '3', '4'});
                     return c.VerifyPin(0x81, pin.get(), 4);
                 }, CKR_OK});
    // The text has 24 characters and the first eight are sent. VerifyPin cuts a long PIN without
    // an error, unlike ChangePin and UnblockPin, which refuse a new PIN of nine bytes.
    t.push_back({"VerifyLongerBufferSendsEightBytes",
                 {{"00 20 00 81 08 " + pin8, "90 00"}},
                 [](TestStarcos& c) { return Verify(c, 0x81, "123456789ABCDEFGHIJKLMNO"); }, CKR_OK});
    t.push_back({"VerifyBlockedPin",
                 {{"00 20 00 81 08 *", "69 83"}},
                 [](TestStarcos& c) {
                     // The locked state reaches the caller through the return code alone. The
                     // counter still reads 3 after it, so a count above zero does not prove that
                     // the PIN can be used.
                     CK_RV rv = Verify(c, 0x81, "1234");
                     EXPECT_EQ(c.GetPinTries(1), 3); // 6983 stores nothing
                     return rv;
                 }, CKR_PIN_LOCKED});
    t.push_back({"VerifyOtherReferenceStoresNothing",
                 {{"00 20 00 83 08 *", "63 C0"}},
                 [](TestStarcos& c) {
                     // The driver keeps counters for PINs 1 and 2. Reference 0x83 belongs to
                     // neither, so the zero in 63C0 is dropped and GetPinTries(3) answers with the
                     // default of 3.
                     CK_RV rv = Verify(c, 0x83, "1234");
                     EXPECT_EQ(c.GetPinTries(3), 3);
                     return rv;
                 }, CKR_PIN_INCORRECT});
    // These two references take VerifyPin to external authentication: it gets an 8-byte challenge,
    // enciphers it with DES under the caller's eight key bytes and sends the result back. Both end
    // in the same command with 04 as its reference, and no PIN counter moves.
    for (uint8_t ref : {uint8_t(0x04), uint8_t(0x80)}) {
        t.push_back({ref == 4 ? "ExternalAuthenticationReference04" : "ExternalAuthenticationReference80",
                     {{"00 84 00 00 08", "4E 6F 77 20 69 73 20 74 90 00", 500},
                      {"00 82 00 04 08 3F A4 0E 8A 98 4D 48 15", "90 00", 500}},
                     [ref](TestStarcos& c) {
                         std::vector<uint8_t> key = Hex("0123456789ABCDEF");
                         CK_RV rv = c.VerifyPin(ref, key.data(), 8);
                         EXPECT_EQ(c.GetPinTries(1), 3);
                         return rv;
                     }, CKR_OK});
    }
    t.push_back({"ChangePinTooShortSendsNothing", {},
                 [](TestStarcos& c) {
                     // The array holds eight bytes, so the call with length 9 has to be refused
                     // from the length alone, before the bytes are read. Length 3 is refused for
                     // the old and for the new PIN, while 4, 5 and 8 pass in the cases that
                     // follow.
                     const uint8_t p[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
                     EXPECT_EQ(c.ChangePin(0x81, p, 3, p, 8), CKR_DEVICE_ERROR);
                     EXPECT_EQ(c.ChangePin(0x81, p, 8, p, 9), CKR_DEVICE_ERROR);
                     return c.ChangePin(0x81, p, 8, p, 3);
                 }, CKR_DEVICE_ERROR});
    t.push_back({"ChangePinEightAndEight",
                 {{"00 24 00 90 10 " + pin8 + " 38 37 36 35 34 33 32 31", "90 00", 500}},
                 [](TestStarcos& c) {
                     // Starting from 1 makes the reset visible: a successful change puts the
                     // counter back to 3, as a successful verify does.
                     c.m_pinTries[0] = 1;
                     const uint8_t o[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
                     const uint8_t n[8] = {'8', '7', '6', '5', '4', '3', '2', '1'};
                     CK_RV rv = c.ChangePin(0x90, o, 8, n, 8);
                     EXPECT_EQ(c.GetPinTries(0x90), 3);
                     return rv;
                 }, CKR_OK});
    t.push_back({"ChangePinShortPinsEachFillTheirField",
                 {{"00 24 00 81 10 31 32 33 34 FF FF FF FF 35 36 37 38 39 FF FF FF", "63 C0"}},
                 [](TestStarcos& c) {
                     // The data field is always 0x10 bytes, two fixed halves of eight. Four old
                     // bytes take FF up to the eighth, and the new PIN starts at byte eight
                     // whatever the old one's length; without the padding the card could not tell
                     // where one ends.
                     std::unique_ptr<uint8_t[]> o(new uint8_t[4]{'1', '2', '3', '4'});
                     std::unique_ptr<uint8_t[]> n(new uint8_t[5]{'5', '6', '7', '8', '9'});
                     CK_RV rv = c.ChangePin(0x81, o.get(), 4, n.get(), 5);
                     // 63C0 leaves zero tries but is still returned as CKR_PIN_INCORRECT.
                     // CKR_PIN_LOCKED comes with 6983.
                     EXPECT_EQ(c.GetPinTries(1), 0);
                     return rv;
                 }, CKR_PIN_INCORRECT});
    t.push_back({"UnblockSpkSendsPukAndPin",
                 {{"00 2C 00 98 10 41 42 43 44 45 46 47 48 " + pin8, "90 00", 500}},
                 [](TestStarcos& c) {
                     // Reference 0x98 works on the second counter, index 1. It goes from 0 to 3
                     // here because a successful unblock gives the PIN its full tries again.
                     c.m_pinTries[1] = 0;
                     const uint8_t puk[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
                     const uint8_t pin[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
                     // The call takes the new PIN before the PUK, but the command carries the PUK
                     // first: 41 to 48, then 31 to 38. Swapping either order would offer the new
                     // PIN as the PUK and use up one of the PUK's tries.
                     CK_RV rv = c.UnblockPin(0x98, pin, 8, puk, 8);
                     EXPECT_EQ(c.GetPinTries(2), 3);
                     return rv;
                 }, CKR_OK});
    t.push_back({"UnblockElu12LikeSpk",
                 {{"00 2C 00 91 10 41 42 43 44 45 46 47 48 " + pin8, "63 C1"}},
                 [](TestStarcos& c) {
                     const uint8_t puk[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
                     const uint8_t pin[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
                     return c.UnblockPin(0x91, pin, 8, puk, 8);
                 }, CKR_PIN_INCORRECT, CardTypeStarcosELU12});
    // This card type takes another form of the command: P1 is 01 and the data is the PUK alone,
    // eight bytes in place of sixteen. The new PIN argument is not sent, so success restores the
    // tries but sets no new PIN.
    t.push_back({"UnblockElu11SendsPukOnly",
                 {{"00 2C 01 91 08 41 42 43 44 45 46 47 48", "90 00", 500}},
                 [](TestStarcos& c) {
                     c.m_pinTries[0] = 0;
                     const uint8_t puk[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
                     const uint8_t pin[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
                     CK_RV rv = c.UnblockPin(0x91, pin, 8, puk, 8);
                     EXPECT_EQ(c.GetPinTries(1), 3);
                     return rv;
                 }, CKR_OK, CardTypeStarcosELU11});
    t.push_back({"UnblockNewPinLengthChecked", {},
                 [](TestStarcos& c) {
                     // The new PIN's length is checked before anything is sent, since a malformed
                     // attempt that reached the card could cost a PUK try. Both 9 and 3 are
                     // refused.
                     const uint8_t p[9] = {};
                     EXPECT_EQ(c.UnblockPin(0x91, p, 9, p, 8), CKR_DEVICE_ERROR);
                     return c.UnblockPin(0x91, p, 3, p, 8);
                 }, CKR_DEVICE_ERROR});

    // Selection.
    t.push_back({"SelectPathBuildsDriverPath",
                 {{"00 A4 00 0C 02 3F 00", "90 00", 500}, {"00 A4 00 00 02 50 15", "6F 04 82 01 38 90 00", 500}},
                 [](TestStarcos& c) {
                     CK_RV rv = Select(c, "3F00 5015");
                     EXPECT_EQ(HexOf(std::vector<uint8_t>(c.DriverPath().Data(),
                                                          c.DriverPath().Data() + c.DriverPath().Length())),
                               "3F 00 50 15");
                     EXPECT_EQ(c.SelectedKind(), 2u);
                     return rv;
                 }, CKR_OK});
    t.push_back({"SelectTransparentEfLeavesDriverPath",
                 {{"00 A4 00 0C 02 3F 00", "90 00"}, {"00 A4 00 00 02 2F 00", "6F 07 80 02 01 00 82 01 01 90 00"}},
                 [](TestStarcos& c) {
                     // A record length left from an earlier file must not survive the selection of
                     // a transparent one. It starts at 9 here and has to be 0 afterwards, or
                     // ReadRecord would accept a file without records.
                     c.m_recordLength = 9;
                     CK_RV rv = Select(c, "3F00 2F00");
                     EXPECT_EQ(c.GetFileSize(), 256u);
                     EXPECT_EQ(c.SelectedKind(), 1u);
                     EXPECT_EQ(c.RecordLength(), 0u);
                     // An EF is not added to the path: only the two bytes of 3F00 remain, although
                     // 2F00 is now selected. The size comes from the 80 element, where 01 00 gives
                     // 256.
                     EXPECT_EQ(c.DriverPath().Length(), 2u);
                     return rv;
                 }, CKR_OK});
    // The last byte of the 82 element is the record length, 14 hex or 20 bytes, and the 80 element
    // gives 0x60 or 96 for the whole file. ReadRecord relies on this selection having come first.
    t.push_back({"SelectRecordFileTakesRecordLength",
                 {{"00 A4 00 00 02 44 02", "6F 09 80 02 00 60 82 03 02 41 14 90 00"}},
                 [](TestStarcos& c) {
                     CK_RV rv = Select(c, "4402");
                     EXPECT_EQ(c.RecordLength(), 0x14u);
                     EXPECT_EQ(c.GetFileSize(), 0x60u);
                     return rv;
                 }, CKR_OK});
    // The warning 6284 comes without usable file information, so the same identifier is sent once
    // more with P2 0C. A 9000 to that makes the whole selection a success.
    t.push_back({"Select6284IsSentAgainWithoutFci",
                 {{"00 A4 00 00 02 50 15", "62 84"}, {"00 A4 00 0C 02 50 15", "90 00"}},
                 [](TestStarcos& c) { return Select(c, "5015"); }, CKR_OK});
    // 61 09 says that nine bytes are waiting; the driver fetches them with GET RESPONSE and reads
    // the FCI from there just as from a direct answer. The size 0x40 can be known only if it did.
    t.push_back({"SelectGetResponseOnT0",
                 {{"00 A4 00 00 02 50 15", "61 09"},
                  {"00 C0 00 00 09", "6F 07 80 02 00 40 82 01 01 90 00"}},
                 [](TestStarcos& c) {
                     CK_RV rv = Select(c, "5015");
                     EXPECT_EQ(c.GetFileSize(), 0x40u);
                     return rv;
                 }, CKR_OK});
    // 4401 must not be sent once 5015 has failed, since it would then be looked up in the wrong
    // directory. The driver turns 6A82 into CKR_PIN_INCORRECT, so that code is not proof of a PIN
    // problem.
    t.push_back({"SelectFailureStopsTheWalk",
                 {{"00 A4 00 0C 02 3F 00", "90 00"}, {"00 A4 00 00 02 50 15", "6A 82"}},
                 [](TestStarcos& c) { return Select(c, "3F00 5015 4401"); }, CKR_PIN_INCORRECT});
    // Identifiers are two bytes each and this path has three. The whole path is refused before its
    // valid first half is sent, so the card's current directory stays as it was.
    t.push_back({"SelectOddPathRefused", {},
                 [](TestStarcos& c) { return Select(c, "3F00 50"); }, CKR_DEVICE_ERROR});
    // With length zero there is nothing to walk, so null pointers for the path and the FCI are
    // accepted and the call succeeds.
    t.push_back({"SelectEmptyPathSendsNothing", {},
                 [](TestStarcos& c) { return c.SelectPath(nullptr, 0, nullptr, nullptr); }, CKR_OK});

    // Records.
    t.push_back({"ReadRecordCopiesWholeAndCutRecords",
                 {{"00 B2 01 04 14", HexOf(Counting(20, 0)) + " 90 00", 1000},
                  {"00 B2 02 04 14", HexOf(Counting(20, 20)) + " 90 00"},
                  {"00 B2 03 04 14", HexOf(Counting(20, 40)) + " 90 00"}},
                 [](TestStarcos& c) {
                     // A 50-byte request over 20-byte records takes records 1, 2 and 3: 20 and 20
                     // bytes whole, then the first 10 of the third. The record number goes up by
                     // one for each command.
                     c.m_recordLength = 20;
                     std::vector<uint8_t> b(50);
                     uint32_t len = 50;
                     CK_RV rv = c.ReadRecord(1, b.data(), &len);
                     EXPECT_EQ(len, 50u);
                     EXPECT_EQ(b, Counting(50, 0));
                     return rv;
                 }, CKR_OK});
    t.push_back({"ReadRecordFailureAfterTwoRecords",
                 {{"00 B2 01 04 14", HexOf(Counting(20, 0)) + " 90 00"},
                  {"00 B2 02 04 14", HexOf(Counting(20, 20)) + " 90 00"},
                  {"00 B2 03 04 14", "6A 83"}},
                 [](TestStarcos& c) {
                     c.m_recordLength = 20;
                     std::vector<uint8_t> b(50);
                     uint32_t len = 50;
                     CK_RV rv = c.ReadRecord(1, b.data(), &len);
                     // Two full records are kept when the third read fails, and the call still
                     // returns CKR_OK. The caller learns of the short result only from len, which
                     // falls from 50 to 40.
                     EXPECT_EQ(len, 40u);
                     return rv;
                 }, CKR_OK});
    // When the first record already fails nothing has been gathered, so the status is returned.
    // 6A83 gives CKR_PIN_INCORRECT, as 6A82 does for a selection.
    t.push_back({"ReadRecordFirstFailureReturned",
                 {{"00 B2 05 04 14", "6A 83"}},
                 [](TestStarcos& c) {
                     c.m_recordLength = 20;
                     uint8_t b[20];
                     uint32_t len = 20;
                     return c.ReadRecord(5, b, &len);
                 }, CKR_PIN_INCORRECT});
    // On a fresh driver no record file has been selected and there is no length to ask for or to
    // step by, so the read is refused before a command is sent.
    t.push_back({"ReadRecordWithoutRecordLength", {},
                 [](TestStarcos& c) {
                     uint8_t b[20];
                     uint32_t len = 20;
                     return c.ReadRecord(1, b, &len);
                 }, CKR_DEVICE_ERROR});
    t.push_back({"ReadRecordGetResponseOnT0",
                 {{"00 B2 01 04 14", "61 14"}, {"00 C0 00 00 14", HexOf(Counting(20, 1)) + " 90 00"}},
                 [](TestStarcos& c) {
                     c.m_recordLength = 20;
                     std::vector<uint8_t> b(20);
                     uint32_t len = 20;
                     CK_RV rv = c.ReadRecord(1, b.data(), &len);
                     EXPECT_EQ(b, Counting(20, 1));
                     return rv;
                 }, CKR_OK});

    // Signing and deciphering.
    t.push_back({"SignByInternalAuthenticate",
                 {{"00 22 41 A4 06 84 01 82 80 01 02", "90 00", 1000},
                  {"00 88 10 00 23 " + kSha1Info, HexOf(Counting(128, 7)) + " 90 00", 3000}},
                 [](TestStarcos& c) {
                     // The block is input and output: the driver strips the padding, sends the 35
                     // bytes of DigestInfo and writes the 128-byte signature over the same buffer.
                     // The low byte of the key number becomes the reference with its high bit set,
                     // so 0x8002 names key 82.
                     std::vector<uint8_t> b = SignatureBlock();
                     CK_RV rv = c.ComputeRSA(b.data(), 128, 0x8002);
                     EXPECT_EQ(b, Counting(128, 7));
                     return rv;
                 }, CKR_OK});
    // 6985 to the first MSE is the sign to change roads. The driver then sets up the signature
    // template, loads the 20 digest bytes as a finished hash and asks for the signature, which T=0
    // hands over through GET RESPONSE.
    t.push_back({"SignHashAndSignWhenCardAsks",
                 {{"00 22 41 A4 06 84 01 81 80 01 02", "69 85"},
                  {"00 22 41 B6 06 84 01 81 80 01 12", "90 00", 1000},
                  {"00 2A 90 81 14 " + Rep(20, "AB"), "90 00", 1000},
                  {"00 2A 9E 9A 80", "61 80", 3000},
                  {"00 C0 00 00 80", HexOf(Counting(128, 3)) + " 90 00", 1000}},
                 [](TestStarcos& c) {
                     std::vector<uint8_t> b = SignatureBlock();
                     CK_RV rv = c.ComputeRSA(b.data(), 128, 0x01);
                     EXPECT_EQ(b, Counting(128, 3));
                     return rv;
                 }, CKR_OK});
    t.push_back({"SignHashAndSignNeedsKnownDigest",
                 {{"00 22 41 A4 06 84 01 81 80 01 02", "69 85"}},
                 [](TestStarcos& c) {
                     std::vector<uint8_t> b = SignatureBlock();
                     // Index 93 is the first byte of the DigestInfo, and changing 30 to 31 makes
                     // its header unknown. The second road must know the digest to send it without
                     // its header, so it stops there; the first MSE has already gone out, because
                     // that road is tried before the header matters.
                     b[128 - 35] = 0x31;
                     return c.ComputeRSA(b.data(), 128, 0x01);
                 }, CKR_FUNCTION_FAILED});
    t.push_back({"SignBlockWithoutSeparatorRefused", {},
                 [](TestStarcos& c) {
                     // After 00 01 each byte is FF, so a search for the 00 separator reaches the
                     // end of the block. There is no DigestInfo to send and the block is refused
                     // before the key is set.
                     std::vector<uint8_t> b(128, 0xFF);
                     b[0] = 0;
                     b[1] = 1;
                     return c.ComputeRSA(b.data(), 128, 0x01);
                 }, CKR_DEVICE_ERROR});
    t.push_back({"DecipherRepadsTheMessage",
                 {{"00 22 41 B8 06 84 01 83 80 01 02", "90 00", 1000},
                  {"00 2A 80 86 81 00 00 02 *", HexOf(Counting(24, 0xC0)) + " 90 00", 3000}},
                 [](TestStarcos& c) {
                     // The command carries 0x81 bytes, a leading 00 and the 128-byte block. The 24
                     // message bytes that come back are put at the end of the same buffer behind a
                     // new type 2 header, with 128 - 3 - 24 = 101 filler bytes of 17.
                     std::vector<uint8_t> b(128, 0x5A);
                     b[0] = 0x00;
                     b[1] = 0x02;
                     CK_RV rv = c.ComputeRSA(b.data(), 128, 0x03);
                     std::vector<uint8_t> want = Hex("00 02 " + Rep(101, "17") + " 00");
                     std::vector<uint8_t> m = Counting(24, 0xC0);
                     want.insert(want.end(), m.begin(), m.end());
                     EXPECT_EQ(b, want);
                     return rv;
                 }, CKR_OK});
    // A 120-byte message would leave 128 - 3 - 120 = 5 filler bytes, while PKCS #1 asks for at
    // least eight in a type 2 block. The driver reports an error and builds no block that a
    // caller's unpadding would reject.
    t.push_back({"DecipherMessageTooLongForPadding",
                 {{"00 22 41 B8 06 *", "90 00"}, {"00 2A 80 86 81 *", HexOf(Counting(120, 1)) + " 90 00"}},
                 [](TestStarcos& c) {
                     std::vector<uint8_t> b(128, 0x00);
                     return c.ComputeRSA(b.data(), 128, 0x03);
                 }, CKR_DEVICE_ERROR});
    // An answer as long as the modulus leaves no room for a header, so it is taken as the complete
    // block and copied unchanged.
    t.push_back({"DecipherFullBlockStands",
                 {{"00 22 41 B8 06 *", "90 00"}, {"00 2A 80 86 81 *", "61 80"},
                  {"00 C0 00 00 80", HexOf(Counting(128, 1)) + " 90 00"}},
                 [](TestStarcos& c) {
                     std::vector<uint8_t> b(128, 0x00);
                     CK_RV rv = c.ComputeRSA(b.data(), 128, 0x03);
                     EXPECT_EQ(b, Counting(128, 1));
                     return rv;
                 }, CKR_OK});
    // A 512-bit key: the message goes back into a 64-byte block, never past it.
    t.push_back({"Decipher512BitKeyPadsToItsModulus",
                 {{"00 22 41 B8 06 *", "90 00"}, {"00 2A 80 86 41 *", "AA BB 90 00"}},
                 [](TestStarcos& c) {
                     // The heap block is exactly the modulus length, so writing 128 bytes would
                     // leave it. Two message bytes give 64 - 3 - 2 = 59 filler bytes at indexes 2
                     // to 60, the separator at 61 and the message at 62 and 63.
                     std::unique_ptr<uint8_t[]> b(new uint8_t[64]());
                     CK_RV rv = c.ComputeRSA(b.get(), 64, 0x03);
                     EXPECT_EQ(b[1], 0x02);
                     EXPECT_EQ(b[61], 0x00);
                     EXPECT_EQ(b[62], 0xAA);
                     EXPECT_EQ(b[63], 0xBB);
                     return rv;
                 }, CKR_OK});
    // If the key cannot be set, the block must not be sent, since the card could otherwise use
    // whichever key was set before.
    t.push_back({"DecipherMseRefused",
                 {{"00 22 41 B8 06 *", "6A 88"}},
                 [](TestStarcos& c) {
                     std::vector<uint8_t> b(128, 0x00);
                     return c.ComputeRSA(b.data(), 128, 0x03);
                 }, CKR_DEVICE_ERROR});

    // Creation.
    t.push_back({"CreateEfWithoutHeaderRoundsTheSize",
                 {{"80 E0 03 00 10 50 31 04 9F 5F 9F 9F 5F 5F 00 00 00 00 81 00 0C", "90 00", 1000},
                  {"00 D6 00 00 0C 01 02 03 04 05 06 07 08 09 0A 00 00", "90 00", 1000}},
                 [](TestStarcos& c) {
                     // Access type 3 for reading becomes 04 and type 6 for updating becomes 9F in
                     // the first two access bytes. The size is rounded up from 10 to the next
                     // multiple of four, so the header says 00 0C and the write that follows adds
                     // two zero bytes to the ten given.
                     AccessConditions a;
                     a[AccessConditions::Read] = 3;
                     a[AccessConditions::Update] = 6;
                     std::vector<uint8_t> d = Counting(10, 1);
                     return c.CreateFile(1, 0x5031, 10, nullptr, 0, &a, d.data(), 10, nullptr, 0);
                 }, CKR_OK});
    t.push_back({"CreateEfCallerHeaderWithoutWrite",
                 {{"80 E0 03 00 10 50 32 9F 9F 5F 9F 9F 5F 5F 00 00 00 00 2C 00 20", "90 00"}},
                 [](TestStarcos& c) {
                     // A caller's header goes out unchanged, with the access conditions left null.
                     // For its structure byte 2C the ten data bytes are not written, so the caller
                     // has to fill the file by other means.
                     std::vector<uint8_t> h = Hex("50 32 9F 9F 5F 9F 9F 5F 5F 00 00 00 00 2C 00 20");
                     std::vector<uint8_t> d = Counting(10, 1);
                     return c.CreateFile(1, 0x5032, 32, nullptr, 0, nullptr, d.data(), 10, h.data(), 16);
                 }, CKR_OK});
    // The header differs from the one in the case before only in its structure byte, 82 in place
    // of 2C. The driver refuses that structure before the card sees the command.
    t.push_back({"CreateEfCallerHeaderOfOtherStructure", {},
                 [](TestStarcos& c) {
                     std::vector<uint8_t> h = Hex("50 32 9F 9F 5F 9F 9F 5F 5F 00 00 00 00 82 00 20");
                     return c.CreateFile(1, 0x5032, 32, nullptr, 0, nullptr, nullptr, 0, h.data(), 16);
                 }, CKR_FUNCTION_NOT_SUPPORTED});
    t.push_back({"CreateEfDataTooBig", {},
                 [](TestStarcos& c) {
                     // The header's last two bytes give a size of 8, less than the ten bytes of
                     // data. The comparison comes before the create, so no empty file is left
                     // behind when the data cannot fit.
                     std::vector<uint8_t> h = Hex("50 32 9F 9F 5F 9F 9F 5F 5F 00 00 00 00 01 00 08");
                     std::vector<uint8_t> d = Counting(10, 1);
                     return c.CreateFile(1, 0x5032, 8, nullptr, 0, nullptr, d.data(), 10, h.data(), 16);
                 }, CKR_DEVICE_MEMORY});
    t.push_back({"CreateEfCallerHeaderTooLong", {},
                 [](TestStarcos& c) {
                     // The length check must come before the header is copied into a command. A
                     // header of 65 bytes is refused, whereas the usual one has 16.
                     std::vector<uint8_t> h(65, 0);
                     return c.CreateFile(1, 0x5032, 8, nullptr, 0, nullptr, nullptr, 0, h.data(), 65);
                 }, CKR_DEVICE_ERROR});
    // The directory is registered with its size, identifier and name before it is created. The
    // second command pads the name to 16 bytes, here 5 and 11 zeros, so its length is 2 + 1 + 16 +
    // 6 = 25, or 0x19.
    t.push_back({"CreateDfRegistersFirst",
                 {{"80 52 10 00 08 50 15 05 A0 00 00 00 63", "90 00", 1000},
                  {"80 E0 01 00 19 50 15 05 A0 00 00 00 63 " + Rep(11, "00") + "03 33 04 04 00 00", "90 00", 1000}},
                 [](TestStarcos& c) {
                     AccessConditions a;
                     a[AccessConditions::WriteOrCreate] = 3;
                     std::vector<uint8_t> name = Hex("A0 00 00 00 63");
                     return c.CreateFile(2, 0x5015, 0x1000, name.data(), 5, &a, nullptr, 0, nullptr, 0);
                 }, CKR_OK});
    t.push_back({"CreateDfLongNameRefused", {},
                 [](TestStarcos& c) {
                     // One byte more than the 16-byte name field holds. It is refused before the
                     // registration, which would otherwise stay on the card with no directory to
                     // follow it.
                     std::vector<uint8_t> name(17, 0xA0);
                     AccessConditions a;
                     return c.CreateFile(2, 0x5015, 0x1000, name.data(), 17, &a, nullptr, 0, nullptr, 0);
                 }, CKR_GENERAL_ERROR});
    // A local PIN object marks its access type: later files name it 0x10 higher.
    t.push_back({"CreatePinObjectMarksLocalPin",
                 {{"80 F4 00 00 0E C1 0C 81 00 05 9F 04 5F 33 00 08 0B 80 81", "90 00", 1000},
                  {"80 F4 00 00 0A 81 08 " + pin8, "90 00", 1000},
                  {"80 E0 03 00 10 50 33 14 5F 5F 9F 9F 5F 5F 00 00 00 00 81 00 04", "90 00"},
                  {"00 D6 00 00 04 00 00 00 00", "90 00"}},
                 [](TestStarcos& c) {
                     AccessConditions a;
                     a[AccessConditions::Update] = 3;
                     // The data is a list of records of tag, length and value. The object header
                     // goes first and each record follows in a command of its own, so the value 81
                     // 08 and eight digits becomes the second step.
                     std::vector<uint8_t> d = Hex("81 08 " + std::string("31 32 33 34 35 36 37 38"));
                     CK_RV rv = c.CreateFile(3, 0x0181, 10, nullptr, 0, &a, d.data(), 10, nullptr, 0);
                     EXPECT_EQ(c.m_cardParams[0], 1);
                     if (rv != CKR_OK) return rv;
                     AccessConditions e;
                     e[AccessConditions::Read] = 3;
                     // Read type 3 was 04 in CreateEfWithoutHeaderRoundsTheSize and is 14 here
                     // because the mark is now set. The order matters: a file created before its
                     // directory's local PIN would name the other reference. With null data the
                     // four bytes are still written, as zeros.
                     e[AccessConditions::Update] = 0;
                     return c.CreateFile(1, 0x5033, 4, nullptr, 0, &e, nullptr, 0, nullptr, 0);
                 }, CKR_OK});
    t.push_back({"CreatePinObjectRecordPastItsData", {},
                 [](TestStarcos& c) {
                     AccessConditions a;
                     a[AccessConditions::Update] = 1;
                     // The record claims 0x20 bytes of value and only two follow. Lengths are
                     // checked against the data before the object header is sent, so neither a
                     // read past the buffer nor a PIN object without its value results.
                     std::vector<uint8_t> d = Hex("81 20 31 32");
                     return c.CreateFile(3, 0x0101, 10, nullptr, 0, &a, d.data(), 4, nullptr, 0);
                 }, CKR_DEVICE_ERROR});
    t.push_back({"CreatePinObjectTooBig", {},
                 [](TestStarcos& c) {
                     AccessConditions a;
                     // Even with zero bytes throughout, the total of 51 is refused for its size
                     // before any record is looked at on the card.
                     std::vector<uint8_t> d(51, 0);
                     return c.CreateFile(3, 0x0101, 10, nullptr, 0, &a, d.data(), 51, nullptr, 0);
                 }, CKR_DEVICE_ERROR});

    // A 1024-bit key, imported in its modulus and exponent form, whose public
    // half starts the public-key file.
    {
        std::string n, d;
        for (int i = 0; i < 128; ++i) {
            // Two hex digits, a space and the terminator fill the four bytes exactly. The loop
            // repeats the byte patterns of Key1024, so the scripts expect the modulus and d that
            // the driver is given.
            char b[4];
            std::snprintf(b, sizeof(b), "%02X ", 0x80 + i);
            n += b;
            std::snprintf(b, sizeof(b), "%02X ", i);
            d += b;
        }
        // The length 00 8B in this record counts what follows its first 12 bytes: 12 + 139 = 151,
        // the 0x97 of the write. A later key finds its place through it, so a wrong value here
        // would misplace each record after this one.
        const std::string record = "01 00 8B 9F 9F 00 01 32 80 8B 06 01 01 10 80 13 03 01 " + n + "01 00 01 03 00";
        // After the PIN and the directory come the key header, the list of component lengths and
        // the components, each with its offset. The list ends at 5, so the modulus goes there and
        // the exponent to 5 + 128 = 0x85, behind 16 zero bytes. The missing public file is then
        // made with a zero count, and the count becomes 1 only once the record is written.
        t.push_back({"ImportKeyByPath",
                     {{"00 20 00 81 08 *", "90 00"},
                      {"00 A4 00 0C 02 3F 00", "90 00"},
                      {"00 A4 00 00 02 50 15", "90 00"},
                      {"80 F4 00 00 0E C1 0C 01 01 15 04 0F 5F EE 00 01 10 83 A0", "90 00", 1000},
                      {"80 F4 00 00 0A C2 08 01 00 00 04 90 80 93 90", "90 00", 1000},
                      {"80 F4 00 00 85 C2 83 01 00 05 " + n, "90 00", 1000},
                      {"80 F4 00 00 95 C2 93 01 00 85 " + Rep(16, "00") + d, "90 00", 1000},
                      {"00 A4 00 00 02 40 00", "6A 82", 500},
                      {"80 E0 03 00 10 40 00 " + Rep(9, "9F") + "00 00 A1 02 00", "90 00", 1000},
                      {"00 D6 00 00 01 00", "90 00", 1000},
                      {"00 B0 00 00 01", "00 90 00", 1000},
                      {"00 D6 00 01 97 " + record, "90 00", 1000},
                      {"00 D6 00 00 01 01", "90 00", 1000}},
                     [](TestStarcos& c) {
                         CardKeySpec k = Key1024();
                         AccessConditions a;
                         a[AccessConditions::Compute] = 3;
                         std::vector<uint8_t> path = Hex("3F00 5015 4001");
                         // pathLen goes in as 6 and comes back as 4: the last identifier names the
                         // key and is no file to select, so it is cut off. Its low byte, 01, is
                         // the key number returned in number and in the key record.
                         uint32_t pathLen = 6;
                         uint32_t number = 0;
                         CK_RV rv = c.CreateFileByPath(4, path.data(), &pathLen, 0, nullptr, 0, &a,
                                                       reinterpret_cast<uint8_t*>(&k), sizeof(k), nullptr, 0,
                                                       &number, 0x81, reinterpret_cast<const uint8_t*>("1234"), 4);
                         EXPECT_EQ(pathLen, 4u);
                         EXPECT_EQ(number, 1u);
                         EXPECT_EQ(k.keyType, 1u);
                         EXPECT_EQ(k.keyNumber, 1);
                         return rv;
                     }, CKR_OK});
        // The second key of the file: its record follows the first one's 12 + L
        // bytes; a failed record write leaves the count as it was.
        t.push_back({"SecondPublicKeyAfterTheFirstAndCountLast",
                     {{"80 F4 00 00 0E C1 0C 02 01 6C 5F 0F 5F EE 00 01 22 83 B0", "90 00"},
                      {"00 46 00 02 02 04 00", n + "90 00", 60000},
                      {"00 A4 00 00 02 40 00", "90 00"},
                      {"00 B0 00 00 01", "01 90 00"},
                      {"00 B0 00 02 02", "00 8C 90 00"},
                      {"00 D6 00 99 98 02 *", "65 81"}},
                     [](TestStarcos& c) {
                         CardKeySpec k;
                         // The key is made on the card, so only its size is given: 04 00 in the
                         // command is 1024 bits. The driver fills in the rest of the record from
                         // the answer, adding an exponent of 00 01 00 01 and the lengths of the
                         // CRT parts.
                         k.modulusBits = 1024;
                         k.keyType = 2;
                         k.generateOnCard = 1;
                         k.usageBits = 0x20;
                         k.accessVariant = 1;
                         // One record is counted and its length is 00 8C, so the new one starts at
                         // 1 + 12 + 140 = 153, or 0x99. The write fails with 6581 and no count
                         // write follows; the half-written record stays outside the count and the
                         // next attempt uses the same place.
                         CK_RV rv = c.CreateFile(4, 0x4002, 0, nullptr, 0, nullptr, reinterpret_cast<uint8_t*>(&k),
                                                 sizeof(k), nullptr, 0);
                         EXPECT_EQ(k.publicExponent.length, 4u);
                         EXPECT_EQ(k.publicExponent.bytes[1], 0x01);
                         EXPECT_EQ(k.publicExponent.bytes[3], 0x01);
                         EXPECT_EQ(k.modulus.length, 128u);
                         EXPECT_EQ(k.modulus.bytes[0], 0x80);
                         EXPECT_EQ(k.prime1.length, 64u);
                         return rv;
                     }, CKR_DEVICE_ERROR});
    }
    // The parts go out by tag, 91, 92, 94, 95 and 97, which is prime2, prime1, exponent2,
    // exponent1 and the coefficient. Both exponents carry 16 zero bytes in front, so offsets grow
    // by 0x40 or 0x50: 0B, 4B, 8B, DB, 12B. The failing last part ends the import before the
    // public-key file is touched.
    t.push_back({"ImportCrtKeyComponentsInTagOrder",
                 {{"80 F4 00 00 0E C1 0C 03 01 6B 9F 0F 5F EE 00 01 22 83 A0", "90 00"},
                  {"80 F4 00 00 10 C2 0E 03 00 00 0A 91 40 92 40 94 50 95 50 97 40", "90 00"},
                  {"80 F4 00 00 45 C2 43 03 00 0B " + Rep(64, "22"), "90 00"},
                  {"80 F4 00 00 45 C2 43 03 00 4B " + Rep(64, "11"), "90 00"},
                  {"80 F4 00 00 55 C2 53 03 00 8B " + Rep(16, "00") + Rep(64, "44"), "90 00"},
                  {"80 F4 00 00 55 C2 53 03 00 DB " + Rep(16, "00") + Rep(64, "33"), "90 00"},
                  {"80 F4 00 00 45 C2 43 03 01 2B " + Rep(64, "55"), "6A 84"}},
                 [](TestStarcos& c) {
                     CardKeySpec k = Key1024();
                     k.keyType = 2;
                     k.usageBits = 0x20;
                     AccessConditions a;
                     a[AccessConditions::Compute] = 6;
                     return c.CreateFile(4, 0x4003, 0, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&k), sizeof(k),
                                         nullptr, 0);
                 }, CKR_DEVICE_MEMORY});
    // The count is one byte, so adding to FF would wrap to zero and lose sight of each key in the
    // file. The refusal comes after the private parts have been written, since the public file is
    // opened only then.
    t.push_back({"PublicKeyFileFullCountRefused",
                 {{"80 F4 00 00 0E *", "90 00"}, {"80 F4 00 00 0A *", "90 00"}, {"80 F4 00 00 85 *", "90 00"},
                  {"80 F4 00 00 95 *", "90 00"}, {"00 A4 00 00 02 40 00", "90 00"}, {"00 B0 00 00 01", "FF 90 00"}},
                 [](TestStarcos& c) {
                     CardKeySpec k = Key1024();
                     return c.CreateFile(4, 0x4001, 0, nullptr, 0, nullptr, reinterpret_cast<uint8_t*>(&k), sizeof(k),
                                         nullptr, 0);
                 }, CKR_DEVICE_ERROR});
    // The first record's length FF FF would put the second at 1 + 12 + 65535 = 65548, more than a
    // two-byte offset can express. The walk stops there; a wrapped offset would read or overwrite
    // an earlier record.
    t.push_back({"PublicKeyChainLeavingTheFileRefused",
                 {{"80 F4 00 00 0E *", "90 00"}, {"80 F4 00 00 0A *", "90 00"}, {"80 F4 00 00 85 *", "90 00"},
                  {"80 F4 00 00 95 *", "90 00"}, {"00 A4 00 00 02 40 00", "90 00"}, {"00 B0 00 00 01", "02 90 00"},
                  {"00 B0 00 02 02", "FF FF 90 00"}},
                 [](TestStarcos& c) {
                     CardKeySpec k = Key1024();
                     return c.CreateFile(4, 0x4001, 0, nullptr, 0, nullptr, reinterpret_cast<uint8_t*>(&k), sizeof(k),
                                         nullptr, 0);
                 }, CKR_DEVICE_MEMORY});
    // 61 00 announces 256 bytes or more, and the answer has 300. The modulus keeps 256 of them, so
    // what the card sends cannot run past the component's array.
    t.push_back({"GenerateAnswerBoundedByModulusRoom",
                 {{"80 F4 00 00 0E *", "90 00"}, {"00 46 00 05 02 04 00", "61 00"},
                  {"00 C0 00 00 00", HexOf(Counting(300, 0)) + " 90 00"}},
                 [](TestStarcos& c) {
                     CardKeySpec k;
                     k.modulusBits = 1024;
                     k.generateOnCard = 1;
                     CK_RV rv = c.CreateFile(4, 0x4005, 0, nullptr, 0, nullptr, reinterpret_cast<uint8_t*>(&k),
                                             sizeof(k), nullptr, 0);
                     EXPECT_EQ(k.modulus.length, 256u);
                     return rv;
                 }, CKR_DEVICE_ERROR}); // 256 + 4 + 20 bytes do not fit one public record
    // A two-byte path is the file itself, so no selection comes first and the lock applies in the
    // current directory.
    t.push_back({"LockFile",
                 {{"80 E0 02 00 02 50 31", "90 00", 1000}},
                 [](TestStarcos& c) {
                     std::vector<uint8_t> p = Hex("5031");
                     return c.LockFileByPath(p.data(), 2);
                 }, CKR_OK});
    // The refusal is made by the driver alone; the empty script means that no delete command may
    // reach the card.
    t.push_back({"DeleteFileNotSupported", {},
                 [](TestStarcos& c) { return c.DeleteFile(0x5031); }, CKR_FUNCTION_NOT_SUPPORTED});

    // Hostile answers.
    t.push_back({"SelectAnswerLongerThanFciRoom",
                 {{"00 A4 00 00 02 50 15", "61 00"}, {"00 C0 00 00 00", HexOf(Counting(256, 0)) + " 90 00"}},
                 [](TestStarcos& c) {
                     // The card offers 256 bytes and the caller has room for 16. The copy is cut
                     // and len stays at 16, yet the selection itself succeeded, so the result is
                     // CKR_OK.
                     std::unique_ptr<uint8_t[]> fci(new uint8_t[16]);
                     uint32_t len = 16;
                     uint8_t p[2] = {0x50, 0x15};
                     CK_RV rv = c.SelectPath(p, 2, fci.get(), &len);
                     EXPECT_EQ(len, 16u);
                     return rv;
                 }, CKR_OK});
    // The template claims 16 bytes and the size element two, but the answer ends right after 80
    // 02. Parsing has to stop at the bytes received, in an array of just four; the incomplete
    // element is passed over and the selection still counts as done.
    t.push_back({"SelectFciElementPastItsEnd",
                 {{"00 A4 00 00 02 50 15", "6F 10 80 02 90 00"}},
                 [](TestStarcos& c) {
                     std::unique_ptr<uint8_t[]> fci(new uint8_t[4]);
                     uint32_t len = 4;
                     uint8_t p[2] = {0x50, 0x15};
                     return c.SelectPath(p, 2, fci.get(), &len);
                 }, CKR_OK});
    t.push_back({"ReadRecordLongAnswerBounded",
                 {{"00 B2 01 04 04", HexOf(Counting(200, 0)) + " 90 00"}},
                 [](TestStarcos& c) {
                     // Three limits meet here: the answer has 200 bytes, the record 4 and the
                     // caller's array 3. The smallest must win for the copy.
                     c.m_recordLength = 4;
                     std::unique_ptr<uint8_t[]> b(new uint8_t[3]);
                     uint32_t len = 3;
                     return c.ReadRecord(1, b.get(), &len);
                 }, CKR_OK});
    // A 9000 without data brings the read no further. It has to end the loop with an error, since
    // a card answering like this for each record would otherwise keep it going with nothing
    // gathered.
    t.push_back({"ReadRecordEmptyAnswerEnds",
                 {{"00 B2 01 04 04", "90 00"}},
                 [](TestStarcos& c) {
                     c.m_recordLength = 4;
                     uint8_t b[8];
                     uint32_t len = 8;
                     return c.ReadRecord(1, b, &len);
                 }, CKR_DEVICE_ERROR});
    // The same bound has to hold on the GET RESPONSE way, where the card names the length itself:
    // 61 FF leads to 255 bytes for a 4-byte array.
    t.push_back({"ReadRecordGetResponseBoundedT0",
                 {{"00 B2 01 04 04", "61 FF"}, {"00 C0 00 00 FF", HexOf(Counting(255, 0)) + " 90 00"}},
                 [](TestStarcos& c) {
                     c.m_recordLength = 4;
                     std::unique_ptr<uint8_t[]> b(new uint8_t[4]);
                     uint32_t len = 4;
                     return c.ReadRecord(1, b.get(), &len);
                 }, CKR_OK});
    // 61 00 stands for 256 bytes, four times the 64-byte modulus. As much as the block holds is
    // kept, and such an answer is treated as a full block that needs no padding.
    t.push_back({"DecipherGetResponseBounded",
                 {{"00 22 41 B8 06 *", "90 00"}, {"00 2A 80 86 41 *", "61 00"},
                  {"00 C0 00 00 00", HexOf(Counting(256, 0)) + " 90 00"}},
                 [](TestStarcos& c) {
                     std::unique_ptr<uint8_t[]> b(new uint8_t[64]());
                     return c.ComputeRSA(b.get(), 64, 0x03);
                 }, CKR_OK});
    // 255 bytes answer a 128-byte signature. The case fixes the return code, and the vector's
    // exact size lets a memory checker notice a copy that goes by the answer's length.
    t.push_back({"SignAnswerLongerThanBlock",
                 {{"00 22 41 A4 06 *", "90 00"}, {"00 88 10 00 23 *", HexOf(Counting(255, 0)) + " 90 00"}},
                 [](TestStarcos& c) {
                     std::vector<uint8_t> b = SignatureBlock();
                     return c.ComputeRSA(b.data(), 128, 0x01);
                 }, CKR_OK});
    return t;
}

class StarcosTranscript : public ::testing::TestWithParam<Transcript> {};

TEST_P(StarcosTranscript, Plays)
{
    const Transcript& t = GetParam();
    // The factory builds the driver on the reader it is handed, with the entry's own card type.
    // Catching t by reference is sound because the parameter outlives this call.
    cardtest::PlayTranscript(t, [&](CReader* r) { return std::make_unique<TestStarcos>(r, t.type); });
}

// The entry's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores; googletest rejects others.
INSTANTIATE_TEST_SUITE_P(Starcos, StarcosTranscript, ::testing::ValuesIn(Transcripts()),
                         [](const ::testing::TestParamInfo<Transcript>& i) { return std::string(i.param.name); });

TEST(StarcosDriver, Construction)
{
    ScriptedReader reader;
    reader.SetMaxRead(255);
    {
        CCardStarcos spk(&reader);
        EXPECT_EQ(spk.ClassByte(), 0x00);
        EXPECT_STREQ(spk.ManufacturerText(), "G&D");
        EXPECT_STREQ(spk.ModelText(), "Starcos ");
        EXPECT_EQ(spk.ReadChunk(), 192);
        EXPECT_EQ(spk.GetPinTries(0x90), 3);
        EXPECT_EQ(spk.GetPinTries(0x97), 3);
        uint16_t version = 0;
        spk.GetVersion(&version);
        EXPECT_EQ(version, 0x0302);
    }
    // The protocol is set before the second driver is constructed, and the first has gone out of
    // scope by then. With it the ELU driver moves 112 bytes at a time in both directions, against
    // 192 for reading above.
    reader.SetProtocol(1);
    CCardStarcosELU11 elu(&reader);
    EXPECT_STREQ(elu.ModelText(), "Starcos ELU");
    EXPECT_EQ(elu.ReadChunk(), 112);
    EXPECT_EQ(elu.WriteChunk(), 112);
}

TEST(StarcosDriver, IdentificationMakesTheDriver)
{
    const std::string def = (std::filesystem::path(suite::test::ScratchDir("starcos-id")) / "smartcard.def").string();
    // The definition file is static state shared by the whole process, so it is pointed at a
    // scratch path for this test and put back to null at the end.
    CCard::SetCardDefinitionFile(def.c_str());
    // The script is empty, so identification has to succeed from the ATR alone. Each reader is
    // declared before the card built on it, so the card is destroyed first and never holds a dead
    // reader.
    ScriptedReader reader({}, "3B B7 94 00 C0 24 31 FE 65 53 50 4B 32 33 90 00 B4");
    std::unique_ptr<CCard> card(CCard::IdentifyNewCard(&reader));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->GetCardType(), static_cast<uint32_t>(CardTypeStarcos));
    EXPECT_NE(dynamic_cast<CCardStarcos*>(card.get()), nullptr);
    ScriptedReader elu({}, "3B 00 00 00 00 00 00 65 " + Rep(14, "00") + "32 00");
    std::unique_ptr<CCard> e(CCard::IdentifyNewCard(&elu));
    ASSERT_NE(e, nullptr);
    EXPECT_NE(dynamic_cast<CCardStarcosELU12*>(e.get()), nullptr);
    CCard::SetCardDefinitionFile(nullptr);
}

TEST(StarcosDriver, TranslateStatus)
{
    ScriptedReader reader;
    CCardStarcos card(&reader);
    struct Case { uint16_t sw; CK_RV rv; };
    // Different words can share one result: 63C1 and 6982 both mean CKR_PIN_INCORRECT to the
    // caller. 6110 is a success, since 61xx only says that data is waiting, and 6981 has a code of
    // its own outside the PKCS #11 values.
    const Case cases[] = {
        {0x9000, CKR_OK}, {0x6983, CKR_PIN_LOCKED}, {0x6A88, CKR_DEVICE_ERROR}, {0x63C1, CKR_PIN_INCORRECT},
        {0x6982, CKR_PIN_INCORRECT}, {0x6A84, CKR_DEVICE_MEMORY}, {0x6981, CCardISO::kFileExists},
        {0x6D00, CKR_DEVICE_ERROR}, {0x6110, CKR_OK},
    };
    for (const Case& c : cases) EXPECT_EQ(card.TranslateStatus(c.sw), c.rv) << std::hex << c.sw;
}

TEST(StarcosDriver, TranslateAccess)
{
    ScriptedReader reader;
    CCardStarcos card(&reader);
    // The index is the access type, so type 3 gives 04 and type 6 gives 9F. Types 7 and 8 lie past
    // the known ones and fall back to 5F, the value of type 0. This driver has created no local
    // PIN; with its mark set, type 3 would give 14.
    const uint8_t want[] = {0x5F, 0x08, 0x06, 0x04, 0x02, 0x05, 0x9F, 0x5F, 0x5F};
    for (uint32_t t = 0; t < sizeof(want); ++t) EXPECT_EQ(card.TranslateAccess(t), want[t]) << t;
}

TEST(StarcosDriver, PinObjectHeaders)
{
    ScriptedReader reader;
    struct Case { uint32_t entry1; uint16_t fid; const char* header; int param; };
    // entry1 is the Update access type and lands in the seventh header byte by rules of its own:
    // type 0 gives 00 here but 5F in the general table, and type 5 gives 1D rather than 05. param
    // names the PIN whose local mark must be set, which happens for the identifiers ending in 81
    // and 82.
    const Case cases[] = {
        {2, 0x0101, "C1 0C 01 00 05 9F 06 5F FF 00 08 02 90 88", 0},
        {1, 0x0101, "C1 0C 01 00 05 9F 08 5F 33 00 08 0B 80 81", 0},
        {3, 0x0101, "C1 0C 01 00 05 9F 04 5F 33 00 08 0B 80 81", 0},
        {3, 0x0181, "C1 0C 81 00 05 9F 04 5F 33 00 08 0B 80 81", 1},
        {4, 0x0182, "C1 0C 82 00 05 9F 02 5F 33 00 08 0B 80 81", 2},
        {5, 0x0301, "C1 0C 01 00 05 9F 1D 5F 33 00 08 0B 90 82", 0},
        {0, 0x0101, "C1 0C 01 00 05 9F 00 5F 33 00 08 0B 80 81", 0},
    };
    for (const Case& c : cases) {
        // A new driver for each case, because the marks stay set for the driver's lifetime and one
        // from 0x0181 would show up in the cases after it.
        TestStarcos card(&reader);
        AccessConditions a;
        a[AccessConditions::Update] = c.entry1;
        uint8_t h[32];
        uint32_t len = sizeof(h);
        ASSERT_EQ(card.FormatHeader(3, c.fid, 10, nullptr, 0, &a, h, &len), CKR_OK);
        EXPECT_EQ(cardtest::ToHex(h, len), c.header) << c.entry1;
        EXPECT_EQ(card.m_cardParams[0], c.param == 1 ? 1 : 0);
        EXPECT_EQ(card.m_cardParams[1], c.param == 2 ? 1 : 0);
    }
    TestStarcos card(&reader);
    // An EF header needs 16 bytes, but FormatHeader wants room for 32 whatever the kind and
    // refuses 31.
    uint8_t small[31];
    uint32_t len = sizeof(small);
    EXPECT_EQ(card.FormatHeader(1, 0x5031, 10, nullptr, 0, nullptr, small, &len), CKR_DEVICE_ERROR);
    uint8_t h[32];
    len = sizeof(h);
    // An unknown kind is no error: the call succeeds with length zero. A caller has to look at len
    // before it sends the header.
    EXPECT_EQ(card.FormatHeader(7, 0x5031, 10, nullptr, 0, nullptr, h, &len), CKR_OK);
    EXPECT_EQ(len, 0u);
}

TEST(StarcosDriver, FormatKeyHeader)
{
    ScriptedReader reader;
    TestStarcos card(&reader);
    struct Case { uint32_t bits; uint8_t usage; CK_RV rv; uint8_t u; };
    // 512 and 1024 bits pass; 504 is too short, 1032 too long, and 524 is not a whole number of
    // bytes. The usage bits combine: 0x40 gives 10 and 0x20 gives 22 in the import scripts, so
    // 0x60 gives their union, 32.
    const Case cases[] = {
        {512, 0x40, CKR_OK, 0x10}, {1024, 0x60, CKR_OK, 0x32}, {1024, 0x90, CKR_OK, 0x33},
        {1024, 0x80, CKR_OK, 0x11}, {1032, 0x40, CKR_FUNCTION_FAILED, 0}, {524, 0x40, CKR_FUNCTION_FAILED, 0},
        {504, 0x40, CKR_FUNCTION_FAILED, 0},
    };
    for (const Case& c : cases) {
        // The capture is renewed for each case, so a message from an earlier bad length cannot
        // satisfy a later one.
        TraceCapture trace;
        CardKeySpec k;
        k.modulusBits = c.bits;
        k.usageBits = c.usage;
        k.keyType = 2;
        k.modulus.length = c.bits / 8;
        uint8_t h[14];
        uint32_t len = sizeof(h);
        EXPECT_EQ(card.FormatKeyHeader(&k, nullptr, h, &len), c.rv) << c.bits;
        std::string text = trace.Text();
        if (c.rv == CKR_OK) {
            EXPECT_EQ(h[11], c.u) << std::hex << int(c.usage);
            // Bytes 3 and 4 hold the object's size, high byte first. For 1024 bits that is 128 * 5
            // / 2 + 43 = 363, or 01 6B, as in the CRT import script; the multiplication comes
            // first, so the halving loses nothing for these lengths.
            EXPECT_EQ(h[3] * 256 + h[4], int(c.bits / 8 * 5 / 2 + 43));
        } else {
            char want[96];
            std::snprintf(want, sizeof(want), "CCardStarcos::FormatKeyHeader() Invalid key length (%d specified).\n",
                          static_cast<int>(c.bits));
            EXPECT_NE(text.find(want), std::string::npos) << text;
        }
    }
    // The wrap code and the access variant change one byte each.
    CardKeySpec k;
    k.modulusBits = 1024;
    k.modulus.length = 128;
    // Code 10 turns byte 6 from the 0F of the import scripts into 8F, and variant 1 turns byte 13
    // from A0 into B0.
    k.keyUsageCode = 10;
    k.accessVariant = 1;
    uint8_t h[14];
    uint32_t len = sizeof(h);
    ASSERT_EQ(card.FormatKeyHeader(&k, nullptr, h, &len), CKR_OK);
    EXPECT_EQ(h[6], 0x8F);
    EXPECT_EQ(h[13], 0xB0);
    // The rest of the record is the one just accepted, so the refusal can only come from the key
    // class.
    k.keyClass = 3;
    TraceCapture trace;
    EXPECT_EQ(card.FormatKeyHeader(&k, nullptr, h, &len), CKR_FUNCTION_FAILED);
    EXPECT_NE(trace.Text().find("Unsupported key type\n"), std::string::npos);
}

TEST(StarcosDriver, CodeKeyComponent)
{
    const uint8_t v[2] = {0x01, 0x02};
    uint8_t field[6];
    std::memset(field, 0xEE, sizeof(field));
    // The field is 01, a length of the field size less two, and the value moved to the right
    // behind zeros: six bytes give 01 04 00 00 01 02. The returned pointer is the end of the
    // field, where the next component can start.
    EXPECT_EQ(CodeKeyComponent(v, 2, field, 6), field + 6);
    EXPECT_EQ(cardtest::ToHex(field, 6), "01 04 00 00 01 02");
    EXPECT_EQ(CodeKeyComponent(v, 2, field, 5), field + 5);
    EXPECT_EQ(cardtest::ToHex(field, 5), "01 03 00 01 02");
    // The fill byte occurs in neither the value nor the coding, so a partial write before the size
    // check would show.
    std::memset(field, 0xEE, sizeof(field));
    {
        TraceCapture trace;
        // Tag, length and value would fill four bytes exactly, but the coding wants at least one
        // zero in front of the value, so a 2-byte value needs a field of five.
        EXPECT_EQ(CodeKeyComponent(v, 2, field, 4), nullptr);
        EXPECT_NE(trace.Text().find("CodeKeyComponent() Too big\n"), std::string::npos);
    }
    EXPECT_EQ(field[0], 0xEE); // nothing written
    EXPECT_EQ(CodeKeyComponent(v, 2, nullptr, 6), nullptr);
}

TEST(StarcosDriver, PinsStayOutOfTheTrace)
{
    TraceCapture trace;
    ScriptedReader reader(std::vector<Step>{{"00 20 00 81 08 *", "90 00"}, {"00 24 00 81 10 *", "90 00"},
                           {"00 2C 00 91 10 *", "90 00"}});
    CCardStarcos card(&reader);
    // None of these bytes is used in the command headers, so a match in the trace could come only
    // from the PIN data.
    const uint8_t pin[8] = {0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x51, 0x52};
    EXPECT_EQ(card.VerifyPin(0x81, pin, 8), CKR_OK);
    EXPECT_EQ(card.ChangePin(0x81, pin, 8, pin, 8), CKR_OK);
    EXPECT_EQ(card.UnblockPin(0x91, pin, 8, pin, 8), CKR_OK);
    std::string text = trace.Text();
    // This line has to be found for the next two to mean anything: it proves that the trace was on
    // and recorded the command. The PIN is then looked for both with and without spaces, in the
    // lower case that the trace uses.
    EXPECT_NE(text.find("00 20 00 81 08"), std::string::npos);
    EXPECT_EQ(text.find("5a5b"), std::string::npos) << text;
    EXPECT_EQ(text.find("5a 5b"), std::string::npos) << text;
}

TEST(StarcosDriver, DecipheredDataStaysOutOfTheTrace)
{
    TraceCapture trace;
    ScriptedReader reader(std::vector<Step>{{"00 22 41 B8 06 *", "90 00"}, {"00 2A 80 86 81 *", "C0 FF EE 90 00"}});
    CCardStarcos card(&reader);
    std::vector<uint8_t> b(128, 0);
    // The three message bytes are the secret here. They come in the answer and are then padded
    // into b, so neither the exchange nor the padding step may write them to the trace.
    EXPECT_EQ(card.ComputeRSA(b.data(), 128, 3), CKR_OK);
    std::string text = trace.Text();
    // Finding the command header shows that the decipher exchange was traced, so the missing
    // message is not just the sign of a silent trace.
    EXPECT_NE(text.find("00 2a 80 86 81"), std::string::npos) << text;
    EXPECT_EQ(text.find("c0ffee"), std::string::npos) << text;
}

} // namespace
