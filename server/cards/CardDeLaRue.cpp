#include "server/cards/CardDeLaRue.h"

#include <algorithm>

CCardDeLaRue::CCardDeLaRue(CReader* reader)
    : CCardISO(reader, CardTypeDeLaRue, 0xA0)
{
    m_class = 0x00;
    m_osVersion[0] = 1;
    m_osVersion[1] = 0;
    m_manufacturer = "De La Rue";
    m_model = "GalactIC";
    m_pinTries[1] = 5;
}
