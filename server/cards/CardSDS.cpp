#include "server/cards/CardSDS.h"

#include <algorithm>

CCardSDS::CCardSDS(CReader* reader)
    : CCardISO(reader, CardTypeSDS, 0x00)
{
    m_manufacturer = "SDS";
    m_model = "EID";
    m_selectedFileSize = 0xFFFF;
}
