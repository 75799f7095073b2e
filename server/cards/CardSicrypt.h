// Driver classes of the Infineon Sicrypt cards.  For now they carry the cards' identity
// (type, class byte, manufacturer, model and version) over the behaviour of their base.
#pragma once

#include "server/cards/CardISO.h"

class CCardSicrypt : public CCardISO {
public:
    explicit CCardSicrypt(CReader* reader);
};
