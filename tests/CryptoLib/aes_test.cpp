// AES against FIPS 197 appendix C (both the table code and the AES
// instructions), and the direction and key-length rules.
#include "CryptoLib/aes.h"
#include "CryptoTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace cryptotest;

namespace {

struct AesVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

const AesVector kVectors[] = {
    // FIPS 197 appendix C.1-C.3
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    // FIPS 197 appendix B
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
};

class AesPaths : public ::testing::TestWithParam<bool> {
protected:
    PathGuard guard{GetParam()};
};

} // namespace

TEST_P(AesPaths, KnownAnswers)
{
    for (const auto& v : kVectors) {
        const auto key = Hex(v.key), plain = Hex(v.plain), cipher = Hex(v.cipher);
        AesContext ctx;
        ASSERT_EQ(aesSetKey(key.data(), key.size(), kAesEncrypt | kAesDecrypt, &ctx), 1);
        EXPECT_EQ(ctx.rounds, key.size() / 4 + 6);
        std::uint8_t out[16];
        EXPECT_EQ(aesEncrypt(plain.data(), out, &ctx), 1);
        EXPECT_EQ(ToHex(out, 16), v.cipher) << v.key;
        EXPECT_EQ(aesDecrypt(cipher.data(), out, &ctx), 1);
        EXPECT_EQ(ToHex(out, 16), v.plain) << v.key;
        // In place, and with a decrypt-only schedule.
        AesContext dec;
        ASSERT_EQ(aesSetKey(key.data(), key.size(), kAesDecrypt, &dec), 1);
        std::memcpy(out, cipher.data(), 16);
        EXPECT_EQ(aesDecrypt(out, out, &dec), 1);
        EXPECT_EQ(ToHex(out, 16), v.plain);
    }
}

// Both paths agree on a chain of blocks for every key size.
TEST(Aes, PortableEqualsAccelerated)
{
    for (std::size_t keyLength : {16u, 24u, 32u}) {
        std::vector<std::uint8_t> key(keyLength);
        for (std::size_t i = 0; i < keyLength; ++i)
            key[i] = std::uint8_t(i * 37 + keyLength);
        std::uint8_t chain[2][16] = {};
        for (int path = 0; path < 2; ++path) {
            PathGuard guard(path == 0);
            AesContext ctx;
            aesSetKey(key.data(), key.size(), 3, &ctx);
            for (int i = 0; i < 1000; ++i)
                aesEncrypt(chain[path], chain[path], &ctx);
            std::uint8_t back[16];
            std::memcpy(back, chain[path], 16);
            for (int i = 0; i < 1000; ++i)
                aesDecrypt(back, back, &ctx);
            EXPECT_EQ(ToHex(back, 16), std::string(32, '0'));
        }
        EXPECT_EQ(ToHex(chain[0], 16), ToHex(chain[1], 16)) << keyLength;
    }
}

TEST(Aes, DirectionAndLengthRules)
{
    const auto key = Hex("000102030405060708090a0b0c0d0e0f");
    const auto plain = Hex("00112233445566778899aabbccddeeff");
    AesContext ctx;
    ASSERT_EQ(aesSetKey(key.data(), 16, kAesDecrypt, &ctx), 1);
    std::uint8_t out[16];
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(aesEncrypt(plain.data(), out, &ctx), 0);
    EXPECT_EQ(ToHex(out, 16), std::string(32, 'e'));

    ASSERT_EQ(aesSetKey(key.data(), 16, kAesEncrypt, &ctx), 1);
    EXPECT_EQ(aesDecrypt(plain.data(), out, &ctx), 0);
    EXPECT_EQ(ToHex(out, 16), std::string(32, 'e'));

    std::uint8_t key20[20] = {};
    EXPECT_EQ(aesSetKey(key20, 20, 3, &ctx), 0);
    EXPECT_EQ(ctx.direction, 0);
    EXPECT_EQ(aesEncrypt(plain.data(), out, &ctx), 0);
    EXPECT_EQ(aesSetKey(key.data(), 16, 0, &ctx), 0);
    EXPECT_EQ(aesDecrypt(plain.data(), out, &ctx), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, AesPaths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Portable" : "Accelerated"; });
