#include "server/cards/CardSiemens.h"

#include <algorithm>

CCardSiemens::CCardSiemens(CReader* reader, uint32_t cardType)
    : CCardISO(reader, cardType, 0x00)
{
    m_manufacturer = "Siemens";
    m_model = "CardOS/M4";
    m_cardType = CardTypeSiemens;
    m_readChunk = m_writeChunk = static_cast<uint8_t>(std::min<uint32_t>(ReaderMaxRead(), 192));
}

CCardSiemensM401::CCardSiemensM401(CReader* reader)
    : CCardSiemens(reader)
{
    m_cardType = CardTypeSiemensM401;
    m_osVersion[0] = 0;
    m_osVersion[1] = 1;
}
