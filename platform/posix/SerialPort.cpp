// The serial port over termios.  The device is opened without becoming the
// controlling terminal and in non-blocking mode; every transfer waits with
// poll() for at most its time-out.
#include "platform/SerialPort.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

// Ports count from 1 and devices from 0: port 1 is /dev/ttyS0. Port 0 gives an empty string.
std::string DefaultSerialPortDevice(std::uint32_t port)
{
    if (port == 0)
        return {};
    return "/dev/ttyS" + std::to_string(port - 1);
}

} // namespace platform

namespace {

// Limits a whole Write, not each wait within it.
constexpr std::uint32_t kWriteTimeoutMs = 1000;

// termios takes its own constants rather than plain numbers. A rate outside the table returns
// false, which makes Open fail.
bool BaudConstant(std::uint32_t baud, speed_t& speed)
{
    struct Entry {
        std::uint32_t baud;
        speed_t speed;
    };
    static constexpr Entry kTable[] = {
        {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
        {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
    };
    for (const Entry& entry : kTable) {
        if (entry.baud == baud) {
            speed = entry.speed;
            return true;
        }
    }
    return false;
}

// Milliseconds left of `limitMs` since `start`, 0 once it has passed.
int Remaining(std::chrono::steady_clock::time_point start, std::uint32_t limitMs)
{
    // With a limit of 1000, 250 ms spent leaves 750 and 1200 ms spent leaves 0. The steady clock
    // keeps changes of the system time out of it.
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    long long left = static_cast<long long>(limitMs) - spent.count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

CSerialPort::~CSerialPort()
{
    Close();
}

bool CSerialPort::IsOpen() const
{
    return m_handle >= 0;
}

CK_RV CSerialPort::Open()
{
    if (IsOpen())
        return CKR_DEVICE_ERROR;
    std::string device = platform::SerialPortDevice(m_port);
    if (device.empty())
        return CKR_DEVICE_ERROR;
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return CKR_DEVICE_ERROR;
    // m_handle is set only after every check has passed, so a failure has just this descriptor to
    // close and the object stays closed.
    auto fail = [fd] {
        ::close(fd);
        return CKR_DEVICE_ERROR;
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode))
        return fail();
    // Not shared: a port another process of ours holds is in use.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail();
    termios line{};
    if (::tcgetattr(fd, &line) != 0)
        return fail();
    speed_t speed = B9600;
    if (!BaudConstant(m_baud, speed))
        return fail();
    // Raw mode: bytes must pass unchanged both ways. With ICRNL left on, for example, a received
    // 0x0D would arrive as 0x0A.
    line.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                           IXOFF | IXANY | INPCK);
    line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Eight data bits, no parity, one stop bit and no hardware flow control; CLOCAL ignores the
    // carrier line.
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    line.c_cflag |= CS8 | CREAD | CLOCAL;
    // With both at 0 a read returns at once with whatever is there; the waiting is left to poll().
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
    if (::cfsetispeed(&line, speed) != 0 || ::cfsetospeed(&line, speed) != 0 ||
        ::tcsetattr(fd, TCSANOW, &line) != 0)
        return fail();
    // DTR and RTS on; a pty has no modem lines and refuses the request.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIS, &lines);
    m_handle = fd;
    return CKR_OK;
}

void CSerialPort::Close()
{
    if (!IsOpen())
        return;
    ::close(static_cast<int>(m_handle));
    m_handle = -1;
}

// `count` is the room on entry and the bytes received on return. A time-out still gives CKR_OK
// with a smaller count, so the caller must compare it with what it wanted. On an error it holds
// what came before.
CK_RV CSerialPort::Read(std::uint8_t* buffer, std::size_t& count, std::uint32_t timeoutMs)
{
    std::size_t wanted = count;
    count = 0;
    if (!IsOpen())
        return CKR_DEVICE_ERROR;
    if (!buffer && wanted > 0)
        return CKR_DEVICE_ERROR;
    int fd = static_cast<int>(m_handle);
    auto start = std::chrono::steady_clock::now();
    while (count < wanted) {
        // Reading comes before waiting, so a time-out of 0 still collects bytes that have already
        // arrived.
        ssize_t got = ::read(fd, buffer + count, wanted - count);
        if (got > 0) {
            count += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // A pty whose other side has gone answers EIO: nothing more will come.
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (errno == EIO)
                break;
            return CKR_DEVICE_ERROR;
        }
        int left = Remaining(start, timeoutMs);
        if (left == 0)
            break;
        pollfd waiting{fd, POLLIN, 0};
        int ready = ::poll(&waiting, 1, left);
        if (ready < 0 && errno != EINTR)
            return CKR_DEVICE_ERROR;
        if (ready > 0 && (waiting.revents & (POLLERR | POLLNVAL)))
            return CKR_DEVICE_ERROR;
        // A hang-up with input pending goes round again to read the rest first.
        if (ready > 0 && (waiting.revents & POLLHUP) && !(waiting.revents & POLLIN))
            break;
    }
    return CKR_OK;
}

// Unlike Read, this succeeds only when every byte was accepted; running out of time is an error,
// and part of the data may already have gone out.
CK_RV CSerialPort::Write(const std::uint8_t* buffer, std::size_t count)
{
    if (!IsOpen())
        return CKR_DEVICE_ERROR;
    if (count == 0)
        return CKR_OK;
    if (!buffer)
        return CKR_DEVICE_ERROR;
    int fd = static_cast<int>(m_handle);
    auto start = std::chrono::steady_clock::now();
    std::size_t written = 0;
    while (written < count) {
        ssize_t put = ::write(fd, buffer + written, count - written);
        if (put > 0) {
            written += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return CKR_DEVICE_ERROR;
        int left = Remaining(start, kWriteTimeoutMs);
        if (left == 0)
            return CKR_DEVICE_ERROR;
        pollfd waiting{fd, POLLOUT, 0};
        int ready = ::poll(&waiting, 1, left);
        if (ready < 0 && errno != EINTR)
            return CKR_DEVICE_ERROR;
        if (ready > 0 && (waiting.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

// Throws away both input not yet read and output not yet sent, so a Flush right after a Write can
// drop the end of it.
CK_RV CSerialPort::Flush()
{
    if (!IsOpen())
        return CKR_DEVICE_ERROR;
    ::tcflush(static_cast<int>(m_handle), TCIOFLUSH);
    return CKR_OK;
}
