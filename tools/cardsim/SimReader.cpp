/*
 * Puts a simulated card behind the CReader interface, so reader code runs against it in one
 * process. Open resets the card and hands out its ATR; SendCommand passes one command to
 * SimCard::Process and splits the answer into data and status word.
 */
#include "tools/cardsim/SimReader.h"

#include <cstring>

#include "platform/SecureMemory.h"

namespace cardsim {

CReaderSim::CReaderSim(std::shared_ptr<SimCard> card, std::string name, ReaderAddress address)
    : CReader(address, 0), m_card(std::move(card))
{
    m_name = name;
    m_manufacturer = "Simulated";
}

bool CReaderSim::EnableLock()
{
    ++m_takes;
    return true;
}

CK_RV CReaderSim::Open(std::uint8_t* atr, std::size_t& length)
{
    if (!m_card) {
        length = 0;
        return CKR_TOKEN_NOT_PRESENT;
    }
    m_card->Reset();
    const Bytes& a = m_card->Atr();
    // A null buffer serves as a size query: `length` comes back as the ATR's size.
    if (!atr || a.size() > length) {
        length = a.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(atr, a.data(), a.size());
    length = a.size();
    m_protocol = 1;
    return CKR_OK;
}

CK_RV CReaderSim::SendCommand(const std::uint8_t* command, std::size_t length, std::uint8_t* response,
                              std::size_t& responseLength, std::uint16_t& statusWord, std::uint32_t)
{
    if (!m_card)
        return CKR_TOKEN_NOT_PRESENT;
    if (!m_card->Powered())
        m_card->Reset();
    Bytes answer = m_card->Process(command, length);
    CK_RV rv = CKR_OK;
    // The size test comes first because size() - 2 would wrap. 05 06 90 00 gives two data bytes
    // and 0x9000.
    if (answer.size() < 2 || answer.size() - 2 > responseLength) {
        rv = CKR_DEVICE_ERROR;
    } else {
        statusWord = static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
        responseLength = answer.size() - 2;
        if (responseLength)
            std::memcpy(response, answer.data(), responseLength);
    }
    platform::SecureFill(answer.data(), answer.size());
    return rv;
}

} // namespace cardsim
