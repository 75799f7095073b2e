// The Setec SetCos 4.4 drivers: ISO 7816-4/-9 file system with FCP templates
// and compact security attributes, paths selected file id by file id, PIN
// tries kept per reference, MANAGE SECURITY ENVIRONMENT and PERFORM SECURITY
// OPERATION for signing and deciphering, file creation from templates built
// from the caller's access conditions, and RSA key generation on the card.
//
// Card answers are hostile: an FCP whose TLV runs past the data, a GET DATA
// answer under two bytes or one longer than the key record's modulus, and
// components that do not fit a short APDU are refused with CKR_DEVICE_ERROR.
#pragma once

#include "server/cards/CardISO.h"

class CCardSetCos44 : public CCardISO {
public:
    CCardSetCos44(CReader* reader, std::uint32_t cardType);

    std::uint8_t GetPinTries(std::uint8_t ref) override;
    CK_RV VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n) override;
    CK_RV ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen, const std::uint8_t* newPin,
                    std::uint32_t newLen) override;
    CK_RV UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen, const std::uint8_t* puk,
                     std::uint32_t pukLen) override;
    CK_RV SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen) override;
    CK_RV ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t* keyPath, std::uint32_t keyPathLen,
                           std::uint32_t keyRef, std::uint8_t ref, const std::uint8_t* pin,
                           std::uint32_t pinLen) override;
    CK_RV CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size, const std::uint8_t* dfName,
                     std::uint32_t dfNameLen, AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                     std::uint8_t* header, std::uint32_t headerLen) override;
    CK_RV TranslateStatus(std::uint16_t sw) override;

    void SetPinTries(std::uint8_t ref, std::uint8_t tries);
    // The result of a PIN command, keeping the tries left that the card's
    // status gives (3 after success, n from 63Cn).
    CK_RV PinStatus(std::uint8_t ref, std::uint16_t sw);
    // Reads the selected file's size from an FCP; CKR_DEVICE_ERROR for a TLV past the data.
    CK_RV ParseFcp(const std::uint8_t* fcp, std::uint32_t length);
    CK_RV CreatePinFile();
    CK_RV GenerateKey(std::uint16_t fid, CardKeySpec* key);

    // The FCP templates of CREATE FILE; *length in: room, out: bytes (0x02 when it does not fit).
    static CK_RV DfTemplate(std::uint16_t fid, std::uint32_t size, const std::uint8_t* name, std::uint32_t nameLen,
                            const AccessConditions& access, std::uint8_t* out, std::uint32_t* length);
    static CK_RV EfTemplate(std::uint16_t fid, std::uint32_t size, const AccessConditions& access, std::uint8_t* out,
                            std::uint32_t* length);
    static CK_RV KeyFileTemplate(std::uint16_t fid, std::uint32_t size, const AccessConditions& access,
                                 std::uint8_t usage, std::uint8_t* out, std::uint32_t* length);
    // The size of a key file for a key generated on the card.
    static std::uint32_t KeyFileSize(std::uint32_t modulusBits, std::uint32_t exponentLength);

    static constexpr std::uint32_t kTableSize = 6;

private:
    std::uint8_t m_tries[kTableSize][2] = {};
};

class CCardSetCos441 : public CCardSetCos44 {
public:
    explicit CCardSetCos441(CReader* reader);
};
