// The Setec SetCos 3.1, 3.4, 3.6 and 4.3 drivers: the family's commands under the
// identity of each card's row in CardTypes.cpp (so far the PIN changes that mark
// the tries out of date and the file lock, which the MioCOS driver keeps too).
#pragma once

#include "server/cards/CardISO.h"

class CCardSetec : public CCardISO {
public:
    CCardSetec(CReader* reader, std::uint32_t cardType) : CCardISO(reader, cardType) {}

    // The ISO operations; the tries are read again before GetPinTries answers.
    CK_RV ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                    const std::uint8_t* newPin, std::uint32_t newLen) override;
    CK_RV UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                     const std::uint8_t* puk, std::uint32_t pukLen) override;
    // Locks a file of the current DF (the card's own instruction 76).
    CK_RV LockFile(std::uint16_t fid) override;

protected:
    // The stored tries may be out of date: read them again before answering.
    bool m_triesRefresh = true;
};

class CCardSetCos31 : public CCardSetec {
public:
    explicit CCardSetCos31(CReader* reader) : CCardSetec(reader, CardTypeSetCos31) {}
};

class CCardSetCos34 : public CCardSetec {
public:
    explicit CCardSetCos34(CReader* reader) : CCardSetec(reader, CardTypeSetCos34) {}
};

class CCardSetCos36 : public CCardSetec {
public:
    explicit CCardSetCos36(CReader* reader) : CCardSetec(reader, CardTypeSetCos36) {}
};

class CCardSetCos43 : public CCardSetec {
public:
    explicit CCardSetCos43(CReader* reader) : CCardSetec(reader, CardTypeSetCos43) {}
};
