// The Schlumberger Cryptoflex driver: the ISO commands.  Its identity is its row
// in CardTypes.cpp.
#pragma once

#include "server/cards/CardISO.h"

class CCardSchlumberger : public CCardISO {
public:
    explicit CCardSchlumberger(CReader* reader) : CCardISO(reader, CardTypeSchlumberger) {}
};
