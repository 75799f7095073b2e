// Overwrites memory that held secrets in a way the compiler cannot drop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace cryptolib {

inline void secureWipe(void* data, std::size_t length)
{
    std::memset(data, 0, length);
    // The empty statement claims to read the memory, so the stores stay.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

// The bytes of a vector (an empty one has nothing to wipe).
inline void secureWipe(std::vector<std::uint8_t>& v)
{
    if (!v.empty())
        secureWipe(v.data(), v.size());
}

} // namespace cryptolib
