#include "server/cards/CardSetec.h"

#include <algorithm>

CCardSetec::CCardSetec(CReader* reader, uint32_t cardType)
    : CCardISO(reader, cardType, 0xA0)
{
    m_manufacturer = "Setec";
    m_model = "SetCos";
    m_writeChunk = static_cast<uint8_t>(std::min<uint32_t>(ReaderMaxRead(), 255));
}

CCardSetCos31::CCardSetCos31(CReader* reader)
    : CCardSetec(reader, CardTypeSetCos31)
{
    m_osVersion[0] = 3;
    m_osVersion[1] = 1;
}

CCardSetCos34::CCardSetCos34(CReader* reader)
    : CCardSetec(reader, CardTypeSetCos34)
{
    m_osVersion[0] = 3;
    m_osVersion[1] = 4;
}

CCardSetCos36::CCardSetCos36(CReader* reader)
    : CCardSetec(reader, CardTypeSetCos36)
{
    m_osVersion[0] = 3;
    m_osVersion[1] = 6;
}

CCardSetCos43::CCardSetCos43(CReader* reader)
    : CCardSetec(reader, CardTypeSetCos43)
{
    m_osVersion[0] = 4;
    m_osVersion[1] = 3;
    m_class = 0x80;
}
