// Driver classes of the Setec SetCos 4.4 cards.  For now they carry the cards' identity
// (type, class byte, manufacturer, model and version) over the behaviour of their base.
#pragma once

#include "server/cards/CardISO.h"

class CCardSetCos44 : public CCardISO {
public:
    CCardSetCos44(CReader* reader, uint32_t cardType);
};

class CCardSetCos441 : public CCardSetCos44 {
public:
    explicit CCardSetCos441(CReader* reader);
};
