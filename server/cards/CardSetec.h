// Driver classes of the Setec SetCos 3.1, 3.4, 3.6 and 4.3 cards.  For now they carry the cards' identity
// (type, class byte, manufacturer, model and version) over the behaviour of their base.
#pragma once

#include "server/cards/CardISO.h"

class CCardSetec : public CCardISO {
public:
    CCardSetec(CReader* reader, uint32_t cardType);
};

class CCardSetCos31 : public CCardSetec {
public:
    explicit CCardSetCos31(CReader* reader);
};

class CCardSetCos34 : public CCardSetec {
public:
    explicit CCardSetCos34(CReader* reader);
};

class CCardSetCos36 : public CCardSetec {
public:
    explicit CCardSetCos36(CReader* reader);
};

class CCardSetCos43 : public CCardSetec {
public:
    explicit CCardSetCos43(CReader* reader);
};
