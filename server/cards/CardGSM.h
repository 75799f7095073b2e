// The GSM SIM driver: the ISO commands.  Its identity is its row in CardTypes.cpp.
#pragma once

#include "server/cards/CardISO.h"

class CCardGSM : public CCardISO {
public:
    explicit CCardGSM(CReader* reader) : CCardISO(reader, CardTypeGSM) {}
};
