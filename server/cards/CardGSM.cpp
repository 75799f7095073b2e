#include "server/cards/CardGSM.h"

#include <algorithm>

CCardGSM::CCardGSM(CReader* reader)
    : CCardISO(reader, CardTypeGSM, 0xA0)
{
    m_model = "GSM 11.11";
    m_usesAid = 0;
}
