// CProfileSEIS1: the SEIS S1 v1.0 electronic-identity application (AID
// A0 00 00 00 37 45 49 44 2D 30 31, DF 3F00 0304).  Its key-information file
// EF 1001 describes up to seven keys, one per X.509 key-usage bit; the profile
// derives from it the private keys, one certificate per certificate file, their
// public keys, the PIN count and the PIN formats.  A certificate may be kept as
// a template shared by several cards beside the card's own data; reading the
// data file gives the joined certificate.
//
// While the card has no serial number, the PIN file kept in the first key's
// certificate file is listed as the public data object "Encrypted PINs", as
// the application defines it.
#pragma once

#include <vector>

#include "server/profiles/Profile.h"

class CProfileSEIS1 : public CProfile {
public:
    // One key record of EF 1001; record n serves key-usage bit n.
    struct KeyRecord {
        bool present = false;
        bool hasPinFormat = false;
        std::uint8_t pinFormat = 0;
        std::vector<std::uint8_t> keyPath;      // empty: none
        bool hasCertificate = false;
        bool split = false;                     // template and card data
        std::vector<std::uint8_t> certificatePath;   // the 80 value, or the card data's path
        std::vector<std::uint8_t> templatePath;
        bool secondPin = false;                 // the second-PIN marker is present and not empty
        std::uint8_t PinIndex() const;
        std::uint32_t KeyReference() const;     // 0 when the key is not addressed by reference
    };
    static constexpr std::uint32_t kRecords = 7;
    static constexpr std::uint32_t kMaxPath = 16;

    explicit CProfileSEIS1(CCard* card);

    CK_RV Initialize() override;
    bool IsLoginRequired(std::uint8_t index) override;
    CK_RV GetPinInfo(std::uint8_t index, PinInfo* info) override;
    std::uint32_t GetPinCount() override;
    CK_RV FindNextPrivateKey(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextPublicKey(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextCertificate(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextDataObject(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV GetKeyUsage(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                      std::uint32_t* usage) override;
    CK_RV ReadFile(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset, std::uint8_t* buffer,
                   std::uint32_t* length, std::uint32_t objectCount, std::uint8_t index, const std::uint8_t* pin,
                   std::uint32_t pinLength) override;
    // Into a prepared certificate file that holds the key's public key.
    CK_RV CreateCertificate(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                            std::uint32_t labelLength, const std::uint8_t* der, std::uint32_t derLength,
                            std::uint8_t objectFlags, std::uint8_t index, const std::uint8_t* pin,
                            std::uint32_t pinLength, std::uint8_t* path, std::uint32_t* pathLength,
                            std::uint32_t* offset) override;
    // Leaves the certificate's public key in the file.
    CK_RV DeleteCertificate(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                            std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength) override;

    // Decodes EF 1001 (E1 ...); false for bytes that are no key information.
    static bool DecodeKeyInformation(const std::uint8_t* data, std::uint32_t length, KeyRecord (&records)[kRecords]);
    // Decodes EF 1002 (E0 ...); only whether it decodes counts.
    static bool DecodeFileList(const std::uint8_t* data, std::uint32_t length);

private:
    CK_RV m_Next(ProfileObjectRecord* record, std::uint8_t* index, bool keys);
    const KeyRecord* m_ByCertificatePath(const std::uint8_t* path, std::uint32_t length) const;

    KeyRecord m_records[kRecords];
};
