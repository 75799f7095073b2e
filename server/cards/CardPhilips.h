// The Philips DX and DX Plus drivers: the ISO commands; the operating system's
// version is byte 9 of the ATR.  The rest of their identity is their rows in
// CardTypes.cpp.
#pragma once

#include "server/cards/CardISO.h"

class CCardPhilips : public CCardISO {
public:
    CCardPhilips(CReader* reader, std::uint32_t cardType, const std::uint8_t* atr, std::uint32_t atrLen)
        : CCardISO(reader, cardType)
    {
        m_osVersion[0] = atrLen > 9 ? atr[9] : 0;
    }
};

class CCardPhilipsDX : public CCardPhilips {
public:
    CCardPhilipsDX(CReader* reader, const std::uint8_t* atr, std::uint32_t atrLen)
        : CCardPhilips(reader, CardTypePhilipsDX, atr, atrLen) {}
};

class CCardPhilipsDXPlus : public CCardPhilips {
public:
    CCardPhilipsDXPlus(CReader* reader, const std::uint8_t* atr, std::uint32_t atrLen)
        : CCardPhilips(reader, CardTypePhilipsDXPlus, atr, atrLen) {}
};
