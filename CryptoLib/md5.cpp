// MD5: the RFC 1321 compression, written out step by step.
#include "CryptoLib/md5.h"

#include "CryptoLib/blockhash.h"
#include "platform/SecureMemory.h"

#include <bit>
#include <cstring>

namespace {

// Computes MD5 over a message that arrives in pieces. md5Init sets the start state, md5Update
// hands the bytes to a shared helper that passes whole 64-byte blocks back to compress, and
// md5Final pads, writes the digest and wipes the context. The context carries state, count and
// buffer between calls, so the order is init, then updates, then final. compress loads each block
// as sixteen little-endian words and runs 64 steps on them through ff, gg, hh and ii.
inline std::uint32_t loadLe32(const std::uint8_t* p)
{
    std::uint32_t v;
    // memcpy lets p have any alignment; only a big-endian machine needs the swap.
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    return v;
}

// d ^ (b & (c ^ d)) takes c's bit where b is 1 and d's bit where b is 0, without computing ~b. The
// result replaces a, and the callers rotate which word plays that part.
inline void ff(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
               std::uint32_t x, int s, std::uint32_t t)
{
    a += x + t;
    a = b + std::rotl(a + (d ^ (b & (c ^ d))), s);
}
inline void gg(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
               std::uint32_t x, int s, std::uint32_t t)
{
    // G = (b & d) | (c & ~d); the two halves never overlap, so they can be
    // added separately and only (b & d) waits for the newest word b.
    a += x + t + (c & ~d);
    a = b + std::rotl(a + (b & d), s);
}
// A bit of b ^ c ^ d is 1 when an odd number of the three bits are 1.
inline void hh(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
               std::uint32_t x, int s, std::uint32_t t)
{
    a += x + t;
    a = b + std::rotl(a + (b ^ (c ^ d)), s);
}
inline void ii(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
               std::uint32_t x, int s, std::uint32_t t)
{
    a += x + t;
    a = b + std::rotl(a + (c ^ (b | ~d)), s);
}

void compress(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks)
{
    std::uint32_t x[16];
    for (; blocks; --blocks, data += 64) {
        for (int i = 0; i < 16; ++i)
            x[i] = loadLe32(data + 4 * i);
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

        // The four words shift one place per call, so after four calls each has been rewritten
        // once and a comes first again. Each step reads the newest word as its b, so the calls
        // cannot be swapped.
        ff(a, b, c, d, x[0], 7, 0xd76aa478);   ff(d, a, b, c, x[1], 12, 0xe8c7b756);
        ff(c, d, a, b, x[2], 17, 0x242070db);  ff(b, c, d, a, x[3], 22, 0xc1bdceee);
        ff(a, b, c, d, x[4], 7, 0xf57c0faf);   ff(d, a, b, c, x[5], 12, 0x4787c62a);
        ff(c, d, a, b, x[6], 17, 0xa8304613);  ff(b, c, d, a, x[7], 22, 0xfd469501);
        ff(a, b, c, d, x[8], 7, 0x698098d8);   ff(d, a, b, c, x[9], 12, 0x8b44f7af);
        ff(c, d, a, b, x[10], 17, 0xffff5bb1); ff(b, c, d, a, x[11], 22, 0x895cd7be);
        ff(a, b, c, d, x[12], 7, 0x6b901122);  ff(d, a, b, c, x[13], 12, 0xfd987193);
        ff(c, d, a, b, x[14], 17, 0xa679438e); ff(b, c, d, a, x[15], 22, 0x49b40821);

        // The second round takes the words in the order 5i + 1 mod 16: 1, 6, 11, 0 and so on.
        gg(a, b, c, d, x[1], 5, 0xf61e2562);   gg(d, a, b, c, x[6], 9, 0xc040b340);
        gg(c, d, a, b, x[11], 14, 0x265e5a51); gg(b, c, d, a, x[0], 20, 0xe9b6c7aa);
        gg(a, b, c, d, x[5], 5, 0xd62f105d);   gg(d, a, b, c, x[10], 9, 0x02441453);
        gg(c, d, a, b, x[15], 14, 0xd8a1e681); gg(b, c, d, a, x[4], 20, 0xe7d3fbc8);
        gg(a, b, c, d, x[9], 5, 0x21e1cde6);   gg(d, a, b, c, x[14], 9, 0xc33707d6);
        gg(c, d, a, b, x[3], 14, 0xf4d50d87);  gg(b, c, d, a, x[8], 20, 0x455a14ed);
        gg(a, b, c, d, x[13], 5, 0xa9e3e905);  gg(d, a, b, c, x[2], 9, 0xfcefa3f8);
        gg(c, d, a, b, x[7], 14, 0x676f02d9);  gg(b, c, d, a, x[12], 20, 0x8d2a4c8a);

        // The order is now 3i + 5 mod 16: 5, 8, 11, 14, 1.
        hh(a, b, c, d, x[5], 4, 0xfffa3942);   hh(d, a, b, c, x[8], 11, 0x8771f681);
        hh(c, d, a, b, x[11], 16, 0x6d9d6122); hh(b, c, d, a, x[14], 23, 0xfde5380c);
        hh(a, b, c, d, x[1], 4, 0xa4beea44);   hh(d, a, b, c, x[4], 11, 0x4bdecfa9);
        hh(c, d, a, b, x[7], 16, 0xf6bb4b60);  hh(b, c, d, a, x[10], 23, 0xbebfbc70);
        hh(a, b, c, d, x[13], 4, 0x289b7ec6);  hh(d, a, b, c, x[0], 11, 0xeaa127fa);
        hh(c, d, a, b, x[3], 16, 0xd4ef3085);  hh(b, c, d, a, x[6], 23, 0x04881d05);
        hh(a, b, c, d, x[9], 4, 0xd9d4d039);   hh(d, a, b, c, x[12], 11, 0xe6db99e5);
        hh(c, d, a, b, x[15], 16, 0x1fa27cf8); hh(b, c, d, a, x[2], 23, 0xc4ac5665);

        // The last round steps by 7i mod 16: 0, 7, 14, 5, 12.
        ii(a, b, c, d, x[0], 6, 0xf4292244);   ii(d, a, b, c, x[7], 10, 0x432aff97);
        ii(c, d, a, b, x[14], 15, 0xab9423a7); ii(b, c, d, a, x[5], 21, 0xfc93a039);
        ii(a, b, c, d, x[12], 6, 0x655b59c3);  ii(d, a, b, c, x[3], 10, 0x8f0ccc92);
        ii(c, d, a, b, x[10], 15, 0xffeff47d); ii(b, c, d, a, x[1], 21, 0x85845dd1);
        ii(a, b, c, d, x[8], 6, 0x6fa87e4f);   ii(d, a, b, c, x[15], 10, 0xfe2ce6e0);
        ii(c, d, a, b, x[6], 15, 0xa3014314);  ii(b, c, d, a, x[13], 21, 0x4e0811a1);
        ii(a, b, c, d, x[4], 6, 0xf7537e82);   ii(d, a, b, c, x[11], 10, 0xbd3af235);
        ii(c, d, a, b, x[2], 15, 0x2ad7d2bb);  ii(b, c, d, a, x[9], 21, 0xeb86d391);

        // Adding the old state, mod 2^32, keeps the 64 steps from simply being run backwards.
        state[0] += a; state[1] += b; state[2] += c; state[3] += d;
    }
    // x holds message words. Each block overwrites the one before, so one wipe after the loop is
    // enough.
    platform::SecureFill(x, sizeof(x));
}

} // namespace

void md5Init(Md5Context* context)
{
    // The start values are not zero, so a context wiped by md5Final needs md5Init before it is
    // used again.
    context->state[0] = 0x67452301u;
    context->state[1] = 0xefcdab89u;
    context->state[2] = 0x98badcfeu;
    context->state[3] = 0x10325476u;
    context->count = 0;
    std::memset(context->buffer, 0, sizeof(context->buffer));
}

void md5Update(Md5Context* context, const void* data, std::size_t length)
{
    cryptolib::blockHashUpdate(context->buffer, context->count, data, length,
                               [context](const std::uint8_t* block, std::size_t blocks) {
                                   compress(context->state, block, blocks);
                               });
}

void md5Final(std::uint8_t* digest, Md5Context* context)
{
    cryptolib::blockHashPad(context->buffer, context->count, false,
                            [context](const std::uint8_t* block, std::size_t blocks) {
                                compress(context->state, block, blocks);
                            });
    // Low byte first: a state word 0x67452301 comes out as 01 23 45 67.
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k)
            digest[4 * i + k] = std::uint8_t(context->state[i] >> (8 * k));
    platform::SecureFill(context, sizeof(*context));
}
