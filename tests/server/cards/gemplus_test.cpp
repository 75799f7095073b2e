// The Gemplus GPK drivers against scripted cards: PIN references per model,
// packed secret codes, selection with its retry as a DF and the FCI kept, the
// GPK file header and secret-code data, the session key and the 3DES checksums
// of protected operations (the expected values made with openssl -des-ede and
// -des-ede-cbc), key files with enciphered components, little-endian RSA, and
// hostile answers.  SET CARD STATUS and the other creating commands go to the
// scripted reader only.
#include "tests/server/cards/DriverCases.h"

#include <cstring>

#include "server/cards/CardGemplus.h"

using namespace cardtest;

namespace {

// A driver whose session-key random bytes are fixed.
template <class Model>
class Fixed : public Model {
public:
    explicit Fixed(CReader* r) : Model(r) {}
    using Model::m_pinTries;

protected:
    void SessionRandom(std::uint8_t random[8]) override
    {
        // Yields A0 to A7, the data bytes that the first step of kSessionKey expects; changing
        // bytes could not be scripted.
        for (int i = 0; i < 8; ++i) random[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
};

using Card = Fixed<CCardGPK8000>;
Card* Make(CReader* r) { return new Card(r); }

const uint8_t* Text(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// The administration key K1 K2 and the card's answer to the session-key
// command, whose bytes 4 to 11 are x; the session key 3DES(K1,K2)(x) ||
// 3DES(K2,K1)(x) is 3EB3B72576BBBE83 ECAA54F11CEDC517.
const std::vector<uint8_t> kAdminKey = Hex("0123456789ABCDEF FEDCBA9876543210");
// The answer 61 0C announces 12 bytes, which the second step fetches. Four zero bytes come first,
// so x is 11 22 33 44 55 66 77 88.
const std::vector<Step> kSessionKey = {{"80 28 00 01 08 A0 A1 A2 A3 A4 A5 A6 A7", "61 0C", 500},
                                       {"00 C0 00 00 0C", "00 00 00 00 11 22 33 44 55 66 77 88 90 00"}};
const Step kSelectMf = {"00 A4 00 00 02 3F 00", "90 00", 500};
const Step kCardStatus = {"80 D8 FF FF 01 46", "90 00", 1000};

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Rights not named here stay as AccessConditions starts them. The headers expected below show the
// coding: 3 becomes 40 20, 6 becomes 00 00 and 0 becomes C0 00.
AccessConditions Access(uint32_t read, uint32_t update, uint32_t compute = 6)
{
    AccessConditions a;
    a[AccessConditions::Read] = read;
    a[AccessConditions::Update] = update;
    a[AccessConditions::Compute] = compute;
    return a;
}

// A row holds the case name, the scripted exchange, the call to make, the result it must return
// and, where given, a check made afterwards. A star stands for data the case leaves open. Plays
// and HostileAnswers share these rows.
std::vector<DriverCase<Card>> Cases()
{
    std::vector<DriverCase<Card>> t;
    // VERIFY takes the PIN as ASCII digits filled up with FF to 8 bytes, not packed. The low digit
    // of 63 C2 is the number of tries left, here 2.
    t.push_back({"VerifyInTheMf", {kSelectMf, {"A0 20 00 01 08 31 32 33 34 FF FF FF FF", "63 C2", 500}},
                 [](Card& c) { return c.VerifyPin(1, Text("1234"), 4); }, CKR_PIN_INCORRECT,
                 [](Card& c, ScriptedReader&) { EXPECT_EQ(c.GetPinTries(1), 2); }});
    // 69 83 returns the same code as a wrong PIN; the blocked state shows in the try count, which
    // becomes 0.
    t.push_back({"VerifyBlocked", {kSelectMf, {"A0 20 00 02 08 *", "69 83"}},
                 [](Card& c) { return c.VerifyPin(2, Text("12345678"), 8); }, CKR_PIN_INCORRECT,
                 [](Card& c, ScriptedReader&) { EXPECT_EQ(c.GetPinTries(2), 0); }});
    t.push_back({"VerifySecretCodeZero", {kSelectMf, {"A0 20 00 00 08 *", "90 00"}},
                 [](Card& c) { return c.VerifyPin(0x80, Text("12345678"), 8); }, CKR_OK});
    // Verifying moves the card to the MF, so the driver has to walk the earlier path again.
    // Without the last two steps the MF would stay selected instead of 5015.
    t.push_back({"VerifySelectsTheFileAgain",
                 {kSelectMf, {"00 A4 02 00 02 50 15", "90 00"}, kSelectMf, {"A0 20 00 01 08 *", "90 00"},
                  kSelectMf, {"00 A4 02 00 02 50 15", "90 00"}},
                 [](Card& c) {
                     std::vector<uint8_t> p = Hex("3F00 5015");
                     CK_RV rv = c.SelectPath(p.data(), 4, nullptr, nullptr);
                     return rv ? rv : c.VerifyPin(1, Text("1234"), 4);
                 }, CKR_OK});
    // Two digits go into one byte and a code takes 4 bytes, filled with FF: 1234 becomes 12 34 FF
    // FF. The old code comes before the new one.
    t.push_back({"ChangePinPacked",
                 {kSelectMf, {"80 24 00 02 08 12 34 FF FF 56 78 12 34", "90 00", 500}},
                 [](Card& c) { return c.ChangePin(2, Text("1234"), 4, Text("56781234"), 8); }, CKR_OK});
    // The call takes the new PIN first, but the card gets the unblocking code first: 87 65 43 21,
    // then 12 34 56 FF. P1 is 01 here and 00 for a change.
    t.push_back({"UnblockUnblockingCodeFirst",
                 {kSelectMf, {"80 24 01 01 08 87 65 43 21 12 34 56 FF", "90 00"}},
                 [](Card& c) { return c.UnblockPin(1, Text("123456"), 6, Text("87654321"), 8); }, CKR_OK});
    t.push_back({"ChangePinPinPad",
                 {kSelectMf, {"80 24 00 01 08 *", "90 00"}},
                 [](Card& c) { return c.ChangePin(1, Text("1234"), 4, Text("5678"), 4); }, CKR_OK,
                 [](Card&, ScriptedReader& r) {
                     EXPECT_EQ(r.PinPad().operation, 2);
                     EXPECT_EQ(r.PinPadFormat1(), 6);
                     EXPECT_EQ(r.PinPadFormat2(), 10);
                 }, 0, true});
    // After 6A 82 for P1 02 the same id is tried with P1 01. The answer 61 12 announces 18 bytes,
    // which GET RESPONSE fetches as the FCI. Its bytes 8 and 9, 01 40, give the file size 0x140.
    t.push_back({"SelectRetriesAsDf",
                 {kSelectMf, {"00 A4 02 00 02 50 15", "6A 82"}, {"00 A4 01 00 02 50 15", "61 12"},
                  {"00 C0 00 00 12", "85 10 00 00 00 00 00 00 01 40 00 40 00 00 00 00 00 00 90 00"}},
                 [](Card& c) {
                     std::vector<uint8_t> p = Hex("3F00 5015");
                     uint8_t fci[64];
                     uint32_t len = sizeof(fci);
                     CK_RV rv = c.SelectPath(p.data(), 4, fci, &len);
                     return rv ? rv : CK_RV(c.GetFileSize());
                 }, 0x140,
                 [](Card& c, ScriptedReader&) {
                     // The status kept is that of the SELECT; the 90 00 of the GET RESPONSE must
                     // not replace it.
                     EXPECT_EQ(c.GetLastStatusWord(), 0x6112);
                     EXPECT_TRUE(c.SelectedPath().Equals("\x3F\x00\x50\x15", 4));
                 }});
    // Both tries for 5015 fail, yet the walk goes on, and the last id decides the result. The path
    // does not begin with 3F 00, so the MF is not selected first.
    t.push_back({"SelectWalkGoesOnAfterAFailure",
                 {{"00 A4 02 00 02 50 15", "6A 82"}, {"00 A4 01 00 02 50 15", "6A 82"}, {"00 A4 02 00 02 44 01", "90 00"}},
                 [](Card& c) {
                     std::vector<uint8_t> p = Hex("5015 4401");
                     uint8_t fci[64];
                     uint32_t len = sizeof(fci);
                     return c.SelectPath(p.data(), 4, fci, &len);
                 }, CKR_OK});
    t.push_back({"SelectApplication",
                 {{"00 A4 04 00 05 A0 00 00 00 63", "61 04", 500}, {"00 C0 00 00 04", "01 02 03 04 90 00"}},
                 [](Card& c) {
                     std::vector<uint8_t> aid = Hex("A0 00 00 00 63");
                     return c.SelectApplication(aid.data(), 5);
                 }, CKR_OK,
                 [](Card& c, ScriptedReader&) { EXPECT_EQ(c.GetLastStatusWord(), 0x6104); }});
    // The card works with the least significant byte first. The block FF down to 80 has to go out
    // reversed as 80 up to FF, and the answer 00 to 7F is reversed into the same buffer, so
    // block[0] ends as 127.
    t.push_back({"SignLittleEndian",
                 {{"00 A4 02 00 02 50 15", "90 00"}, {"00 A4 02 00 02 00 12", "90 00"}, {"80 A6 12 77", "90 00", 500},
                  {"80 1C 00 FF 80 " + HexOf(Counting(128, 0x80)), "61 80", 3000},
                  {"00 C0 00 00 80", HexOf(Counting(128)) + " 90 00"}},
                 [](Card& c) {
                     std::vector<uint8_t> block(128);
                     for (int i = 0; i < 128; ++i) block[i] = static_cast<uint8_t>(0xFF - i);
                     std::vector<uint8_t> p = Hex("5015 0012");
                     CK_RV rv = c.ComputeRSAByPath(block.data(), 128, p.data(), 4, 0, 1, nullptr, 0);
                     return rv ? rv : (block[0] == 127 && block[127] == 0 ? CKR_OK : CKR_GENERAL_ERROR);
                 }, CKR_OK});
    // The size 100 is 00 64 in the 12-byte header. The new file has to be selected before its data
    // can be written.
    t.push_back({"CreateEfWritesItsData",
                 {kCardStatus, {"80 E0 02 00 0C 00 12 01 00 00 64 40 20 40 20 00 00", "90 00", 1000},
                  {"00 A4 02 00 02 00 12", "90 00"}, {"00 D6 00 00 03 01 02 03", "90 00"}},
                 [](Card& c) {
                     AccessConditions a = Access(6, 3);
                     uint8_t d[3] = {1, 2, 3};
                     return c.CreateFile(1, 0x0012, 100, nullptr, 0, &a, d, 3, nullptr, 0);
                 }, CKR_OK});
    t.push_back({"CreateRefusedIsReported",
                 {kCardStatus, {"80 E0 02 00 0C *", "6A 89"}},
                 [](Card& c) {
                     AccessConditions a = Access(6, 3);
                     uint8_t d[3] = {1, 2, 3};
                     return c.CreateFile(1, 0x0012, 100, nullptr, 0, &a, d, 3, nullptr, 0);
                 }, CKR_PIN_INCORRECT});
    t.push_back({"HeaderOver64SendsNothingMore", {kCardStatus},
                 [](Card& c) {
                     AccessConditions a = Access(6, 3);
                     std::vector<uint8_t> h(65, 0);
                     return c.CreateFile(1, 0x0012, 0, nullptr, 0, &a, nullptr, 0, h.data(), 65);
                 }, CKR_OK});
    // Creating in the MF needs the administration key. VerifyManKey was not called, so the driver
    // stops before CREATE, though the card status has already gone out.
    t.push_back({"CreateInMfWithoutAdminKey",
                 {kSelectMf, kCardStatus},
                 [](Card& c) {
                     CK_RV rv = c.SelectFileId(0x3F00);
                     AccessConditions a = Access(6, 3);
                     return rv ? rv : c.CreateFile(1, 0x0012, 8, nullptr, 0, &a, nullptr, 0, nullptr, 0);
                 }, CKR_FUNCTION_FAILED});
    // The 12 input bytes are packed into the 8 that are written. The freeze follows the data and
    // needs a session key; its 8 data bytes are 5 of parameters and the 3-byte checksum 87 D2 64.
    t.push_back({"CreateSecretCodeFileAndFreezeIt",
                 Join({{kCardStatus, {"80 E0 02 00 0C 00 11 21 00 00 10 00 00 00 00 00 00", "90 00"},
                        {"00 A4 02 00 02 00 11", "90 00"}, {"00 D6 00 00 08 01 02 03 F7 12 34 56 78", "90 00"}},
                       kSessionKey, {{"84 16 02 00 08 00 11 7F 7F 00 87 D2 64", "90 00", 1000}}}),
                 [](Card& c) {
                     // Sends nothing, as the script begins with the card status: the driver keeps
                     // the key until a protected command needs it.
                     c.VerifyManKey(kAdminKey.data(), 16);
                     AccessConditions a = Access(6, 6);
                     std::vector<uint8_t> d = Hex("01 02 03 04 31 32 33 34 35 36 37 38");
                     return c.CreateFile(3, 0x0011, 16, nullptr, 0, &a, d.data(), 12, nullptr, 0);
                 }, CKR_OK});
    // The missing key is noticed only when the freeze is due. By then the file is created and
    // filled, so this error does not mean an unchanged card.
    t.push_back({"FreezeWithoutAdminKey",
                 {kCardStatus, {"80 E0 02 00 0C *", "90 00"}, {"00 A4 02 00 02 00 11", "90 00"},
                  {"00 D6 00 00 08 *", "90 00"}},
                 [](Card& c) {
                     AccessConditions a = Access(6, 6);
                     std::vector<uint8_t> d = Hex("01 02 03 04 31 32 33 34 35 36 37 38");
                     return c.CreateFile(3, 0x0011, 16, nullptr, 0, &a, d.data(), 12, nullptr, 0);
                 }, CKR_FUNCTION_FAILED});
    // The key length is checked only after the file has been created and selected.
    t.push_back({"KeyBelow1024BitsNotSupported",
                 {kCardStatus, {"80 E0 02 00 0C *", "90 00"}, {"00 A4 02 00 02 00 13", "90 00"}},
                 [](Card& c) {
                     CardKeySpec k;
                     k.modulusBits = 512;
                     AccessConditions a = Access(0, 0, 3);
                     return c.CreateFile(4, 0x0013, 0, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&k), sizeof(k),
                                         nullptr, 0);
                 }, CKR_FUNCTION_NOT_SUPPORTED});
    t.push_back({"WriteJustBelowTheChunkReadsNoFurther",
                 {{"00 D6 00 00 3F " + HexOf(Counting(63)), "90 00"}},
                 [](Card& c) {
                     // The heap block has exactly 63 bytes, so a memory checker can catch the
                     // driver reading a full chunk of 64.
                     std::unique_ptr<uint8_t[]> d(new uint8_t[63]);
                     std::vector<uint8_t> v = Counting(63);
                     std::memcpy(d.get(), v.data(), 63);
                     return c.WriteB(0, d.get(), 63);
                 }, CKR_OK});
    t.push_back({"ManKeyLength", {},
                 [](Card& c) { return c.VerifyManKey(kAdminKey.data(), 8); }, CKR_FUNCTION_FAILED});
    return t;
}

class Gemplus : public ::testing::TestWithParam<DriverCase<Card>> {};

TEST_P(Gemplus, Plays) { PlayCase(GetParam(), Make); }

// The case names become test names, so they must be unique and hold no blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(Transcripts, Gemplus, ::testing::ValuesIn(Cases()),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(GemplusDriver, ModelsAndPinReferences)
{
    // The models number their codes differently: reference 1 is sent as P2 02 on the GPK4000 but
    // as 01 on the GPK16000, which also takes class 00 here. Reference 80 means code 0.
    const struct {
        std::function<CCardGemplus*(CReader*)> make;
        uint8_t ref;
        const char* verify;
    } table[] = {
        {[](CReader* r) { return new CCardGPK4000(r); }, 1, "A0 20 00 02 08 *"},
        {[](CReader* r) { return new CCardGPK4000(r); }, 0x80, "A0 20 00 00 08 *"},
        {[](CReader* r) { return new CCardGPK8000(r); }, 0x80, "A0 20 00 00 08 *"},
        {[](CReader* r) { return new CCardGPK16000(r); }, 1, "00 20 00 01 08 *"},
    };
    for (const auto& row : table) {
        // Declared before the card, so that it is destroyed after the card that points to it.
        ScriptedReader reader({kSelectMf, {row.verify, "90 00"}});
        std::unique_ptr<CCardGemplus> card(row.make(&reader));
        EXPECT_EQ(card->VerifyPin(row.ref, Text("12345678"), 8), CKR_OK);
        EXPECT_TRUE(reader.Done()) << reader.Report();
    }
    ScriptedReader reader;
    CCardGPK4000 gpk4000(&reader);
    CCardGPK16000 gpk16000(&reader);
    EXPECT_EQ(gpk4000.ClassByte(), 0xA0);
    EXPECT_EQ(gpk16000.ClassByte(), 0x00);
    EXPECT_STREQ(gpk4000.ModelText(), "GPK4000-SD");
    EXPECT_STREQ(gpk16000.ManufacturerText(), "Gemplus");
    EXPECT_LE(gpk4000.WriteChunk(), 64);
}

TEST(GemplusDriver, Headers)
{
    ScriptedReader reader;
    Card card(&reader);
    uint8_t h[64];
    uint32_t len = sizeof(h);
    AccessConditions ef = Access(6, 3);
    // Bytes 0 and 1 are the file id, bytes 4 and 5 the size, 100 being 00 64. The update right 3
    // fills the next two pairs with 40 20, the read right 6 the last pair with 00 00.
    ASSERT_EQ(card.FormatHeader(1, 0x0012, 100, nullptr, 0, &ef, h, &len), CKR_OK);
    EXPECT_EQ(ToHex(h, len), "00 12 01 00 00 64 40 20 40 20 00 00");
    std::vector<uint8_t> name = Hex("A0 00 00 00 63");
    AccessConditions df = Access(6, 0);
    // The call before has replaced the buffer size in len with the header length, so it is set
    // again.
    len = sizeof(h);
    // A DF has its name length, 05, where the EF has its size. The name follows the 12 fixed
    // bytes, 17 in all.
    ASSERT_EQ(card.FormatHeader(2, 0x5015, 0, name.data(), 5, &df, h, &len), CKR_OK);
    EXPECT_EQ(ToHex(h, len), "50 15 38 00 00 05 C0 00 C0 00 00 00 A0 00 00 00 63");
    AccessConditions key = Access(2, 4);
    len = sizeof(h);
    ASSERT_EQ(card.FormatHeader(4, 0x0013, 0, nullptr, 0, &key, h, &len), CKR_OK);
    EXPECT_EQ(ToHex(h, len), "00 13 2C 00 01 13 40 30 40 30 40 80");
    AccessConditions odd = Access(5, 3);
    TraceCapture trace;
    len = sizeof(h);
    EXPECT_EQ(card.FormatHeader(1, 0x0012, 1, nullptr, 0, &odd, h, &len), CKR_FUNCTION_FAILED);
    EXPECT_NE(trace.Text().find("Access 5\n"), std::string::npos) << trace.Text();
    len = sizeof(h);
    EXPECT_EQ(card.FormatHeader(5, 0x0012, 1, nullptr, 0, &ef, h, &len), CKR_FUNCTION_FAILED);
}

TEST(GemplusDriver, SecretCodeData)
{
    // A record is three bytes that are kept, one that a check byte replaces, and eight ASCII
    // characters. It shrinks in place from 12 bytes to 8, so 24 become 16. In the second record 5
    // ^ 6 ^ 7 is 4 and the packed bytes cancel out, which gives the check byte FB.
    std::vector<uint8_t> d = Hex("01 02 03 04 31 32 33 34 35 36 37 38  05 06 07 08 41 42 43 44 51 52 53 54");
    uint32_t len = 24;
    ASSERT_EQ(CCardGemplus::FormatSecFileData(d.data(), &len), CKR_OK);
    ASSERT_EQ(len, 16u);
    // 01 ^ 02 ^ 03 ^ 12 ^ 34 ^ 56 ^ 78 = 0x08, complemented 0xF7; 'A' and 'Q' pack like '1'.
    EXPECT_EQ(ToHex(d.data(), 16), "01 02 03 F7 12 34 56 78 05 06 07 " +
                                       ToHex(std::vector<uint8_t>{static_cast<uint8_t>(~(5 ^ 6 ^ 7 ^ 0x12 ^ 0x34 ^ 0x12 ^ 0x34))}.data(), 1) +
                                       " 12 34 12 34");
    // 13 is not a multiple of the record length 12, so the data is refused.
    len = 13;
    EXPECT_EQ(CCardGemplus::FormatSecFileData(d.data(), &len), CKR_FUNCTION_FAILED);
}

TEST(GemplusDriver, SecretComponentsAreWholeBlocks)
{
    // A key file of 1024 bits: header, exponent and modulus records, the key
    // file command, then five enciphered components, each under a new session key.
    for (uint32_t size : {64u, 63u}) {
        std::vector<Step> steps = {{"00 E2 00 98 07 00 11 40 20 00 00 D4", "90 00", 1000},
                                   {"00 E2 00 98 04 07 01 00 01", "90 00"},
                                   {"00 E2 00 98 81 01 *", "90 00"},
                                   {"80 12 13 57", "90 00", 1000}};
        for (int i = 0; i < 5; ++i) {
            steps.insert(steps.end(), kSessionKey.begin(), kSessionKey.end());
            // Both sizes give Lc 48, which is 72: the component filled up to 64 bytes, and 8 more.
            // P2 still tells the real size, 40 or 3F. Fixed random bytes let the same session-key
            // steps serve again.
            steps.push_back({"80 18 13 " + ToHex(std::vector<uint8_t>{static_cast<uint8_t>(size)}.data(), 1) +
                                 " 48 *", "90 00", 1000});
        }
        steps.insert(steps.end(), kSessionKey.begin(), kSessionKey.end());
        steps.push_back({"84 16 02 00 08 00 13 7F 7F *", "90 00"});
        std::vector<Step> all = {kCardStatus, {"80 E0 02 00 0C *", "90 00"}, {"00 A4 02 00 02 00 13", "90 00"}};
        all.insert(all.end(), steps.begin(), steps.end());
        ScriptedReader reader(all);
        Card card(&reader);
        card.VerifyManKey(kAdminKey.data(), 16);
        CardKeySpec k;
        k.modulusBits = 1024;
        k.modulus.length = 128;
        // A marker in the most significant byte. It has to end at index 127, because the driver
        // reverses the modulus in place.
        k.modulus.bytes[0] = 0xC1;
        k.publicExponent.length = 3;
        // 01 00 01 reads the same both ways, so the exponent says nothing about byte order.
        std::memcpy(k.publicExponent.bytes, "\x01\x00\x01", 3);
        for (auto* c : {&k.prime1, &k.prime2, &k.coefficient, &k.exponent1, &k.exponent2}) {
            c->length = size;
            std::memset(c->bytes, 0x5A, size);
        }
        AccessConditions a = Access(0, 0, 3);
        EXPECT_EQ(card.CreateFile(4, 0x0013, 0, nullptr, 0, &a, reinterpret_cast<uint8_t*>(&k), sizeof(k), nullptr, 0),
                  CKR_OK)
            << size;
        EXPECT_TRUE(reader.Done()) << reader.Report();
        // The caller's record is left byte-reversed.
        EXPECT_EQ(k.modulus.bytes[127], 0xC1);
    }
}

TEST(GemplusDriver, HostileAnswers) { PlayHostile(Cases(), Make); }

} // namespace
