// The RC2 encryption rounds on blocks held as four 16-bit words, for callers
// that keep blocks in registers (rc2Crypt, the random generator).
//
// Several independent blocks can go through at once: their rounds are
// interleaved, so a second block costs little more than the first (one
// block's rounds form a single chain of dependent steps and leave most of
// the processor idle).
//
// Words are held in 32-bit variables of which only the low 16 bits count:
// every step (add, and, xor, the mash's index) looks at bits no higher than
// the ones it writes, so the upper bits may carry anything and are never
// cleared between steps. Callers take the low 16 bits of the result.
#pragma once

#include <cstdint>

namespace rc2rounds {

// Rotates the low 16 bits left by n; the upper bits are left as they are.
template <int n>
__attribute__((always_inline)) inline std::uint32_t Rotl16(std::uint32_t x)
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    // One 16-bit rotate; the compilers' own form adds a zero extension per step.
    __asm__("rolw %1, %w0" : "+r"(x) : "i"(n) : "cc");
    return x;
#else
    const std::uint32_t low = x & 0xFFFF;
    return (low << n | low >> (16 - n)) & 0xFFFF;
#endif
}

// RFC 2268 encryption of the `lanes` blocks r[0..lanes-1][0..3] in place with
// the expanded key words k[0..63] (16 bits each).
template <int lanes>
__attribute__((always_inline)) inline void Encrypt(const std::uint32_t* k, std::uint32_t (*r)[4])
{
    // The mixing function (a & b) | (~a & c) is written c ^ (a & (b ^ c)): the
    // newest word a then passes two operations before the add instead of three.
    auto mix = [&](int j) __attribute__((always_inline)) {
        for (int l = 0; l < lanes; ++l)
            r[l][0] = Rotl16<1>(r[l][0] + k[j] + (r[l][1] ^ (r[l][3] & (r[l][2] ^ r[l][1]))));
        for (int l = 0; l < lanes; ++l)
            r[l][1] = Rotl16<2>(r[l][1] + k[j + 1] + (r[l][2] ^ (r[l][0] & (r[l][3] ^ r[l][2]))));
        for (int l = 0; l < lanes; ++l)
            r[l][2] = Rotl16<3>(r[l][2] + k[j + 2] + (r[l][3] ^ (r[l][1] & (r[l][0] ^ r[l][3]))));
        for (int l = 0; l < lanes; ++l)
            r[l][3] = Rotl16<5>(r[l][3] + k[j + 3] + (r[l][0] ^ (r[l][2] & (r[l][1] ^ r[l][0]))));
    };
    auto mash = [&]() __attribute__((always_inline)) {
        for (int l = 0; l < lanes; ++l)
            r[l][0] += k[r[l][3] & 63];
        for (int l = 0; l < lanes; ++l)
            r[l][1] += k[r[l][0] & 63];
        for (int l = 0; l < lanes; ++l)
            r[l][2] += k[r[l][1] & 63];
        for (int l = 0; l < lanes; ++l)
            r[l][3] += k[r[l][2] & 63];
    };
    mix(0);
    mix(4);
    mix(8);
    mix(12);
    mix(16);
    mash();
    mix(20);
    mix(24);
    mix(28);
    mix(32);
    mix(36);
    mix(40);
    mash();
    mix(44);
    mix(48);
    mix(52);
    mix(56);
    mix(60);
}

// Block bytes <-> words (little-endian 16-bit words).
inline void Load(std::uint32_t* w, const std::uint8_t* b)
{
    for (int i = 0; i < 4; ++i)
        w[i] = std::uint32_t(b[2 * i]) | (std::uint32_t(b[2 * i + 1]) << 8);
}

inline void Store(std::uint8_t* b, const std::uint32_t* w)
{
    for (int i = 0; i < 4; ++i) {
        b[2 * i] = std::uint8_t(w[i]);
        b[2 * i + 1] = std::uint8_t(w[i] >> 8);
    }
}

} // namespace rc2rounds
