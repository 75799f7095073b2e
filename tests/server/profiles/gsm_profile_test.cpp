// The GSM SIM profile against the simulated SIM (gsm.card, made by
// make-cards.py): the factory's choice by card type, the label, the ICCID as
// serial number, CHV1 with its format, the data objects and the number list
// written back.
#include "SimProfile.h"

#include "server/cards/CardGSM.h"
#include "server/profiles/ProfileGSM.h"

using namespace simprofile;

namespace {

// Adds nothing to SimProfile except a suite name of its own. Open, Record, Login, CountApdus and
// Reopen, and the members card, profile and sim, come from that base.
struct GsmProfile : SimProfile {};

TEST_F(GsmProfile, TokenInformation)
{
    Open("gsm.card");
    ASSERT_NE(dynamic_cast<CCardGSM*>(card.get()), nullptr);
    ASSERT_NE(dynamic_cast<CProfileGSM*>(profile.get()), nullptr) << "card type 18 without an application";
    std::uint8_t text[64];
    // n carries the buffer's capacity in and the text's length out. The text is compared by that
    // length, not by a terminator.
    std::uint32_t n = sizeof(text);
    ASSERT_EQ(profile->GetTokenLabel(1, text, &n), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), n), "GSM SIM");
    std::uint8_t field[32];
    ASSERT_EQ(profile->GetTokenLabelPadded(1, field, sizeof(field)), CKR_OK);
    // The 7 characters are filled up with 25 blanks to exactly 32 bytes, with no terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), sizeof(field)), "GSM SIM" + std::string(25, ' '));
    // One byte less than the 7 the label needs: the result is an error, not a shortened label.
    n = 6;
    EXPECT_EQ(profile->GetTokenLabel(1, text, &n), CKR_BUFFER_TOO_SMALL);

    // The nibbles as stored; the F filler ends the number.
    n = sizeof(text);
    ASSERT_EQ(profile->GetSerialNumber(text, &n), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), n), "989400214365870921");
    // The number has 18 digits, so 17 is one too few. n keeps the value passed in, so a caller
    // does not learn the needed size from this failure.
    n = 17;
    EXPECT_EQ(profile->GetSerialNumber(text, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 17u);

    std::uint8_t model[32];
    ASSERT_EQ(profile->GetModelPadded(model, sizeof(model)), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(model), 9), "GSM 11.11");
    EXPECT_TRUE(profile->IsLoginRequired(1));
    EXPECT_EQ(profile->GetPinCount(), 1u);
    PinInfo info;
    ASSERT_EQ(profile->GetPinInfo(1, &info), CKR_OK);
    EXPECT_EQ(info.minLength, 0);
    EXPECT_EQ(info.maxLength, 8);
    // Every CHV is stored as 8 bytes, so "1234" is filled up with four FF bytes. That is why the
    // VERIFY commands counted in the next test carry a length byte of 08.
    EXPECT_EQ(info.storedLength, 8);
    EXPECT_EQ(info.flags, 0x38u);
    EXPECT_EQ(info.padChar, 0xFF);
    EXPECT_EQ(profile->GetPinTriesLeft(1), 3) << "not locked before the first login";
}

TEST_F(GsmProfile, ChvAndTheNumberList)
{
    Open("gsm.card");
    Record();
    // An empty CHV would spend a try: refused before anything is sent.
    EXPECT_EQ(Login(1, ""), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(CountApdus("A020"), 0u);
    EXPECT_EQ(Login(1, "1235"), CKR_PIN_INCORRECT);
    // The wrong CHV costs one of the three tries.
    EXPECT_EQ(sim->Pin(1)->tries, 2);
    EXPECT_EQ(Login(1, "1234"), CKR_OK);
    // One command for the wrong CHV and one for the right one; the empty CHV added none.
    EXPECT_EQ(CountApdus("A020000108"), 2u);

    auto data = DataObjects();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].path, "FFFFFF");
    EXPECT_EQ(data[0].flags, 0xFFu);
    EXPECT_EQ(data[1].path, "3F007F106F3A");
    EXPECT_EQ(data[1].label, "Number List");
    EXPECT_EQ(data[1].flags, 0xC001u) << "private: listed only after a login with PIN 1";
    // The id is the application's name written as hex, so it has to be converted back before the
    // text can be compared.
    const Bytes application = FromHex(data[1].id);
    EXPECT_EQ(std::string(application.begin(), application.end()), "GSM 11.11");
    EXPECT_TRUE(PrivateKeys().empty());
    EXPECT_TRUE(Certificates().empty());

    Bytes value;
    Bytes path = FromHex(data[1].path);
    value.assign(4096, 0);
    std::uint32_t n = 4096;
    ASSERT_EQ(profile->ReadFile(path.data(), 6, 0, value.data(), &n, 0, 1, nullptr, 0), CKR_OK);
    // Three records of 28 bytes each. The name starts its record, so "Office" at 28 belongs to the
    // second one.
    ASSERT_EQ(n, 84u);
    EXPECT_EQ(std::string(value.begin() + 28, value.begin() + 34), "Office");

    // Written back whole; any other object is read-only.
    Bytes list(value.begin(), value.begin() + 84);
    // 56 is 2 x 28, the start of the third record. Just six bytes of its name change; the rest
    // goes back as it was read.
    std::copy_n("Doctor", 6, list.begin() + 56);
    std::uint32_t pathLength = 6, offset = 0;
    ASSERT_EQ(profile->WriteDataObject(path.data(), &pathLength, 16, &offset, list.data(), 84, 1,
                                       reinterpret_cast<const std::uint8_t*>("1234"), 4),
              CKR_OK);
    EXPECT_EQ(pathLength, 6u);
    // The path under which the first data object is listed. It is the same FFFFFF as above, given
    // as bytes.
    std::uint8_t serial[3] = {0xFF, 0xFF, 0xFF};
    // The length is passed by pointer and shared by the calls, so it is set again for each path.
    pathLength = 3;
    EXPECT_EQ(profile->WriteDataObject(serial, &pathLength, 16, &offset, list.data(), 4, 1, nullptr, 0),
              CKR_ATTRIBUTE_READ_ONLY);
    Bytes iccid = FromHex("3F002FE2");
    pathLength = 4;
    EXPECT_EQ(profile->WriteDataObject(iccid.data(), &pathLength, 16, &offset, list.data(), 4, 1, nullptr, 0),
              CKR_ATTRIBUTE_READ_ONLY);

    // A fresh profile on the card reads what was written.
    Reopen();
    // The new profile needs its own login before it can read the private list.
    ASSERT_EQ(Login(1, "1234"), CKR_OK);
    n = 4096;
    ASSERT_EQ(profile->ReadFile(path.data(), 6, 0, value.data(), &n, 0, 1, nullptr, 0), CKR_OK);
    value.resize(n);
    EXPECT_EQ(value, list);
    // Looks into the simulated card directly, past the profile. Index 2 is the third record, where
    // offset 56 falls.
    EXPECT_EQ(sim->Root().Child(0x7F10)->Child(0x6F3A)->records[2][0], 'D');
}

} // namespace
