// CProfileFixed: a card application without directory files.  Two RSA keys
// (local authentication and digital signature), their certificates and four
// parameter files lie at fixed file ids under one PIN.  Each certificate is
// kept split: the key's file holds the parts that differ, file 4220 the parts
// both share; ReadFile joins them into one element.
//
// Reads never present a PIN: the protected parameter file can be read only
// while the card's security state allows it, that is after a login in the same
// card session (whichever session made it).
#pragma once

#include "server/profiles/Profile.h"

class CProfileFixed : public CProfile {
public:
    explicit CProfileFixed(CCard* card);

    CK_RV Initialize() override;
    // The card has no serial number: length 0, CKR_DEVICE_ERROR.
    CK_RV GetSerialNumber(std::uint8_t* buffer, std::uint32_t* length) override;
    CK_RV GetPinInfo(std::uint8_t index, PinInfo* info) override;
    CK_RV FindNextPrivateKey(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextPublicKey(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextCertificate(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextDataObject(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV GetKeyUsage(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                      std::uint32_t* usage) override;
    CK_RV ReadFile(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset, std::uint8_t* buffer,
                   std::uint32_t* length, std::uint32_t objectCount, std::uint8_t index, const std::uint8_t* pin,
                   std::uint32_t pinLength) override;
};
