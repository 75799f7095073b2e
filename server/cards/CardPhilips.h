// Driver classes of the Philips DX and DX Plus cards.  For now they carry the cards' identity
// (type, class byte, manufacturer, model and version) over the behaviour of their base.
#pragma once

#include "server/cards/CardISO.h"

class CCardPhilips : public CCardISO {
public:
    CCardPhilips(CReader* reader, uint32_t cardType);
};

class CCardPhilipsDX : public CCardPhilips {
public:
    CCardPhilipsDX(CReader* reader, const uint8_t* atr, uint32_t atrLen);
};

class CCardPhilipsDXPlus : public CCardPhilips {
public:
    CCardPhilipsDXPlus(CReader* reader, const uint8_t* atr, uint32_t atrLen);
};
