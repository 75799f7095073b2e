// Driver classes of the GSM SIM cards.  For now they carry the cards' identity
// (type, class byte, manufacturer, model and version) over the behaviour of their base.
#pragma once

#include "server/cards/CardISO.h"

class CCardGSM : public CCardISO {
public:
    explicit CCardGSM(CReader* reader);
};
