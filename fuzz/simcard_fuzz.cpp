// Feeds arbitrary command APDUs to the simulated card: the input is a list of
// commands, each one length byte and that many bytes (length 0 resets the
// card).  The cards, one of each personality, are loaded once from their
// fixture images; each input goes to every card in turn, each reset first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tools/cardsim/SimCard.h"

namespace {

std::vector<std::unique_ptr<cardsim::SimCard>>& Cards()
{
    static std::vector<std::unique_ptr<cardsim::SimCard>> cards = [] {
        // The fixtures by their absolute path, so the target runs from any directory.
        const char* images[] = {
            "cards/basic.card",          "cards/iso.card",           "cards/cardos-p15.card",
            "cards/cryptoflex-p15.card", "cards/starcos-p15.card",   "cards/setcos-p15.card",
            "cards/profiles/galactic.card", "cards/profiles/gsm.card",
        };
        std::vector<std::unique_ptr<cardsim::SimCard>> loaded;
        for (const char* image : images) {
            auto card = std::make_unique<cardsim::SimCard>();
            std::string error;
            if (!card->LoadFile(std::string(SUITE_FIXTURES_DIR "/") + image, error))
                std::abort();
            loaded.push_back(std::move(card));
        }
        return loaded;
    }();
    return cards;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for (const auto& owned : Cards()) {
        cardsim::SimCard& card = *owned;
        card.Reset();
        // PIN try counters and file contents carry over from one input to the next.
        for (std::size_t at = 0; at < size;) {
            std::size_t length = data[at++];
            if (length == 0) {
                card.Reset();
                continue;
            }
            length = std::min(length, size - at);
            cardsim::Bytes answer = card.Process(data + at, length);
            if (answer.size() < 2 || answer.size() > 258)
                std::abort();
            at += length;
        }
    }
    return 0;
}
