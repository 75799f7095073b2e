// CProfileGalactIC: the De La Rue GalactIC card application of the Identrus
// scheme.  Two signature keys with their certificates, four CA certificates,
// a card state (a life-cycle value that decides which objects exist),
// transaction counters and descriptive files lie at fixed file ids.  The card
// shows two tokens: PIN index 1, "(Public)", with the utility signature key
// usable without a PIN, and PIN index 2, the identity token, whose key needs
// the cardholder PIN for every single signature.
//
// The card state, the issuer files and the certificates are written without
// a PIN and without a login (the card's own access rules decide), as the
// card application defines it; the state object is public.
#pragma once

#include "server/profiles/Profile.h"

class CProfileGalactIC : public CProfile {
public:
    // The AID goes to the card driver (also an empty one); with one, the card
    // is of version 1.1 and its state codes 01 02 04 08 10 20 40 80, without,
    // of version 1.0 with 01 02 FF 04 08 10 20 40.
    CProfileGalactIC(CCard* card, const std::uint8_t* aid, std::uint32_t aidLength);

    CK_RV Initialize() override;
    CK_RV GetTokenLabel(std::uint8_t index, std::uint8_t* buffer, std::uint32_t* length) override;
    CK_RV GetManufacturer(std::uint8_t* buffer, std::uint32_t* length) override;
    CK_RV GetSerialNumber(std::uint8_t* buffer, std::uint32_t* length) override;
    bool IsUserPinInitialized(std::uint8_t index) override;
    bool IsLoginRequired(std::uint8_t index) override;
    bool IsPinToBeChanged(std::uint8_t index) override;
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, std::uint32_t* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, std::uint32_t* maxKeySize, std::uint32_t* minKeySize,
                           std::uint32_t* flags) override;
    std::uint8_t GetPinTriesLeft(std::uint8_t index) override;
    CK_RV GetPinUsageLimit(std::uint8_t index, std::uint8_t* limit) override;
    CK_RV GetPinInfo(std::uint8_t index, PinInfo* info) override;
    std::uint32_t GetPinCount() override;
    CK_RV FindNextPrivateKey(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextPublicKey(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextCertificate(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextDataObject(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV GetKeyUsage(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                      std::uint32_t* usage) override;
    CK_RV Login(std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength, bool selectDf) override;
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, std::uint8_t* data, std::uint32_t* length, std::uint32_t modulusLength,
               std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength, const std::uint8_t* keyPath,
               std::uint32_t keyPathLength, std::uint32_t keyReference) override;
    CK_RV ReadFileById(std::uint16_t fileId, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* length,
                       std::uint32_t objectCount, std::uint8_t index, const std::uint8_t* pin,
                       std::uint32_t pinLength) override;
    CK_RV ReadFile(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset, std::uint8_t* buffer,
                   std::uint32_t* length, std::uint32_t objectCount, std::uint8_t index, const std::uint8_t* pin,
                   std::uint32_t pinLength) override;
    CK_RV WriteFileById(std::uint16_t fileId, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length,
                        std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength) override;
    // Only the card state (44 00, one byte) can be written, by the card's state command.
    CK_RV WriteDataObject(std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t pathSize,
                          std::uint32_t* offset, const std::uint8_t* value, std::uint32_t length, std::uint8_t index,
                          const std::uint8_t* pin, std::uint32_t pinLength) override;
    CK_RV CreateCertificate(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                            std::uint32_t labelLength, const std::uint8_t* der, std::uint32_t derLength,
                            std::uint8_t objectFlags, std::uint8_t index, const std::uint8_t* pin,
                            std::uint32_t pinLength, std::uint8_t* path, std::uint32_t* pathLength,
                            std::uint32_t* offset) override;
    CK_RV CreateDataObject(const std::uint8_t* application, std::uint32_t applicationLength, const std::uint8_t* label,
                           std::uint32_t labelLength, const std::uint8_t* value, std::uint32_t valueLength,
                           std::uint8_t objectFlags, std::uint8_t index, const std::uint8_t* pin,
                           std::uint32_t pinLength, std::uint8_t* path, std::uint32_t* pathLength,
                           std::uint32_t* offset) override;

    std::uint8_t CardState() const { return m_state; }

private:
    CK_RV m_ReadState();
    // A text file (issuer or product name) up to its first zero, trailing blanks removed.
    CK_RV m_Text(std::uint16_t fileId, std::uint32_t size, char* text, bool* read);
    std::uint8_t m_FileByte(std::uint16_t fileId, std::uint8_t otherwise);
    CK_RV m_PublicKeyFromFiles(std::uint16_t fileId, std::uint8_t* buffer, std::uint32_t* length);
    std::uint8_t T(int i) const { return m_states[i]; }

    std::uint8_t m_state = 0;
    char m_manufacturer[17] = {};
    char m_label[33] = {};
    bool m_manufacturerRead = false;
    bool m_labelRead = false;
    std::uint8_t m_states[8] = {};
};
