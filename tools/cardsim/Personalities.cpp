// The table of the simulated card's personalities, by the name an image's
// "personality NAME" statement gives.  A new personality adds its factory's
// declaration and one entry here (see SimCard.h).
#include "tools/cardsim/SimCard.h"

namespace cardsim {

std::unique_ptr<Personality> MakeBasicPersonality();
std::unique_ptr<Personality> MakeCardOSPersonality();
std::unique_ptr<Personality> MakeIsoPersonality();
std::unique_ptr<Personality> MakeStarcosPersonality();
std::unique_ptr<Personality> MakeGsmPersonality();
std::unique_ptr<Personality> MakeGalacticPersonality();
std::unique_ptr<Personality> MakeCryptoflexPersonality();
std::unique_ptr<Personality> MakeSetCos441Personality();

namespace {

struct Entry {
    const char* name;
    std::unique_ptr<Personality> (*make)();
};

const Entry kPersonalities[] = {
    {"basic", MakeBasicPersonality},
    {"cardos", MakeCardOSPersonality},
    {"iso", MakeIsoPersonality},
    {"starcos", MakeStarcosPersonality},
    {"gsm", MakeGsmPersonality},
    {"galactic", MakeGalacticPersonality},
    {"cryptoflex", MakeCryptoflexPersonality},
    {"setcos441", MakeSetCos441Personality},
};

} // namespace

std::unique_ptr<Personality> MakePersonality(const std::string& name)
{
    for (const Entry& e : kPersonalities)
        if (name == e.name)
            return e.make();
    return nullptr;
}

} // namespace cardsim
