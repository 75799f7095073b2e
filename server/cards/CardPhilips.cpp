#include "server/cards/CardPhilips.h"

#include <algorithm>

CCardPhilips::CCardPhilips(CReader* reader, uint32_t cardType)
    : CCardISO(reader, cardType, 0xA0)
{
    m_manufacturer = "Philips";
    m_usesAid = 0;
}

CCardPhilipsDX::CCardPhilipsDX(CReader* reader, const uint8_t* atr, uint32_t atrLen)
    : CCardPhilips(reader, CardTypePhilipsDX)
{
    m_readChunk = m_writeChunk = static_cast<uint8_t>(std::min<uint32_t>(ReaderMaxRead(), 64));
    m_osVersion[0] = atrLen > 9 ? atr[9] : 0;
    m_model = "DX";
}

CCardPhilipsDXPlus::CCardPhilipsDXPlus(CReader* reader, const uint8_t* atr, uint32_t atrLen)
    : CCardPhilips(reader, CardTypePhilipsDXPlus)
{
    m_readChunk = m_writeChunk = static_cast<uint8_t>(std::min<uint32_t>(ReaderMaxRead(), 132));
    m_osVersion[0] = atrLen > 9 ? atr[9] : 0;
    m_model = "DX Plus";
}
