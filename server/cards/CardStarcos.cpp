#include "server/cards/CardStarcos.h"

#include <algorithm>

CCardStarcos::CCardStarcos(CReader* reader, uint32_t cardType)
    : CCardISO(reader, cardType, 0x00)
{
    m_manufacturer = "G&D";
    m_model = "Starcos ";
    m_osVersion[0] = 2;
    m_osVersion[1] = 3;
    m_readChunk = m_writeChunk = static_cast<uint8_t>(std::min<uint32_t>(ReaderMaxRead(), ReaderIsT1() ? 112 : 192));
}

CCardStarcosELU11::CCardStarcosELU11(CReader* reader)
    : CCardStarcos(reader, CardTypeStarcosELU11)
{
    m_model = "Starcos ELU";
    m_osVersion[0] = 1;
    m_osVersion[1] = 1;
}

CCardStarcosELU12::CCardStarcosELU12(CReader* reader)
    : CCardStarcos(reader, CardTypeStarcosELU12)
{
    m_model = "Starcos ELU";
    m_osVersion[0] = 1;
    m_osVersion[1] = 2;
}
