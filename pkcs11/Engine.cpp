/*
 * Keeps track of the one operation an engine may have active and checks that a key permits it.
 * InitOperation marks the operation and reads the matching permission attribute through the
 * session; ResetOperation clears the mark so that another can begin. The cryptographic and
 * key-management methods do no work here: each answers with an error code. They change neither the
 * buffers nor the active operation.
 */
#include "pkcs11/Engine.h"

#include "common/ByteBuffer.h"
#include "common/Trace.h"
#include "pkcs11/Session.h"

namespace {

// The key attribute that must be TRUE for an operation; 0 for none.
CK_ATTRIBUTE_TYPE KeyAttributeFor(CK_ULONG operation)
{
    // A return of 0 can stand for "none" because in PKCS #11 that value is CKA_CLASS, which is not
    // a permission flag.
    switch (operation) {
    case kOperationEncrypt:
        return CKA_ENCRYPT;
    case kOperationDecrypt:
        return CKA_DECRYPT;
    case kOperationSign:
        return CKA_SIGN;
    case kOperationSignRecover:
        return CKA_SIGN_RECOVER;
    case kOperationVerify:
        return CKA_VERIFY;
    // Verify with recovery is checked against CKA_VERIFY, as for verify.
    case kOperationVerifyRecover:
        return CKA_VERIFY;
    case kOperationWrap:
        return CKA_WRAP;
    case kOperationUnwrap:
        return CKA_UNWRAP;
    // An operation not listed above needs no permission, and InitOperation then accepts any key
    // handle without reading it.
    default:
        return 0;
    }
}

} // namespace

// A null session is accepted; it matters only once InitOperation has a key to check.
CEngine::CEngine(CSession* session, CK_MECHANISM_TYPE mechanism) : m_mechanism(mechanism), m_session(session) {}

// Two calls in a row without a ResetOperation between them give CKR_OPERATION_ACTIVE, even for the
// same operation. The mechanism argument is not looked at here; GetMechanism keeps answering with
// the constructor's value.
CK_RV CEngine::InitOperation(CK_ULONG operation, CK_MECHANISM_PTR, CK_OBJECT_HANDLE key)
{
    if (m_activeOperation != kOperationNone) {
        TraceLog("CEngine::InitOperation() Operation active\n");
        return CKR_OPERATION_ACTIVE;
    }
    // Marked before the key is checked, so the mark also stays after a refusal below;
    // ResetOperation must be called before the next attempt.
    m_activeOperation = operation;
    // Handle 0 is no object in PKCS #11, so there is no attribute to read; this is the way for
    // operations without a key.
    if (key == 0)
        return CKR_OK;
    const CK_ATTRIBUTE_TYPE attribute = KeyAttributeFor(operation);
    if (attribute == 0)
        return CKR_OK;
    if (m_session == nullptr) {
        TraceLog("CEngine::InitOperation() Session missing\n");
        return CKR_SESSION_CLOSED;
    }
    // Starts as CK_FALSE, so the operation is allowed only if the read really stores a true value.
    CK_BBOOL allowed = CK_FALSE;
    CK_ATTRIBUTE read{attribute, &allowed, sizeof(allowed)};
    const CK_RV rv = m_session->GetAttributeValue(key, &read, 1, true);
    if (rv != CKR_OK) {
        TraceLog("CEngine::InitOperation() GetAttributeValue failed\n");
        // A key that lacks the attribute is the wrong type of key for this operation; every other
        // read error is reported as a bad handle.
        return rv == CKR_ATTRIBUTE_TYPE_INVALID ? CKR_KEY_TYPE_INCONSISTENT : CKR_KEY_HANDLE_INVALID;
    }
    if (allowed == CK_FALSE) {
        TraceLog("CEngine::InitOperation() Key function (0x%x) not permitted\n", static_cast<unsigned>(attribute));
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    return CKR_OK;
}

// Clears the mark whether or not an operation was active, so it can be called again without harm.
// The mechanism and the session stay as they are.
CK_RV CEngine::ResetOperation()
{
    m_activeOperation = kOperationNone;
    return CKR_OK;
}

bool CEngine::IsOperationActive() { return m_activeOperation != kOperationNone; }

CK_MECHANISM_TYPE CEngine::GetMechanism() { return m_mechanism; }

// Saving and restoring a state answer with different codes: CKR_FUNCTION_FAILED here,
// CKR_SAVED_STATE_INVALID in SetOperationState.
CK_RV CEngine::GetOperationState(CByteBuffer&)
{
    TraceLog("CEngine::GetOperationState() Function is not supported\n");
    return CKR_FUNCTION_FAILED;
}

CK_RV CEngine::SetOperationState(CByteBuffer&, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE)
{
    TraceLog("CEngine::SetOperationState() Function is not supported\n");
    return CKR_SAVED_STATE_INVALID;
}

// The three Direct methods answer CKR_FUNCTION_NOT_SUPPORTED and write no trace. The methods on
// CByteBuffer below answer CKR_KEY_FUNCTION_NOT_PERMITTED, so a caller can tell the two refusals
// apart.
CK_RV CEngine::EncryptDirect(bool, const unsigned char*, CK_ULONG, unsigned char*, CK_ULONG*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CEngine::DigestDirect(const unsigned char*, CK_ULONG, unsigned char*, CK_ULONG*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CEngine::DigestUpdateDirect(const unsigned char*, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

// From here on each method writes its own name to the trace before it refuses, which shows which
// step was asked of an engine that lacks it.
CK_RV CEngine::Encrypt(CByteBuffer&, CByteBuffer&)
{
    TraceLog("CEngine::Encrypt() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CEngine::EncryptUpdate(CByteBuffer&, CByteBuffer&)
{
    TraceLog("CEngine::EncryptUpdate() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CEngine::EncryptFinal(CByteBuffer&)
{
    TraceLog("CEngine::EncryptFinal() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CEngine::Decrypt(CByteBuffer&, CByteBuffer&)
{
    TraceLog("CEngine::Decrypt() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CEngine::DecryptUpdate(CByteBuffer&, CByteBuffer&)
{
    TraceLog("CEngine::DecryptUpdate() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CEngine::DecryptFinal(CByteBuffer&)
{
    TraceLog("CEngine::DecryptFinal() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CEngine::Digest(CByteBuffer&, CByteBuffer&)
{
    TraceLog("CEngine::Digest() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CEngine::DigestUpdate(CByteBuffer&)
{
    TraceLog("CEngine::DigestUpdate() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
// Refused without looking at the handle, so a valid and an invalid key get the same answer.
CK_RV CEngine::DigestKey(CK_OBJECT_HANDLE)
{
    TraceLog("CEngine::DigestKey() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CEngine::DigestFinal(CByteBuffer&)
{
    TraceLog("CEngine::DigestFinal() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CEngine::Sign(CByteBuffer&, CByteBuffer&)
{
    TraceLog("CEngine::Sign() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CEngine::SignUpdate(CByteBuffer&)
{
    TraceLog("CEngine::SignUpdate() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CEngine::SignFinal(CByteBuffer&)
{
    TraceLog("CEngine::SignFinal() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
// The code says that the function is not available, not that the signature is wrong; callers must
// not read it as a failed comparison.
CK_RV CEngine::Verify(CByteBuffer&, CByteBuffer&)
{
    TraceLog("CEngine::Verify() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CEngine::VerifyUpdate(CByteBuffer&)
{
    TraceLog("CEngine::VerifyUpdate() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CEngine::VerifyFinal(CByteBuffer&)
{
    TraceLog("CEngine::VerifyFinal() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CEngine::SignRecover(CByteBuffer&, CByteBuffer&)
{
    TraceLog("CEngine::SignRecover() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CEngine::VerifyRecover(CByteBuffer&, CByteBuffer&)
{
    TraceLog("CEngine::VerifyRecover() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
// The handle pointer is not written, so the caller must not use its value after this error.
CK_RV CEngine::CreateKey(CAttributeList&, CK_OBJECT_HANDLE_PTR)
{
    TraceLog("CEngine::CreateKey() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
// As with CreateKey, neither of the two handles is written.
CK_RV CEngine::CreateKeyPair(CAttributeList&, CAttributeList&, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR)
{
    TraceLog("CEngine::CreateKeyPair() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CEngine::WrapKey(CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CByteBuffer&)
{
    TraceLog("CEngine::WrapKey() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CEngine::UnwrapKey(CAttributeList&, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE, CByteBuffer&)
{
    TraceLog("CEngine::UnwrapKey() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
// An overload told apart from the one above only by its three plain numbers; both give the same
// trace text and the same code.
CK_RV CEngine::UnwrapKey(CK_ULONG, CK_ULONG, CK_ULONG)
{
    TraceLog("CEngine::UnwrapKey() Function is not supported\n");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
