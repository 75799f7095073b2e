// Driver classes of the Schlumberger Cryptoflex cards.  For now they carry the cards' identity
// (type, class byte, manufacturer, model and version) over the behaviour of their base.
#pragma once

#include "server/cards/CardISO.h"

class CCardSchlumberger : public CCardISO {
public:
    explicit CCardSchlumberger(CReader* reader);
};
