// CEngine: the base of every mechanism engine.  A token makes one engine per
// operation (CToken::NewEngine); the session holds it as its active engine,
// starts it with InitOperation and forwards the data calls to it.  The base
// records the active operation, checks that the key allows it and answers
// every operation an engine kind does not implement.
#pragma once

#include "pkcs11.h"

#include <cstdint>

class CByteBuffer;
class CAttributeList;
class CSession;

// Operation codes of InitOperation and the active operation.
enum EngineOperation : CK_ULONG {
    kOperationNone = 0,
    kOperationEncrypt = 1,
    kOperationDecrypt = 2,
    kOperationDigest = 3,
    kOperationSign = 4,
    kOperationSignRecover = 5,
    kOperationVerify = 6,
    kOperationVerifyRecover = 7,
    kOperationWrap = 8,
    kOperationUnwrap = 9,
    kOperationGenerate = 10,
};

class CEngine {
public:
    CEngine(CSession* session, CK_MECHANISM_TYPE mechanism);
    virtual ~CEngine() = default;
    CEngine(const CEngine&) = delete;
    CEngine& operator=(const CEngine&) = delete;

    virtual CK_RV InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
    virtual CK_RV ResetOperation();
    virtual bool IsOperationActive();
    virtual CK_MECHANISM_TYPE GetMechanism();
    virtual CK_RV GetOperationState(CByteBuffer& output);
    virtual CK_RV SetOperationState(CByteBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                                    CK_OBJECT_HANDLE authenticationKey);

    virtual CK_RV Encrypt(CByteBuffer& input, CByteBuffer& output);
    virtual CK_RV EncryptUpdate(CByteBuffer& input, CByteBuffer& output);
    virtual CK_RV EncryptFinal(CByteBuffer& output);
    virtual CK_RV Decrypt(CByteBuffer& input, CByteBuffer& output);
    virtual CK_RV DecryptUpdate(CByteBuffer& input, CByteBuffer& output);
    virtual CK_RV DecryptFinal(CByteBuffer& output);
    virtual CK_RV Digest(CByteBuffer& input, CByteBuffer& output);
    virtual CK_RV DigestUpdate(CByteBuffer& input);
    virtual CK_RV DigestKey(CK_OBJECT_HANDLE key);
    virtual CK_RV DigestFinal(CByteBuffer& output);
    // C_Encrypt (`single`) and C_EncryptUpdate, C_Digest and C_DigestUpdate
    // straight on the caller's memory, for engines that need no buffer of
    // their own: nothing of the caller's data is copied, so nothing is left to
    // wipe.  They check, answer, trace and keep the operation's state as the
    // buffered calls do; *outputLength holds the capacity on entry and the
    // produced (or needed) length on return.  Engines without them answer
    // CKR_FUNCTION_NOT_SUPPORTED at once, and the caller uses the buffered call.
    virtual CK_RV EncryptDirect(bool single, const unsigned char* input, CK_ULONG inputLength, unsigned char* output,
                                CK_ULONG* outputLength);
    virtual CK_RV DigestDirect(const unsigned char* input, CK_ULONG inputLength, unsigned char* output,
                               CK_ULONG* outputLength);
    virtual CK_RV DigestUpdateDirect(const unsigned char* input, CK_ULONG inputLength);
    virtual CK_RV Sign(CByteBuffer& data, CByteBuffer& signature);
    virtual CK_RV SignUpdate(CByteBuffer& data);
    virtual CK_RV SignFinal(CByteBuffer& signature);
    // The verifying operations take the signature first and the data second.
    virtual CK_RV Verify(CByteBuffer& signature, CByteBuffer& data);
    virtual CK_RV VerifyUpdate(CByteBuffer& data);
    virtual CK_RV VerifyFinal(CByteBuffer& signature);
    virtual CK_RV SignRecover(CByteBuffer& data, CByteBuffer& signature);
    virtual CK_RV VerifyRecover(CByteBuffer& signature, CByteBuffer& data);
    virtual CK_RV CreateKey(CAttributeList& keyTemplate, CK_OBJECT_HANDLE_PTR key);
    virtual CK_RV CreateKeyPair(CAttributeList& publicTemplate, CAttributeList& privateTemplate,
                                CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey);
    virtual CK_RV WrapKey(CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE wrappingKey, CByteBuffer& output);
    virtual CK_RV UnwrapKey(CAttributeList& keyTemplate, CK_OBJECT_HANDLE_PTR key, CK_OBJECT_HANDLE unwrappingKey,
                            CByteBuffer& wrapped);
    virtual CK_RV UnwrapKey(CK_ULONG, CK_ULONG, CK_ULONG);

    CK_ULONG ActiveOperation() const { return m_activeOperation; }

protected:
    CK_ULONG m_minKeySize = 0;
    CK_ULONG m_maxKeySize = 0;
    CK_FLAGS m_flags = 0;
    CK_MECHANISM_TYPE m_mechanism;
    CSession* m_session;
    CK_ULONG m_activeOperation = kOperationNone;
};
