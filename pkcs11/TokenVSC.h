// CTokenVSC: one PSE file (.pse, the crypto library's PIN-protected token
// file) as a PKCS#11 token.  Each entry of the file holds an identifier, a
// certificate or a bare public key, and an RSA private key; the token shows
// them as certificate, public-key and private-key objects and runs the RSA
// mechanisms in software.  Every change reads the file again, checks the PIN
// and lets the PSE functions rewrite the file.  Presence and the serial number
// follow the file's modification time.
#pragma once

#include <string>

#include "common/Trace.h"
#include "pkcs11/TokenFile.h"

struct PseContext;

class CTokenVSC : public CTokenFile {
public:
    CTokenVSC();
    ~CTokenVSC() override;

    // Under the token lock: the file's path, the token label (its first 32
    // bytes) and the slot.  The file is not read here.
    CK_RV Init(const char* path, const char* label, CK_SLOT_ID slotId) override;
    using CToken::Init;

    CK_RV Login(CK_USER_TYPE user, const CByteBuffer& pin) override;
    CK_RV SetPIN(const CByteBuffer& oldPin, const CByteBuffer& newPin) override;
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributeList& changes) override;
    CK_RV LoadObjects() override;

    // Changes one attribute of a token object: CKA_ID in the file and in every
    // object of the entry, CKA_LABEL, CKA_SUBJECT and CKA_ISSUER in memory only.
    CK_RV Change(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);

private:
    // Reads the file anew and opens it with the token's PIN.
    CK_RV m_ReadUnlocked(TraceFormat<> readTrace, TraceFormat<> pinTrace, bool logoutOnBadPin);
    // The token's PIN as the zero-terminated text the PSE functions take.
    const char* m_PinText() const;
    // Frees the decoded file: it holds the PIN and the private keys in clear.
    void m_ForgetFile() override;

    // The file-token frame's storage: a new object goes into an entry of the
    // file by its identifier, and a removal takes its part of the entry.
    const FrameTexts& m_Texts() const override;
    CK_RV m_ReopenFile(bool destroying) override;
    CK_RV m_StoreObject(CK_OBJECT_CLASS objectClass, CAttributeList& attributes) override;
    void m_DescribeObject(CPkcsObject& object, StoredObject& out) override;
    CK_RV m_UnstoreObject(const StoredObject& object, CK_OBJECT_HANDLE handle) override;

    PseContext* m_context = nullptr;
};
