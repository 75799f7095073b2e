/*
 * Signs and verifies 20-byte digests with DSA and generates DSA key pairs. InitOperation reads the
 * key's attributes from the session into m_key through SetKey; Sign or Verify then converts m_key
 * to a DsaKey for that one call. Both clear m_activeOperation once they start, and Sign restores
 * it when the signature buffer is too short. Key generation stands apart: CreateKeyPair checks
 * both templates, takes or generates the domain parameters, computes the two halves and stores
 * them as two session objects, removing the first if the second cannot be created.
 */
#include "pkcs11/EngineDSA.h"

#include <cstring>

#include "CryptoLib/dsa.h"
#include "CryptoLib/random.h"
#include "common/ByteBuffer.h"
#include "common/KeyAttributes.h"
#include "common/Trace.h"
#include "pkcs11/Session.h"
#include "platform/SecureMemory.h"

namespace {

// The prime may have 64 to 128 bytes, which is 512 to 1024 bits.
constexpr CK_ULONG kMinPrimeBytes = 64;
constexpr CK_ULONG kMaxPrimeBytes = 128;

// Frees the key on every way out of a method, including the early returns after a failed
// conversion. The key starts zeroed, so the destructor never meets uninitialised fields.
struct ScopedDsaKey {
    DsaKey key{};
    ~ScopedDsaKey() { dsaKeyFree(&key); }
};

// Turns an attribute error into the key error a caller of InitOperation expects. A missing
// attribute means the wrong kind of key, and a value that does not fit means a bad size. Call it
// only after a failure: CKR_OK would come back as CKR_KEY_HANDLE_INVALID.
CK_RV MapRead(CK_RV rv)
{
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID)
        return CKR_KEY_TYPE_INCONSISTENT;
    if (rv == CKR_BUFFER_TOO_SMALL)
        return CKR_KEY_SIZE_RANGE;
    return CKR_KEY_HANDLE_INVALID;
}

// Applied to the size of the converted key, whereas SetKey checks the stored length of the prime.
bool SizeInRange(std::int32_t size) { return size >= 64 && size <= 128; }

} // namespace

CEngineDSA::CEngineDSA(CSession* session, CK_MECHANISM_TYPE mechanism) : CEngine(session, mechanism)
{
    const CK_MECHANISM_INFO info = GetMechanismInfo();
    m_minKeySize = info.ulMinKeySize;
    m_maxKeySize = info.ulMaxKeySize;
    m_flags = info.flags;
}

CEngineDSA::~CEngineDSA() = default;

// The base goes first, as it checks that the key allows the operation. The key is loaded last,
// after the cheaper checks on operation, handle and parameter have passed.
CK_RV CEngineDSA::InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    CK_RV rv = CEngine::InitOperation(operation, mechanism, key);
    if (rv != CKR_OK) {
        TraceLog("CEngineDSA::InitOperation() Generic initialization failed\n");
        return rv;
    }
    if (operation != kOperationSign && operation != kOperationVerify) {
        TraceLog("CEngineDSA::InitOperation() Operation not supported by mechanism\n");
        return CKR_MECHANISM_INVALID;
    }
    if (key == 0) {
        TraceLog("CEngineDSA::InitOperation() Key object missing\n");
        return CKR_KEY_HANDLE_INVALID;
    }
    // DSA has nothing to configure, so a pointer or a length alone is enough to refuse. A null
    // mechanism skips the check.
    if (mechanism != nullptr && (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0)) {
        TraceLog("CEngineDSA::InitOperation() No parameters for DSA operations\n");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    rv = SetKey(key);
    if (rv != CKR_OK) {
        TraceLog("CEngineDSA::InitOperation() SetDSAKey failed\n");
        return rv;
    }
    return CKR_OK;
}

// Reads the key in two passes. The first has null value pointers and so yields just the lengths,
// with the key type read directly; the second fills one buffer sized from those lengths.
CK_RV CEngineDSA::SetKey(CK_OBJECT_HANDLE key)
{
    if (m_session == nullptr)
        return CKR_SESSION_CLOSED;
    std::uint32_t keyType = 0;
    CK_ATTRIBUTE read[5] = {{CKA_KEY_TYPE, &keyType, sizeof(keyType)},
                            {CKA_PRIME, nullptr, 0},
                            {CKA_SUBPRIME, nullptr, 0},
                            {CKA_BASE, nullptr, 0},
                            {CKA_VALUE, nullptr, 0}};
    CK_RV rv = m_session->GetAttributeValue(key, read, 5, true);
    if (rv != CKR_OK)
        return MapRead(rv);
    // The length is checked as well, since keyType is fully written only if the attribute has
    // exactly its size.
    if (read[0].ulValueLen != sizeof(keyType) || keyType != CKK_DSA) {
        TraceLog("CEngineDSA::SetKey() CKA_KEY_TYPE not CKK_DSA\n");
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    if (read[1].ulValueLen < kMinPrimeBytes || read[1].ulValueLen > kMaxPrimeBytes) {
        TraceLog("CEngineDSA::SetKey() Bad key size\n");
        return CKR_KEY_SIZE_RANGE;
    }
    CK_ULONG total = 0;
    for (int i = 1; i < 5; ++i) {
        // Bounds each length before it is added. The prime is at most 128 bytes and the other
        // three at most 512 each, so the total cannot pass 1664 and fits the 32-bit cast. A length
        // of all one bits, the PKCS#11 mark for an unavailable value, is refused too.
        if (read[i].ulValueLen > 4 * kMaxPrimeBytes)
            return CKR_KEY_SIZE_RANGE;
        total += read[i].ulValueLen;
    }
    CByteBuffer values;
    if (values.SetLength(static_cast<std::uint32_t>(total)) != CKR_OK)
        return CKR_HOST_MEMORY;
    unsigned char* at = values.Data();
    // Gives each value its own slice of the buffer. With lengths 64, 20, 64 and 20 the total is
    // 168 and the slices start at 0, 64, 84 and 148.
    for (int i = 1; i < 5; ++i) {
        read[i].pValue = at;
        at += read[i].ulValueLen;
    }
    rv = m_session->GetAttributeValue(key, read, 5, true);
    if (rv != CKR_OK) {
        TraceLog("CEngineDSA::SetKey() GetAttributeValue failed\n");
        return MapRead(rv);
    }
    if (m_key.SetTemplate(read, 5, TemplateSource::Internal) != CKR_OK) {
        TraceLog("CEngineDSA::SetKey() Failed to store key values in engine\n");
        return CKR_KEY_SIZE_RANGE;
    }
    return CKR_OK;
}

// Signs in a single call. The length of `signature` on entry is the room the caller offers, and on
// success it becomes the length of the signature.
CK_RV CEngineDSA::Sign(CByteBuffer& data, CByteBuffer& signature)
{
    if (m_activeOperation != kOperationSign) {
        TraceLog("CEngineDSA::Sign() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    // Cleared before anything can fail, so an error ends the operation and the caller has to
    // initialise again.
    m_activeOperation = kOperationNone;
    ScopedDsaKey key;
    CK_RV rv = dsaConvertKey(&key.key, 1, &m_key);
    if (rv != CKR_OK) {
        TraceLog("CEngineDSA::Sign() Key conversion failed\n");
        return rv;
    }
    if (!SizeInRange(key.key.size)) {
        TraceLog("CEngineDSA::Sign() Bad key size\n");
        return CKR_KEY_SIZE_RANGE;
    }
    // DSA here signs a finished 20-byte digest, the size of a SHA-1 result; it does no hashing
    // itself.
    if (data.Length() != 20) {
        TraceLog("CEngineDSA::Sign() Bad length of data\n");
        return CKR_DATA_LEN_RANGE;
    }
    // The one failure that keeps the operation alive. The needed length is reported through the
    // buffer, so the caller can enlarge it and call again. The data check comes earlier, so a
    // length query needs valid data too.
    if (signature.Length() < kDsaSignatureLength) {
        m_activeOperation = kOperationSign;
        signature.SetLength(kDsaSignatureLength);
        TraceLog("CEngineDSA::Sign()\n");
        return CKR_BUFFER_TOO_SMALL;
    }
    // A fresh nonce in 1..q-1 for every signature.
    unsigned char k[20];
    // A local result leaves the caller's buffer unwritten if signing fails.
    unsigned char out[kDsaSignatureLength];
    int rc = dsaRandomK(k, &key.key);
    if (rc == 0)
        rc = dsaSign(out, data.Data(), 20, &key.key, k);
    // Wiped before rc is looked at, so success and failure are both covered. Anyone who learns the
    // nonce of a signature can compute the private key from it.
    platform::SecureFill(k, sizeof(k));
    if (rc < 0) {
        TraceLog("CEngineDSA::Sign() dsaSign error, rc = %d\n", rc);
        return CKR_DATA_INVALID;
    }
    rv = signature.SetLength(kDsaSignatureLength);
    if (rv != CKR_OK) {
        TraceLog("CEngineDSA::Sign() SetValue failed, rc = %d\n", static_cast<int>(rv));
        return CKR_DEVICE_ERROR;
    }
    std::memcpy(signature.Data(), out, kDsaSignatureLength);
    return CKR_OK;
}

// Both lengths are checked before the key is converted. There is no output to size, so unlike Sign
// each call ends the operation, whatever the result.
CK_RV CEngineDSA::Verify(CByteBuffer& signature, CByteBuffer& data)
{
    if (m_activeOperation != kOperationVerify) {
        TraceLog("CEngineDSA::Verify() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    m_activeOperation = kOperationNone;
    if (data.Length() != 20) {
        TraceLog("CEngineDSA::Verify() Bad length of data\n");
        return CKR_DATA_LEN_RANGE;
    }
    if (signature.Length() != kDsaSignatureLength) {
        TraceLog("CEngineDSA::Verify() Bad length of signature\n");
        return CKR_SIGNATURE_LEN_RANGE;
    }
    ScopedDsaKey key;
    CK_RV rv = dsaConvertKey(&key.key, 1, &m_key);
    if (rv != CKR_OK) {
        TraceLog("CEngineDSA::Verify() Key conversion failed, rc = %d\n", static_cast<int>(rv));
        return rv;
    }
    if (!SizeInRange(key.key.size)) {
        TraceLog("CEngineDSA::Verify() Bad key size\n");
        return CKR_KEY_SIZE_RANGE;
    }
    const int rc = dsaVerify(signature.Data(), data.Data(), 20, &key.key);
    if (rc < 0) {
        TraceLog("CEngineDSA::Verify() dsaVerify error, rc = %d\n", rc);
        return CKR_DATA_INVALID;
    }
    // Three outcomes: negative was an error and is handled above, 0 means the signature does not
    // match, and anything else means it does.
    return rc == 0 ? CKR_SIGNATURE_INVALID : CKR_OK;
}

CEngineDSAKeyGen::CEngineDSAKeyGen(CSession* session, CK_MECHANISM_TYPE mechanism) : CEngine(session, mechanism)
{
    const CK_MECHANISM_INFO info = GetMechanismInfo();
    m_minKeySize = info.ulMinKeySize;
    m_maxKeySize = info.ulMaxKeySize;
    m_flags = info.flags;
}

// The parameter is refused before the base call, so a rejected mechanism does not start the
// operation.
CK_RV CEngineDSAKeyGen::InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    if (mechanism != nullptr && (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0)) {
        TraceLog("CEngineDSAKeyGen::InitOperation() No parameters for DSA key pair generation\n");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    return CEngine::InitOperation(operation, mechanism, key);
}

// Domain parameters come from the public template, all three together, or are generated when it
// has none. The finished objects are stored at the very end, so earlier failures leave nothing in
// the session.
CK_RV CEngineDSAKeyGen::CreateKeyPair(CAttributeList& publicTemplate, CAttributeList& privateTemplate,
                                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey)
{
    if (publicTemplate.Contains(CKA_CLASS) && !publicTemplate.IsULong(CKA_CLASS, CKO_PUBLIC_KEY)) {
        TraceLog("CEngineDSAKeyGen::CreateKeyPair() Specified CKA_CLASS not CKO_PUBLIC_KEY\n");
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (privateTemplate.Contains(CKA_CLASS) && !privateTemplate.IsULong(CKA_CLASS, CKO_PRIVATE_KEY)) {
        TraceLog("CEngineDSAKeyGen::CreateKeyPair() Specified CKA_CLASS not CKO_PRIVATE_KEY\n");
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if ((publicTemplate.Contains(CKA_KEY_TYPE) && !publicTemplate.IsULong(CKA_KEY_TYPE, CKK_DSA)) ||
        (privateTemplate.Contains(CKA_KEY_TYPE) && !privateTemplate.IsULong(CKA_KEY_TYPE, CKK_DSA))) {
        TraceLog("CEngineDSAKeyGen::CreateKeyPair() Specified CKA_KEY_TYPE not DSA\n");
        return CKR_TEMPLATE_INCONSISTENT;
    }
    // Both halves must share one set of parameters, so they are accepted in the public template
    // alone.
    if (privateTemplate.Contains(CKA_PRIME) || privateTemplate.Contains(CKA_SUBPRIME) ||
        privateTemplate.Contains(CKA_BASE)) {
        TraceLog("CEngineDSAKeyGen::CreateKeyPair() the DSA parameters specified as private attributes\n");
        return CKR_TEMPLATE_INCONSISTENT;
    }
    ScopedDsaKey key;
    CK_RV rv;
    if (publicTemplate.Contains(CKA_PRIME)) {
        const CK_ULONG primeLength = publicTemplate.GetValueLength(CKA_PRIME);
        if (primeLength < kMinPrimeBytes || primeLength > kMaxPrimeBytes) {
            TraceLog("CEngineDSAKeyGen::CreateKeyPair() CKA_PRIME bad length\n");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // A prime is useless without its subprime and base, so a partial set is an error and is
        // not completed here.
        if (!publicTemplate.Contains(CKA_SUBPRIME) || !publicTemplate.Contains(CKA_BASE)) {
            TraceLog("CEngineDSAKeyGen::CreateKeyPair() CKA_SUBPRIME or CKA_BASE not specified\n");
            return CKR_TEMPLATE_INCOMPLETE;
        }
        rv = dsaConvertKey(&key.key, 0, &publicTemplate);
        if (rv != CKR_OK) {
            TraceLog("CEngineDSAKeyGen::CreateKeyPair() Key conversion failed\n");
            return rv;
        }
    } else {
        // The reverse case: a subprime or base without the prime is also a partial set.
        if (publicTemplate.Contains(CKA_SUBPRIME) || publicTemplate.Contains(CKA_BASE)) {
            TraceLog("CEngineDSAKeyGen::CreateKeyPair() CKA_SUBPRIME or CKA_BASE specified\n");
            return CKR_TEMPLATE_INCOMPLETE;
        }
        unsigned char seed[20];
        // A new random seed for each call, so pairs made without given parameters do not share a
        // fixed set.
        randomBytes(seed, sizeof(seed));
        const int rc = dsaGenerateParameters(&key.key, nullptr, 512, seed, sizeof(seed));
        if (rc != 0) {
            TraceLog("CEngineDSAKeyGen::CreateKeyPair() parameter generation failed, rc = %d\n", rc);
            return CKR_DEVICE_ERROR;
        }
    }
    // A key made just now has no history, so its "always" and "never" attributes follow from the
    // present ones: always sensitive if CKA_SENSITIVE is true, never extractable if
    // CKA_EXTRACTABLE is false.
    const CK_BBOOL sensitive = privateTemplate.IsBool(CKA_SENSITIVE, CK_TRUE);
    const CK_BBOOL neverExtractable = privateTemplate.IsBool(CKA_EXTRACTABLE, CK_FALSE);
    // The first failure skips the remaining steps. Both templates are completed before the private
    // key is computed.
    rv = privateTemplate.SetULong(CKA_CLASS, CKO_PRIVATE_KEY);
    if (rv == CKR_OK)
        rv = privateTemplate.SetULong(CKA_KEY_TYPE, CKK_DSA);
    if (rv == CKR_OK)
        rv = privateTemplate.SetBool(CKA_LOCAL, CK_TRUE);
    if (rv == CKR_OK)
        rv = privateTemplate.SetULong(CKA_KEY_GEN_MECHANISM, m_mechanism);
    if (rv == CKR_OK)
        rv = publicTemplate.SetULong(CKA_KEY_GEN_MECHANISM, m_mechanism);
    if (rv == CKR_OK)
        rv = privateTemplate.SetBool(CKA_ALWAYS_SENSITIVE, sensitive);
    if (rv == CKR_OK)
        rv = privateTemplate.SetBool(CKA_NEVER_EXTRACTABLE, neverExtractable);
    if (rv == CKR_OK)
        rv = publicTemplate.SetULong(CKA_CLASS, CKO_PUBLIC_KEY);
    if (rv == CKR_OK)
        rv = publicTemplate.SetULong(CKA_KEY_TYPE, CKK_DSA);
    if (rv == CKR_OK)
        rv = publicTemplate.SetBool(CKA_LOCAL, CK_TRUE);
    if (rv != CKR_OK)
        return rv;

    int rc = dsaGeneratePrivateKey(&key.key);
    if (rc != 0) {
        TraceLog("CEngineDSAKeyGen::CreateKeyPair() Can't generate private key, rc = %d\n", rc);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Done before dsaMakePublicKey works on the same key. dsaKeyToObject gets no flag for private
    // or public, so keep this order.
    rv = dsaKeyToObject(&privateTemplate, &key.key);
    if (rv != CKR_OK) {
        TraceLog("CEngineDSAKeyGen::CreateKeyPair() Can't convert private key\n");
        return rv;
    }
    rc = dsaMakePublicKey(&key.key);
    if (rc != 0) {
        TraceLog("CEngineDSAKeyGen::CreateKeyPair() Can't make public key, rc = %d\n", rc);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    rv = dsaKeyToObject(&publicTemplate, &key.key);
    if (rv != CKR_OK) {
        TraceLog("CEngineDSAKeyGen::CreateKeyPair() Can't convert public key\n");
        return rv;
    }
    if (m_session == nullptr)
        return CKR_SESSION_CLOSED;
    // If this fails, nothing has been stored yet and there is nothing to undo.
    rv = m_session->Create(privateKey, privateTemplate);
    if (rv != CKR_OK) {
        TraceLog("CEngineDSAKeyGen::CreateKeyPair() Can't create private key\n");
        return rv;
    }
    // The private object exists by now, so a failure here has to remove it and reset the caller's
    // handle to 0, which PKCS#11 defines as invalid.
    rv = m_session->Create(publicKey, publicTemplate);
    if (rv != CKR_OK) {
        // No half pair is left behind.
        m_session->Remove(*privateKey);
        *privateKey = 0;
        TraceLog("CEngineDSAKeyGen::CreateKeyPair() Can't create public key\n");
        return rv;
    }
    return CKR_OK;
}
