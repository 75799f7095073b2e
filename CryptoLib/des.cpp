// DES with combined S-box and P-box tables.
//
// The halves are kept rotated right by 3 bits between the initial and final
// permutations. Then the expansion E is two words: the even 6-bit groups sit
// at the low six bits of each byte of R, the odd groups at the low six bits
// of each byte of R rotated left by 4; the round keys are packed the same
// way, and the tables give P(S(x)) already rotated by 3.
#include "CryptoLib/des.h"

#include "platform/SecureMemory.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

constexpr std::uint8_t kSBox[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11,
     9, 5, 3, 8, 4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5,
     11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10,
     6, 9, 11, 5, 0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2,
     11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14,
     12, 11, 15, 1, 13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7,
     4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12,
     1, 10, 14, 9, 10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8,
     9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10,
     3, 9, 8, 6, 4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13,
     6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14,
     0, 11, 3, 8, 9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10,
     11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12,
     2, 15, 8, 6, 1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7,
     9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11,
     0, 14, 9, 2, 7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13,
     15, 12, 9, 0, 3, 5, 6, 11},
};

// P: output bit i (0 = most significant) is input bit kP[i] (1-based, as in FIPS 46-3).
constexpr std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
                                 2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25};

constexpr std::uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                   10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                   63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                   14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                                   23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                                   41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                   44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

using SpTables = std::array<std::array<std::uint32_t, 64>, 8>;

// kSp[i][x]: S-box i on the 6-bit group x (first expanded bit most
// significant), its 4 bits placed at output bits 4i..4i+3, through P, rotated
// right by 3.
constexpr SpTables makeSpTables()
{
    SpTables sp{};
    for (int box = 0; box < 8; ++box) {
        for (int x = 0; x < 64; ++x) {
            const int row = ((x >> 4) & 2) | (x & 1);
            const int column = (x >> 1) & 15;
            const std::uint32_t s = std::uint32_t(kSBox[box][row * 16 + column]) << (28 - 4 * box);
            std::uint32_t p = 0;
            for (int i = 0; i < 32; ++i)
                if (s & (0x80000000u >> (kP[i] - 1)))
                    p |= 0x80000000u >> i;
            sp[box][x] = std::rotr(p, 3);
        }
    }
    return sp;
}

constexpr SpTables kSp = makeSpTables();

inline std::uint32_t loadBe32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
           (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

inline void storeBe32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// Exchanges the bits of b selected by m with the bits of a selected by m << n.
inline void swapBits(std::uint32_t& a, std::uint32_t& b, int n, std::uint32_t m)
{
    const std::uint32_t t = ((a >> n) ^ b) & m;
    b ^= t;
    a ^= t << n;
}

// The initial permutation of the block (l, r), leaving both halves rotated right by 3.
inline void initialPermutation(std::uint32_t& l, std::uint32_t& r)
{
    swapBits(l, r, 4, 0x0f0f0f0fu);
    swapBits(l, r, 16, 0x0000ffffu);
    swapBits(r, l, 2, 0x33333333u);
    swapBits(r, l, 8, 0x00ff00ffu);
    swapBits(l, r, 1, 0x55555555u);
    l = std::rotr(l, 3);
    r = std::rotr(r, 3);
}

// The final permutation: the inverse of initialPermutation.
inline void finalPermutation(std::uint32_t& l, std::uint32_t& r)
{
    l = std::rotl(l, 3);
    r = std::rotl(r, 3);
    swapBits(l, r, 1, 0x55555555u);
    swapBits(r, l, 8, 0x00ff00ffu);
    swapBits(r, l, 2, 0x33333333u);
    swapBits(l, r, 16, 0x0000ffffu);
    swapBits(l, r, 4, 0x0f0f0f0fu);
}

inline std::uint32_t roundFunction(std::uint32_t r, const std::uint32_t* k)
{
    const std::uint32_t u = r ^ k[0];
    const std::uint32_t v = std::rotl(r, 4) ^ k[1];
    return kSp[0][(u >> 24) & 63] ^ kSp[2][(u >> 16) & 63] ^ kSp[4][(u >> 8) & 63] ^
           kSp[6][u & 63] ^ kSp[1][(v >> 24) & 63] ^ kSp[3][(v >> 16) & 63] ^
           kSp[5][(v >> 8) & 63] ^ kSp[7][v & 63];
}

// Sixteen rounds on (l, r); the block afterwards is (r, l).
template <bool Decrypt>
inline void sixteenRounds(std::uint32_t& l, std::uint32_t& r, const DesKeySchedule& ks)
{
    const std::uint32_t* k = ks.keys;
    if constexpr (!Decrypt) {
        for (int i = 0; i < 32; i += 4) {
            l ^= roundFunction(r, k + i);
            r ^= roundFunction(l, k + i + 2);
        }
    } else {
        for (int i = 30; i > 0; i -= 4) {
            l ^= roundFunction(r, k + i);
            r ^= roundFunction(l, k + i - 2);
        }
    }
}

// Widens a 56-bit key given as 7 bytes: byte i holds key bits 7i..7i+6 in its
// upper seven bits, the parity bit cleared.
void widenKey(const std::uint8_t* in, std::uint8_t* out)
{
    std::uint64_t bits = 0;
    for (int i = 0; i < 7; ++i)
        bits = (bits << 8) | in[i];
    for (int i = 0; i < 8; ++i)
        out[i] = std::uint8_t(((bits >> (49 - 7 * i)) & 0x7F) << 1);
}

} // namespace

void desSetKey(DesKeySchedule* schedule, const std::uint8_t* key)
{
    const std::uint64_t k = (std::uint64_t(loadBe32(key)) << 32) | loadBe32(key + 4);
    // C and D as 28-bit values after PC-1.
    std::uint32_t c = 0, d = 0;
    for (int i = 0; i < 28; ++i) {
        c = (c << 1) | std::uint32_t((k >> (64 - kPc1[i])) & 1);
        d = (d << 1) | std::uint32_t((k >> (64 - kPc1[i + 28])) & 1);
    }
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < kShifts[round]; ++s) {
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        const std::uint64_t cd = (std::uint64_t(c) << 28) | d;  // 56 bits, bit 1 most significant
        std::uint32_t groups[8] = {};
        for (int i = 0; i < 48; ++i) {
            const std::uint32_t bit = std::uint32_t((cd >> (56 - kPc2[i])) & 1);
            groups[i / 6] = (groups[i / 6] << 1) | bit;
        }
        schedule->keys[2 * round] = (groups[0] << 24) | (groups[2] << 16) | (groups[4] << 8) | groups[6];
        schedule->keys[2 * round + 1] = (groups[1] << 24) | (groups[3] << 16) | (groups[5] << 8) | groups[7];
        platform::SecureFill(groups, sizeof(groups));
    }
}

int des3SetKey(DesContext* context, const std::uint8_t* key, std::size_t length)
{
    std::size_t size;
    if (length == 8 || length == 16 || length == 24)
        size = 8;
    else if (length == 7 || length == 14 || length == 21)
        size = 7;
    else {
        platform::SecureFill(context, sizeof(*context));
        return -1;
    }
    const std::size_t count = length / size;
    std::uint8_t wide[8];
    DesKeySchedule* targets[3] = {&context->k1, &context->k2, &context->k3};
    for (std::size_t n = 0; n < count; ++n) {
        const std::uint8_t* part = key + n * size;
        if (size == 7) {
            widenKey(part, wide);
            part = wide;
        }
        desSetKey(targets[n], part);
    }
    if (count == 1)
        context->k2 = context->k1;
    if (count < 3)
        context->k3 = context->k1;
    platform::SecureFill(wide, sizeof(wide));
    return 0;
}

void desCrypt(std::uint32_t flags, const DesContext* context, std::uint8_t* output,
              const std::uint8_t* input)
{
    std::uint32_t l = loadBe32(input), r = loadBe32(input + 4);
    initialPermutation(l, r);
    if (flags & kDesDecrypt)
        sixteenRounds<true>(l, r, context->k1);
    else
        sixteenRounds<false>(l, r, context->k1);
    finalPermutation(r, l);
    storeBe32(output, r);
    storeBe32(output + 4, l);
}

void des3Crypt(std::uint32_t flags, const DesContext* context, std::uint8_t* output,
               const std::uint8_t* input)
{
    std::uint32_t l = loadBe32(input), r = loadBe32(input + 4);
    initialPermutation(l, r);
    if (flags & kDesDecrypt) {
        sixteenRounds<true>(l, r, context->k3);
        sixteenRounds<false>(r, l, context->k2);
        sixteenRounds<true>(l, r, context->k1);
    } else {
        sixteenRounds<false>(l, r, context->k1);
        sixteenRounds<true>(r, l, context->k2);
        sixteenRounds<false>(l, r, context->k3);
    }
    finalPermutation(r, l);
    storeBe32(output, r);
    storeBe32(output + 4, l);
}
