// The Siemens CardOS/M4 drivers: the family's commands (the ISO ones for now)
// under the identity of each card's row in CardTypes.cpp.
#pragma once

#include "server/cards/CardISO.h"

class CCardSiemens : public CCardISO {
public:
    explicit CCardSiemens(CReader* reader, std::uint32_t cardType = CardTypeSiemens) : CCardISO(reader, cardType) {}
};

class CCardSiemensM401 : public CCardSiemens {
public:
    explicit CCardSiemensM401(CReader* reader) : CCardSiemens(reader, CardTypeSiemensM401) {}
};
