#include "server/cards/CardMiotec.h"

#include <algorithm>

CCardMiotec::CCardMiotec(CReader* reader)
    : CCardSetec(reader, CardTypeMiotec)
{
    m_manufacturer = "Miotec";
    m_model = "MioCOS";
    m_osVersion[0] = 1;
    m_osVersion[1] = 1;
    m_class = 0x80;
    m_readChunk = static_cast<uint8_t>(std::min<uint32_t>(ReaderMaxRead(), 192));
    m_writeChunk = static_cast<uint8_t>(std::min<uint32_t>(ReaderMaxRead(), 192));
}
