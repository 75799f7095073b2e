/*
 * Cuts the host's byte stream into frames and, unless set silent, answers them from a queue of raw
 * answers, from the reader's own commands or from the card in the slot. Receive collects, logs and
 * chooses; m_Answer works out the body, which Framed then wraps. The public methods take m_lock,
 * so one thread can change the card or the settings while another is in Receive. m_Answer takes no
 * lock itself and relies on Receive holding it.
 */
#include "tools/delaruesim/DeLaRueDevice.h"

#include <algorithm>

namespace cardsim {

namespace {

constexpr std::uint8_t kFrameStart = 0x15;
constexpr std::size_t kMaxAnswer = 255;

Bytes Framed(const Bytes& body)
{
    Bytes out = {kFrameStart, 0x00, static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bool Is(const Bytes& command, std::initializer_list<std::uint8_t> bytes)
{
    // The sizes are compared first because std::equal with three iterators would read past the end
    // of a shorter command.
    return command.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), command.begin());
}

} // namespace

void DeLaRueDevice::Insert(std::shared_ptr<SimCard> card)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_card = std::move(card);
    if (m_card)
        m_card->PowerOff();
}

void DeLaRueDevice::Remove()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_card.reset();
}

SimCard* DeLaRueDevice::Card()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The pointer carries no ownership: it holds good only while the card stays in the slot or the
    // caller keeps its own shared_ptr.
    return m_card.get();
}

bool DeLaRueDevice::CardPowered()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_card && m_card->Powered();
}

void DeLaRueDevice::SetSilent(bool silent)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_silent = silent;
}

void DeLaRueDevice::AnswerNextWith(Bytes raw)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_raw.push_back(std::move(raw));
}

void DeLaRueDevice::SetDelayMs(long ms)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_delayMs = ms;
}

long DeLaRueDevice::DelayMs()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_delayMs;
}

std::vector<Bytes> DeLaRueDevice::TakeFrames()
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<Bytes> frames;
    frames.swap(m_frames);
    return frames;
}

Bytes DeLaRueDevice::Receive(const std::uint8_t* data, std::size_t length)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Bytes left over from earlier calls stay in front, so a frame may arrive in pieces and one
    // call may complete several.
    m_pending.insert(m_pending.end(), data, data + length);
    Bytes out;
    for (;;) {
        // Bytes before a frame start are line noise.
        auto start = std::find(m_pending.begin(), m_pending.end(), kFrameStart);
        m_pending.erase(m_pending.begin(), start);
        // The length can be read only once three bytes are there. With n = 5 a frame takes 8
        // bytes; if 6 have come, the loop ends and they wait for the next call.
        if (m_pending.size() < 3 || m_pending.size() < 3u + m_pending[2])
            break;
        std::size_t n = m_pending[2];
        Bytes frame(m_pending.begin(), m_pending.begin() + 3 + static_cast<std::ptrdiff_t>(n));
        m_pending.erase(m_pending.begin(), m_pending.begin() + 3 + static_cast<std::ptrdiff_t>(n));
        m_frames.push_back(frame);
        // A silent frame is already logged, but it uses up no queued answer and never reaches the
        // card.
        if (m_silent)
            continue;
        // A queued answer goes out without an added header and in place of m_Answer, so the
        // frame's command has no effect on the card.
        if (!m_raw.empty()) {
            Bytes raw = std::move(m_raw.front());
            m_raw.pop_front();
            out.insert(out.end(), raw.begin(), raw.end());
            continue;
        }
        Bytes answer = Framed(m_Answer(Bytes(frame.begin() + 3, frame.end())));
        out.insert(out.end(), answer.begin(), answer.end());
    }
    return out;
}

Bytes DeLaRueDevice::m_Answer(const Bytes& command)
{
    if (Is(command, {0x00, 0x60, 0x10, 0x00, 0x00})) {
        if (!m_card)
            return Status(0x6081);
        return Status(m_card->Powered() ? 0x6085 : 0x6082);
    }
    if (Is(command, {0x00, 0x60, 0x20, 0x00, 0x00})) {
        Bytes info = {static_cast<std::uint8_t>(m_model == 132 ? 0x80 : 0x00), 'D', 'L', 'R'};
        // Version 2 gives 9002; the mask keeps higher bits out of the status word.
        Bytes sw = Status(static_cast<std::uint16_t>(0x9000 | (m_version & 0x0F)));
        info.insert(info.end(), sw.begin(), sw.end());
        return info;
    }
    if (Is(command, {0x00, 0x60, 0x80, 0x01, 0x00}))
        return Status(0x9000);
    if (Is(command, {0x00, 0x60, 0x00, 0x01, 0x00})) {
        if (!m_card)
            return Status(0x6081);
        m_card->Reset();
        return m_card->Atr();
    }
    if (Is(command, {0x00, 0x90, 0x10, 0x00, 0x00})) {
        if (m_card)
            m_card->PowerOff();
        return Status(0x9000);
    }
    if (!m_card || !m_card->Powered())
        return Status(0x6081);
    Bytes answer = m_card->Process(command);
    // The answer's length is one byte.
    if (answer.size() > kMaxAnswer)
        return Status(0x6700);
    return answer;
}

} // namespace cardsim
