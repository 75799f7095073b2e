#include "server/cards/CardGemplus.h"

#include <algorithm>

CCardGemplus::CCardGemplus(CReader* reader, uint32_t cardType)
    : CCardISO(reader, cardType, 0xA0)
{
    m_readChunk = static_cast<uint8_t>(std::min<uint32_t>(ReaderMaxRead(), 255));
    m_writeChunk = static_cast<uint8_t>(std::min<uint32_t>(ReaderMaxRead(), 64));
    m_manufacturer = "Gemplus";
    m_osVersion[0] = 1;
    m_osVersion[1] = 0;
}

CCardGPK4000::CCardGPK4000(CReader* reader)
    : CCardGemplus(reader, CardTypeGPK4000)
{
    m_model = "GPK4000-SD";
}

CCardGPK8000::CCardGPK8000(CReader* reader)
    : CCardGemplus(reader, CardTypeGPK8000)
{
    m_class = 0x00;
    m_model = "GPK8000-F";
}

CCardGPK16000::CCardGPK16000(CReader* reader)
    : CCardGemplus(reader, CardTypeGPK16000)
{
    m_class = 0x00;
    m_model = "GPK16000";
}
