// The De La Rue GalactIC driver against transcripts: the PIN block, the PIN
// change, GET DATA and the SELECT / READ BINARY road, PUT DATA and the block
// write, and the RSA instructions with the re-padded decipherment.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/cards/CardDeLaRue.h"
#include "tests/support/ScriptedReader.h"

using cardtest::Hex;
using cardtest::ScriptedReader;
using cardtest::Step;

namespace {

using Bytes = std::vector<uint8_t>;

std::string Repeat(const std::string& byte, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += byte + " ";
    return s;
}

struct DeLaRue : ::testing::Test {
    ScriptedReader reader;
    std::unique_ptr<CCardDeLaRue> card;
    void Play(std::vector<Step> steps)
    {
        reader.SetProtocol(0);
        reader.SetScript(std::move(steps));
        card = std::make_unique<CCardDeLaRue>(&reader);
    }
    void Done() { EXPECT_TRUE(reader.Done()) << reader.Report(); }
};

TEST_F(DeLaRue, Identity)
{
    Play({});
    EXPECT_EQ(card->GetCardType(), 11u);
    EXPECT_EQ(card->ClassByte(), 0x00);
    EXPECT_STREQ(card->ManufacturerText(), "De La Rue");
    EXPECT_STREQ(card->ModelText(), "GalactIC");
    std::uint16_t version = 0;
    card->GetVersion(&version);
    EXPECT_EQ(version, 0x0001);
    EXPECT_EQ(card->GetPinTries(2), 5);
}

TEST_F(DeLaRue, PinBlocks)
{
    const Bytes pin = Hex("31 32 33 34 FF FF");
    Play({});
    EXPECT_EQ(card->VerifyPin(0x80, pin.data(), 6), CKR_OK);
    EXPECT_EQ(card->VerifyPin(1, pin.data(), 6), CKR_DEVICE_ERROR);
    EXPECT_EQ(reader.CommandsSeen(), 0u);

    Play({{"00 20 00 00 16 00 04 31 32 33 34 " + Repeat("FF", 16), "90 00", 1000},
          {"00 20 00 00 16 00 04 31 32 33 34 " + Repeat("FF", 16), "63 C2", 1000}});
    EXPECT_EQ(card->VerifyPin(2, pin.data(), 6), CKR_OK);
    EXPECT_EQ(card->VerifyPin(2, pin.data(), 6), CKR_PIN_INCORRECT);
    EXPECT_EQ(card->GetPinTries(2), 2);
    Done();

    // 21 bytes do not fit the block.
    Play({});
    const Bytes longPin(21, '1');
    EXPECT_EQ(card->VerifyPin(2, longPin.data(), 21), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(reader.CommandsSeen(), 0u);

    // A change to the same PIN sends nothing; another one the 44 bytes.
    const Bytes newPin = Hex("35 36 37 38 39");
    EXPECT_EQ(card->ChangePin(2, pin.data(), 6, pin.data(), 4), CKR_OK);
    EXPECT_EQ(reader.CommandsSeen(), 0u);
    EXPECT_EQ(card->ChangePin(1, pin.data(), 4, newPin.data(), 5), CKR_DEVICE_ERROR);
    Play({{"80 36 00 00 2C 00 04 31 32 33 34 " + Repeat("FF", 16) + "01 05 35 36 37 38 39 " + Repeat("FF", 15),
           "90 00", 1000}});
    EXPECT_EQ(card->ChangePin(2, pin.data(), 4, newPin.data(), 5), CKR_OK);
    Done();
}

TEST_F(DeLaRue, Reads)
{
    const Bytes path = Hex("41 41");
    Bytes out(300);
    // Below 251 bytes: GET DATA with three header bytes, Le corrected by 6C.
    Play({{"80 CA 41 41 FD", "6C 05", 1000}, {"80 CA 41 41 05", "41 41 02 AA BB 90 00", 1000}});
    uint32_t len = 250;
    ASSERT_EQ(card->ReadFileByPath(path.data(), 2, 0, out.data(), &len, 0, 0, nullptr, 0), CKR_OK);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 2), Hex("AA BB"));
    Done();
    // An answer without its header is refused, a read at an offset too.
    Play({{"80 CA 41 41 13", "41 90 00"}});
    len = 16;
    EXPECT_EQ(card->ReadFileByPath(path.data(), 2, 0, out.data(), &len, 0, 0, nullptr, 0), CKR_DEVICE_ERROR);
    len = 16;
    EXPECT_EQ(card->ReadFileByPath(path.data(), 2, 4, out.data(), &len, 0, 0, nullptr, 0), CKR_DEVICE_ERROR);

    // 251 bytes or more: SELECT and READ BINARY of one TLV object.
    Play({{"00 A4 00 00 02 43 01", "90 00", 500},
          {"00 B0 00 00 *", "30 82 01 2C " + Repeat("11", 251) + "90 00", 1000},
          {"00 B0 00 FF *", Repeat("22", 45) + "90 00", 1000}});
    const Bytes cert = Hex("43 01");
    len = 300;
    ASSERT_EQ(card->ReadFileByPath(cert.data(), 2, 0, out.data(), &len, 1, 0, nullptr, 0), CKR_OK) << reader.Report();
    Done();
    EXPECT_EQ(len, 300u) << "left as the caller gave it";
    EXPECT_EQ(out[299], 0x22);
}

TEST_F(DeLaRue, Writes)
{
    const Bytes path = Hex("41 40");
    const Bytes small(32, 0x5A);
    Play({{"00 DA 41 40 20 " + Repeat("5A", 32), "90 00", 1000}});
    EXPECT_EQ(card->WriteFileByPath(path.data(), 2, 0, small.data(), 32, 0, nullptr, 0), CKR_OK);
    Done();
    const Bytes big(64, 0x6B);
    Play({{"80 E8 00 00 04 41 40 00 40", "90 00", 5000},
          {"80 E8 00 01 20 " + Repeat("6B", 32), "90 00", 1000},
          {"80 E8 00 02 20 " + Repeat("6B", 32), "90 00", 1000},
          {"80 E8 80 03", "90 00", 1000}});
    EXPECT_EQ(card->WriteFileByPath(path.data(), 2, 0, big.data(), 64, 0, nullptr, 0), CKR_OK);
    Done();
    const Bytes odd(40, 0x7C);
    Play({{"80 E8 00 00 04 41 40 00 28", "90 00"},
          {"80 E8 00 01 20 " + Repeat("7C", 32), "90 00"},
          {"80 E8 80 02 08 " + Repeat("7C", 8), "90 00"}});
    EXPECT_EQ(card->WriteFileByPath(path.data(), 2, 0, odd.data(), 40, 0, nullptr, 0), CKR_OK);
    Done();
    // A write at an offset would land at the file's start.
    Play({});
    EXPECT_EQ(card->WriteFileByPath(path.data(), 2, 10, small.data(), 8, 0, nullptr, 0), CKR_DEVICE_ERROR);
    EXPECT_EQ(reader.CommandsSeen(), 0u);
}

TEST_F(DeLaRue, RsaInstructions)
{
    const Bytes key = Hex("43 01"), pin = Hex("31 32 33 34");
    // A PKCS #1 type 1 block with a PIN: the payload behind the PIN block, 80 and its length.
    Bytes block(128, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[128 - 21] = 0x00;
    for (int i = 0; i < 20; ++i) block[108 + i] = static_cast<uint8_t>(i);
    std::string payload;
    for (int i = 0; i < 20; ++i) payload += cardtest::ToHex(&block[108 + i], 1) + " ";
    Play({{"80 32 00 00 2C 00 04 31 32 33 34 " + Repeat("FF", 16) + "80 14 " + payload, "61 80", 5000},
          {"00 C0 00 00 80", Repeat("EE", 128) + "90 00"}});
    Bytes data = block;
    ASSERT_EQ(card->ComputeRSAByPath(data.data(), 128, key.data(), 2, 0, 2, pin.data(), 4), CKR_OK);
    Done();
    EXPECT_EQ(data, Bytes(128, 0xEE));
    // Without a PIN: INS 30 with the payload.
    Play({{"80 30 00 00 14 " + payload, "61 80"}, {"00 C0 00 00 80", Repeat("EE", 128) + "90 00"}});
    data = block;
    ASSERT_EQ(card->ComputeRSAByPath(data.data(), 128, key.data(), 2, 0, 2, nullptr, 0), CKR_OK);
    Done();

    // A deciphered message of 20 bytes comes back as a type 2 block of 128.
    Bytes cipher(128, 0x42);
    Play({{"80 40 00 00 80 " + Repeat("42", 128), "61 14"}, {"00 C0 00 00 14", Repeat("AB", 20) + "90 00"}});
    ASSERT_EQ(card->ComputeRSAByPath(cipher.data(), 128, key.data(), 2, 0, 2, nullptr, 0), CKR_OK);
    Done();
    Bytes expected(128, 0x17);
    expected[0] = 0x00;
    expected[1] = 0x02;
    expected[107] = 0x00;
    std::fill(expected.begin() + 108, expected.end(), 0xAB);
    EXPECT_EQ(cipher, expected);

    // 118 to 127 bytes are no result; a short block cannot take the re-padding.
    Play({{"80 40 00 00 80 *", "61 76"}, {"00 C0 00 00 76", Repeat("AB", 118) + "90 00"}});
    cipher.assign(128, 0x42);
    EXPECT_EQ(card->ComputeRSAByPath(cipher.data(), 128, key.data(), 2, 0, 2, nullptr, 0), CKR_DEVICE_ERROR);
    Play({{"80 34 00 00 10 *", "61 05"}, {"00 C0 00 00 05", Repeat("AB", 5) + "90 00"}});
    Bytes shortBlock(16, 0x01);
    EXPECT_EQ(card->ComputeRSAByPath(shortBlock.data(), 16, key.data(), 2, 0, 2, nullptr, 0), CKR_DEVICE_ERROR);
    // The key path must be two bytes; a block without the zero after its padding is refused.
    Play({});
    data = block;
    EXPECT_EQ(card->ComputeRSAByPath(data.data(), 128, key.data(), 4, 0, 2, nullptr, 0), CKR_DEVICE_ERROR);
    Bytes noZero(128, 0xFF);
    noZero[0] = 0x00;
    noZero[1] = 0x01;
    EXPECT_EQ(card->ComputeRSAByPath(noZero.data(), 128, key.data(), 2, 0, 2, nullptr, 0), CKR_DEVICE_ERROR);
    EXPECT_EQ(reader.CommandsSeen(), 0u);
}

} // namespace
