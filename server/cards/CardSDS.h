// The SDS EID driver: the ISO commands; the selected file's size reads 0xFFFF
// until a selection says otherwise.  Its identity is its row in CardTypes.cpp.
#pragma once

#include "server/cards/CardISO.h"

class CCardSDS : public CCardISO {
public:
    explicit CCardSDS(CReader* reader) : CCardISO(reader, CardTypeSDS) { m_selectedFileSize = 0xFFFF; }
};
