// Identification creates the driver class of each card type of the second
// group (MioCOS, Sicrypt, Philips DX, SecCos, GPK, Bull, Cryptoflex, Windows
// card, SDS) from a built-in ATR rule, with the class byte of its row; the
// Windows card's driver asks its byte-order question at construction.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "server/cards/CardBull.h"
#include "server/cards/CardGemplus.h"
#include "server/cards/CardMiotec.h"
#include "server/cards/CardPhilips.h"
#include "server/cards/CardSDS.h"
#include "server/cards/CardSchlumberger.h"
#include "server/cards/CardSecCos.h"
#include "server/cards/CardSicrypt.h"
#include "server/cards/CardWindows.h"
#include "tests/support/ScriptedReader.h"
#include "tests/support/TestSupport.h"

using cardtest::ScriptedReader;

namespace {

template <class Driver>
bool Is(CCard* card) { return dynamic_cast<Driver*>(card) != nullptr; }

std::string Zeros(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += " 00";
    return s;
}

TEST(DriverIdentification, CreatesEachDriverClass)
{
    std::string dir = suite::test::ScratchDir("drivers-identify");
    CCard::SetCardDefinitionFile((dir + "/smartcard.def").c_str());
    const struct {
        std::string atr;
        std::uint32_t type;
        std::function<bool(CCard*)> is;
        int classByte; // -1: not an ISO-family driver
    } table[] = {
        {"3B FA 00 00 00 00 00 00 C0" + Zeros(8), CardTypePhilipsDX, Is<CCardPhilipsDX>, 0xA0},
        {"3B FA 00 00 00 00 00 00 C6" + Zeros(8), CardTypePhilipsDXPlus, Is<CCardPhilipsDXPlus>, 0xA0},
        {"3B E2 00 00 40 20 49 06", CardTypeSchlumberger, Is<CCardSchlumberger>, 0xC0},
        {"3B 27 00 80 65 A2 04 01 01 37", CardTypeGPK4000, Is<CCardGPK4000>, 0xA0},
        {"3B A7 00 40 18 80 65 A2 08 01 01 52", CardTypeGPK8000, Is<CCardGPK8000>, 0x00},
        {"3B A7 00 40 18 80 65 A2 09 01 01 52", CardTypeGPK16000, Is<CCardGPK16000>, 0x00},
        {"3B" + Zeros(6) + " 5B" + Zeros(11), CardTypeSDS, Is<CCardSDS>, 0x00},
        {"3B" + Zeros(6) + " 11" + Zeros(11), CardTypeWindows, Is<CCardWindows>, -1},
        {"3B 10 00 00 11 22 33 44 66 77", CardTypeBull, Is<CCardBull>, 0xBC},
        {"3B" + Zeros(9) + " 53" + Zeros(13), CardTypeSicrypt, Is<CCardSicrypt>, 0x00},
        {"3B 00 4D 69 6F 43 4F 53" + Zeros(22), CardTypeMiotec, Is<CCardMiotec>, 0x80},
        {"3B" + Zeros(6) + " 45" + Zeros(16), CardTypeSecCos, Is<CCardSecCos>, 0x00},
    };
    for (const auto& row : table) {
        ScriptedReader reader({}, row.atr);
        std::unique_ptr<CCard> card(CCard::IdentifyNewCard(&reader));
        ASSERT_NE(card, nullptr) << row.atr;
        EXPECT_EQ(card->GetCardType(), row.type) << row.atr;
        EXPECT_TRUE(row.is(card.get())) << row.atr;
        auto* iso = dynamic_cast<CCardISO*>(card.get());
        if (row.classByte < 0) {
            EXPECT_EQ(iso, nullptr) << row.atr;
            // The byte-order probe, answered 6F 00 by the empty script: least significant first.
            ASSERT_EQ(reader.Sent().size(), 1u);
            EXPECT_EQ(cardtest::ToHex(reader.Sent()[0].data(), reader.Sent()[0].size()), "00 00 FF 00 06 02 6C 00 74 00 00");
            EXPECT_TRUE(static_cast<CCardWindows*>(card.get())->LeastSignificantFirst());
        } else {
            ASSERT_NE(iso, nullptr) << row.atr;
            EXPECT_EQ(iso->ClassByte(), row.classByte) << row.atr;
            EXPECT_EQ(reader.CommandsSeen(), 0u) << row.atr;
        }
    }
    CCard::SetCardDefinitionFile(nullptr);
}

} // namespace
