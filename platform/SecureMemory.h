// Memory that held secrets (PINs, keys, decrypted data): one wipe the compiler
// may not drop, and the buffer types built on it.
//
//   platform::SecureFill    overwrites bytes in place;
//   SecureBytes             a byte vector whose every released block is wiped
//                           (growing it never leaves a copy behind);
//   SecureArray<N>          a fixed zeroed block that is wiped when it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace platform {

// Sets `size` bytes at `data` to `value`; the stores survive optimisation even
// when the memory is freed right afterwards.
inline void SecureFill(void* data, std::size_t size, unsigned char value = 0) noexcept
{
    if (data == nullptr || size == 0)
        return;
    std::memset(data, value, size);
    // The empty statement claims to read the memory, so the stores above are
    // not removed as dead.  It is an inline call: the hash and cipher kernels
    // wipe their schedules once per block.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

// The bytes of a vector (an empty one has nothing to wipe).
template <class Allocator>
inline void SecureFill(std::vector<std::uint8_t, Allocator>& bytes) noexcept
{
    SecureFill(bytes.data(), bytes.size());
}

// An allocator that wipes every block it gives back.
template <class T>
struct SecureAllocator {
    using value_type = T;
    SecureAllocator() = default;
    template <class U>
    SecureAllocator(const SecureAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        SecureFill(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const SecureAllocator<U>&) const noexcept { return true; }
};

using SecureBytes = std::vector<std::uint8_t, SecureAllocator<std::uint8_t>>;

// Makes `bytes` hold `size` zero bytes without throwing.  False when the memory
// is not there (callers answer CKR_HOST_MEMORY).  data() is never null
// afterwards, even for size 0.
inline bool SecureResize(SecureBytes& bytes, std::size_t size) noexcept
{
    try {
        bytes.reserve(size ? size : 1);
        bytes.assign(size, 0);
        return true;
    } catch (...) {
        return false;
    }
}

// A fixed block of N bytes, zeroed when made and wiped whatever way it goes
// out of scope.  Not copyable: a copy would be a second secret to wipe.
template <std::size_t N>
class SecureArray : public std::array<std::uint8_t, N> {
public:
    SecureArray() : std::array<std::uint8_t, N>{} {}
    SecureArray(const SecureArray&) = delete;
    SecureArray& operator=(const SecureArray&) = delete;
    ~SecureArray() { SecureFill(this->data(), N); }
};

} // namespace platform

// The buffer types are used throughout the suite under their short names.
using platform::SecureArray;
using platform::SecureBytes;
