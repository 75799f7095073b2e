// CTokenP12: one PKCS#12 file (.p12) as a PKCS#11 token.  The file's
// certificates and data objects are token objects from the start, its private
// and secret keys after a login; RSA runs in software.  Every change reads the
// file again, opens it with the PIN, changes the bag list and replaces the
// whole file (through a temporary file and a rename).  The file's
// modification time is the token's serial number: a time that changes from
// outside closes the token's sessions.  A PIN policy lives in a data object
// of the file or comes from the configuration.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CryptoLib/pkcs12.h"
#include "pkcs11/TokenFile.h"

// The PIN policy record, also the value of the policy data object in a file.
struct P12PinPolicy {
    std::uint8_t format = 7; // a stored record is taken only when at most 7
    std::uint8_t minPinLen = 2;
    std::uint8_t maxPinLen = 32;
    std::uint8_t maxInRow = 32; // most equal characters in a row
    std::uint8_t maxInSeq = 32; // most characters in a row that follow the sequence table
    std::uint8_t minDigits = 0;
    std::uint8_t minNonDigits = 0;

    static constexpr std::size_t kSize = 7;
    std::array<std::uint8_t, kSize> Bytes() const
    {
        return {format, minPinLen, maxPinLen, maxInRow, maxInSeq, minDigits, minNonDigits};
    }
};

// CKA_OBJECT_ID of the policy data object: the dotted text itself.
inline constexpr char kP12PolicyObjectId[] = "1.2.752.36.2.2.4";

class CTokenP12 : public CTokenFile {
public:
    CTokenP12();
    ~CTokenP12() override;

    // Under the token lock: the file's path, the token label (its first 32
    // bytes) and the slot; reads the file and its public objects.
    CK_RV Init(const char* path, const char* label, CK_SLOT_ID slotId) override;
    using CToken::Init;

    CK_RV Login(CK_USER_TYPE user, const CByteBuffer& pin) override;
    CK_RV SetPIN(const CByteBuffer& oldPin, const CByteBuffer& newPin) override;
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributeList& changes) override;
    CK_RV LoadObjects() override;

    // Changes one attribute of a token object (CKA_LABEL, CKA_ID, CKA_SUBJECT,
    // CKA_ISSUER); CKA_ID changes every object of the same identifier.  With
    // `apply` false only checks that the change can be made.
    CK_RV Change(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length,
                 bool apply = true);
    bool IsPinValid(const unsigned char* pin, CK_ULONG length);
    void LoadPinPolicy();

    const P12PinPolicy& PinPolicy() const { return m_policy; }
    bool PolicyFound() const { return m_policyFound; }

protected:
    // Reads the file again and opens it with the token's PIN.
    CK_RV m_Reopen();
    // Re-encodes the image from a changed bag list: `edit` changes the list of the
    // file's bags (pointers stay valid while it runs); the image is encoded
    // under the token's PIN.  The file is not written here.
    CK_RV m_RewriteBags(const std::function<CK_RV(std::vector<P12Object>&)>& edit);
    CK_RV m_GetObjects(SecureBytes& buffer, std::vector<P12Object>& objects);
    // Whether the file holds a bag with the identifier (CKR_DEVICE_ERROR when not).
    CK_RV m_HasBag(const std::vector<std::uint8_t>& id);
    // Gives the bags of an identifier a new CKA_ID, or the object's own bag
    // (else the first of the identifier) a new CKA_LABEL, in the codec's image.
    CK_RV m_ChangeBag(CK_ATTRIBUTE_TYPE type, CK_OBJECT_CLASS objectClass, const std::vector<std::uint8_t>& oldId,
                      const std::uint8_t* value, CK_ULONG length);
    // Writes the image and stores the file's new serial number.
    CK_RV m_WriteFile();
    // A new codec on the file as it is: the old one's PIN and keys go with it.
    void m_ForgetFile() override;

    // The file-token frame's storage: a new object becomes a bag of the file
    // (a public key stays in memory, the file has no place for it); only a
    // token object is made.
    const FrameTexts& m_Texts() const override;
    CK_RV m_CheckNewObject(CAttributeList& attributes) override;
    CK_RV m_ReopenFile(bool destroying) override;
    CK_RV m_StoreObject(CK_OBJECT_CLASS objectClass, CAttributeList& attributes) override;
    void m_DescribeObject(CPkcsObject& object, StoredObject& out) override;
    CK_RV m_UnstoreObject(const StoredObject& object, CK_OBJECT_HANDLE handle) override;
    CK_RV m_CheckPin(const CByteBuffer& pin, CByteBuffer& withZero);

    std::unique_ptr<CPkcs12Context> m_codec;
    P12PinPolicy m_policy;
    bool m_policyFound = false;
};
