// The simulated card: an ISO 7816-4 card with a file tree, PINs with try
// counters and RSA keys, loaded from a card-image file.
//
// Card image (text, one statement per line, "#" starts a comment; numbers
// decimal, byte strings hex without blanks, paths file ids from the MF down):
//   atr 3B8A01...                       the answer to reset
//   df 3F00/5015 [aid=A000...]          a dedicated file (the MF 3F00 is always there)
//   ef 3F00/2F00 binary [size=N] [data=HEX] [sfi=N] [read=ACC] [update=ACC]
//   ef 3F00/5015/4401 records size=N [sfi=N] [read=ACC] [update=ACC]
//   record 3F00/5015/4401 HEX           appends one record
//   pin REF value=HEX [tries=N] [puk=REF]
//   key REF rsa n=HEX e=HEX d=HEX [use=ACC]
//   personality NAME                    the card operating system (below); default "basic"
//   hang HEX [ms=N]                     a card that hangs: a command beginning with these
//                                       bytes is answered only after N ms, or never
//                                       without ms (through vpcd; the link stops answering)
// ACC is "always", "never" or "pinN" (the PIN with reference N verified).
// Every key=value word of a df, ef, pin or key statement is kept in the object's
// `options`, so a personality can read options of its own there.
//
// Personalities.  SimCard is the common core: it reads the image, parses each
// command APDU (short cases 1-4), gathers command chains (CLA bit 0x10), keeps
// the file tree, PINs, keys and security state, and has the ISO 7816-4
// commands as public members (Select, ReadBinary, ..., IsoCommand for the
// whole common set).  What differs from one card operating system to another
// is a `Personality`, one class per file (PersonalityBasic.cpp,
// PersonalityIso.cpp, ...).  A personality overrides only what it changes:
//   TakesClass(cla)    which class bytes it takes (others get 6E00); default
//                      the interindustry ones (cla & 0xE0) == 0;
//   Chains(cla)        whether the class byte marks a command chain; default
//                      the bit 0x10 (a proprietary class such as F0 has it set);
//   Command(card, a)   answers one command; default card.IsoCommand(a).  It is
//                      called with the chain gathered and a.cla cut to its low
//                      nibble (a.claByte is the byte as sent); it may answer
//                      commands of its own and hand the rest to the core;
//   FileControl(...)   the FCP/FCI of a SELECT answer; default the basic card's
//                      (below);
//   Statement(...)     image statements of its own (after "personality NAME");
//   Loaded(...)        a last check once the image is read;
//   Reset(card)        power on or reset, after the core cleared its state.
// A personality object belongs to one card and may keep state of its own.
// To add one: write Personality<Name>.cpp with a class derived from
// Personality and a factory `std::unique_ptr<Personality> Make<Name>Personality()`,
// and add one line to the table in Personalities.cpp (CMake picks up every
// Personality*.cpp by itself).
//
// Personality "basic" (the default): FCP (62, P2 04) or FCI (6F) with 80 size, 82
// descriptor (01 transparent; 02 21 00 record-length count for records; 38 DF),
// 83 fid, 84 name, 88 SFI, 8A 05; no UPDATE RECORD, no DELETE FILE.
//
// Personality "iso": the class byte A0 is taken like 00; the FCI is laid out as
// that driver reads it by position (6F L 81 02 size 82 01 descriptor 83 02 fid
// [84 name] 85 01 record length, descriptor 01 transparent, 02 records, 38 DF);
// READ RECORD and UPDATE RECORD also address the next record (P2 02), and
// DELETE FILE removes a file of the current DF.
//
// Personality "cryptoflex" (PersonalityCryptoflex.cpp): class bytes C0 and F0,
// T=0 answers (61 xx, GET RESPONSE), the card's own file description, RSA by
// INTERNAL AUTHENTICATE with the key P2 names on little-endian blocks, the
// transport key as PIN 0 (VERIFY KEY F0 2A); no file creation or deletion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace cardsim {

using Bytes = std::vector<std::uint8_t>;

// key=value words of an image statement.
using Options = std::map<std::string, std::string>;

struct Access {
    enum class Kind { Always, Never, Pin } kind = Kind::Always;
    std::uint8_t pin = 0;
};

struct SimFile {
    enum class Kind { DF, Transparent, Records } kind = Kind::DF;
    std::uint16_t fid = 0;
    Bytes aid;                 // DF name
    Bytes data;                // transparent EF contents (may be shorter than size)
    std::size_t size = 0;      // transparent EF size
    std::vector<Bytes> records;
    std::size_t recordSize = 0;
    std::uint8_t sfi = 0;
    Access read, update;
    Options options;
    SimFile* parent = nullptr;
    std::vector<std::unique_ptr<SimFile>> children;

    SimFile* Child(std::uint16_t id) const;
};

struct SimPin {
    std::uint8_t ref = 0;
    Bytes value;
    int maxTries = 3;
    int tries = 3;
    int puk = -1; // reference of the PIN that unblocks this one
    bool verified = false;
    Options options;
};

struct SimKey {
    std::uint8_t ref = 0;
    Bytes n, e, d;
    Access use;
    Options options;
};

// One command APDU as the core parsed it.
struct Apdu {
    std::uint8_t cla = 0; // the low nibble of the class byte
    std::uint8_t ins = 0, p1 = 0, p2 = 0;
    std::uint8_t claByte = 0; // the class byte as sent
    Bytes data;
    std::size_t le = 0; // 0: no Le; 256 for 00
    bool hasLe = false;
};

class SimCard;

// What one card operating system does its own way (see the header comment).
// The defaults are the basic card's.
class Personality {
public:
    virtual ~Personality() = default;

    enum class Parsed { Unknown, Ok, Bad };
    // An image statement the core does not know; `words[0]` is its name.
    // Bad with `error` (the text only; the core adds file and line).
    virtual Parsed Statement(SimCard& card, const std::vector<std::string>& words, std::string& error);
    // The whole image is read; false with `error` refuses it.
    virtual bool Loaded(SimCard& card, std::string& error);
    virtual void Reset(SimCard& card);
    virtual bool TakesClass(std::uint8_t cla) const;
    // Whether a command of this class byte is one link of a command chain;
    // default the interindustry chaining bit 0x10.
    virtual bool Chains(std::uint8_t cla) const;
    virtual Bytes Command(SimCard& card, const Apdu& a);
    // The FCP or FCI (`tag` 62 or 6F) of `file` for a SELECT answer.
    virtual Bytes FileControl(const SimCard& card, const SimFile& file, std::uint8_t tag) const;
};

// The personality named `name`, null for none such.
std::unique_ptr<Personality> MakePersonality(const std::string& name);

class SimCard {
public:
    SimCard();
    ~SimCard();

    // Loads a card image; false with `error` (file:line: text) on a fault.
    bool LoadFile(const std::string& path, std::string& error);
    bool LoadText(const std::string& text, std::string& error, const std::string& origin = "image");

    // Power on or reset: the security state is cleared and the MF selected.
    void Reset();
    void PowerOff() { m_powered = false; }
    bool Powered() const { return m_powered; }
    const Bytes& Atr() const { return m_atr; }

    // One command APDU in, the response APDU (data and status word) out.
    Bytes Process(const std::uint8_t* apdu, std::size_t length);
    Bytes Process(const Bytes& apdu) { return Process(apdu.data(), apdu.size()); }

    // How long the card keeps a command waiting before it answers: -1 not at
    // all (the usual case), kNever when it never answers.
    static constexpr long kNever = -2;
    long HangMs(const std::uint8_t* apdu, std::size_t length) const;

    // The card's objects (for tests and personalities).
    SimFile& Root() { return m_mf; }
    SimPin* Pin(std::uint8_t ref);
    SimKey* Key(std::uint8_t ref);
    std::vector<SimPin>& Pins() { return m_pins; }
    std::vector<SimKey>& Keys() { return m_keys; }
    const std::string& PersonalityName() const { return m_personalityName; }
    // The file the image was loaded from (empty for an image given as text).
    const std::string& ImagePath() const { return m_imagePath; }
    Personality& Persona() { return *m_personality; }

    // The ISO 7816-4 commands of the core, for personalities to answer with.
    // IsoCommand dispatches the common set (SELECT, READ/UPDATE BINARY, READ
    // RECORD, VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER, GET
    // CHALLENGE, MSE, PSO, INTERNAL AUTHENTICATE); anything else is 6D00.
    Bytes IsoCommand(const Apdu& a);
    Bytes Select(const Apdu& a);
    Bytes ReadBinary(const Apdu& a);
    Bytes UpdateBinary(const Apdu& a);
    // `next`: P2 02 (P1 00) also addresses the record after the last one used.
    Bytes ReadRecord(const Apdu& a, bool next = false);
    Bytes UpdateRecord(const Apdu& a, bool next = false);
    Bytes DeleteFile(const Apdu& a);
    Bytes Verify(const Apdu& a);
    Bytes ChangeReferenceData(const Apdu& a);
    Bytes ResetRetryCounter(const Apdu& a);
    Bytes GetChallenge(const Apdu& a);
    Bytes ManageSecurityEnvironment(const Apdu& a);
    Bytes PerformSecurityOperation(const Apdu& a);
    Bytes InternalAuthenticate(const Apdu& a);

    // The core's state and helpers, for personalities.
    SimFile* CurrentDf() const { return m_currentDf; }
    SimFile* CurrentEf() const { return m_currentEf; }
    // Makes `file` current (a DF, or an EF and its parent DF).
    void MakeCurrent(SimFile* file);
    // The key MSE chose (index into Keys(), -1 none).
    int CurrentKey() const { return m_currentKey; }
    void SetCurrentKey(int index) { m_currentKey = index; }
    // The EF a command names by SFI (0: the current EF); null with the status in `error`.
    SimFile* EfForAccess(std::uint8_t sfi, Bytes& error);
    bool Allowed(const Access& access) const;
    // Checks a PIN value, counting the tries down: 9000, 63Cx or 6983.
    Bytes CheckPin(SimPin& pin, const Bytes& value);
    // The current key's raw RSA private operation, after its use access.
    Bytes RawRsa(const Bytes& input, std::size_t le);
    Bytes RandomBytes(std::size_t n);

private:
    Bytes m_RecordFor(const Apdu& a, SimFile*& ef, std::size_t& number, bool update, bool next);

    Bytes m_atr;
    SimFile m_mf;
    std::vector<SimPin> m_pins;
    std::vector<SimKey> m_keys;
    SimFile* m_currentDf = &m_mf;
    SimFile* m_currentEf = nullptr;
    int m_currentKey = -1;
    bool m_powered = false;
    std::unique_ptr<Personality> m_personality;
    std::string m_personalityName;
    std::string m_imagePath;
    struct Hang {
        Bytes prefix;
        long ms;
    };
    std::vector<Hang> m_hangs;
    std::size_t m_recordPointer = 0; // record last read or updated, 0 for none
    Bytes m_chain;       // data of a command chain in progress
    std::uint16_t m_chainIns = 0;
    std::mt19937_64 m_random{std::random_device{}()};
};

// Response helpers: the status word alone, data with a status word, one
// short TLV, a 16-bit big-endian number.
Bytes Status(std::uint16_t word);
Bytes WithStatus(Bytes data, std::uint16_t word);
void PutTlv(Bytes& out, std::uint8_t tag, const Bytes& value);
Bytes Word(std::size_t v);

// Status words as a card gives them.
namespace sw {
inline constexpr std::uint16_t kOk = 0x9000;
inline constexpr std::uint16_t kEndOfFile = 0x6282;
inline constexpr std::uint16_t kWrongLength = 0x6700;
inline constexpr std::uint16_t kChainingUnsupported = 0x6884;
inline constexpr std::uint16_t kIncompatibleStructure = 0x6981;
inline constexpr std::uint16_t kSecurityNotSatisfied = 0x6982;
inline constexpr std::uint16_t kBlocked = 0x6983;
inline constexpr std::uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr std::uint16_t kNoCurrentEf = 0x6986;
inline constexpr std::uint16_t kIncorrectData = 0x6A80;
inline constexpr std::uint16_t kFileNotFound = 0x6A82;
inline constexpr std::uint16_t kRecordNotFound = 0x6A83;
inline constexpr std::uint16_t kNotEnoughMemory = 0x6A84;
inline constexpr std::uint16_t kIncorrectP1P2 = 0x6A86;
inline constexpr std::uint16_t kReferenceNotFound = 0x6A88;
inline constexpr std::uint16_t kWrongParameters = 0x6B00;
inline constexpr std::uint16_t kInsNotSupported = 0x6D00;
inline constexpr std::uint16_t kClaNotSupported = 0x6E00;
} // namespace sw

Bytes ParseHex(const std::string& text, bool& ok);

// For the reader simulators' call logs: `length` bytes as lower-case hex
// digits (none for null data), and handing the log out: copies it into `out`
// (zero-terminated, cut to `room`), clears it and answers its full length.
std::string LogHex(const std::uint8_t* data, std::size_t length);
int TakeLog(std::string& log, char* out, int room);

} // namespace cardsim
