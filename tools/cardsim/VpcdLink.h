// The simulated card's side of the virtual reader driver's socket: the card
// connects to the driver, which then presents it as an inserted card.  Each
// message is a 2-byte big-endian length and its bytes; a 1-byte message is a
// control (0 power off, 1 power on, 2 reset, 4 ATR, answered with the ATR),
// a longer one a command APDU, answered with the response APDU.  Closing the
// connection removes the card.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tools/cardsim/SimCard.h"

namespace cardsim {

class VpcdLink {
public:
    VpcdLink() = default;
    ~VpcdLink();
    VpcdLink(const VpcdLink&) = delete;
    VpcdLink& operator=(const VpcdLink&) = delete;

    // Connects to the driver, trying for up to `waitMs` while it does not
    // listen yet.  The socket gets TCP_NODELAY, and TCP_QUICKACK after every
    // read: the driver writes length and body apart, which delayed ACKs would
    // stall by tens of milliseconds per APDU.
    bool Connect(const std::string& host, std::uint16_t port, int waitMs, std::string& error);
    // Answers the driver until it closes the connection, Stop is called or a
    // fault occurs; true when it ended by the driver or Stop.
    bool Serve(SimCard& card);
    // Ends Serve from another thread and removes the card.
    void Stop();
    void Close();

private:
    bool m_ReadAll(std::uint8_t* data, std::size_t length);
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
};

} // namespace cardsim
