// DES and triple DES against FIPS 81 / SP 800-67 and the classic single-block
// vectors (tests/fixtures/crypto/des.vec); key forms and the argument order (output before input).
#include "CryptoLib/des.h"
#include "CryptoTestUtil.h"
#include "VectorFile.h"

#include <gtest/gtest.h>

using namespace cryptotest;

namespace {

// Runs each 8-byte block on its own, with no chaining between blocks. The data is taken by value,
// so the in-place work leaves the caller's vector as it was. Its size must be a multiple of 8, or
// the last block would reach past the end.
std::vector<std::uint8_t> Blocks(const DesContext& ctx, bool triple, std::uint32_t flags,
                              std::vector<std::uint8_t> data)
{
    for (std::size_t off = 0; off < data.size(); off += 8) {
        if (triple)
            des3Crypt(flags, &ctx, data.data() + off, data.data() + off);  // in place
        else
            desCrypt(flags, &ctx, data.data() + off, data.data() + off);
    }
    return data;
}

} // namespace

TEST(Des, KnownAnswers)
{
    for (const char* algorithm : {"DES", "3DES"}) {
        for (const auto& v : SectionOf("des.vec", algorithm, {"DES", "3DES"})) {
            const auto key = v.Bytes("Key"), plain = v.Bytes("In"), cipher = v.Bytes("Out");
            DesContext ctx;
            ASSERT_EQ(des3SetKey(&ctx, key.data(), key.size()), 0) << v.where;
            // The key length decides which cipher runs; the check below makes sure that it agrees
            // with the section the vector came from.
            const bool triple = key.size() > 8;
            EXPECT_EQ(triple, std::string(algorithm) == "3DES") << v.where;
            EXPECT_EQ(ToHex(Blocks(ctx, triple, 0, plain)), ToHex(cipher)) << v.where;
            // Decryption starts from the file's ciphertext, not from the result above, so an
            // encryption error can't hide or cause a failure here.
            EXPECT_EQ(ToHex(Blocks(ctx, triple, kDesDecrypt, cipher)), ToHex(plain)) << v.where;
            // Single-key contexts give single DES through des3Crypt as well.
            if (!triple) {
                EXPECT_EQ(ToHex(Blocks(ctx, true, 0, plain)), ToHex(cipher)) << v.where;
            }
        }
    }
}

TEST(Des, OutputBeforeInput)
{
    const auto key = Hex("133457799bbcdff1");
    DesContext ctx;
    des3SetKey(&ctx, key.data(), 8);
    const auto in = Hex("0123456789abcdef");
    // The output starts as zeros and the input is compared afterwards, so a function that took its
    // arguments the other way round would fail on both checks.
    std::uint8_t out[8] = {};
    desCrypt(0, &ctx, out, in.data());
    EXPECT_EQ(ToHex(out, 8), "85e813540f0ab405");
    EXPECT_EQ(ToHex(in), "0123456789abcdef");
}

// Triple DES encrypts, decrypts and encrypts again. With three equal keys the first two steps
// cancel and one encryption remains.
TEST(Des, TripleWithEqualKeysIsSingle)
{
    const auto key = Hex("0123456789abcdef");
    std::vector<std::uint8_t> k3;
    for (int i = 0; i < 3; ++i)
        k3.insert(k3.end(), key.begin(), key.end());
    DesContext single, triple;
    des3SetKey(&single, key.data(), 8);
    des3SetKey(&triple, k3.data(), 24);
    const auto plain = Hex("4e6f772069732074");
    EXPECT_EQ(ToHex(Blocks(triple, true, 0, plain)), ToHex(Blocks(single, false, 0, plain)));
}

TEST(Des, SevenByteKeysEqualTheirWideForm)
{
    // 56 key bits per key: 7 bytes widen to 8 with the low (parity) bit of each byte clear.
    const auto narrow = Hex("0091a2b3c4d5e6" "11d1a2b3c4d5e6");
    std::vector<std::uint8_t> wide;
    for (int k = 0; k < 2; ++k) {
        // Joins the 7 bytes into one 56-bit number, then cuts it into eight groups of 7 bits from
        // the top, with shifts 49, 42 and so on down to 0. The bytes 00 91 A2 give the groups 00,
        // 24, 34, which become 00, 48, 68 once shifted left.
        std::uint64_t bits = 0;
        for (int i = 0; i < 7; ++i)
            bits = (bits << 8) | narrow[7 * k + i];
        for (int i = 0; i < 8; ++i)
            wide.push_back(std::uint8_t(((bits >> (49 - 7 * i)) & 0x7F) << 1));
    }
    // Checks the widening itself against a fixed value, since the comparisons below depend on it.
    EXPECT_EQ(ToHex(wide).substr(0, 16), "004868563c2656cc");
    DesContext a, b;
    ASSERT_EQ(des3SetKey(&a, narrow.data(), 14), 0);
    ASSERT_EQ(des3SetKey(&b, wide.data(), 16), 0);
    const auto plain = Hex("54686520717566636b2062726f776e20");
    EXPECT_EQ(ToHex(Blocks(a, true, 0, plain)), ToHex(Blocks(b, true, 0, plain)));
    // 7 and 21 bytes work the same way.
    std::vector<std::uint8_t> narrow3 = narrow, wide3 = wide;
    // Repeating the first key as the third makes 21 and 24 bytes, the three-key lengths.
    narrow3.insert(narrow3.end(), narrow.begin(), narrow.begin() + 7);
    wide3.insert(wide3.end(), wide.begin(), wide.begin() + 8);
    ASSERT_EQ(des3SetKey(&a, narrow3.data(), 21), 0);
    ASSERT_EQ(des3SetKey(&b, wide3.data(), 24), 0);
    EXPECT_EQ(ToHex(Blocks(a, true, 0, plain)), ToHex(Blocks(b, true, 0, plain)));
    ASSERT_EQ(des3SetKey(&a, narrow.data(), 7), 0);
    ASSERT_EQ(des3SetKey(&b, wide.data(), 8), 0);
    EXPECT_EQ(ToHex(Blocks(a, false, 0, plain)), ToHex(Blocks(b, false, 0, plain)));
}

// DES takes 7 bits from each key byte and leaves out the lowest, so flipping that bit in all eight
// bytes must give the same ciphertext.
TEST(Des, ParityBitsAreIgnored)
{
    const auto key = Hex("0123456789abcdef");
    auto flipped = key;
    for (auto& b : flipped)
        b ^= 1;
    DesContext a, b;
    des3SetKey(&a, key.data(), 8);
    des3SetKey(&b, flipped.data(), 8);
    const auto plain = Hex("4e6f772069732074");
    EXPECT_EQ(ToHex(Blocks(a, false, 0, plain)), ToHex(Blocks(b, false, 0, plain)));
}

TEST(Des, OtherKeyLengthsAreRefused)
{
    // The array is as long as the largest length tried, so no call claims more key bytes than
    // exist.
    const std::uint8_t key[32] = {1, 2, 3};
    DesContext ctx;
    // These lie around the accepted lengths 7, 8, 14, 16, 21 and 24, so a key is refused rather
    // than cut or padded.
    for (std::size_t length : {0u, 1u, 6u, 9u, 15u, 20u, 23u, 25u, 32u})
        EXPECT_EQ(des3SetKey(&ctx, key, length), -1) << length;
}
