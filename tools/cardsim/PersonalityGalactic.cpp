// Personality "galactic": a De La Rue GalactIC card.  It takes the class bytes
// 00 and 80 and answers, beside the ISO commands of the core:
//   80 CA hi lo Le        GET DATA of the EF with that id in the current DF:
//                         hi lo length, then the contents (6C xx for another Le);
//   00 DA hi lo Lc data   PUT DATA: the contents become the data;
//   80 E8 00 00 04 hi lo length, then 80 E8 P1 n Lc data for n = 1, 2, ...:
//                         the block write; P1 80 ends it and stores the file;
//   00 20 00 00 16 block  VERIFY of PIN 2 with the 22-byte PIN block;
//   80 36 00 00 2C data   PIN 2 changed (old block, new block);
//   80 30 / 80 32         signing of the payload, padded as PKCS #1 type 1 by
//                         the card, with key 1 (30, no PIN) or key 2 (32, with
//                         the PIN block, 80, the payload length in front);
//   80 34 / 80 40         key 1's raw operation; the result of 40 loses its
//                         type 2 padding when it has one (deciphering);
//   80 EE 00 s 00         the next life-cycle state s << 1 from state s;
//   80 F0 s 00 00         state s;
// the state is the first byte of EF 4400 of the current DF.  Results of the
// RSA instructions come with 61 xx and GET RESPONSE.
#include <algorithm>

#include "tools/cardsim/SimCard.h"

namespace cardsim {
namespace {

constexpr std::uint16_t kStateFile = 0x4400;

class PersonalityGalactic : public Personality {
public:
    bool TakesClass(std::uint8_t cla) const override { return cla == 0x00 || cla == 0x80; }

    void Reset(SimCard&) override
    {
        m_response.clear();
        m_block.clear();
        m_blockFile = nullptr;
    }

    Bytes Command(SimCard& card, const Apdu& a) override
    {
        const bool proprietary = a.claByte == 0x80;
        switch (a.ins) {
        case 0xCA:
            return proprietary ? m_GetData(card, a) : Status(sw::kInsNotSupported);
        case 0xDA:
            return m_PutData(card, a);
        case 0xE8:
            return m_BlockWrite(card, a);
        case 0x20:
            return m_Verify(card, a);
        case 0x36:
            return m_Change(card, a);
        case 0x30:
        case 0x32:
        case 0x34:
        case 0x40:
            return m_Rsa(card, a);
        case 0xEE:
        case 0xF0:
            return m_State(card, a);
        case 0xC0:
            if (!m_response.empty()) {
                std::size_t n = a.le == 0 || a.le > m_response.size() ? m_response.size() : a.le;
                Bytes out(m_response.begin(), m_response.begin() + static_cast<long>(n));
                m_response.clear();
                return WithStatus(out, sw::kOk);
            }
            return card.IsoCommand(a);
        default:
            return card.IsoCommand(a);
        }
    }

private:
    static SimFile* Ef(SimCard& card, std::uint8_t hi, std::uint8_t lo)
    {
        SimFile* f = card.CurrentDf()->Child(static_cast<std::uint16_t>(hi << 8 | lo));
        return f != nullptr && f->kind == SimFile::Kind::Transparent ? f : nullptr;
    }

    Bytes m_GetData(SimCard& card, const Apdu& a)
    {
        SimFile* f = Ef(card, a.p1, a.p2);
        if (f == nullptr)
            return Status(sw::kFileNotFound);
        if (!card.Allowed(f->read))
            return Status(sw::kSecurityNotSatisfied);
        Bytes out(3 + f->data.size());
        out[0] = a.p1;
        out[1] = a.p2;
        out[2] = static_cast<std::uint8_t>(f->data.size());
        std::copy(f->data.begin(), f->data.end(), out.begin() + 3);
        if (out.size() > 255)
            out.resize(255);
        if (a.le != out.size())
            return Status(static_cast<std::uint16_t>(0x6C00 | out.size()));
        return WithStatus(out, sw::kOk);
    }

    static Bytes Store(SimCard& card, SimFile* f, const Bytes& data)
    {
        if (f == nullptr)
            return Status(sw::kFileNotFound);
        if (!card.Allowed(f->update))
            return Status(sw::kSecurityNotSatisfied);
        if (f->size != 0 && data.size() > f->size)
            return Status(sw::kNotEnoughMemory);
        f->data = data;
        if (f->size < data.size())
            f->size = data.size();
        return Status(sw::kOk);
    }

    Bytes m_PutData(SimCard& card, const Apdu& a) { return Store(card, Ef(card, a.p1, a.p2), a.data); }

    Bytes m_BlockWrite(SimCard& card, const Apdu& a)
    {
        if (a.p1 == 0x00 && a.p2 == 0x00) {
            if (a.data.size() != 4)
                return Status(sw::kWrongLength);
            m_blockFile = Ef(card, a.data[0], a.data[1]);
            m_blockLength = static_cast<std::size_t>(a.data[2] << 8 | a.data[3]);
            m_block.clear();
            m_nextBlock = 1;
            return m_blockFile ? Status(sw::kOk) : Status(sw::kFileNotFound);
        }
        if (m_blockFile == nullptr || a.p2 != m_nextBlock)
            return Status(sw::kConditionsNotSatisfied);
        m_block.insert(m_block.end(), a.data.begin(), a.data.end());
        ++m_nextBlock;
        if (a.p1 != 0x80)
            return a.data.size() == 32 ? Status(sw::kOk) : Status(sw::kWrongLength);
        SimFile* f = m_blockFile;
        m_blockFile = nullptr;
        if (m_block.size() != m_blockLength)
            return Status(sw::kWrongLength);
        return Store(card, f, m_block);
    }

    // The PIN in a 22-byte block: 00/01, length, PIN, FF ...
    static bool FromBlock(const std::uint8_t* b, Bytes& pin)
    {
        if (b[1] > 20)
            return false;
        pin.assign(b + 2, b + 2 + b[1]);
        return true;
    }

    Bytes m_Verify(SimCard& card, const Apdu& a)
    {
        SimPin* pin = card.Pin(2);
        Bytes value;
        if (pin == nullptr || a.data.size() != 22 || !FromBlock(a.data.data(), value))
            return Status(sw::kWrongLength);
        return card.CheckPin(*pin, value);
    }

    Bytes m_Change(SimCard& card, const Apdu& a)
    {
        SimPin* pin = card.Pin(2);
        Bytes oldValue, newValue;
        if (pin == nullptr || a.data.size() != 44 || !FromBlock(a.data.data(), oldValue) ||
            !FromBlock(a.data.data() + 22, newValue))
            return Status(sw::kWrongLength);
        Bytes r = card.CheckPin(*pin, oldValue);
        if (r.size() == 2 && r[0] == 0x90)
            pin->value = newValue;
        return r;
    }

    Bytes m_Rsa(SimCard& card, const Apdu& a)
    {
        std::uint8_t keyRef = a.ins == 0x32 ? 2 : 1;
        Bytes input = a.data;
        if (a.ins == 0x32) {
            SimPin* pin = card.Pin(2);
            Bytes value;
            if (pin == nullptr || input.size() < 24 || !FromBlock(input.data(), value) || input[22] != 0x80 ||
                input[23] != input.size() - 24)
                return Status(sw::kIncorrectData);
            Bytes r = card.CheckPin(*pin, value);
            if (!(r.size() == 2 && r[0] == 0x90))
                return r;
            input.erase(input.begin(), input.begin() + 24);
        }
        if (a.ins == 0x30 || a.ins == 0x32) {
            if (input.size() > 117)
                return Status(sw::kWrongLength);
            Bytes block(128, 0xFF);
            block[0] = 0x00;
            block[1] = 0x01;
            block[128 - input.size() - 1] = 0x00;
            std::copy(input.begin(), input.end(), block.end() - static_cast<long>(input.size()));
            input = block;
        }
        int index = -1;
        for (std::size_t k = 0; k < card.Keys().size(); ++k)
            if (card.Keys()[k].ref == keyRef)
                index = static_cast<int>(k);
        if (index < 0)
            return Status(sw::kReferenceNotFound);
        card.SetCurrentKey(index);
        Bytes r = card.RawRsa(input, 0);
        if (r.size() < 2 || r[r.size() - 2] != 0x90)
            return r;
        Bytes result(r.begin(), r.end() - 2);
        if (a.ins == 0x40 && result.size() == 128 && result[0] == 0x00 && result[1] == 0x02) {
            std::size_t i = 2;
            while (i < result.size() && result[i] != 0x00)
                ++i;
            if (i < result.size())
                result.erase(result.begin(), result.begin() + static_cast<long>(i + 1));
        }
        m_response = result;
        return Status(static_cast<std::uint16_t>(0x6100 | (result.size() & 0xFF)));
    }

    Bytes m_State(SimCard& card, const Apdu& a)
    {
        SimFile* f = card.CurrentDf()->Child(kStateFile);
        if (f == nullptr || f->kind != SimFile::Kind::Transparent || f->data.empty())
            return Status(sw::kFileNotFound);
        if (a.ins == 0xEE) {
            if (a.p1 != 0x00 || f->data[0] != a.p2)
                return Status(sw::kConditionsNotSatisfied);
            f->data[0] = static_cast<std::uint8_t>(a.p2 << 1);
        } else {
            if (a.p2 != 0x00)
                return Status(sw::kIncorrectP1P2);
            f->data[0] = a.p1;
        }
        return Status(sw::kOk);
    }

    Bytes m_response;
    SimFile* m_blockFile = nullptr;
    std::size_t m_blockLength = 0;
    std::uint8_t m_nextBlock = 1;
    Bytes m_block;
};

} // namespace

std::unique_ptr<Personality> MakeGalacticPersonality()
{
    return std::make_unique<PersonalityGalactic>();
}

} // namespace cardsim
