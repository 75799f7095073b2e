// The Infineon Sicrypt driver: two PIN references with fixed 8-byte PINs for a
// change, unblocking by verifying reference 2, selection with FCP, its own file
// header with command-specific access conditions and key format, RSA through a
// two-command sequence and on-card key generation under a key id.
#pragma once

#include "server/cards/CardISO.h"

class CCardSicrypt : public CCardISO {
public:
    explicit CCardSicrypt(CReader* reader) : CCardISO(reader, CardTypeSicrypt) {}

    // The first call learns both references' tries with empty VERIFY commands.
    std::uint8_t GetPinTries(std::uint8_t ref) override;
    CK_RV VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n) override;
    CK_RV ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                    const std::uint8_t* newPin, std::uint32_t newLen) override;
    // Verifies the unblocking code as reference 2; no new PIN is set.
    CK_RV UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                     const std::uint8_t* puk, std::uint32_t pukLen) override;
    CK_RV SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen) override;
    CK_RV CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                     const std::uint8_t* dfName, std::uint32_t dfNameLen,
                     AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                     std::uint8_t* header, std::uint32_t headerLen) override;
    // Selects the file, then deletes the current file (the card's DELETE names none).
    CK_RV DeleteFile(std::uint16_t fid) override;
    CK_RV ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t keyRef) override;
    CK_RV FormatHeader(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                       const std::uint8_t* dfName, std::uint32_t dfNameLen,
                       const AccessConditions* access,
                       std::uint8_t* header, std::uint32_t* headerLen) override;
    CK_RV FormatKey(const CardKeySpec* key, std::uint8_t* buffer, std::uint32_t* length) override;
    std::uint8_t TranslateAccess(std::uint32_t accessType) override;

    // Generates the key pair under the record's key id and writes the modulus into it.
    CK_RV GenerateKey(CardKeySpec* key);

private:
    bool m_triesStale = true;
};
