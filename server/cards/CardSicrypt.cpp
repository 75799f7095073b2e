#include "server/cards/CardSicrypt.h"

#include <algorithm>

CCardSicrypt::CCardSicrypt(CReader* reader)
    : CCardISO(reader, CardTypeSicrypt, 0x00)
{
    m_manufacturer = "Infineon";
    m_model = "Sicrypt";
    m_writeChunk = static_cast<uint8_t>(std::min<uint32_t>(ReaderMaxRead(), 255));
}
