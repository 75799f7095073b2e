// The Bull TBC80 driver: the ISO commands, with P3 sent even when a command has
// neither data nor an answer.  Its identity is its row in CardTypes.cpp.
#pragma once

#include "server/cards/CardISO.h"

class CCardBull : public CCardISO {
public:
    explicit CCardBull(CReader* reader) : CCardISO(reader, CardTypeBull) { m_alwaysSendP3 = 1; }
};
