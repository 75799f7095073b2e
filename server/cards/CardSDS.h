// Driver classes of the SDS EID cards.  For now they carry the cards' identity
// (type, class byte, manufacturer, model and version) over the behaviour of their base.
#pragma once

#include "server/cards/CardISO.h"

class CCardSDS : public CCardISO {
public:
    explicit CCardSDS(CReader* reader);
};
