// Driver classes of the G&D Starcos SPK 2.3 and ELU cards.  For now they carry the cards' identity
// (type, class byte, manufacturer, model and version) over the behaviour of their base.
#pragma once

#include "server/cards/CardISO.h"

class CCardStarcos : public CCardISO {
public:
    CCardStarcos(CReader* reader, uint32_t cardType = CardTypeStarcos);
};

class CCardStarcosELU11 : public CCardStarcos {
public:
    explicit CCardStarcosELU11(CReader* reader);
};

class CCardStarcosELU12 : public CCardStarcos {
public:
    explicit CCardStarcosELU12(CReader* reader);
};
