// The Miotec MioCOS 1.1 driver: a Setec-family driver with its own file header
// (access nibbles), key body, PIN objects, file deletion, challenge, signature
// through a security environment that names the key by the path selected last,
// and on-card key generation.
#pragma once

#include "server/cards/CardSetec.h"

class CCardMiotec : public CCardSetec {
public:
    explicit CCardMiotec(CReader* reader) : CCardSetec(reader, CardTypeMiotec) {}

    // Selects the MF (in class A0) when the tries may be out of date.
    std::uint8_t GetPinTries(std::uint8_t ref) override;
    CK_RV VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n) override;
    // Selects the file, then deletes the current file.
    CK_RV DeleteFileById(std::uint16_t fid, std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen) override;
    // The family's selection, remembering the path (the signature names the key by it).
    CK_RV SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen) override;
    CK_RV CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                     const std::uint8_t* dfName, std::uint32_t dfNameLen,
                     AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                     std::uint8_t* header, std::uint32_t headerLen) override;
    // One GET CHALLENGE of n bytes (1 to 255).
    CK_RV GetChallenge(std::uint8_t* buffer, std::uint32_t n) override;
    // Signs with the key of the path selected last; the result replaces the data.
    CK_RV ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t keyRef) override;
    CK_RV FormatHeader(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                       const std::uint8_t* dfName, std::uint32_t dfNameLen,
                       const AccessConditions* access,
                       std::uint8_t* header, std::uint32_t* headerLen) override;
    CK_RV FormatKey(const CardKeySpec* key, std::uint8_t* buffer, std::uint32_t* length) override;
    // An access nibble (low four bits).
    std::uint8_t TranslateAccess(std::uint32_t accessType) override;

    // Generates the key pair of the selected key file and writes the modulus into the record.
    CK_RV GenerateKey(CardKeySpec* key);

    const CByteBuffer& LastSelection() const { return m_lastPath; }

private:
    CByteBuffer m_lastPath;
    std::uint8_t m_usage = 0;
};
