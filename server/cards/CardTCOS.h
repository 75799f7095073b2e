// The TCOS 2.0 driver: tries read from the card by VERIFY without data,
// authentication with a caller's triple-DES key over a challenge, host random
// and the card's serial, selection by path with the control template parsed,
// files created from a TCOS control template with an access-rule list and
// closed with 80 EE, RSA keys in CRT form only, and signing with the PKCS #1
// padding removed for keys whose template marks them.
#pragma once

#include "server/cards/CardISO.h"

class CCardTCOS : public CCardISO {
public:
    explicit CCardTCOS(CReader* reader);
    ~CCardTCOS() override;

    std::uint8_t GetPinTries(std::uint8_t ref) override;
    CK_RV SelectApplication(const std::uint8_t* aid, std::uint32_t n) override;
    CK_RV VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n) override;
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
    CK_RV WriteRecord(std::uint32_t ignored, const std::uint8_t* data, std::uint32_t len) override;
    CK_RV ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t keyRef) override;
    CK_RV GetResponse(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* len) override;
    CK_RV FormatHeader(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                       const std::uint8_t* dfName, std::uint32_t dfNameLen,
                       const AccessConditions* access,
                       std::uint8_t* header, std::uint32_t* headerLen) override;
    CK_RV FormatKey(const CardKeySpec* key, std::uint8_t* buffer, std::uint32_t* length) override;

    // Reads a control template: the file's size, its record length and the key-usage mark.
    void ParseFCP(const std::uint8_t* fcp, std::uint32_t n);
    // The access rules of a file kind (86's value); returns their length.
    std::uint32_t FormatAccessRules(std::uint8_t* out, std::uint32_t kind, const AccessConditions& access);
    // One rule: the command byte and the condition of the access type (6 bytes), or nothing (0).
    static std::uint32_t FormatAccessRule(std::uint8_t* out, std::uint8_t command, std::uint32_t accessType);
    // The card's PIN index of an access type.
    static std::uint8_t AccessTypeIndex(std::uint32_t accessType);

    bool KeyUsageMarked() const { return m_keyUsage != 0; }

protected:
    // Host random bytes of the authentication block (tests replace them).
    virtual CK_RV HostRandom(std::uint8_t* buffer, std::uint32_t n);
    // The result of a command's status word: a 61xx on a T=0 reader would
    // leave its answer at the card (this card has no GET RESPONSE), so it is
    // refused rather than taken as an empty success.
    CK_RV Outcome(std::uint16_t sw);

    std::uint8_t m_rereadTries = 1;
    CByteBuffer m_serial;
    std::uint8_t m_keyUsage = 0;
};
