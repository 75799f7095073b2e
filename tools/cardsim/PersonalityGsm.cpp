// Personality "gsm": a GSM SIM as GSM 11.11 describes it.  Only the class byte
// A0 is taken.  SELECT (P1 P2 00 00) takes one file id at a time, looked for as
// the ISO card does (the MF, the current DF, its children, its parent and the
// parent's children), and answers 9F with the length of the file description,
// which GET RESPONSE then brings:
//   EF: 00 00 size(2) fid(2) 04 00 access(3) status 02 structure record-length
//       (structure 00 transparent, 01 linear fixed);
//   DF: 00 00 free(2) fid(2) 01/02 00*5 length-of-rest 0A characteristics
//       DFs EFs CHVs 00 CHV1-status ...
// READ RECORD and UPDATE RECORD take P2 02 (next), 03 (previous is not
// modelled) and 04 (absolute); VERIFY CHV answers 98 04 for a wrong CHV and
// 98 40 once it is blocked; an access condition not met is 98 04 too.
#include "tools/cardsim/SimCard.h"

namespace cardsim {
namespace {

constexpr std::uint16_t kGsmAccessNotFulfilled = 0x9804;
constexpr std::uint16_t kGsmBlocked = 0x9840;
constexpr std::uint16_t kGsmNotFound = 0x9404;

std::uint16_t StatusOf(const Bytes& r)
{
    return r.size() < 2 ? 0 : static_cast<std::uint16_t>(r[r.size() - 2] << 8 | r[r.size() - 1]);
}

Bytes Restatus(Bytes r, std::uint16_t word)
{
    if (r.size() >= 2) {
        r[r.size() - 2] = static_cast<std::uint8_t>(word >> 8);
        r[r.size() - 1] = static_cast<std::uint8_t>(word);
    }
    return r;
}

// The ISO core's answers in GSM status words.
Bytes ToGsm(Bytes r)
{
    std::uint16_t s = StatusOf(r);
    if ((s & 0xFFF0) == 0x63C0 || s == sw::kSecurityNotSatisfied)
        return Restatus(std::move(r), kGsmAccessNotFulfilled);
    if (s == sw::kBlocked)
        return Restatus(std::move(r), kGsmBlocked);
    if (s == sw::kFileNotFound || s == sw::kRecordNotFound)
        return Restatus(std::move(r), kGsmNotFound);
    return r;
}

class PersonalityGsm : public Personality {
public:
    bool TakesClass(std::uint8_t cla) const override { return cla == 0xA0; }

    void Reset(SimCard&) override { m_response.clear(); }

    Bytes Command(SimCard& card, const Apdu& a) override
    {
        switch (a.ins) {
        case 0xA4:
            return m_Select(card, a);
        case 0xC0: {
            if (m_response.empty())
                return Status(0x6F00);
            std::size_t n = a.le == 0 || a.le > m_response.size() ? m_response.size() : a.le;
            Bytes out(m_response.begin(), m_response.begin() + static_cast<long>(n));
            m_response.clear();
            return WithStatus(out, sw::kOk);
        }
        case 0xB2:
            return ToGsm(card.ReadRecord(a, true));
        case 0xDC:
            return ToGsm(card.UpdateRecord(a, true));
        case 0x20:
        case 0x24:
        case 0x2C:
        case 0xB0:
        case 0xD6:
            return ToGsm(card.IsoCommand(a));
        default:
            return Status(sw::kInsNotSupported);
        }
    }

private:
    Bytes m_Select(SimCard& card, const Apdu& a)
    {
        if (a.p1 != 0x00 || a.p2 != 0x00 || a.data.size() != 2)
            return Status(sw::kIncorrectP1P2);
        const std::uint16_t fid = static_cast<std::uint16_t>(a.data[0] << 8 | a.data[1]);
        SimFile* df = card.CurrentDf();
        SimFile* found = nullptr;
        if (fid == 0x3F00)
            found = &card.Root();
        else if (fid == df->fid)
            found = df;
        else if ((found = df->Child(fid)) == nullptr && df->parent)
            found = df->parent->fid == fid ? df->parent : df->parent->Child(fid);
        if (found == nullptr)
            return Status(kGsmNotFound);
        card.MakeCurrent(found);
        m_response = Description(*found);
        return Status(static_cast<std::uint16_t>(0x9F00 | m_response.size()));
    }

    static Bytes Description(const SimFile& f)
    {
        if (f.kind == SimFile::Kind::DF) {
            Bytes d = {0x00, 0x00, 0x10, 0x00, static_cast<std::uint8_t>(f.fid >> 8), static_cast<std::uint8_t>(f.fid),
                       static_cast<std::uint8_t>(f.fid == 0x3F00 ? 0x01 : 0x02), 0, 0, 0, 0, 0, 0x0A,
                       0x00, 0x00, 0x00, 0x01, 0x00, 0x83, 0x00, 0x83, 0x00, 0x83};
            return d;
        }
        const bool records = f.kind == SimFile::Kind::Records;
        const std::size_t size = records ? f.recordSize * f.records.size() : f.size;
        return Bytes{0x00, 0x00, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size),
                     static_cast<std::uint8_t>(f.fid >> 8), static_cast<std::uint8_t>(f.fid), 0x04, 0x00,
                     0x11, 0x00, 0x44, 0x01, 0x02, static_cast<std::uint8_t>(records ? 0x01 : 0x00),
                     static_cast<std::uint8_t>(records ? f.recordSize : 0)};
    }

    Bytes m_response;
};

} // namespace

std::unique_ptr<Personality> MakeGsmPersonality()
{
    return std::make_unique<PersonalityGsm>();
}

} // namespace cardsim
