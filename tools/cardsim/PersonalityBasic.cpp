// Personality "basic", the default card: the core's ISO 7816-4 commands as
// they are and an FCP/FCI with the size, descriptor, file id, name, SFI and
// life cycle.  Its behaviour is the Personality base class's defaults, which
// every other personality inherits for what it does not change.
#include "tools/cardsim/SimCard.h"

namespace cardsim {

Personality::Parsed Personality::Statement(SimCard&, const std::vector<std::string>&, std::string&)
{
    return Parsed::Unknown;
}

bool Personality::Loaded(SimCard&, std::string&)
{
    return true;
}

void Personality::Reset(SimCard&) {}

bool Personality::TakesClass(std::uint8_t cla) const
{
    return (cla & 0xE0) == 0;
}

bool Personality::Chains(std::uint8_t cla) const
{
    return (cla & 0x10) != 0;
}

Bytes Personality::Command(SimCard& card, const Apdu& a)
{
    return card.IsoCommand(a);
}

Bytes Personality::FileControl(const SimCard&, const SimFile& file, std::uint8_t tag) const
{
    Bytes body;
    if (file.kind == SimFile::Kind::Transparent) {
        PutTlv(body, 0x80, Word(file.size));
        PutTlv(body, 0x82, Bytes{0x01});
    } else if (file.kind == SimFile::Kind::Records) {
        PutTlv(body, 0x80, Word(file.recordSize * file.records.size()));
        PutTlv(body, 0x82, Bytes{0x02, 0x21, 0x00, static_cast<std::uint8_t>(file.recordSize),
                                 static_cast<std::uint8_t>(file.records.size())});
    } else {
        PutTlv(body, 0x82, Bytes{0x38});
    }
    PutTlv(body, 0x83, Word(file.fid));
    if (file.kind == SimFile::Kind::DF && !file.aid.empty())
        PutTlv(body, 0x84, file.aid);
    if (file.sfi)
        PutTlv(body, 0x88, Bytes{static_cast<std::uint8_t>(file.sfi << 3)});
    PutTlv(body, 0x8A, Bytes{0x05}); // operational, activated
    Bytes out;
    PutTlv(out, tag, body);
    return out;
}

namespace {

class PersonalityBasic : public Personality {};

} // namespace

std::unique_ptr<Personality> MakeBasicPersonality()
{
    return std::make_unique<PersonalityBasic>();
}

} // namespace cardsim
