// RC2 against all RFC 2268 vectors, RC4 against published key streams
// (tests/fixtures/crypto/rc.vec).
#include "CryptoLib/rc2.h"
#include "CryptoLib/rc4.h"
#include "CryptoTestUtil.h"
#include "VectorFile.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace cryptotest;

namespace {

// The list names all three sections that the tests in this file ask for, so a test reading a new
// section needs its name added here too.
std::vector<VectorCase> RcVectors(const std::string& algorithm)
{
    return SectionOf("rc.vec", algorithm, {"RC2", "RC4", "RC4-keystream"});
}

} // namespace

TEST(Rc2, Rfc2268Vectors)
{
    for (const auto& v : RcVectors("RC2")) {
        const auto key = v.Bytes("Key"), plain = v.Bytes("In"), cipher = v.Bytes("Out");
        // rc2Crypt takes no length: it reads and writes one 8-byte block. The size checks must
        // therefore stop the test before a shorter vector is read past its end.
        ASSERT_EQ(plain.size(), 8u) << v.where;
        ASSERT_EQ(cipher.size(), 8u) << v.where;
        Rc2Context ctx{};
        // This has to be set before rc2SetKey, because the effective bit count shapes the expanded
        // key and not the later block calls.
        ctx.effectiveBits = static_cast<std::uint32_t>(v.Number("Bits", 0));
        ASSERT_EQ(rc2SetKey(&ctx, key.data(), key.size()), 0) << v.where;
        std::uint8_t out[8];
        rc2Crypt(0, &ctx, out, plain.data());
        EXPECT_EQ(ToHex(out, 8), ToHex(cipher)) << v.where;
        // Decryption runs with the same buffer as input and output, so this checks the inverse and
        // in-place use together.
        rc2Crypt(kRc2Decrypt, &ctx, out, out);
        EXPECT_EQ(ToHex(out, 8), ToHex(plain)) << v.where;
    }
}

TEST(Rc2, EffectiveBitsDefaultAndLongKeys)
{
    // 0 means eight times the key length: the 16-byte key's 128-bit vector.
    const auto key = Hex("88bca90e90875a7f0f79c384627bafb2");
    // The empty braces matter: they leave effectiveBits at 0, which selects the default of 16 * 8
    // = 128 bits.
    Rc2Context ctx{};
    ASSERT_EQ(rc2SetKey(&ctx, key.data(), key.size()), 0);
    const std::uint8_t zero[8] = {};
    std::uint8_t out[8];
    rc2Crypt(0, &ctx, out, zero);
    EXPECT_EQ(ToHex(out, 8), "2269552ab0f85ca6");

    // Keys longer than 128 bytes are cut to 128.
    std::vector<std::uint8_t> longKey(200);
    // Since 7 is odd, i * 7 modulo 256 does not repeat within 200 bytes, so the tail is no copy of
    // the beginning.
    for (std::size_t i = 0; i < longKey.size(); ++i)
        longKey[i] = std::uint8_t(i * 7);
    Rc2Context a{}, b{};
    rc2SetKey(&a, longKey.data(), 200);
    rc2SetKey(&b, longKey.data(), 128);
    // Comparing the expanded keys shows directly whether bytes 128 to 199 had any influence.
    EXPECT_EQ(std::memcmp(a.keys, b.keys, sizeof(a.keys)), 0);
    EXPECT_EQ(rc2SetKey(&a, longKey.data(), 0), -1);
}

TEST(Rc4, KnownAnswers)
{
    for (const auto& v : RcVectors("RC4")) {
        const auto key = v.Bytes("Key"), cipher = v.Bytes("Out");
        Rc4Context ctx;
        ASSERT_EQ(rc4SetKey(&ctx, key.data(), key.size()), 0) << v.where;
        std::vector<std::uint8_t> data = v.Bytes("In");
        rc4Crypt(0, &ctx, data.data(), data.data(), data.size());
        EXPECT_EQ(ToHex(data), ToHex(cipher)) << v.where;
    }
    // Key stream (the cipher of zero bytes) from an offset on.
    for (const auto& v : RcVectors("RC4-keystream")) {
        const auto key = v.Bytes("Key"), expected = v.Bytes("Out");
        const std::size_t offset = v.Number("Offset", 0);
        Rc4Context ctx;
        ASSERT_EQ(rc4SetKey(&ctx, key.data(), key.size()), 0) << v.where;
        // RC4 cannot jump ahead, so the stream is produced from its first byte and the part before
        // the offset is ignored. With offset 16 and 8 expected bytes, 24 zeros are encrypted and
        // the last 8 compared.
        std::vector<std::uint8_t> stream(offset + expected.size(), 0);
        rc4Crypt(0, &ctx, stream.data(), stream.data(), stream.size());
        EXPECT_EQ(ToHex(stream.data() + offset, expected.size()), ToHex(expected)) << v.where;
    }
}

TEST(Rc4, ContinuedCallsEqualOneCall)
{
    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = std::uint8_t(i * 13);
    const auto key = Bytes("a key of some length");
    Rc4Context one, split;
    rc4SetKey(&one, key.data(), key.size());
    rc4SetKey(&split, key.data(), key.size());
    std::vector<std::uint8_t> a(data.size()), b(data.size());
    rc4Crypt(0, &one, a.data(), data.data(), data.size());
    std::size_t off = 0;
    // The pieces start at offsets 0, 1, 8, 16, 25 and 89 and add up to 389 bytes, which leaves 611
    // for the final call. Lengths 7, 8 and 9 lie on both sides of an eight-byte step.
    for (std::size_t piece : {1u, 7u, 8u, 9u, 64u, 300u}) {
        rc4Crypt(0, &split, b.data() + off, data.data() + off, piece);
        off += piece;
    }
    rc4Crypt(0, &split, b.data() + off, data.data() + off, data.size() - off);
    EXPECT_EQ(a, b);
    // Equal indices show that a further call would go on from the same position in both contexts.
    EXPECT_EQ(one.i, split.i);
    EXPECT_EQ(one.j, split.j);
}

// Long calls run over a wide copy of the state, short ones over the bytes
// themselves: both give one stream and leave the same context behind.
TEST(Rc4, LongAndShortCallsAgree)
{
    std::vector<std::uint8_t> data(20000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = std::uint8_t(i * 29 + 1);
    const auto key = Bytes("another key");
    Rc4Context whole, pieces;
    rc4SetKey(&whole, key.data(), key.size());
    rc4SetKey(&pieces, key.data(), key.size());
    std::vector<std::uint8_t> a(data.size()), b(data.size());
    // After 7001 bytes the index i stands at 7001 mod 256 = 89, so the second long call has to
    // pick up a state in mid-cycle.
    rc4Crypt(0, &whole, a.data(), data.data(), 7001);
    rc4Crypt(0, &whole, a.data() + 7001, data.data() + 7001, data.size() - 7001);
    // The 20000 bytes divide evenly into 200 calls. A total that is no multiple of 100 would make
    // the last call run past both buffers.
    for (std::size_t off = 0; off < data.size(); off += 100)
        rc4Crypt(0, &pieces, b.data() + off, data.data() + off, 100);
    EXPECT_EQ(a, b);
    EXPECT_EQ(whole.i, pieces.i);
    EXPECT_EQ(whole.j, pieces.j);
    EXPECT_EQ(std::memcmp(whole.state, pieces.state, 256), 0);
}
