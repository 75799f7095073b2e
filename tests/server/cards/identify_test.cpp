// Card identification: the built-in ATR rules, "smartcard.def" entries, the
// "Last" write-back, the identity of every driver class, and two threads
// identifying at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ScriptedReader.h"
#include "tests/support/TestSupport.h"
#include "common/Trace.h"
#include "server/cards/CardISO.h"
#include "server/cards/CardIdentify.h"

using cardtest::Hex;
using cardtest::ScriptedReader;

namespace {

namespace fs = std::filesystem;

// Binary mode keeps CR LF as it is on disk, which the tests search for. A file that cannot be
// opened gives an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file and, in binary mode, keeps the CR LF of the text unchanged. The stream
// closes on return, so the driver finds the complete file.
void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// An ATR written as hex bytes, "00xk" for k zero bytes and "quoted" text for
// its ASCII bytes.
std::string Atr(const std::string& text)
{
    std::string out;
    char b[4];
    // The loop header does not advance i, so each branch has to. For example, 3B 00 "Eec" 00x2
    // becomes 3B 00 45 65 63 00 00, seven bytes.
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
        } else if (text[i] == '"') {
            // An opening quote needs its partner. Blanks between the two are text, so "MioCOS Eec"
            // gives ten bytes.
            size_t close = text.find('"', i + 1);
            for (size_t j = i + 1; j < close; ++j) {
                std::snprintf(b, sizeof(b), "%02X ", static_cast<unsigned char>(text[j]));
                out += b;
            }
            i = close + 1;
        } else {
            size_t endTok = text.find(' ', i);
            std::string tok = text.substr(i, endTok == std::string::npos ? std::string::npos : endTok - i);
            i = endTok == std::string::npos ? text.size() : endTok;
            // Tests for the prefix 00x. A plain 00 lacks the x and is copied as one byte.
            if (tok.rfind("00x", 0) == 0) {
                for (int k = std::stoi(tok.substr(3)); k > 0; --k) out += "00 ";
            } else {
                out += tok + " ";
            }
        }
    }
    return out;
}

// The result of one identification. The card points to the reader it was made with, so it must be
// destroyed before that reader.
struct Identified {
    std::unique_ptr<CCard> card;
    std::string trace;
};

class Identification : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = suite::test::ScratchDir("identify");
        defFile = (fs::path(dir) / "smartcard.def").string();
        traceFile = (fs::path(dir) / "trace.log").string();
        // This path and the trace path are settings of the whole process, so TearDown has to take
        // both back.
        CCard::SetCardDefinitionFile(defFile.c_str());
    }
    void TearDown() override
    {
        TraceSetPath(nullptr);
        CCard::SetCardDefinitionFile(nullptr);
    }

    Identified Identify(ScriptedReader& reader)
    {
        // Removes the trace of an earlier call, so that the text returned belongs to this
        // identification alone. It is no error if the file is missing.
        fs::remove(traceFile);
        TraceSetPath(traceFile.c_str());
        Identified out;
        out.card.reset(CCard::IdentifyNewCard(&reader));
        // Tracing is switched off before the file is read back, so nothing more can be added to
        // it.
        TraceSetPath(nullptr);
        // The trace is a text file: CR LF line ends on Windows.
        for (char c : ReadFile(traceFile))
            if (c != '\r') out.trace += c;
        return out;
    }

    uint32_t TypeOf(const std::string& atr)
    {
        ScriptedReader reader({}, atr);
        std::unique_ptr<CCard> card(CCard::IdentifyNewCard(&reader));
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that has to return one. 0xFFFFFFFF matches no type in the tables.
        EXPECT_NE(card, nullptr);
        return card ? card->GetCardType() : 0xFFFFFFFF;
    }

    std::string dir, defFile, traceFile;
};

TEST_F(Identification, BuiltInRules)
{
    // No definition file is written here, so the built-in rules decide. A[0] is the 3B, and n in
    // A[n-12] is the length: with 18 bytes it means A[6]. The length counts as well as the bytes:
    // MioCOS in 17 bytes reaches the any-length texts and gives 24, but in 21 bytes the result is
    // 11. Other rows fix the order of the rules: the ATR beginning 3B F2 98 00 also has A[3]=00,
    // which alone would give 15, yet A[9]=55 is tested earlier and gives 23.
    const struct { std::string atr; uint32_t type; const char* rule; } table[] = {
        {Atr("3B E2 00 00 40 20 49 06"), 7, "6 to 9 bytes"},
        {Atr("3B 00 \"Eec\" 00x2"), 7, "6 to 9 bytes before any-length texts"},
        {Atr("3B 95 13 81 01 80 73 FF 01 00 0B"), 0, "10 to 13 bytes, no rule"},
        {Atr("3B 27 00 80 65 A2 04 01 01 37"), 8, "A[3]=80"},
        {Atr("3B A7 00 40 18 80 65 A2 08 01 01 52"), 9, "A[4]=18 A[8]=08"},
        {Atr("3B A7 00 40 18 80 65 A2 09 01 01 52"), 10, "A[4]=18 A[8]=09"},
        {Atr("3B E2 00 FF C1 10 31 FE 55 C8 02 9C"), 21, "A[8]=55"},
        {Atr("3B F2 98 00 FF C1 10 31 FE 55 C8 03 15"), 23, "A[9]=55 before A[3]=00"},
        {Atr("3B 95 15 40 FF 68 01 02 02 04"), 7, "A[4]=FF"},
        {Atr("3B 10 00 00 11 22 33 44 66 77"), 15, "A[3]=00"},
        {Atr("3B 10 00 01 4D 49 33 44 66 77"), 19, "A[4..5]=MI"},
        {Atr("3B 10 00 01 02 03 04 D2 76 00 00 28 FF 05"), 19, "10 to 13 bytes fall to any-length"},
        {Atr("3B FA 00 00 00 00 00 00 C0 00x8"), 1, "A[1]=FA A[8]=C0"},
        {Atr("3B FA 00 00 00 00 00 00 C6 00x8"), 2, "A[1]=FA A[8]=C6"},
        {Atr("3B 6D 00x15"), 11, "A[1]=6D"},
        {Atr("3B 00 00 80 00x13"), 3, "A[3]=80"},
        {Atr("3B 00 00 00 00 34 00x11"), 4, "A[5]=34"},
        {Atr("3B B7 94 00 C0 24 31 FE 65 53 50 4B 32 33 90 00 B4"), 17, "A[12]='2'"},
        {Atr("3B 00x16"), 0, "17 bytes, no rule"},
        {Atr("3B 00 \"MioCOS\" 00x9"), 24, "17 bytes fall to any-length"},
        {Atr("3B 00 00 00 00 00 43 00x11"), 6, "A[n-12]='C'"},
        {Atr("3B 00 00 00 00 00 00 43 00x10"), 6, "A[n-11]='C'"},
        {Atr("3B 00 00 00 00 00 36 00x11"), 5, "A[n-12]='6'"},
        {Atr("3B 00 00 00 00 00 34 00x11"), 4, "A[n-12]='4'"},
        {Atr("3B 00 00 00 60 00x13"), 18, "(A[4]&F0)=60"},
        {Atr("3B 00x10 \"MI\" 00x5"), 19, "A[11..12]=MI"},
        {Atr("3B 00x11 32 00x5"), 17, "A[12]='2'"},
        {Atr("3B 00x8 4D 69 00x7"), 24, "A[9..10]=Mi"},
        {Atr("3B 00x17"), 11, "18 bytes default GalactIC"},
        {Atr("3B 00x15"), 11, "16 bytes default GalactIC"},
        {Atr("3B 00x19"), 11, "20 bytes default GalactIC"},
        {Atr("3B 00x13 \"MioCOS\" 00x1"), 11, "21 bytes never reach any-length"},
        {Atr("3B 00x6 5B 00x11"), 13, "A[7]=5B"},
        {Atr("3B 00x6 6B 00x11"), 13, "A[7]=6B"},
        {Atr("3B 00x6 5D 00x11"), 12, "A[7]=5D"},
        {Atr("3B 00x6 11 00x11"), 14, "A[7]=11"},
        {Atr("3B 00x5 20 43 00x11"), 6, "(A[6]&F0)=20 A[7]='C'"},
        {Atr("3B 00x18"), 0, "19 bytes, no rule"},
        {Atr("3B 00x7 10 44 00x12"), 26, "A[8]=10 A[9]=44"},
        {Atr("3B 00x21"), 0, "22 bytes, no rule"},
        {Atr("3B 00x9 53 00x13"), 16, "A[10]='S'"},
        {Atr("3B 00x9 50 00x13"), 12, "A[10]='P'"},
        {Atr("3B 00x6 65 00x14 32 00"), 22, "A[7]=65 A[22]='2'"},
        {Atr("3B 00x6 65 00x16"), 20, "A[7]=65"},
        {Atr("3B 00x6 45 00x16"), 25, "A[7]=45"},
        {Atr("3B 00x23"), 0, "24 bytes, no rule"},
        {Atr("3B 00 00 00 D2 76 00 00 28 FF 05 00 00 00"), 19, "byte sequence"},
        {Atr("3B 00 \"MioCOS\" 00x22"), 24, "MioCOS"},
        {Atr("3B 00 \"Eec\" 00x10"), 25, "Eec"},
        {Atr("3B 00 \"MioCOS Eec\" 00x20"), 24, "MioCOS before Eec"},
        {Atr("3B 00x29"), 0, "30 bytes, nothing"},
        {Atr("3B 00 00 00 00"), 0, "5 bytes"},
        {"", 0, "no ATR"},
    };
    for (const auto& row : table) EXPECT_EQ(TypeOf(row.atr), row.type) << row.rule << ": " << row.atr;
}

TEST_F(Identification, TracesAndDriverIdentity)
{
    // No file: the built-in rules decide, and the missing file is traced with its path.
    ScriptedReader reader({}, "3B E2 00 00 40 20 49 06");
    Identified id = Identify(reader);
    ASSERT_NE(id.card, nullptr);
    EXPECT_EQ(id.card->GetCardType(), 7u);
    EXPECT_NE(id.trace.find("ATR: 3BE2000040204906 (8)\n"), std::string::npos) << id.trace;
    EXPECT_NE(id.trace.find("ATR file not present: '" + defFile + "'\n"), std::string::npos) << id.trace;
    EXPECT_NE(id.trace.find("Card: Schlumberger Cryptoflex\n"), std::string::npos) << id.trace;
    EXPECT_EQ(id.card->Atr().Length(), 8u);

    ScriptedReader generic({}, "3B 95 13 81 01 80 73 FF 01 00 0B");
    id = Identify(generic);
    ASSERT_NE(id.card, nullptr);
    EXPECT_NE(id.trace.find("Unknown card, assuming ISO 7816\n"), std::string::npos) << id.trace;
    // No rule fits this ATR, yet the caller gets a driver and not a null pointer: a plain ISO one
    // with class A0.
    auto* iso = dynamic_cast<CCardISO*>(id.card.get());
    ASSERT_NE(iso, nullptr);
    EXPECT_EQ(iso->ClassByte(), 0xA0);

    ScriptedReader dead;
    // When the connection itself fails, no driver is made and the result is null.
    // CKR_TOKEN_NOT_PRESENT is E0 in hex, traced in decimal as 224.
    dead.SetOpenResult(CKR_TOKEN_NOT_PRESENT);
    id = Identify(dead);
    EXPECT_EQ(id.card, nullptr);
    EXPECT_NE(id.trace.find("CCard::IdentifyNewCard() Failed to open target card, rv=224\n"), std::string::npos)
        << id.trace;
}

TEST_F(Identification, EveryTypeCreatesItsDriver)
{
    // cls is -1 where the driver is not a CCardISO. The version has the major number in its low
    // byte and the minor one in its high byte: 3.1 is 0x0103, and 4.4.1 is 0x2904, where 0x29 is
    // 41. The type numbers are those that BuiltInRules expects.
    const struct { const char* key; uint32_t type; int cls; const char* manufacturer; const char* model;
                   uint16_t version; const char* line; } table[] = {
        {"Philips DX", 1, 0xA0, "Philips", "DX", 0x0B, "Card: Philips DX\n"},
        {"Setec SetCos 3.1", 3, 0xA0, "Setec", "SetCos", 0x0103, "Card: Setec SetCos 3.1\n"},
        {"Setec SetCos 3.4", 4, 0xA0, "Setec", "SetCos", 0x0403, "Card: Setec SetCos 3.4\n"},
        {"Setec SetCos 3.6", 5, 0xA0, "Setec", "SetCos", 0x0603, "Card: Setec SetCos 3.6\n"},
        {"Setec SetCos 4.3", 6, 0x80, "Setec", "SetCos", 0x0304, "Card: Setec SetCos 4.3\n"},
        {"Schlumberger Cryptoflex", 7, 0xC0, "Schlumberger", "Cryptoflex", 0x0001, "Card: Schlumberger Cryptoflex\n"},
        {"Gemplus GPK4000", 8, 0xA0, "Gemplus", "GPK4000-SD", 0x0001, "Card: Gemplus GPK4000-SD\n"},
        {"Gemplus GPK8000", 9, 0x00, "Gemplus", "GPK8000-F", 0x0001, "Card: Gemplus GPK8000-F\n"},
        {"Gemplus GPK16000", 10, 0x00, "Gemplus", "GPK16000", 0x0001, "Card: Gemplus GPK16000\n"},
        {"DeLaRue GalactIC", 11, 0x00, "De La Rue", "GalactIC", 0x0001, "Card: DeLaRue GalactIC\n"},
        {"TCOS", 12, 0x00, "Deutsche Telekom AG", "TCOS", 0x0002, "Card: TCOS v2.0\n"},
        {"SDS", 13, 0x00, "SDS", "EID", 0, "Card: SDS EID\n"},
        {"Windows", 14, -1, "Microsoft", "Windows Card", 0, "Card: Windows Card\n"},
        {"Bull TBC80", 15, 0xBC, "Bull", "TBC80", 0, "Card: Bull TBC80\n"},
        {"Sicrypt", 16, 0x00, "Infineon", "Sicrypt", 0, "Card: Infineon Sicrypt\n"},
        {"Starcos SPK", 17, 0x00, "G&D", "Starcos ", 0x0302, "Card: G&D Starcos\n"},
        {"SIM", 18, 0xA0, "<Unknown>", "GSM 11.11", 0, "Card: SIM\n"},
        {"Orga Micardo 2.1", 19, 0x00, "Orga", "Micardo", 0x0102, "Card: Orga Micardo 2.1\n"},
        {"Starcos ELU11", 20, 0x00, "G&D", "Starcos ELU", 0x0101, "Card: G&D Starcos ELU 1.1\n"},
        {"Siemens CardOS/M4.00", 21, 0x00, "Siemens", "CardOS/M4", 0, "Card: Siemens CardOS/M4\n"},
        {"Starcos ELU12", 22, 0x00, "G&D", "Starcos ELU", 0x0201, "Card: G&D Starcos ELU 1.2\n"},
        {"Siemens CardOS/M4.01", 23, 0x00, "Siemens", "CardOS/M4", 0x0100, "Card: Siemens CardOS/M4.01\n"},
        {"Miotec MioCOS 1.1", 24, 0x80, "Miotec", "MioCOS", 0x0101, "Card: Miotec MioCOS 1.1\n"},
        {"Seccos", 25, 0x00, "G&D", "SecCos", 0, "Card: G&D SecCos\n"},
        {"Setec SetCos 4.4.1", 26, 0x00, "Setec", "Setcos", 0x2904, "Card: Setec 4.4.1\n"},
    };
    // Ten bytes with 0B at index 9. The Philips DX row expects that byte as its version, and the
    // DX Plus card at the end has 0D in the same place.
    const std::string atr = "3B 00 00 00 00 00 00 00 00 0B";
    for (const auto& row : table) {
        // Replaces the file for each row, so that one entry names the driver and no Last line from
        // the row before remains.
        WriteFile(defFile, std::string("[ATR]\r\n") + row.key + "=3B00000000000000000B\r\n");
        ScriptedReader reader({}, atr);
        Identified id = Identify(reader);
        ASSERT_NE(id.card, nullptr) << row.key;
        EXPECT_EQ(id.card->GetCardType(), row.type) << row.key;
        EXPECT_NE(id.trace.find(row.line), std::string::npos) << row.key << "\n" << id.trace;
        EXPECT_STREQ(id.card->ManufacturerText(), row.manufacturer) << row.key;
        EXPECT_STREQ(id.card->ModelText(), row.model) << row.key;
        // Starts at a value that no row expects, so a driver that leaves the version unset shows
        // up even where 0 is right.
        uint16_t version = 0xFFFF;
        id.card->GetVersion(&version);
        EXPECT_EQ(version, row.version) << row.key;
        auto* iso = dynamic_cast<CCardISO*>(id.card.get());
        if (row.cls < 0) {
            EXPECT_EQ(iso, nullptr) << row.key;
        } else {
            ASSERT_NE(iso, nullptr) << row.key;
            EXPECT_EQ(iso->ClassByte(), row.cls) << row.key;
        }
    }
    // Philips DX Plus is reached only through the built-in rules.
    ScriptedReader plus({}, "3B FA 00 00 00 00 00 00 C6 0D 00 00 00 00 00 00 00");
    // With the file gone the built-in rules decide, and C6 at index 8 selects the Plus model. A
    // file entry could not name it: keys are compared over the shorter length, so Philips DX Plus
    // is taken for Philips DX.
    fs::remove(defFile);
    std::unique_ptr<CCard> card(CCard::IdentifyNewCard(&plus));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->GetCardType(), 2u);
    EXPECT_STREQ(card->ModelText(), "DX Plus");
    uint16_t version = 0;
    card->GetVersion(&version);
    EXPECT_EQ(version, 0x0D);
}

// Each driver's read and write chunks: its own limits, the reader's limit when
// that is lower, and under T=1 the Starcos cards' smaller limit.
TEST_F(Identification, ChunkLimitsOfEveryDriver)
{
    // The numbers are pairs of read and write limits: for a reader limit of 255, for one of 240,
    // and for 255 under T=1. A driver limit changes only where the reader's is lower: Cryptoflex
    // reads drop from 255 to 240 while its writes stay at 192. The Starcos rows fall from 192 to
    // 112 under T=1.
    const struct { const char* key; int read, write, read240, write240, readT1, writeT1; } table[] = {
        {"Philips DX", 64, 64, 64, 64, 64, 64},
        {"Setec SetCos 3.1", 255, 255, 240, 240, 255, 255},
        {"Setec SetCos 4.3", 255, 255, 240, 240, 255, 255},
        {"Schlumberger Cryptoflex", 255, 192, 240, 192, 255, 192},
        {"Gemplus GPK4000", 255, 64, 240, 64, 255, 64},
        {"Gemplus GPK16000", 255, 64, 240, 64, 255, 64},
        {"DeLaRue GalactIC", 255, 192, 240, 192, 255, 192},
        {"TCOS", 134, 134, 134, 134, 134, 134},
        {"SDS", 255, 192, 240, 192, 255, 192},
        {"Windows", 240, 240, 240, 240, 240, 240},
        {"Bull TBC80", 252, 128, 240, 128, 252, 128},
        {"Sicrypt", 255, 255, 240, 240, 255, 255},
        {"Starcos SPK", 192, 192, 192, 192, 112, 112},
        {"SIM", 255, 192, 240, 192, 255, 192},
        {"Starcos ELU11", 192, 192, 192, 192, 112, 112},
        {"Starcos ELU12", 192, 192, 192, 192, 112, 112},
        {"Siemens CardOS/M4.00", 192, 192, 192, 192, 192, 192},
        {"Siemens CardOS/M4.01", 192, 192, 192, 192, 192, 192},
        {"Miotec MioCOS 1.1", 192, 192, 192, 192, 192, 192},
        {"Seccos", 255, 255, 240, 240, 255, 255},
        {"Setec SetCos 4.4.1", 255, 192, 240, 192, 255, 192},
    };
    const std::string atr = "3B 00 00 00 00 00 00 00 00 0B";
    for (const auto& row : table) {
        WriteFile(defFile, std::string("[ATR]\r\n") + row.key + "=3B00000000000000000B\r\n");
        const struct { uint32_t maxRead, protocol; int read, write; } readers[] = {
            {255, 0, row.read, row.write}, {240, 0, row.read240, row.write240}, {255, 1, row.readT1, row.writeT1},
        };
        for (const auto& r : readers) {
            ScriptedReader reader({}, atr);
            // Limit and protocol are set before the identification, so that they are in place when
            // the driver is created.
            reader.SetMaxRead(r.maxRead);
            reader.SetProtocol(r.protocol);
            std::unique_ptr<CCard> card(CCard::IdentifyNewCard(&reader));
            ASSERT_NE(card, nullptr) << row.key;
            EXPECT_EQ(card->ReadChunk(), r.read) << row.key << " max " << r.maxRead << " T=" << r.protocol;
            EXPECT_EQ(card->WriteChunk(), r.write) << row.key << " max " << r.maxRead << " T=" << r.protocol;
        }
    }
}

TEST_F(Identification, DefinitionFileRules)
{
    // The ATR is compared as hex text and must have the same length as the entry; a character that
    // is not a hex digit fits anything. Card names are compared without regard to case, over the
    // shorter of the two lengths, so the key S fits several names and the first one tried gives 3.
    // The order in which the names are tried is therefore part of the result: Siemens CardOS/M4
    // gives 23, not 21.
    const struct { const char* file; const char* atr; uint32_t type; const char* why; } table[] = {
        {"[ATR]\r\nSetec SetCos 4.3=3BXXXXXXXX\r\n", "3B 01 02 03 04", 6, "wildcards"},
        {"[ATR]\r\nSetec SetCos 4.3=3B????????\r\n", "3B FF FF FF FF", 6, "any non-hex wildcard"},
        {"[ATR]\r\nSetec SetCos 4.3=3BXXXXXXXX\r\n", "3A 01 02 03 04", 0, "first byte differs"},
        {"[ATR]\r\nSetec SetCos 4.3=3BXXXXXXXXX\r\n", "3B 01 02 03 04", 0, "one character longer"},
        {"[ATR]\r\nSetec SetCos 4.3=3BXXXXXXX\r\n", "3B 01 02 03 04", 0, "one character shorter"},
        {"[ATR]\r\nSetec SetCos 4.3=3bab0c0d0e\r\n", "3B AB 0C 0D 0E", 6, "lower-case hex"},
        {"[ATR]\r\nSetec SetCos 4.3 = 3BAB0C0D0E   \r\n", "3B AB 0C 0D 0E", 6, "blanks around"},
        {"[ATR]\r\nSetec SetCos 4.3=3BAB0C0D0E ; my card\r\n", "3B AB 0C 0D 0E", 6, "comment"},
        {"[ATR]\r\n;Bull TBC80=3BAB0C0D0E\r\nSIM=3BAB0C0D0E\r\n", "3B AB 0C 0D 0E", 18, "comment line"},
        {"[ATR]\r\nPhilips DX Plus=3BAB0C0D0E\r\n", "3B AB 0C 0D 0E", 1, "shorter-length compare"},
        {"[ATR]\r\nSDS EID=3BAB0C0D0E\r\n", "3B AB 0C 0D 0E", 13, "SDS EID"},
        {"[ATR]\r\nS=3BAB0C0D0E\r\n", "3B AB 0C 0D 0E", 3, "a key S"},
        {"[ATR]\r\nsiemens cardos/m4.01=3BAB0C0D0E\r\n", "3B AB 0C 0D 0E", 23, "case"},
        {"[ATR]\r\nSiemens CardOS/M4=3BAB0C0D0E\r\n", "3B AB 0C 0D 0E", 23, "M4.01 compared before M4.00"},
        {"[ATR]\r\nStarcos=3BAB0C0D0E\r\n", "3B AB 0C 0D 0E", 17, "Starcos SPK first"},
        {"[ATR]\r\nUnknown Card=3BAB0C0D0E\r\nBull TBC80=3BAB0C0D0E\r\n", "3B AB 0C 0D 0E", 15, "unknown key passes on"},
        {"[ATR]\r\nLast=3BAB0C0D0E\r\n", "3B AB 0C 0D 0E", 0, "Last names no card"},
        {"[ATR]\r\nTCOS=3BXX\r\nSIM=3BAB0C0D0E\r\n", "3B AB 0C 0D 0E", 18, "file order"},
        {"[ATR]\r\nSIM=3BAB0C0D0E\r\nTCOS=3BAB0C0D0E\r\n", "3B AB 0C 0D 0E", 18, "first entry decides"},
        {"[Other]\r\nSIM=3BAB0C0D0E\r\n", "3B AB 0C 0D 0E", 0, "other section"},
        {"[ATR]\r\nSIM=3BAB0C0D0E\r\n", "3B E2 00 00 40 20 49 06", 7, "no entry: built-in rules"},
    };
    // Each row overwrites the file, so a Last line written for one row cannot influence the next.
    for (const auto& row : table) {
        WriteFile(defFile, row.file);
        EXPECT_EQ(TypeOf(row.atr), row.type) << row.why;
    }
    // The third argument counts characters of the hex text, not bytes.
    EXPECT_TRUE(MatchAtr("3BXX", "3B00", 4));
    EXPECT_TRUE(MatchAtr("3b", "3B", 2));
    // Wildcards work on either side: here the characters that are not hex are in the second
    // argument.
    EXPECT_TRUE(MatchAtr("3B", "ZZ", 2));
    EXPECT_FALSE(MatchAtr("3B", "3C", 2));
    // With no characters to compare nothing can differ, so the result is true.
    EXPECT_TRUE(MatchAtr("", "", 0));
}

TEST_F(Identification, LastIsWrittenBack)
{
    WriteFile(defFile, "[ATR]\r\nSIM=3BAB0C0D0E\r\n");
    // This ATR fits no entry and is recorded all the same, while the entry already in the file has
    // to survive the write-back.
    ScriptedReader reader({}, "3B 01 02");
    Identified id = Identify(reader);
    EXPECT_NE(id.trace.find("ATR file: '" + defFile + "'\n"), std::string::npos) << id.trace;
    std::string text = ReadFile(defFile);
    EXPECT_NE(text.find("SIM=3BAB0C0D0E\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Last=3B0102\r\n"), std::string::npos) << text;

    // The same card again leaves the file untouched.
    auto old = fs::last_write_time(defFile) - std::chrono::hours(1);
    // Set back by an hour, so that a rewrite would show even where file times are coarse.
    fs::last_write_time(defFile, old);
    ScriptedReader again({}, "3B 01 02");
    std::unique_ptr<CCard> card(CCard::IdentifyNewCard(&again));
    EXPECT_EQ(fs::last_write_time(defFile), old);

    // Another card replaces the entry.
    ScriptedReader other({}, "3B AB 0C 0D 0E");
    card.reset(CCard::IdentifyNewCard(&other));
    EXPECT_EQ(card->GetCardType(), 18u);
    text = ReadFile(defFile);
    EXPECT_NE(text.find("Last=3BAB0C0D0E\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("3B0102"), std::string::npos) << text;
    card.reset(); // before its reader goes
}

TEST_F(Identification, TwoThreadsLeaveAReadableFile)
{
    WriteFile(defFile, "[ATR]\r\nSIM=3BAB0C0D0E\r\nBull TBC80=3B0102030405060708090A\r\n");
    const char* atrs[2] = {"3B AB 0C 0D 0E", "3B 01 02 03 04 05 06 07 08 09 0A"};
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 2; ++t) {
        // t is captured by value because the loop changes it. The rest is captured by reference
        // and has to live until the join.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // In the same round the two threads take different ATRs, and a thread changes its
                // ATR from one round to the next. The Last entry therefore keeps changing while
                // the other thread may be reading the file.
                ScriptedReader reader({}, atrs[(t + i) % 2]);
                std::unique_ptr<CCard> card(CCard::IdentifyNewCard(&reader));
                uint32_t want = (t + i) % 2 == 0 ? 18u : 15u;
                // Failures are counted in an atomic and checked once after the join. The null test
                // comes first, so a missing card is counted and not used.
                if (!card || card->GetCardType() != want) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    std::string text = ReadFile(defFile);
    EXPECT_NE(text.find("SIM=3BAB0C0D0E\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Bull TBC80=3B0102030405060708090A\r\n"), std::string::npos) << text;
    // Which thread writes last is open, so either ATR is right, but its line has to be complete up
    // to the CR LF.
    bool lastOk = text.find("Last=3BAB0C0D0E\r\n") != std::string::npos ||
                  text.find("Last=3B0102030405060708090A\r\n") != std::string::npos;
    EXPECT_TRUE(lastOk) << text;
    // Searches on from just after the first Last, as a second one would mean that a line was added
    // instead of replaced. With no Last at all, npos + 1 wraps to 0 and this check passes; lastOk
    // covers that case.
    EXPECT_EQ(text.find("Last", text.find("Last") + 1), std::string::npos) << text;
}

} // namespace
