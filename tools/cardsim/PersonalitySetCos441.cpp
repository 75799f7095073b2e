// Personality "setcos441": a Setec SetCOS 4.4.1 card.  SELECT answers with an
// FCP (6F L 81 02 size 82 01 descriptor 83 02 fid [84 name] [86 rules] 8A 01
// LCS).  CREATE FILE (E0) takes the card's FCP templates: 82 01 38 a DF, 01 a
// transparent EF, 11 a key file, 0A ... a record EF (the PIN file); the
// security attributes (86) give the file's read and update access and a key
// file's use condition (rules 01 AM: always; 02 AM ref: the PIN ref & 0x7F
// verified; 22 AM 21: never here; a key file's command rules 85 31 2A 9E 9A SC
// or 83 xx 2A SC).  A new file is in the creation state (LCS 01), where its
// rules are not applied, until ACTIVATE FILE (44); a template with 8A 01 05 or
// 07 makes it operational (LCS 05) at once.  ACTIVATE and DELETE FILE (E4)
// work on the current file.  PUT DATA 01 01 stores a PIN object (reference,
// PIN, unblocking code, tries) under the PIN file's update rule; RESET RETRY
// COUNTER takes its code.  GENERATE (46) makes an RSA key pair in the key file
// PUT DATA 01 03 named, else in the selected key file; the key is kept in the
// card and never readable (its file answers 6982 to READ BINARY).  GET DATA 01
// 01 then returns the modulus length in bits (two bytes) and the modulus (6C xx
// first when Le does not fit).  MSE SET (22 41 B6/B8) with 81 02 fid chooses
// the key of that file; PSO is the core's.
//
// Statements of its own (after "personality setcos441"):
//   keep            every change is written back into the image file (a
//                   temporary file renamed over it), so the next run of the
//                   card starts from what the last one wrote;
//   writelog FILE   one line per change is appended to FILE: "create PATH KIND",
//                   "update PATH @OFFSET LENGTH", "generate PATH BITS",
//                   "delete PATH", "activate PATH", "pin REF".
// The image written back holds the card's keys (n, e, d) as "key" statements
// bound to their key file by the option file=PATH.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "CryptoLib/mpicore.h"
#include "platform/Files.h"
#include "CryptoLib/rsa.h"
#include "tools/cardsim/SimCard.h"

namespace cardsim {
namespace {

std::string Hex(const Bytes& b)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

std::string PathOf(const SimFile* f)
{
    std::string p;
    for (; f; f = f->parent) {
        char id[8];
        std::snprintf(id, sizeof id, "%04X", f->fid);
        p = p.empty() ? std::string(id) : std::string(id) + "/" + p;
    }
    return p;
}

std::string AccessText(const Access& a)
{
    switch (a.kind) {
    case Access::Kind::Always: return "always";
    case Access::Kind::Never: return "never";
    default: return "pin" + std::to_string(a.pin);
    }
}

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

class PersonalitySetCos441 : public Personality {
public:
    Parsed Statement(SimCard& card, const std::vector<std::string>& words, std::string& error) override
    {
        (void)card;
        if (words[0] == "keep" && words.size() == 1) {
            m_keep = true;
            return Parsed::Ok;
        }
        if (words[0] == "writelog") {
            if (words.size() != 2) {
                error = "writelog FILE";
                return Parsed::Bad;
            }
            m_log = words[1];
            return Parsed::Ok;
        }
        return Parsed::Unknown;
    }

    bool Loaded(SimCard& card, std::string&) override
    {
        m_image = card.ImagePath();
        return true;
    }

    Bytes Command(SimCard& card, const Apdu& a) override
    {
        switch (a.ins) {
        case 0xE0: return CreateFile(card, a);
        case 0x44: return Activate(card, a);
        case 0xE4: return Delete(card, a);
        case 0xDA: return PutData(card, a);
        case 0x46: return Generate(card, a);
        case 0xCA: return GetData(card, a);
        case 0x22: return Environment(card, a);
        case 0x2C: return Unblock(card, a);
        case 0xB0:
            if (card.CurrentEf() && card.CurrentEf()->options.count("keyfile"))
                return Status(sw::kSecurityNotSatisfied);  // a key is never read out
            return Guarded(card, a);
        case 0xD6: {
            SimFile* ef = card.CurrentEf();
            if (ef && ef->options.count("keyfile"))
                return Status(sw::kSecurityNotSatisfied);
            Bytes r = Guarded(card, a);
            if (Ok(r) && ef && !(a.p1 & 0x80)) {
                Log("update " + PathOf(ef) + " @" + std::to_string((a.p1 & 0x7F) << 8 | a.p2) + " " +
                    std::to_string(a.data.size()));
                Save(card);
            }
            return r;
        }
        default:
            return card.IsoCommand(a);
        }
    }

    Bytes FileControl(const SimCard&, const SimFile& file, std::uint8_t tag) const override
    {
        Bytes body;
        const bool df = file.kind == SimFile::Kind::DF;
        const std::size_t size = file.kind == SimFile::Kind::Transparent ? file.size
                                 : df                                    ? 0
                                                                         : file.recordSize * file.records.size();
        PutTlv(body, 0x81, Word(size));
        std::uint8_t descriptor = df ? 0x38 : file.kind == SimFile::Kind::Records ? 0x0A : 0x01;
        if (file.options.count("keyfile"))
            descriptor = 0x11;
        PutTlv(body, 0x82, Bytes{descriptor});
        PutTlv(body, 0x83, Word(file.fid));
        if (df && !file.aid.empty())
            PutTlv(body, 0x84, file.aid);
        // The security attributes as the file was created with them.
        if (const auto sa = file.options.find("sa"); sa != file.options.end()) {
            bool ok = false;
            const Bytes rules = ParseHex(sa->second, ok);
            if (ok)
                PutTlv(body, 0x86, rules);
        }
        // Life cycle: 01 creation until ACTIVATE FILE, then 05 operational.
        PutTlv(body, 0x8A, Bytes{static_cast<std::uint8_t>(file.options.count("lcs") ? 0x01 : 0x05)});
        Bytes out;
        PutTlv(out, tag == 0x62 ? 0x62 : 0x6F, body);
        return out;
    }

private:
    static bool Ok(const Bytes& r) { return r.size() >= 2 && r[r.size() - 2] == 0x90 && r.back() == 0x00; }

    void Log(const std::string& line)
    {
        if (m_log.empty())
            return;
        (void)platform::AppendTextToFile(m_log, line + "\n");
    }

    // The access of the rule whose mode has one of `bits` (never when none).
    // Also the card's other form of six bytes, one per operation (read,
    // update, ...): 00 always, 0F never, else the PIN of that reference.
    static Access RuleAccess(const Bytes& rules, std::uint8_t bits)
    {
        Access acc;
        acc.kind = Access::Kind::Never;
        if (rules.size() == 6 && (rules[0] == 0x00 || rules[0] == 0x0F || rules[0] > 0x02)) {
            const std::uint8_t b = rules[(bits & 0x01) ? 0 : 1];
            if (b == 0x00) {
                acc.kind = Access::Kind::Always;
            } else if (b != 0x0F && b != 0xFF) {
                acc.kind = Access::Kind::Pin;
                acc.pin = b & 0x7F;
            }
            return acc;
        }
        for (std::size_t i = 0; i + 1 < rules.size();) {
            const std::uint8_t head = rules[i];
            if (head == 0x01) {
                if (rules[i + 1] & bits)
                    acc.kind = Access::Kind::Always;
                i += 2;
            } else if (head == 0x02 || head == 0x22) {
                if (i + 2 >= rules.size())
                    break;
                if ((rules[i + 1] & bits) && head == 0x02) {
                    acc.kind = Access::Kind::Pin;
                    acc.pin = rules[i + 2] & 0x7F;
                }
                i += 3;
            } else {
                break;  // the command rules of a key file follow
            }
        }
        return acc;
    }

    // A key file's use: the condition byte of its signature or decipher command rule.
    static Access KeyUse(const Bytes& rules)
    {
        Access acc;
        acc.kind = Access::Kind::Never;
        for (std::size_t i = 0; i + 4 < rules.size(); ++i) {
            if ((rules[i] == 0x85 || rules[i] == 0xA5) && rules[i + 1] == 0x31 && rules[i + 2] == 0x2A) {
                const std::size_t next = i + 5;
                const bool cond = next < rules.size() && rules[next] != 0x85 && rules[next] != 0xA5;
                if (rules[i] == 0xA5)
                    return acc;  // external authentication: not modelled
                if (cond) {
                    acc.kind = Access::Kind::Pin;
                    acc.pin = rules[next] & 0x7F;
                } else {
                    acc.kind = Access::Kind::Always;
                }
                return acc;
            }
        }
        // The short rule of one command, 83 xx 2A SC: PERFORM SECURITY
        // OPERATION under the condition SC (00 always, else that PIN).
        for (std::size_t i = 0; i + 3 < rules.size(); ++i) {
            if (rules[i] == 0x83 && rules[i + 2] == 0x2A) {
                if (rules[i + 3] == 0x00) {
                    acc.kind = Access::Kind::Always;
                } else if (rules[i + 3] != 0xFF) {
                    acc.kind = Access::Kind::Pin;
                    acc.pin = rules[i + 3] & 0x7F;
                }
                return acc;
            }
        }
        return acc;
    }

    Bytes CreateFile(SimCard& card, const Apdu& a)
    {
        const Bytes& d = a.data;
        if (d.size() < 2 || d[0] != 0x6F || d[1] + 2u != d.size())
            return Status(sw::kIncorrectData);
        std::size_t l = 0, sl = 0, dl = 0;
        const std::uint8_t* size = Find(d, 2, 0x81, l);
        sl = l;
        const std::uint8_t* descriptor = Find(d, 2, 0x82, l);
        dl = l;
        const std::uint8_t* fid = Find(d, 2, 0x83, l);
        if (!size || sl != 2 || !descriptor || dl < 1 || !fid || l != 2)
            return Status(sw::kIncorrectData);
        Bytes rules;
        if (const std::uint8_t* r = Find(d, 2, 0x86, l))
            rules.assign(r, r + l);
        SimFile* df = card.CurrentDf();
        const auto id = static_cast<std::uint16_t>(fid[0] << 8 | fid[1]);
        if (df->Child(id))
            return Status(0x6A89);
        auto file = std::make_unique<SimFile>();
        file->fid = id;
        file->parent = df;
        const std::size_t bytes = static_cast<std::size_t>(size[0] << 8 | size[1]);
        std::string kind;
        switch (descriptor[0]) {
        case 0x38:
            file->kind = SimFile::Kind::DF;
            if (const std::uint8_t* name = Find(d, 2, 0x84, l)) {
                if (l > 16)
                    return Status(sw::kIncorrectData);
                file->aid.assign(name, name + l);
            }
            kind = "df";
            break;
        case 0x01:
            file->kind = SimFile::Kind::Transparent;
            file->size = bytes;
            file->data.assign(bytes, 0);
            file->read = RuleAccess(rules, 0x01);
            file->update = RuleAccess(rules, 0x06);
            kind = "ef";
            break;
        case 0x11:
            file->kind = SimFile::Kind::Transparent;
            file->size = 0;
            file->read.kind = Access::Kind::Never;
            file->update.kind = Access::Kind::Never;
            file->options["keyfile"] = "1";
            file->options["use"] = AccessText(KeyUse(rules));
            kind = "key";
            break;
        case 0x0A:
            if (dl < 4)
                return Status(sw::kIncorrectData);
            file->kind = SimFile::Kind::Records;
            file->recordSize = descriptor[3];
            file->read.kind = Access::Kind::Never;
            file->update.kind = Access::Kind::Never;
            file->options["pinupdate"] = AccessText(RuleAccess(rules, 0x06));
            kind = "records";
            break;
        default:
            return Status(sw::kIncorrectData);
        }
        // The life cycle the template asks for (8A): 01 creation (also
        // without the tag), 05 or 07 operational at once.
        const std::uint8_t* lcs = Find(d, 2, 0x8A, l);
        if (!lcs || l != 1 || (lcs[0] != 0x05 && lcs[0] != 0x07))
            file->options["lcs"] = "creation";
        if (!rules.empty())
            file->options["sa"] = Hex(rules);
        SimFile* made = file.get();
        df->children.push_back(std::move(file));
        card.MakeCurrent(made);
        Log("create " + PathOf(made) + " " + kind);
        Save(card);
        return Status(sw::kOk);
    }

    Bytes Activate(SimCard& card, const Apdu&)
    {
        SimFile* f = card.CurrentEf() ? card.CurrentEf() : card.CurrentDf();
        Log("activate " + PathOf(f));
        if (f->options.erase("lcs"))
            Save(card);
        return Status(sw::kOk);
    }

    Bytes Delete(SimCard& card, const Apdu& a)
    {
        if (a.data.size() != 2)
            return Status(sw::kWrongLength);
        SimFile* df = card.CurrentDf();
        const auto id = static_cast<std::uint16_t>(a.data[0] << 8 | a.data[1]);
        SimFile* f = df->Child(id);
        if (!f)
            return Status(sw::kFileNotFound);
        const std::string path = PathOf(f);
        // The keys of a key file go with it.
        auto& keys = card.Keys();
        for (std::size_t k = keys.size(); k-- > 0;)
            if (keys[k].options.count("file") && keys[k].options["file"] == path)
                keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(k));
        card.SetCurrentKey(-1);
        for (auto it = df->children.begin(); it != df->children.end(); ++it)
            if (it->get() == f) {
                df->children.erase(it);
                break;
            }
        card.MakeCurrent(df);
        Log("delete " + path);
        Save(card);
        return Status(sw::kOk);
    }

    Bytes PutData(SimCard& card, const Apdu& a)
    {
        if (a.p1 != 0x01)
            return Status(sw::kIncorrectP1P2);
        if (a.p2 == 0x03) {
            // The key descriptor of the next generation: the key file's id at bytes 19 and 20.
            if (a.data.size() != 24)
                return Status(sw::kWrongLength);
            SimFile* f = card.CurrentDf()->Child(static_cast<std::uint16_t>(a.data[19] << 8 | a.data[20]));
            if (!f || !f->options.count("keyfile"))
                return Status(sw::kFileNotFound);
            m_generateFile = PathOf(f);
            return Status(sw::kOk);
        }
        if (a.p2 == 0x01)
            return PinObject(card, a);
        return Status(sw::kOk);  // key objects: kept by no test
    }

    // READ and UPDATE BINARY of the current file: a file still in its
    // creation state (before ACTIVATE FILE) is not guarded by its access
    // rules, as while the card is personalised.
    static Bytes Guarded(SimCard& card, const Apdu& a)
    {
        SimFile* ef = card.CurrentEf();
        if ((a.p1 & 0x80) || !ef || ef->kind != SimFile::Kind::Transparent || !ef->options.count("lcs"))
            return card.IsoCommand(a);
        const Access read = ef->read, update = ef->update;
        ef->read = ef->update = Access{};
        Bytes r = card.IsoCommand(a);
        ef->read = read;
        ef->update = update;
        return r;
    }

    // PUT DATA 01 01: a PIN object for the PIN file (24 bytes: reference, the
    // PIN and its unblocking code of 8 bytes each, their tries, then bytes the
    // card keeps for itself).  The PIN file's update rule guards it once the
    // file is activated.
    Bytes PinObject(SimCard& card, const Apdu& a)
    {
        const Bytes& d = a.data;
        if (d.size() != 24)
            return Status(sw::kWrongLength);
        if (d[0] == 0 || d[0] > 0x7F)
            return Status(sw::kIncorrectData);
        SimFile* file = card.CurrentEf();
        if (file && file->kind == SimFile::Kind::Records && !file->options.count("lcs") &&
            !card.Allowed(ParseAccess(file->options.count("pinupdate") ? file->options["pinupdate"] : "never")))
            return Status(sw::kSecurityNotSatisfied);
        auto tries = [](std::uint8_t t) { return t >= 1 && t <= 15 ? int(t) : 3; };
        SimPin pin;
        pin.ref = d[0];
        pin.value.assign(d.begin() + 1, d.begin() + 9);
        pin.maxTries = pin.tries = tries(d[17]);
        pin.options["unblock"] = Hex(Bytes(d.begin() + 9, d.begin() + 17));
        pin.options["unblocktries"] = std::to_string(tries(d[18]));
        auto& pins = card.Pins();
        for (std::size_t k = pins.size(); k-- > 0;)
            if (pins[k].ref == pin.ref)
                pins.erase(pins.begin() + static_cast<std::ptrdiff_t>(k));
        pins.push_back(std::move(pin));
        Log("pin " + std::to_string(d[0]));
        Save(card);
        return Status(sw::kOk);
    }

    // RESET RETRY COUNTER with the unblocking code of a PIN object: P1 00
    // the code and a new PIN, P1 01 the code alone.  PINs of the image
    // unblock through the core.
    Bytes Unblock(SimCard& card, const Apdu& a)
    {
        SimPin* pin = card.Pin(a.p2 & 0x7F);
        if (!pin || !pin->options.count("unblock") || (a.p1 != 0x00 && a.p1 != 0x01))
            return card.IsoCommand(a);
        bool ok = false;
        const Bytes code = ParseHex(pin->options["unblock"], ok);
        if (a.data.size() != (a.p1 == 0x00 ? 2 * code.size() : code.size()))
            return Status(sw::kWrongLength);
        int left = std::stoi(pin->options.count("unblockleft") ? pin->options["unblockleft"]
                                                               : pin->options["unblocktries"]);
        if (left <= 0)
            return Status(sw::kBlocked);
        if (!std::equal(code.begin(), code.end(), a.data.begin())) {
            pin->options["unblockleft"] = std::to_string(--left);
            Save(card);
            return Status(static_cast<std::uint16_t>(0x63C0 | left));
        }
        pin->options.erase("unblockleft");
        if (a.p1 == 0x00)
            pin->value.assign(a.data.begin() + static_cast<std::ptrdiff_t>(code.size()), a.data.end());
        pin->tries = pin->maxTries;
        pin->verified = false;
        Save(card);
        return Status(sw::kOk);
    }

    static Access ParseAccess(const std::string& text)
    {
        Access acc;
        if (text == "always") {
            acc.kind = Access::Kind::Always;
        } else if (text.rfind("pin", 0) == 0) {
            acc.kind = Access::Kind::Pin;
            acc.pin = static_cast<std::uint8_t>(std::stoi(text.substr(3)));
        } else {
            acc.kind = Access::Kind::Never;
        }
        return acc;
    }

    Bytes Generate(SimCard& card, const Apdu& a)
    {
        const Bytes& d = a.data;
        // The key file PUT DATA 01 03 named, else the current file when it is a key file.
        if (m_generateFile.empty() && card.CurrentEf() && card.CurrentEf()->options.count("keyfile"))
            m_generateFile = PathOf(card.CurrentEf());
        if (m_generateFile.empty())
            return Status(sw::kConditionsNotSatisfied);
        if (d.size() < 6 || d[0] != 0x92 || d[1] != 0x00)
            return Status(sw::kIncorrectData);
        const int bits = d[2] << 8 | d[3];
        const std::size_t eLength = static_cast<std::size_t>((d[4] << 8 | d[5]) / 8);
        if (bits < 512 || bits > 2048 || bits % 8 || d.size() != 6 + eLength || eLength == 0 || eLength > 4)
            return Status(sw::kIncorrectData);
        std::int32_t e = 0;
        for (std::size_t i = 0; i < eLength; ++i)
            e = (e << 8) | d[6 + i];
        RsaKey key{};
        if (rsaGenerateKey(&key, bits, e, 0) < 0)
            return Status(0x6F00);
        SimKey made;
        auto out = [&](MpiConst v, std::size_t n) {
            Bytes b(n);
            mpiOutput(b.data(), n, v);
            return b;
        };
        made.n = out(key.n, static_cast<std::size_t>(bits / 8));
        made.e = out(key.e, eLength);
        made.d = out(key.d, static_cast<std::size_t>(bits / 8));
        rsaKeyFree(&key);
        std::uint8_t ref = 0x20;
        while (card.Key(ref))
            ++ref;
        made.ref = ref;
        SimFile* file = card.CurrentDf();
        for (auto& child : card.CurrentDf()->children)
            if (PathOf(child.get()) == m_generateFile)
                file = child.get();
        if (card.CurrentEf() && PathOf(card.CurrentEf()) == m_generateFile)
            file = card.CurrentEf();
        made.options["file"] = m_generateFile;
        made.use = ParseAccess(file->options.count("use") ? file->options["use"] : "never");
        // A key generated again into the same file replaces the old one.
        auto& keys = card.Keys();
        for (std::size_t k = keys.size(); k-- > 0;)
            if (keys[k].options.count("file") && keys[k].options["file"] == m_generateFile)
                keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(k));
        m_modulus = made.n;
        keys.push_back(std::move(made));
        card.SetCurrentKey(-1);
        Log("generate " + m_generateFile + " " + std::to_string(bits));
        m_generateFile.clear();
        Save(card);
        return Status(sw::kOk);
    }

    Bytes GetData(SimCard&, const Apdu& a)
    {
        if (a.p1 != 0x01 || a.p2 != 0x01)
            return Status(sw::kIncorrectP1P2);
        if (m_modulus.empty())
            return Status(sw::kConditionsNotSatisfied);
        // The modulus length in bits (two bytes), then the modulus.
        const std::size_t bits = m_modulus.size() * 8;
        Bytes answer = {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
        answer.insert(answer.end(), m_modulus.begin(), m_modulus.end());
        if (answer.size() > 255)
            return Status(sw::kWrongLength);
        if (!a.hasLe || a.le != answer.size())
            return Status(static_cast<std::uint16_t>(0x6C00 | answer.size()));
        return WithStatus(answer, sw::kOk);
    }

    Bytes Environment(SimCard& card, const Apdu& a)
    {
        // SET for signing (B6) or deciphering (B8) with the key file's id in tag 81.
        std::size_t l = 0;
        const std::uint8_t* fid = Find(a.data, 0, 0x81, l);
        if (a.p1 != 0x41 || !fid || l != 2)
            return card.IsoCommand(a);
        SimFile* f = card.CurrentDf()->Child(static_cast<std::uint16_t>(fid[0] << 8 | fid[1]));
        if (!f && card.CurrentEf() && card.CurrentEf()->fid == (fid[0] << 8 | fid[1]))
            f = card.CurrentEf();
        if (!f)
            return Status(sw::kFileNotFound);
        const std::string path = PathOf(f);
        auto& keys = card.Keys();
        for (std::size_t k = 0; k < keys.size(); ++k)
            if (keys[k].options.count("file") && keys[k].options["file"] == path) {
                card.SetCurrentKey(static_cast<int>(k));
                return Status(sw::kOk);
            }
        return Status(sw::kReferenceNotFound);
    }

    // The card written back into its image file.
    void Save(SimCard& card)
    {
        if (!m_keep || m_image.empty())
            return;
        std::ostringstream s;
        s << "# A Setec SetCOS 4.4.1 card, written back by the simulated card after a change.\n";
        s << "personality setcos441\nkeep\n";
        if (!m_log.empty())
            s << "writelog " << m_log << "\n";
        s << "atr " << Hex(card.Atr()) << "\n";
        Tree(s, card.Root());
        for (const SimPin& p : card.Pins()) {
            s << "pin " << int(p.ref) << " value=" << Hex(p.value) << " tries=" << p.maxTries;
            if (p.puk >= 0)
                s << " puk=" << p.puk;
            for (const auto& [name, value] : p.options)
                if (name == "unblock" || name == "unblocktries" || name == "unblockleft")
                    s << " " << name << "=" << value;
            s << "\n";
        }
        for (const SimKey& k : card.Keys()) {
            s << "key " << int(k.ref) << " rsa n=" << Hex(k.n) << " e=" << Hex(k.e) << " d=" << Hex(k.d)
              << " use=" << AccessText(k.use);
            for (const auto& [name, value] : k.options)
                if (name != "n" && name != "e" && name != "d" && name != "use")
                    s << " " << name << "=" << value;
            s << "\n";
        }
        const std::string text = s.str();
        (void)platform::WriteFileAtomically(m_image, text.data(), text.size());
    }

    static void Tree(std::ostringstream& s, const SimFile& dir)
    {
        for (const auto& c : dir.children) {
            const SimFile& f = *c;
            const std::string path = PathOf(&f);
            std::string extra;
            for (const auto& [name, value] : f.options)
                if (name == "keyfile" || name == "use" || name == "lcs" || name == "pinupdate" || name == "sa")
                    extra += " " + name + "=" + value;
            if (f.kind == SimFile::Kind::DF) {
                s << "df " << path;
                if (!f.aid.empty())
                    s << " aid=" << Hex(f.aid);
                s << extra << "\n";
                Tree(s, f);
            } else if (f.kind == SimFile::Kind::Transparent) {
                s << "ef " << path << " binary size=" << f.size;
                if (!f.data.empty())
                    s << " data=" << Hex(f.data);
                if (f.sfi)
                    s << " sfi=" << int(f.sfi);
                s << " read=" << AccessText(f.read) << " update=" << AccessText(f.update) << extra << "\n";
            } else {
                s << "ef " << path << " records size=" << f.recordSize << " read=" << AccessText(f.read)
                  << " update=" << AccessText(f.update) << extra << "\n";
                for (const Bytes& r : f.records)
                    s << "record " << path << " " << Hex(r) << "\n";
            }
        }
    }

    bool m_keep = false;
    std::string m_log;
    std::string m_image;
    std::string m_generateFile;
    Bytes m_modulus;
};

} // namespace

std::unique_ptr<Personality> MakeSetCos441Personality()
{
    return std::make_unique<PersonalitySetCos441>();
}

} // namespace cardsim
