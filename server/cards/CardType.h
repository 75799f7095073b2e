// Card types chosen by card identification, and the one row of identity that each
// type has: the key text that names it in "smartcard.def", what the driver
// reports of the card, the class byte and chunk limits of its commands, and the
// function that creates its driver.  Adding a card is one row here (in
// CardTypes.cpp) plus a driver file that holds what the card does differently.
#pragma once

#include <cstdint>
#include <string>

class CCard;
class CReader;

enum CardType : std::uint32_t {
    CardTypeISO = 0,
    CardTypePhilipsDX = 1,
    CardTypePhilipsDXPlus = 2,
    CardTypeSetCos31 = 3,
    CardTypeSetCos34 = 4,
    CardTypeSetCos36 = 5,
    CardTypeSetCos43 = 6,
    CardTypeSchlumberger = 7,
    CardTypeGPK4000 = 8,
    CardTypeGPK8000 = 9,
    CardTypeGPK16000 = 10,
    CardTypeDeLaRue = 11,
    CardTypeTCOS = 12,
    CardTypeSDS = 13,
    CardTypeWindows = 14,
    CardTypeBull = 15,
    CardTypeSicrypt = 16,
    CardTypeStarcos = 17,
    CardTypeGSM = 18,
    CardTypeOrga = 19,
    CardTypeStarcosELU11 = 20,
    CardTypeSiemens = 21,
    CardTypeStarcosELU12 = 22,
    CardTypeSiemensM401 = 23,
    CardTypeMiotec = 24,
    CardTypeSecCos = 25,
    CardTypeSetCos441 = 26,
    CardTypeLast = 26
};

// Creates the driver of a card (null when memory runs out); the caller owns it.
using CardMaker = CCard* (*)(CReader* reader, const std::uint8_t* atr, std::uint32_t atrLen);

struct CardTypeInfo {
    std::uint32_t code;
    const char* key;            // key text in "smartcard.def" (null for the generic card)
    const char* manufacturer;   // null: "<Unknown>"
    const char* model;          // null: "<Unknown>"
    std::uint8_t osVersion[2];  // major, minor
    std::uint8_t classByte;     // CLA of the ISO commands (unused by drivers outside the ISO family)
    // The most bytes of one READ BINARY and of one UPDATE BINARY; the reader's own
    // limit may make them smaller.
    std::uint8_t readLimit;
    std::uint8_t writeLimit;
    std::uint8_t t1Limit;       // both limits when the reader speaks T=1 (0: the same as under T=0)
    bool usesAid;               // whether the card's applications are selected by AID
    bool versionInName;         // the identification line ends with "<major>.<minor>"
    const char* name;           // the card in the identification line when not "<manufacturer> <model>"
    CardMaker make;
};

// The row of a type code (the generic row for an unknown code).
const CardTypeInfo& GetCardTypeInfo(std::uint32_t code);

// The line that identification writes when it creates the driver of the row:
// "Card: <name>\n", or the generic card's own line.
std::string IdentificationLine(const CardTypeInfo& info);
