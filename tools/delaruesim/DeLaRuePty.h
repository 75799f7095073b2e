// The simulated De La Rue reader on the master side of a pty: the host opens
// the slave (its path, or a link to it, goes into the serial port mapping).
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "tools/delaruesim/DeLaRueDevice.h"

namespace cardsim {

class DeLaRuePty {
public:
    explicit DeLaRuePty(DeLaRueDevice& device) : m_device(device) {}
    ~DeLaRuePty() { Stop(); }
    DeLaRuePty(const DeLaRuePty&) = delete;
    DeLaRuePty& operator=(const DeLaRuePty&) = delete;

    // Opens the pty (raw, 8 bits) and starts answering; false with `error`.
    bool Start(std::string& error);
    void Stop();
    // The slave's path, e.g. /dev/pts/7.
    const std::string& SlavePath() const { return m_slavePath; }

private:
    void m_Run();

    DeLaRueDevice& m_device;
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace cardsim
