// RC2 (RFC 2268) on single 8-byte blocks. Modes of operation belong to the callers.
#pragma once

#include <cstddef>
#include <cstdint>

// Flags of rc2Crypt.
inline constexpr std::uint32_t kRc2Decrypt = 0x1000;
inline constexpr std::size_t kRc2MaxKeyLength = 128;

struct Rc2Context {
    // Set by the caller before rc2SetKey: effective key bits, 0 = 8 x key length.
    std::uint32_t effectiveBits;
    std::uint32_t keys[64];  // expanded key words, 16 bits each
};

// RFC 2268 key expansion of `length` key bytes (more than 128 are cut to 128)
// with the context's effective key bits. 0 on success, -1 for an empty key
// (the context is then zeroed except for its effective-bits word).
int rc2SetKey(Rc2Context* context, const std::uint8_t* key, std::size_t length);

// One block; flags kRc2Decrypt decrypts, otherwise encrypts. Blocks are four
// little-endian 16-bit words; output may equal input.
void rc2Crypt(std::uint32_t flags, const Rc2Context* context, std::uint8_t* output,
              const std::uint8_t* input);
