// Overwrites memory that held secrets in a way the compiler cannot drop.
#pragma once

#include <cstddef>
#include <cstring>

namespace cryptolib {

inline void secureWipe(void* data, std::size_t length)
{
    std::memset(data, 0, length);
    // The empty statement claims to read the memory, so the stores stay.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

} // namespace cryptolib
