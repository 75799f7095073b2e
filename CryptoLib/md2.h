// MD2 (RFC 1319) in the streaming start / add / finish form.
//
// md2Init and md2Update take the context first; md2Final takes the digest
// buffer first.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kMd2DigestLength = 16;

struct Md2Context {
    std::uint8_t state[16];
    std::uint8_t checksum[16];
    std::uint32_t count;      // buffered bytes, 0..15
    std::uint8_t buffer[16];
};

// Zeroes the context.
void md2Init(Md2Context* context);
void md2Update(Md2Context* context, const void* data, std::size_t length);
// Pads with n bytes of value n (n = 16 - buffered), adds the checksum block,
// writes the 16-byte digest and zeroes the context.
void md2Final(std::uint8_t* digest, Md2Context* context);
