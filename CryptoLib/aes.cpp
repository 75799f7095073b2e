// AES: round tables built at compile time, and the AES instructions when present.
//
// A column of the state is one little-endian word (row 0 in the low byte),
// which keeps the round keys in the standard's byte order for both paths.
#include "CryptoLib/aes.h"

#include "CryptoLib/cpu.h"
#include "platform/SecureMemory.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// A key is expanded once by aesSetKey into an AesContext, and the block, CBC and ECB functions
// then read that context without changing it. Each of those functions first checks the direction
// bit of the schedule it needs, then asks cryptolib::cpuHasAes() and goes either to a Hardware
// function or to the table code. Both paths read the same round-key bytes, so one context serves
// either. Decryption has its own reversed and mixed keys, which lets it keep the round shape of
// encryption. CBC state travels between calls in the caller's chain block.
static_assert(std::endian::native == std::endian::little, "column words are little-endian");

namespace {

// Multiplies by x in GF(2^8): a top bit that is shifted out is folded back as 0x1B, so 0x80
// becomes 0x1B and 0x57 becomes 0xAE. Besides building the tables it steps the round constant in
// aesSetKey.
constexpr std::uint8_t xtime(std::uint8_t x)
{
    return std::uint8_t((x << 1) ^ ((x & 0x80) ? 0x1B : 0));
}

// Shift-and-add multiplication in the same field, with xor as the addition. For gmul(3, 3), bit 0
// adds 3 and bit 1 adds xtime(3) = 6, and 3 ^ 6 gives 5.
constexpr std::uint8_t gmul(std::uint8_t a, std::uint8_t b)
{
    std::uint8_t p = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1)
            p ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return p;
}

// The te and td entries merge the S-box lookup with the column mixing, so a middle round costs
// four lookups and four xors per column. The last round has no mixing and reads sbox or
// inverseSbox directly.
struct Tables {
    std::uint8_t sbox[256];
    std::uint8_t inverseSbox[256];
    std::uint32_t te[4][256];
    std::uint32_t td[4][256];
};

constexpr Tables makeTables()
{
    Tables t{};
    for (int x = 0; x < 256; ++x) {
        // Multiplicative inverse (0 for 0), then the affine map.
        std::uint8_t inv = 0;
        // Tries candidates until the product is 1. Zero has no inverse, so the test on x skips the
        // search and leaves inv at 0. The cost of the search falls on the compiler, because
        // kTables is constexpr.
        for (int y = 1; y < 256 && x; ++y)
            if (gmul(std::uint8_t(x), std::uint8_t(y)) == 1) {
                inv = std::uint8_t(y);
                break;
            }
        std::uint8_t s = inv;
        // Xors inv with its own left rotations by 1 to 4 bits. For x = 1 the inverse is 1, the
        // rotations add up to 0x1F, and the final 0x63 makes sbox[1] equal 0x7C.
        for (int r = 1; r < 5; ++r)
            s ^= std::uint8_t((inv << r) | (inv >> (8 - r)));
        s ^= 0x63;
        t.sbox[x] = s;
        t.inverseSbox[s] = std::uint8_t(x);
    }
    // This has to be a second loop: inverseSbox[x] is filled when the first loop meets the input
    // whose S-box value is x, and that input can be larger than x.
    for (int x = 0; x < 256; ++x) {
        const std::uint8_t s = t.sbox[x];
        // The share of one state byte in a mixed column, with factors 2, 1, 1 and 3 for rows 0 to
        // 3. For x = 0 the S-box gives 0x63, so e is 0xA56363C6.
        const std::uint32_t e = std::uint32_t(gmul(s, 2)) | (std::uint32_t(s) << 8) |
                                (std::uint32_t(s) << 16) | (std::uint32_t(gmul(s, 3)) << 24);
        const std::uint8_t i = t.inverseSbox[x];
        // The inverse mixing has factors 14, 9, 13 and 11 for rows 0 to 3.
        const std::uint32_t d = std::uint32_t(gmul(i, 14)) | (std::uint32_t(gmul(i, 9)) << 8) |
                                (std::uint32_t(gmul(i, 13)) << 16) | (std::uint32_t(gmul(i, 11)) << 24);
        // A byte that sits in row r meets the same factors moved down by r rows, which in a
        // little-endian word is a left rotation by 8 * r bits.
        for (int r = 0; r < 4; ++r) {
            t.te[r][x] = std::rotl(e, 8 * r);
            t.td[r][x] = std::rotl(d, 8 * r);
        }
    }
    return t;
}

constexpr Tables kTables = makeTables();

// Going through memcpy lets callers pass pointers of whatever alignment and avoids reading bytes
// through an integer pointer.
inline std::uint32_t load32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

inline std::uint32_t b0(std::uint32_t w) { return w & 0xFF; }
inline std::uint32_t b1(std::uint32_t w) { return (w >> 8) & 0xFF; }
inline std::uint32_t b2(std::uint32_t w) { return (w >> 16) & 0xFF; }
inline std::uint32_t b3(std::uint32_t w) { return w >> 24; }

// Substitutes the four bytes in place, without moving them; the key schedule in aesSetKey does its
// rotation separately.
std::uint32_t subWord(std::uint32_t w)
{
    const auto& s = kTables.sbox;
    return std::uint32_t(s[b0(w)]) | (std::uint32_t(s[b1(w)]) << 8) |
           (std::uint32_t(s[b2(w)]) << 16) | (std::uint32_t(s[b3(w)]) << 24);
}

// Used by aesSetKey to turn encryption round keys into decryption ones. As inverseSbox[sbox[b]] is
// b again, each lookup leaves just the byte times the inverse-mixing factors.
std::uint32_t invMixColumn(std::uint32_t w)
{
    // Td applies InvMixColumns after the inverse S-box; undo the latter with the S-box.
    const auto& s = kTables.sbox;
    return kTables.td[0][s[b0(w)]] ^ kTables.td[1][s[b1(w)]] ^ kTables.td[2][s[b2(w)]] ^
           kTables.td[3][s[b3(w)]];
}

// The whole block is in s0 to s3 before the first store, so in and out may be the same address.
// aesCbcEncrypt relies on that when it encrypts its chain block in place.
void encryptPortable(const std::uint8_t* in, std::uint8_t* out, const AesContext* ctx)
{
    const auto& te = kTables.te;
    const std::uint8_t* rk = ctx->encryptKeys;
    std::uint32_t s0 = load32(in) ^ load32(rk), s1 = load32(in + 4) ^ load32(rk + 4),
                  s2 = load32(in + 8) ^ load32(rk + 8), s3 = load32(in + 12) ^ load32(rk + 12);
    // Runs rounds - 1 times, which is 9, 11 or 13; the last round is written apart because it has
    // no column mixing.
    for (std::uint32_t round = 1; round < ctx->rounds; ++round) {
        rk += 16;
        // ShiftRows is hidden in the choice of source words: row r of column c comes from column c
        // + r. So t0 reads s0, s1, s2, s3 and t1 reads s1, s2, s3, s0.
        const std::uint32_t t0 = te[0][b0(s0)] ^ te[1][b1(s1)] ^ te[2][b2(s2)] ^ te[3][b3(s3)] ^ load32(rk);
        const std::uint32_t t1 = te[0][b0(s1)] ^ te[1][b1(s2)] ^ te[2][b2(s3)] ^ te[3][b3(s0)] ^ load32(rk + 4);
        const std::uint32_t t2 = te[0][b0(s2)] ^ te[1][b1(s3)] ^ te[2][b2(s0)] ^ te[3][b3(s1)] ^ load32(rk + 8);
        const std::uint32_t t3 = te[0][b0(s3)] ^ te[1][b1(s0)] ^ te[2][b2(s1)] ^ te[3][b3(s2)] ^ load32(rk + 12);
        // The new words wait in t0 to t3 because each of the four formulas reads all four old
        // words.
        s0 = t0; s1 = t1; s2 = t2; s3 = t3;
    }
    rk += 16;
    const auto& s = kTables.sbox;
    auto last = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        return std::uint32_t(s[b0(a)]) | (std::uint32_t(s[b1(b)]) << 8) |
               (std::uint32_t(s[b2(c)]) << 16) | (std::uint32_t(s[b3(d)]) << 24);
    };
    store32(out, last(s0, s1, s2, s3) ^ load32(rk));
    store32(out + 4, last(s1, s2, s3, s0) ^ load32(rk + 4));
    store32(out + 8, last(s2, s3, s0, s1) ^ load32(rk + 8));
    store32(out + 12, last(s3, s0, s1, s2) ^ load32(rk + 12));
}

// Works like encryptPortable because decryptKeys is already in reverse order with its middle keys
// mixed. With plain encryption keys the td lookup followed by the key xor would give a wrong
// block.
void decryptPortable(const std::uint8_t* in, std::uint8_t* out, const AesContext* ctx)
{
    const auto& td = kTables.td;
    const std::uint8_t* rk = ctx->decryptKeys;
    std::uint32_t s0 = load32(in) ^ load32(rk), s1 = load32(in + 4) ^ load32(rk + 4),
                  s2 = load32(in + 8) ^ load32(rk + 8), s3 = load32(in + 12) ^ load32(rk + 12);
    for (std::uint32_t round = 1; round < ctx->rounds; ++round) {
        rk += 16;
        // The rows shift the other way here: row r of column c comes from column c - r, so t0
        // reads s0, s3, s2, s1.
        const std::uint32_t t0 = td[0][b0(s0)] ^ td[1][b1(s3)] ^ td[2][b2(s2)] ^ td[3][b3(s1)] ^ load32(rk);
        const std::uint32_t t1 = td[0][b0(s1)] ^ td[1][b1(s0)] ^ td[2][b2(s3)] ^ td[3][b3(s2)] ^ load32(rk + 4);
        const std::uint32_t t2 = td[0][b0(s2)] ^ td[1][b1(s1)] ^ td[2][b2(s0)] ^ td[3][b3(s3)] ^ load32(rk + 8);
        const std::uint32_t t3 = td[0][b0(s3)] ^ td[1][b1(s2)] ^ td[2][b2(s1)] ^ td[3][b3(s0)] ^ load32(rk + 12);
        s0 = t0; s1 = t1; s2 = t2; s3 = t3;
    }
    rk += 16;
    const auto& is = kTables.inverseSbox;
    auto last = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        return std::uint32_t(is[b0(a)]) | (std::uint32_t(is[b1(b)]) << 8) |
               (std::uint32_t(is[b2(c)]) << 16) | (std::uint32_t(is[b3(d)]) << 24);
    };
    store32(out, last(s0, s3, s2, s1) ^ load32(rk));
    store32(out + 4, last(s1, s0, s3, s2) ^ load32(rk + 4));
    store32(out + 8, last(s2, s1, s0, s3) ^ load32(rk + 8));
    store32(out + 12, last(s3, s2, s1, s0) ^ load32(rk + 12));
}

#if defined(__x86_64__)
// The target attribute enables these instructions for this function alone, so the caller must have
// seen cpuHasAes() return true. Round keys use aligned loads, which depend on the alignas(16) in
// AesContext; the data blocks may have any alignment.
__attribute__((target("aes,sse4.1")))
void encryptHardware(const std::uint8_t* in, std::uint8_t* out, const AesContext* ctx)
{
    const auto* rk = reinterpret_cast<const __m128i*>(ctx->encryptKeys);
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), _mm_load_si128(rk));
    const std::uint32_t nr = ctx->rounds;
    x = _mm_aesenc_si128(x, _mm_load_si128(rk + 1));
    x = _mm_aesenc_si128(x, _mm_load_si128(rk + 2));
    x = _mm_aesenc_si128(x, _mm_load_si128(rk + 3));
    x = _mm_aesenc_si128(x, _mm_load_si128(rk + 4));
    x = _mm_aesenc_si128(x, _mm_load_si128(rk + 5));
    x = _mm_aesenc_si128(x, _mm_load_si128(rk + 6));
    x = _mm_aesenc_si128(x, _mm_load_si128(rk + 7));
    x = _mm_aesenc_si128(x, _mm_load_si128(rk + 8));
    x = _mm_aesenc_si128(x, _mm_load_si128(rk + 9));
    // Rounds 1 to 9 are common to the three key sizes. With 12 rounds keys 10 and 11 are added,
    // with 14 also keys 12 and 13, and key nr is left for the closing instruction.
    if (nr > 10) {
        x = _mm_aesenc_si128(x, _mm_load_si128(rk + 10));
        x = _mm_aesenc_si128(x, _mm_load_si128(rk + 11));
        if (nr > 12) {
            x = _mm_aesenc_si128(x, _mm_load_si128(rk + 12));
            x = _mm_aesenc_si128(x, _mm_load_si128(rk + 13));
        }
    }
    x = _mm_aesenclast_si128(x, _mm_load_si128(rk + nr));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
}

// aesdec xors its key after the inverse mixing, so it needs the mixed, reversed keys from
// aesSetKey, the same ones decryptPortable reads.
__attribute__((target("aes,sse4.1")))
void decryptHardware(const std::uint8_t* in, std::uint8_t* out, const AesContext* ctx)
{
    const auto* rk = reinterpret_cast<const __m128i*>(ctx->decryptKeys);
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), _mm_load_si128(rk));
    const std::uint32_t nr = ctx->rounds;
    x = _mm_aesdec_si128(x, _mm_load_si128(rk + 1));
    x = _mm_aesdec_si128(x, _mm_load_si128(rk + 2));
    x = _mm_aesdec_si128(x, _mm_load_si128(rk + 3));
    x = _mm_aesdec_si128(x, _mm_load_si128(rk + 4));
    x = _mm_aesdec_si128(x, _mm_load_si128(rk + 5));
    x = _mm_aesdec_si128(x, _mm_load_si128(rk + 6));
    x = _mm_aesdec_si128(x, _mm_load_si128(rk + 7));
    x = _mm_aesdec_si128(x, _mm_load_si128(rk + 8));
    x = _mm_aesdec_si128(x, _mm_load_si128(rk + 9));
    if (nr > 10) {
        x = _mm_aesdec_si128(x, _mm_load_si128(rk + 10));
        x = _mm_aesdec_si128(x, _mm_load_si128(rk + 11));
        if (nr > 12) {
            x = _mm_aesdec_si128(x, _mm_load_si128(rk + 12));
            x = _mm_aesdec_si128(x, _mm_load_si128(rk + 13));
        }
    }
    x = _mm_aesdeclast_si128(x, _mm_load_si128(rk + nr));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
}

// Several blocks with the round keys held in registers. CBC encryption is one
// dependent chain: the next block's plaintext (with the first round key) is
// folded into the last round key, so the chain is the AES instructions alone.
// ECB and CBC decryption run eight independent blocks at a time.
constexpr std::size_t kLanes = 8;

// Copies nr + 1 keys, so k must hold at least that many; the callers pass 15 entries, enough for
// 14 rounds.
__attribute__((target("aes,sse4.1"))) inline void loadKeys(__m128i* k, const std::uint8_t* keys,
                                                           std::uint32_t nr)
{
    const auto* rk = reinterpret_cast<const __m128i*>(keys);
    for (std::uint32_t r = 0; r <= nr; ++r)
        k[r] = _mm_load_si128(rk + r);
}

// The volatile pointer keeps the compiler from dropping these stores, which it could otherwise do
// because the array is not read again.
__attribute__((target("aes,sse4.1"))) inline void wipeKeys(__m128i* k, std::uint32_t nr)
{
    volatile __m128i* wipe = k;
    for (std::uint32_t r = 0; r <= nr; ++r)
        wipe[r] = _mm_setzero_si128();
}

__attribute__((target("aes,sse4.1"))) inline __m128i load(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("aes,sse4.1"))) inline void store(std::uint8_t* p, __m128i x)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
}

// x[0..kLanes) through all rounds, encrypting or decrypting.
template <bool Decrypt>
__attribute__((target("aes,sse4.1"))) inline void roundsWide(__m128i* x, const __m128i* k,
                                                             std::uint32_t nr)
{
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kLanes; ++j)
        x[j] = _mm_xor_si128(x[j], k[0]);
    // One round is applied to the eight blocks before the next round starts. The blocks do not
    // depend on one another, so the processor can overlap the instructions instead of waiting for
    // each result.
    for (std::uint32_t r = 1; r < nr; ++r) {
        const __m128i key = k[r];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < kLanes; ++j)
            x[j] = Decrypt ? _mm_aesdec_si128(x[j], key) : _mm_aesenc_si128(x[j], key);
    }
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kLanes; ++j)
        x[j] = Decrypt ? _mm_aesdeclast_si128(x[j], k[nr]) : _mm_aesenclast_si128(x[j], k[nr]);
}

// The single-block form, for the blocks left over after the groups of eight.
template <bool Decrypt>
__attribute__((target("aes,sse4.1"))) inline __m128i roundsOne(__m128i x, const __m128i* k,
                                                              std::uint32_t nr)
{
    x = _mm_xor_si128(x, k[0]);
    for (std::uint32_t r = 1; r < nr; ++r)
        x = Decrypt ? _mm_aesdec_si128(x, k[r]) : _mm_aesenc_si128(x, k[r]);
    return Decrypt ? _mm_aesdeclast_si128(x, k[nr]) : _mm_aesenclast_si128(x, k[nr]);
}

// A group of eight is loaded completely before it is stored, which is what makes in-place use
// work. For example, 19 blocks run as two groups of eight and three single blocks.
template <bool Decrypt>
__attribute__((target("aes,sse4.1"))) void ecbHardware(const std::uint8_t* in, std::uint8_t* out,
                                                       std::size_t blocks, const AesContext* ctx)
{
    const std::uint32_t nr = ctx->rounds;
    __m128i k[15];
    loadKeys(k, Decrypt ? ctx->decryptKeys : ctx->encryptKeys, nr);
    std::size_t i = 0;
    for (; i + kLanes <= blocks; i += kLanes) {
        __m128i x[kLanes];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < kLanes; ++j)
            x[j] = load(in + 16 * (i + j));
        roundsWide<Decrypt>(x, k, nr);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < kLanes; ++j)
            store(out + 16 * (i + j), x[j]);
    }
    for (; i < blocks; ++i)
        store(out + 16 * i, roundsOne<Decrypt>(load(in + 16 * i), k, nr));
    wipeKeys(k, nr);
}

__attribute__((target("aes,sse4.1")))
void cbcEncryptHardware(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                        std::uint8_t* chain, const AesContext* ctx)
{
    // The first plaintext block is loaded ahead of the loop, so an empty input has to leave here;
    // chain then stays as it was.
    if (blocks == 0)
        return;
    const std::uint32_t nr = ctx->rounds;
    __m128i k[15];
    loadKeys(k, ctx->encryptKeys, nr);
    // x: the state after the first round key's xor.
    __m128i x = _mm_xor_si128(_mm_xor_si128(load(chain), load(in)), k[0]);
    __m128i c = x;
    for (std::size_t i = 0; i < blocks; ++i) {
        for (std::uint32_t r = 1; r < nr; ++r)
            x = _mm_aesenc_si128(x, k[r]);
        if (i + 1 < blocks) {
            // aesenclast xors its key last: with (last key ^ next plaintext ^
            // first key) it gives the next block's state directly.
            const __m128i next = _mm_xor_si128(load(in + 16 * (i + 1)), k[0]);
            // The result is the ciphertext xored with next, which is already the following state,
            // and xoring next once more recovers the ciphertext to store. The next plaintext is
            // read before that store, so in-place use does not disturb it.
            x = _mm_aesenclast_si128(x, _mm_xor_si128(k[nr], next));
            c = _mm_xor_si128(x, next);
        } else {
            c = _mm_aesenclast_si128(x, k[nr]);
        }
        store(out + 16 * i, c);
    }
    store(chain, c);
    wipeKeys(k, nr);
}

__attribute__((target("aes,sse4.1")))
void cbcDecryptHardware(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                        std::uint8_t* chain, const AesContext* ctx)
{
    const std::uint32_t nr = ctx->rounds;
    __m128i k[15];
    loadKeys(k, ctx->decryptKeys, nr);
    __m128i prev = load(chain);
    std::size_t i = 0;
    for (; i + kLanes <= blocks; i += kLanes) {
        __m128i c[kLanes], x[kLanes];
#pragma GCC unroll 8
        // The ciphertext is kept in c because storing to out may overwrite in, while blocks 1 to 7
        // and the following group still need it for their xor.
        for (std::size_t j = 0; j < kLanes; ++j)
            x[j] = c[j] = load(in + 16 * (i + j));
        roundsWide<true>(x, k, nr);
        x[0] = _mm_xor_si128(x[0], prev);
#pragma GCC unroll 8
        for (std::size_t j = 1; j < kLanes; ++j)
            x[j] = _mm_xor_si128(x[j], c[j - 1]);
        prev = c[kLanes - 1];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < kLanes; ++j)
            store(out + 16 * (i + j), x[j]);
    }
    for (; i < blocks; ++i) {
        const __m128i c = load(in + 16 * i);
        store(out + 16 * i, _mm_xor_si128(roundsOne<true>(c, k, nr), prev));
        prev = c;
    }
    // Hands the last ciphertext block to the next call; with zero blocks this writes back the
    // value just loaded.
    store(chain, prev);
    wipeKeys(k, nr);
}
#endif

} // namespace

int aesSetKey(const std::uint8_t* key, std::size_t length, std::uint32_t direction,
              AesContext* context)
{
    // A refused call changes nothing but the direction bits, and with those at 0 the block, CBC
    // and ECB functions return 0 for this context.
    if ((length != 16 && length != 24 && length != 32) || (direction & 3) == 0) {
        context->direction = 0;
        return 0;
    }
    const std::uint32_t nk = std::uint32_t(length / 4);
    const std::uint32_t nr = nk + 6;
    // Gives 44, 52 or 60 words for 10, 12 or 14 rounds, so the arrays of 60 fit the largest key.
    const std::uint32_t total = 4 * (nr + 1);
    std::uint32_t w[60];
    for (std::uint32_t i = 0; i < nk; ++i)
        w[i] = load32(key + 4 * i);
    std::uint8_t rcon = 1;
    for (std::uint32_t i = nk; i < total; ++i) {
        std::uint32_t t = w[i - 1];
        if (i % nk == 0) {
            // Rotating a little-endian word right by 8 moves byte 1 into row 0, which is the
            // standard's RotWord. The round constant belongs to row 0, so it can be xored in as a
            // plain low byte.
            t = subWord(std::rotr(t, 8)) ^ rcon;
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // Reached with nk = 8 alone: 256-bit keys get an extra substitution in the middle of
            // each group of eight words.
            t = subWord(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    context->keyWords = nk;
    context->rounds = nr;
    // Cleared first and set again bit by bit after each schedule is copied, so a direction left
    // out of this call is refused even if an earlier key had filled it.
    context->direction = 0;
    if (direction & kAesEncrypt) {
        std::memcpy(context->encryptKeys, w, 4 * total);
        context->direction |= kAesEncrypt;
    }
    if (direction & kAesDecrypt) {
        std::uint32_t d[60];
        for (std::uint32_t round = 0; round <= nr; ++round) {
            for (int c = 0; c < 4; ++c) {
                // With nr = 10, decryption round 1 takes encryption round 9. The first and last
                // keys stay unmixed because they are xored in where the cipher has no mixing step.
                const std::uint32_t k = w[4 * (nr - round) + c];
                d[4 * round + c] = (round == 0 || round == nr) ? k : invMixColumn(k);
            }
        }
        std::memcpy(context->decryptKeys, d, 4 * total);
        platform::SecureFill(d, sizeof(d));
        context->direction |= kAesDecrypt;
    }
    // The words are the complete expanded key, so they are wiped before the stack space is reused.
    platform::SecureFill(w, sizeof(w));
    return 1;
}

int aesEncrypt(const std::uint8_t* input, std::uint8_t* output, const AesContext* context)
{
    if (!(context->direction & kAesEncrypt))
        return 0;
#if defined(__x86_64__)
    if (cryptolib::cpuHasAes()) {
        encryptHardware(input, output, context);
        return 1;
    }
#endif
    encryptPortable(input, output, context);
    return 1;
}

int aesDecrypt(const std::uint8_t* input, std::uint8_t* output, const AesContext* context)
{
    if (!(context->direction & kAesDecrypt))
        return 0;
#if defined(__x86_64__)
    if (cryptolib::cpuHasAes()) {
        decryptHardware(input, output, context);
        return 1;
    }
#endif
    decryptPortable(input, output, context);
    return 1;
}

int aesCbcEncrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                  std::uint8_t chain[kAesBlockLength], const AesContext* context)
{
    if (!(context->direction & kAesEncrypt))
        return 0;
#if defined(__x86_64__)
    if (cryptolib::cpuHasAes()) {
        cbcEncryptHardware(input, output, blocks, chain, context);
        return 1;
    }
#endif
    // The chain block doubles as the working state: plaintext is xored into it and it is encrypted
    // in place, which leaves it holding the ciphertext that the next block or call needs.
    for (std::size_t i = 0; i < blocks; ++i) {
        for (std::size_t j = 0; j < kAesBlockLength; ++j)
            chain[j] ^= input[16 * i + j];
        encryptPortable(chain, chain, context);
        std::memcpy(output + 16 * i, chain, kAesBlockLength);
    }
    return 1;
}

int aesCbcDecrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                  std::uint8_t chain[kAesBlockLength], const AesContext* context)
{
    if (!(context->direction & kAesDecrypt))
        return 0;
#if defined(__x86_64__)
    if (cryptolib::cpuHasAes()) {
        cbcDecryptHardware(input, output, blocks, chain, context);
        return 1;
    }
#endif
    std::uint8_t cipher[kAesBlockLength];
    for (std::size_t i = 0; i < blocks; ++i) {
        // The ciphertext is saved first because the output may overwrite it, and it becomes the
        // chain value for the following block.
        std::memcpy(cipher, input + 16 * i, kAesBlockLength);
        decryptPortable(cipher, output + 16 * i, context);
        for (std::size_t j = 0; j < kAesBlockLength; ++j)
            output[16 * i + j] ^= chain[j];
        std::memcpy(chain, cipher, kAesBlockLength);
    }
    platform::SecureFill(cipher, sizeof(cipher));
    return 1;
}

int aesEcbEncrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                  const AesContext* context)
{
    if (!(context->direction & kAesEncrypt))
        return 0;
#if defined(__x86_64__)
    if (cryptolib::cpuHasAes()) {
        ecbHardware<false>(input, output, blocks, context);
        return 1;
    }
#endif
    // Blocks are independent here, and encryptPortable loads a block before writing it, so equal
    // input and output buffers work.
    for (std::size_t i = 0; i < blocks; ++i)
        encryptPortable(input + 16 * i, output + 16 * i, context);
    return 1;
}

int aesEcbDecrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                  const AesContext* context)
{
    if (!(context->direction & kAesDecrypt))
        return 0;
#if defined(__x86_64__)
    if (cryptolib::cpuHasAes()) {
        ecbHardware<true>(input, output, blocks, context);
        return 1;
    }
#endif
    for (std::size_t i = 0; i < blocks; ++i)
        decryptPortable(input + 16 * i, output + 16 * i, context);
    return 1;
}
