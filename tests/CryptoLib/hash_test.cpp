// SHA-1, MD5 and MD2 against the standards' vectors, streamed in pieces and
// across the padding boundaries.
#include "CryptoLib/md2.h"
#include "CryptoLib/md5.h"
#include "CryptoLib/sha.h"
#include "CryptoTestUtil.h"

#include <gtest/gtest.h>

#include <functional>

using namespace cryptotest;

namespace {

struct Vector {
    std::string message;
    std::size_t repeat;
    const char* digest;
};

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

std::vector<std::uint8_t> Expand(const Vector& v)
{
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i < v.repeat; ++i)
        data.insert(data.end(), v.message.begin(), v.message.end());
    return data;
}

const Vector kSha1Vectors[] = {  // FIPS 180-1 appendices A-C, and the empty message
    {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
};

const Vector kMd5Vectors[] = {  // RFC 1321 appendix A.5
    {"", 1, "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", 1, "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
};

const Vector kMd2Vectors[] = {  // RFC 1319 appendix A.5
    {"", 1, "8350e5a3e24c153df2275c9f80692773"},
    {"a", 1, "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
    {"abc", 1, "da853b0d3f88d99b30283a69e6ded6bb"},
    {"message digest", 1, "ab4f496bfb2a530b219ff33031fe06b0"},
    {"abcdefghijklmnopqrstuvwxyz", 1, "4e8ddff3650292ab5a4108c3aa47940b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "da33def2a42df13975352846c30338cd"},
    {"1234567890", 8, "d5976f79d83d3a0dc9806c3c66f3efd8"},
};

class HashPaths : public ::testing::TestWithParam<bool> {
protected:
    PathGuard guard{GetParam()};
};

} // namespace

TEST_P(HashPaths, Sha1KnownAnswers)
{
    for (const auto& v : kSha1Vectors)
        EXPECT_EQ(Sha1::Digest(Expand(v)), v.digest) << v.message.substr(0, 20) << " x" << v.repeat;
}

TEST_P(HashPaths, Md5KnownAnswers)
{
    for (const auto& v : kMd5Vectors)
        EXPECT_EQ(Md5::Digest(Expand(v)), v.digest) << v.message;
}

TEST(Md2, KnownAnswers)
{
    for (const auto& v : kMd2Vectors)
        EXPECT_EQ(Md2::Digest(Expand(v)), v.digest) << v.message;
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
