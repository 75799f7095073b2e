// AES against FIPS 197 (tests/fixtures/crypto/aes.vec; both the table code and the AES
// instructions), and the direction and key-length rules.
#include "CryptoLib/aes.h"
#include "CryptoTestUtil.h"
#include "VectorFile.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace cryptotest;

namespace {

// The parameter is true for the portable code and false for whatever the processor offers.
class AesPaths : public ::testing::TestWithParam<bool> {
protected:
    // As a member, the guard is set before the test body runs and undone when the fixture is
    // destroyed, also after a failed ASSERT.
    PathGuard guard{GetParam()};
};

} // namespace

// Each case runs through a schedule for both directions first and then through one made for
// decryption alone, so a decrypt schedule that relies on the encrypt flag would show up.
TEST_P(AesPaths, KnownAnswers)
{
    for (const auto& v : SectionOf("aes.vec", "AES", {"AES"})) {
        const auto key = v.Bytes("Key"), plain = v.Bytes("In"), cipher = v.Bytes("Out");
        AesContext ctx;
        ASSERT_EQ(aesSetKey(key.data(), key.size(), kAesEncrypt | kAesDecrypt, &ctx), 1);
        // Key bytes / 4 + 6 gives 10 rounds for 16 bytes, 12 for 24 and 14 for 32.
        EXPECT_EQ(ctx.rounds, key.size() / 4 + 6);
        std::uint8_t out[16];
        EXPECT_EQ(aesEncrypt(plain.data(), out, &ctx), 1);
        EXPECT_EQ(ToHex(out, 16), ToHex(cipher)) << v.where;
        EXPECT_EQ(aesDecrypt(cipher.data(), out, &ctx), 1);
        EXPECT_EQ(ToHex(out, 16), ToHex(plain)) << v.where;
        // In place, and with a decrypt-only schedule.
        AesContext dec;
        ASSERT_EQ(aesSetKey(key.data(), key.size(), kAesDecrypt, &dec), 1);
        std::memcpy(out, cipher.data(), 16);
        EXPECT_EQ(aesDecrypt(out, out, &dec), 1);
        EXPECT_EQ(ToHex(out, 16), ToHex(plain)) << v.where;
    }
}

// CBC over whole buffers: SP 800-38A F.2.1/F.2.2, fed in one call and in
// pieces, in place, and a longer message against the one-block functions.
TEST_P(AesPaths, CbcOverWholeBuffers)
{
    const auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto iv = Hex("000102030405060708090a0b0c0d0e0f");
    const auto plain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                           "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::string cipher = "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                               "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
    AesContext ctx;
    ASSERT_EQ(aesSetKey(key.data(), key.size(), kAesEncrypt | kAesDecrypt, &ctx), 1);

    std::uint8_t chain[16];
    std::uint8_t out[64];
    std::memcpy(chain, iv.data(), 16);
    ASSERT_EQ(aesCbcEncrypt(plain.data(), out, 4, chain, &ctx), 1);
    EXPECT_EQ(ToHex(out, 64), cipher);
    // The call leaves the last cipher block in `chain`, ready for a following call. Hex offset 96
    // is byte 48, the start of the fourth block.
    EXPECT_EQ(ToHex(chain, 16), cipher.substr(96));

    // In place, in pieces of 1 and 3 blocks.
    std::memcpy(out, plain.data(), 64);
    // The previous call overwrote `chain`, so each new message has to load the IV again.
    std::memcpy(chain, iv.data(), 16);
    ASSERT_EQ(aesCbcEncrypt(out, out, 1, chain, &ctx), 1);
    // `chain` is deliberately not reloaded here: it holds the first cipher block, which the second
    // block needs.
    ASSERT_EQ(aesCbcEncrypt(out + 16, out + 16, 3, chain, &ctx), 1);
    EXPECT_EQ(ToHex(out, 64), cipher);

    // Decrypt in place, in pieces of 3 and 1 blocks, then all four at once.
    std::memcpy(chain, iv.data(), 16);
    // In place, each cipher block is overwritten by its plaintext although the next block still
    // needs it for the XOR. The last block of this piece must also survive in `chain` for the call
    // that follows.
    ASSERT_EQ(aesCbcDecrypt(out, out, 3, chain, &ctx), 1);
    ASSERT_EQ(aesCbcDecrypt(out + 48, out + 48, 1, chain, &ctx), 1);
    EXPECT_EQ(ToHex(out, 64), ToHex(plain.data(), 64));
    const auto c = Hex(cipher.c_str());
    std::memcpy(chain, iv.data(), 16);
    ASSERT_EQ(aesCbcDecrypt(c.data(), out, 4, chain, &ctx), 1);
    EXPECT_EQ(ToHex(out, 64), ToHex(plain.data(), 64));

    // Eleven blocks with a 256-bit key: the four-block and one-block loops
    // against the one-block functions.
    const auto key256 = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    AesContext big;
    ASSERT_EQ(aesSetKey(key256.data(), key256.size(), kAesEncrypt | kAesDecrypt, &big), 1);
    // 176 bytes are 11 blocks, that is two runs of four and three single blocks.
    std::uint8_t msg[176], ref[176], got[176];
    for (int i = 0; i < 176; ++i)
        msg[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // Builds the reference by hand: each block is XORed with the previous cipher block, or with
    // the IV for the first, and then encrypted alone.
    std::uint8_t prev[16];
    std::memcpy(prev, iv.data(), 16);
    for (int b = 0; b < 11; ++b) {
        std::uint8_t x[16];
        for (int j = 0; j < 16; ++j)
            x[j] = msg[16 * b + j] ^ prev[j];
        aesEncrypt(x, ref + 16 * b, &big);
        std::memcpy(prev, ref + 16 * b, 16);
    }
    std::memcpy(chain, iv.data(), 16);
    ASSERT_EQ(aesCbcEncrypt(msg, got, 11, chain, &big), 1);
    EXPECT_EQ(ToHex(got, 176), ToHex(ref, 176));
    std::memcpy(chain, iv.data(), 16);
    ASSERT_EQ(aesCbcDecrypt(ref, got, 11, chain, &big), 1);
    EXPECT_EQ(ToHex(got, 176), ToHex(msg, 176));

    // Without the schedule for the direction nothing is written.
    AesContext encOnly;
    ASSERT_EQ(aesSetKey(key.data(), key.size(), kAesEncrypt, &encOnly), 1);
    EXPECT_EQ(aesCbcDecrypt(c.data(), out, 4, chain, &encOnly), 0);
}

// ECB over whole buffers: 19 blocks (two runs of eight and a tail) for each
// key size against the one-block functions, in place too.
TEST_P(AesPaths, EcbOverWholeBuffers)
{
    for (std::size_t keyLength : {16u, 24u, 32u}) {
        std::uint8_t key[32], msg[19 * 16], ref[19 * 16], got[19 * 16];
        // All 32 bytes are filled but only the first `keyLength` are used. Adding the length gives
        // each key size different bytes, not just a longer version of the same key.
        for (std::size_t i = 0; i < sizeof key; ++i)
            key[i] = static_cast<std::uint8_t>(i * 13 + keyLength);
        for (std::size_t i = 0; i < sizeof msg; ++i)
            msg[i] = static_cast<std::uint8_t>(i * 5 + 1);
        AesContext ctx;
        ASSERT_EQ(aesSetKey(key, keyLength, kAesEncrypt | kAesDecrypt, &ctx), 1);
        for (int b = 0; b < 19; ++b)
            aesEncrypt(msg + 16 * b, ref + 16 * b, &ctx);
        ASSERT_EQ(aesEcbEncrypt(msg, got, 19, &ctx), 1);
        EXPECT_EQ(ToHex(got, sizeof got), ToHex(ref, sizeof ref)) << keyLength;
        // Decrypts the result just checked in place, so this step covers the round trip and
        // overlapping buffers together.
        ASSERT_EQ(aesEcbDecrypt(got, got, 19, &ctx), 1);
        EXPECT_EQ(ToHex(got, sizeof got), ToHex(msg, sizeof msg)) << keyLength;
        std::memcpy(got, msg, sizeof msg);
        ASSERT_EQ(aesEcbEncrypt(got, got, 19, &ctx), 1);
        EXPECT_EQ(ToHex(got, sizeof got), ToHex(ref, sizeof ref)) << keyLength;
        AesContext encOnly;
        ASSERT_EQ(aesSetKey(key, keyLength, kAesEncrypt, &encOnly), 1);
        // `got` is preset to the message, so the comparison after the refused call shows that the
        // output was left alone.
        std::memcpy(got, msg, sizeof msg);
        EXPECT_EQ(aesEcbDecrypt(ref, got, 19, &encOnly), 0);
        EXPECT_EQ(ToHex(got, sizeof got), ToHex(msg, sizeof msg));
    }
}

// Both paths agree on a chain of blocks for every key size.
TEST(Aes, PortableEqualsAccelerated)
{
    for (std::size_t keyLength : {16u, 24u, 32u}) {
        std::vector<std::uint8_t> key(keyLength);
        for (std::size_t i = 0; i < keyLength; ++i)
            key[i] = std::uint8_t(i * 37 + keyLength);
        // Row 0 belongs to the portable path and row 1 to the other; both start from a zero block.
        std::uint8_t chain[2][16] = {};
        for (int path = 0; path < 2; ++path) {
            // The guard lives for one pass of the loop, so the second pass starts with its own
            // setting. The key schedule is made under it too, which keeps schedule and block code
            // on the same path.
            PathGuard guard(path == 0);
            AesContext ctx;
            aesSetKey(key.data(), key.size(), 3, &ctx);
            // Each output is the next input, so a single wrong block changes everything after it
            // and comparing the final block is enough.
            for (int i = 0; i < 1000; ++i)
                aesEncrypt(chain[path], chain[path], &ctx);
            std::uint8_t back[16];
            std::memcpy(back, chain[path], 16);
            for (int i = 0; i < 1000; ++i)
                aesDecrypt(back, back, &ctx);
            // Undoing all 1000 steps must lead back to the zero block, 32 zero digits in hex. This
            // checks each path by itself, before the two are compared.
            EXPECT_EQ(ToHex(back, 16), std::string(32, '0'));
        }
        EXPECT_EQ(ToHex(chain[0], 16), ToHex(chain[1], 16)) << keyLength;
    }
}

// One context is keyed again and again here, so each step also checks that nothing usable remains
// from the key before.
TEST(Aes, DirectionAndLengthRules)
{
    const auto key = Hex("000102030405060708090a0b0c0d0e0f");
    const auto plain = Hex("00112233445566778899aabbccddeeff");
    AesContext ctx;
    ASSERT_EQ(aesSetKey(key.data(), 16, kAesDecrypt, &ctx), 1);
    std::uint8_t out[16];
    // The fill pattern makes a write visible: 16 untouched bytes of 0xEE read as 32 times the
    // digit e.
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(aesEncrypt(plain.data(), out, &ctx), 0);
    EXPECT_EQ(ToHex(out, 16), std::string(32, 'e'));

    // Setting the key again replaces the allowed direction and does not add to it, so decryption
    // is now refused.
    ASSERT_EQ(aesSetKey(key.data(), 16, kAesEncrypt, &ctx), 1);
    EXPECT_EQ(aesDecrypt(plain.data(), out, &ctx), 0);
    EXPECT_EQ(ToHex(out, 16), std::string(32, 'e'));

    // 20 bytes is no AES key length. The context still held a working encrypt key, and the failed
    // call must clear its direction so that this older key cannot be used by mistake.
    std::uint8_t key20[20] = {};
    EXPECT_EQ(aesSetKey(key20, 20, 3, &ctx), 0);
    EXPECT_EQ(ctx.direction, 0);
    EXPECT_EQ(aesEncrypt(plain.data(), out, &ctx), 0);
    // A valid key without a direction is refused as well, and the context stays unusable.
    EXPECT_EQ(aesSetKey(key.data(), 16, 0, &ctx), 0);
    EXPECT_EQ(aesDecrypt(plain.data(), out, &ctx), 0);
}

// Runs every AesPaths test twice, with names ending in /Portable and /Accelerated. On a processor
// without AES instructions the second run has no acceleration to use and still has to pass.
INSTANTIATE_TEST_SUITE_P(Paths, AesPaths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Portable" : "Accelerated"; });
