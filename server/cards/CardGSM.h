// The GSM SIM driver (GSM 11.11): the ISO commands with the class byte A0, a
// selection one file id at a time whose file description comes with GET
// RESPONSE after 9Fxx, and record reads capped at 3968 bytes.  Its identity
// (model "GSM 11.11", which the desktop programs look for) is its row in
// CardTypes.cpp.
#pragma once

#include "server/cards/CardISO.h"

class CCardGSM : public CCardISO {
public:
    explicit CCardGSM(CReader* reader) : CCardISO(reader, CardTypeGSM) {}

    // SELECT of each two-byte file id of the path; after the last, the file
    // description: bytes 3-4 the size, byte 15 the record length.
    CK_RV SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen) override;
    // At most 3968 bytes, in whole records.
    CK_RV ReadRecord(std::uint32_t ignored, std::uint8_t* buffer, std::uint32_t* len) override;

    static constexpr std::uint32_t kMaxRecordRead = 3968;
};
