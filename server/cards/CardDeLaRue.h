// The De La Rue GalactIC driver.  The card addresses its small files by a
// two-byte identifier through GET DATA and PUT DATA, writes larger files in
// numbered 32-byte blocks, carries the PIN inside its commands in a 22-byte
// PIN block (00, length, the PIN padded with FF), and signs and deciphers
// 1024-bit RSA blocks with instructions of its own.  Every inherited ISO
// command goes out with class 00.  Its identity is its row in CardTypes.cpp;
// the second PIN starts with 5 tries.
//
// What the card checks by itself: reads and writes present no PIN (the
// profile's PIN arguments are not used), a security-officer verification
// (reference 0x80) sends nothing and succeeds, and a PIN change to the same
// PIN sends nothing.  The driver traces each skipped check.
#pragma once

#include "server/cards/CardISO.h"

class CCardDeLaRue : public CCardISO {
public:
    explicit CCardDeLaRue(CReader* reader) : CCardISO(reader, CardTypeDeLaRue) { m_pinTries[1] = 5; }

    CK_RV SelectApplication(const std::uint8_t* aid, std::uint32_t n) override;
    // Reference 2 only (0x80: nothing sent, 0).
    CK_RV VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n) override;
    CK_RV ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen, const std::uint8_t* newPin,
                    std::uint32_t newLen) override;
    // Below 251 bytes GET DATA of the file id (the path's first two bytes),
    // else SELECT and READ BINARY of one BER-TLV object; only offset 0.
    CK_RV ReadFileByPath(const std::uint8_t* path, std::uint32_t n, std::uint32_t offset, std::uint8_t* buffer,
                         std::uint32_t* len, std::uint32_t flags, std::uint8_t ref, const std::uint8_t* pin,
                         std::uint32_t pinLen) override;
    // Up to 32 bytes PUT DATA, else the block write; only offset 0.
    CK_RV WriteFileByPath(const std::uint8_t* path, std::uint32_t n, std::uint32_t offset, const std::uint8_t* data,
                          std::uint32_t len, std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen) override;
    // The card's RSA instructions on a block of up to 128 bytes in place; a
    // deciphered message comes back as a 128-byte type 2 block.
    CK_RV ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t* keyPath, std::uint32_t keyPathLen,
                           std::uint32_t keyRef, std::uint8_t ref, const std::uint8_t* pin,
                           std::uint32_t pinLen) override;

    static constexpr std::uint32_t kPinBlockSize = 22;
    static constexpr std::uint32_t kMaxPin = 20;
    static constexpr std::uint32_t kBlock = 128;
};
