// Driver classes of the Windows Card cards.  For now they carry the cards' identity
// (type, class byte, manufacturer, model and version) over the behaviour of their base.
#pragma once

#include "server/cards/Card.h"

class CCardWindows : public CCard {
public:
    explicit CCardWindows(CReader* reader);
};
