#include "server/cards/CardSetCos44.h"

#include <algorithm>

CCardSetCos44::CCardSetCos44(CReader* reader, uint32_t cardType)
    : CCardISO(reader, cardType, 0xA0)
{
    m_manufacturer = "Setec";
    m_model = "Setcos";
    m_usesAid = 1;
}

CCardSetCos441::CCardSetCos441(CReader* reader)
    : CCardSetCos44(reader, CardTypeSetCos441)
{
    m_osVersion[0] = 4;
    m_osVersion[1] = 41;
    m_class = 0x00;
}
