// Driver classes of the Siemens CardOS/M4 cards.  For now they carry the cards' identity
// (type, class byte, manufacturer, model and version) over the behaviour of their base.
#pragma once

#include "server/cards/CardISO.h"

class CCardSiemens : public CCardISO {
public:
    CCardSiemens(CReader* reader, uint32_t cardType = CardTypeSiemens);
};

class CCardSiemensM401 : public CCardSiemens {
public:
    explicit CCardSiemensM401(CReader* reader);
};
