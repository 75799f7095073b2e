// Driver classes of the TCOS 2.0 cards.  For now they carry the cards' identity
// (type, class byte, manufacturer, model and version) over the behaviour of their base.
#pragma once

#include "server/cards/CardISO.h"

class CCardTCOS : public CCardISO {
public:
    explicit CCardTCOS(CReader* reader);
};
