// Driver classes of the De La Rue GalactIC cards.  For now they carry the cards' identity
// (type, class byte, manufacturer, model and version) over the behaviour of their base.
#pragma once

#include "server/cards/CardISO.h"

class CCardDeLaRue : public CCardISO {
public:
    explicit CCardDeLaRue(CReader* reader);
};
