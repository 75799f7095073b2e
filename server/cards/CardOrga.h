// The Orga Micardo 2.1 driver: the ISO commands.  Its identity is its row in
// CardTypes.cpp.
#pragma once

#include "server/cards/CardISO.h"

class CCardOrga : public CCardISO {
public:
    explicit CCardOrga(CReader* reader) : CCardISO(reader, CardTypeOrga) {}
};
