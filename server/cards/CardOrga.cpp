#include "server/cards/CardOrga.h"

#include <algorithm>

CCardOrga::CCardOrga(CReader* reader)
    : CCardISO(reader, CardTypeOrga, 0xA0)
{
    m_class = 0x00;
    m_manufacturer = "Orga";
    m_model = "Micardo";
    m_osVersion[0] = 2;
    m_osVersion[1] = 1;
}
