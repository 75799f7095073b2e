// The Infineon Sicrypt driver: the ISO commands.  Its identity is its row in
// CardTypes.cpp.
#pragma once

#include "server/cards/CardISO.h"

class CCardSicrypt : public CCardISO {
public:
    explicit CCardSicrypt(CReader* reader) : CCardISO(reader, CardTypeSicrypt) {}
};
