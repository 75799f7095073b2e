// The card types' rows: one row a card, in the order of the type codes.
#include "server/cards/CardType.h"

#include <cstdio>
#include <new>
#include <type_traits>

#include "server/cards/CardBull.h"
#include "server/cards/CardDeLaRue.h"
#include "server/cards/CardGSM.h"
#include "server/cards/CardGemplus.h"
#include "server/cards/CardISO.h"
#include "server/cards/CardMiotec.h"
#include "server/cards/CardOrga.h"
#include "server/cards/CardPhilips.h"
#include "server/cards/CardSDS.h"
#include "server/cards/CardSchlumberger.h"
#include "server/cards/CardSecCos.h"
#include "server/cards/CardSetCos44.h"
#include "server/cards/CardSetec.h"
#include "server/cards/CardSicrypt.h"
#include "server/cards/CardSiemens.h"
#include "server/cards/CardStarcos.h"
#include "server/cards/CardTCOS.h"
#include "server/cards/CardWindows.h"

namespace {

// The maker of a driver class: a driver that reads its ATR takes it.
template <class Driver>
CCard* Make(CReader* reader, const std::uint8_t* atr, std::uint32_t atrLen)
{
    // The choice is made at compile time and the branch not taken is discarded, so a driver needs
    // only one of the two constructors. CCardTCOS, for example, declares only the reader
    // constructor and gets the second form. A class that offers both is given the ATR. When
    // allocation fails the nothrow form yields null, which is the result CardMaker promises.
    if constexpr (std::is_constructible_v<Driver, CReader*, const std::uint8_t*, std::uint32_t>)
        return new (std::nothrow) Driver(reader, atr, atrLen);
    else
        return new (std::nothrow) Driver(reader);
}

// The columns: code, "smartcard.def" key, manufacturer, model, version {major,
// minor}, class byte, read, write and T=1 chunk limits, uses AID, version in the
// identification line, name in that line (null: manufacturer and model), maker.
constexpr CardTypeInfo kCardTypes[] = {
    {CardTypeISO, nullptr, nullptr, "ISO 7816", {0, 0}, 0xA0, 255, 192, 0, true, false, nullptr,
     Make<CCardISO>},
    {CardTypePhilipsDX, "Philips DX", "Philips", "DX", {0, 0}, 0xA0, 64, 64, 0, false, false, nullptr,
     Make<CCardPhilipsDX>},
    {CardTypePhilipsDXPlus, "Philips DX Plus", "Philips", "DX Plus", {0, 0}, 0xA0, 132, 132, 0, false, false,
     nullptr, Make<CCardPhilipsDXPlus>},
    {CardTypeSetCos31, "Setec SetCos 3.1", "Setec", "SetCos", {3, 1}, 0xA0, 255, 255, 0, true, true, nullptr,
     Make<CCardSetCos31>},
    {CardTypeSetCos34, "Setec SetCos 3.4", "Setec", "SetCos", {3, 4}, 0xA0, 255, 255, 0, true, true, nullptr,
     Make<CCardSetCos34>},
    {CardTypeSetCos36, "Setec SetCos 3.6", "Setec", "SetCos", {3, 6}, 0xA0, 255, 255, 0, true, true, nullptr,
     Make<CCardSetCos36>},
    {CardTypeSetCos43, "Setec SetCos 4.3", "Setec", "SetCos", {4, 3}, 0x80, 255, 255, 0, true, true, nullptr,
     Make<CCardSetCos43>},
    {CardTypeSchlumberger, "Schlumberger Cryptoflex", "Schlumberger", "Cryptoflex", {1, 0}, 0xC0, 255, 192, 0,
     false, false, nullptr, Make<CCardSchlumberger>},
    {CardTypeGPK4000, "Gemplus GPK4000", "Gemplus", "GPK4000-SD", {1, 0}, 0xA0, 255, 64, 0, true, false, nullptr,
     Make<CCardGPK4000>},
    {CardTypeGPK8000, "Gemplus GPK8000", "Gemplus", "GPK8000-F", {1, 0}, 0x00, 255, 64, 0, true, false, nullptr,
     Make<CCardGPK8000>},
    {CardTypeGPK16000, "Gemplus GPK16000", "Gemplus", "GPK16000", {1, 0}, 0x00, 255, 64, 0, true, false, nullptr,
     Make<CCardGPK16000>},
    {CardTypeDeLaRue, "DeLaRue GalactIC", "De La Rue", "GalactIC", {1, 0}, 0x00, 255, 192, 0, true, false,
     "DeLaRue GalactIC", Make<CCardDeLaRue>},
    {CardTypeTCOS, "TCOS", "Deutsche Telekom AG", "TCOS", {2, 0}, 0x00, 134, 134, 0, true, false, "TCOS v2.0",
     Make<CCardTCOS>},
    {CardTypeSDS, "SDS", "SDS", "EID", {0, 0}, 0x00, 255, 192, 0, true, false, nullptr, Make<CCardSDS>},
    {CardTypeWindows, "Windows", "Microsoft", "Windows Card", {0, 0}, 0x00, 240, 240, 0, true, false,
     "Windows Card", Make<CCardWindows>},
    {CardTypeBull, "Bull TBC80", "Bull", "TBC80", {0, 0}, 0xBC, 252, 128, 0, false, false, nullptr,
     Make<CCardBull>},
    {CardTypeSicrypt, "Sicrypt", "Infineon", "Sicrypt", {0, 0}, 0x00, 255, 255, 0, true, false, nullptr,
     Make<CCardSicrypt>},
    {CardTypeStarcos, "Starcos SPK", "G&D", "Starcos ", {2, 3}, 0x00, 192, 192, 112, true, false, "G&D Starcos",
     Make<CCardStarcos>},
    {CardTypeGSM, "SIM", nullptr, "GSM 11.11", {0, 0}, 0xA0, 255, 192, 0, false, false, "SIM", Make<CCardGSM>},
    {CardTypeOrga, "Orga Micardo 2.1", "Orga", "Micardo", {2, 1}, 0x00, 255, 192, 0, true, true, nullptr,
     Make<CCardOrga>},
    {CardTypeStarcosELU11, "Starcos ELU11", "G&D", "Starcos ELU", {1, 1}, 0x00, 192, 192, 112, true, true,
     nullptr, Make<CCardStarcosELU11>},
    {CardTypeSiemens, "Siemens CardOS/M4.00", "Siemens", "CardOS/M4", {0, 0}, 0x00, 192, 192, 0, true, false,
     nullptr, Make<CCardSiemens>},
    {CardTypeStarcosELU12, "Starcos ELU12", "G&D", "Starcos ELU", {1, 2}, 0x00, 192, 192, 112, true, true,
     nullptr, Make<CCardStarcosELU12>},
    {CardTypeSiemensM401, "Siemens CardOS/M4.01", "Siemens", "CardOS/M4", {0, 1}, 0x00, 192, 192, 0, true, false,
     "Siemens CardOS/M4.01", Make<CCardSiemensM401>},
    {CardTypeMiotec, "Miotec MioCOS 1.1", "Miotec", "MioCOS", {1, 1}, 0x80, 192, 192, 0, true, true, nullptr,
     Make<CCardMiotec>},
    {CardTypeSecCos, "Seccos", "G&D", "SecCos", {0, 0}, 0x00, 255, 255, 0, true, false, nullptr,
     Make<CCardSecCos>},
    {CardTypeSetCos441, "Setec SetCos 4.4.1", "Setec", "Setcos", {4, 41}, 0x00, 255, 192, 0, true, false,
     "Setec 4.4.1", Make<CCardSetCos441>},
};
// The array takes its size from its rows, so a type added to the enum without a row, or a row
// without a type, stops the build here. With CardTypeLast at 26 there must be 27 rows.
static_assert(sizeof(kCardTypes) / sizeof(kCardTypes[0]) == CardTypeLast + 1);

// Checks the invariant that lets GetCardTypeInfo index the table directly: the row at index i
// carries code i. The count alone would not notice two rows that had changed places.
constexpr bool RowsInCodeOrder()
{
    for (std::uint32_t i = 0; i <= CardTypeLast; ++i)
        if (kCardTypes[i].code != i) return false;
    return true;
}
// Evaluated by the compiler, so a misplaced row costs nothing at run time and cannot reach a
// running program. The TCOS row, code 12, has to be the thirteenth.
static_assert(RowsInCodeOrder(), "a card type's row stands at its code");

} // namespace

// The result refers to a constant table that lives as long as the program, so callers may keep the
// reference and must not free anything.
const CardTypeInfo& GetCardTypeInfo(std::uint32_t code)
{
    // The code is unsigned, so one upper bound is enough. Code 26 gives the last row, while 27
    // falls back to row 0, whose own code field is then 0 and not the code asked for.
    return code <= CardTypeLast ? kCardTypes[code] : kCardTypes[0];
}

// Builds the text from the row alone. The TCOS row gives "Card: TCOS v2.0" and the SetCos 3.1 row
// gives "Card: Setec SetCos 3.1", each with a newline at the end.
std::string IdentificationLine(const CardTypeInfo& info)
{
    // The generic row is recognised by its null key, not by its code, so a new row must have a key
    // or it will be announced as unknown.
    if (!info.key) return "Unknown card, assuming ISO 7816\n";
    std::string line = "Card: ";
    // A name replaces both manufacturer and model, for rows whose line differs from those columns:
    // the manufacturer "De La Rue" is announced as "DeLaRue GalactIC".
    if (info.name) {
        line += info.name;
    } else {
        // Appending a null pointer to a std::string is undefined, hence the substitute text for
        // each of the two columns.
        line += info.manufacturer ? info.manufacturer : "<Unknown>";
        line += ' ';
        line += info.model ? info.model : "<Unknown>";
    }
    // The version is added after either form of the name. SetCos 4.4.1 stores {4, 41}, which would
    // print as 4.41, so its row leaves this off and spells the version in its name.
    if (info.versionInName) {
        // The longest text, " 255.255", takes 8 characters and a terminator, so 16 bytes cannot be
        // too few.
        char version[16];
        std::snprintf(version, sizeof(version), " %u.%u", static_cast<unsigned>(info.osVersion[0]),
                      static_cast<unsigned>(info.osVersion[1]));
        line += version;
    }
    return line + "\n";
}
