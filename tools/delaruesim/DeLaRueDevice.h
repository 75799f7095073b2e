// The De La Rue DE122/DE132 reader as the host sees it on its serial line,
// with a simulated card (tools/cardsim) in its slot.  The device takes the
// bytes the host writes and gives back the bytes the reader would answer; a
// transport (the master side of a pty, or a test's in-memory port) carries them.
//
// Request frames: 15 00 n and n bytes.  Answers: 15 00 L and L bytes, the last
// two the status word.  Reader commands:
//   00 60 10 00 00  get state    6081 no card, 6082 card not powered, 6085 card powered
//   00 60 20 00 00  information  one byte (80 DE132, 00 DE122), "DLR", SW 90 0v (v the version)
//   00 60 80 01 00  setting      9000
//   00 60 00 01 00  card on      the ATR (as the whole answer), or 6081
//   00 90 10 00 00  card off     9000
// Every other frame goes to the card as it is (6081 without a powered card).
//
// For tests the device can stay silent, answer given bytes instead, wait
// before answering, and it logs the frames it received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tools/cardsim/SimCard.h"

namespace cardsim {

class DeLaRueDevice {
public:
    // model 122 or 132; version 0..15 (the low four bits of the information's SW2).
    explicit DeLaRueDevice(int model = 122, std::uint8_t version = 2) : m_model(model), m_version(version) {}

    void Insert(std::shared_ptr<SimCard> card);
    void Remove();
    SimCard* Card();
    // Whether the card in the slot is powered, asked under the device's lock
    // (the transport's thread changes it).
    bool CardPowered();

    // The bytes from the host in, the reader's answers out.
    Bytes Receive(const std::uint8_t* data, std::size_t length);

    // Silent: frames are taken and never answered.
    void SetSilent(bool silent);
    // The next frame is answered with these bytes as they stand (garbage, a
    // header announcing more than follows, a long answer).
    void AnswerNextWith(Bytes raw);
    // Milliseconds the transport waits before it sends an answer.
    void SetDelayMs(long ms);
    long DelayMs();
    // The frames received so far (whole, header included); clears the log.
    std::vector<Bytes> TakeFrames();

private:
    Bytes m_Answer(const Bytes& command);

    std::mutex m_lock;
    int m_model;
    std::uint8_t m_version;
    std::shared_ptr<SimCard> m_card;
    Bytes m_pending;
    bool m_silent = false;
    std::deque<Bytes> m_raw;
    long m_delayMs = 0;
    std::vector<Bytes> m_frames;
};

} // namespace cardsim
