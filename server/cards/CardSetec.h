// The Setec SetCos 3.1, 3.4, 3.6 and 4.3 drivers: the family's commands (the ISO
// ones for now) under the identity of each card's row in CardTypes.cpp.
#pragma once

#include "server/cards/CardISO.h"

class CCardSetec : public CCardISO {
public:
    CCardSetec(CReader* reader, std::uint32_t cardType) : CCardISO(reader, cardType) {}
};

class CCardSetCos31 : public CCardSetec {
public:
    explicit CCardSetCos31(CReader* reader) : CCardSetec(reader, CardTypeSetCos31) {}
};

class CCardSetCos34 : public CCardSetec {
public:
    explicit CCardSetCos34(CReader* reader) : CCardSetec(reader, CardTypeSetCos34) {}
};

class CCardSetCos36 : public CCardSetec {
public:
    explicit CCardSetCos36(CReader* reader) : CCardSetec(reader, CardTypeSetCos36) {}
};

class CCardSetCos43 : public CCardSetec {
public:
    explicit CCardSetCos43(CReader* reader) : CCardSetec(reader, CardTypeSetCos43) {}
};
