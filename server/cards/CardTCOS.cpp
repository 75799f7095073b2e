#include "server/cards/CardTCOS.h"

#include <algorithm>

CCardTCOS::CCardTCOS(CReader* reader)
    : CCardISO(reader, CardTypeTCOS, 0x00)
{
    m_manufacturer = "Deutsche Telekom AG";
    m_model = "TCOS";
    m_osVersion[0] = 2;
    m_osVersion[1] = 0;
    m_readChunk = m_writeChunk = static_cast<uint8_t>(std::min<uint32_t>(ReaderMaxRead(), 134));
}
