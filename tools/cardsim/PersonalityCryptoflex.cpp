// Personality "cryptoflex": a Schlumberger Cryptoflex as its driver uses it for
// reading and signing.  It takes the class bytes C0 (files, VERIFY, INTERNAL
// AUTHENTICATE, GET RESPONSE) and F0 (CHANGE CHV, UNBLOCK CHV, VERIFY KEY), which
// chain nothing; answers with data the T=0 way (61 xx, then GET RESPONSE); gives
// a proprietary file description (size at bytes 2-3, file id, type 38 DF, 01
// transparent, 02 records; a DF's byte 18 the tries left of PIN 1); computes RSA
// with the key that P2 names on blocks least significant byte first; and keeps
// the transport key as PIN 0 (VERIFY KEY).  It creates and deletes no files.
#include <algorithm>

#include "tools/cardsim/SimCard.h"

namespace cardsim {
namespace {

constexpr std::uint8_t kClassFiles = 0xC0;
constexpr std::uint8_t kClassChv = 0xF0;
constexpr std::uint8_t kTransportKey = 0;
constexpr std::size_t kDfDescription = 23;
constexpr std::size_t kEfDescription = 15;
constexpr std::size_t kTriesByte = 18;

std::uint16_t StatusOf(const Bytes& answer)
{
    return answer.size() >= 2 ? static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back()) : 0x6F00;
}

class PersonalityCryptoflex : public Personality {
public:
    bool TakesClass(std::uint8_t cla) const override { return cla == kClassFiles || cla == kClassChv; }
    bool Chains(std::uint8_t) const override { return false; }
    void Reset(SimCard&) override { m_pending.clear(); }

    Bytes Command(SimCard& card, const Apdu& a) override
    {
        if (a.claByte == kClassFiles && a.ins == 0xC0)
            return GetResponse(a);
        m_pending.clear();
        if (a.claByte == kClassChv) {
            Apdu iso = a;
            iso.p1 = 0x00; // old and new value, or unblocking code and new value
            switch (a.ins) {
            case 0x2A:
                return VerifyKey(card, a);
            case 0x24:
                return card.ChangeReferenceData(iso);
            case 0x2C:
                return card.ResetRetryCounter(iso);
            default:
                return Status(sw::kInsNotSupported);
            }
        }
        switch (a.ins) {
        case 0xA4:
            return Deferred(card.Select(a));
        case 0x88:
            return Deferred(InternalAuthenticate(card, a));
        case 0xB0:
        case 0xD6:
        case 0x20:
        case 0x84:
            return card.IsoCommand(a);
        default:
            // No file creation, deletion or other command of the full card.
            return Status(sw::kInsNotSupported);
        }
    }

    Bytes FileControl(const SimCard& card, const SimFile& file, std::uint8_t) const override
    {
        const bool df = file.kind == SimFile::Kind::DF;
        const bool records = file.kind == SimFile::Kind::Records;
        Bytes d(df ? kDfDescription : kEfDescription, 0x00);
        std::size_t size = df ? 0x1000 : records ? file.recordSize * file.records.size() : file.size;
        d[2] = static_cast<std::uint8_t>(size >> 8);
        d[3] = static_cast<std::uint8_t>(size);
        d[4] = static_cast<std::uint8_t>(file.fid >> 8);
        d[5] = static_cast<std::uint8_t>(file.fid);
        d[6] = df ? 0x38 : records ? 0x02 : 0x01;
        if (df) {
            // Reading the PIN's counter only; the core has no const lookup.
            if (const SimPin* pin = const_cast<SimCard&>(card).Pin(1)) d[kTriesByte] = static_cast<std::uint8_t>(pin->tries & 0x07);
        } else if (records) {
            d.back() = static_cast<std::uint8_t>(file.recordSize);
        }
        return d;
    }

private:
    // An answer with data goes out as 61 xx; GET RESPONSE fetches it.
    Bytes Deferred(Bytes answer)
    {
        if (answer.size() <= 2 || StatusOf(answer) != sw::kOk)
            return answer;
        m_pending.assign(answer.begin(), answer.end() - 2);
        return Status(static_cast<std::uint16_t>(0x6100 | (m_pending.size() & 0xFF)));
    }

    Bytes GetResponse(const Apdu& a)
    {
        if (m_pending.empty())
            return Status(sw::kConditionsNotSatisfied);
        if (!a.hasLe || a.le > m_pending.size())
            return Status(static_cast<std::uint16_t>(0x6C00 | (m_pending.size() & 0xFF)));
        Bytes out(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(a.le));
        m_pending.clear();
        return WithStatus(out, sw::kOk);
    }

    // RSA with the key P2 names, on a block given and returned least significant byte first.
    Bytes InternalAuthenticate(SimCard& card, const Apdu& a)
    {
        if (a.p1 != 0x00)
            return Status(sw::kIncorrectP1P2);
        std::vector<SimKey>& keys = card.Keys();
        auto it = std::find_if(keys.begin(), keys.end(), [&](const SimKey& k) { return k.ref == a.p2; });
        if (it == keys.end())
            return Status(sw::kReferenceNotFound);
        card.SetCurrentKey(static_cast<int>(it - keys.begin()));
        Bytes block(a.data.rbegin(), a.data.rend());
        Bytes answer = card.RawRsa(block, 0);
        if (StatusOf(answer) == sw::kOk)
            std::reverse(answer.begin(), answer.end() - 2);
        return answer;
    }

    Bytes VerifyKey(SimCard& card, const Apdu& a)
    {
        SimPin* key = card.Pin(kTransportKey);
        if (!key)
            return Status(sw::kReferenceNotFound);
        // The key is given as 8, 16 or 24 bytes: the value and zero bytes after it.
        Bytes value = a.data;
        while (value.size() > key->value.size() && value.back() == 0)
            value.pop_back();
        return card.CheckPin(*key, value);
    }

    Bytes m_pending;
};

} // namespace

std::unique_ptr<Personality> MakeCryptoflexPersonality()
{
    return std::make_unique<PersonalityCryptoflex>();
}

} // namespace cardsim
