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

std::vector<std::string> EnvironmentStrings()
{
    std::vector<std::string> result;
    char* block = GetEnvironmentStringsA();
    if (!block)
        return result;
    for (const char* p = block; *p; ) {
        std::string entry(p);
        p += entry.size() + 1;
        // Entries that start with '=' are the shell's per-drive folders, not variables.
        if (!entry.empty() && entry[0] != '=')
            result.push_back(std::move(entry));
    }
    FreeEnvironmentStringsA(block);
    return result;
}

} // namespace platform
