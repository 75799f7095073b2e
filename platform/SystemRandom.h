// The operating system's random generator and the process environment, as the
// crypto library's random generator reads them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// Fills `buffer` with `length` bytes from the operating system's generator
// (getrandom on Linux, BCryptGenRandom on Windows). false if it failed; the
// buffer's contents are then unspecified.
bool SystemRandom(void* buffer, std::size_t length);

// The process's environment strings ("NAME=value"), in environment order.
std::vector<std::string> EnvironmentStrings();

} // namespace platform
