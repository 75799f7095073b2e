#include "server/cards/CardBull.h"

#include <algorithm>

CCardBull::CCardBull(CReader* reader)
    : CCardISO(reader, CardTypeBull, 0xBC)
{
    m_manufacturer = "Bull";
    m_model = "TBC80";
    m_readChunk = static_cast<uint8_t>(std::min<uint32_t>(ReaderMaxRead(), 252));
    m_writeChunk = static_cast<uint8_t>(std::min<uint32_t>(ReaderMaxRead(), 128));
    m_usesAid = 0;
    m_alwaysSendP3 = 1;
}
