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
//   personality iso                     the generic card of the ISO 7816-4 driver (below)
//   hang HEX [ms=N]                     a card that hangs: a command beginning with these
//                                       bytes is answered only after N ms, or never
//                                       without ms (through vpcd; the link stops answering)
// ACC is "always", "never" or "pinN" (the PIN with reference N verified).
//
// Personality "iso": the class byte A0 is taken like 00; the FCI is laid out as
// that driver reads it by position (6F L 81 02 size 82 01 descriptor 83 02 fid
// [84 name] 85 01 record length, descriptor 01 transparent, 02 records, 38 DF);
// READ RECORD and UPDATE RECORD also address the next record (P2 02), and
// DELETE FILE removes a file of the current DF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace cardsim {

using Bytes = std::vector<std::uint8_t>;

struct Access {
    enum class Kind { Always, Never, Pin } kind = Kind::Always;
    std::uint8_t pin = 0;
};

struct SimFile {
    enum class Kind { DF, Transparent, Records } kind = Kind::DF;
    std::uint16_t fid = 0;
    Bytes aid;                 // DF name
    Bytes data;                // transparent EF contents
    std::size_t size = 0;      // transparent EF size
    std::vector<Bytes> records;
    std::size_t recordSize = 0;
    std::uint8_t sfi = 0;
    Access read, update;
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
};

struct SimKey {
    std::uint8_t ref = 0;
    Bytes n, e, d;
    Access use;
};

class SimCard {
public:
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

    // For tests: the card's objects.
    SimFile& Root() { return m_mf; }
    SimPin* Pin(std::uint8_t ref);
    SimKey* Key(std::uint8_t ref);

private:
    struct Apdu {
        std::uint8_t cla, ins, p1, p2;
        Bytes data;
        std::size_t le = 0; // 0: no Le; 256 for 00
        bool hasLe = false;
    };
    Bytes m_Dispatch(const Apdu& a);
    Bytes m_Select(const Apdu& a);
    Bytes m_ReadBinary(const Apdu& a);
    Bytes m_UpdateBinary(const Apdu& a);
    Bytes m_ReadRecord(const Apdu& a);
    Bytes m_Verify(const Apdu& a);
    Bytes m_ChangeReferenceData(const Apdu& a);
    Bytes m_ResetRetryCounter(const Apdu& a);
    Bytes m_GetChallenge(const Apdu& a);
    Bytes m_ManageSecurityEnvironment(const Apdu& a);
    Bytes m_PerformSecurityOperation(const Apdu& a);
    Bytes m_InternalAuthenticate(const Apdu& a);
    Bytes m_UpdateRecord(const Apdu& a);
    Bytes m_DeleteFile(const Apdu& a);
    // The record a READ or UPDATE RECORD names: P2 04 record P1, P2 02 the next one.
    Bytes m_RecordFor(const Apdu& a, SimFile*& ef, std::size_t& number, bool update);
    Bytes m_RawRsa(const Bytes& input, std::size_t le);
    Bytes m_FileControl(const SimFile& file, std::uint8_t tag) const;
    SimFile* m_EfForAccess(std::uint8_t sfi, Bytes& error);
    bool m_Allowed(const Access& access) const;
    Bytes m_CheckPin(SimPin& pin, const Bytes& value);

    Bytes m_atr;
    SimFile m_mf;
    std::vector<SimPin> m_pins;
    std::vector<SimKey> m_keys;
    SimFile* m_currentDf = &m_mf;
    SimFile* m_currentEf = nullptr;
    int m_currentKey = -1;
    bool m_powered = false;
    enum class Personality { Basic, Iso } m_personality = Personality::Basic;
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

} // namespace cardsim
