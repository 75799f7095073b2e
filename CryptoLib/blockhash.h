// The buffering and final padding shared by the 64-byte-block hashes (MD5 and
// SHA-1): each keeps a state, a 64-bit byte count and one block of pending
// bytes, and differs only in its compression function and in the byte order
// of the bit length that ends the padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cryptolib {

// Adds `length` bytes to the pending block, compressing every full block.
template <class Compress>
void blockHashUpdate(std::uint8_t (&buffer)[64], std::uint64_t& count, const void* data,
                     std::size_t length, Compress compress)
{
    if (length == 0)
        return;
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::size_t used = std::size_t(count % 64);
    count += length;
    if (used) {
        std::size_t take = 64 - used;
        if (length < take) {
            std::memcpy(buffer + used, in, length);
            return;
        }
        std::memcpy(buffer + used, in, take);
        compress(buffer, 1);
        in += take;
        length -= take;
    }
    if (length >= 64) {
        compress(in, length / 64);
        in += length & ~std::size_t(63);
        length &= 63;
    }
    if (length)
        std::memcpy(buffer, in, length);
}

// Pads the message (0x80, zeros, the bit length in 8 bytes) and compresses
// the last block or two.
template <class Compress>
void blockHashPad(std::uint8_t (&buffer)[64], std::uint64_t count, bool bigEndianLength,
                  Compress compress)
{
    const std::uint64_t bits = count * 8;
    std::size_t used = std::size_t(count % 64);
    buffer[used++] = 0x80;
    if (used > 56) {
        std::memset(buffer + used, 0, 64 - used);
        compress(buffer, 1);
        used = 0;
    }
    std::memset(buffer + used, 0, 56 - used);
    for (int i = 0; i < 8; ++i)
        buffer[56 + i] = std::uint8_t(bits >> (bigEndianLength ? 56 - 8 * i : 8 * i));
    compress(buffer, 1);
}

} // namespace cryptolib
