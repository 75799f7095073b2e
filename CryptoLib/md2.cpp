// MD2: the RFC 1319 compression and checksum.
#include "CryptoLib/md2.h"

#include "platform/SecureMemory.h"

#include <cstring>

namespace {

// The substitution built from the digits of pi.
constexpr std::uint8_t kPiSubst[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,
    98,  167, 5,   243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202,
    30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,  138, 23,  229, 18,
    190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122,
    169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,
    128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151, 3,
    255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198,
    79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241,
    69,  157, 112, 89,  100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,
    27,  96,  37,  173, 174, 176, 185, 246, 28,  70,  97,  105, 52,  64,  126, 15,
    85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,
    106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,
    120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,
    242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,
    49,  68,  80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20,
};

void compress(Md2Context* context, const std::uint8_t* block)
{
    std::uint8_t x[48];
    std::memcpy(x, context->state, 16);
    // The third part needs the old state, so x is filled completely before the state is written
    // back.
    for (int j = 0; j < 16; ++j) {
        x[16 + j] = block[j];
        x[32 + j] = std::uint8_t(block[j] ^ context->state[j]);
    }
    unsigned t = 0;
    for (unsigned round = 0; round < 18; ++round) {
        // Each changed byte picks the table entry for the next one, so the steps cannot be
        // reordered; t also carries over between rounds.
        for (int k = 0; k < 48; ++k)
            t = x[k] ^= kPiSubst[t];
        // Keeps the table index within 0..255: t = 250 in round 10 gives 260 & 0xFF = 4.
        t = (t + round) & 0xFF;
    }
    std::memcpy(context->state, x, 16);

    // Chains from the last checksum byte left by the previous block, so the checksum depends on
    // block order.
    std::uint8_t last = context->checksum[15];
    for (int j = 0; j < 16; ++j)
        last = context->checksum[j] ^= kPiSubst[block[j] ^ last];
    platform::SecureFill(x, sizeof(x));
}

} // namespace

void md2Init(Md2Context* context)
{
    // All zero is MD2's real starting state, checksum and count included.
    std::memset(context, 0, sizeof(*context));
}

void md2Update(Md2Context* context, const void* data, std::size_t length)
{
    // Returns before data is used, so data may be null when length is 0.
    if (length == 0)
        return;
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::size_t used = context->count;
    // A full buffer is compressed at once, so count stays at most 15. With 10 bytes held, 5 more
    // only reach 15; 6 more complete the block and leave count at 0.
    if (used) {
        std::size_t take = 16 - used;
        if (length < take) {
            std::memcpy(context->buffer + used, in, length);
            context->count = std::uint32_t(used + length);
            return;
        }
        std::memcpy(context->buffer + used, in, take);
        compress(context, context->buffer);
        in += take;
        length -= take;
    }
    for (; length >= 16; in += 16, length -= 16)
        compress(context, in);
    std::memcpy(context->buffer, in, length);
    context->count = std::uint32_t(length);
}

void md2Final(std::uint8_t* digest, Md2Context* context)
{
    // count is at most 15, so pad is 1..16: an empty buffer still gets a whole block of padding.
    const std::size_t pad = 16 - context->count;
    std::memset(context->buffer + context->count, int(pad), pad);
    compress(context, context->buffer);
    // A copy is needed because compress rewrites context->checksum while it reads its block.
    std::uint8_t checksum[16];
    std::memcpy(checksum, context->checksum, 16);
    compress(context, checksum);
    std::memcpy(digest, context->state, 16);
    platform::SecureFill(checksum, sizeof(checksum));
    platform::SecureFill(context, sizeof(*context));
}
