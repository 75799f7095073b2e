// Driver classes of the Orga Micardo 2.1 cards.  For now they carry the cards' identity
// (type, class byte, manufacturer, model and version) over the behaviour of their base.
#pragma once

#include "server/cards/CardISO.h"

class CCardOrga : public CCardISO {
public:
    explicit CCardOrga(CReader* reader);
};
