// The simulated card in process: its file system, PIN counters, RSA key
// (checked with OpenSSL) and image loading, and its in-process reader.
#include "tools/cardsim/SimCard.h"
#include "tools/cardsim/SimReader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/TestSupport.h"

using cardsim::Bytes;
using cardsim::SimCard;

namespace {

Bytes Hex(const std::string& text)
{
    std::string compact;
    for (char c : text)
        if (c != ' ')
            compact += c;
    bool ok = false;
    Bytes b = cardsim::ParseHex(compact, ok);
    EXPECT_TRUE(ok) << text;
    return b;
}

std::string ToHex(const Bytes& b)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (auto x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

class SimCardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(card.LoadFile(suite::test::FixturePath("cards/basic.card"), error)) << error;
    }
    // The response as hex, the status word last.
    std::string Send(const std::string& apdu) { return ToHex(card.Process(Hex(apdu))); }
    SimCard card;
};

TEST_F(SimCardTest, SelectByIdPathAndName)
{
    struct Case {
        const char* apdu;
        const char* answer;
    } cases[] = {
        {"00A4000C023F00", "9000"},
        {"00A40000", "6F0A820138 83023F00 8A0105 9000"}, // the MF, with its FCI
        {"00A4040C0CA000000063504B43532D3135", "9000"}, // by AID
        {"00A4040C05A000000063", "9000"},                // by a leading part of the AID
        {"00A4040C05A000000064", "6A82"},
        {"00A4080C0450155031", "9000"},                  // path from the MF
        {"00A4080C063F0050155031", "9000"},              // with the MF id in front
        {"00A4080C0450159999", "6A82"},
        {"00A4000C025015", "9000"},
        {"00A4020C025031", "9000"},                      // EF of the current DF
        {"00A4010C025031", "6A82"},                      // not a DF
        {"00A4030C", "9000"},                            // back to the MF
        {"00A4090C0450155031", "9000"},                  // path from the current DF
        {"00A4000C0250", "6700"},
        {"00A4070C023F00", "6A86"},
    };
    for (const Case& c : cases) {
        std::string want;
        for (const char* p = c.answer; *p; ++p)
            if (*p != ' ')
                want += *p;
        EXPECT_EQ(Send(c.apdu), want) << c.apdu;
    }
}

TEST_F(SimCardTest, FileControlParameters)
{
    // FCP of a 300-byte transparent EF: size, descriptor, id, life cycle.
    EXPECT_EQ(Send("00A40804 04 5015 5031 00"), "620E8002012C820101830250318A01059000");
    // FCI of an application DF carries its name.
    EXPECT_EQ(Send("00A4000002501500"), "6F1882013883025015840CA000000063504B43532D31358A01059000");
}

TEST_F(SimCardTest, ReadAndUpdateBinary)
{
    ASSERT_EQ(Send("00A4000C020002"), "9000");
    EXPECT_EQ(Send("00B0000004"), "010203049000");
    EXPECT_EQ(Send("00B0000600"), "07086282"); // fewer bytes than asked: end of file
    EXPECT_EQ(Send("00B0000800"), "6B00");
    EXPECT_EQ(Send("00B0820002"), "01029000"); // by short file identifier
    ASSERT_EQ(Send("00A4080C0450155031"), "9000");
    EXPECT_EQ(Send("00D6000002AABB"), "6982"); // update needs PIN 1
    ASSERT_EQ(Send("002000010431323334"), "9000");
    EXPECT_EQ(Send("00D6000002AABB"), "9000");
    EXPECT_EQ(Send("00B0000003"), "AABB029000");
    EXPECT_EQ(Send("00D6012A03010203"), "6A84"); // past the end of the 300 bytes
    ASSERT_EQ(Send("00A4080C0450154402"), "9000");
    EXPECT_EQ(Send("00B0000001"), "6981"); // a record file
    card.Reset();
    EXPECT_EQ(Send("00B0000001"), "6986"); // nothing selected after a reset
}

TEST_F(SimCardTest, ReadRecord)
{
    EXPECT_EQ(Send("00B201F400"), "61124F0CA000000063504B43532D313550025031359000"); // SFI 30
    ASSERT_EQ(Send("00A4080C0450154402"), "9000");
    EXPECT_EQ(Send("00B2020400"), "020202029000");
    EXPECT_EQ(Send("00B2020402"), "6C04"); // wrong Le: the record's length
    EXPECT_EQ(Send("00B2030400"), "6A83");
    EXPECT_EQ(Send("00B2010000"), "6A86");
}

TEST_F(SimCardTest, PinTriesBlockAndUnblock)
{
    EXPECT_EQ(Send("0020000100"), "63C3"); // tries left, no data
    EXPECT_EQ(Send("002000010430303030"), "63C2");
    EXPECT_EQ(Send("002000010430303030"), "63C1");
    EXPECT_EQ(Send("002000010431323334"), "9000"); // right PIN: counter back to 3
    EXPECT_EQ(Send("002000010430303030"), "63C2");
    EXPECT_EQ(Send("002000010430303030"), "63C1");
    EXPECT_EQ(Send("002000010430303030"), "63C0");
    EXPECT_EQ(Send("002000010431323334"), "6983"); // blocked
    EXPECT_EQ(Send("0020008100"), "6983");
    // Unblock with a wrong PUK counts down the PUK.
    EXPECT_EQ(Send("002C00010C 3030303030303030 35353535"), "63C4");
    EXPECT_EQ(Send("002C00010C 3132333435363738 35353535"), "9000");
    EXPECT_EQ(Send("002000010431323334"), "63C2"); // the new PIN is 5555
    EXPECT_EQ(Send("002000010435353535"), "9000");
    EXPECT_EQ(Send("0020000300"), "6A88");
}

TEST_F(SimCardTest, ChangeReferenceData)
{
    EXPECT_EQ(Send("002400010830303030 39393939"), "63C2"); // wrong old PIN
    EXPECT_EQ(Send("002400010831323334 39393939"), "9000");
    card.Reset();
    EXPECT_EQ(Send("002000010431323334"), "63C2");
    EXPECT_EQ(Send("002000010439393939"), "9000");
    EXPECT_EQ(Send("002401010437373737"), "9000"); // new value only, after VERIFY
    card.Reset();
    EXPECT_EQ(Send("002401010437373737"), "6982");
    EXPECT_EQ(Send("002000010437373737"), "9000");
}

TEST_F(SimCardTest, GetChallenge)
{
    Bytes a = card.Process(Hex("0084000008"));
    Bytes b = card.Process(Hex("0084000008"));
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(ToHex(Bytes(a.end() - 2, a.end())), "9000");
    EXPECT_NE(a, b);
    EXPECT_EQ(card.Process(Hex("0084000000")).size(), 258u);
    EXPECT_EQ(Send("00840000"), "6700");
}

TEST_F(SimCardTest, CommandErrors)
{
    EXPECT_EQ(Send("00FF0000"), "6D00");
    EXPECT_EQ(Send("A0A4000C023F00"), "6E00");
    EXPECT_EQ(Send("00A4000C033F00"), "6700"); // Lc longer than the data
    EXPECT_EQ(Send("00A4"), "6700");
}

std::string RunCommand(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

TEST_F(SimCardTest, RsaRawOperationAgreesWithOpenSsl)
{
    // A private-key operation needs PIN 1.
    Bytes input(128, 0);
    input[0] = 0x00;
    input[1] = 0x01;
    for (std::size_t i = 2; i < 100; ++i)
        input[i] = 0xFF;
    for (std::size_t i = 101; i < 128; ++i)
        input[i] = static_cast<std::uint8_t>(i);
    Bytes apdu = Hex("002A9E9A80");
    apdu.insert(apdu.end(), input.begin(), input.end());
    apdu.push_back(0x00);
    EXPECT_EQ(ToHex(card.Process(apdu)), "6982");
    ASSERT_EQ(Send("002000010431323334"), "9000");
    EXPECT_EQ(Send("0022 41B6 03 840101"), "9000");
    Bytes answer = card.Process(apdu);
    ASSERT_EQ(answer.size(), 130u);
    ASSERT_EQ(ToHex(Bytes(answer.end() - 2, answer.end())), "9000");
    answer.resize(128);

    // OpenSSL's public-key operation on the card's answer gives the input back.
    if (RunCommand("openssl version 2>&1").rfind("OpenSSL", 0) != 0)
        GTEST_SKIP() << "no openssl program here";
    std::string dir = suite::test::ScratchDir("rsa");
    std::string sigPath = dir + "/sig.bin";
    {
        std::ofstream out(sigPath, std::ios::binary);
        out.write(reinterpret_cast<const char*>(answer.data()), static_cast<std::streamsize>(answer.size()));
    }
    std::string recovered = RunCommand("openssl pkeyutl -verifyrecover -pubin -inkey '" +
                                suite::test::FixturePath("cards/basic-pub.pem") +
                                "' -pkeyopt rsa_padding_mode:none -in '" + sigPath + "' 2>/dev/null");
    EXPECT_EQ(ToHex(Bytes(recovered.begin(), recovered.end())), ToHex(input));

    // The same through DECIPHER (padding-indicator byte, then the cryptogram)
    // and command chaining: OpenSSL encrypts raw, the card gives the plain text back.
    std::string plainPath = dir + "/plain.bin";
    {
        std::ofstream out(plainPath, std::ios::binary);
        out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    }
    std::string cryptogram = RunCommand("openssl pkeyutl -encrypt -pubin -inkey '" +
                                 suite::test::FixturePath("cards/basic-pub.pem") +
                                 "' -pkeyopt rsa_padding_mode:none -in '" + plainPath + "' 2>/dev/null");
    ASSERT_EQ(cryptogram.size(), 128u);
    Bytes first = Hex("102A808641 00");
    first.insert(first.end(), cryptogram.begin(), cryptogram.begin() + 64);
    EXPECT_EQ(ToHex(card.Process(first)), "9000");
    Bytes last = Hex("002A808640");
    last.insert(last.end(), cryptogram.begin() + 64, cryptogram.end());
    last.push_back(0x00);
    Bytes plain = card.Process(last);
    ASSERT_EQ(plain.size(), 130u);
    plain.resize(128);
    EXPECT_EQ(ToHex(plain), ToHex(input));

    // A value not below the modulus is refused.
    Bytes big = Hex("002A9E9A80");
    big.insert(big.end(), 128, 0xFF);
    EXPECT_EQ(ToHex(card.Process(big)), "6A80");
}

TEST(SimCardImage, FaultsNameTheLine)
{
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"ef 3F00/0001 binary\n", "image:1: no atr"},
        {"atr 3B00\nef 3F00/1234/0001 binary\n", "image:2: bad path 3F00/1234/0001"},
        {"atr 3B00\nef 3F00/0001 binary size=2 data=010203\n", "image:2: bad size"},
        {"atr 3B00\nef 3F00/0001 records\n", "image:2: records need size=1..255"},
        {"atr 3B00\npin 1 value=31 tries=0\n", "image:2: bad tries"},
        {"atr 3B00\nkey 1 rsa n=00 e=03 d=01\n", "image:2: bad rsa key"},
        {"atr 3B0\n", "image:1: bad ATR"},
        {"atr 3B00\nfoo\n", "image:2: unknown statement foo"},
        {"atr 3B00\npersonality nosuch\n", "image:2: unknown personality nosuch"},
        {"personality iso\npersonality basic\natr 3B00\n", "image:2: personality named twice"},
        {"personality\natr 3B00\n", "image:1: personality NAME"},
    };
    for (const Case& c : cases) {
        SimCard card;
        std::string error;
        EXPECT_FALSE(card.LoadText(c.text, error));
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(SimCardImage, PersonalityAndOptionsOfItsOwn)
{
    SimCard card;
    std::string error;
    ASSERT_TRUE(card.LoadText("atr 3B00\nef 3F00/0001 binary size=4 extra=AB\npin 1 value=31 mode=x\n", error)) << error;
    EXPECT_EQ(card.PersonalityName(), "basic");
    // key=value words the core does not know are kept for the personality.
    ASSERT_NE(card.Root().Child(0x0001), nullptr);
    EXPECT_EQ(card.Root().Child(0x0001)->options.at("extra"), "AB");
    EXPECT_EQ(card.Root().Child(0x0001)->options.at("size"), "4");
    EXPECT_EQ(card.Pin(1)->options.at("mode"), "x");
    // A basic card refuses the class byte A0 and UPDATE RECORD; an iso card takes both.
    EXPECT_EQ(ToHex(card.Process(Hex("A0A4000C023F00"))), "6E00");
    EXPECT_EQ(ToHex(card.Process(Hex("00DC010401AA"))), "6D00");
    ASSERT_TRUE(card.LoadText("personality iso\natr 3B00\n", error)) << error;
    EXPECT_EQ(card.PersonalityName(), "iso");
    EXPECT_EQ(ToHex(card.Process(Hex("A0A4000C023F00"))), "9000");
    EXPECT_EQ(ToHex(card.Process(Hex("00DC010401AA"))), "6986");
    // Loading again starts from the basic card.
    ASSERT_TRUE(card.LoadText("atr 3B00\n", error)) << error;
    EXPECT_EQ(card.PersonalityName(), "basic");
}

// A card that stores what PUT DATA wrote keeps contents shorter than the
// file: READ BINARY reads the rest as zeros (not the old bytes, not past the
// contents) and UPDATE BINARY past the contents lengthens them.
TEST(SimCardImage, ContentsShorterThanTheFile)
{
    SimCard card;
    std::string error;
    ASSERT_TRUE(card.LoadText("personality galactic\natr 3B00\nef 3F00/4100 binary data=0102030405060708\n", error))
        << error;
    struct Step {
        const char* apdu;
        const char* answer;
    } steps[] = {
        {"00DA410002AABB", "9000"},                     // PUT DATA: two bytes of contents
        {"00A4000C024100", "9000"},
        {"00B0000008", "AABB0000000000009000"},         // the file is still 8 bytes
        {"00B0000600", "00006282"},
        {"80CA410005", "410002AABB9000"},               // GET DATA: the contents
        {"00D6000402CCDD", "9000"},                     // past the contents, within the file
        {"80CA410009", "410006AABB0000CCDD9000"},
        {"00B0000008", "AABB0000CCDD00009000"},
        {"00D6000702EEFF", "6A84"},                     // past the file
    };
    for (const Step& step : steps)
        EXPECT_EQ(ToHex(card.Process(Hex(step.apdu))), step.answer) << step.apdu;
}

TEST(SimReader, AttachesTheCardAsAReader)
{
    auto card = std::make_shared<SimCard>();
    std::string error;
    ASSERT_TRUE(card->LoadFile(suite::test::FixturePath("cards/basic.card"), error)) << error;
    cardsim::CReaderSim reader(nullptr);
    EXPECT_FALSE(reader.CardPresent());
    std::uint8_t atr[64];
    std::size_t length = sizeof(atr);
    EXPECT_EQ(reader.LockedOpen(atr, length), CKR_TOKEN_NOT_PRESENT);
    reader.Insert(card);
    EXPECT_TRUE(reader.CardPresent());
    length = sizeof(atr);
    ASSERT_EQ(reader.LockedOpen(atr, length), CKR_OK);
    EXPECT_EQ(ToHex(Bytes(atr, atr + length)), "3B8A01804341524453494D303149");
    const std::uint8_t read[] = {0x00, 0xB0, 0x82, 0x00, 0x08};
    std::uint8_t response[8];
    std::size_t responseLength = sizeof(response);
    std::uint16_t sw = 0;
    ASSERT_EQ(reader.LockedSendCommand(read, sizeof(read), response, responseLength, sw, 0), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(ToHex(Bytes(response, response + responseLength)), "0102030405060708");
    // An answer larger than the buffer is a transport fault, not an overrun.
    responseLength = 4;
    EXPECT_EQ(reader.LockedSendCommand(read, sizeof(read), response, responseLength, sw, 0), CKR_DEVICE_ERROR);
}

} // namespace
