// The Siemens CardOS/M4 drivers (types 21 and 23): ISO 7816-4 with the card's
// additions.  Files are created from a control template (CREATE FILE) and get
// their access bytes by PUT DATA; PIN objects, key objects and the security
// environment are installed by PUT DATA; RSA key pairs can be generated on the
// card; reference 0x80 is an external authentication with the caller's DES
// key.  Signing and deciphering are MSE SET plus PSO DECIPHER over the raw
// block; a block that does not fit one short command (keys above 2000 bits)
// goes as an ISO command chain.  The driver never learns PIN tries: they stay 3.
// READ and UPDATE BINARY are the ISO driver's (1000 ms, in chunk pieces).
#pragma once

#include "server/cards/CardISO.h"

class CCardSiemens : public CCardISO {
public:
    explicit CCardSiemens(CReader* reader, std::uint32_t cardType = CardTypeSiemens);

    CK_RV SelectApplication(const std::uint8_t* aid, std::uint32_t n) override;
    CK_RV VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n) override;
    CK_RV ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                    const std::uint8_t* newPin, std::uint32_t newLen) override;
    CK_RV UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                     const std::uint8_t* puk, std::uint32_t pukLen) override;
    CK_RV CreateFileByPath(std::uint32_t kind, const std::uint8_t* path, std::uint32_t* pathLen,
                           std::uint32_t size, const std::uint8_t* dfName, std::uint32_t dfNameLen,
                           AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                           std::uint8_t* header, std::uint32_t headerLen, std::uint32_t* fileId,
                           std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen) override;
    CK_RV SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen) override;
    CK_RV ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t* keyPath,
                           std::uint32_t keyPathLen, std::uint32_t keyRef,
                           std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen) override;
    CK_RV CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                     const std::uint8_t* dfName, std::uint32_t dfNameLen,
                     AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                     std::uint8_t* header, std::uint32_t headerLen) override;
    CK_RV GetChallenge(std::uint8_t* buffer, std::uint32_t n) override;
    std::uint8_t TranslateAccess(std::uint32_t accessType) override;

    // GET CHALLENGE of 8 bytes, enciphered under the caller's DES key and sent
    // back by EXTERNAL AUTHENTICATE (reference 0x80 goes to the card as 0x11).
    CK_RV ChallengeResponse(std::uint8_t ref, const std::uint8_t* key, std::uint32_t keyLen);
    CK_RV CreateDF(std::uint16_t fid, std::uint32_t size, const std::uint8_t* name, std::uint32_t nameLen,
                   const std::uint8_t* header, std::uint32_t headerLen);
    // Installs a key object (RSA import, RSA generation, secret key) whose id is
    // the low byte of `fid`; `size` is the public-key file's size.
    CK_RV CreateKeyObject(std::uint16_t fid, const AccessConditions* access, CardKeySpec* spec, std::uint32_t size);
    CK_RV CreatePin(std::uint8_t pinId, const AccessConditions* access, const std::uint8_t* pin, std::uint32_t pinLen,
                    const std::uint8_t* header, std::uint32_t headerLen);

private:
    // PUT DATA 00 DA 01 P2 of one object.
    CK_RV PutData(std::uint8_t p2, const std::uint8_t* data, std::uint32_t len, std::uint32_t timeoutMs);
    CK_RV CreateEfTemplate(std::uint8_t descriptor, std::uint16_t fid, std::uint32_t size);
    CK_RV SelectChild(std::uint16_t fid);
    CK_RV SecurityEnvironment(std::uint8_t keyId);
};

class CCardSiemensM401 : public CCardSiemens {
public:
    explicit CCardSiemensM401(CReader* reader) : CCardSiemens(reader, CardTypeSiemensM401) {}
};
