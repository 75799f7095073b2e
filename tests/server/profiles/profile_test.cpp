// The generic profile: token information, mechanisms, PIN information, the
// serial number of 3F00/1000 (reading, parsing, writing) and the application
// lookup in EF.DIR.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeCard.h"
#include "server/core/CardCache.h"
#include "server/profiles/Profile.h"

using namespace profiletest;
using cardtest::ScriptedReader;

namespace {

// A profile with another type and PIN count, for the label and index rules.
class TypedProfile : public CProfile {
public:
    // The type is assigned in the body because it belongs to the base, and an initialiser list
    // here cannot set a base's member. The base constructor has already run by then, so only later
    // calls such as LocateApplication see the type.
    TypedProfile(CCard* card, ProfileType type, uint32_t pins) : CProfile(card), m_pins(pins) { m_profileType = type; }
    // Both the label's "(PINn)" suffix and the check of PIN indexes follow this count, so the
    // constructor argument alone steers them.
    uint32_t GetPinCount() override { return m_pins; }
    using CProfile::LocateApplication;

private:
    uint32_t m_pins;
};

// Takes an explicit length because padded fields carry no terminating zero; the blanks that fill
// them therefore take part in the comparison.
std::string Text(const uint8_t* p, uint32_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The reader stands before the card because members are built in declaration order and the card is
// given the reader's address. GoogleTest makes a new fixture for each test, so files, tries and
// the command log start afresh.
struct Fixture : ::testing::Test {
    ScriptedReader reader;
    FakeCard card{&reader};
};

using GenericProfile = Fixture;

// Pins down what the base class answers when nothing is overridden. A derived profile that leaves
// one of these methods alone inherits exactly these values and codes.
TEST_F(GenericProfile, TokenInformation)
{
    CProfile profile(&card);
    EXPECT_EQ(profile.Type(), ProfileType::None);

    uint8_t label[32];
    ASSERT_EQ(profile.GetTokenLabelPadded(1, label, sizeof(label)), CKR_OK);
    EXPECT_EQ(Text(label, 32), "Smart Card                      ");
    // Ten bytes hold the ten letters of "Smart Card" but not the zero after them, so the call
    // refuses. The length stays 10 and does not become the 11 needed, unlike GetSerialNumber,
    // which reports the size it wants.
    uint8_t small[10];
    uint32_t n = sizeof(small);
    EXPECT_EQ(profile.GetTokenLabel(1, small, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 10u);

    PinInfo info;
    ASSERT_EQ(profile.GetPinInfo(1, &info), CKR_OK);
    EXPECT_EQ(info.minLength, 0);
    EXPECT_EQ(info.maxLength, 8);
    EXPECT_EQ(info.storedLength, 8);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.padChar, 0);
    EXPECT_EQ(profile.GetPinCount(), 1u);
    EXPECT_TRUE(profile.IsTokenInitialized());
    EXPECT_TRUE(profile.IsUserPinInitialized(1));
    EXPECT_FALSE(profile.IsLoginRequired(1));
    EXPECT_FALSE(profile.IsPinToBeChanged(1));
    EXPECT_FALSE(profile.HasRandomGenerator());
    EXPECT_TRUE(profile.CanChangePin(1));
    EXPECT_TRUE(profile.CanUnblockPin(1));

    uint8_t limit = 0;
    uint8_t buf[16];
    uint32_t len = sizeof(buf);
    EXPECT_EQ(profile.GetPinUsageLimit(1, &limit), CKR_DEVICE_ERROR);
    EXPECT_EQ(profile.GetPinPath(1, buf, &len), CKR_DEVICE_ERROR);
    EXPECT_EQ(profile.GetPinLastChange(1, buf, &len), CKR_DEVICE_ERROR);
    EXPECT_EQ(profile.RecordPinChange(1, 0, 0), CKR_DEVICE_ERROR);
    EXPECT_EQ(profile.InitToken(nullptr, 0, nullptr), CKR_FUNCTION_FAILED);
    EXPECT_EQ(profile.InitPin(1, nullptr, 0), CKR_FUNCTION_FAILED);
    uint8_t ref = 0;
    // The base uses the PIN index itself as the card's reference, so index 2 gives reference 2.
    EXPECT_EQ(profile.GetPinReference(2, &ref), CKR_OK);
    EXPECT_EQ(ref, 2);

    // Tries come from the card driver under the PIN's reference.
    card.tries[1] = 1;
    EXPECT_EQ(profile.GetPinTriesLeft(1), 1);

    // Starting from 9.9 shows that the zeros checked below were written by the call.
    CK_VERSION v{9, 9};
    EXPECT_EQ(profile.GetFirmwareVersion(&v), CKR_OK);
    EXPECT_EQ(v.major, 0);
    EXPECT_EQ(v.minor, 0);
    uint8_t model[16];
    EXPECT_EQ(profile.GetModelPadded(model, sizeof(model)), CKR_OK);
    EXPECT_EQ(Text(model, 16), "<Unknown>       ");
}

// The refusals come in groups: listing objects and generating a key pair are not supported,
// changing an id or a label is read-only, and creating or deleting an object fails.
TEST_F(GenericProfile, NoObjectsAndNoChanges)
{
    CProfile profile(&card);
    uint8_t path[64], id[64], label[64];
    ProfileObjectRecord r{path, sizeof(path), 0, 0, id, sizeof(id), label, sizeof(label), 0};
    uint8_t cursor = 0;
    CK_KEY_TYPE keyType = 0;
    EXPECT_EQ(profile.FindNextCertificate(&r, &cursor), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(profile.FindNextPublicKey(&r, &cursor), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(profile.FindNextPrivateKey(&r, &cursor), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(profile.FindNextDataObject(&r, &cursor), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(profile.FindNextSecretKey(&keyType, &r, &cursor), CKR_FUNCTION_NOT_SUPPORTED);
    uint32_t usage = 0;
    EXPECT_EQ(profile.GetKeyUsage(path, 2, 0, &usage), CKR_GENERAL_ERROR);

    EXPECT_EQ(profile.SetObjectId(path, 2, 0, id, 1, 1, nullptr, 0), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(profile.SetObjectLabel(path, 2, 0, label, 1, 1, nullptr, 0), CKR_ATTRIBUTE_READ_ONLY);
    uint32_t pathLen = 16, ref = 0, offset = 0;
    EXPECT_EQ(profile.CreatePrivateKey(id, 1, label, 1, nullptr, 0, 0, 0, 1, nullptr, 0, path, &pathLen, &ref),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(profile.CreatePublicKey(id, 1, label, 1, nullptr, 0, 0, 0, 1, nullptr, 0, path, &pathLen, &ref),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(profile.CreateSecretKey(id, 1, label, 1, nullptr, 0, 0, 0, 1, nullptr, 0, path, &pathLen, &ref),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(profile.CreateCertificate(id, 1, label, 1, id, 1, 0, 1, nullptr, 0, path, &pathLen, &offset),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(profile.CreateDataObject(id, 1, label, 1, id, 1, 0, 1, nullptr, 0, path, &pathLen, &offset),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(profile.DeletePrivateKey(path, 2, 0, 1, nullptr, 0), CKR_FUNCTION_FAILED);
    EXPECT_EQ(profile.DeletePublicKey(path, 2, 0, 1, nullptr, 0), CKR_FUNCTION_FAILED);
    EXPECT_EQ(profile.DeleteSecretKey(path, 2, 0, 1, nullptr, 0), CKR_FUNCTION_FAILED);
    EXPECT_EQ(profile.DeleteCertificate(path, 2, 0, 1, nullptr, 0), CKR_FUNCTION_FAILED);
    EXPECT_EQ(profile.DeleteDataObject(path, 2, 0, 1, nullptr, 0), CKR_FUNCTION_FAILED);
    uint32_t pubLen = 16, pubOffset = 0;
    EXPECT_EQ(profile.GenerateKeyPair(id, 1, label, 1, nullptr, 0, 0, 0, 1, nullptr, 0, path, &pathLen, &ref,
                                      path, &pubLen, &pubOffset),
              CKR_FUNCTION_NOT_SUPPORTED);
    // Only the serial-number pseudo object can be written.
    uint8_t other[2] = {0x50, 0x01};
    uint32_t otherLen = 2;
    EXPECT_EQ(profile.WriteDataObject(other, &otherLen, 16, &offset, id, 1, 1, nullptr, 0), CKR_ATTRIBUTE_READ_ONLY);
    // The calls above all went through this one card, so a single check of its log shows that each
    // was refused before the card was asked to do anything.
    EXPECT_TRUE(card.log.empty());
}

TEST_F(GenericProfile, Mechanisms)
{
    CProfile profile(&card);
    CK_MECHANISM_TYPE list[16];
    // The count goes in as the room in entries and comes out as the number of mechanisms. With
    // room for five the call fails but still reports 6, so a caller can size its array from it.
    uint32_t count = 5;
    EXPECT_EQ(profile.GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 6u);
    count = 16;
    ASSERT_EQ(profile.GetMechanismList(list, &count), CKR_OK);
    ASSERT_EQ(count, 6u);
    const CK_MECHANISM_TYPE expected[] = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_MD2_RSA_PKCS,
                                          CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_RSA_X_509};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(list[i], expected[i]) << i;

    struct Case {
        CK_MECHANISM_TYPE type;
        CK_RV rv;
        uint32_t flags;
    };
    // The flags are the PKCS #11 ones. 0x2801 is hardware (1), sign (0x800) and verify (0x2000);
    // 0x67B01 adds encrypt, decrypt, both recover forms, wrap and unwrap; 0x10000 is key pair
    // generation alone, without the hardware bit.
    const Case cases[] = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_OK, 0x10000}, {CKM_RSA_PKCS, CKR_OK, 0x67B01},
        {CKM_RSA_X_509, CKR_OK, 0x67B01},            {CKM_MD2_RSA_PKCS, CKR_OK, 0x2801},
        {CKM_MD5_RSA_PKCS, CKR_OK, 0x2801},          {CKM_SHA1_RSA_PKCS, CKR_OK, 0x2801},
        {CKM_RSA_9796, CKR_MECHANISM_INVALID, 0},    {CKM_SHA_1, CKR_MECHANISM_INVALID, 0},
    };
    for (const Case& c : cases) {
        // The outputs start at values that differ from the expected ones, so a minimum of 0 has to
        // come from the call. For a refused mechanism only the return code is checked.
        uint32_t maxKey = 1, minKey = 1, flags = 0;
        EXPECT_EQ(profile.GetMechanismInfo(c.type, &maxKey, &minKey, &flags), c.rv) << c.type;
        if (c.rv == CKR_OK) {
            EXPECT_EQ(flags, c.flags) << c.type;
            EXPECT_EQ(minKey, 0u);
            EXPECT_EQ(maxKey, 4096u);
        }
    }
}

TEST_F(GenericProfile, LabelsAndPinIndexes)
{
    // Same type, different PIN count: only a profile with more than one PIN names the PIN in its
    // label.
    TypedProfile one(&card, ProfileType::Pkcs15, 1);
    TypedProfile three(&card, ProfileType::Pkcs15, 3);
    uint8_t label[32];
    ASSERT_EQ(one.GetTokenLabelPadded(1, label, 32), CKR_OK);
    EXPECT_EQ(Text(label, 32), "Velquist Smart Card             ");
    // The number shown is the index as passed, here the slot bit 4, and not the PIN's position.
    // The text has 19 + 7 = 26 characters, which leaves six blanks in the field.
    ASSERT_EQ(three.GetTokenLabelPadded(4, label, 32), CKR_OK);
    EXPECT_EQ(Text(label, 32), "Velquist Smart Card (PIN4)      ");
    // The label and its zero need 27 bytes.
    uint8_t buf[27];
    uint32_t n = 26;
    EXPECT_EQ(three.GetTokenLabel(1, buf, &n), CKR_BUFFER_TOO_SMALL);
    // The room has to include the zero, but the length handed back does not: 27 goes in and 26
    // comes out.
    n = 27;
    EXPECT_EQ(three.GetTokenLabel(1, buf, &n), CKR_OK);
    EXPECT_EQ(n, 26u);

    // Indexes are slot bits: with three PINs the slots 1, 2 and 4 exist, 3 and 8 do not.
    EXPECT_TRUE(three.IsPinIndexValid(1));
    EXPECT_TRUE(three.IsPinIndexValid(2));
    EXPECT_TRUE(three.IsPinIndexValid(4));
    EXPECT_FALSE(three.IsPinIndexValid(3));
    EXPECT_FALSE(three.IsPinIndexValid(8));
    EXPECT_FALSE(three.IsPinIndexValid(0));
    // 0x80 is accepted although it lies outside the slot bits that three PINs give.
    EXPECT_TRUE(three.IsPinIndexValid(0x80));
    EXPECT_TRUE(one.IsPinIndexValid(1));
    EXPECT_FALSE(one.IsPinIndexValid(2));
}

// A label that depends on the room it is given, as derived profiles' labels
// do (a suffix only when it fits, a name cut to the room).
class RoomLabelProfile : public CProfile {
public:
    using CProfile::CProfile;
    // Writes the room it was handed into the text, so the test can see what a caller passed: a
    // padded call that used a scratch buffer of 33 bytes would show "room 33" and not "room 32".
    CK_RV GetTokenLabel(uint8_t, uint8_t* buffer, uint32_t* length) override
    {
        std::string text = "room " + std::to_string(*length);
        // The suffix has 43 characters. With "room 40" before it the text is 50 long and needs 51
        // bytes, so a caller that offers more than the field's own room gets a different result.
        if (*length >= 40)
            text += " and a suffix that only a wide buffer takes";
        if (text.size() + 1 > *length)
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        *length = static_cast<uint32_t>(text.size());
        return CKR_OK;
    }
};

// The padded getters must hand on the field's own size, or a derived label would be composed for a
// buffer that the field cannot match.
TEST_F(GenericProfile, PaddedFieldsGiveTheTextTheFieldAsItsRoom)
{
    RoomLabelProfile profile(&card);
    uint8_t label[32];
    ASSERT_EQ(profile.GetTokenLabelPadded(1, label, sizeof(label)), CKR_OK);
    EXPECT_EQ(Text(label, 32), "room 32                         ");
    // A text that does not fit its field leaves the field blank.
    uint8_t narrow[6];
    // "room 6" has six characters, and the override above also wants a byte for the zero. The
    // field still has to come out blank, since callers show fixed-width fields whatever the
    // result.
    EXPECT_EQ(profile.GetTokenLabelPadded(1, narrow, sizeof(narrow)), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(Text(narrow, 6), "      ");
    uint8_t model[9];
    // Nine bytes take the nine characters of "<Unknown>" exactly: here the padded field needs no
    // byte for a zero.
    EXPECT_EQ(profile.GetModelPadded(model, sizeof(model)), CKR_OK);
    EXPECT_EQ(Text(model, 9), "<Unknown>");
    // The buffer still holds the model text from the call before, so the blanks show that a failed
    // call clears what was there.
    EXPECT_EQ(profile.GetManufacturerPadded(model, 8), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(Text(model, 8), "        ");
}

// One file content and its outcome. The digits are compared only when the expected code is CKR_OK,
// so the error rows leave them empty.
struct SerialCase {
    const char* file;
    CK_RV rv;
    const char* digits;
};

// Fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SerialNumbers : public Fixture, public ::testing::WithParamInterface<SerialCase> {};

// Initialize is left out on purpose of the path under test: GetSerialNumber on a profile without a
// stored number reads and parses the file itself.
TEST_P(SerialNumbers, Parse)
{
    const SerialCase& c = GetParam();
    card.SetFile("3F001000", Bytes(c.file));
    CProfile profile(&card);
    uint8_t out[64];
    uint32_t n = sizeof(out);
    ASSERT_EQ(profile.GetSerialNumber(out, &n), c.rv);
    if (c.rv == CKR_OK) {
        EXPECT_EQ(Text(out, n), c.digits);
    }
}

// The first value byte is a decimal count in BCD unless it is more than twice the value's length;
// then it is digits already. With length 5, 98 is over 10 and gives "98..."; with length 6, 09 is
// within 12 and is skipped as the count. Equality still means a count: 04 with length 2 gives
// "12", not "0412".
INSTANTIATE_TEST_SUITE_P(
    Generic, SerialNumbers,
    ::testing::Values(
        // No count byte (98 > 2 x 5), F-padded.
        SerialCase{"5A 05 98 76 54 32 1F", CKR_OK, "987654321"},
        // Count byte 09.
        SerialCase{"5A 06 09 98 76 54 32 1F", CKR_OK, "987654321"},
        // A count-less number whose first pair is small reads as a count (kept as the cards have it).
        SerialCase{"5A 05 01 23 45 67 89", CKR_OK, "2"},
        // A count larger than the digits present is bounded by them.
        SerialCase{"5A 02 04 12", CKR_OK, "12"},
        SerialCase{"5A 02 03 12 34 56", CKR_OK, "12"},
        // Any tag, long length form.
        SerialCase{"C0 81 03 03 12 3F", CKR_OK, "123"},
        SerialCase{"5A 00", CKR_OK, ""},
        // A length past the data, or an indefinite length: refused.
        SerialCase{"5A 08 09 98 76", CKR_DEVICE_ERROR, ""},
        SerialCase{"5A 80 09 98 76 00 00", CKR_DEVICE_ERROR, ""},
        SerialCase{"", CKR_DEVICE_ERROR, ""}));

TEST_F(GenericProfile, LongSerialNumberShowsItsLastDigits)
{
    // The count byte 20 is BCD for twenty. Read as binary it would be 32, over the limit of 2 x 11
    // = 22, and the byte would wrongly join the digits.
    card.SetFile("3F001000", Bytes("5A 0B 20 12 34 56 78 90 12 34 56 78 90"));
    CProfile profile(&card);
    ASSERT_EQ(profile.Initialize(), CKR_OK);
    uint8_t field[16];
    // A number longer than the field is cut at the front instead of being refused: of twenty
    // digits the last sixteen stay.
    ASSERT_EQ(profile.GetSerialNumberPadded(field, sizeof(field)), CKR_OK);
    EXPECT_EQ(Text(field, 16), "5678901234567890");
    uint8_t all[32];
    uint32_t n = sizeof(all);
    ASSERT_EQ(profile.GetSerialNumber(all, &n), CKR_OK);
    EXPECT_EQ(Text(all, n), "12345678901234567890");
    // One byte short of the twenty digits. The length comes back as 20, so a caller can try again
    // with enough room.
    n = 19;
    EXPECT_EQ(profile.GetSerialNumber(all, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 20u);
    // Once initialised the number comes from the profile, not from the card.
    EXPECT_EQ(card.Count("read"), 1u);

    card.SetFile("3F001000", Bytes("5A 03 03 12 3F"));
    CProfile shortOne(&card);
    ASSERT_EQ(shortOne.Initialize(), CKR_OK);
    ASSERT_EQ(shortOne.GetSerialNumberPadded(field, sizeof(field)), CKR_OK);
    EXPECT_EQ(Text(field, 16), "123             ");
}

// A card without the serial number file must stay usable, so Initialize succeeds and leaves the
// number empty.
TEST_F(GenericProfile, InitializeWithoutSerialFileStillSucceeds)
{
    CProfile profile(&card);
    EXPECT_EQ(profile.Initialize(), CKR_OK);
    EXPECT_EQ(profile.SerialNumber().Length(), 0u);
}

TEST_F(GenericProfile, SetSerialNumber)
{
    card.SetFile("3F001000", Bytes("5A 03 03 45 6F"));
    CCardCache cache;
    cache.SetValidity(1441);
    CProfile profile(&card);
    // The cache is attached before Initialize. Its entries are kept under the card's serial
    // number, so "456" is the id that the read further down is stored with.
    profile.SetCache(&cache);
    ASSERT_EQ(profile.Initialize(), CKR_OK);
    ASSERT_EQ(Text(profile.SerialNumber().Data(), profile.SerialNumber().Length()), "456");

    card.SetFile("3F004401", Bytes("01 02 03"));
    const uint8_t filePath[] = {0x3F, 0x00, 0x44, 0x01};
    uint8_t raw[32];
    uint32_t n = sizeof(raw);
    ASSERT_EQ(profile.ReadFile(filePath, 4, 0, raw, &n, 0, 0, nullptr, 0), CKR_OK);
    // Clears the reads so far, so that the log shows what SetSerialNumber alone sends.
    card.log.clear();
    ASSERT_EQ(profile.SetSerialNumber(U("123"), 3, 1, nullptr, 0), CKR_OK);
    ASSERT_EQ(card.log.size(), 1u);
    // Tag 5A, length 3, count 03, then the digits as 12 3F: an odd count leaves half a byte, which
    // F fills.
    EXPECT_EQ(card.log[0], "write 3F001000 @0 5A0303123F");
    EXPECT_EQ(Text(profile.SerialNumber().Data(), profile.SerialNumber().Length()), "123");
    // The card's cached files moved with it; the old serial-number image is stale.
    CByteBuffer id;
    id.Assign("123", 3);
    n = sizeof(raw);
    EXPECT_EQ(cache.Get(id, filePath, 4, 0, raw, &n), CKR_OK);
    EXPECT_EQ(n, 3u);
    const uint8_t serialPath[] = {0x3F, 0x00, 0x10, 0x00};
    n = sizeof(raw);
    // A hit here would bring back the image with 456 after the card was given 123.
    EXPECT_NE(cache.Get(id, serialPath, 4, 0, raw, &n), CKR_OK);

    // An even count, and the limits.
    card.log.clear();
    // Four digits fill two bytes, so there is no F, and the length is 3 again: one count byte and
    // two of digits.
    ASSERT_EQ(profile.SetSerialNumber(U("1234"), 4, 1, nullptr, 0), CKR_OK);
    EXPECT_EQ(card.log[0], "write 3F001000 @0 5A0304123" "4");
    std::string digits(58, '7');
    // 58 digits take 29 bytes, which with the count, tag and length makes 32. A 59th digit needs
    // one byte more and is refused.
    EXPECT_EQ(profile.SetSerialNumber(U(digits.c_str()), 58, 1, nullptr, 0), CKR_OK);
    digits += '7';
    EXPECT_EQ(profile.SetSerialNumber(U(digits.c_str()), 59, 1, nullptr, 0), CKR_DEVICE_MEMORY);
    card.log.clear();
    EXPECT_EQ(profile.SetSerialNumber(U("12a"), 3, 1, nullptr, 0), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_TRUE(card.log.empty());

    // A card that wants a PIN: read-only, and the number stays.
    uint32_t before = profile.SerialNumber().Length();
    // Only the PIN error is turned into read-only; CKR_DEVICE_ERROR further down comes through
    // unchanged. The stored number still has the 58 digits of the last write that worked, so a
    // length of 3 would betray an early update.
    card.writeResult = CKR_PIN_INCORRECT;
    EXPECT_EQ(profile.SetSerialNumber(U("999"), 3, 1, nullptr, 0), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(profile.SerialNumber().Length(), before);
    card.writeResult = CKR_DEVICE_ERROR;
    EXPECT_EQ(profile.SetSerialNumber(U("999"), 3, 1, nullptr, 0), CKR_DEVICE_ERROR);
}

TEST_F(GenericProfile, LocateApplicationInEfDir)
{
    // EF.DIR with the PKCS #15 application and its path 50 15.
    card.SetFile("3F002F00", Bytes("61 12 4F 0C A0 00 00 00 63 50 4B 43 53 2D 31 35 51 02 50 15"));
    // The template's 4F holds the twelve-byte AID and its 51 the path. The path is selected as it
    // stands, without 3F00 put before it.
    TypedProfile profile(&card, ProfileType::Pkcs15, 1);
    ASSERT_EQ(profile.LocateApplication(), CKR_OK);
    EXPECT_EQ(card.CurrentDF(), "5015");
    EXPECT_EQ(card.Aid(), "A000000063504B43532D3135");

    // A SEIS profile first gets its default DF; an EF.DIR without a known AID keeps it.
    FakeCard other(&reader);
    other.SetFile("3F002F00", Bytes("61 08 4F 06 D2 76 00 00 66 01"));
    TypedProfile seis(&other, ProfileType::Seis2, 1);
    // An unknown AID is no error: the DF chosen from the profile's type stays selected.
    ASSERT_EQ(seis.LocateApplication(), CKR_OK);
    EXPECT_EQ(other.CurrentDF(), "3F000305");

    // A known AID without a path, or a path running past the data.
    FakeCard broken(&reader);
    broken.SetFile("3F002F00", Bytes("61 10 4F 0C A0 00 00 00 63 50 4B 43 53 2D 31 35 52 00"));
    TypedProfile noPath(&broken, ProfileType::None, 1);
    // The AID matches, but tag 52 follows where the path's 51 is expected. Once the application is
    // known, its path has to be usable.
    EXPECT_EQ(noPath.LocateApplication(), CKR_DEVICE_ERROR);
    broken.SetFile("3F002F00", Bytes("4F 0C A0 00 00 00 63 50 4B 43 53 2D 31 35 51 09 50 15"));
    // The 51 claims nine bytes and two are left. There is no outer 61 here, so the AID is found
    // without the template around it.
    EXPECT_EQ(noPath.LocateApplication(), CKR_DEVICE_ERROR);
    // A 4F near the end of the data is compared only with the bytes there.
    broken.SetFile("3F002F00", Bytes("00 00 4F 0C A0 00"));
    // The 4F announces twelve bytes and two follow, so it does not match and counts as no known
    // AID. The success after two errors also shows that each call reads EF.DIR again.
    EXPECT_EQ(noPath.LocateApplication(), CKR_OK);
    // No EF.DIR: the read's result.
    FakeCard none(&reader);
    TypedProfile absent(&none, ProfileType::None, 1);
    EXPECT_EQ(absent.LocateApplication(), CKR_DEVICE_ERROR);
}

TEST_F(GenericProfile, ApplicationTemplateTakesThePlaceOfEfDir)
{
    TypedProfile profile(&card, ProfileType::Pkcs15, 1);
    std::vector<uint8_t> tpl = Bytes("61 12 4F 0C A0 00 00 00 63 50 4B 43 53 2D 31 35 51 02 44 00");
    // Setting the template locates the application at once; no call of LocateApplication is
    // needed.
    ASSERT_EQ(profile.SetApplicationTemplate(tpl.data(), static_cast<uint32_t>(tpl.size())), CKR_OK);
    EXPECT_EQ(card.CurrentDF(), "4400");
    EXPECT_EQ(card.Count("read"), 0u);
    // The whole template is kept, with its outer tag and length: 2 + 18 bytes.
    EXPECT_EQ(profile.ApplicationTemplate().Length(), 20u);
    // Skips 61 12 and 4F 0C to reach the twelve AID bytes.
    ASSERT_EQ(profile.SetApplicationId(tpl.data() + 4, 12), CKR_OK);
    EXPECT_EQ(card.Aid(), "A000000063504B43532D3135");
}

} // namespace
