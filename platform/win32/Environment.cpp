#include "platform/Environment.h"

#include <windows.h>
#include <cstdlib>

namespace platform {

std::vector<std::string> EnvironmentStrings()
{
    std::vector<std::string> result;
    char* block = GetEnvironmentStringsA();
    if (!block)
        return result;
    for (const char* p = block; *p;) {
        std::string entry(p);
        p += entry.size() + 1;
        // Entries that start with '=' are the shell's per-drive folders, not variables.
        if (!entry.empty() && entry[0] != '=')
            result.push_back(std::move(entry));
    }
    FreeEnvironmentStringsA(block);
    return result;
}

const char* TrustedEnvironment(const char* name)
{
    return std::getenv(name);
}

bool SetEnvironment(const char* name, const char* value)
{
    // The C runtime keeps its own copy (getenv, the time-zone variable TZ);
    // _putenv_s updates it and the process environment together.
    return _putenv_s(name, value ? value : "") == 0;
}

} // namespace platform
