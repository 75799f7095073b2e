// SHA-1: portable compression, and the processor's SHA instructions when present.
#include "CryptoLib/sha.h"

#include "CryptoLib/blockhash.h"
#include "CryptoLib/cpu.h"
#include "platform/SecureMemory.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Assembles the word from single bytes, first byte highest, so neither the host's byte order nor
// the alignment of p matters: 01 02 03 04 gives 0x01020304. Each byte is widened to 32 unsigned
// bits before its shift; a byte promoted to int and shifted by 24 could run into the sign bit.
inline std::uint32_t loadBe32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
           (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// The inverse of loadBe32. Each cast keeps only the low eight bits of the shifted word, so
// 0x67452301 is stored as 67 45 23 01 on any host.
inline void storeBe32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

inline std::uint32_t rotl(std::uint32_t x, int n) { return std::rotl(x, n); }

// One SHA-1 step; the callers rotate the roles of a..e instead of moving values.
inline void step1(std::uint32_t a, std::uint32_t& b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t& e, std::uint32_t w)
{
    // The middle term takes c's bit where b is 1 and d's bit where b is 0. The sums wrap modulo
    // 2^32, as SHA-1 requires. This line needs b unrotated, so the rotation has to come second.
    e += rotl(a, 5) + (d ^ (b & (c ^ d))) + 0x5A827999u + w;
    b = rotl(b, 30);
}
// Rounds 20-39 mix b, c and d by parity: a result bit is 1 when one or three of the inputs are 1.
inline void step2(std::uint32_t a, std::uint32_t& b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t& e, std::uint32_t w)
{
    e += rotl(a, 5) + (b ^ c ^ d) + 0x6ED9EBA1u + w;
    b = rotl(b, 30);
}
// Rounds 40-59 take the majority of b, c and d. With bits 1, 0, 1 the first half gives 0 and d &
// (b | c) gives 1, so the result is 1.
inline void step3(std::uint32_t a, std::uint32_t& b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t& e, std::uint32_t w)
{
    e += rotl(a, 5) + ((b & c) | (d & (b | c))) + 0x8F1BBCDCu + w;
    b = rotl(b, 30);
}
// The same parity function as step2; only the added constant differs, so the two cannot be
// exchanged.
inline void step4(std::uint32_t a, std::uint32_t& b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t& e, std::uint32_t w)
{
    e += rotl(a, 5) + (b ^ c ^ d) + 0xCA62C1D6u + w;
    b = rotl(b, 30);
}

// Folds each 64-byte block into the five state words in turn. `data` must hold 64 * blocks
// readable bytes and needs no alignment; with zero blocks the state stays as it was.
void compressPortable(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks)
{
    std::uint32_t w[16];
    for (; blocks; --blocks, data += 64) {
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        for (int i = 0; i < 16; ++i)
            w[i] = loadBe32(data + 4 * i);
        // Schedule word t (t >= 16), kept in a ring of 16.
        auto next = [&w](int t) {
            // Slot t & 15 still holds word t - 16 until the store below replaces it. For t = 16
            // this reads slots 13, 8, 2 and 0, then overwrites slot 0. Hence next must be called
            // exactly once for each t, in rising order.
            std::uint32_t v = rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
            w[t & 15] = v;
            return v;
        };
        // Each call shifts the argument list by one place: the e just updated acts as a in the
        // following step. After five steps every name is back in its first role, so the call for
        // w[5] starts with a again.
        step1(a, b, c, d, e, w[0]);  step1(e, a, b, c, d, w[1]);
        step1(d, e, a, b, c, w[2]);  step1(c, d, e, a, b, w[3]);
        step1(b, c, d, e, a, w[4]);  step1(a, b, c, d, e, w[5]);
        step1(e, a, b, c, d, w[6]);  step1(d, e, a, b, c, w[7]);
        step1(c, d, e, a, b, w[8]);  step1(b, c, d, e, a, w[9]);
        step1(a, b, c, d, e, w[10]); step1(e, a, b, c, d, w[11]);
        step1(d, e, a, b, c, w[12]); step1(c, d, e, a, b, w[13]);
        step1(b, c, d, e, a, w[14]); step1(a, b, c, d, e, w[15]);
        // Rounds 16-19 still use step1 but need computed schedule words. Each next call sits in a
        // statement of its own, which fixes the order in which the ring is updated.
        step1(e, a, b, c, d, next(16)); step1(d, e, a, b, c, next(17));
        step1(c, d, e, a, b, next(18)); step1(b, c, d, e, a, next(19));
        // Twenty rounds are four full turns of five, but the first group also has twenty, so a..e
        // enter and leave each of these loops in their natural roles.
        for (int t = 20; t < 40; t += 5) {
            step2(a, b, c, d, e, next(t));     step2(e, a, b, c, d, next(t + 1));
            step2(d, e, a, b, c, next(t + 2)); step2(c, d, e, a, b, next(t + 3));
            step2(b, c, d, e, a, next(t + 4));
        }
        for (int t = 40; t < 60; t += 5) {
            step3(a, b, c, d, e, next(t));     step3(e, a, b, c, d, next(t + 1));
            step3(d, e, a, b, c, next(t + 2)); step3(c, d, e, a, b, next(t + 3));
            step3(b, c, d, e, a, next(t + 4));
        }
        for (int t = 60; t < 80; t += 5) {
            step4(a, b, c, d, e, next(t));     step4(e, a, b, c, d, next(t + 1));
            step4(d, e, a, b, c, next(t + 2)); step4(c, d, e, a, b, next(t + 3));
            step4(b, c, d, e, a, next(t + 4));
        }
        // Eighty rounds are a multiple of five, so each variable matches its own state word here.
        // Adding the values from before the block is part of SHA-1; without it the rounds could be
        // run backwards.
        state[0] += a; state[1] += b; state[2] += c; state[3] += d; state[4] += e;
    }
    // The ring still holds words derived from the last block, which may be secret input. One wipe
    // after the loop is enough because every block overwrites all 16 slots.
    platform::SecureFill(w, sizeof(w));
}

#if defined(__x86_64__)
// The SHA extensions: four rounds per sha1rnds4, the schedule with sha1msg1/2.
__attribute__((target("sha,sse4.1,ssse3")))
void compressSha(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks)
{
    // Reverses all 16 bytes of a vector. That turns each word big-endian and also puts the
    // earliest word in the highest lane, where the SHA instructions expect it.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    abcd = _mm_shuffle_epi32(abcd, 0x1B);  // a in the high lane
    // e sits alone in the top lane, so adding m0 affects only the first word. The instruction
    // derives e for the other three rounds from abcd itself.
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);

    for (; blocks; --blocks, data += 64) {
        // Both copies are needed after round 79, when the block's starting state is added back.
        const __m128i abcdSave = abcd;
        const __m128i eSave = e0;
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), byteSwap);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), byteSwap);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), byteSwap);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), byteSwap);
        __m128i e1;
        // Rounds 0-3
        e0 = _mm_add_epi32(e0, m0);
        // The a from before four rounds, rotated left by 30, is the e after them. The copy must
        // therefore be taken before abcd is overwritten; sha1nexte does the rotation and adds the
        // next message words. e0 and e1 alternate in this part.
        e1 = abcd;
        // The last argument selects the round function and constant: 0 for rounds 0-19, then 1, 2
        // and 3 for each following twenty.
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        // Rounds 4-7
        e1 = _mm_sha1nexte_epu32(e1, m1);
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
        // Starts words 16-19 in m0. sha1msg1 combines the words 16 and 14 back, a later xor brings
        // in those 8 back, and sha1msg2 adds those 3 back and rotates. The three must run in this
        // order, finishing before the round that uses the result.
        m0 = _mm_sha1msg1_epu32(m0, m1);
        // Rounds 8-11
        e0 = _mm_sha1nexte_epu32(e0, m2);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);
        // Rounds 12-15
        e1 = _mm_sha1nexte_epu32(e1, m3);
        e0 = abcd;
        // Completes words 16-19. Word 19 depends on word 16 from the same vector, which sha1msg2
        // resolves internally.
        m0 = _mm_sha1msg2_epu32(m0, m3);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
        m2 = _mm_sha1msg1_epu32(m2, m3);
        m1 = _mm_xor_si128(m1, m3);
        // Rounds 16-19
        e0 = _mm_sha1nexte_epu32(e0, m0);
        e1 = abcd;
        m1 = _mm_sha1msg2_epu32(m1, m0);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        m3 = _mm_sha1msg1_epu32(m3, m0);
        m2 = _mm_xor_si128(m2, m0);
        // Rounds 20-23
        e1 = _mm_sha1nexte_epu32(e1, m1);
        e0 = abcd;
        m2 = _mm_sha1msg2_epu32(m2, m1);
        // Round 20 begins here, so the selector changes from 0 to 1.
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 1);
        m0 = _mm_sha1msg1_epu32(m0, m1);
        m3 = _mm_xor_si128(m3, m1);
        // Rounds 24-27
        e0 = _mm_sha1nexte_epu32(e0, m2);
        e1 = abcd;
        m3 = _mm_sha1msg2_epu32(m3, m2);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 1);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);
        // Rounds 28-31
        e1 = _mm_sha1nexte_epu32(e1, m3);
        e0 = abcd;
        m0 = _mm_sha1msg2_epu32(m0, m3);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 1);
        m2 = _mm_sha1msg1_epu32(m2, m3);
        m1 = _mm_xor_si128(m1, m3);
        // Rounds 32-35
        e0 = _mm_sha1nexte_epu32(e0, m0);
        e1 = abcd;
        m1 = _mm_sha1msg2_epu32(m1, m0);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 1);
        m3 = _mm_sha1msg1_epu32(m3, m0);
        m2 = _mm_xor_si128(m2, m0);
        // Rounds 36-39
        e1 = _mm_sha1nexte_epu32(e1, m1);
        e0 = abcd;
        m2 = _mm_sha1msg2_epu32(m2, m1);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 1);
        m0 = _mm_sha1msg1_epu32(m0, m1);
        m3 = _mm_xor_si128(m3, m1);
        // Rounds 40-43
        e0 = _mm_sha1nexte_epu32(e0, m2);
        e1 = abcd;
        m3 = _mm_sha1msg2_epu32(m3, m2);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 2);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);
        // Rounds 44-47
        e1 = _mm_sha1nexte_epu32(e1, m3);
        e0 = abcd;
        m0 = _mm_sha1msg2_epu32(m0, m3);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 2);
        m2 = _mm_sha1msg1_epu32(m2, m3);
        m1 = _mm_xor_si128(m1, m3);
        // Rounds 48-51
        e0 = _mm_sha1nexte_epu32(e0, m0);
        e1 = abcd;
        m1 = _mm_sha1msg2_epu32(m1, m0);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 2);
        m3 = _mm_sha1msg1_epu32(m3, m0);
        m2 = _mm_xor_si128(m2, m0);
        // Rounds 52-55
        e1 = _mm_sha1nexte_epu32(e1, m1);
        e0 = abcd;
        m2 = _mm_sha1msg2_epu32(m2, m1);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 2);
        m0 = _mm_sha1msg1_epu32(m0, m1);
        m3 = _mm_xor_si128(m3, m1);
        // Rounds 56-59
        e0 = _mm_sha1nexte_epu32(e0, m2);
        e1 = abcd;
        m3 = _mm_sha1msg2_epu32(m3, m2);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 2);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);
        // Rounds 60-63
        e1 = _mm_sha1nexte_epu32(e1, m3);
        e0 = abcd;
        m0 = _mm_sha1msg2_epu32(m0, m3);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
        m2 = _mm_sha1msg1_epu32(m2, m3);
        m1 = _mm_xor_si128(m1, m3);
        // Rounds 64-67
        e0 = _mm_sha1nexte_epu32(e0, m0);
        e1 = abcd;
        m1 = _mm_sha1msg2_epu32(m1, m0);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);
        m3 = _mm_sha1msg1_epu32(m3, m0);
        m2 = _mm_xor_si128(m2, m0);
        // Rounds 68-71
        e1 = _mm_sha1nexte_epu32(e1, m1);
        e0 = abcd;
        m2 = _mm_sha1msg2_epu32(m2, m1);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
        // m0 gets no further sha1msg1 from here on, since words 80 and up do not exist; m3 still
        // has to be finished for rounds 76-79.
        m3 = _mm_xor_si128(m3, m1);
        // Rounds 72-75
        e0 = _mm_sha1nexte_epu32(e0, m2);
        e1 = abcd;
        m3 = _mm_sha1msg2_epu32(m3, m2);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);
        // Rounds 76-79
        e1 = _mm_sha1nexte_epu32(e1, m3);
        // Keeps the a that becomes the final e; the sha1nexte below rotates it and adds the saved
        // e in one operation, leaving e0 ready for another block.
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
        // Add the saved state.
        e0 = _mm_sha1nexte_epu32(e0, eSave);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }
    // Undoes the lane reversal made on entry, so the state is stored in the same order the
    // portable path uses.
    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    state[4] = std::uint32_t(_mm_extract_epi32(e0, 3));
}
#endif

// Picks the implementation on each call. Both keep the same state layout between calls, so callers
// need not know which ran. The check must stay in front of compressSha, whose instructions fault
// on a processor lacking them.
void compress(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks)
{
#if defined(__x86_64__)
    if (cryptolib::cpuHasSha()) {
        compressSha(state, data, blocks);
        return;
    }
#endif
    compressPortable(state, data, blocks);
}

} // namespace

void shaInit(ShaContext* context)
{
    context->state[0] = 0x67452301u;
    context->state[1] = 0xEFCDAB89u;
    context->state[2] = 0x98BADCFEu;
    context->state[3] = 0x10325476u;
    context->state[4] = 0xC3D2E1F0u;
    context->count = 0;
    std::memset(context->buffer, 0, sizeof(context->buffer));
}

void shaUpdate(ShaContext* context, const void* data, std::size_t length)
{
    // The helper is given the buffer and the count but not the chaining words; those are reached
    // only through the lambda, which captures the context.
    cryptolib::blockHashUpdate(context->buffer, context->count, data, length,
                               [context](const std::uint8_t* block, std::size_t blocks) {
                                   compress(context->state, block, blocks);
                               });
}

void shaFinal(std::uint8_t* digest, ShaContext* context)
{
    // Padding feeds its closing data through compress, so the state is the digest only after this
    // call returns.
    cryptolib::blockHashPad(context->buffer, context->count, true,
                            [context](const std::uint8_t* block, std::size_t blocks) {
                                compress(context->state, block, blocks);
                            });
    // Five words of four bytes fill digest bytes 0 to 19, so the caller must supply at least 20.
    for (int i = 0; i < 5; ++i)
        storeBe32(digest + 4 * i, context->state[i]);
    // Has to come last, because the loop above still reads the state.
    platform::SecureFill(context, sizeof(*context));
}
