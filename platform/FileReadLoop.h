// The part of ReadRegularFile both systems share: reading an opened regular
// file to its end into the caller's buffer, within the size limit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/Files.h"

namespace platform {

// Reads the file that `readSome(buffer, room, got)` reads from (false: the
// read failed; got 0: the end), `size` bytes by its own account.  The buffer
// is made `size` bytes long first; when the file grows meanwhile it grows,
// up to `maxSize` (more is TooLarge); at the end it is cut to what was read.
template <class ReadSome>
FileReadStatus ReadToEnd(std::size_t size, std::size_t maxSize,
                         const std::function<std::uint8_t*(std::size_t)>& resize, ReadSome readSome)
{
    std::size_t capacity = size;
    std::size_t total = 0;
    std::uint8_t* data = resize(capacity);
    if (data == nullptr && capacity != 0)
        return FileReadStatus::Failed;
    for (;;) {
        if (total == capacity) {
            // Full as the size said: read on in case the file grew meanwhile.
            std::uint8_t extra = 0;
            std::size_t n = 0;
            if (!readSome(&extra, 1, n))
                return FileReadStatus::Failed;
            if (n == 0)
                break;
            if (total >= maxSize)
                return FileReadStatus::TooLarge;
            capacity = (std::min)(maxSize, (std::max)(capacity * 2, static_cast<std::size_t>(4096)));
            data = resize(capacity);
            if (data == nullptr)
                return FileReadStatus::Failed;
            data[total++] = extra;
            extra = 0;
            continue;
        }
        std::size_t n = 0;
        if (!readSome(data + total, capacity - total, n))
            return FileReadStatus::Failed;
        if (n == 0)
            break;
        total += n;
    }
    if (total != capacity)
        resize(total);
    return FileReadStatus::Read;
}

} // namespace platform
