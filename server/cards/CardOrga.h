// The Orga Micardo 2.1 driver: selection file id by file id with the FCP read,
// PINs local to the current DF, external authentication with DES key 3, keys
// found through their description records (file 0013), MANAGE SECURITY
// ENVIRONMENT before every RSA operation, records read by number and written
// by APPEND RECORD, and the access rules of a DF finished by LockFileByPath.
#pragma once

#include "server/cards/CardISO.h"

// What a key description record of file 0013 says of a key.
struct OrgaKeyInfo {
    std::uint8_t keyNumber = 0;
    std::uint8_t seNumber = 0;
    std::uint16_t algorithm = 0;
    std::uint8_t algorithmReference = 0;
    std::uint8_t crtTag = 0;
};

class CCardOrga : public CCardISO {
public:
    explicit CCardOrga(CReader* reader);

    std::uint8_t GetPinTries(std::uint8_t ref) override;
    CK_RV VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n) override;
    CK_RV ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                    const std::uint8_t* newPin, std::uint32_t newLen) override;
    CK_RV UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                     const std::uint8_t* puk, std::uint32_t pukLen) override;
    CK_RV SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen) override;
    CK_RV ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t* keyPath,
                           std::uint32_t keyPathLen, std::uint32_t keyRef,
                           std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen) override;
    CK_RV LockFileByPath(const std::uint8_t* path, std::uint32_t n) override;
    CK_RV DeleteFile(std::uint16_t fid) override;
    CK_RV ReadRecord(std::uint32_t first, std::uint8_t* buffer, std::uint32_t* len) override;
    CK_RV WriteRecord(std::uint32_t ignored, const std::uint8_t* data, std::uint32_t len) override;
    CK_RV GetResponse(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* len) override;

    // Reads a key description record into `info` (cleared first).
    static void ScanKeyRecord(const std::uint8_t* record, std::uint32_t n, OrgaKeyInfo* info);
    // The key whose description names `keyNumber`, from file 0013 of the current DF.
    CK_RV FindKey(std::uint8_t keyNumber, OrgaKeyInfo* info);
    // The number of the DF's external-authentication key (its CRT is A4).
    CK_RV FindAuthenticationKey(std::uint8_t* keyNumber);

    std::uint16_t SelectedFileId() const { return m_selectedFid; }
    std::uint16_t CurrentDfId() const { return m_currentDfId; }
    // What the last FCP described: 0 a record file, 1 a transparent EF, 2 a DF.
    std::uint32_t SelectedKind() const { return m_selectedKind; }

protected:
    // One record, whole: *len in: room, out: the record's bytes.
    CK_RV ReadOneRecord(std::uint8_t number, std::uint8_t* buffer, std::uint32_t* len);
    // PIN 2 is the DF's own one outside the MF.
    std::uint8_t LocalReference(std::uint8_t ref) const;
    void ReadFcp(const std::uint8_t* fcp, std::uint32_t n);

    std::uint16_t m_selectedFid = 0;
    std::uint16_t m_currentDfId = 0;
    std::uint32_t m_selectedKind = 0;
};
