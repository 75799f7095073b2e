#include "platform/SecureMemory.h"

#include <cstring>
#include <strings.h>

namespace platform {

void SecureFill(void* data, std::size_t size, unsigned char value) noexcept
{
    if (data == nullptr || size == 0)
        return;
    if (value == 0) {
        ::explicit_bzero(data, size);
        return;
    }
    std::memset(data, value, size);
    // The barrier tells the compiler the memory is read afterwards, so the
    // memset above is not removed as a dead store.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

} // namespace platform
