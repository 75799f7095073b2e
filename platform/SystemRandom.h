// The operating system's random generator.
#pragma once

#include <cstddef>

namespace platform {

// Fills `buffer` with `length` bytes from the operating system's generator
// (getrandom on Linux, BCryptGenRandom on Windows). false if it failed; the
// buffer's contents are then unspecified.
bool SystemRandom(void* buffer, std::size_t length);

} // namespace platform
