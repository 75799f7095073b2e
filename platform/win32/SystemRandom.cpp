/*
 * Fills a buffer from the system's generator, in pieces because the call takes a 32-bit length; on
 * failure the buffer may be partly filled.
 */
#include "platform/SystemRandom.h"

#include <windows.h>
#include <bcrypt.h>

namespace platform {

bool SystemRandom(void* buffer, std::size_t length)
{
    auto* out = static_cast<unsigned char*>(buffer);
    while (length) {
        const ULONG chunk = length > 0x10000000 ? 0x10000000 : ULONG(length);
        if (BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
            return false;
        out += chunk;
        length -= chunk;
    }
    return true;
}

} // namespace platform
