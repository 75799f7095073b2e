// RSA: PKCS #1 v1.5 padding and unpadding, key generation, the raw
// operations with and without the CRT parts, and remote blinding.
#include "CryptoLib/mpiarith.h"
#include "CryptoLib/mpicore.h"
#include "CryptoLib/mpiprime.h"
#include "CryptoLib/rsa.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Block(std::uint8_t type, int padding, std::uint8_t padByte, int dataLength)
{
    Bytes b{0, type};
    b.insert(b.end(), static_cast<std::size_t>(padding), padByte);
    b.push_back(0);
    for (int i = 0; i < dataLength; ++i)
        b.push_back(static_cast<std::uint8_t>(0x41 + i));
    return b;
}

TEST(RsaPadding, PadsBothBlockTypes)
{
    Bytes data(117, 0x5A), out(128);
    ASSERT_EQ(rsaPad(out.data(), 1, 128, data.data(), 117), 128);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(Bytes(out.begin() + 2, out.begin() + 10), Bytes(8, 0xFF));
    EXPECT_EQ(out[10], 0);
    EXPECT_EQ(Bytes(out.begin() + 11, out.end()), data);
    EXPECT_EQ(rsaPad(out.data(), 1, 128, data.data(), 118), -1303);
    EXPECT_EQ(rsaPad(out.data(), 2, 128, data.data(), 10), -3416);

    // Type 2: random nonzero padding, different each time.
    Bytes again(128);
    ASSERT_EQ(rsaPad(out.data(), 0, 128, data.data(), 20), 128);
    ASSERT_EQ(rsaPad(again.data(), 0, 128, data.data(), 20), 128);
    EXPECT_EQ(out[1], 2);
    for (int i = 2; i < 128 - 21; ++i)
        EXPECT_NE(out[i], 0) << i;
    EXPECT_EQ(out[128 - 21], 0);
    EXPECT_NE(out, again);
    Bytes back(128);
    EXPECT_EQ(rsaUnpad(back.data(), 1, out.data(), 128), 20);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 20), Bytes(data.begin(), data.begin() + 20));
}

TEST(RsaPadding, UnpadResults)
{
    struct Case {
        const char* what;
        Bytes block;
        int expectType2;
        int expected;
    };
    Bytes noSeparator = Block(2, 20, 0x33, 0);
    noSeparator.pop_back();
    noSeparator.push_back(0x33);
    Bytes badFirst = Block(1, 8, 0xFF, 4);
    badFirst[0] = 1;
    Bytes type1Broken = Block(1, 9, 0xFF, 4);
    type1Broken[5] = 0xFE;
    const Case cases[] = {
        {"type 2, 8 padding bytes", Block(2, 8, 0x77, 5), 1, 5},
        {"type 2, 7 padding bytes", Block(2, 7, 0x77, 5), 1, -3417},
        {"type 2, no separator", noSeparator, 1, -3417},
        {"type 2, empty data", Block(2, 8, 0x01, 0), 1, 0},
        // Decryption answers one code for every fault: a wrong block type
        // looks the same as a bad separator (no padding oracle).
        {"type 1 where type 2 is expected", Block(1, 8, 0xFF, 4), 1, -3417},
        {"first byte not zero, type 2 expected", [] { Bytes b = Block(2, 8, 9, 4); b[0] = 1; return b; }(), 1, -3417},
        {"type 2 where types 0 and 1 are expected", Block(2, 8, 0x77, 4), 0, -3416},
        {"type 1", Block(1, 8, 0xFF, 4), 0, 4},
        {"type 1, 7 padding bytes", Block(1, 7, 0xFF, 4), 0, -3417},
        {"type 1, padding not 0xFF", type1Broken, 0, -3417},
        {"type 0", Block(0, 8, 0x00, 4), 0, 4},
        {"type 3", Block(3, 8, 0xFF, 4), 0, -3417},
        {"first byte not zero", badFirst, 0, -3417},
    };
    for (const Case& c : cases) {
        Bytes out(c.block.size());
        EXPECT_EQ(rsaUnpad(out.data(), c.expectType2, c.block.data(), static_cast<int>(c.block.size())), c.expected)
            << c.what;
        if (c.expected > 0) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + c.expected), Bytes(c.block.end() - c.expected, c.block.end()))
                << c.what;
        }
    }
}

// Significant big-endian bytes of a number.
Bytes BytesOf(MpiConst n)
{
    Bytes b(static_cast<std::size_t>(mpiByteLength(n)));
    mpiOutput(b.data(), b.size(), n);
    return b;
}

class RsaKeyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(rsaGenerateKey(&key_, 1024, 65537, 1), 0); }
    static void TearDownTestSuite() { rsaKeyFree(&key_); }
    static RsaKey key_;
};
RsaKey RsaKeyTest::key_{};

TEST_F(RsaKeyTest, GeneratedKeyIsConsistent)
{
    EXPECT_EQ(key_.isPrivate, 1);
    EXPECT_EQ(key_.size, 128);
    EXPECT_EQ(mpiLogb2(key_.n), 1024);
    EXPECT_EQ(mpiLogb2(key_.p), 512);
    EXPECT_EQ(mpiLogb2(key_.q), 512);
    EXPECT_LT(mpiCompare(key_.p, key_.q), 0);
    EXPECT_EQ(mpiPrimeXTest(key_.p), 1);
    EXPECT_EQ(mpiPrimeXTest(key_.q), 1);
    // The primes come from independent seeds: beyond the top and bottom
    // words they share no more bytes than chance gives.
    Bytes p = BytesOf(key_.p), q = BytesOf(key_.q);
    int same = 0;
    for (std::size_t i = 4; i + 4 < p.size(); ++i)
        same += p[i] == q[i];
    EXPECT_LT(same, 8);
}

TEST_F(RsaKeyTest, RawOperationsRoundTripWithAndWithoutCrt)
{
    Bytes msg(128);
    for (std::size_t i = 0; i < msg.size(); ++i)
        msg[i] = static_cast<std::uint8_t>(i * 31 + 7);
    msg[0] = 0;
    Bytes c = msg;
    ASSERT_GT(rsaPublicCrypt(c.data(), 128, &key_), 0);
    EXPECT_NE(c, msg);
    Bytes m = c;
    ASSERT_EQ(rsaPrivateCrypt(m.data(), 128, &key_), 127);
    EXPECT_EQ(m, msg);
    // Blinded each time, yet the same result.
    Bytes m2 = c;
    ASSERT_EQ(rsaPrivateCrypt(m2.data(), 128, &key_), 127);
    EXPECT_EQ(m2, msg);

    // A key with only n and d takes the plain exponentiation.
    RsaKey plain{};
    plain.isPrivate = 1;
    plain.n = mpiNewCopy(key_.n);
    plain.d = mpiNewCopy(key_.d);
    Bytes m3 = c;
    ASSERT_EQ(rsaPrivateCrypt(m3.data(), 128, &plain), 127);
    EXPECT_EQ(m3, msg);
    rsaKeyFree(&plain);
    EXPECT_EQ(plain.n, nullptr);

    // A result longer than the buffer cannot be written.
    Bytes shortBuf(120, 0xFF);
    EXPECT_EQ(rsaPublicCrypt(shortBuf.data(), 120, &key_) < -6100, true);
}

TEST_F(RsaKeyTest, RemoteBlindingRoundTrip)
{
    Bytes n = BytesOf(key_.n), e = BytesOf(key_.e);
    Bytes c(128, 0x42);
    c[0] = 0x11;
    Bytes direct = c;
    ASSERT_GE(rsaPrivateCrypt(direct.data(), 128, &key_), 0);

    RsaBlindContext* ctx = nullptr;
    Bytes blinded(128);
    ASSERT_EQ(rsaBlind(&ctx, n.data(), n.size(), e.data(), e.size(), c.data(), c.size(), blinded.data()), CKR_OK);
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(blinded, c);
    // The remote party's private operation on the blinded value.
    ASSERT_GE(rsaPrivateCrypt(blinded.data(), 128, &key_), 0);
    Bytes result(128);
    ASSERT_EQ(rsaUnblind(&ctx, blinded.data(), blinded.size(), result.data()), CKR_OK);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(result, direct);

    EXPECT_EQ(rsaBlind(&ctx, n.data(), n.size(), e.data(), e.size(), c.data(), 127, blinded.data()),
              CKR_ENCRYPTED_DATA_LEN_RANGE);
    ASSERT_EQ(rsaBlind(&ctx, n.data(), n.size(), e.data(), e.size(), c.data(), c.size(), blinded.data()), CKR_OK);
    EXPECT_EQ(rsaUnblind(&ctx, blinded.data(), 127, result.data()), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(ctx, nullptr);  // freed in every case
}

// The self-test encrypts and decrypts a block of the modulus's size: small
// moduli (13 to 23 bytes once made it write in front of its block) get a
// shorter text, and the keys still work.
TEST(RsaKeyGeneration, SelfTestIsSafeForSmallModuli)
{
    for (int bits : {100, 128, 150, 184, 192, 200}) {
        RsaKey key{};
        ASSERT_EQ(rsaGenerateKey(&key, bits, 65537, 1), 0) << bits;
        const int size = mpiByteLength(key.n);
        EXPECT_EQ(size, (bits + 7) / 8) << bits;
        Bytes block(static_cast<std::size_t>(size), 0);
        block.back() = 0x42;
        const Bytes plain = block;
        ASSERT_GE(rsaPublicCrypt(block.data(), size, &key), 0) << bits;
        ASSERT_GE(rsaPrivateCrypt(block.data(), size, &key), 0) << bits;
        EXPECT_EQ(block, plain) << bits;
        rsaKeyFree(&key);
    }
    // Tinier sizes may fail, but only with an answer.
    for (int bits : {2, 8, 16, 24, 32, 48, 64, 96}) {
        RsaKey key{};
        const int rc = rsaGenerateKey(&key, bits, 65537, 1);
        EXPECT_TRUE(rc == 0 || rc < 0) << bits;
        rsaKeyFree(&key);
    }
}

// An exponent of 1 makes d = 1, a key whose signature is its input.
TEST(RsaKeyGeneration, ExponentsBelowThreeAreRefused)
{
    for (std::int32_t e : {1, 0, -3, -65537}) {
        RsaKey key{};
        EXPECT_EQ(rsaGenerateKey(&key, 512, e, 1), kRsaErrKey) << e;
        rsaKeyFree(&key);
    }
}

TEST(RsaKeyGeneration, ExponentNotCoprimeGivesUp)
{
    RsaKey key{};
    // An even exponent is never coprime to (p - 1)(q - 1).
    EXPECT_EQ(rsaGenerateKey(&key, 128, 4, 1), -1);
    rsaKeyFree(&key);
    EXPECT_EQ(rsaKeyAlloc(&key, 2048), 0);
    EXPECT_GE(mpiCapacity(key.n), 256u);
    EXPECT_GE(mpiCapacity(key.p), 128u);
    rsaKeyFree(&key);
}

} // namespace
