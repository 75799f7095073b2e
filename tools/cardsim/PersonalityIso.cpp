// Personality "iso": the generic card the ISO 7816-4 driver talks to.  It takes
// the class byte A0 like 00, answers SELECT with the FCI that driver reads by
// position, addresses the next record with P2 02 and deletes files.
#include "tools/cardsim/SimCard.h"

namespace cardsim {
namespace {

class PersonalityIso : public Personality {
public:
    bool TakesClass(std::uint8_t cla) const override { return cla == 0xA0 || Personality::TakesClass(cla); }

    Bytes Command(SimCard& card, const Apdu& a) override
    {
        switch (a.ins) {
        case 0xB2:
            return card.ReadRecord(a, true);
        case 0xDC:
            return card.UpdateRecord(a, true);
        case 0xE4:
            return card.DeleteFile(a);
        default:
            return card.IsoCommand(a);
        }
    }

    // 6F L 81 02 size 82 01 descriptor 83 02 fid [84 name] 85 01 record length;
    // descriptor 01 transparent, 02 records, 38 DF.
    Bytes FileControl(const SimCard&, const SimFile& file, std::uint8_t tag) const override
    {
        Bytes body;
        bool records = file.kind == SimFile::Kind::Records;
        std::size_t size = file.kind == SimFile::Kind::Transparent ? file.size
                           : records                               ? file.recordSize * file.records.size()
                                                                   : 0;
        PutTlv(body, 0x81, Word(size));
        PutTlv(body, 0x82, Bytes{static_cast<std::uint8_t>(file.kind == SimFile::Kind::DF ? 0x38 : records ? 0x02 : 0x01)});
        PutTlv(body, 0x83, Word(file.fid));
        if (file.kind == SimFile::Kind::DF && !file.aid.empty())
            PutTlv(body, 0x84, file.aid);
        PutTlv(body, 0x85, Bytes{static_cast<std::uint8_t>(records ? file.recordSize : 0)});
        Bytes out;
        PutTlv(out, tag, body);
        return out;
    }
};

} // namespace

std::unique_ptr<Personality> MakeIsoPersonality()
{
    return std::make_unique<PersonalityIso>();
}

} // namespace cardsim
