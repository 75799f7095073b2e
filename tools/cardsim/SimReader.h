// The simulated card in a CReader of its own, for tests in one process.
#pragma once

#include <memory>
#include <string>

#include "server/readers/Reader.h"
#include "tools/cardsim/SimCard.h"

namespace cardsim {

class CReaderSim : public CReader {
public:
    // A reader with `card` inserted (null: empty).
    explicit CReaderSim(std::shared_ptr<SimCard> card, std::string name = "Simulated Reader 0",
                        ReaderAddress address = 16);

    void Insert(std::shared_ptr<SimCard> card) { m_card = std::move(card); }
    void Remove() { m_card.reset(); }
    SimCard* Card() const { return m_card.get(); }
    // How often the reader was taken.
    int TakeCount() const { return m_takes; }

protected:
    bool EnableLock() override;
    bool IsCardPresent() override { return m_card != nullptr; }
    CK_RV Open(std::uint8_t* atr, std::size_t& length) override;
    CK_RV CloseCard() override { return CKR_OK; }
    CK_RV SendCommand(const std::uint8_t* command, std::size_t length, std::uint8_t* response,
                      std::size_t& responseLength, std::uint16_t& statusWord, std::uint32_t timeoutMs) override;

private:
    std::shared_ptr<SimCard> m_card;
    int m_takes = 0;
};

} // namespace cardsim
