// The Schlumberger Cryptoflex driver: the ISO file commands with class byte C0,
// PIN changes and the transport key with class byte F0, PIN tries read from the
// MF's file description, and RSA by INTERNAL AUTHENTICATE on blocks that the
// card takes and gives least significant byte first.  It creates no files.
#pragma once

#include "server/cards/CardISO.h"

class CCardSchlumberger : public CCardISO {
public:
    explicit CCardSchlumberger(CReader* reader);

    // Selects the MF first when a PIN operation may have changed the tries.
    std::uint8_t GetPinTries(std::uint8_t ref) override;
    // References 1 and 2 are the card's PINs; 0x80 is the transport key (VERIFY KEY).
    CK_RV VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n) override;
    CK_RV ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                    const std::uint8_t* newPin, std::uint32_t newLen) override;
    CK_RV UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                     const std::uint8_t* puk, std::uint32_t pukLen) override;
    // Selects each file id of the path by itself.
    CK_RV SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen) override;
    CK_RV ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t keyRef) override;

private:
    bool m_reselectPending = true;
};
