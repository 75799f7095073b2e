// The Setec SetCos 4.4 drivers: the family's commands (the ISO ones for now)
// under the identity of each card's row in CardTypes.cpp.
#pragma once

#include "server/cards/CardISO.h"

class CCardSetCos44 : public CCardISO {
public:
    CCardSetCos44(CReader* reader, std::uint32_t cardType) : CCardISO(reader, cardType) {}
};

class CCardSetCos441 : public CCardSetCos44 {
public:
    explicit CCardSetCos441(CReader* reader) : CCardSetCos44(reader, CardTypeSetCos441) {}
};
