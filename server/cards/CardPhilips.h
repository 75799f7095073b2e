// The Philips DX and DX Plus drivers: a single PIN whose tries the file header
// carries, a selection that reads the header with GET RESPONSE, their own PIN,
// unblocking and RSA commands, and the unlocking of a new card with a key that
// a batch card in another reader derives.  Files cannot be created and keys not
// formatted on these cards.  The operating system's version is ATR byte 9.
#pragma once

#include "server/cards/CardISO.h"

class CCardPhilips : public CCardISO {
public:
    CCardPhilips(CReader* reader, std::uint32_t cardType, const std::uint8_t* atr, std::uint32_t atrLen);

    // Reference 1's tries, whatever the reference (the card has one PIN).
    std::uint8_t GetPinTries(std::uint8_t ref) override;
    CK_RV VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n) override;
    CK_RV VerifyBatchCard(CCard* batchCard) override;
    CK_RV ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                    const std::uint8_t* newPin, std::uint32_t newLen) override;
    CK_RV UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                     const std::uint8_t* puk, std::uint32_t pukLen) override;
    // Selects the path's last file id and reads its header.
    CK_RV SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen) override;
    CK_RV CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                     const std::uint8_t* dfName, std::uint32_t dfNameLen,
                     AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                     std::uint8_t* header, std::uint32_t headerLen) override;
    CK_RV ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t keyRef) override;
    CK_RV FormatKey(const CardKeySpec* key, std::uint8_t* buffer, std::uint32_t* length) override;

private:
    bool m_triesStale = true;
};

class CCardPhilipsDX : public CCardPhilips {
public:
    CCardPhilipsDX(CReader* reader, const std::uint8_t* atr, std::uint32_t atrLen)
        : CCardPhilips(reader, CardTypePhilipsDX, atr, atrLen) {}
};

class CCardPhilipsDXPlus : public CCardPhilips {
public:
    CCardPhilipsDXPlus(CReader* reader, const std::uint8_t* atr, std::uint32_t atrLen)
        : CCardPhilips(reader, CardTypePhilipsDXPlus, atr, atrLen) {}
};
