// The Bull TBC80 driver: class bytes BC (files and PINs), BA (RSA) and CC (the
// issuer's batch card); file data addressed in 4-byte words; file ids whose high
// byte encodes the DF level and the kind of file; a wrong PIN answered 9x04 with
// x the tries left.
#pragma once

#include "server/cards/CardISO.h"

class CCardBull : public CCardISO {
public:
    explicit CCardBull(CReader* reader);

    CK_RV VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n) override;
    CK_RV VerifyBatchCard(CCard* batchCard) override;
    CK_RV ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                    const std::uint8_t* newPin, std::uint32_t newLen) override;
    CK_RV UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                     const std::uint8_t* puk, std::uint32_t pukLen) override;
    CK_RV SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen) override;
    CK_RV CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                     const std::uint8_t* dfName, std::uint32_t dfNameLen,
                     AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                     std::uint8_t* header, std::uint32_t headerLen) override;
    CK_RV DeleteFile(std::uint16_t fid) override;
    CK_RV LockFile(std::uint16_t fid) override;
    CK_RV ReadB(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* len) override;
    CK_RV WriteB(std::uint32_t offset, const std::uint8_t* data, std::uint32_t len) override;
    CK_RV GetChallenge(std::uint8_t* buffer, std::uint32_t n) override;
    CK_RV ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t keyRef) override;
    CK_RV FormatHeader(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                       const std::uint8_t* dfName, std::uint32_t dfNameLen,
                       const AccessConditions* access,
                       std::uint8_t* header, std::uint32_t* headerLen) override;

    // The key file of an RSA key given by p, q and e (the ISO form stays as it is).
    using CCardISO::FormatKey;
    CK_RV FormatKey(std::uint16_t fid, const CardKeySpec* key, std::uint8_t* buffer, std::uint32_t* length);

    std::uint8_t Depth() const { return m_depth; }
    std::uint16_t LastFileId() const { return m_lastFid; }

private:
    // The result of a VERIFY or CHANGE: the tries of reference 1 from the status word.
    CK_RV PinResult(std::uint16_t sw);
    // WRITE of a new file's data from offset 0 in write-chunk pieces.
    CK_RV WriteData(const std::uint8_t* data, std::uint32_t len);

    std::uint16_t m_lastFid = 0;
    std::uint8_t m_depth = 0;
};
