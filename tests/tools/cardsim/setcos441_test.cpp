// The simulated card's SetCOS 4.4.1 personality by its APDUs: files made from
// FCP templates with both forms of security attributes, key files whose key is
// made on the card and never read out, the key chosen by MSE, the write log,
// and the state written back into the image file for the card's next run.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimCard.h"

namespace {

using cardsim::Bytes;

Bytes H(const std::string& hex)
{
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Sw(const Bytes& r)
{
    char s[8];
    std::snprintf(s, sizeof s, "%02X%02X", r[r.size() - 2], r[r.size() - 1]);
    return s;
}

Bytes Tail(const Bytes& b, std::size_t n) { return Bytes(b.end() - static_cast<std::ptrdiff_t>(std::min(n, b.size())), b.end()); }

std::string Text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SetCos441Personality, FilesKeysLogAndKeptState)
{
    const std::string dir = suite::test::ScratchDir("setcos441-personality");
    const std::string image = dir + "/card.card", log = dir + "/writes.log";
    std::remove(log.c_str());
    std::ofstream(image, std::ios::trunc) << "personality setcos441\nkeep\nwritelog " << log
                                          << "\natr 3B9F94801FC30068104405014649534531C807900018\n"
                                             "df 3F00/5015\npin 1 value=31323334 tries=3\n";
    {
        cardsim::SimCard card;
        std::string error;
        ASSERT_TRUE(card.LoadFile(image, error)) << error;
        card.Reset();
        EXPECT_EQ(Sw(card.Process(H("00 A4 00 00 02 50 15"))), "9000");
        // The driver's rule form (read always, update under PIN 1) and the
        // six-byte form (read always, update PIN 1).
        EXPECT_EQ(Sw(card.Process(H("00 E0 00 00 17 6F 15 81 02 00 10 82 01 01 83 02 44 01 86 05 01 01 02 06 01"
                                    " 8A 01 01"))),
                  "9000");
        // Until ACTIVATE FILE the file is in its creation state (LCS 01) and
        // takes writes whatever its rules; then it is operational (05) and
        // its update rule holds.  The FCP gives the rules it was made with.
        EXPECT_EQ(H("6F 15 81 02 00 10 82 01 01 83 02 44 01 86 05 01 01 02 06 01 8A 01 01 90 00"),
                  card.Process(H("00 A4 00 00 02 44 01")));
        EXPECT_EQ(Sw(card.Process(H("00 D6 00 00 02 AA BB"))), "9000");
        EXPECT_EQ(Sw(card.Process(H("00 44 00 00"))), "9000");
        EXPECT_EQ(H("8A 01 05 90 00"), Tail(card.Process(H("00 A4 00 00 02 44 01")), 5));
        EXPECT_EQ(Sw(card.Process(H("00 D6 00 00 02 AA BB"))), "6982");
        EXPECT_EQ(Sw(card.Process(H("00 A4 00 00 02 50 15"))), "9000");
        EXPECT_EQ(Sw(card.Process(H("00 E0 00 00 18 6F 16 81 02 00 10 82 01 01 83 02 44 02 86 06 00 01 01 01 01 01"
                                    " 8A 01 01"))),
                  "9000");
        EXPECT_EQ(Sw(card.Process(H("00 20 00 01 04 31 32 33 34"))), "9000");
        EXPECT_EQ(Sw(card.Process(H("00 D6 00 00 02 CC DD"))), "9000");
        EXPECT_EQ(Sw(card.Process(H("00 44 00 00"))), "9000");
        // A key file; its key generated on the card.
        EXPECT_EQ(Sw(card.Process(H("00 A4 00 00 02 50 15"))), "9000");
        EXPECT_EQ(Sw(card.Process(H("00 E0 00 00 20 6F 1E 81 02 01 FD 82 01 11 83 02 4B 01 86 0E 01 41 85 31 2A 9E 9A"
                                    " 01 85 31 2A 80 86 01 8A 01 01"))),
                  "9000");
        EXPECT_EQ(Sw(card.Process(H("00 A4 00 00 02 50 15"))), "9000");
        EXPECT_EQ(Sw(card.Process(H("00 DA 01 03 18 01 C2 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 4B 01"
                                    " 00 00 00"))),
                  "9000");
        EXPECT_EQ(Sw(card.Process(H("00 46 00 00 09 92 00 02 00 00 18 01 00 01"))), "9000");
        EXPECT_EQ(Sw(card.Process(H("00 CA 01 01 FF"))), "6C42");
        const Bytes modulus = card.Process(H("00 CA 01 01 42"));
        ASSERT_EQ(modulus.size(), 0x42u + 2);
        EXPECT_EQ(H("02 00"), Bytes(modulus.begin(), modulus.begin() + 2));  // its length in bits
        EXPECT_EQ(Sw(card.Process(H("00 A4 00 00 02 4B 01"))), "9000");
        EXPECT_EQ(Sw(card.Process(H("00 B0 00 00 10"))), "6982");  // never read out
        EXPECT_EQ(Sw(card.Process(H("00 22 41 B6 07 80 01 00 81 02 4B 01"))), "9000");
    }
    const std::string writes = Text(log);
    EXPECT_NE(writes.find("create 3F00/5015/4401 ef\nupdate 3F00/5015/4401 @0 2\nactivate 3F00/5015/4401\n"
                          "create 3F00/5015/4402 ef\nupdate 3F00/5015/4402 @0 2\nactivate 3F00/5015/4402\n"
                          "create 3F00/5015/4B01 key\ngenerate 3F00/5015/4B01 512\n"),
              std::string::npos)
        << writes;
    // The next run of the card starts from what this one wrote.
    cardsim::SimCard again;
    std::string error;
    ASSERT_TRUE(again.LoadFile(image, error)) << error << Text(image);
    ASSERT_EQ(again.Keys().size(), 1u);
    EXPECT_EQ(again.Keys()[0].n.size(), 64u);
    again.Reset();
    EXPECT_EQ(Sw(again.Process(H("00 A4 00 00 02 50 15"))), "9000");
    const Bytes file = again.Process(H("00 A4 00 00 02 44 02"));
    EXPECT_EQ(Sw(file), "9000");
    const Bytes data = again.Process(H("00 B0 00 00 02"));
    EXPECT_EQ(H("CC DD 90 00"), data);
    EXPECT_EQ(Sw(again.Process(H("00 D6 00 00 02 AA BB"))), "6982");  // the update rule came back too
}

// The commands OpenSC's setcos driver sends when it personalises a blank card:
// the PIN file made in its creation state takes the SO PIN object without a
// PIN, is activated, and then guards further PIN objects with its update rule
// (SO PIN); a PIN object verifies, counts its tries and unblocks with its own
// code; GENERATE without PUT DATA makes the key of the selected key file.
TEST(SetCos441Personality, PinObjectsAndGenerationAsOpenSCSendsThem)
{
    cardsim::SimCard card;
    std::string error;
    ASSERT_TRUE(card.LoadText("personality setcos441\natr 3B9F94801FC30068114405014649534531C807900018\n", error))
        << error;
    card.Reset();
    const struct {
        const char* apdu;
        const char* sw;
    } steps[] = {
        // PIN file 0080 (records of 28 bytes, update under PIN 1), LCS 01.
        {"00 E0 00 00 19 6F 17 81 02 00 70 82 05 0A 41 00 1C 04 83 02 00 80 86 03 02 06 01 8A 01 01", "9000"},
        {"00 DA 01 01 18 01 38 37 36 35 34 33 32 31 31 32 33 34 35 36 37 38 02 02 F4 00 00 00 00", "9000"},
        {"00 44 00 00", "9000"},
        // Operational now: the user PIN object needs the SO PIN.
        {"00 DA 01 01 18 02 31 32 33 34 00 00 00 00 31 32 33 34 35 36 37 38 03 03 F5 00 00 00 00", "6982"},
        {"00 20 00 01 08 38 37 36 35 34 33 32 31", "9000"},
        {"00 DA 01 01 18 02 31 32 33 34 00 00 00 00 31 32 33 34 35 36 37 38 03 03 F5 00 00 00 00", "9000"},
        {"00 DA 01 01 05 02 31 32 33 34", "6700"},
        {"00 20 00 02 08 39 39 39 39 00 00 00 00", "63C2"},
        {"00 20 00 02 08 31 32 33 34 00 00 00 00", "9000"},
        // Unblocking: a wrong code counts down, the right one sets a new PIN.
        {"00 2C 00 02 10 39 39 39 39 39 39 39 39 35 35 35 35 00 00 00 00", "63C2"},
        {"00 2C 00 02 10 31 32 33 34 35 36 37 38 35 35 35 35 00 00 00 00", "9000"},
        {"00 20 00 02 08 35 35 35 35 00 00 00 00", "9000"},
        // A key file made operational at once (8A 01 07), its key generated
        // with the file selected, used under PIN 2 (rule 83 01 2A 02).
        {"00 A4 00 00 02 3F 00", "9000"},
        {"00 E0 00 00 1B 6F 19 81 02 02 00 82 01 11 83 02 51 00 86 09 01 01 02 46 01 83 01 2A 02 8A 01 07", "9000"},
        {"00 46 00 00 09 92 00 02 00 00 18 01 00 01", "9000"},
        {"00 CA 01 01 42", "9000"},
        {"00 22 41 B6 07 80 01 00 81 02 51 00", "9000"},
    };
    for (const auto& step : steps)
        EXPECT_EQ(Sw(card.Process(H(step.apdu))), step.sw) << step.apdu;
    // The signature needs PIN 2 verified in this security state.
    // A PKCS #1 type 1 block of the 512-bit modulus.
    const Bytes pso = H("00 2A 9E 9A 40 00 01" + std::string(2 * 58, 'F') + "00 AA BB CC 40");
    EXPECT_EQ(Sw(card.Process(pso)), "9000");
    card.Reset();
    EXPECT_EQ(Sw(card.Process(H("00 22 41 B6 07 80 01 00 81 02 51 00"))), "9000");
    EXPECT_EQ(Sw(card.Process(pso)), "6982");
}

} // namespace
