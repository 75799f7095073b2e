// The Orga Micardo 2.1 driver: selection file id by file id with the FCP read,
// PINs local to the current DF, external authentication with DES key 3, keys
// found through their description records (file 0013), MANAGE SECURITY
// ENVIRONMENT before every RSA operation, records read by number and written
// by APPEND RECORD, and the access rules of a DF finished by LockFileByPath.
#pragma once

#include <functional>

#include "server/cards/CardISO.h"

// What a key description record of file 0013 says of a key.
struct OrgaKeyInfo {
    std::uint8_t keyNumber = 0;
    std::uint8_t seNumber = 0;
    std::uint16_t algorithm = 0;
    std::uint8_t algorithmReference = 0;
    std::uint8_t crtTag = 0;
};

// Where a new object's access rule lives in the DF's rule file 0030: the
// record, and the rule itself when it must be appended there first.
struct RuleBlock {
    std::uint8_t append = 0;
    std::uint8_t record = 0;
    std::uint8_t rule[255] = {};
    std::uint8_t length = 0;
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
    CK_RV CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                     const std::uint8_t* dfName, std::uint32_t dfNameLen,
                     AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                     std::uint8_t* header, std::uint32_t headerLen) override;
    CK_RV FormatKey(const CardKeySpec* key, std::uint8_t* buffer, std::uint32_t* length) override;

    // The access rule of an object (kind 1 EF, 2 DF, 3 PIN or DES key, 4 RSA
    // key); *len in: the room (at most 255), out: the rule's length.
    CK_RV BuildAccessRule(std::uint32_t kind, std::uint8_t* rule, std::uint8_t* len, const AccessConditions& access,
                          const std::uint16_t* algorithms, bool wrap, bool allowGeneration, bool freeUpdate);
    // The rule record of an object: a fixed one, an equal rule of 0030, or the next free record.
    CK_RV AssignRuleRecord(std::uint16_t objectId, std::uint32_t kind, const AccessConditions& access,
                           RuleBlock* block, const std::uint16_t* algorithms, bool wrap, bool allowGeneration);
    // The FCP of a new DF or EF, followed by 64 00; *outLen in: room, out: bytes.
    CK_RV BuildFcp(std::uint32_t kind, std::uint16_t fid, std::uint32_t size, const std::uint8_t* name,
                   std::uint32_t nameLen, const AccessConditions& access, RuleBlock* block, std::uint8_t* out,
                   std::uint32_t* outLen);
    // A new DF's access-rule file and its first four rules; *len out: always the length.
    CK_RV BuildDfData(const AccessConditions& access, std::uint8_t* out, std::uint32_t* len);
    // The public key object of a key file.
    CK_RV FormatPublicKey(const CardKeySpec* key, std::uint8_t* out, std::uint32_t* len);
    // The PIN value as the card keeps it: its first 8 bytes enciphered under the value.
    static CK_RV TransformPin(std::uint8_t* value, std::uint32_t len);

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
    CK_RV AppendRecord(std::uint16_t fid, const std::uint8_t* data, std::uint32_t len);
    CK_RV UpdateRecordOf(std::uint16_t fid, const std::uint8_t* data, std::uint32_t len, std::uint8_t number);
    // APPEND RECORD to a system file, creating the file with this first record when it is missing.
    CK_RV AppendSystemRecord(std::uint16_t fid, const std::uint8_t* data, std::uint32_t len);
    CK_RV CreatePinObject(const AccessConditions& access, const std::uint8_t* data, std::uint32_t dataLen);
    // `marker`: 1 create without data ("C"), 2 only generate ("U"), 0 otherwise.
    CK_RV CreateKeyObject(std::uint16_t fid, const AccessConditions& access, std::uint8_t* data, std::uint32_t marker);
    CK_RV GenerateKeyPair(CardKeySpec* spec, std::uint16_t fid, const std::uint16_t* algorithms);
    // Reads the description records of file 0013 until `found` holds for one.
    CK_RV m_WalkKeys(const std::function<bool(const OrgaKeyInfo&)>& found, OrgaKeyInfo* info);
    CK_RV m_RestoreRule(std::uint16_t fid, const AccessConditions& access, std::uint8_t record);

    std::uint16_t m_selectedFid = 0;
    std::uint16_t m_currentDfId = 0;
    std::uint32_t m_selectedKind = 0;
};
