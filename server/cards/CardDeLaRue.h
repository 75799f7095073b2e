// The De La Rue GalactIC driver: the ISO commands; the second PIN starts with 5
// tries.  Its identity is its row in CardTypes.cpp.
#pragma once

#include "server/cards/CardISO.h"

class CCardDeLaRue : public CCardISO {
public:
    explicit CCardDeLaRue(CReader* reader) : CCardISO(reader, CardTypeDeLaRue) { m_pinTries[1] = 5; }
};
