// Driver classes of the Bull TBC80 cards.  For now they carry the cards' identity
// (type, class byte, manufacturer, model and version) over the behaviour of their base.
#pragma once

#include "server/cards/CardISO.h"

class CCardBull : public CCardISO {
public:
    explicit CCardBull(CReader* reader);
};
