// SHA-1 (FIPS 180-1) in the streaming start / add / finish form.
//
// shaInit and shaUpdate take the context first; shaFinal takes the digest
// buffer first. The byte count is 64 bits wide, so messages of any length
// hash correctly.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kShaDigestLength = 20;
inline constexpr std::size_t kShaBlockLength = 64;

struct ShaContext {
    std::uint32_t state[5];   // chaining words h0..h4
    std::uint64_t count;      // bytes hashed so far
    std::uint8_t buffer[64];  // partial block (count % 64 bytes)
};

// Sets the FIPS 180-1 initial values and a count of 0.
void shaInit(ShaContext* context);
void shaUpdate(ShaContext* context, const void* data, std::size_t length);
// Pads, writes the 20-byte digest and wipes the context; start it again
// with shaInit before reuse.
void shaFinal(std::uint8_t* digest, ShaContext* context);
