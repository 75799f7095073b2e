// The TCOS 2.0 driver: the ISO commands.  Its identity is its row in
// CardTypes.cpp.
#pragma once

#include "server/cards/CardISO.h"

class CCardTCOS : public CCardISO {
public:
    explicit CCardTCOS(CReader* reader) : CCardISO(reader, CardTypeTCOS) {}
};
