// Feeds arbitrary command APDUs to the simulated card: the input is a list of
// commands, each one length byte and that many bytes (length 0 resets the
// card).  The card is loaded once from the basic card image and reset for each input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/cardsim/SimCard.h"

namespace {

cardsim::SimCard& Card()
{
    static cardsim::SimCard* card = [] {
        // The fixtures by their absolute path, so the target runs from any directory.
        const std::string path = SUITE_FIXTURES_DIR "/cards/basic.card";
        auto* c = new cardsim::SimCard;
        std::string error;
        if (!c->LoadFile(path, error))
            std::abort();
        return c;
    }();
    return *card;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    cardsim::SimCard& card = Card();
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
    return 0;
}
