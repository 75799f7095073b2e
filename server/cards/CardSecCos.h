// The G&D SecCos driver: paths selected file id by file id with FCP, PINs sent
// as ISO 9564 format-2 blocks (also through PIN-pad readers), and signatures
// through a security environment in which the card hashes nothing itself: it
// receives the SHA-1 hash of the block to be signed.
#pragma once

#include "server/cards/CardISO.h"

class CCardSecCos : public CCardISO {
public:
    explicit CCardSecCos(CReader* reader) : CCardISO(reader, CardTypeSecCos) {}

    CK_RV VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n) override;
    CK_RV ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                    const std::uint8_t* newPin, std::uint32_t newLen) override;
    CK_RV SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen) override;
    // Signs a PKCS #1 block that ends in a SHA-1 DigestInfo; the signature replaces it.
    CK_RV ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t* keyPath,
                           std::uint32_t keyPathLen, std::uint32_t keyRef,
                           std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen) override;

    static constexpr std::uint32_t kPinBlockSize = 8;
    // The format-2 block of a packed, 0xF-padded PIN; false when it has more than 12 digits.
    static bool PinBlock(const std::uint8_t* pin, std::uint32_t n, bool pinPad, std::uint8_t block[kPinBlockSize]);
};
