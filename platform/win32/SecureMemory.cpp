/*
 * Overwrites memory in a way the compiler may not drop as a dead store, through SecureZeroMemory
 * for zero and volatile writes otherwise.
 */
#include "platform/SecureMemory.h"

#include <windows.h>

namespace platform {

void SecureFill(void* data, std::size_t size, unsigned char value) noexcept
{
    if (data == nullptr || size == 0)
        return;
    if (value == 0) {
        ::SecureZeroMemory(data, size);
        return;
    }
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
        p[i] = value;
}

} // namespace platform
