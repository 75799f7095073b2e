// MD5 (RFC 1321) in the streaming start / add / finish form.
//
// md5Init and md5Update take the context first; md5Final takes the digest
// buffer first. The byte count is 64 bits wide.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kMd5DigestLength = 16;

struct Md5Context {
    std::uint32_t state[4];   // chaining words A, B, C, D
    std::uint64_t count;      // bytes hashed so far
    std::uint8_t buffer[64];  // partial block (count % 64 bytes)
};

void md5Init(Md5Context* context);
void md5Update(Md5Context* context, const void* data, std::size_t length);
// Pads, writes the 16-byte digest and zeroes the whole context.
void md5Final(std::uint8_t* digest, Md5Context* context);
