/*
 * Runs a DeLaRueDevice behind a pty. Start opens the pair and launches a thread, which polls the
 * master, hands what it reads to the device and writes the answer back after the device's delay.
 * Stop ends the thread through m_stop and then closes both ends.
 */
#include "tools/delaruesim/DeLaRuePty.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace cardsim {

bool DeLaRuePty::Start(std::string& error)
{
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    if (openpty(&m_master, &m_slave, name, &raw, nullptr) != 0) {
        error = std::string("openpty: ") + std::strerror(errno);
        return false;
    }
    // The slave stays open here too, so that the host's closing and reopening
    // it keeps the line as it is and the master never sees a hang-up.
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    // Without blocking, a write to a full line returns EAGAIN, so the thread gets back to checking
    // m_stop.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_slavePath = name;
    // Cleared before the thread starts, or a Start after a Stop would end its loop at once.
    m_stop = false;
    m_thread = std::thread([this] { m_Run(); });
    return true;
}

void DeLaRuePty::Stop()
{
    // The thread is joined before the descriptors are closed, so it never uses a closed one.
    // Setting them to -1 lets the destructor call Stop again without effect.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
    m_master = m_slave = -1;
}

void DeLaRuePty::m_Run()
{
    std::uint8_t buffer[512];
    while (!m_stop) {
        pollfd waiting{m_master, POLLIN, 0};
        // The 50 ms limit bounds how long an idle thread takes to notice m_stop.
        int ready = ::poll(&waiting, 1, 50);
        if (ready <= 0)
            continue;
        ssize_t got = ::read(m_master, buffer, sizeof(buffer));
        if (got <= 0) {
            // No host has the slave open: wait for one.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        Bytes answer = m_device.Receive(buffer, static_cast<std::size_t>(got));
        if (answer.empty())
            continue;
        long delay = m_device.DelayMs();
        if (delay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        std::size_t written = 0;
        // A write may take only part of the answer, so the rest is sent from where it stopped.
        while (written < answer.size() && !m_stop) {
            ssize_t put = ::write(m_master, answer.data() + written, answer.size() - written);
            if (put > 0) {
                written += static_cast<std::size_t>(put);
            } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                break;
            } else {
                pollfd out{m_master, POLLOUT, 0};
                ::poll(&out, 1, 50);
            }
        }
    }
}

} // namespace cardsim
