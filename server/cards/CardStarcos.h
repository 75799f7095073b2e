// The G&D Starcos SPK 2.3 and ELU drivers: the family's commands (the ISO ones
// for now) under the identity of each card's row in CardTypes.cpp.
#pragma once

#include "server/cards/CardISO.h"

class CCardStarcos : public CCardISO {
public:
    explicit CCardStarcos(CReader* reader, std::uint32_t cardType = CardTypeStarcos) : CCardISO(reader, cardType) {}
};

class CCardStarcosELU11 : public CCardStarcos {
public:
    explicit CCardStarcosELU11(CReader* reader) : CCardStarcos(reader, CardTypeStarcosELU11) {}
};

class CCardStarcosELU12 : public CCardStarcos {
public:
    explicit CCardStarcosELU12(CReader* reader) : CCardStarcos(reader, CardTypeStarcosELU12) {}
};
