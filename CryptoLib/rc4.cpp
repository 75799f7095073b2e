// RC4: key scheduling and key stream.
#include "CryptoLib/rc4.h"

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
    auto next = [&]() -> std::uint8_t {
        i = (i + 1) & 0xFF;
        const std::uint8_t ti = s[i];
        j = (j + ti) & 0xFF;
        const std::uint8_t tj = s[j];
        s[i] = tj;
        s[j] = ti;
        return s[std::uint8_t(ti + tj)];
    };
    while (length >= 8) {
        std::uint8_t k[8];
        for (int n = 0; n < 8; ++n)
            k[n] = next();
        for (int n = 0; n < 8; ++n)
            output[n] = input[n] ^ k[n];
        input += 8;
        output += 8;
        length -= 8;
    }
    while (length--)
        *output++ = *input++ ^ next();
    context->i = i;
    context->j = j;
}
