// Work buffers of the card drivers.  Command and answer buffers may hold PINs,
// keys or decrypted data, so they are overwritten before their memory is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "platform/SecureMemory.h"

// Overwrites n bytes with zeros in a way the compiler cannot drop.
inline void SecureWipe(void* p, size_t n) { platform::SecureFill(p, n, 0); }

// A zeroed heap block that wipes itself when released.  Valid() is false when
// the allocation failed (callers answer CKR_HOST_MEMORY).
class CardBuffer {
public:
    explicit CardBuffer(size_t size) : m_data(new (std::nothrow) std::uint8_t[size ? size : 1]()), m_size(size) {}
    ~CardBuffer() { if (m_data) SecureWipe(m_data.get(), m_size); }
    CardBuffer(const CardBuffer&) = delete;
    CardBuffer& operator=(const CardBuffer&) = delete;

    bool Valid() const { return m_data != nullptr; }
    std::uint8_t* Data() { return m_data.get(); }
    const std::uint8_t* Data() const { return m_data.get(); }
    size_t Size() const { return m_size; }
    std::uint8_t& operator[](size_t i) { return m_data[i]; }

private:
    std::unique_ptr<std::uint8_t[]> m_data;
    size_t m_size;
};
