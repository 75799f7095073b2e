// CSession: one PKCS#11 session, the link between an application and the
// token of one slot.  It holds the notification callback, at most one active
// mechanism engine, at most one object search and the handles of the session
// objects it created.  Its login state is always asked of the token, so a
// login through one session changes every session of that token.
#pragma once

#include "pkcs11.h"

#include <memory>
#include <vector>

#include "common/Mutex.h"

class CAttributeList;
class CByteBuffer;
class CEngine;
class CObjectTable;
class CPkcsObject;
class CPreparedKey;
class CSlot;
class CToken;

// Handles below this value name session objects; from it on, token objects.
inline constexpr CK_OBJECT_HANDLE kFirstTokenHandle = 0x10000;
// The most handles one search returns.
inline constexpr CK_ULONG kMaxSearchHandles = 200;

class CSession {
public:
    CSession();
    ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    CK_RV Init(CK_FLAGS flags, std::shared_ptr<CSlot> slot, CObjectTable* sessionObjects, CK_VOID_PTR application,
               CK_NOTIFY notify, CK_SESSION_HANDLE handle);
    CK_RV GetInfo(CK_SESSION_INFO* info);
    CSlot* GetSlot() const { return m_slot.get(); }
    CK_SLOT_ID SlotId() const { return m_slotId; }
    CK_SESSION_HANDLE Handle() const { return m_handle; }

    CK_RV Login(CK_USER_TYPE user, const CByteBuffer& pin);
    CK_RV LoginSO(const CByteBuffer& pin);
    CK_RV LoginUser(const CByteBuffer& pin);
    CK_RV Logout();
    CK_RV InitPIN(const CByteBuffer& pin);
    CK_RV SetPIN(const CByteBuffer& oldPin, const CByteBuffer& newPin);
    CPkcsObject* GetObject(CK_OBJECT_HANDLE handle);
    void ReleaseObject(CK_OBJECT_HANDLE handle);
    CK_RV SessionSeedRandom(const CByteBuffer& seed);
    CK_RV SessionGenerateRandom(CByteBuffer& output);

    // Operations (the active engine).
    CK_RV SetActiveMechanism(CK_MECHANISM_TYPE mechanism);
    CK_RV ClearActiveMechanism();
    CK_RV OperationInit(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
    CK_RV Encrypt(CByteBuffer& input, CByteBuffer& output);
    CK_RV EncryptUpdate(CByteBuffer& input, CByteBuffer& output);
    CK_RV EncryptFinal(CByteBuffer& output);
    CK_RV Decrypt(CByteBuffer& input, CByteBuffer& output);
    CK_RV DecryptUpdate(CByteBuffer& input, CByteBuffer& output);
    CK_RV DecryptFinal(CByteBuffer& output);
    CK_RV Digest(CByteBuffer& input, CByteBuffer& output);
    CK_RV DigestUpdate(CByteBuffer& input);
    CK_RV DigestKey(CK_OBJECT_HANDLE key);
    CK_RV DigestFinal(CByteBuffer& output);
    // The engine's steps on the caller's memory (CEngine::EncryptDirect).
    CK_RV EncryptDirect(bool single, const unsigned char* input, CK_ULONG inputLength, unsigned char* output,
                        CK_ULONG* outputLength);
    CK_RV DigestDirect(const unsigned char* input, CK_ULONG inputLength, unsigned char* output, CK_ULONG* outputLength);
    CK_RV DigestUpdateDirect(const unsigned char* input, CK_ULONG inputLength);
    CK_RV Sign(CByteBuffer& data, CByteBuffer& signature);
    CK_RV Verify(CByteBuffer& signature, CByteBuffer& data);
    CK_RV SignRecover(CByteBuffer& data, CByteBuffer& signature);
    CK_RV VerifyRecover(CByteBuffer& signature, CByteBuffer& data);
    CK_RV GenerateKey(CAttributeList& keyTemplate, CK_OBJECT_HANDLE_PTR key);
    CK_RV GenerateKeyPair(CAttributeList& publicTemplate, CAttributeList& privateTemplate,
                          CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey);
    CK_RV WrapKey(CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE wrappingKey, CByteBuffer& output);
    CK_RV UnwrapKey(CAttributeList& keyTemplate, CK_OBJECT_HANDLE_PTR key, CK_OBJECT_HANDLE unwrappingKey,
                    CByteBuffer& wrapped);
    CK_RV GetOperationState(CByteBuffer& output);
    CK_RV SetOperationState(CByteBuffer& state, CK_OBJECT_HANDLE encryptionKey, CK_OBJECT_HANDLE authenticationKey);
    // True while the active engine runs an operation (tests and the exports'
    // ends-the-operation rules).
    bool IsOperationActive();
    // The operation code of the active engine; 0 without one.
    CK_ULONG ActiveOperation();

    // Objects, attributes and search.
    CK_RV Create(CK_OBJECT_HANDLE_PTR handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
    CK_RV Create(CK_OBJECT_HANDLE_PTR handle, CAttributeList& attributes);
    CK_RV Remove(CK_OBJECT_HANDLE handle);
    CK_RV RemoveAll(CK_ATTRIBUTE_TYPE type, CK_BBOOL value);
    CK_RV Copy(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR changes, CK_ULONG count, CK_OBJECT_HANDLE_PTR newHandle);
    // The prepared key kept with a session or token object (null for none),
    // and storing one.
    std::shared_ptr<CPreparedKey> PreparedKey(CK_OBJECT_HANDLE handle);
    void SetPreparedKey(CK_OBJECT_HANDLE handle, std::shared_ptr<CPreparedKey> prepared);
    CK_RV GetAttributeValue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count, bool internal);
    CK_RV Change(CK_OBJECT_HANDLE handle, CAttributeList& values, bool internal);
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributeList& changes);
    CK_RV FindInit(CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
    CK_RV FindInit(CAttributeList& searchTemplate);
    CK_RV Find(CK_OBJECT_HANDLE_PTR handles, CK_ULONG_PTR count, CK_ULONG maximum);
    CK_RV FindFinal();

private:
    CToken* Token();
    CK_STATE RefreshState();
    // The session-state rules of Create for an object made from `attributes`,
    // asked before a key is generated, so that a caller who may not store
    // the key never reaches the generator.
    CK_RV m_CheckMayCreate(CAttributeList& attributes);
    bool m_MatchObject(CK_OBJECT_HANDLE handle);
    CK_OBJECT_HANDLE NextSessionObject();
    bool IsReturned(CK_OBJECT_HANDLE handle) const;
    template <class Call>
    CK_RV WithEngine(Call call);

    CK_SESSION_INFO m_info{};
    std::shared_ptr<CSlot> m_slot;
    CK_SLOT_ID m_slotId = 0;
    std::unique_ptr<CEngine> m_engine;
    CObjectTable* m_sessionObjects = nullptr;
    std::vector<CK_OBJECT_HANDLE> m_ownObjects;
    std::vector<CK_OBJECT_HANDLE> m_returned;
    std::vector<CK_OBJECT_HANDLE> m_tokenResults;
    CK_ULONG m_searchCursor = 0;
    std::unique_ptr<CAttributeList> m_searchTemplate;
    CK_VOID_PTR m_application = nullptr;
    CK_NOTIFY m_notify = nullptr;
    CK_SESSION_HANDLE m_handle = 0;
    bool m_initialized = false;
    MutexHandle m_lock{};
};
