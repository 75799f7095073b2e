/*
 * Simulates an ISO 7816 smart card in memory: a text image is parsed into a file tree, PINs and
 * RSA keys, and command APDUs are then answered from that state. LoadFile hands its text to
 * LoadText, which rebuilds the card and ends with Reset, so commands belong after a successful
 * load. Process splits an APDU, gathers chained data and passes the result to the chosen
 * Personality; IsoCommand offers the standard instructions to it. The handlers share the current
 * DF, EF, record pointer and key, and reply with data followed by a two-byte status word.
 */
#include "tools/cardsim/SimCard.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "CryptoLib/mpiarith.h"
#include "CryptoLib/mpicore.h"

namespace cardsim {
namespace {

// Accepts non-negative decimal numbers with nothing behind them: "12" passes, "12x", "-1" and ""
// do not. A number too large for long comes back from strtol as LONG_MAX and still passes, so an
// upper bound is the caller's business.
bool ParseNumber(const std::string& text, long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return *end == '\0' && value >= 0;
}

// Turns "always", "never" or "pinN" into an Access, for example "pin3" into kind Pin with
// reference 3. A bare "pin" fails because ParseNumber refuses empty text. Whether such a PIN
// exists is not checked here; Allowed refuses access when it finds none.
bool ParseAccess(const std::string& text, Access& access)
{
    if (text == "always") {
        access.kind = Access::Kind::Always;
    } else if (text == "never") {
        access.kind = Access::Kind::Never;
    } else if (text.rfind("pin", 0) == 0) {
        long ref = 0;
        if (!ParseNumber(text.substr(3), ref) || ref > 255)
            return false;
        access.kind = Access::Kind::Pin;
        access.pin = static_cast<std::uint8_t>(ref);
    } else {
        return false;
    }
    return true;
}

// The key=value words of a statement.
Options OptionsOf(const std::vector<std::string>& tokens)
{
    Options options;
    // Starts behind the statement word. Each word is cut at its first '=', so later ones stay in
    // the value, and a word beginning with '=' has no name and is skipped.
    for (std::size_t i = 1; i < tokens.size(); ++i)
        if (auto eq = tokens[i].find('='); eq != std::string::npos && eq > 0)
            options.emplace(tokens[i].substr(0, eq), tokens[i].substr(eq + 1));
    return options;
}

} // namespace

// High byte first, as a card sends SW1 and SW2: 0x6C05 becomes 6C 05.
Bytes Status(std::uint16_t word)
{
    return Bytes{static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}

// Takes the data by value, so appending the two status bytes does not alter the caller's copy.
Bytes WithStatus(Bytes data, std::uint16_t word)
{
    data.push_back(static_cast<std::uint8_t>(word >> 8));
    data.push_back(static_cast<std::uint8_t>(word));
    return data;
}

// Tag and length take one byte each, so the value must not exceed 255 bytes for the length to be
// true.
void PutTlv(Bytes& out, std::uint8_t tag, const Bytes& value)
{
    out.push_back(tag);
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// Big-endian 16-bit form: 0x0123 gives 01 23, and higher bits are dropped.
Bytes Word(std::size_t v)
{
    return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Reports an odd length or a non-hex character through ok. The returned bytes may then be a
// partial result, so callers must look at ok first. Empty text is valid and gives no bytes.
Bytes ParseHex(const std::string& text, bool& ok)
{
    Bytes out;
    ok = text.size() % 2 == 0;
    for (std::size_t i = 0; ok && i < text.size(); i += 2) {
        // A bad digit clears ok, which also ends the surrounding loop after the current pair.
        auto nibble = [&](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            ok = false;
            return 0;
        };
        int hi = nibble(text[i]);
        int lo = nibble(text[i + 1]);
        // "3F" gives hi 3 and lo 15, so 3 << 4 | 15 is 0x3F.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Null data yields an empty string whatever the length says.
std::string LogHex(const std::uint8_t* data, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; data && i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// Returns the full log length even when less was copied, so a caller can detect truncation. With
// 10 characters and room 4, it copies 3, adds the terminator and returns 10. The log is emptied in
// every case, also when out is null, so text that did not fit cannot be fetched later.
int TakeLog(std::string& log, char* out, int room)
{
    int length = static_cast<int>(log.size());
    if (out && room > 0) {
        // One place is kept for the terminating zero; room is at least 1 here, so the subtraction
        // cannot go negative.
        std::size_t copied = std::min<std::size_t>(log.size(), static_cast<std::size_t>(room - 1));
        std::memcpy(out, log.data(), copied);
        out[copied] = 0;
    }
    log.clear();
    return length;
}

// Looks at direct children only and gives the first match. The pointer is borrowed: the children
// vector owns the file, and erasing the entry ends its life.
SimFile* SimFile::Child(std::uint16_t id) const
{
    for (const auto& child : children)
        if (child->fid == id)
            return child.get();
    return nullptr;
}

// Process uses m_personality without a null check, so one is set before any image is loaded.
SimCard::SimCard() : m_personality(MakePersonality("basic")), m_personalityName("basic") {}

SimCard::~SimCard() = default;

// The pointer leads into m_pins and becomes invalid when the vector grows or is cleared, so it
// should not be kept across a load.
SimPin* SimCard::Pin(std::uint8_t ref)
{
    for (SimPin& pin : m_pins)
        if (pin.ref == ref)
            return &pin;
    return nullptr;
}

// Gives the first key with this reference, under the same lifetime rule as Pin.
SimKey* SimCard::Key(std::uint8_t ref)
{
    for (SimKey& key : m_keys)
        if (key.ref == ref)
            return &key;
    return nullptr;
}

bool SimCard::LoadFile(const std::string& path, std::string& error)
{
    // Binary mode leaves line ends untouched; a carriage return is later swallowed as whitespace
    // when LoadText splits the line into words.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // Set once the file could be read, even if parsing it then fails.
    m_imagePath = path;
    return LoadText(text.str(), error, path);
}

// The first matching prefix in image order wins, so a longer, more specific prefix must be listed
// before a shorter one. The result is -1 when nothing matches. Comparing lengths first keeps
// std::equal from reading past the APDU.
long SimCard::HangMs(const std::uint8_t* apdu, std::size_t length) const
{
    for (const Hang& h : m_hangs)
        if (length >= h.prefix.size() && std::equal(h.prefix.begin(), h.prefix.end(), apdu))
            return h.ms;
    return -1;
}

// Replaces the whole card, line by line. The old state is dropped before parsing, and a failure
// returns at once with the statements before it already applied and without Reset, so a card may
// only be used after this returns true.
bool SimCard::LoadText(const std::string& text, std::string& error, const std::string& origin)
{
    m_mf = SimFile{};
    m_mf.fid = 0x3F00;
    m_pins.clear();
    m_keys.clear();
    m_atr.clear();
    m_personality = MakePersonality("basic");
    m_personalityName = "basic";
    bool personalityNamed = false;
    m_hangs.clear();
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    // Prefixes the message with origin and line number and returns false, so a statement can end
    // with "return fail(...)". Errors found after the loop carry the number of the last line.
    auto fail = [&](const std::string& why) {
        error = origin + ":" + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(lines, line)) {
        // Counted before comments and blank lines are skipped, so messages match the lines of the
        // image text.
        ++number;
        // A '#' cuts the line wherever it stands, also inside an option value.
        if (auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> tokens;
        for (std::string w; words >> w;)
            tokens.push_back(w);
        if (tokens.empty())
            continue;
        const std::string& what = tokens[0];
        // key=value options after the positional words
        auto option = [&](const std::string& name, std::string& value) {
            // The first match wins. Comparing with the '=' included keeps "size" from matching a
            // word such as "sizes=4".
            for (std::size_t i = 1; i < tokens.size(); ++i)
                if (tokens[i].rfind(name + "=", 0) == 0) {
                    value = tokens[i].substr(name.size() + 1);
                    return true;
                }
            return false;
        };
        auto hexOption = [&](const std::string& name, Bytes& out, bool& ok) {
            // The return value says whether the option is present, ok whether its text was valid.
            // An absent option leaves out alone and ok true, so callers can treat it as optional.
            std::string v;
            ok = true;
            if (!option(name, v))
                return false;
            out = ParseHex(v, ok);
            return true;
        };
        auto numberOption = [&](const std::string& name, long& out, bool& ok) {
            // Same contract as hexOption: an absent option keeps the default that the caller put
            // into out.
            std::string v;
            ok = true;
            if (!option(name, v))
                return false;
            ok = ParseNumber(v, out);
            return true;
        };
        // Walks a path; `create` makes the last element under its parent.
        auto walk = [&](const std::string& path, SimFile*& parent, std::uint16_t& last) {
            // Only the parent is resolved; the last id is returned without a lookup, so callers
            // decide whether it must exist. "3F00/5000/0101" gives DF 5000 as parent and 0x0101 as
            // last. Every DF on the way must have been declared on an earlier line.
            std::vector<std::uint16_t> ids;
            std::istringstream parts(path);
            for (std::string part; std::getline(parts, part, '/');) {
                bool ok = false;
                Bytes b = ParseHex(part, ok);
                if (!ok || b.size() != 2)
                    return false;
                ids.push_back(static_cast<std::uint16_t>(b[0] << 8 | b[1]));
            }
            // At least two ids are needed, so the MF itself can never be declared or replaced by a
            // statement.
            if (ids.size() < 2 || ids[0] != 0x3F00)
                return false;
            parent = &m_mf;
            for (std::size_t i = 1; i + 1 < ids.size(); ++i) {
                parent = parent->Child(ids[i]);
                if (!parent || parent->kind != SimFile::Kind::DF)
                    return false;
            }
            last = ids.back();
            return true;
        };
        bool ok = true;
        if (what == "atr") {
            // The hex may be spread over several words; they are joined before parsing.
            std::string hex;
            for (std::size_t i = 1; i < tokens.size(); ++i)
                hex += tokens[i];
            m_atr = ParseHex(hex, ok);
            if (!ok || m_atr.size() < 2 || m_atr.size() > 33)
                return fail("bad ATR");
        } else if (what == "df" || what == "ef") {
            if (tokens.size() < 2)
                return fail("missing path");
            SimFile* parent = nullptr;
            std::uint16_t id = 0;
            if (!walk(tokens[1], parent, id))
                return fail("bad path " + tokens[1]);
            // Child returns the first match, so a second sibling with the same id could never be
            // reached.
            if (parent->Child(id))
                return fail("file exists already");
            auto file = std::make_unique<SimFile>();
            // Every key=value word is kept as text, including names this loader does not
            // interpret.
            file->options = OptionsOf(tokens);
            file->fid = id;
            file->parent = parent;
            if (what == "df") {
                file->kind = SimFile::Kind::DF;
                // The option may be absent; the aid then stays empty and Select by name passes
                // over this DF. The 16-byte limit is the same one Select applies to a requested
                // name.
                hexOption("aid", file->aid, ok);
                if (!ok || file->aid.size() > 16)
                    return fail("bad aid");
            } else {
                if (tokens.size() < 3 || (tokens[2] != "binary" && tokens[2] != "records"))
                    return fail("ef needs binary or records");
                long n = 0;
                if (tokens[2] == "binary") {
                    file->kind = SimFile::Kind::Transparent;
                    hexOption("data", file->data, ok);
                    if (!ok)
                        return fail("bad data");
                    // The data sets the size, and size= may only enlarge it. "data=0102 size=4"
                    // gives a file of 01 02 00 00, while size=1 would be refused.
                    file->size = file->data.size();
                    if (numberOption("size", n, ok)) {
                        if (!ok || n > 65535 || static_cast<std::size_t>(n) < file->data.size())
                            return fail("bad size");
                        file->size = static_cast<std::size_t>(n);
                    }
                    file->data.resize(file->size, 0);
                } else {
                    file->kind = SimFile::Kind::Records;
                    if (!numberOption("size", n, ok) || !ok || n < 1 || n > 255)
                        return fail("records need size=1..255");
                    // This is the longest record allowed; single records may be shorter. Staying
                    // within 255 lets ReadRecord report a length in one status byte.
                    file->recordSize = static_cast<std::size_t>(n);
                }
                // Zero means no short identifier, since EfForAccess takes 0 as a request for the
                // current EF. Valid ones are 1 to 30.
                long sfi = 0;
                if (numberOption("sfi", sfi, ok) && (!ok || sfi < 1 || sfi > 30))
                    return fail("bad sfi");
                file->sfi = static_cast<std::uint8_t>(sfi);
                std::string acc;
                if (option("read", acc) && !ParseAccess(acc, file->read))
                    return fail("bad read access");
                if (option("update", acc) && !ParseAccess(acc, file->update))
                    return fail("bad update access");
            }
            // The file joins the tree only after all checks, so a refused statement leaves nothing
            // half built behind.
            parent->children.push_back(std::move(file));
        } else if (what == "record") {
            if (tokens.size() != 3)
                return fail("record PATH HEX");
            SimFile* parent = nullptr;
            std::uint16_t id = 0;
            if (!walk(tokens[1], parent, id))
                return fail("bad path " + tokens[1]);
            SimFile* file = parent->Child(id);
            if (!file || file->kind != SimFile::Kind::Records)
                return fail("no record file " + tokens[1]);
            Bytes record = ParseHex(tokens[2], ok);
            // The limit of 254 records fits the addressing in m_RecordFor, where record number
            // 0xFF is refused.
            if (!ok || record.empty() || record.size() > file->recordSize || file->records.size() >= 254)
                return fail("bad record");
            // Order in the image gives the record numbers, starting with 1.
            file->records.push_back(std::move(record));
        } else if (what == "pin") {
            long ref = 0;
            if (tokens.size() < 2 || !ParseNumber(tokens[1], ref) || ref > 255)
                return fail("bad pin reference");
            SimPin pin;
            pin.options = OptionsOf(tokens);
            pin.ref = static_cast<std::uint8_t>(ref);
            if (!hexOption("value", pin.value, ok) || !ok || pin.value.empty() || pin.value.size() > 64)
                return fail("bad pin value");
            // Three tries unless the image says otherwise. The maximum of 15 fits the low four
            // bits of status 63Cx, where CheckPin and Verify report the remaining tries.
            long n = 3;
            if (numberOption("tries", n, ok) && (!ok || n < 1 || n > 15))
                return fail("bad tries");
            pin.maxTries = pin.tries = static_cast<int>(n);
            // Only the number is stored, not a pointer. The PUK is an ordinary pin statement that
            // may come later in the image, and ResetRetryCounter looks it up when needed.
            if (numberOption("puk", n, ok)) {
                if (!ok || n > 255)
                    return fail("bad puk");
                pin.puk = static_cast<int>(n);
            }
            // Pin returns the first match, so references must be unique.
            if (Pin(pin.ref))
                return fail("pin exists already");
            m_pins.push_back(std::move(pin));
        } else if (what == "key") {
            long ref = 0;
            if (tokens.size() < 3 || !ParseNumber(tokens[1], ref) || ref > 255 || tokens[2] != "rsa")
                return fail("key REF rsa ...");
            SimKey key;
            key.options = OptionsOf(tokens);
            key.ref = static_cast<std::uint8_t>(ref);
            bool okN = false, okE = false, okD = false;
            // n, e and d are all required. A leading zero byte in n is refused because RawRsa
            // takes n.size() as the modulus length, which sets both the input limit and the reply
            // length.
            if (!hexOption("n", key.n, okN) || !hexOption("e", key.e, okE) || !hexOption("d", key.d, okD) || !okN ||
                !okE || !okD || key.n.empty() || key.n.size() > 512 || key.n[0] == 0)
                return fail("bad rsa key");
            std::string acc;
            if (option("use", acc) && !ParseAccess(acc, key.use))
                return fail("bad use access");
            m_keys.push_back(std::move(key));
        } else if (what == "personality") {
            if (tokens.size() != 2)
                return fail("personality NAME");
            if (personalityNamed)
                return fail("personality named twice");
            std::unique_ptr<Personality> chosen = MakePersonality(tokens[1]);
            if (!chosen)
                return fail("unknown personality " + tokens[1]);
            // Replaces the basic personality set above. Statements it does not share with this
            // loader must follow this line, because unknown words go to whichever personality is
            // set at that moment.
            m_personality = std::move(chosen);
            m_personalityName = tokens[1];
            personalityNamed = true;
        } else if (what == "hang") {
            Hang hang;
            // Used when the statement gives no ms= option.
            hang.ms = kNever;
            bool hexOk = false;
            // The comma expression parses the prefix only when the word exists. An empty prefix is
            // refused because it would match every APDU in HangMs.
            if (tokens.size() < 2 || (hang.prefix = ParseHex(tokens[1], hexOk), !hexOk) || hang.prefix.empty())
                return fail("hang HEX [ms=N]");
            long ms = 0;
            if (numberOption("ms", ms, ok)) {
                if (!ok || ms < 0)
                    return fail("hang: bad ms");
                hang.ms = ms;
            }
            m_hangs.push_back(hang);
        } else {
            std::string why;
            // Words unknown to this loader are offered to the personality, which accepts them,
            // rejects them with a reason, or disowns them.
            switch (m_personality->Statement(*this, tokens, why)) {
            case Personality::Parsed::Ok:
                break;
            case Personality::Parsed::Bad:
                return fail(why);
            case Personality::Parsed::Unknown:
                return fail("unknown statement " + what);
            }
        }
    }
    if (m_atr.empty())
        return fail("no atr");
    // Runs after the last line, when files, pins and keys are complete, so the personality can
    // check the card as a whole.
    if (std::string why; !m_personality->Loaded(*this, why))
        return fail(why);
    // Comes last because it points the current DF and key at the newly built state and resets the
    // personality too.
    Reset();
    return true;
}

// Restores the session state only. Remaining PIN tries, changed PIN values and file contents
// survive, as they would in a card's persistent memory.
void SimCard::Reset()
{
    m_powered = true;
    for (SimPin& pin : m_pins)
        pin.verified = false;
    m_currentDf = &m_mf;
    m_currentEf = nullptr;
    m_recordPointer = 0;
    // Index of the first key, or -1 for a card without keys, which RawRsa answers with an error.
    m_currentKey = m_keys.empty() ? -1 : 0;
    m_chain.clear();
    m_chainIns = 0;
    // Called last, so the personality finds the default session state and can change it.
    m_personality->Reset(*this);
}

// A rule that names a PIN the card does not have refuses access.
bool SimCard::Allowed(const Access& access) const
{
    switch (access.kind) {
    case Access::Kind::Always:
        return true;
    case Access::Kind::Never:
        return false;
    case Access::Kind::Pin:
        for (const SimPin& pin : m_pins)
            if (pin.ref == access.pin)
                return pin.verified;
        return false;
    }
    return false;
}

// Parses the APDU, settles command chaining and leaves the answer to the personality. At least the
// four header bytes CLA, INS, P1 and P2 are needed.
Bytes SimCard::Process(const std::uint8_t* apdu, std::size_t length)
{
    if (!apdu || length < 4)
        return Status(sw::kWrongLength);
    Apdu a;
    a.cla = a.claByte = apdu[0];
    a.ins = apdu[1];
    a.p1 = apdu[2];
    a.p2 = apdu[3];
    // Short APDUs only: cases 1 to 4.
    if (length == 5) {
        a.hasLe = true;
        // An Le byte of 0 stands for 256.
        a.le = apdu[4] ? apdu[4] : 256;
    } else if (length > 5) {
        std::size_t lc = apdu[4];
        // Exactly Lc data bytes must follow, with at most one Le byte behind them. 00 A4 00 00 02
        // 3F 00 has 7 = 5 + 2 bytes and no Le; one more byte makes 8 = 6 + 2, and the last is Le.
        if (lc == 0 || (length != 5 + lc && length != 6 + lc))
            return Status(sw::kWrongLength);
        a.data.assign(apdu + 5, apdu + 5 + lc);
        if (length == 6 + lc) {
            a.hasLe = true;
            a.le = apdu[5 + lc] ? apdu[5 + lc] : 256;
        }
    }
    // Checked before chaining, so a command of a refused class leaves a pending chain untouched.
    if (!m_personality->TakesClass(a.cla))
        return Status(sw::kClaNotSupported);
    // Command chaining: collect the data of the commands with CLA bit 0x10.
    std::uint16_t chainKey = static_cast<std::uint16_t>(a.ins << 8 | a.p1);
    // A non-empty m_chain marks a chain in progress, and its parts must agree in INS and P1; P2 is
    // not compared. A command that differs drops the chain. If it is itself a chained part it is
    // refused, otherwise it runs on its own data.
    const bool chained = m_personality->Chains(a.claByte);
    if (!m_chain.empty() && m_chainIns != chainKey) {
        m_chain.clear();
        if (chained)
            return Status(sw::kChainingUnsupported);
    }
    if (chained) {
        // Bounds the collected data; going over the limit discards the whole chain, not just this
        // part.
        if (m_chain.size() + a.data.size() > 4096) {
            m_chain.clear();
            return Status(sw::kWrongLength);
        }
        m_chainIns = chainKey;
        m_chain.insert(m_chain.end(), a.data.begin(), a.data.end());
        return Status(sw::kOk);
    }
    if (!m_chain.empty()) {
        // The final command adds its own data behind the collected part and runs with the total:
        // 100 chained bytes followed by 28 reach the personality as 128.
        m_chain.insert(m_chain.end(), a.data.begin(), a.data.end());
        a.data.swap(m_chain);
        m_chain.clear();
    }
    // Removes the chaining bit and the rest of the upper half from cla; claByte still holds the
    // byte as sent.
    a.cla &= 0x0F;
    return m_personality->Command(*this, a);
}

// Maps INS to the handlers of this class. UpdateRecord and DeleteFile are not in the table, so
// their instructions end in the default branch here.
Bytes SimCard::IsoCommand(const Apdu& a)
{
    switch (a.ins) {
    case 0xA4:
        return Select(a);
    case 0xB0:
        return ReadBinary(a);
    case 0xD6:
        return UpdateBinary(a);
    case 0xB2:
        return ReadRecord(a);
    case 0x20:
        return Verify(a);
    case 0x24:
        return ChangeReferenceData(a);
    case 0x2C:
        return ResetRetryCounter(a);
    case 0x84:
        return GetChallenge(a);
    case 0x22:
        return ManageSecurityEnvironment(a);
    case 0x2A:
        return PerformSecurityOperation(a);
    case 0x88:
        return InternalAuthenticate(a);
    default:
        return Status(sw::kInsNotSupported);
    }
}

// Finds the file first, then checks P2, and changes the current file only after both. A missing
// file is therefore reported before a bad P2, and either error keeps the old selection.
Bytes SimCard::Select(const Apdu& a)
{
    const Bytes& d = a.data;
    SimFile* found = nullptr;
    auto fidAt = [&](std::size_t i) { return static_cast<std::uint16_t>(d[i] << 8 | d[i + 1]); };
    switch (a.p1) {
    case 0x00: // MF, or a file of the current DF, the current DF or its parent
        if (d.empty()) {
            found = &m_mf;
            break;
        }
        if (d.size() != 2)
            return Status(sw::kWrongLength);
        // Order decides when ids repeat in different DFs: MF, current DF, its children, then the
        // parent DF and the children of that parent.
        if (fidAt(0) == 0x3F00)
            found = &m_mf;
        else if (fidAt(0) == m_currentDf->fid)
            found = m_currentDf;
        else if ((found = m_currentDf->Child(fidAt(0))) == nullptr && m_currentDf->parent)
            found = m_currentDf->parent->fid == fidAt(0) ? m_currentDf->parent : m_currentDf->parent->Child(fidAt(0));
        break;
    case 0x01: // a DF of the current DF
    case 0x02: // an EF of the current DF
        if (d.size() != 2)
            return Status(sw::kWrongLength);
        found = m_currentDf->Child(fidAt(0));
        // P1 01 accepts only a DF and P1 02 only an EF; a child of the other type counts as not
        // found.
        if (found && (found->kind == SimFile::Kind::DF) != (a.p1 == 0x01))
            found = nullptr;
        break;
    case 0x03: // the parent DF
        if (!d.empty())
            return Status(sw::kWrongLength);
        // Null at the MF, which ends as file not found below.
        found = m_currentDf->parent;
        break;
    case 0x04: { // by DF name, searched through the whole tree
        if (d.empty() || d.size() > 16)
            return Status(sw::kWrongLength);
        // A stack gives a depth-first walk in which the child declared last is visited first; this
        // decides which DF wins when several names match.
        std::vector<SimFile*> todo{&m_mf};
        while (!todo.empty() && !found) {
            SimFile* f = todo.back();
            todo.pop_back();
            // The requested name may be shortened: A000 matches a DF whose aid begins with A0 00.
            // A request longer than the aid never matches.
            if (f->kind == SimFile::Kind::DF && !f->aid.empty() && f->aid.size() >= d.size() &&
                std::equal(d.begin(), d.end(), f->aid.begin()))
                found = f;
            for (auto& c : f->children)
                todo.push_back(c.get());
        }
        break;
    }
    case 0x08: // path from the MF
    case 0x09: { // path from the current DF
        if (d.empty() || d.size() % 2 != 0)
            return Status(sw::kWrongLength);
        SimFile* at = a.p1 == 0x08 ? &m_mf : m_currentDf;
        std::size_t i = 0;
        if (a.p1 == 0x08 && fidAt(0) == 0x3F00)
            i = 2; // an MF id at the front is tolerated
        // Each step must start from a DF; an EF in the middle of the path turns at into null and
        // ends the loop. A path of just 3F00 skips the loop and selects the MF.
        for (; at && i < d.size(); i += 2)
            at = at->kind == SimFile::Kind::DF ? at->Child(fidAt(i)) : nullptr;
        found = at;
        break;
    }
    default:
        return Status(sw::kIncorrectP1P2);
    }
    if (!found)
        return Status(sw::kFileNotFound);
    // These two bits choose the reply: 00 a template with tag 6F, 04 one with tag 62, 0C no data.
    // All other bits must be zero.
    std::uint8_t answer = a.p2 & 0x0C;
    if ((a.p2 & 0xF3) != 0)
        return Status(sw::kIncorrectP1P2);
    MakeCurrent(found);
    if (answer == 0x0C)
        return Status(sw::kOk);
    if (answer == 0x08)
        return Status(sw::kIncorrectP1P2);
    Bytes control = m_personality->FileControl(*this, *found, answer == 0x04 ? 0x62 : 0x6F);
    // A smaller Le shortens the control data instead of causing an error.
    if (a.hasLe && a.le < control.size())
        control.resize(a.le);
    return WithStatus(control, sw::kOk);
}

// Selecting an EF also moves the current DF to its parent, so the current EF is a direct child of
// the current DF; DeleteFile relies on this. Record pointer 0 means before the first record, so
// "next" then reads record 1.
void SimCard::MakeCurrent(SimFile* file)
{
    m_recordPointer = 0;
    if (file->kind == SimFile::Kind::DF) {
        m_currentDf = file;
        m_currentEf = nullptr;
    } else {
        m_currentDf = file->parent;
        m_currentEf = file;
    }
}

// A non-zero sfi is searched in the current DF, and the file found becomes the current EF, even if
// the caller then refuses access. Zero means the EF already selected. error is set only when the
// result is null.
SimFile* SimCard::EfForAccess(std::uint8_t sfi, Bytes& error)
{
    if (sfi) {
        for (auto& c : m_currentDf->children)
            if (c->kind != SimFile::Kind::DF && c->sfi == sfi) {
                m_currentEf = c.get();
                return c.get();
            }
        error = Status(sw::kFileNotFound);
        return nullptr;
    }
    if (!m_currentEf)
        error = Status(sw::kNoCurrentEf);
    return m_currentEf;
}

Bytes SimCard::ReadBinary(const Apdu& a)
{
    if (!a.data.empty())
        return Status(sw::kWrongLength);
    // With the top bit of P1 set, its low five bits are a short identifier and P2 is the offset:
    // P1 85, P2 10 reads the file with sfi 5 from byte 16. Otherwise P1 and P2 form a 15-bit
    // offset: 01 20 is byte 288.
    std::uint8_t sfi = (a.p1 & 0x80) ? (a.p1 & 0x1F) : 0;
    std::size_t offset = (a.p1 & 0x80) ? a.p2 : static_cast<std::size_t>((a.p1 & 0x7F) << 8 | a.p2);
    Bytes error;
    SimFile* ef = EfForAccess(sfi, error);
    if (!ef)
        return error;
    if (ef->kind != SimFile::Kind::Transparent)
        return Status(sw::kIncompatibleStructure);
    if (!Allowed(ef->read))
        return Status(sw::kSecurityNotSatisfied);
    // An offset at the end is refused, except in an empty file, where reading from 0 gives no data
    // and the end-of-file status.
    if (offset >= ef->size && !(offset == 0 && ef->size == 0))
        return Status(sw::kWrongParameters);
    std::size_t want = a.hasLe ? a.le : 256;
    // With size 300, offset 288 and Le 256, n is 12: twelve bytes go out with kEndOfFile. A
    // command without Le is treated as asking for 256.
    std::size_t n = std::min(want, ef->size - offset);
    // A personality may keep contents shorter than the file (GET DATA/PUT DATA
    // cards store what was written): the rest of the file reads as zeros.
    Bytes out(n, 0);
    if (offset < ef->data.size())
        std::copy_n(ef->data.begin() + static_cast<std::ptrdiff_t>(offset), std::min(n, ef->data.size() - offset),
                    out.begin());
    return WithStatus(out, n < want ? sw::kEndOfFile : sw::kOk);
}

Bytes SimCard::UpdateBinary(const Apdu& a)
{
    if (a.data.empty())
        return Status(sw::kWrongLength);
    std::uint8_t sfi = (a.p1 & 0x80) ? (a.p1 & 0x1F) : 0;
    std::size_t offset = (a.p1 & 0x80) ? a.p2 : static_cast<std::size_t>((a.p1 & 0x7F) << 8 | a.p2);
    Bytes error;
    SimFile* ef = EfForAccess(sfi, error);
    if (!ef)
        return error;
    if (ef->kind != SimFile::Kind::Transparent)
        return Status(sw::kIncompatibleStructure);
    if (!Allowed(ef->update))
        return Status(sw::kSecurityNotSatisfied);
    if (offset >= ef->size)
        return Status(sw::kWrongParameters);
    // A write that would cross the end is refused whole: size 4, offset 3 and two bytes make 5.
    // Nothing is written partially and the file never grows past its size.
    if (offset + a.data.size() > ef->size)
        return Status(sw::kNotEnoughMemory);
    // Stored contents may be shorter than the file; they are extended up to the end of this write,
    // with zeros filling a gap.
    if (ef->data.size() < offset + a.data.size())
        ef->data.resize(offset + a.data.size(), 0);
    std::copy(a.data.begin(), a.data.end(), ef->data.begin() + static_cast<std::ptrdiff_t>(offset));
    return Status(sw::kOk);
}

// Shared checks of record reading and updating. An empty result means success, with ef and number
// set; anything else is the finished error reply.
Bytes SimCard::m_RecordFor(const Apdu& a, SimFile*& ef, std::size_t& number, bool update, bool nextAllowed)
{
    // The low three bits of P2 give the mode: 4 takes the record number from P1, 2 with P1 zero
    // means the next record, if the caller allows it. The upper five bits are the short
    // identifier, so P1 02 with P2 1C means record 2 of sfi 3.
    bool next = nextAllowed && (a.p2 & 0x07) == 0x02 && a.p1 == 0;
    if (!next && ((a.p2 & 0x07) != 0x04 || a.p1 == 0 || a.p1 == 0xFF))
        return Status(sw::kIncorrectP1P2);
    Bytes error;
    ef = EfForAccess(static_cast<std::uint8_t>(a.p2 >> 3), error);
    if (!ef)
        return error;
    if (ef->kind != SimFile::Kind::Records)
        return Status(sw::kIncompatibleStructure);
    if (!Allowed(update ? ef->update : ef->read))
        return Status(sw::kSecurityNotSatisfied);
    // Never below 1, because P1 zero passed only as "next". After the range check, callers can
    // index records with number - 1.
    number = next ? m_recordPointer + 1 : a.p1;
    if (number > ef->records.size())
        return Status(sw::kRecordNotFound);
    return {};
}

Bytes SimCard::ReadRecord(const Apdu& a, bool next)
{
    if (!a.data.empty())
        return Status(sw::kWrongLength);
    SimFile* ef = nullptr;
    std::size_t number = 0;
    Bytes error = m_RecordFor(a, ef, number, false, next);
    if (!error.empty())
        return error;
    const Bytes& record = ef->records[number - 1];
    // An Le that differs from the record length is answered with 6Cxx, xx being the real length:
    // 6C 0A for ten bytes. The pointer has not moved yet, so repeating a "next" command with the
    // right Le reads the same record.
    if (a.hasLe && a.le != 256 && a.le != record.size())
        return Status(static_cast<std::uint16_t>(0x6C00 | record.size()));
    m_recordPointer = number;
    return WithStatus(record, sw::kOk);
}

Bytes SimCard::UpdateRecord(const Apdu& a, bool next)
{
    SimFile* ef = nullptr;
    std::size_t number = 0;
    Bytes error = m_RecordFor(a, ef, number, true, next);
    if (!error.empty())
        return error;
    if (a.data.empty() || a.data.size() > ef->recordSize)
        return Status(sw::kWrongLength);
    // Replaces the whole record without padding, so shorter data makes the record shorter. Only
    // existing records can be updated.
    ef->records[number - 1] = a.data;
    m_recordPointer = number;
    return Status(sw::kOk);
}

Bytes SimCard::DeleteFile(const Apdu& a)
{
    if (a.p1 != 0 || a.p2 != 0)
        return Status(sw::kIncorrectP1P2);
    if (a.data.size() != 2)
        return Status(sw::kWrongLength);
    std::uint16_t fid = static_cast<std::uint16_t>(a.data[0] << 8 | a.data[1]);
    auto& children = m_currentDf->children;
    for (auto it = children.begin(); it != children.end(); ++it) {
        if ((*it)->fid != fid)
            continue;
        // Must happen before erase, which destroys the file and would leave the current EF
        // dangling.
        if (m_currentEf == it->get())
            m_currentEf = nullptr;
        m_recordPointer = 0;
        children.erase(it);
        return Status(sw::kOk);
    }
    return Status(sw::kFileNotFound);
}

// The one place where a presented value is compared and tries are counted, for PINs and PUKs
// alike. The tries test comes first, so even the right value fails once the counter is at zero.
// With three tries, wrong values give 63C2, 63C1 and 63C0, then kBlocked. Success restores the
// full count; a wrong value also withdraws an earlier verification.
Bytes SimCard::CheckPin(SimPin& pin, const Bytes& value)
{
    if (pin.tries == 0)
        return Status(sw::kBlocked);
    if (value == pin.value) {
        pin.tries = pin.maxTries;
        pin.verified = true;
        return Status(sw::kOk);
    }
    pin.verified = false;
    --pin.tries;
    return Status(static_cast<std::uint16_t>(0x63C0 | pin.tries));
}

Bytes SimCard::Verify(const Apdu& a)
{
    if (a.p1 != 0x00 && a.p1 != 0xFF)
        return Status(sw::kIncorrectP1P2);
    // The top bit of P2 is ignored: 81 and 01 both mean reference 1.
    SimPin* pin = Pin(a.p2 & 0x7F);
    if (!pin)
        return Status(sw::kReferenceNotFound);
    if (a.p1 == 0xFF) { // reset the verified state
        pin->verified = false;
        return Status(sw::kOk);
    }
    // Without data the command only asks for the state and costs no try.
    if (a.data.empty()) {
        if (pin->tries == 0)
            return Status(sw::kBlocked);
        return pin->verified ? Status(sw::kOk) : Status(static_cast<std::uint16_t>(0x63C0 | pin->tries));
    }
    return CheckPin(*pin, a.data);
}

// P1 00 carries the old value directly followed by the new one; P1 01 carries only the new one and
// needs the PIN verified beforehand.
Bytes SimCard::ChangeReferenceData(const Apdu& a)
{
    SimPin* pin = Pin(a.p2 & 0x7F);
    if (!pin)
        return Status(sw::kReferenceNotFound);
    Bytes fresh;
    if (a.p1 == 0x00) {
        // The stored length is the split point: with a 4-byte PIN, 8 data bytes are 4 old and 4
        // new. Data too short to hold a new value is refused before CheckPin, so it costs no try.
        if (a.data.size() <= pin->value.size())
            return Status(sw::kWrongLength);
        Bytes old(a.data.begin(), a.data.begin() + static_cast<std::ptrdiff_t>(pin->value.size()));
        Bytes result = CheckPin(*pin, old);
        if (result != Status(sw::kOk))
            return result;
        fresh.assign(a.data.begin() + static_cast<std::ptrdiff_t>(pin->value.size()), a.data.end());
    } else if (a.p1 == 0x01) {
        if (pin->tries == 0)
            return Status(sw::kBlocked);
        if (!pin->verified)
            return Status(sw::kSecurityNotSatisfied);
        fresh = a.data;
    } else {
        return Status(sw::kIncorrectP1P2);
    }
    // The same 1 to 64 byte limits as in the pin statement of the image.
    if (fresh.empty() || fresh.size() > 64)
        return Status(sw::kWrongLength);
    pin->value = fresh;
    pin->verified = true;
    return Status(sw::kOk);
}

Bytes SimCard::ResetRetryCounter(const Apdu& a)
{
    SimPin* pin = Pin(a.p2 & 0x7F);
    if (!pin)
        return Status(sw::kReferenceNotFound);
    // A PUK is another entry of m_pins with its own tries. Both a negative number and a reference
    // without an entry give null.
    SimPin* puk = pin->puk >= 0 ? Pin(static_cast<std::uint8_t>(pin->puk)) : nullptr;
    Bytes fresh;
    switch (a.p1) {
    case 0x00: // PUK and new PIN
    case 0x01: { // PUK only
        if (!puk)
            return Status(sw::kConditionsNotSatisfied);
        std::size_t n = puk->value.size();
        // P1 00 needs more bytes than the PUK has, P1 01 exactly as many. With an 8-byte PUK, 12
        // bytes under P1 00 leave a 4-byte new PIN. Checking this first keeps a malformed command
        // from using up a PUK try.
        if (a.data.size() < n || (a.p1 == 0x00 && a.data.size() == n) || (a.p1 == 0x01 && a.data.size() != n))
            return Status(sw::kWrongLength);
        Bytes result = CheckPin(*puk, Bytes(a.data.begin(), a.data.begin() + static_cast<std::ptrdiff_t>(n)));
        if (result != Status(sw::kOk))
            return result;
        fresh.assign(a.data.begin() + static_cast<std::ptrdiff_t>(n), a.data.end());
        break;
    }
    case 0x02: // new PIN, PUK verified before
    case 0x03: // nothing, PUK verified before
        if (!puk || !puk->verified)
            return Status(sw::kSecurityNotSatisfied);
        // P1 02 must bring a new PIN and P1 03 must bring nothing; the comparison is true for both
        // wrong combinations.
        if ((a.p1 == 0x02) == a.data.empty())
            return Status(sw::kWrongLength);
        fresh = a.data;
        break;
    default:
        return Status(sw::kIncorrectP1P2);
    }
    if (fresh.size() > 64)
        return Status(sw::kWrongLength);
    // Empty means unblock only, so the old value stays.
    if (!fresh.empty())
        pin->value = fresh;
    pin->tries = pin->maxTries;
    // Unblocking does not log in; the PIN must still be presented to Verify.
    pin->verified = false;
    return Status(sw::kOk);
}

Bytes SimCard::GetChallenge(const Apdu& a)
{
    if (a.p1 || a.p2)
        return Status(sw::kIncorrectP1P2);
    // Le gives the number of random bytes, so it must be present; Le 0 asks for 256.
    if (!a.hasLe || !a.data.empty())
        return Status(sw::kWrongLength);
    return WithStatus(RandomBytes(a.le), sw::kOk);
}

Bytes SimCard::RandomBytes(std::size_t n)
{
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(m_random());
    return out;
}

// Stores the chosen key as an index into m_keys for RawRsa. The three accepted templates share
// that one current key, so a later SET replaces an earlier one whatever its P2.
Bytes SimCard::ManageSecurityEnvironment(const Apdu& a)
{
    // SET for signing, deciphering or authentication: a key reference in tag 83 or 84.
    if ((a.p1 & 0x01) == 0 || (a.p2 != 0xB6 && a.p2 != 0xB8 && a.p2 != 0xA4))
        return Status(sw::kIncorrectP1P2);
    // Walks tag, length, value triples: 83 01 02 is tag 83, length 1, key reference 2. Other tags
    // are skipped, and the first key reference ends the walk. Without one the reply is kOk and the
    // current key stays.
    for (std::size_t i = 0; i + 1 < a.data.size();) {
        std::uint8_t tag = a.data[i];
        std::size_t len = a.data[i + 1];
        if (i + 2 + len > a.data.size())
            return Status(sw::kIncorrectData);
        if ((tag == 0x83 || tag == 0x84) && len >= 1) {
            // The last byte of the value is the reference, so longer encodings such as 00 02 also
            // mean key 2.
            std::uint8_t ref = a.data[i + 2 + len - 1];
            for (std::size_t k = 0; k < m_keys.size(); ++k)
                if (m_keys[k].ref == ref) {
                    m_currentKey = static_cast<int>(k);
                    return Status(sw::kOk);
                }
            return Status(sw::kReferenceNotFound);
        }
        i += 2 + len;
    }
    return Status(sw::kOk);
}

// Computes input^d mod n with the current key and adds or removes no padding; the host formats the
// block. Input may be shorter than the modulus, while the reply has the modulus length.
Bytes SimCard::RawRsa(const Bytes& input, std::size_t le)
{
    if (m_currentKey < 0)
        return Status(sw::kConditionsNotSatisfied);
    const SimKey& key = m_keys[static_cast<std::size_t>(m_currentKey)];
    if (!Allowed(key.use))
        return Status(sw::kSecurityNotSatisfied);
    const std::size_t k = key.n.size();
    if (input.empty() || input.size() > k)
        return Status(sw::kWrongLength);
    MpiNumber n = mpiNew(k), d = mpiNew(key.d.size() + 4), x = mpiNew(k), y = mpiNew(k);
    Bytes out(k);
    bool ok = n && d && x && y && mpiInput(n, key.n.data(), k) >= 0 && mpiInput(d, key.d.data(), key.d.size()) >= 0 &&
              mpiInput(x, input.data(), input.size()) >= 0;
    // The RSA input must be smaller than the modulus. The comparison runs only when all numbers
    // were created and filled, and this early return has to release them as well.
    if (ok && mpiCompare(x, n) >= 0) {
        mpiFree(n), mpiFree(d), mpiFree(x), mpiFree(y);
        return Status(sw::kIncorrectData);
    }
    ok = ok && mpiPowmod(x, d, n, y) >= 0 && mpiOutput(out.data(), k, y) >= 0;
    mpiFree(n), mpiFree(d), mpiFree(x), mpiFree(y);
    if (!ok)
        return Status(0x6F00);
    // A short Le is refused rather than cutting the result; 0 and 256 set no limit.
    if (le && le != 256 && le < out.size())
        return Status(sw::kWrongLength);
    return WithStatus(out, sw::kOk);
}

Bytes SimCard::PerformSecurityOperation(const Apdu& a)
{
    if (a.p1 == 0x9E && a.p2 == 0x9A) // COMPUTE DIGITAL SIGNATURE
        return RawRsa(a.data, a.le);
    if (a.p1 == 0x80 && a.p2 == 0x86) { // DECIPHER, behind the padding-indicator byte
        // At least one byte must follow the indicator, which is stripped before the RSA step. For
        // a 256-byte cryptogram this makes 257 bytes, more than one short APDU holds, so it
        // arrives through the chaining in Process.
        if (a.data.size() < 2 || a.data[0] != 0x00)
            return Status(sw::kIncorrectData);
        return RawRsa(Bytes(a.data.begin() + 1, a.data.end()), a.le);
    }
    return Status(sw::kIncorrectP1P2);
}

// The same raw private-key operation as a signature, on the challenge block sent by the host; P2
// is not examined.
Bytes SimCard::InternalAuthenticate(const Apdu& a)
{
    if (a.p1 != 0x00)
        return Status(sw::kIncorrectP1P2);
    return RawRsa(a.data, a.le);
}

} // namespace cardsim
