// RC4 stream cipher.
#pragma once

#include <cstddef>
#include <cstdint>

struct Rc4Context {
    std::uint32_t i;
    std::uint32_t j;
    std::uint8_t state[256];
};

// Standard RC4 key scheduling of `length` key bytes, i = j = 0.
// 0 on success, -1 for an empty key.
int rc4SetKey(Rc4Context* context, const std::uint8_t* key, std::size_t length);

// XORs the key stream over `length` bytes, continuing from the context's i and
// j and storing them back; output may equal input. `reserved` has no meaning.
void rc4Crypt(std::uint32_t reserved, Rc4Context* context, std::uint8_t* output,
              const std::uint8_t* input, std::size_t length);
