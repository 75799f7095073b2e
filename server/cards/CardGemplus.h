// The Gemplus GPK drivers: the family's commands (the ISO ones for now) under the
// identity of each card's row in CardTypes.cpp.
#pragma once

#include "server/cards/CardISO.h"

class CCardGemplus : public CCardISO {
public:
    CCardGemplus(CReader* reader, std::uint32_t cardType) : CCardISO(reader, cardType) {}
};

class CCardGPK4000 : public CCardGemplus {
public:
    explicit CCardGPK4000(CReader* reader) : CCardGemplus(reader, CardTypeGPK4000) {}
};

class CCardGPK8000 : public CCardGemplus {
public:
    explicit CCardGPK8000(CReader* reader) : CCardGemplus(reader, CardTypeGPK8000) {}
};

class CCardGPK16000 : public CCardGemplus {
public:
    explicit CCardGPK16000(CReader* reader) : CCardGemplus(reader, CardTypeGPK16000) {}
};
