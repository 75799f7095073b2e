#include "server/cards/CardWindows.h"

#include <algorithm>

CCardWindows::CCardWindows(CReader* reader)
    : CCard(reader, CardTypeWindows)
{
    m_manufacturer = "Microsoft";
    m_model = "Windows Card";
    m_readChunk = m_writeChunk = static_cast<uint8_t>(std::min<uint32_t>(ReaderMaxRead(), 240));
}
