#include "server/cards/CardSchlumberger.h"

#include <algorithm>

CCardSchlumberger::CCardSchlumberger(CReader* reader)
    : CCardISO(reader, CardTypeSchlumberger, 0xC0)
{
    m_manufacturer = "Schlumberger";
    m_model = "Cryptoflex";
    m_osVersion[0] = 1;
    m_osVersion[1] = 0;
    m_usesAid = 0;
}
