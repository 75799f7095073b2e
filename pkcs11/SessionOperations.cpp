// CSession's cryptographic operations: obtaining, starting, driving, saving,
// restoring and discarding the session's active engine.
#include "pkcs11/Session.h"

#include <cstdint>

#include "common/ByteBuffer.h"
#include "common/Trace.h"
#include "pkcs11/Engine.h"
#include "pkcs11/Slot.h"
#include "pkcs11/Token.h"

namespace {

// Bytes in front of an engine's saved state: its mechanism as a 32-bit
// little-endian word, the same on both targets.
constexpr std::uint32_t kStateHeaderLength = 4;

} // namespace

// The session lock stays held for the whole call, so another thread using these methods cannot
// reset or replace m_engine while it works. Without an engine the callable is skipped and the
// caller gets CKR_OPERATION_NOT_INITIALIZED; otherwise the callable's result is returned
// unchanged.
template <class Call>
CK_RV CSession::WithEngine(Call call)
{
    MutexGuard guard(&m_lock);
    if (!m_engine)
        return CKR_OPERATION_NOT_INITIALIZED;
    return call(*m_engine);
}

// An engine that exists but is idle counts as no operation; SetActiveMechanism may replace it in
// that state.
bool CSession::IsOperationActive()
{
    MutexGuard guard(&m_lock);
    return m_engine && m_engine->IsOperationActive();
}

CK_ULONG CSession::ActiveOperation()
{
    MutexGuard guard(&m_lock);
    return m_engine ? m_engine->ActiveOperation() : kOperationNone;
}

// Chooses the engine that the WithEngine calls use, so it has to succeed before OperationInit can
// start anything. It only creates the engine and starts no operation.
CK_RV CSession::SetActiveMechanism(CK_MECHANISM_TYPE mechanism)
{
    MutexGuard guard(&m_lock);
    CToken* token = Token();
    // Tested before m_engine is touched, so an absent token leaves the current engine as it was.
    if (token == nullptr) {
        TraceLog("CSession::SetActiveMechanism() Token not present\n");
        return CKR_SESSION_CLOSED;
    }
    if (m_engine) {
        if (m_engine->IsOperationActive()) {
            TraceLog("CSession::SetActiveMechanism() Operation active\n");
            return CKR_OPERATION_ACTIVE;
        }
        // The idle engine goes before the new one is requested, so a mechanism the token rejects
        // leaves the session with no engine.
        m_engine.reset();
    }
    m_engine = token->NewEngine(mechanism, this);
    const bool made = m_engine != nullptr;
    if (!made) {
        TraceLog("CSession::SetActiveMechanism() Mechanism invalid\n");
        return CKR_MECHANISM_INVALID;
    }
    return CKR_OK;
}

// Drops the engine even in the middle of an operation, and does nothing when there is none.
// SetOperationState relies on this, because SetActiveMechanism refuses to replace a busy engine.
CK_RV CSession::ClearActiveMechanism()
{
    MutexGuard guard(&m_lock);
    m_engine.reset();
    return CKR_OK;
}

// Starts the operation on the engine already chosen; the mechanism passed here does not select or
// create one.
CK_RV CSession::OperationInit(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    return WithEngine([&](CEngine& e) { return e.InitOperation(operation, mechanism, key); });
}

CK_RV CSession::Encrypt(CByteBuffer& input, CByteBuffer& output)
{
    return WithEngine([&](CEngine& e) { return e.Encrypt(input, output); });
}
CK_RV CSession::EncryptUpdate(CByteBuffer& input, CByteBuffer& output)
{
    return WithEngine([&](CEngine& e) { return e.EncryptUpdate(input, output); });
}
CK_RV CSession::EncryptFinal(CByteBuffer& output)
{
    return WithEngine([&](CEngine& e) { return e.EncryptFinal(output); });
}
CK_RV CSession::Decrypt(CByteBuffer& input, CByteBuffer& output)
{
    return WithEngine([&](CEngine& e) { return e.Decrypt(input, output); });
}
CK_RV CSession::DecryptUpdate(CByteBuffer& input, CByteBuffer& output)
{
    return WithEngine([&](CEngine& e) { return e.DecryptUpdate(input, output); });
}
CK_RV CSession::DecryptFinal(CByteBuffer& output)
{
    return WithEngine([&](CEngine& e) { return e.DecryptFinal(output); });
}
CK_RV CSession::EncryptDirect(bool single, const unsigned char* input, CK_ULONG inputLength, unsigned char* output,
                              CK_ULONG* outputLength)
{
    return WithEngine([&](CEngine& e) { return e.EncryptDirect(single, input, inputLength, output, outputLength); });
}
CK_RV CSession::DigestDirect(const unsigned char* input, CK_ULONG inputLength, unsigned char* output,
                             CK_ULONG* outputLength)
{
    return WithEngine([&](CEngine& e) { return e.DigestDirect(input, inputLength, output, outputLength); });
}
CK_RV CSession::DigestUpdateDirect(const unsigned char* input, CK_ULONG inputLength)
{
    return WithEngine([&](CEngine& e) { return e.DigestUpdateDirect(input, inputLength); });
}
CK_RV CSession::Digest(CByteBuffer& input, CByteBuffer& output)
{
    return WithEngine([&](CEngine& e) { return e.Digest(input, output); });
}
CK_RV CSession::DigestUpdate(CByteBuffer& input)
{
    return WithEngine([&](CEngine& e) { return e.DigestUpdate(input); });
}
CK_RV CSession::DigestKey(CK_OBJECT_HANDLE key)
{
    return WithEngine([&](CEngine& e) { return e.DigestKey(key); });
}
CK_RV CSession::DigestFinal(CByteBuffer& output)
{
    return WithEngine([&](CEngine& e) { return e.DigestFinal(output); });
}
CK_RV CSession::Sign(CByteBuffer& data, CByteBuffer& signature)
{
    return WithEngine([&](CEngine& e) { return e.Sign(data, signature); });
}
CK_RV CSession::Verify(CByteBuffer& signature, CByteBuffer& data)
{
    return WithEngine([&](CEngine& e) { return e.Verify(signature, data); });
}
CK_RV CSession::SignRecover(CByteBuffer& data, CByteBuffer& signature)
{
    return WithEngine([&](CEngine& e) { return e.SignRecover(data, signature); });
}
CK_RV CSession::VerifyRecover(CByteBuffer& signature, CByteBuffer& data)
{
    return WithEngine([&](CEngine& e) { return e.VerifyRecover(signature, data); });
}
CK_RV CSession::GenerateKey(CAttributeList& keyTemplate, CK_OBJECT_HANDLE_PTR key)
{
    return WithEngine([&](CEngine& e) {
        // Checked inside the callable, so a missing engine is reported before a refused template,
        // and the check and the creation run under one hold of the lock.
        const CK_RV rv = m_CheckMayCreate(keyTemplate);
        return rv != CKR_OK ? rv : e.CreateKey(keyTemplate, key);
    });
}
CK_RV CSession::GenerateKeyPair(CAttributeList& publicTemplate, CAttributeList& privateTemplate,
                                CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey)
{
    return WithEngine([&](CEngine& e) {
        // Both templates must pass before the engine creates anything, so a refused private
        // template leaves no public key behind. If both would fail, the public template's error is
        // returned.
        CK_RV rv = m_CheckMayCreate(publicTemplate);
        if (rv == CKR_OK)
            rv = m_CheckMayCreate(privateTemplate);
        return rv != CKR_OK ? rv : e.CreateKeyPair(publicTemplate, privateTemplate, publicKey, privateKey);
    });
}
CK_RV CSession::WrapKey(CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE wrappingKey, CByteBuffer& output)
{
    return WithEngine([&](CEngine& e) { return e.WrapKey(key, wrappingKey, output); });
}
CK_RV CSession::UnwrapKey(CAttributeList& keyTemplate, CK_OBJECT_HANDLE_PTR key, CK_OBJECT_HANDLE unwrappingKey,
                          CByteBuffer& wrapped)
{
    return WithEngine([&](CEngine& e) { return e.UnwrapKey(keyTemplate, key, unwrappingKey, wrapped); });
}

// Produces the mechanism header followed by the engine's state, the layout SetOperationState reads
// back. The incoming length of output is the room the caller offers.
CK_RV CSession::GetOperationState(CByteBuffer& output)
{
    MutexGuard guard(&m_lock);
    // The engine is offered only what remains after the header: 20 bytes become 16. With 4 or
    // fewer the subtraction would wrap or leave nothing, so 0 is offered.
    const std::uint32_t offered = output.Length() >= kStateHeaderLength + 1 ? output.Length() - kStateHeaderLength : 0;
    CK_RV rv = output.SetLength(offered);
    if (rv != CKR_OK)
        return rv;
    if (!m_engine)
        return CKR_OPERATION_NOT_INITIALIZED;
    rv = m_engine->GetOperationState(output);
    // The length left in output covers the engine's state alone, so the header is added before the
    // caller sees it: 16 becomes 20.
    if (rv == CKR_BUFFER_TOO_SMALL) {
        output.SetLength(output.Length() + kStateHeaderLength);
        return rv;
    }
    if (rv != CKR_OK)
        return rv;
    rv = output.InsertHead(kStateHeaderLength);
    if (rv != CKR_OK)
        return rv;
    // Written byte by byte, lowest first, so the result does not depend on host byte order or the
    // width of CK_ULONG: 0x1082 is stored as 82 10 00 00.
    const auto mechanism = static_cast<std::uint32_t>(m_engine->GetMechanism());
    for (std::uint32_t i = 0; i < kStateHeaderLength; ++i)
        output.Data()[i] = static_cast<unsigned char>(mechanism >> (8 * i));
    return CKR_OK;
}

// Replaces the current engine with one rebuilt from a saved state. The header is removed from the
// caller's buffer. ClearActiveMechanism and SetActiveMechanism take m_lock again while it is held
// here, so the lock must allow re-entry by the same thread.
CK_RV CSession::SetOperationState(CByteBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                                  CK_OBJECT_HANDLE authenticationKey)
{
    MutexGuard guard(&m_lock);
    // A state too short for its header is refused before the running engine is discarded. Exactly
    // 4 bytes pass, and the engine then receives an empty state.
    if (state.Length() < kStateHeaderLength)
        return CKR_SAVED_STATE_INVALID;
    std::uint32_t mechanism = 0;
    for (std::uint32_t i = 0; i < kStateHeaderLength; ++i)
        mechanism |= static_cast<std::uint32_t>(state.Data()[i]) << (8 * i);
    state.RemoveHead(kStateHeaderLength);
    ClearActiveMechanism();
    // Any failure here, an absent token included, is reported as an invalid saved state; the
    // previous engine is already gone by then.
    if (SetActiveMechanism(mechanism) != CKR_OK)
        return CKR_SAVED_STATE_INVALID;
    const CK_RV rv = m_engine->SetOperationState(state, encryptionKey, authenticationKey);
    // An engine that rejected the state is not kept, so later calls report
    // CKR_OPERATION_NOT_INITIALIZED instead of using a partly restored one.
    if (rv != CKR_OK)
        ClearActiveMechanism();
    return rv;
}
