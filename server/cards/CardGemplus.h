// Driver classes of the Gemplus GPK cards.  For now they carry the cards' identity
// (type, class byte, manufacturer, model and version) over the behaviour of their base.
#pragma once

#include "server/cards/CardISO.h"

class CCardGemplus : public CCardISO {
public:
    CCardGemplus(CReader* reader, uint32_t cardType);
};

class CCardGPK4000 : public CCardGemplus {
public:
    explicit CCardGPK4000(CReader* reader);
};

class CCardGPK8000 : public CCardGemplus {
public:
    explicit CCardGPK8000(CReader* reader);
};

class CCardGPK16000 : public CCardGemplus {
public:
    explicit CCardGPK16000(CReader* reader);
};
