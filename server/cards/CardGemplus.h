// The Gemplus GPK drivers: PINs verified, changed and unblocked in the MF as
// packed 8-digit secret codes, files created with the GPK's 12-byte header,
// RSA keys loaded as enciphered components or generated on the card, and writes
// to protected files under a session key derived from the 16-byte
// administration key with a DES cryptographic checksum.  The three models
// differ only in their rows of CardTypes.cpp (class byte, texts).
#pragma once

#include <cstdint>

#include "server/cards/CardISO.h"

class CCardGemplus : public CCardISO {
public:
    CCardGemplus(CReader* reader, std::uint32_t cardType);
    ~CCardGemplus() override;

    CK_RV SelectApplication(const std::uint8_t* aid, std::uint32_t n) override;
    CK_RV VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n) override;
    // Keeps the administration key for the protected operations; nothing is sent.
    CK_RV VerifyManKey(const std::uint8_t* key, std::uint32_t n) override;
    CK_RV ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                    const std::uint8_t* newPin, std::uint32_t newLen) override;
    CK_RV UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                     const std::uint8_t* puk, std::uint32_t pukLen) override;
    CK_RV SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen) override;
    CK_RV ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t* keyPath,
                           std::uint32_t keyPathLen, std::uint32_t keyRef,
                           std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen) override;
    CK_RV CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                     const std::uint8_t* dfName, std::uint32_t dfNameLen,
                     AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                     std::uint8_t* header, std::uint32_t headerLen) override;
    // UPDATE BINARY, under secure messaging once a secret-code or key file was created.
    CK_RV WriteB(std::uint32_t offset, const std::uint8_t* data, std::uint32_t len) override;
    CK_RV FormatHeader(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                       const std::uint8_t* dfName, std::uint32_t dfNameLen,
                       const AccessConditions* access,
                       std::uint8_t* header, std::uint32_t* headerLen) override;

    // Freezes the access conditions of a file.
    CK_RV FreezeAC(std::uint16_t fid);
    // The header checksum of a CREATE FILE in class 84 (3 bytes).
    CK_RV ComputeCKS(const std::uint8_t* header, std::uint32_t length, std::uint8_t cks[3]);
    // The 3DES CBC-MAC of the data under the session key (the last block).
    CK_RV CalculateCRYCKS(std::uint8_t result[8], const std::uint8_t* data, std::uint32_t n);
    // Secret-code entries (4 bytes and 8 PIN characters each) as the card keeps
    // them (4 bytes with their checksum, 4 packed bytes), in place.
    static CK_RV FormatSecFileData(std::uint8_t* data, std::uint32_t* length);
    // Packs the low nibbles of 8 PIN characters into 4 bytes.
    static void PackSecretCode(const std::uint8_t* pin, std::uint32_t n, std::uint8_t packed[4]);

protected:
    // The session key's 8 random bytes (the random generator; tests fix them).
    virtual void SessionRandom(std::uint8_t random[8]);

private:
    CK_RV ChangeOrUnblock(std::uint8_t mode, std::uint8_t ref, const std::uint8_t* first, std::uint32_t firstLen,
                          const std::uint8_t* second, std::uint32_t secondLen);
    CK_RV SessionKey(std::uint8_t key[16]);
    CK_RV WriteKeyFile(std::uint16_t fid, const AccessConditions* access, CardKeySpec* key);
    CK_RV WritePrivateKeyPart(CardKeySpec* key, std::uint8_t sfi);
    CK_RV AppendSecretComponent(std::uint8_t sfi, std::uint8_t tag, std::uint8_t* bytes, std::uint32_t n);
    // The parent DF's create code from the FCI of the last selection.
    std::uint32_t ParentAccessCode() const;
    bool IsModel(std::uint32_t type) const { return m_cardType == type; }
    std::uint8_t PinReference(std::uint8_t ref) const;

    CByteBuffer m_lastFci;
    std::uint8_t m_sessionKey[16] = {};
    bool m_cardStatusSet = false;
    std::uint8_t m_adminKey[16] = {};
    bool m_hasAdminKey = false;
    bool m_secureMessaging = false;
};

class CCardGPK4000 : public CCardGemplus {
public:
    explicit CCardGPK4000(CReader* reader) : CCardGemplus(reader, CardTypeGPK4000) {}
};

class CCardGPK8000 : public CCardGemplus {
public:
    explicit CCardGPK8000(CReader* reader) : CCardGemplus(reader, CardTypeGPK8000) {}
};

class CCardGPK16000 : public CCardGemplus {
public:
    explicit CCardGPK16000(CReader* reader) : CCardGemplus(reader, CardTypeGPK16000) {}
};
