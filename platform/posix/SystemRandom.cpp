/*
 * Fills a buffer with random bytes from the kernel's getrandom, looping until it is full. A kernel
 * without that call gets the remaining bytes from /dev/urandom instead. On false the buffer may be
 * partly filled.
 */
#include "platform/SystemRandom.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace platform {

namespace {

bool readUrandom(unsigned char* out, std::size_t length)
{
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    while (length) {
        ssize_t n = ::read(fd, out, length);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file counts as failure too; otherwise a zero-byte read would loop forever.
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        out += n;
        length -= std::size_t(n);
    }
    ::close(fd);
    return true;
}

} // namespace

bool SystemRandom(void* buffer, std::size_t length)
{
    auto* out = static_cast<unsigned char*>(buffer);
    while (length) {
        ssize_t n = ::getrandom(out, length, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // out and length have already advanced, so only the unfilled rest is read.
            if (errno == ENOSYS)
                return readUrandom(out, length);
            return false;
        }
        out += n;
        length -= std::size_t(n);
    }
    return true;
}

} // namespace platform
