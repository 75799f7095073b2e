// Driver classes of the Miotec MioCOS 1.1 cards.  For now they carry the cards' identity
// (type, class byte, manufacturer, model and version) over the behaviour of their base.
#pragma once

#include "server/cards/CardSetec.h"

class CCardMiotec : public CCardSetec {
public:
    explicit CCardMiotec(CReader* reader);
};
