// SHA-1, MD5 and MD2 against the standards' vectors (tests/fixtures/crypto/
// hash.vec), streamed in pieces and across the padding boundaries.
#include "CryptoLib/md2.h"
#include "CryptoLib/md5.h"
#include "CryptoLib/sha.h"
#include "CryptoTestUtil.h"
#include "VectorFile.h"

#include <gtest/gtest.h>

#include <functional>

using namespace cryptotest;

namespace {

template <typename Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, const void*, std::size_t),
          void (*Final)(std::uint8_t*, Ctx*), std::size_t N>
struct Hash {
    static std::string Digest(const std::vector<std::uint8_t>& data, std::size_t piece = 0)
    {
        Ctx ctx;
        Init(&ctx);
        if (piece == 0) {
            Update(&ctx, data.data(), data.size());
        } else {
            for (std::size_t off = 0; off < data.size(); off += piece)
                Update(&ctx, data.data() + off, std::min(piece, data.size() - off));
        }
        std::uint8_t out[N];
        Final(out, &ctx);
        return ToHex(out, N);
    }
};

using Sha1 = Hash<ShaContext, shaInit, shaUpdate, shaFinal, kShaDigestLength>;
using Md5 = Hash<Md5Context, md5Init, md5Update, md5Final, kMd5DigestLength>;
using Md2 = Hash<Md2Context, md2Init, md2Update, md2Final, kMd2DigestLength>;

std::vector<std::uint8_t> Expand(const VectorCase& v)
{
    const auto message = v.Bytes("In");
    std::vector<std::uint8_t> data;
    for (unsigned long i = v.Number("Repeat", 1); i > 0; --i)
        data.insert(data.end(), message.begin(), message.end());
    return data;
}

// The known answers of tests/fixtures/crypto/hash.vec for one digest.
std::vector<VectorCase> HashVectors(const std::string& algorithm)
{
    return SectionOf("hash.vec", algorithm, {"SHA-1", "MD5", "MD2"});
}

class HashPaths : public ::testing::TestWithParam<bool> {
protected:
    PathGuard guard{GetParam()};
};

} // namespace

TEST_P(HashPaths, Sha1KnownAnswers)
{
    for (const auto& v : HashVectors("SHA-1"))
        EXPECT_EQ(Sha1::Digest(Expand(v)), v.HexText("Out")) << v.where;
}

TEST_P(HashPaths, Md5KnownAnswers)
{
    for (const auto& v : HashVectors("MD5"))
        EXPECT_EQ(Md5::Digest(Expand(v)), v.HexText("Out")) << v.where;
}

TEST(Md2, KnownAnswers)
{
    for (const auto& v : HashVectors("MD2"))
        EXPECT_EQ(Md2::Digest(Expand(v)), v.HexText("Out")) << v.where;
}

// Streaming in pieces of 1, 63, 64 and 65 bytes (and odd sizes) equals one call,
// for message lengths around the one-block / two-block padding boundary (55, 56)
// and a few blocks long.
TEST_P(HashPaths, PiecesEqualOneCall)
{
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
        std::vector<std::uint8_t> data(length);
        for (std::size_t i = 0; i < length; ++i)
            data[i] = std::uint8_t(i * 131 + 7);
        const std::string sha = Sha1::Digest(data), md5 = Md5::Digest(data), md2 = Md2::Digest(data);
        for (std::size_t piece : {1u, 3u, 15u, 16u, 17u, 63u, 64u, 65u}) {
            EXPECT_EQ(Sha1::Digest(data, piece), sha) << length << "/" << piece;
            EXPECT_EQ(Md5::Digest(data, piece), md5) << length << "/" << piece;
            EXPECT_EQ(Md2::Digest(data, piece), md2) << length << "/" << piece;
        }
    }
}

// 55 bytes pad into one final block, 56 into two: the vectors pin both cases.
TEST_P(HashPaths, PaddingBoundary)
{
    EXPECT_EQ(Sha1::Digest(std::vector<std::uint8_t>(55, 'a')), "c1c8bbdc22796e28c0e15163d20899b65621d65a");
    EXPECT_EQ(Sha1::Digest(std::vector<std::uint8_t>(56, 'a')), "c2db330f6083854c99d4b5bfb6e8f29f201be699");
    EXPECT_EQ(Md5::Digest(std::vector<std::uint8_t>(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
    EXPECT_EQ(Md5::Digest(std::vector<std::uint8_t>(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
}

INSTANTIATE_TEST_SUITE_P(Paths, HashPaths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Portable" : "Accelerated"; });

// The byte count is 64 bits wide: 4 GiB + 64 zero bytes (values from sha1sum
// and md5sum) would hash as a 64-byte message with a 32-bit count.
TEST(HashLength, MessagesBeyondFourGiB)
{
    const std::vector<std::uint8_t> zeros(1 << 20, 0);
    ShaContext sha;
    Md5Context md5;
    shaInit(&sha);
    md5Init(&md5);
    for (int i = 0; i < 4096; ++i) {
        shaUpdate(&sha, zeros.data(), zeros.size());
        md5Update(&md5, zeros.data(), zeros.size());
    }
    shaUpdate(&sha, zeros.data(), 64);
    md5Update(&md5, zeros.data(), 64);
    std::uint8_t sd[20], md[16];
    shaFinal(sd, &sha);
    md5Final(md, &md5);
    EXPECT_EQ(ToHex(sd, 20), "3cd046cdabd4878d56a0ca9d55de5ad6bf5d8bbd");
    EXPECT_EQ(ToHex(md, 16), "023258fcb1855ab326e9a40604531802");
}

TEST(HashFinal, WipesContext)
{
    ShaContext sha;
    shaInit(&sha);
    shaUpdate(&sha, "secret key", 10);
    std::uint8_t d[20];
    shaFinal(d, &sha);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&sha);
    for (std::size_t i = 0; i < sizeof(sha); ++i)
        ASSERT_EQ(p[i], 0) << i;
}
