// The Miotec MioCOS 1.1 driver: the Setec family's commands under its own row in
// CardTypes.cpp.
#pragma once

#include "server/cards/CardSetec.h"

class CCardMiotec : public CCardSetec {
public:
    explicit CCardMiotec(CReader* reader) : CCardSetec(reader, CardTypeMiotec) {}
};
