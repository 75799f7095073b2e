/*
 * Connects a SimCard to the virtual reader driver over TCP and plays the card's part. Connect must
 * succeed before Serve, which loops on one thread: read a length and body, apply the control or
 * run the APDU, write the answer. Stop, called from elsewhere, sets a flag and shuts the socket
 * down, so a blocked read returns; the descriptor stays open until Close.
 */
#include "tools/cardsim/VpcdLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace cardsim {

VpcdLink::~VpcdLink()
{
    Close();
}

void VpcdLink::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void VpcdLink::Stop()
{
    // The flag is set before the shutdown, so the read that fails because of it already sees a
    // wanted stop.
    m_stop = true;
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
}

bool VpcdLink::Connect(const std::string& host, std::uint16_t port, int waitMs, std::string& error)
{
    Close();
    m_stop = false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        error = "not an IPv4 address: " + host;
        return false;
    }
    // The deadline is tested only after a failed attempt, so a `waitMs` of 0 still makes one try.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
            m_fd = fd;
            return true;
        }
        // Saved here because close may overwrite errno before the message is built.
        int why = errno;
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline || m_stop) {
            error = "connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(why);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool VpcdLink::m_ReadAll(std::uint8_t* data, std::size_t length)
{
    std::size_t have = 0;
    while (have < length) {
        ssize_t n = ::recv(m_fd, data + have, length - have, 0);
        // Zero means the peer closed. An interrupted read is retried unless Stop was called,
        // otherwise a signal could not end Serve.
        if (n <= 0) {
            if (n < 0 && errno == EINTR && !m_stop)
                continue;
            return false;
        }
        have += static_cast<std::size_t>(n);
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
    }
    return true;
}

bool VpcdLink::Serve(SimCard& card)
{
    if (m_fd < 0)
        return false;
    std::vector<std::uint8_t> message;
    for (;;) {
        std::uint8_t head[2];
        if (!m_ReadAll(head, 2))
            return true; // the driver closed, or Stop
        std::size_t length = static_cast<std::size_t>(head[0] << 8 | head[1]);
        message.resize(length);
        // The end of the connection between messages is normal, but inside a body it is a fault
        // unless Stop caused it.
        if (length && !m_ReadAll(message.data(), length))
            return m_stop.load();
        Bytes answer;
        bool reply = true;
        if (length == 1) {
            switch (message[0]) {
            case 0:
                card.PowerOff();
                reply = false;
                break;
            case 1:
            case 2:
                card.Reset();
                reply = false;
                break;
            case 4:
                answer = card.Atr();
                break;
            default:
                reply = false;
                break;
            }
        } else {
            // A card that hangs keeps the driver waiting (for ever, or until Stop).
            long hang = card.HangMs(message.data(), message.size());
            // HangMs gives -1 for no wait, kNever for no end, else milliseconds. `until` is unused
            // for both negative values. Waiting in 20 ms steps lets Stop take effect during a
            // hang.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hang < 0 ? 0 : hang);
            while (hang != -1 && !m_stop && (hang == SimCard::kNever || std::chrono::steady_clock::now() < until))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (m_stop)
                return true;
            answer = card.Process(message.data(), message.size());
        }
        if (!reply)
            continue;
        // Length and body in one write.
        std::vector<std::uint8_t> out;
        out.reserve(answer.size() + 2);
        // High byte first: an answer of 258 bytes is announced as 01 02.
        out.push_back(static_cast<std::uint8_t>(answer.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(answer.size()));
        out.insert(out.end(), answer.begin(), answer.end());
        std::size_t sent = 0;
        while (sent < out.size()) {
            // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end
            // the process. A short send continues from `sent`.
            ssize_t n = ::send(m_fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                return m_stop.load();
            }
            sent += static_cast<std::size_t>(n);
        }
    }
}

} // namespace cardsim
