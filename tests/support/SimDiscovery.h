// The reader discovery of the card-server tests that run in one process: one
// PC/SC reader named "Sim Reader" that holds a simulated card.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/ReaderDiscovery.h"
#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimCard.h"
#include "tools/cardsim/SimReader.h"

namespace suite::test {

inline constexpr const char* kSimReaderName = "Sim Reader";

// A simulated card loaded from a card image below tests/fixtures; a failed
// load fails the test.
inline std::shared_ptr<cardsim::SimCard> SimCardFromFixture(const std::string& image = "cards/iso.card")
{
    auto card = std::make_shared<cardsim::SimCard>();
    std::string error;
    EXPECT_TRUE(card->LoadFile(FixturePath(image), error)) << error;
    return card;
}

// The PC/SC search finds "Sim Reader" (maker "Simulated") once, while the table
// does not know it yet and has room; the CT-API search fails and the serial
// search finds nothing.  The reader is a `Reader` (a cardsim::CReaderSim) with
// `card` inserted, or with a card of its own from `cardPerReader` when that is set.
template <class Reader = cardsim::CReaderSim>
class SimDiscovery : public CReaderDiscovery {
public:
    CK_RV Search(ReaderSearch kind, const std::vector<KnownReader>& known, std::size_t room, std::uint32_t,
                 std::vector<FoundReader>& found) override
    {
        if (kind != ReaderSearch::PCSC)
            return kind == ReaderSearch::CTAPI ? CKR_DEVICE_ERROR : CKR_OK;
        if (!known.empty() || room == 0)
            return CKR_OK;
        FoundReader f;
        f.name = kSimReaderName;
        f.manufacturer = "Simulated";
        found.push_back(f);
        return CKR_OK;
    }

    std::unique_ptr<CReader> Create(CK_RV& rc, const std::string& name, std::uint32_t address,
                                    std::uint32_t) override
    {
        rc = CKR_OK;
        if (name != kSimReaderName)
            return nullptr;
        return std::make_unique<Reader>(cardPerReader ? cardPerReader() : card, name, address);
    }

    std::shared_ptr<cardsim::SimCard> card; // inserted at creation (null: the reader is empty)
    std::function<std::shared_ptr<cardsim::SimCard>()> cardPerReader;
};

} // namespace suite::test
