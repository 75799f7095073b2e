// PIN formatting, login, PIN change and unblocking, and signing: the blocks
// the card receives, the PIN references and directories that the PIN index
// maps to, and the limits on PIN and modulus lengths.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "FakeCard.h"
#include "server/profiles/Profile.h"

using namespace profiletest;
using cardtest::ScriptedReader;

namespace {

// A profile whose PINs are described by tables: index -> information,
// reference and directory, as derived profiles do it.
class MappedProfile : public CProfile {
public:
    explicit MappedProfile(CCard* card) : CProfile(card) { m_profileType = ProfileType::Pkcs15; }

    std::map<uint8_t, PinInfo> infos;
    std::map<uint8_t, uint8_t> refs;
    std::map<uint8_t, std::vector<uint8_t>> paths;
    bool loginRequired = true;
    bool toBeChanged = false;
    std::vector<uint8_t> recorded;

    CK_RV GetPinInfo(uint8_t index, PinInfo* info) override
    {
        auto it = infos.find(index);
        if (it == infos.end())
            return CKR_DEVICE_ERROR;
        *info = it->second;
        return CKR_OK;
    }
    CK_RV GetPinReference(uint8_t index, uint8_t* ref) override
    {
        auto it = refs.find(index);
        if (it == refs.end())
            return CKR_DEVICE_ERROR;
        *ref = it->second;
        return CKR_OK;
    }
    CK_RV GetPinPath(uint8_t index, uint8_t* path, uint32_t* len) override
    {
        auto it = paths.find(index);
        if (it == paths.end())
            return CKR_DEVICE_ERROR;
        return CopyOut(it->second.data(), static_cast<uint32_t>(it->second.size()), path, len);
    }
    uint32_t GetPinCount() override { return 2; }
    bool IsLoginRequired(uint8_t) override { return loginRequired; }
    bool IsPinToBeChanged(uint8_t) override { return toBeChanged; }
    CK_RV RecordPinChange(uint8_t index, uint32_t, uint32_t) override
    {
        recorded.push_back(index);
        return CKR_OK;
    }
};

struct FormatCase {
    const char* name;
    PinInfo info;
    std::string pin;
    uint32_t kind;
    CK_RV rv;
    const char* block; // hex of the expected block
};

class PinFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PinFormats, Block)
{
    const FormatCase& c = GetParam();
    ScriptedReader reader;
    FakeCard card(&reader);
    MappedProfile profile(&card);
    profile.infos[1] = c.info;
    uint8_t block[CProfile::kPinBlockSize];
    uint32_t n = sizeof(block);
    ASSERT_EQ(profile.FormatPin(c.kind, U(c.pin.data()), static_cast<uint32_t>(c.pin.size()), block, &n, 1), c.rv);
    if (c.rv == CKR_OK) {
        EXPECT_EQ(HexOf(block, n), c.block);
    }
}

const FormatCase kFormatCases[] = {
    // BCD with padding: two digits a byte, the odd digit with the pad's low nibble.
    {"Bcd", {4, 8, 8, 0x2020, 0xFF}, "12345", 0, CKR_OK, "12345FFFFFFFFFFF"},
    {"BcdEven", {4, 8, 6, 0x2020, 0x00}, "1234", 0, CKR_OK, "123400000000"},
    // Case-insensitive letters become upper case; trailing pad bytes go first.
    {"UpperCase", {4, 8, 8, 0x20, 0x00}, "abc1", 0, CKR_OK, "4142433100000000"},
    {"PaddedAlready", {4, 8, 8, 0x20, 0x00}, std::string("abc1\0\0", 6), 0, CKR_OK, "4142433100000000"},
    {"CaseSensitive", {4, 8, 8, 0x21, 0x00}, "abc1", 0, CKR_OK, "6162633100000000"},
    // Without padding the block is as long as the PIN, at least the minimum.
    {"Plain", {4, 8, 8, 0, 0}, "1234", 0, CKR_OK, "31323334"},
    {"Short", {6, 8, 8, 0, 0}, "1234", 0, CKR_PIN_LEN_RANGE, ""},
    {"Long", {4, 8, 8, 0, 0}, "123456789", 0, CKR_PIN_LEN_RANGE, ""},
    {"Empty", {0, 8, 8, 0, 0}, "", 0, CKR_OK, ""},
    {"Digits", {4, 8, 8, 0x1000, 0}, "12a4", 0, CKR_PIN_INVALID, ""},
    {"BcdDigits", {4, 8, 8, 0x2020, 0xFF}, "12:4", 0, CKR_PIN_INVALID, ""},
    // A card that allows long PINs: refused, never cut or copied past the block.
    {"LongerThanStored", {4, 64, 8, 0x20, 0x00}, std::string(10, '1'), 0, CKR_PIN_LEN_RANGE, ""},
    {"LongerThanBlock", {4, 64, 8, 0, 0x00}, std::string(30, '1'), 0, CKR_PIN_LEN_RANGE, ""},
    {"StoredAboveMaximum", {4, 8, 12, 0x20, 0x00}, "9876543", 1, CKR_OK, "393837363534330000000000"},
};

INSTANTIATE_TEST_SUITE_P(Base, PinFormats, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct PinFixture : ::testing::Test {
    ScriptedReader reader;
    FakeCard card{&reader};
    MappedProfile profile{&card};

    void SetUp() override
    {
        // Slot 1: PIN reference 0x81 in DF 5015, its PUK reference 0x91 (eight BCD digits);
        // slot 2: reference 0x82; the security officer 0x8F.
        profile.infos[1] = {4, 8, 8, 0x20, 0xFF};
        profile.infos[2] = {4, 8, 8, 0x20, 0xFF};
        profile.infos[0x41] = {8, 8, 4, 0x2020, 0xFF};
        profile.infos[0x80] = {4, 8, 8, 0x20, 0xFF};
        profile.refs = {{1, 0x81}, {2, 0x82}, {0x41, 0x91}, {0x80, 0x8F}};
        profile.paths[1] = {0x50, 0x15};
        profile.paths[0x41] = {0x3F, 0x00, 0x50, 0x16};
        card.pins[0x81] = Bytes("31 32 33 34 FF FF FF FF");
        card.pins[0x82] = Bytes("35 36 37 38 FF FF FF FF");
        card.pins[0x8F] = Bytes("39 39 39 39 FF FF FF FF");
        card.pins[0x91] = Bytes("12 34 56 78");
    }
};

using PinIndexes = PinFixture;

TEST_F(PinIndexes, LoginUsesTheReferenceAndDirectoryOfTheIndex)
{
    EXPECT_EQ(profile.Login(1, U("1234"), 4, true), CKR_OK);
    EXPECT_EQ(profile.Login(2, U("5678"), 4, true), CKR_OK);
    EXPECT_EQ(profile.Login(0x80, U("9999"), 4, false), CKR_OK);
    const std::vector<std::string> expected = {
        "select 5015", "verify 81 31323334FFFFFFFF",
        // Slot 2 has no directory of its own: nothing is selected.
        "verify 82 35363738FFFFFFFF",
        "verify 8F 39393939FFFFFFFF",
    };
    EXPECT_EQ(card.log, expected);
}

TEST_F(PinIndexes, WrongPinOnTheLastTryLocks)
{
    card.tries[0x81] = 3;
    EXPECT_EQ(profile.Login(1, U("0000"), 4, false), CKR_PIN_INCORRECT);
    EXPECT_EQ(profile.GetPinTriesLeft(1), 2);
    EXPECT_EQ(profile.Login(1, U("0000"), 4, false), CKR_PIN_INCORRECT);
    EXPECT_EQ(profile.Login(1, U("0000"), 4, false), CKR_PIN_LOCKED);
    EXPECT_EQ(profile.GetPinTriesLeft(1), 0);
    // A formatting error sends nothing.
    card.log.clear();
    EXPECT_EQ(profile.Login(1, U("123456789"), 9, true), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(card.log, std::vector<std::string>{"select 5015"});
    // An index without a reference is refused before the card.
    card.log.clear();
    profile.infos[4] = profile.infos[1];
    EXPECT_EQ(profile.Login(4, U("1234"), 4, false), CKR_DEVICE_ERROR);
    EXPECT_TRUE(card.log.empty());
}

TEST_F(PinIndexes, SetPin)
{
    ASSERT_EQ(profile.SetPin(1, U("1234"), 4, U("4321"), 4), CKR_OK);
    ASSERT_EQ(card.log.size(), 2u);
    EXPECT_EQ(card.log[0], "select 5015");
    EXPECT_EQ(card.log[1], "change 81 31323334FFFFFFFF 34333231FFFFFFFF");
    EXPECT_EQ(profile.recorded, std::vector<uint8_t>{1});
    EXPECT_EQ(profile.Login(1, U("4321"), 4, false), CKR_OK);

    // Last try.
    card.tries[0x81] = 1;
    EXPECT_EQ(profile.SetPin(1, U("0000"), 4, U("1111"), 4), CKR_PIN_LOCKED);
    // A PIN that may not be changed.
    profile.infos[2].flags |= pin_flags::kChangeDisabled;
    card.log.clear();
    EXPECT_EQ(profile.SetPin(2, U("5678"), 4, U("8765"), 4), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(card.log.empty());
    EXPECT_EQ(profile.recorded.size(), 1u);
}

// A PIN the card has locked cannot be presented: C_SetPIN's old value is then
// the PUK (the way pkcs11-tool --unlock-pin asks), and no CHANGE spends it.
TEST_F(PinIndexes, SetPinOfALockedPinUnblocksWithTheOldValue)
{
    card.tries[0x81] = 0;
    ASSERT_EQ(profile.SetPin(1, U("12345678"), 8, U("2468"), 4), CKR_OK);
    const std::vector<std::string> expected = {"select 3F005016", "unblock 91 32343638FFFFFFFF 12345678"};
    EXPECT_EQ(card.log, expected);
    EXPECT_EQ(profile.recorded, std::vector<uint8_t>{1});
    // A PIN that may not be unblocked is changed as before, and refused by the card.
    profile.infos[1].flags |= pin_flags::kUnblockDisabled;
    card.tries[0x81] = 0;
    card.log.clear();
    EXPECT_EQ(profile.SetPin(1, U("2468"), 4, U("1357"), 4), CKR_PIN_LOCKED);
    ASSERT_FALSE(card.log.empty());
    EXPECT_EQ(card.log.back().rfind("change 81", 0), 0u) << card.log.back();
}

TEST_F(PinIndexes, UnblockUsesThePukOfTheIndex)
{
    card.tries[0x81] = 0;
    ASSERT_EQ(profile.UnblockPin(1, U("2468"), 4, U("12345678"), 8), CKR_OK);
    const std::vector<std::string> expected = {
        // The PUK's own directory, its reference and its BCD format.
        "select 3F005016", "unblock 91 32343638FFFFFFFF 12345678"};
    EXPECT_EQ(card.log, expected);
    EXPECT_EQ(profile.recorded, std::vector<uint8_t>{1});

    // No PUK information of its own: the PIN's, and the PIN's directory.
    card.log.clear();
    profile.refs[0x42] = 0x92;
    card.pins[0x92] = Bytes("31 31 31 31 FF FF FF FF");
    ASSERT_EQ(profile.UnblockPin(2, U("2468"), 4, U("1111"), 4), CKR_OK);
    EXPECT_EQ(card.log, std::vector<std::string>{"unblock 92 32343638FFFFFFFF 31313131FFFFFFFF"});

    // A wrong PUK is passed on as the card says it, without the lock translation.
    card.tries[0x91] = 1;
    EXPECT_EQ(profile.UnblockPin(1, U("2468"), 4, U("00000000"), 8), CKR_PIN_INCORRECT);
    profile.infos[1].flags |= pin_flags::kUnblockDisabled;
    EXPECT_EQ(profile.UnblockPin(1, U("2468"), 4, U("12345678"), 8), CKR_FUNCTION_FAILED);
}

TEST_F(PinIndexes, PinPadReader)
{
    reader.SetPinPad(true);
    uint8_t block[CProfile::kPinBlockSize];
    uint32_t n = sizeof(block);
    EXPECT_EQ(profile.FormatPin(CProfile::kCurrentPin, U("1234"), 4, block, &n, 1), CKR_PIN_LEN_RANGE);
    n = sizeof(block);
    ASSERT_EQ(profile.FormatPin(CProfile::kCurrentPin, nullptr, 0, block, &n, 1), CKR_OK);
    EXPECT_EQ(HexOf(block, n), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(reader.PinPad().operation, 1);
    EXPECT_EQ(reader.PinPad().minimum, 4);
    EXPECT_EQ(reader.PinPad().maximum, 8);
    EXPECT_EQ(reader.PinPad().reference, 0x81);
    // Unblocking: the PUK's lengths and reference.
    n = sizeof(block);
    ASSERT_EQ(profile.FormatPin(CProfile::kUnblockingPin, nullptr, 0, block, &n, 1), CKR_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(reader.PinPad().operation, 3);
    EXPECT_EQ(reader.PinPad().reference, 0x91);
    n = sizeof(block);
    ASSERT_EQ(profile.FormatPin(CProfile::kNewPin, nullptr, 0, block, &n, 2), CKR_OK);
    EXPECT_EQ(reader.PinPad().operation, 2);
    EXPECT_EQ(reader.PinPad().reference, 0x82);
}

TEST_F(PinIndexes, PinToBeChangedAcceptsAnyLengthForTheCurrentPin)
{
    profile.infos[1] = {4, 8, 8, 0, 0};
    uint8_t block[CProfile::kPinBlockSize];
    uint32_t n = sizeof(block);
    EXPECT_EQ(profile.FormatPin(CProfile::kCurrentPin, U("12"), 2, block, &n, 1), CKR_PIN_LEN_RANGE);
    profile.toBeChanged = true;
    n = sizeof(block);
    ASSERT_EQ(profile.FormatPin(CProfile::kCurrentPin, U("12"), 2, block, &n, 1), CKR_OK);
    EXPECT_EQ(HexOf(block, n), "31320000");
    n = sizeof(block);
    EXPECT_EQ(profile.FormatPin(CProfile::kNewPin, U("12"), 2, block, &n, 1), CKR_PIN_LEN_RANGE);
    // A caller's block shorter than the stored length.
    profile.infos[1] = {4, 8, 8, 0x20, 0};
    n = 4;
    EXPECT_EQ(profile.FormatPin(CProfile::kCurrentPin, U("1234"), 4, block, &n, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 8u);
}

using Signing = PinFixture;

TEST_F(Signing, RightAlignsTheDataToTheModulus)
{
    uint8_t data[CProfile::kMaxModulusBytes];
    for (int i = 0; i < 20; ++i)
        data[i] = static_cast<uint8_t>(0xA0 + i);
    uint32_t len = 20;
    const uint8_t keyPath[] = {0x3F, 0x00, 0x50, 0x15, 0x4B, 0x01};
    ASSERT_EQ(profile.Sign(CKM_RSA_PKCS, data, &len, 128, 1, U("1234"), 4, keyPath, 6, 0x8002), CKR_OK);
    EXPECT_EQ(len, 128u);
    ASSERT_EQ(card.lastRsaInput.size(), 128u);
    for (int i = 0; i < 108; ++i)
        ASSERT_EQ(card.lastRsaInput[i], 0) << i;
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(card.lastRsaInput[108 + i], 0xA0 + i) << i;
    EXPECT_EQ(data[0], 0xFF); // the card's output replaces the data
    EXPECT_EQ(card.log.back(), "rsa 3F0050154B01 k32770 r129 n128 pin 31323334FFFFFFFF");

    // Without a login requirement the PIN stays at home.
    profile.loginRequired = false;
    len = 128;
    ASSERT_EQ(profile.Sign(CKM_RSA_X_509, data, &len, 128, 1, U("1234"), 4, keyPath, 6, 0), CKR_OK);
    EXPECT_EQ(card.log.back(), "rsa 3F0050154B01 k0 r129 n128");
}

TEST_F(Signing, RefusesWhatDoesNotFit)
{
    uint8_t data[CProfile::kMaxModulusBytes] = {};
    const uint8_t keyPath[] = {0x4B, 0x01};
    uint32_t len = 129;
    EXPECT_EQ(profile.Sign(CKM_RSA_PKCS, data, &len, 128, 1, nullptr, 0, keyPath, 2, 0), CKR_DATA_LEN_RANGE);
    len = 20;
    EXPECT_EQ(profile.Sign(CKM_RSA_PKCS, data, &len, 513, 1, nullptr, 0, keyPath, 2, 0), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(profile.Sign(CKM_RSA_PKCS, data, &len, 0, 1, nullptr, 0, keyPath, 2, 0), CKR_KEY_SIZE_RANGE);
    // A PIN that cannot be formatted sends nothing.
    EXPECT_EQ(profile.Sign(CKM_RSA_PKCS, data, &len, 128, 1, U("12"), 2, keyPath, 2, 0), CKR_PIN_LEN_RANGE);
    EXPECT_TRUE(card.log.empty());
    // The full 512-byte block.
    len = 512;
    EXPECT_EQ(profile.Sign(CKM_RSA_PKCS, data, &len, 512, 1, nullptr, 0, keyPath, 2, 0), CKR_OK);
}

} // namespace
