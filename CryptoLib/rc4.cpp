// RC4: key scheduling and key stream.
#include "CryptoLib/rc4.h"

#include <bit>
#include <cstring>

int rc4SetKey(Rc4Context* context, const std::uint8_t* key, std::size_t length)
{
    context->i = 0;
    context->j = 0;
    std::uint8_t* s = context->state;
    for (int n = 0; n < 256; ++n)
        s[n] = std::uint8_t(n);
    if (length == 0)
        return -1;
    unsigned j = 0;
    std::size_t k = 0;
    for (int n = 0; n < 256; ++n) {
        const std::uint8_t t = s[n];
        j = (j + t + key[k]) & 0xFF;
        s[n] = s[j];
        s[j] = t;
        if (++k == length)
            k = 0;
    }
    return 0;
}

void rc4Crypt(std::uint32_t, Rc4Context* context, std::uint8_t* output,
              const std::uint8_t* input, std::size_t length)
{
    std::uint8_t* s = context->state;
    unsigned i = context->i & 0xFF;
    unsigned j = context->j & 0xFF;
    // S[i + 1] is read before this step's swap is stored, so the next step
    // never waits on the processor guessing whether the swap wrote it; when
    // the swap did write it (j == i + 1) the value is the one just stored.
    unsigned next = s[(i + 1) & 0xFF];
    auto step = [&]() -> std::uint64_t {
        i = (i + 1) & 0xFF;
        const unsigned ti = next;
        j = (j + ti) & 0xFF;
        const unsigned tj = s[j];
        const unsigned ahead = (i + 1) & 0xFF;
        const unsigned after = s[ahead];
        s[j] = std::uint8_t(ti);
        s[i] = std::uint8_t(tj);
        next = j == ahead ? ti : after;
        return s[(ti + tj) & 0xFF];
    };
    while (length >= 8) {
        std::uint64_t stream = 0;
        for (int n = 0; n < 8; ++n)
            stream |= step() << (8 * n);
        std::uint64_t block;
        std::memcpy(&block, input, 8);
        if constexpr (std::endian::native == std::endian::big)
            block = __builtin_bswap64(block);
        block ^= stream;
        if constexpr (std::endian::native == std::endian::big)
            block = __builtin_bswap64(block);
        std::memcpy(output, &block, 8);
        input += 8;
        output += 8;
        length -= 8;
    }
    while (length--)
        *output++ = std::uint8_t(*input++ ^ step());
    context->i = i;
    context->j = j;
}
