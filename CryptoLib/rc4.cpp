// RC4: key scheduling and key stream.
#include "CryptoLib/rc4.h"

#include "platform/SecureMemory.h"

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

namespace {

// From this length on the stream runs over a 32-bit copy of the state: byte
// stores feeding byte loads a few instructions later cost this processor
// family far more than word stores do, and copying 256 entries in and out is
// cheap against a long stream.
constexpr std::size_t kWideStateFrom = 2048;

// x = (x + y) mod 256 for x < 256. On x86-64 a byte add into the low byte
// of x's register leaves the upper bits zero, so x indexes the state with no
// zero-extension on the chain from one j to the next.
inline void addByte(std::uint64_t& x, std::uint64_t y)
{
#if defined(__x86_64__)
    __asm__("addb %b1, %b0" : "+r"(x) : "r"(y) : "cc");
#else
    x = (x + y) & 0xFF;
#endif
}

// Kept out of line: inlined into rc4Crypt beside the state copies, its
// registers spill.
template <typename Entry>
__attribute__((noinline)) void crypt(Entry* s, std::uint8_t& iState, std::uint8_t& jState,
                                     std::uint8_t* output, const std::uint8_t* input,
                                     std::size_t length)
{
    std::uint64_t i = iState;
    std::uint64_t j = jState;
    // S[i + 1] is read before this step's swap is stored, so the next step
    // never waits on the processor guessing whether the swap wrote it; when
    // the swap did write it (j == i + 1) the value is the one just stored.
    std::uint64_t next = s[(i + 1) & 0xFF];
    auto wrappingStep = [&]() -> std::uint64_t {
        i = (i + 1) & 0xFF;
        const std::uint64_t ti = next;
        addByte(j, ti);
        const std::uint64_t tj = s[j];
        const std::uint64_t ahead = (i + 1) & 0xFF;
        const std::uint64_t after = s[ahead];
        s[j] = Entry(ti);
        s[i] = Entry(tj);
        next = after;
        if (j == ahead) [[unlikely]] {
            next = ti;
            // Keeps this a (well predicted) branch: a conditional move here
            // would put the compare on the chain from one j to the next.
            __asm__ volatile("");
        }
        std::uint64_t index = ti;
        addByte(index, tj);
        return std::uint8_t(s[index]);
    };
    while (length >= 8) {
        std::uint64_t stream = 0;
        if (i <= 255 - 9) {
            // No index of these eight steps wraps: S[i + k] are fixed offsets.
            Entry* p = s + i;
            const std::uint64_t base = i + 1;
#pragma GCC unroll 8
            for (int k = 1; k <= 8; ++k) {
                const std::uint64_t ti = next;
                addByte(j, ti);
                const std::uint64_t tj = s[j];
                const std::uint64_t after = p[k + 1];
                s[j] = Entry(ti);
                p[k] = Entry(tj);
                next = after;
                if (j == base + k) [[unlikely]] {
                    next = ti;
                    __asm__ volatile("");
                }
                std::uint64_t index = ti;
                addByte(index, tj);
                stream |= std::uint64_t(std::uint8_t(s[index])) << (8 * (k - 1));
            }
            i += 8;
        } else {
#pragma GCC unroll 8
            for (int n = 0; n < 8; ++n)
                stream |= wrappingStep() << (8 * n);
        }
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
        *output++ = std::uint8_t(*input++ ^ wrappingStep());
    iState = std::uint8_t(i);
    jState = std::uint8_t(j);
}

} // namespace

void rc4Crypt(std::uint32_t, Rc4Context* context, std::uint8_t* output,
              const std::uint8_t* input, std::size_t length)
{
    std::uint8_t i = std::uint8_t(context->i);
    std::uint8_t j = std::uint8_t(context->j);
    if (length >= kWideStateFrom) {
        std::uint32_t wide[256];
        for (int n = 0; n < 256; ++n)
            wide[n] = context->state[n];
        crypt(wide, i, j, output, input, length);
        for (int n = 0; n < 256; ++n)
            context->state[n] = std::uint8_t(wide[n]);
        platform::SecureFill(wide, sizeof(wide));
    } else {
        crypt(context->state, i, j, output, input, length);
    }
    context->i = i;
    context->j = j;
}
