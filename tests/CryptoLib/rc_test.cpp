// RC2 against all RFC 2268 vectors, RC4 against published key streams.
#include "CryptoLib/rc2.h"
#include "CryptoLib/rc4.h"
#include "CryptoTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace cryptotest;

namespace {

struct Rc2Vector {
    const char* key;
    std::uint32_t effectiveBits;
    const char* plain;
    const char* cipher;
};

const Rc2Vector kRc2Vectors[] = {  // RFC 2268 section 5
    {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
    {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
    {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
    {"88", 64, "0000000000000000", "61a8a244adacccf0"},
    {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
    {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
    {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
    {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129,
     "0000000000000000", "5b78d3a43dfff1f1"},
};

struct Rc4Vector {
    std::string key;
    std::string plain;
    const char* cipher;
};

const Rc4Vector kRc4Vectors[] = {
    {"Key", "Plaintext", "bbf316e8d940af0ad3"},
    {"Wiki", "pedia", "1021bf0420"},
    {"Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
};

} // namespace

TEST(Rc2, Rfc2268Vectors)
{
    for (const auto& v : kRc2Vectors) {
        const auto key = Hex(v.key), plain = Hex(v.plain), cipher = Hex(v.cipher);
        Rc2Context ctx{};
        ctx.effectiveBits = v.effectiveBits;
        ASSERT_EQ(rc2SetKey(&ctx, key.data(), key.size()), 0);
        std::uint8_t out[8];
        rc2Crypt(0, &ctx, out, plain.data());
        EXPECT_EQ(ToHex(out, 8), v.cipher) << v.key << "/" << v.effectiveBits;
        rc2Crypt(kRc2Decrypt, &ctx, out, out);
        EXPECT_EQ(ToHex(out, 8), v.plain) << v.key << "/" << v.effectiveBits;
    }
}

TEST(Rc2, EffectiveBitsDefaultAndLongKeys)
{
    // 0 means eight times the key length: the 16-byte key's 128-bit vector.
    const auto key = Hex("88bca90e90875a7f0f79c384627bafb2");
    Rc2Context ctx{};
    ASSERT_EQ(rc2SetKey(&ctx, key.data(), key.size()), 0);
    const std::uint8_t zero[8] = {};
    std::uint8_t out[8];
    rc2Crypt(0, &ctx, out, zero);
    EXPECT_EQ(ToHex(out, 8), "2269552ab0f85ca6");

    // Keys longer than 128 bytes are cut to 128.
    std::vector<std::uint8_t> longKey(200);
    for (std::size_t i = 0; i < longKey.size(); ++i)
        longKey[i] = std::uint8_t(i * 7);
    Rc2Context a{}, b{};
    rc2SetKey(&a, longKey.data(), 200);
    rc2SetKey(&b, longKey.data(), 128);
    EXPECT_EQ(std::memcmp(a.keys, b.keys, sizeof(a.keys)), 0);
    EXPECT_EQ(rc2SetKey(&a, longKey.data(), 0), -1);
}

TEST(Rc4, KnownAnswers)
{
    for (const auto& v : kRc4Vectors) {
        Rc4Context ctx;
        ASSERT_EQ(rc4SetKey(&ctx, reinterpret_cast<const std::uint8_t*>(v.key.data()), v.key.size()), 0);
        std::vector<std::uint8_t> data = Bytes(v.plain);
        rc4Crypt(0, &ctx, data.data(), data.data(), data.size());
        EXPECT_EQ(ToHex(data), v.cipher) << v.key;
    }
    // RFC 6229: 40-bit key 0102030405, key stream at offsets 0 and 16, 240 and 256.
    const auto key = Hex("0102030405");
    Rc4Context ctx;
    rc4SetKey(&ctx, key.data(), key.size());
    std::vector<std::uint8_t> stream(272, 0);
    rc4Crypt(0, &ctx, stream.data(), stream.data(), stream.size());
    EXPECT_EQ(ToHex(stream.data(), 32), "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919");
    EXPECT_EQ(ToHex(stream.data() + 240, 32), "28cb1132c96ce286421dcaadb8b69eae1cfcf62b03eddb641d77dfcf7f8d8c93");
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
    for (std::size_t piece : {1u, 7u, 8u, 9u, 64u, 300u}) {
        rc4Crypt(0, &split, b.data() + off, data.data() + off, piece);
        off += piece;
    }
    rc4Crypt(0, &split, b.data() + off, data.data() + off, data.size() - off);
    EXPECT_EQ(a, b);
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
    rc4Crypt(0, &whole, a.data(), data.data(), 7001);
    rc4Crypt(0, &whole, a.data() + 7001, data.data() + 7001, data.size() - 7001);
    for (std::size_t off = 0; off < data.size(); off += 100)
        rc4Crypt(0, &pieces, b.data() + off, data.data() + off, 100);
    EXPECT_EQ(a, b);
    EXPECT_EQ(whole.i, pieces.i);
    EXPECT_EQ(whole.j, pieces.j);
    EXPECT_EQ(std::memcmp(whole.state, pieces.state, 256), 0);
}
