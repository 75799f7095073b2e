// Card types chosen by card identification, with the key text that names each in
// "smartcard.def" and the line that identification writes when it creates the driver.
#pragma once

#include <cstdint>

enum CardType : uint32_t {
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

struct CardTypeInfo {
    uint32_t code;
    const char* key;    // key text in "smartcard.def" (null for the generic card)
    const char* line;   // identification line
};

// The entry of a type code (the generic entry for an unknown code).
const CardTypeInfo& GetCardTypeInfo(uint32_t code);
