// CEngineRSA: the RSA mechanisms of the software tokens (PKCS #1 v1.5, raw
// X.509 and the MD2/MD5/SHA-1 hashing signatures) for encryption,
// decryption, signature, verification, both recovery forms and key wrapping;
// CEngineRSAKeyGen generates key pairs into the session's objects.
#pragma once

#include <cstdint>
#include <memory>

#include "pkcs11.h"

#include "common/AttributeList.h"
#include "common/ByteBuffer.h"
#include "common/Trace.h"
#include "pkcs11/Engine.h"

class CPreparedKey;

// Padding kinds of CEngineRSA.
inline constexpr CK_ULONG kRsaPaddingNone = 0;
inline constexpr CK_ULONG kRsaPaddingPkcs1 = 1;

struct RsaKey;

class CEngineRSA : public CEngine {
public:
    CEngineRSA(CSession* session, CK_MECHANISM_TYPE mechanism, CK_ULONG padding);
    ~CEngineRSA() override;
    static constexpr CK_MECHANISM_INFO GetMechanismInfo()
    {
        return CK_MECHANISM_INFO{0, 4096,
                                 CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                                     CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP};
    }

    CK_RV InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) override;
    CK_RV Encrypt(CByteBuffer& input, CByteBuffer& output) override;
    CK_RV Decrypt(CByteBuffer& input, CByteBuffer& output) override;
    CK_RV Sign(CByteBuffer& data, CByteBuffer& signature) override;
    CK_RV Verify(CByteBuffer& signature, CByteBuffer& data) override;
    CK_RV SignRecover(CByteBuffer& data, CByteBuffer& signature) override;
    CK_RV VerifyRecover(CByteBuffer& signature, CByteBuffer& data) override;
    CK_RV WrapKey(CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE wrappingKey, CByteBuffer& output) override;
    CK_RV UnwrapKey(CAttributeList& keyTemplate, CK_OBJECT_HANDLE_PTR key, CK_OBJECT_HANDLE unwrappingKey,
                    CByteBuffer& wrapped) override;
    using CEngine::UnwrapKey;

    virtual CK_RV SetKey(CK_OBJECT_HANDLE key);
    // kind 1: signature block (type 1), 0: encryption block (type 2).
    // *length holds the key size on entry.
    virtual CK_RV AddPadding(unsigned char* output, CK_ULONG* length, const unsigned char* input, CK_ULONG inputLength,
                             int kind);
    // kind 1: an encryption block is expected, 0: a signature block.
    // *length holds the capacity on entry.
    virtual CK_RV RemovePadding(unsigned char* output, CK_ULONG* length, unsigned char* block, CK_ULONG blockLength,
                                int kind);
    // The DER DigestInfo of the input's digest; output may be the input.
    virtual CK_RV GenerateDigestInfo(CByteBuffer& input, CByteBuffer& output);

protected:
    // Whether `operation` uses the private key (decryption, signature,
    // signature with recovery, unwrapping).
    static bool PrivateOperation(CK_ULONG operation);
    // The key's type and the components an operation reads (the modulus and
    // the public exponent; the six private ones after them for a private
    // operation), as attribute slots into one buffer that wipes itself.
    struct KeyRead {
        KeyRead() = default;
        KeyRead(const KeyRead&) = delete;
        KeyRead& operator=(const KeyRead&) = delete;
        // Sets the slots up: CKR_HOST_MEMORY when the buffer is not there.
        CK_RV Prepare(bool privateOperation);
        CByteBuffer room;
        std::uint32_t keyType = 0;
        CK_ATTRIBUTE slots[9] = {}; // the type first, then the components
        CK_ULONG count = 0;         // slots in use
    };
    // CKR_KEY_TYPE_INCONSISTENT (traced) unless the type slot read CKK_RSA.
    static CK_RV CheckKeyType(const CK_ATTRIBUTE& type);
    // m_key becomes the type and those of the first `n` slots that hold a
    // value of fitting size.
    CK_RV KeepKey(const KeyRead& read, CK_ULONG n);
    // The key of the operation: the RsaKey kept with the key object when it has
    // the parts needed, else one converted from m_key and kept with the object
    // (with its prepared numbers and blinding pair) for the next operation.
    CK_RV OperationKey(bool privateKey, std::shared_ptr<const RsaKey>& key);
    // The start of a signature, whichever engine makes it: the operation ends
    // here (a too-small buffer starts it again), and `toSign` becomes the bytes
    // to pad, `data` itself or for the hashing mechanisms its DigestInfo in
    // `info`.  The texts are the engine's traces of the two refusals.
    CK_RV BeginSign(CByteBuffer& data, CByteBuffer& info, CByteBuffer*& toSign, TraceFormat<> notInitialized,
                    TraceFormat<> digestFailed);

    CAttributeList m_key;
    CK_OBJECT_HANDLE m_keyHandle = 0; // the object m_key was read from
    // The key object's prepared key as SetKey found it, in place of m_key:
    // the operation uses the numbers the object had when it started.
    std::shared_ptr<CPreparedKey> m_prepared;
    CK_ULONG m_padding;
    CK_MECHANISM_TYPE m_digest = 0;
};

class CEngineRSAKeyGen : public CEngine {
public:
    CEngineRSAKeyGen(CSession* session, CK_MECHANISM_TYPE mechanism);
    static constexpr CK_MECHANISM_INFO GetMechanismInfo()
    {
        // Below 512 bits a key protects nothing.
        return CK_MECHANISM_INFO{512, 4096, CKF_GENERATE_KEY_PAIR};
    }
    CK_RV InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) override;
    CK_RV CreateKeyPair(CAttributeList& publicTemplate, CAttributeList& privateTemplate, CK_OBJECT_HANDLE_PTR publicKey,
                        CK_OBJECT_HANDLE_PTR privateKey) override;
};
