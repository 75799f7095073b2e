// Driver classes of the G&D SecCos cards.  For now they carry the cards' identity
// (type, class byte, manufacturer, model and version) over the behaviour of their base.
#pragma once

#include "server/cards/CardISO.h"

class CCardSecCos : public CCardISO {
public:
    explicit CCardSecCos(CReader* reader);
};
