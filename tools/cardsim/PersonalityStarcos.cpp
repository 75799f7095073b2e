// Personality "starcos": a G&D Starcos SPK 2.3 card as the Starcos driver
// speaks to it.
//   - PINs fill 8-byte fields: an image's shorter PIN value is padded with its
//     pin statement's pad=HEX byte (default FF, the driver's fill of a short
//     PIN), so VERIFY and CHANGE REFERENCE DATA always carry 8 bytes per PIN;
//     wrong PINs answer 63Cx, a PIN without tries 6983.
//   - RESET RETRY COUNTER names the unblocking PIN in P2 (P1 00: PUK and new
//     PIN, P1 01: PUK only) and resets the PIN that the PUK unblocks.
//   - MANAGE SECURITY ENVIRONMENT SET (P1 41) with 84 01 <key | 80>: A4 for
//     INTERNAL AUTHENTICATE, B8 for DECIPHER.  The key is found by its
//     reference without bit 0x80; an unknown one answers 6A88.
//   - INTERNAL AUTHENTICATE (P1 10) takes a DigestInfo and signs its PKCS #1
//     type 1 block of the key's length.
//   - PSO DECIPHER (80 86, after the 00 padding byte) answers the message
//     without its PKCS #1 type 2 padding (the driver pads it again); a block
//     whose padding is wrong answers 6A80.
//   - SELECT answers an FCI 6F with 80 size, 82 01 01 (transparent EF),
//     82 03 02 41 <record length> (record EF) or 82 01 38 (DF), 83 file id and
//     84 name.  Proprietary commands (class 80: CREATE FILE, WRITE KEY, ...)
//     are not modelled and answer 6D00.
#include "tools/cardsim/SimCard.h"

#include <algorithm>

namespace cardsim {
namespace {

constexpr std::size_t kPinField = 8;

class PersonalityStarcos : public Personality {
public:
    bool TakesClass(std::uint8_t cla) const override { return cla == 0x80 || Personality::TakesClass(cla); }

    bool Loaded(SimCard& card, std::string& error) override
    {
        for (SimPin& pin : card.Pins()) {
            std::uint8_t pad = 0xFF;
            if (auto it = pin.options.find("pad"); it != pin.options.end()) {
                bool ok = false;
                Bytes b = ParseHex(it->second, ok);
                if (!ok || b.size() != 1) {
                    error = "pin " + std::to_string(pin.ref) + ": pad= takes one byte";
                    return false;
                }
                pad = b[0];
            }
            if (pin.value.size() > kPinField) {
                error = "pin " + std::to_string(pin.ref) + ": a Starcos PIN has at most 8 bytes";
                return false;
            }
            pin.value.resize(kPinField, pad);
        }
        return true;
    }

    void Reset(SimCard&) override { m_template = 0; }

    Bytes Command(SimCard& card, const Apdu& a) override
    {
        if (a.claByte == 0x80)
            return Status(sw::kInsNotSupported);
        switch (a.ins) {
        case 0x2C:
            return ResetRetryCounter(card, a);
        case 0x22:
            return ManageSecurityEnvironment(card, a);
        case 0x88:
            return InternalAuthenticate(card, a);
        case 0x2A:
            if (a.p1 == 0x80 && a.p2 == 0x86)
                return Decipher(card, a);
            return card.IsoCommand(a);
        default:
            return card.IsoCommand(a);
        }
    }

    Bytes FileControl(const SimCard&, const SimFile& file, std::uint8_t tag) const override
    {
        Bytes body;
        if (file.kind == SimFile::Kind::Transparent) {
            PutTlv(body, 0x80, Word(file.size));
            PutTlv(body, 0x82, Bytes{0x01});
        } else if (file.kind == SimFile::Kind::Records) {
            PutTlv(body, 0x80, Word(file.recordSize * file.records.size()));
            PutTlv(body, 0x82, Bytes{0x02, 0x41, static_cast<std::uint8_t>(file.recordSize)});
        } else {
            PutTlv(body, 0x82, Bytes{0x38});
        }
        PutTlv(body, 0x83, Word(file.fid));
        if (file.kind == SimFile::Kind::DF && !file.aid.empty())
            PutTlv(body, 0x84, file.aid);
        Bytes out;
        PutTlv(out, tag, body);
        return out;
    }

private:
    Bytes ResetRetryCounter(SimCard& card, const Apdu& a)
    {
        const std::uint8_t pukRef = a.p2 & 0x7F;
        SimPin* puk = card.Pin(pukRef);
        SimPin* pin = nullptr;
        for (SimPin& p : card.Pins())
            if (p.puk == pukRef)
                pin = &p;
        if (!puk || !pin)
            return Status(sw::kReferenceNotFound);
        if (a.p1 != 0x00 && a.p1 != 0x01)
            return Status(sw::kIncorrectP1P2);
        const std::size_t want = a.p1 == 0x00 ? 2 * kPinField : kPinField;
        if (a.data.size() != want)
            return Status(sw::kWrongLength);
        Bytes result = card.CheckPin(*puk, Bytes(a.data.begin(), a.data.begin() + kPinField));
        if (result != Status(sw::kOk))
            return result;
        puk->verified = false;
        if (a.p1 == 0x00)
            pin->value.assign(a.data.begin() + kPinField, a.data.end());
        pin->tries = pin->maxTries;
        pin->verified = false;
        return Status(sw::kOk);
    }

    Bytes ManageSecurityEnvironment(SimCard& card, const Apdu& a)
    {
        if (a.p1 != 0x41 || (a.p2 != 0xA4 && a.p2 != 0xB6 && a.p2 != 0xB8))
            return Status(sw::kIncorrectP1P2);
        int found = -1;
        for (std::size_t i = 0; i + 1 < a.data.size();) {
            std::uint8_t tag = a.data[i];
            std::size_t len = a.data[i + 1];
            if (i + 2 + len > a.data.size())
                return Status(sw::kIncorrectData);
            if (tag == 0x84 && len == 1) {
                const std::uint8_t ref = a.data[i + 2] & 0x7F;
                for (std::size_t k = 0; k < card.Keys().size(); ++k)
                    if ((card.Keys()[k].ref & 0x7F) == ref)
                        found = static_cast<int>(k);
                if (found < 0)
                    return Status(sw::kReferenceNotFound);
            }
            i += 2 + len;
        }
        if (found < 0)
            return Status(sw::kReferenceNotFound);
        card.SetCurrentKey(found);
        m_template = a.p2;
        return Status(sw::kOk);
    }

    Bytes InternalAuthenticate(SimCard& card, const Apdu& a)
    {
        if (a.p1 != 0x10 || a.p2 != 0x00)
            return Status(sw::kIncorrectP1P2);
        if (m_template != 0xA4 || card.CurrentKey() < 0)
            return Status(sw::kConditionsNotSatisfied);
        const std::size_t k = card.Keys()[static_cast<std::size_t>(card.CurrentKey())].n.size();
        if (a.data.empty() || a.data.size() + 11 > k)
            return Status(sw::kWrongLength);
        Bytes block(k, 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        block[k - a.data.size() - 1] = 0x00;
        std::copy(a.data.begin(), a.data.end(), block.end() - static_cast<std::ptrdiff_t>(a.data.size()));
        return card.RawRsa(block, a.le);
    }

    Bytes Decipher(SimCard& card, const Apdu& a)
    {
        if (m_template != 0xB8)
            return Status(sw::kConditionsNotSatisfied);
        if (a.data.size() < 2 || a.data[0] != 0x00)
            return Status(sw::kIncorrectData);
        Bytes out = card.RawRsa(Bytes(a.data.begin() + 1, a.data.end()), 0);
        if (out.size() < 2 || out[out.size() - 2] != 0x90 || out[out.size() - 1] != 0x00)
            return out;
        out.resize(out.size() - 2);
        // 00 02, at least eight non-zero bytes, 00, the message.
        std::size_t sep = 2;
        while (sep < out.size() && out[sep] != 0x00)
            ++sep;
        if (out.size() < 11 || out[0] != 0x00 || out[1] != 0x02 || sep < 10 || sep >= out.size())
            return Status(sw::kIncorrectData);
        return WithStatus(Bytes(out.begin() + static_cast<std::ptrdiff_t>(sep) + 1, out.end()), sw::kOk);
    }

    std::uint8_t m_template = 0; // the MSE template last set: A4, B6 or B8
};

} // namespace

std::unique_ptr<Personality> MakeStarcosPersonality()
{
    return std::make_unique<PersonalityStarcos>();
}

} // namespace cardsim
