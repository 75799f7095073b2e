// Overwriting memory that held secrets, in a way the compiler may not drop.
#pragma once

#include <cstddef>

namespace platform {

// Sets `size` bytes at `data` to `value`; the stores survive optimisation even
// when the memory is freed right afterwards.
void SecureFill(void* data, std::size_t size, unsigned char value = 0) noexcept;

} // namespace platform
