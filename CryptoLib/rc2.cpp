// RC2: key expansion and the mixing / mashing rounds of RFC 2268.
#include "CryptoLib/rc2.h"

#include "platform/SecureMemory.h"

#include <cstring>

namespace {

// The key-expansion permutation built from the digits of pi.
constexpr std::uint8_t kPiTable[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad,
};

// The mask comes first because callers pass sums that can carry past bit 15, and a stray bit would
// be shifted back in. For x = 0x18001 and n = 1 the masked 0x8001 gives 0x0003. n must stay within
// 1..15.
inline std::uint16_t rotl16(unsigned x, int n)
{
    x &= 0xFFFF;
    return std::uint16_t((x << n) | (x >> (16 - n)));
}

inline std::uint16_t rotr16(unsigned x, int n)
{
    x &= 0xFFFF;
    return std::uint16_t((x >> n) | (x << (16 - n)));
}

} // namespace

int rc2SetKey(Rc2Context* context, const std::uint8_t* key, std::size_t length)
{
    // This test must precede the expansion, whose first step would otherwise read l[-1].
    if (length == 0) {
        std::memset(context->keys, 0, sizeof(context->keys));
        return -1;
    }
    if (length > kRc2MaxKeyLength)
        length = kRc2MaxKeyLength;
    // Taken after the cut to 128 bytes, so the default of 8 bits per key byte is at most 1024.
    unsigned bits = context->effectiveBits;
    if (bits == 0)
        bits = unsigned(8 * length);
    // Keeps t8 at 128 or less, so the index 128 - t8 below cannot go negative.
    if (bits > 1024)
        bits = 1024;

    std::uint8_t l[128];
    std::memcpy(l, key, length);
    const std::size_t t = length;
    // Each new byte depends on the one before it and the one t places back, so the fill must run
    // upwards. The cast wraps the sum to a table index.
    for (std::size_t i = t; i < 128; ++i)
        l[i] = kPiTable[std::uint8_t(l[i - 1] + l[i - t])];
    // Effective bits rounded up to bytes, with a mask for the partial one: 63 bits give t8 = 8 and
    // tm = 0x7F, while 64 bits give t8 = 8 and tm = 0xFF.
    const unsigned t8 = (bits + 7) / 8;
    const unsigned tm = 0xFFu >> (8 * t8 - bits);
    l[128 - t8] = kPiTable[l[128 - t8] & tm];
    // Runs downwards because l[i + 1] and l[i + t8] must already be final. Everything below the
    // last t8 bytes is thus derived from them alone, which limits the key to its effective bits.
    for (int i = 127 - int(t8); i >= 0; --i)
        l[i] = kPiTable[l[i + 1] ^ l[i + t8]];
    for (int i = 0; i < 64; ++i)
        context->keys[i] = std::uint32_t(l[2 * i]) | (std::uint32_t(l[2 * i + 1]) << 8);
    // The buffer holds the key material in full, so it is wiped before the stack is released.
    platform::SecureFill(l, sizeof(l));
    return 0;
}

void rc2Crypt(std::uint32_t flags, const Rc2Context* context, std::uint8_t* output,
              const std::uint8_t* input)
{
    const std::uint32_t* k = context->keys;
    // All eight input bytes are read before any output is written, which lets both point to the
    // same block.
    unsigned r0 = input[0] | (input[1] << 8);
    unsigned r1 = input[2] | (input[3] << 8);
    unsigned r2 = input[4] | (input[5] << 8);
    unsigned r3 = input[6] | (input[7] << 8);

    if (!(flags & kRc2Decrypt)) {
        auto mix = [&](int j) __attribute__((always_inline)) {
            // The two masked terms share no set bits, so adding them acts as a bitwise select.
            // Each line uses the words updated just above it, so the four cannot be reordered.
            r0 = rotl16(r0 + k[j] + (r3 & r2) + (~r3 & r1), 1);
            r1 = rotl16(r1 + k[j + 1] + (r0 & r3) + (~r0 & r2), 2);
            r2 = rotl16(r2 + k[j + 2] + (r1 & r0) + (~r1 & r3), 3);
            r3 = rotl16(r3 + k[j + 3] + (r2 & r1) + (~r2 & r0), 5);
        };
        auto mash = [&]() __attribute__((always_inline)) {
            r0 = (r0 + k[r3 & 63]) & 0xFFFF;
            r1 = (r1 + k[r0 & 63]) & 0xFFFF;
            r2 = (r2 + k[r1 & 63]) & 0xFFFF;
            r3 = (r3 + k[r2 & 63]) & 0xFFFF;
        };
        // Sixteen mixing rounds of four words each use k[0..63] once, in order.
        int j = 0;
        for (int i = 0; i < 5; ++i, j += 4) mix(j);
        mash();
        for (int i = 0; i < 6; ++i, j += 4) mix(j);
        mash();
        for (int i = 0; i < 5; ++i, j += 4) mix(j);
    } else {
        // Undoes mix from its last line to its first: r3 goes first because r0, r1 and r2 still
        // hold the values it was mixed with. Unsigned subtraction may wrap, and the mask brings it
        // back to 16 bits.
        auto rmix = [&](int j) __attribute__((always_inline)) {
            r3 = (rotr16(r3, 5) - k[j + 3] - (r2 & r1) - (~r2 & r0)) & 0xFFFF;
            r2 = (rotr16(r2, 3) - k[j + 2] - (r1 & r0) - (~r1 & r3)) & 0xFFFF;
            r1 = (rotr16(r1, 2) - k[j + 1] - (r0 & r3) - (~r0 & r2)) & 0xFFFF;
            r0 = (rotr16(r0, 1) - k[j] - (r3 & r2) - (~r3 & r1)) & 0xFFFF;
        };
        auto rmash = [&]() __attribute__((always_inline)) {
            r3 = (r3 - k[r2 & 63]) & 0xFFFF;
            r2 = (r2 - k[r1 & 63]) & 0xFFFF;
            r1 = (r1 - k[r0 & 63]) & 0xFFFF;
            r0 = (r0 - k[r3 & 63]) & 0xFFFF;
        };
        // Starts at the last four key words and steps down to 0, mirroring encryption.
        int j = 60;
        for (int i = 0; i < 5; ++i, j -= 4) rmix(j);
        rmash();
        for (int i = 0; i < 6; ++i, j -= 4) rmix(j);
        rmash();
        for (int i = 0; i < 5; ++i, j -= 4) rmix(j);
    }
    output[0] = std::uint8_t(r0); output[1] = std::uint8_t(r0 >> 8);
    output[2] = std::uint8_t(r1); output[3] = std::uint8_t(r1 >> 8);
    output[4] = std::uint8_t(r2); output[5] = std::uint8_t(r2 >> 8);
    output[6] = std::uint8_t(r3); output[7] = std::uint8_t(r3 >> 8);
}
