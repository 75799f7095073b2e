// The G&D Starcos SPK 2.3 and ELU drivers: PIN references 0x90/0x97 and
// 0x91/0x98, external authentication as references 0x80 and 0x04, selection
// file id by file id with the driver path as the current DF, records read by
// number, signing by INTERNAL AUTHENTICATE (or hash and sign), deciphering with
// the answer re-padded, and the creation of DFs, EFs, PIN objects and RSA keys
// with the card's own commands (REGISTER DF, CREATE FILE, WRITE KEY).
#pragma once

#include "server/cards/CardISO.h"

// Writes a key component as a field of `fieldLen` bytes: 01, (fieldLen - 2),
// 00, the value right-aligned in the rest.  Returns the byte just past the
// field, or null (nothing written) when the output is null or the value does
// not fit.
std::uint8_t* CodeKeyComponent(const std::uint8_t* value, std::uint32_t valueLen, std::uint8_t* field,
                               std::uint32_t fieldLen);

class CCardStarcos : public CCardISO {
public:
    explicit CCardStarcos(CReader* reader, std::uint32_t cardType = CardTypeStarcos);

    std::uint8_t GetPinTries(std::uint8_t ref) override;
    CK_RV VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n) override;
    CK_RV ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                    const std::uint8_t* newPin, std::uint32_t newLen) override;
    CK_RV UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                     const std::uint8_t* puk, std::uint32_t pukLen) override;
    CK_RV CreateFileByPath(std::uint32_t kind, const std::uint8_t* path, std::uint32_t* pathLen,
                           std::uint32_t size, const std::uint8_t* dfName, std::uint32_t dfNameLen,
                           AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                           std::uint8_t* header, std::uint32_t headerLen, std::uint32_t* keyNumber,
                           std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen) override;
    CK_RV SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen) override;
    CK_RV CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                     const std::uint8_t* dfName, std::uint32_t dfNameLen,
                     AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                     std::uint8_t* header, std::uint32_t headerLen) override;
    CK_RV DeleteFile(std::uint16_t fid) override;
    CK_RV LockFile(std::uint16_t fid) override;
    CK_RV ReadRecord(std::uint32_t first, std::uint8_t* buffer, std::uint32_t* len) override;
    CK_RV ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t keyRef) override;
    CK_RV FormatHeader(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                       const std::uint8_t* dfName, std::uint32_t dfNameLen,
                       const AccessConditions* access,
                       std::uint8_t* header, std::uint32_t* headerLen) override;
    std::uint8_t TranslateAccess(std::uint32_t accessType) override;

    // What the last SELECT found: 1 a transparent working EF, 2 anything else.
    std::uint32_t SelectedKind() const { return m_selectedKind; }
    const CByteBuffer& DriverPath() const { return m_driverPath; }

    // The 14-byte key header of WRITE KEY for a key record; *len in: room, out: bytes.
    CK_RV FormatKeyHeader(const CardKeySpec* spec, const AccessConditions* access, std::uint8_t* header,
                          std::uint32_t* len);
    // The public half of a key as a record of the public-key file; *len out: bytes.
    CK_RV BuildPublicKeyRecord(const CardKeySpec* spec, std::uint8_t* buffer, std::uint32_t room,
                               std::uint32_t* len);

protected:
    // The tries slot (1 or 2) of a PIN reference, 0 for none.
    static std::uint8_t TriesSlot(std::uint8_t ref);
    // An access byte, 0x10 higher for a PIN that card parameters 1 and 2 mark as local.
    std::uint8_t LocalAccess(std::uint32_t accessType);
    CK_RV WritePrivateKey(const CardKeySpec* spec);
    CK_RV GenerateKey(CardKeySpec* spec);
    CK_RV AppendPublicKey(std::uint16_t fid, const std::uint8_t* record, std::uint32_t len);
    CK_RV WriteKey(const std::uint8_t* data, std::uint32_t len);

    std::uint32_t m_selectedKind = 2;
};

class CCardStarcosELU11 : public CCardStarcos {
public:
    explicit CCardStarcosELU11(CReader* reader) : CCardStarcos(reader, CardTypeStarcosELU11) {}
};

class CCardStarcosELU12 : public CCardStarcos {
public:
    explicit CCardStarcosELU12(CReader* reader) : CCardStarcos(reader, CardTypeStarcosELU12) {}
};
