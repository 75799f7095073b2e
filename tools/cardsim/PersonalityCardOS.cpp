// Personality "cardos": a Siemens CardOS M4.01 card.  SELECT answers with the
// card's FCI (6F L 81 02 size 82 03 descriptor 21 00 83 02 fid [84 name] 85 03
// 00 00 00), so that the size sits in bytes 4 and 5 where the driver reads it.
// CREATE FILE (E0) makes a transparent EF, a public-key file (record EF) or a
// DF from the card's 31- and 30-byte templates in the current DF; PUT DATA
// (DA 01) takes the access bytes of a new file (6F 86), a DF name (6F 84), PIN
// and key objects (6E: the PIN object becomes or replaces the card PIN of its
// id, the modulus and private-exponent objects of an import become the card
// key of that id) and the security environment (6D).  Signing and deciphering
// are the core's MSE SET and PSO DECIPHER, also as a command chain.  GET DATA
// (CA 01) answers what card readers ask a CardOS card for first: 82 the
// operating-system version (the ATR's last two historical bytes), 81 a chip
// serial and 8D two zero bytes.
#include <algorithm>

#include "tools/cardsim/SimCard.h"

namespace cardsim {
namespace {

// The value of `tag` in a flat run of short TLVs, or null.
const std::uint8_t* Find(const Bytes& d, std::size_t from, std::uint8_t tag, std::size_t& len)
{
    for (std::size_t i = from; i + 1 < d.size();) {
        std::size_t l = d[i + 1];
        if (i + 2 + l > d.size())
            return nullptr;
        if (d[i] == tag) {
            len = l;
            return d.data() + i + 2;
        }
        i += 2 + l;
    }
    return nullptr;
}

class PersonalityCardOS : public Personality {
public:
    Bytes Command(SimCard& card, const Apdu& a) override
    {
        switch (a.ins) {
        case 0xE0:
            return CreateFile(card, a);
        case 0xDA:
            return PutData(card, a);
        case 0xCA:
            return GetData(card, a);
        default:
            return card.IsoCommand(a);
        }
    }

    Bytes FileControl(const SimCard&, const SimFile& file, std::uint8_t tag) const override
    {
        Bytes body;
        bool df = file.kind == SimFile::Kind::DF;
        std::size_t size = file.kind == SimFile::Kind::Transparent ? file.size
                           : df                                    ? 0
                                                                   : file.recordSize * file.records.size();
        PutTlv(body, 0x81, Word(size));
        std::uint8_t descriptor = df ? 0x38 : file.kind == SimFile::Kind::Records ? 0x05 : 0x01;
        PutTlv(body, 0x82, Bytes{descriptor, 0x21, 0x00});
        PutTlv(body, 0x83, Word(file.fid));
        if (df && !file.aid.empty())
            PutTlv(body, 0x84, file.aid);
        PutTlv(body, 0x85, Bytes{0x00, 0x00, 0x00});
        Bytes out;
        PutTlv(out, tag, body);
        return out;
    }

private:
    // GET DATA 01 xx (see the file's comment).
    Bytes GetData(SimCard& card, const Apdu& a)
    {
        if (a.p1 != 0x01 || !a.data.empty())
            return Status(sw::kIncorrectP1P2);
        const Bytes& atr = card.Atr();
        switch (a.p2) {
        case 0x82:
            if (atr.size() < 4)
                return Status(sw::kReferenceNotFound);
            return WithStatus(Bytes{atr[atr.size() - 3], atr[atr.size() - 2]}, sw::kOk);
        case 0x81:
            return WithStatus(Bytes{0x53, 0x49, 0x4D, 0x00, 0x00, 0x01}, sw::kOk);
        case 0x8D:
            return WithStatus(Bytes{0x00, 0x00}, sw::kOk);
        default:
            return Status(sw::kReferenceNotFound);
        }
    }

    Bytes CreateFile(SimCard& card, const Apdu& a)
    {
        if (a.p1 != 0 || a.p2 != 0)
            return Status(sw::kIncorrectP1P2);
        const Bytes& d = a.data;
        if (d.size() < 2 || d[0] != 0x6F || d[1] + 2u != d.size())
            return Status(sw::kIncorrectData);
        std::size_t l = 0;
        const std::uint8_t* size = Find(d, 2, 0x81, l);
        std::size_t sl = l;
        const std::uint8_t* descriptor = Find(d, 2, 0x82, l);
        std::size_t dl = l;
        const std::uint8_t* fid = Find(d, 2, 0x83, l);
        if (!size || sl != 2 || !descriptor || dl < 1 || !fid || l != 2)
            return Status(sw::kIncorrectData);
        SimFile* df = card.CurrentDf();
        std::uint16_t id = static_cast<std::uint16_t>(fid[0] << 8 | fid[1]);
        if (df->Child(id))
            return Status(0x6A89); // file exists already
        auto file = std::make_unique<SimFile>();
        file->fid = id;
        file->parent = df;
        std::size_t bytes = static_cast<std::size_t>(size[0] << 8 | size[1]);
        switch (descriptor[0]) {
        case 0x01:
            file->kind = SimFile::Kind::Transparent;
            file->size = bytes;
            file->data.assign(bytes, 0);
            break;
        case 0x05: // the public-key file of a generated key pair
            file->kind = SimFile::Kind::Records;
            file->recordSize = 255;
            break;
        case 0x38:
            file->kind = SimFile::Kind::DF;
            break;
        default:
            return Status(sw::kIncorrectData);
        }
        SimFile* made = file.get();
        df->children.push_back(std::move(file));
        card.MakeCurrent(made);
        return Status(sw::kOk);
    }

    static Access AccessOf(std::uint8_t b)
    {
        Access acc;
        if (b == 0x00) {
            acc.kind = Access::Kind::Always;
        } else if (b == 0xFF) {
            acc.kind = Access::Kind::Never;
        } else {
            acc.kind = Access::Kind::Pin;
            acc.pin = static_cast<std::uint8_t>(b & 0x7F);
        }
        return acc;
    }

    Bytes PutData(SimCard& card, const Apdu& a)
    {
        if (a.p1 != 0x01)
            return Status(sw::kIncorrectP1P2);
        const Bytes& d = a.data;
        std::size_t l = 0;
        switch (a.p2) {
        case 0x6F: { // of the current file: access bytes or a DF name
            SimFile* target = card.CurrentEf() ? card.CurrentEf() : card.CurrentDf();
            if (const std::uint8_t* acc = Find(d, 0, 0x86, l)) {
                if (l < 2)
                    return Status(sw::kIncorrectData);
                // The card's order: read, update, ...
                target->read = AccessOf(acc[0]);
                target->update = AccessOf(acc[1]);
                return Status(sw::kOk);
            }
            if (const std::uint8_t* name = Find(d, 0, 0x84, l)) {
                if (l == 0 || l > 16)
                    return Status(sw::kIncorrectData);
                card.CurrentDf()->aid.assign(name, name + l);
                return Status(sw::kOk);
            }
            return Status(sw::kIncorrectData);
        }
        case 0x6E: { // a PIN or key object
            const std::uint8_t* id = Find(d, 0, 0x83, l);
            std::size_t il = l;
            const std::uint8_t* params = Find(d, 0, 0x85, l);
            std::size_t pl = l;
            const std::uint8_t* value = Find(d, 0, 0x8F, l);
            if (!id || il != 2 || !params || pl < 1 || !value)
                return Status(sw::kIncorrectData);
            Bytes v(value, value + l);
            if (params[0] == 0x0B) { // PIN
                SimPin* pin = card.Pin(id[1] & 0x7F);
                if (!pin) {
                    card.Pins().push_back(SimPin{});
                    pin = &card.Pins().back();
                    pin->ref = static_cast<std::uint8_t>(id[1] & 0x7F);
                }
                if (v.empty())
                    return Status(sw::kIncorrectData);
                pin->value = v;
                pin->tries = pin->maxTries;
                pin->verified = false;
                return Status(sw::kOk);
            }
            if (id[0] == 0x20 || id[0] == 0x21) {
                // An import's modulus or private exponent: (length + 1) 00 value.
                // The FF-filled objects before an on-card generation set nothing.
                if (v.size() < 3)
                    return Status(sw::kIncorrectData);
                if (v[0] == 0xFF && v[1] == 0xFF)
                    return Status(sw::kOk);
                if (v[1] != 0x00 || v[0] != static_cast<std::uint8_t>(v.size() - 1))
                    return Status(sw::kIncorrectData);
                Bytes number(v.begin() + 2, v.end());
                SimKey* key = card.Key(id[1]);
                if (!key) {
                    card.Keys().push_back(SimKey{});
                    key = &card.Keys().back();
                    key->ref = id[1];
                    key->use.kind = Access::Kind::Pin;
                    key->use.pin = 1;
                }
                if (id[0] == 0x20) {
                    key->n = number;
                    key->e = Bytes{0x01, 0x00, 0x01};
                } else {
                    key->d = number;
                }
                return Status(sw::kOk);
            }
            return Status(sw::kOk); // secret keys are kept by no test
        }
        case 0x6D: // the security environment
            return Status(sw::kOk);
        default:
            return Status(sw::kIncorrectP1P2);
        }
    }
};

} // namespace

std::unique_ptr<Personality> MakeCardOSPersonality()
{
    return std::make_unique<PersonalityCardOS>();
}

} // namespace cardsim
