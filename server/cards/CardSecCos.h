// The G&D SecCos driver: the ISO commands.  Its identity is its row in
// CardTypes.cpp.
#pragma once

#include "server/cards/CardISO.h"

class CCardSecCos : public CCardISO {
public:
    explicit CCardSecCos(CReader* reader) : CCardISO(reader, CardTypeSecCos) {}
};
