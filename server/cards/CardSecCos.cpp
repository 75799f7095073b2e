#include "server/cards/CardSecCos.h"

#include <algorithm>

CCardSecCos::CCardSecCos(CReader* reader)
    : CCardISO(reader, CardTypeSecCos, 0x00)
{
    m_manufacturer = "G&D";
    m_model = "SecCos";
    m_usesAid = 1;
    m_writeChunk = static_cast<uint8_t>(std::min<uint32_t>(ReaderMaxRead(), 255));
}
