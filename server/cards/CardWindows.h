// The Windows Card driver: the card interface's defaults, outside the ISO family.
// Its identity is its row in CardTypes.cpp.
#pragma once

#include "server/cards/Card.h"

class CCardWindows : public CCard {
public:
    explicit CCardWindows(CReader* reader) : CCard(reader, GetCardTypeInfo(CardTypeWindows)) {}
};
