// The Setec SetCos 3.1, 3.4, 3.6 and 4.3 drivers: the family's commands under the
// identity of each card's row in CardTypes.cpp.  PIN tries come from the MF's
// FCI (3.x) or empty VERIFY commands (4.3); reference 0x80 is an external
// authentication with the caller's DES key; files are created with the card's
// own header (3.x) or the ISO one (4.3); key files hold the card's component
// TLVs; RSA runs with instruction 8C, and 4.3 generates keys on the card.
// The MioCOS driver derives from this one.
//
// Card answers are hostile: a GET RESPONSE is bounded by the buffer, a
// generation answer under two bytes is refused, and components that do not
// fit the one-byte TLV length (255 bytes or more) are refused with
// CKR_DEVICE_ERROR rather than written corrupt.
#pragma once

#include "server/cards/CardISO.h"

class CCardSetec : public CCardISO {
public:
    CCardSetec(CReader* reader, std::uint32_t cardType) : CCardISO(reader, cardType) {}

    // Reads the tries again first when they may be out of date.
    std::uint8_t GetPinTries(std::uint8_t ref) override;
    // Reference 0x80: external authentication with the bytes given as DES key.
    CK_RV VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n) override;
    // Manufacturer key authentication (SetCos 3.6 only) with the caller's DES key.
    CK_RV VerifyManKey(const std::uint8_t* key, std::uint32_t n) override;
    // The ISO operations; the tries are read again before GetPinTries answers.
    CK_RV ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                    const std::uint8_t* newPin, std::uint32_t newLen) override;
    CK_RV UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                     const std::uint8_t* puk, std::uint32_t pukLen) override;
    // Locks a file of the current DF (the card's own instruction 76).
    CK_RV LockFile(std::uint16_t fid) override;
    // The MF's FCI carries the PIN tries of references 1 and 2 (3.x).
    CK_RV SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen) override;
    CK_RV CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size, const std::uint8_t* dfName,
                     std::uint32_t dfNameLen, AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                     std::uint8_t* header, std::uint32_t headerLen) override;
    // The RSA operation of the selected key; the result replaces the data.
    CK_RV ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t keyRef) override;
    CK_RV FormatHeader(std::uint32_t kind, std::uint16_t fid, std::uint32_t size, const std::uint8_t* dfName,
                       std::uint32_t dfNameLen, const AccessConditions* access, std::uint8_t* header,
                       std::uint32_t* headerLen) override;
    CK_RV FormatKey(const CardKeySpec* key, std::uint8_t* buffer, std::uint32_t* length) override;

    // On-card generation of the selected key file's pair (4.3); the modulus goes into the record.
    CK_RV GenerateKey(CardKeySpec* key);
    // The size a file of `size` bytes takes on the card.
    std::uint32_t AlignSize(std::uint32_t size) const;

    // One component TLV (80, length + 1, shift, shifted value) at pos; the
    // position after it, or null (also for a null pos).
    static std::uint8_t* CodeComponent(const std::uint8_t* value, std::uint32_t len, std::uint8_t* pos,
                                       std::uint32_t room, std::uint8_t* shift);
    // The shift byte and the value shifted left to drop its leading zero bits,
    // at out + *count; -1 for a zero first byte or a shared shift that would
    // drop set bits.
    static int FormatKeyComponent(std::uint8_t* out, std::uint32_t* count, const std::uint8_t* value,
                                  std::uint32_t len, std::uint8_t* shift);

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
