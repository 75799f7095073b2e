// The SetCos 3.x and 4.3 drivers against scripted cards: PIN tries from the
// MF's FCI or from empty VERIFY commands, external authentication with the
// caller's DES key, the manufacturer key of 3.6, the card's own file header
// and size alignment, the lock after creation, key bodies of component TLVs,
// RSA and on-card generation, and hostile answers.
#include "tests/server/cards/DriverCases.h"

#include <cstring>

#include "server/cards/CardSetec.h"

using namespace cardtest;

namespace {

using Card = CCardSetec;

// Gives each driver class a plain function with the same signature, so Table can store it as a
// pointer. The result is typed as the base class, which lets all versions share one kind of case.
template <class Leaf>
Card* MakeLeaf(CReader* r) { return new Leaf(r); }

// The terminating zero is not counted by anything here, so callers pass the length themselves.
const uint8_t* Text(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// An FCI of 21 bytes with PIN 1's tries at byte 18 and PIN 2's at byte 20.
std::string MfFci(uint8_t tries1, uint8_t tries2)
{
    // The length byte is 19 because it leaves out the two bytes before the content. PIN 1's byte
    // also has its top bit set, which the driver must mask off: MfFci(2, 1) puts 82 at byte 18 and
    // 01 at byte 20, and the tries must read as 2 and 1.
    std::vector<uint8_t> f(21, 0);
    f[0] = 0x6F;
    f[1] = 19;
    f[18] = static_cast<uint8_t>(0x80 | tries1);
    f[20] = tries2;
    return HexOf(f);
}

const uint8_t kDesKey[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const uint8_t kChallenge[8] = {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74};

// Computes the cryptogram that a script expects. DesEcbCrypt works in place, so the constant input
// is copied first. The EXPECT runs while the tables are being built, and a failure is therefore
// reported by whichever test called Tables().
std::string Enciphered(const uint8_t* in)
{
    uint8_t b[8];
    std::memcpy(b, in, 8);
    EXPECT_EQ(DesEcbCrypt(b, 8, kDesKey, 8, 1), CKR_OK);
    return ToHex(b, 8);
}

// Fills every slot explicitly, so the expected headers do not depend on defaults. In the EF header
// below, the conditions show up as half-bytes in 00 10 02 F0: 0 for Always, 1 for the first PIN, 2
// for the second and F for Never.
AccessConditions EfAccess(uint32_t update)
{
    AccessConditions a;
    for (uint32_t i = 0; i < AccessConditions::Count; ++i) a[i] = AccessConditions::Always;
    a[0] = AccessConditions::FirstPin;
    a[1] = update;
    a[3] = AccessConditions::SecondPin;
    a[6] = AccessConditions::Never;
    return a;
}

// Makes a key that is valid in form but not in arithmetic. Each of the five CRT parts has bits /
// 16 bytes, half the modulus length, so 512 bits gives 32. The filler C1 has its top bit set, so
// the parts need no shift and have no leading zero byte. Modulus and private exponent stay unset.
CardKeySpec CrtKey(uint32_t bits = 512)
{
    CardKeySpec k;
    k.keyType = 2;
    k.modulusBits = bits;
    k.publicExponent.length = 3;
    std::memcpy(k.publicExponent.bytes, "\x01\x00\x01", 3);
    for (auto* c : {&k.prime1, &k.prime2, &k.exponent1, &k.exponent2, &k.coefficient}) {
        c->length = bits / 16;
        std::memset(c->bytes, 0xC1, c->length);
    }
    return k;
}

// Groups the cases of one driver version with the function that creates it. The type text labels
// failures in Transcripts.
struct Table {
    const char* type;
    Card* (*make)(CReader*);
    std::vector<DriverCase<Card>> cases;
};

std::vector<Table> Tables()
{
    std::vector<Table> all;

    Table v31{"3.1", MakeLeaf<CCardSetCos31>, {}};
    // Two questions are answered by one SELECT of the MF, so the second count must come from what
    // the first call kept.
    v31.cases.push_back({"TriesFromTheMfFci",
                         {{"A0 A4 00 00 02 3F 00", MfFci(2, 1) + " 90 00", 500}},
                         [](Card& c) { return c.GetPinTries(1) == 2 && c.GetPinTries(2) == 1 ? CKR_OK : CKR_GENERAL_ERROR; },
                         CKR_OK});
    // This FCI has four bytes, so bytes 18 and 20 do not exist. The driver must check the length
    // and keep its starting value of 3.
    v31.cases.push_back({"ShortMfFciLeavesTheTries",
                         {{"A0 A4 00 00 02 3F 00", "6F 02 00 00 90 00", 500}},
                         [](Card& c) { return c.GetPinTries(1) == 3 ? CKR_OK : CKR_GENERAL_ERROR; }, CKR_OK});
    // The first query fills the stored counts, and the failed VERIFY must make them stale. The
    // next query then selects the MF again and finds 1 in its FCI. Without that step it would
    // still answer 3.
    v31.cases.push_back({"VerifyMarksTriesStale",
                         {{"A0 A4 00 00 02 3F 00", MfFci(3, 3) + " 90 00"},
                          {"A0 20 00 01 04 31 32 33 34", "63 C1", 500},
                          {"A0 A4 00 00 02 3F 00", MfFci(1, 3) + " 90 00"}},
                         [](Card& c) {
                             (void)c.GetPinTries(1);
                             CK_RV rv = c.VerifyPin(1, Text("1234"), 4);
                             return c.GetPinTries(1) == 1 ? rv : CKR_GENERAL_ERROR;
                         },
                         CKR_PIN_INCORRECT});
    // The caller's key enciphers the card's challenge. The answer has a leading 00 before the
    // eight cryptogram bytes, hence length 09.
    v31.cases.push_back({"ExternalAuthentication",
                         {{"A0 84 00 00 08", ToHex(kChallenge, 8) + " 90 00"},
                          {"A0 82 00 00 09 00 " + Enciphered(kChallenge), "90 00", 500}},
                         [](Card& c) { return c.VerifyPin(0x80, kDesKey, 8); }, CKR_OK});
    // The base behaviour is to fail without touching the card. The 3.6 table below has the case
    // that succeeds.
    v31.cases.push_back({"ManufacturerKeyOnlyOn36", {}, [](Card& c) { return c.VerifyManKey(kDesKey, 8); },
                         CKR_FUNCTION_FAILED});
    // 100 bytes are rounded up to the next multiple of 32, which is 128 = 0x80. The write covers
    // the whole file: 100 data bytes and 28 zeros. The lock has to come last, once the content is
    // in place.
    v31.cases.push_back({"EfHeaderAlignedTo32AndLocked",
                         {{"A0 E0 00 00 10 85 0E 00 80 2F 01 A0 00 10 02 F0 01 03 00 00 00", "90 00", 3000},
                          {"A0 A4 00 00 02 2F 01", "90 00"},
                          {"A0 D6 00 00 80 " + HexOf(Counting(100, 1)) + " " + HexOf(std::vector<uint8_t>(28, 0)), "90 00"},
                          {"A0 76 03 01 02 2F 01", "90 00", 1000}},
                         [](Card& c) {
                             AccessConditions a = EfAccess(AccessConditions::FirstPin);
                             std::vector<uint8_t> d = Counting(100, 1);
                             return c.CreateFile(1, 0x2F01, 100, nullptr, 0, &a, d.data(), 100, nullptr, 0);
                         },
                         CKR_OK});
    // The data is measured against the requested size. Rounding 99 up to 128 would have made room
    // for the 100 bytes, yet the call must still fail before any command is sent.
    v31.cases.push_back({"DataTooBigForTheFile", {},
                         [](Card& c) {
                             AccessConditions a = EfAccess(AccessConditions::Always);
                             std::vector<uint8_t> d = Counting(100, 1);
                             return c.CreateFile(1, 0x2F01, 99, nullptr, 0, &a, d.data(), 100, nullptr, 0);
                         },
                         CKR_DEVICE_MEMORY});
    // 69 81 on creation means that the DF is already there, and the driver reports success, so
    // personalising a card twice does not stop here. The name adds four bytes to the header, 0F
    // and ABC, which raises its length from 0E to 12.
    v31.cases.push_back({"ExistingDfIgnored",
                         {{"A0 E0 00 00 14 85 12 00 20 50 15 B0 00 00 02 F0 01 07 00 00 00 0F 41 42 43", "69 81"}},
                         [](Card& c) {
                             AccessConditions a = EfAccess(AccessConditions::Always);
                             return c.CreateFile(2, 0x5015, 32, Text("ABC"), 3, &a, nullptr, 0, nullptr, 0);
                         },
                         CKR_OK});
    v31.cases.push_back({"HeaderOver64BytesSendsNothing", {},
                         [](Card& c) {
                             AccessConditions a = EfAccess(AccessConditions::Always);
                             uint8_t h[65] = {0x85};
                             return c.CreateFile(1, 0x2F01, 32, nullptr, 0, &a, nullptr, 0, h, sizeof h);
                         },
                         CKR_OK});
    // The refusal must come before CREATE FILE, otherwise an empty key file would be left on the
    // card.
    v31.cases.push_back({"NoGenerationOn3x", {},
                         [](Card& c) {
                             AccessConditions a = EfAccess(AccessConditions::Always);
                             CardKeySpec k = CrtKey();
                             k.generateOnCard = 1;
                             return c.CreateFile(4, 0x4B01, 0, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&k),
                                                 sizeof k, nullptr, 0);
                         },
                         CKR_FUNCTION_NOT_SUPPORTED});
    // The inner length 0x41 = 65 covers a 00 byte and the 64 data bytes, and the outer length 0x42
    // adds the length byte itself. The answer starts with two bytes that are dropped, and the
    // remaining 64 overwrite the input buffer.
    v31.cases.push_back({"ComputeRsa",
                         {{"A0 8C 00 00 42 41 00 " + HexOf(Counting(64, 1)), "00 00 " + HexOf(Counting(64, 0x80)) + " 90 00",
                           3000}},
                         [](Card& c) {
                             std::vector<uint8_t> d = Counting(64, 1);
                             CK_RV rv = c.ComputeRSA(d.data(), 64, 0);
                             return rv == CKR_OK && d == Counting(64, 0x80) ? rv : CKR_GENERAL_ERROR;
                         },
                         CKR_OK});
    // After the two-byte prefix just 01 02 remain where 64 bytes are due. A good status alone must
    // not be enough for success.
    v31.cases.push_back({"ComputeRsaShortAnswerRefused",
                         {{"A0 8C 00 00 42 41 00 " + HexOf(Counting(64, 1)), "00 00 01 02 90 00"}},
                         [](Card& c) {
                             std::vector<uint8_t> d = Counting(64, 1);
                             return c.ComputeRSA(d.data(), 64, 0);
                         },
                         CKR_DEVICE_ERROR});
    // The file is selected before it is locked, and the command uses P1 and P2 of 04 00, where the
    // lock after creation uses 03 01.
    v31.cases.push_back({"LockFile",
                         {{"A0 A4 00 00 02 2F 01", "6F 08 00 00 00 00 00 00 00 01 90 00"},
                          {"A0 76 04 00 02 2F 01", "90 00", 1000}},
                         [](Card& c) { return c.LockFile(0x2F01); }, CKR_OK});
    all.push_back(std::move(v31));

    Table v36{"3.6", MakeLeaf<CCardSetCos36>, {}};
    // The challenge comes from a file here, not from GET CHALLENGE: eight bytes are read at offset
    // 1, enciphered with the caller's key and presented through VERIFY under reference 0D.
    v36.cases.push_back({"ManufacturerKey",
                         {{"A0 A4 08 00 02 00 02", "85 09 00 10 00 02 A0 00 00 00 00 90 00"},
                          {"A0 B0 00 01 08", ToHex(kChallenge, 8) + " 90 00"},
                          {"A0 20 00 0D 08 " + Enciphered(kChallenge), "90 00"}},
                         [](Card& c) { return c.VerifyManKey(kDesKey, 8); }, CKR_OK});
    all.push_back(std::move(v36));

    Table v43{"4.3", MakeLeaf<CCardSetCos43>, {}};
    // A VERIFY without data asks for the counter and does not use up a try. Three queries need
    // just two commands, since the repeated question about PIN 1 is answered from the stored
    // count.
    v43.cases.push_back({"TriesFromEmptyVerifiesOnce",
                         {{"80 20 00 01", "63 C2"}, {"80 20 00 02", "63 C1"}},
                         [](Card& c) {
                             bool ok = c.GetPinTries(1) == 2 && c.GetPinTries(2) == 1 && c.GetPinTries(1) == 2;
                             return ok ? CKR_OK : CKR_GENERAL_ERROR;
                         },
                         CKR_OK});
    // Sizes on 4.3 have the form 64 * k + 32. 100 does not fit into 96, so the file gets 160 =
    // 0xA0 bytes, and the write is padded to that length as well.
    v43.cases.push_back({"EfSizeAlignedTo64kPlus32",
                         {{"80 E0 00 00 1A *", "90 00", 3000},
                          {"80 A4 00 00 02 2F 01", "90 00"},
                          {"80 D6 00 00 A0 " + HexOf(Counting(100, 1)) + " *", "90 00"}},
                         [](Card& c) {
                             AccessConditions a = EfAccess(AccessConditions::Always);
                             std::vector<uint8_t> d = Counting(100, 1);
                             return c.CreateFile(1, 0x2F01, 100, nullptr, 0, &a, d.data(), 100, nullptr, 0);
                         },
                         CKR_OK});
    // 02 00 is the 512-bit length. The exponent 01 00 01 has seven leading zero bits, so it is
    // stored shifted left by 7 as 80 00 80, with 07 in front and 04 as the length of those four
    // bytes. A second command reads the modulus: 0x42 = 66 bytes, two of prefix and 64 of modulus.
    v43.cases.push_back({"GenerateKey",
                         {{"80 8C 03 00 0B 05 91 02 00 00 06 04 07 80 00 80", "90 00", 60000},
                          {"80 8C 01 01 00", "61 42", 1000},
                          {"80 C0 00 00 42", "00 00 " + HexOf(Counting(64, 0x80)) + " 90 00"}},
                         [](Card& c) {
                             CardKeySpec k = CrtKey();
                             CK_RV rv = c.GenerateKey(&k);
                             if (rv != CKR_OK) return rv;
                             std::vector<uint8_t> n(k.modulus.bytes, k.modulus.bytes + k.modulus.length);
                             return n == Counting(64, 0x80) ? CKR_OK : CKR_GENERAL_ERROR;
                         },
                         CKR_OK});
    // 61 01 offers a single byte, which cannot even hold the two-byte prefix.
    v43.cases.push_back({"GenerateKeyShortAnswerRefused",
                         {{"80 8C 03 00 0B *", "90 00"}, {"80 8C 01 01 00", "61 01"}},
                         [](Card& c) {
                             CardKeySpec k = CrtKey();
                             return c.GenerateKey(&k);
                         },
                         CKR_DEVICE_ERROR});
    // The data field matches the 3.1 case, but P2 is 01 and the result has to be collected with
    // GET RESPONSE, also in class 80.
    v43.cases.push_back({"ComputeRsaClass80",
                         {{"80 8C 00 01 42 41 00 " + HexOf(Counting(64, 1)), "61 42"},
                          {"80 C0 00 00 42", "00 00 " + HexOf(Counting(64, 0x80)) + " 90 00"}},
                         [](Card& c) {
                             std::vector<uint8_t> d = Counting(64, 1);
                             CK_RV rv = c.ComputeRSA(d.data(), 64, 0);
                             return rv == CKR_OK && d == Counting(64, 0x80) ? rv : CKR_GENERAL_ERROR;
                         },
                         CKR_OK});
    all.push_back(std::move(v43));
    return all;
}

TEST(SetecDriver, Transcripts)
{
    for (const Table& table : Tables())
        for (const DriverCase<Card>& t : table.cases) {
            // Case names do not say which driver they belong to, so the version is added to any
            // failure message.
            SCOPED_TRACE(table.type);
            PlayCase(t, table.make);
        }
}

TEST(SetecDriver, HostileAnswers)
{
    for (const Table& table : Tables()) PlayHostile(table.cases, table.make);
}

TEST(SetecDriver, KeyBodies)
{
    ScriptedReader reader(std::vector<Step>{});
    CCardSetCos31 v31(&reader);
    CCardSetCos36 v36(&reader);
    std::vector<uint8_t> out(4096);
    // n carries the buffer size in and the body length out, so it is set again before each call.
    // Otherwise the previous length would be taken as the room available.
    uint32_t n = 4096;

    // 3.1, CRT: header 02 81 05, then q, p, qInv, dQ, dP.
    CardKeySpec k = CrtKey();
    ASSERT_EQ(v31.FormatKey(&k, out.data(), &n), CKR_OK);
    // 5 header bytes and five parts of 35 bytes make 180. The leading 00 B2 is 178, the length
    // without its own two bytes. Each part has 32 value bytes behind three more, the last of them
    // the shift.
    EXPECT_EQ(n, 2u + 3 + 5 * (32 + 3));
    EXPECT_EQ(ToHex(out.data(), 8), ToHex(Hex("00 B2 02 81 05 80 21 00").data(), 8));

    // 3.6: six-byte header with the bit length and usage; e comes last.
    n = 4096;
    k.keyUsageCode = 3;
    ASSERT_EQ(v36.FormatKey(&k, out.data(), &n), CKR_OK);
    EXPECT_EQ(ToHex(out.data(), 8), ToHex(Hex("00 BB 05 91 02 00 02 06").data(), 8));
    // The exponent takes the same shifted form as in the GenerateKey case: 07 for the shift, then
    // 80 00 80.
    EXPECT_EQ(ToHex(out.data() + n - 6, 6), ToHex(Hex("80 04 07 80 00 80").data(), 6));

    // Each row damages one property of an otherwise good key. The trace text is needed because all
    // rows return the same error code, and it alone shows which check stopped the call.
    struct Bad {
        const char* name;
        std::function<void(CardKeySpec&)> spoil;
        uint32_t room;
        const char* trace;
    } bad[] = {
        {"511 bits", [](CardKeySpec& s) { s.modulusBits = 511; }, 4096,
         "CCardSetec::FormatKey() Minimum key length is 512 bits (511 specified)\n"},
        {"small buffer", [](CardKeySpec&) {}, 1024, "CCardSetec::FormatKey() Key buffer must be at least 1024 bytes\n"},
        {"leading zero", [](CardKeySpec& s) { s.prime2.bytes[0] = 0; }, 4096, "FormatKeyComponent() Component zero\n"},
        {"256-byte component", [](CardKeySpec& s) { s.prime2.length = 256; std::memset(s.prime2.bytes, 0xC1, 256); },
         4096, "CodeComponent() Too big\n"},
        // p's top byte 0x40 gives shift 1; a qInv of 0xC1… would lose its top bit.
        {"shared shift drops bits", [](CardKeySpec& s) { s.prime1.bytes[0] = 0x40; }, 4096,
         "CodeComponent() Format failed\n"},
        {"DES key class", [](CardKeySpec& s) { s.keyClass = 1; }, 4096, "CCardSetec::FormatKey() Unsupported key type\n"},
    };
    for (const Bad& b : bad) {
        // A new capture and a new key for every row keep the previous row's text and damage from
        // influencing this one.
        TraceCapture trace;
        CardKeySpec s = CrtKey();
        b.spoil(s);
        n = b.room;
        EXPECT_EQ(v31.FormatKey(&s, out.data(), &n), CKR_DEVICE_ERROR) << b.name;
        EXPECT_NE(trace.Text().find(b.trace), std::string::npos) << b.name << ": " << trace.Text();
    }
}

// A component is shifted left until its top bit is set, and the shift is stored in front. 01 80
// has seven leading zero bits, so it becomes 07 C0 00. 80 01 already starts with a one and stays
// as it is behind a 00.
TEST(SetecDriver, ComponentShift)
{
    uint8_t out[8];
    uint32_t count = 0;
    const uint8_t one[2] = {0x01, 0x80};
    ASSERT_EQ(CCardSetec::FormatKeyComponent(out, &count, one, 2, nullptr), 0);
    EXPECT_EQ(ToHex(out, count), ToHex(Hex("07 C0 00").data(), 3));
    count = 0;
    const uint8_t top[2] = {0x80, 0x01};
    ASSERT_EQ(CCardSetec::FormatKeyComponent(out, &count, top, 2, nullptr), 0);
    EXPECT_EQ(ToHex(out, count), ToHex(Hex("00 80 01").data(), 3));
}

TEST(SetecDriver, Identity)
{
    ScriptedReader reader(std::vector<Step>{});
    CCardSetCos34 v34(&reader);
    CCardSetCos43 v43(&reader);
    EXPECT_EQ(v34.GetCardType(), static_cast<uint32_t>(CardTypeSetCos34));
    EXPECT_STREQ(v34.ManufacturerText(), "Setec");
    EXPECT_STREQ(v34.ModelText(), "SetCos");
    EXPECT_EQ(v34.ClassByte(), 0xA0);
    EXPECT_EQ(v43.ClassByte(), 0x80);
    // 3.x rounds to multiples of 32, giving 128. 4.3 takes the next 64 * k + 32: 32 fits with k =
    // 0, 33 needs 96, and 100 needs 160.
    EXPECT_EQ(v34.AlignSize(100), 128u);
    EXPECT_EQ(v43.AlignSize(100), 160u);
    EXPECT_EQ(v43.AlignSize(32), 32u);
    EXPECT_EQ(v43.AlignSize(33), 96u);
}

} // namespace
