// CProfileGSM: a GSM SIM as a token without keys.  Its serial number is the
// ICCID (3F00 2FE2), its one PIN is CHV1, and it offers the serial number and
// the abbreviated dialling numbers (3F00 7F10 6F3A, "Number List"), which a
// logged-in user may rewrite.
//
// The ICCID's nibbles are taken as stored, without exchanging them; the
// number is the card's identity in the card-data cache.
#pragma once

#include "server/profiles/Profile.h"

class CProfileGSM : public CProfile {
public:
    explicit CProfileGSM(CCard* card);

    CK_RV Initialize() override;
    // "GSM SIM", 7 bytes without a terminating zero.
    CK_RV GetTokenLabel(std::uint8_t index, std::uint8_t* buffer, std::uint32_t* length) override;
    CK_RV GetSerialNumber(std::uint8_t* buffer, std::uint32_t* length) override;
    bool IsLoginRequired(std::uint8_t index) override;
    CK_RV GetPinInfo(std::uint8_t index, PinInfo* info) override;
    // An empty CHV is refused unless the reader has a PIN pad: padded to eight
    // FF bytes it would only spend one of the SIM's tries.
    CK_RV Login(std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength, bool selectDf) override;
    CK_RV SetPin(std::uint8_t index, const std::uint8_t* oldPin, std::uint32_t oldLength, const std::uint8_t* newPin,
                 std::uint32_t newLength) override;
    CK_RV FindNextDataObject(ProfileObjectRecord* record, std::uint8_t* index) override;
    // Only the number list can be written.
    CK_RV WriteDataObject(std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t pathSize,
                          std::uint32_t* offset, const std::uint8_t* value, std::uint32_t length, std::uint8_t index,
                          const std::uint8_t* pin, std::uint32_t pinLength) override;

private:
    bool m_PinPad() const;
};
