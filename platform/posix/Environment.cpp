/*
 * Reads and changes the process environment, which all threads share.
 */
#include "platform/Environment.h"

#include <cstdlib>

extern char** environ;

namespace platform {

std::vector<std::string> EnvironmentStrings()
{
    std::vector<std::string> result;
    for (char** e = environ; e && *e; ++e)
        result.emplace_back(*e);
    return result;
}

const char* TrustedEnvironment(const char* name)
{
    // secure_getenv returns null when the program runs with raised rights, such as set-user-ID.
    return ::secure_getenv(name);
}

bool SetEnvironment(const char* name, const char* value)
{
    return (value ? ::setenv(name, value, 1) : ::unsetenv(name)) == 0;
}

} // namespace platform
