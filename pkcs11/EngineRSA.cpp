/*
 * Performs RSA in software on whole buffers and generates RSA key pairs. InitOperation checks the
 * operation and loads the key through the virtual SetKey; the operation methods then test
 * m_activeOperation, clear it, and set it again if the output buffer was too small, so a failed
 * call needs a new initialisation. OperationKey supplies the numbers, from a prepared key shared
 * through the session or converted from m_key, and AddPadding and RemovePadding work around the
 * raw calculation. SignRecover, Verify, WrapKey and UnwrapKey reuse the other operations by
 * switching m_activeOperation before the call. The key generator checks and completes two
 * templates, then creates both objects.
 */
#include "pkcs11/EngineRSA.h"

#include <cstring>
#include <memory>
#include <vector>

#include "CryptoLib/rsa.h"
#include "common/KeyAttributes.h"
#include "common/PkcsObject.h"
#include "common/Trace.h"
#include "pkcs11/EngineHash.h"
#include "pkcs11/Session.h"
#include "platform/SecureMemory.h"

namespace {

// Largest modulus of the engine, in bytes, and the room per key component.
constexpr CK_ULONG kMaxKeyBytes = 512;
// 520 bytes for each component. KeyRead::Prepare uses it as the distance between components in one
// buffer, and KeepKey drops a component that claims to be longer.
constexpr CK_ULONG kComponentRoom = kMaxKeyBytes + 8;
// Room for a secret key value to wrap.
constexpr CK_ULONG kWrapRoom = 4096;

// These prefixes go in front of the digest in GenerateDigestInfo, one for each hash that the
// constructor can choose. A new hash needs a prefix here and a branch there.
const unsigned char kMd2Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                    0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
const unsigned char kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                    0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                     0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

// An RsaKey that frees (and wipes) its numbers when it goes.
struct ScopedRsaKey {
    RsaKey key{};
    ~ScopedRsaKey() { rsaKeyFree(&key); }
};

// Compares without stopping at the first difference.
bool SameBytes(const unsigned char* a, const unsigned char* b, std::size_t n)
{
    // Collects the differing bits of all positions: 0x12 against 0x13 leaves 1 in diff, and later
    // equal bytes cannot clear it. Zero bytes compare as equal, so the caller has to compare the
    // lengths itself.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

CK_RV SetOutput(CByteBuffer& output, const unsigned char* data, CK_ULONG length)
{
    // The length is set first so that Data() has room for the copy and the caller sees the exact
    // result size. An empty result skips the copy and leaves the pointers alone.
    CK_RV rv = output.SetLength(static_cast<std::uint32_t>(length));
    if (rv == CKR_OK && length)
        std::memcpy(output.Data(), data, length);
    return rv;
}

// An RsaKey kept with its key object: the numbers and, after the first
// operation, their prepared Montgomery constants and blinding pair.
struct PreparedRsaKey : CPreparedKey {
    RsaKey key{};
    ~PreparedRsaKey() override { rsaKeyFree(&key); }
};

} // namespace

// m_digest stays 0 for mechanisms that do not hash. That zero is the test used later: BeginSign
// and Verify then take the caller's data as it is, and InitOperation allows more than signing and
// verifying.
CEngineRSA::CEngineRSA(CSession* session, CK_MECHANISM_TYPE mechanism, CK_ULONG padding)
    : CEngine(session, mechanism), m_padding(padding)
{
    const CK_MECHANISM_INFO info = GetMechanismInfo();
    m_minKeySize = info.ulMinKeySize;
    m_maxKeySize = info.ulMaxKeySize;
    m_flags = info.flags;
    switch (mechanism) {
    case CKM_MD2_RSA_PKCS:
        m_digest = CKM_MD2;
        break;
    case CKM_MD5_RSA_PKCS:
        m_digest = CKM_MD5;
        break;
    case CKM_SHA1_RSA_PKCS:
        m_digest = CKM_SHA_1;
        break;
    default:
        m_digest = 0;
        break;
    }
}

CEngineRSA::~CEngineRSA() = default;

// The key is loaded last, after the cheap checks. SetKey is virtual, so a derived engine can load
// the key its own way while these checks stay in force.
CK_RV CEngineRSA::InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    CK_RV rv = CEngine::InitOperation(operation, mechanism, key);
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::InitOperation() Generic initialization failed\n");
        return rv;
    }
    // The second branch is a range test, so it depends on the numeric order of the operation
    // constants: a new one with a value above kOperationUnwrap is refused until this line is
    // changed.
    bool allowed;
    if (m_digest != 0)
        allowed = operation == kOperationSign || operation == kOperationVerify;
    else
        allowed = operation != kOperationNone && operation != kOperationDigest && operation <= kOperationUnwrap;
    if (!allowed) {
        TraceLog("CEngineRSA::InitOperation() Operation not supported by mechanism\n");
        return CKR_MECHANISM_INVALID;
    }
    if (key == 0) {
        TraceLog("CEngineRSA::InitOperation() Key object missing\n");
        return CKR_KEY_HANDLE_INVALID;
    }
    // A null mechanism passes; a mechanism that is given must have neither a parameter pointer nor
    // a parameter length.
    if (mechanism != nullptr && (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0)) {
        TraceLog("CEngineRSA::InitOperation() No parameters for RSA operations\n");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    rv = SetKey(key);
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::InitOperation() SetKey failed\n");
        return rv;
    }
    return CKR_OK;
}

// Decides whether private components must be loaded. Wrapping is absent because it encrypts with
// the public key, while unwrapping decrypts.
bool CEngineRSA::PrivateOperation(CK_ULONG operation)
{
    return operation == kOperationDecrypt || operation == kOperationSign || operation == kOperationSignRecover ||
           operation == kOperationUnwrap;
}

// Lays out one attribute read: the key type in slot 0, then the components side by side in a
// single buffer. The slots point into `room`, so it must keep its size and stay alive until the
// values have been copied out.
CK_RV CEngineRSA::KeyRead::Prepare(bool privateOperation)
{
    // The order matters: a public operation takes the first two entries, and CEnginePSC::SetKey
    // counts on slots 0 to 2 being the type and the public parts.
    static const CK_ATTRIBUTE_TYPE kComponents[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                                    CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                                    CKA_EXPONENT_2, CKA_COEFFICIENT};
    // Eight components need 8 * 520 = 4160 bytes, two need 1040. The public exponent, at index 1,
    // starts at offset 520 and goes into slot 2.
    const CK_ULONG components = privateOperation ? 8 : 2;
    if (room.SetLength(static_cast<std::uint32_t>(kComponentRoom * components)) != CKR_OK)
        return CKR_HOST_MEMORY;
    slots[0] = {CKA_KEY_TYPE, &keyType, sizeof(keyType)};
    for (CK_ULONG i = 0; i < components; ++i)
        slots[i + 1] = {kComponents[i], room.Data() + i * kComponentRoom, kComponentRoom};
    count = components + 1;
    return CKR_OK;
}

CK_RV CEngineRSA::CheckKeyType(const CK_ATTRIBUTE& type)
{
    // The length is tested before the value is read. A missing type, which PKCS #11 reports with
    // the unavailable length, therefore fails here, and SetKey relies on that when it accepts
    // CKR_ATTRIBUTE_TYPE_INVALID.
    if (type.ulValueLen != sizeof(std::uint32_t) || *static_cast<const std::uint32_t*>(type.pValue) != CKK_RSA) {
        TraceLog("CEngineRSA::SetKey() CKA_KEY_TYPE not CKK_RSA\n");
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    return CKR_OK;
}

// Copies the first n slots into m_key and leaves out the empty, unavailable or oversized ones, so
// m_key.Contains tells later which parts were really there.
CK_RV CEngineRSA::KeepKey(const KeyRead& read, CK_ULONG n)
{
    // Nine entries are the type and at most eight components, the same maximum that
    // KeyRead::Prepare sets up; n must not be larger.
    CK_ATTRIBUTE kept[9];
    CK_ULONG k = 0;
    kept[k++] = read.slots[0];
    for (CK_ULONG i = 1; i < n; ++i) {
        const CK_ULONG length = read.slots[i].ulValueLen;
        if (length == 0 || length == CK_UNAVAILABLE_INFORMATION || length > kComponentRoom)
            continue;
        kept[k++] = read.slots[i];
    }
    if (m_key.SetTemplate(kept, k, TemplateSource::Internal) != CKR_OK) {
        TraceLog("CEngineRSA::SetKey() Failed to store key values in engine\n");
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    return CKR_OK;
}

// Takes a prepared key from the session if it fits, otherwise reads the components into m_key.
// Either way m_keyHandle is set at the end, and OperationKey uses it to find or store the prepared
// form.
CK_RV CEngineRSA::SetKey(CK_OBJECT_HANDLE key)
{
    if (m_session == nullptr)
        return CKR_SESSION_CLOSED;
    const bool privateOp = PrivateOperation(m_activeOperation);
    // A key object that keeps a prepared key with the parts needed (made by an
    // earlier operation) has only its type read, which also checks that this
    // session may use it; the operation takes the prepared numbers.
    if (const auto kept = std::dynamic_pointer_cast<PreparedRsaKey>(m_session->PreparedKey(key));
        kept && (kept->key.isPrivate || !privateOp)) {
        std::uint32_t keyType = 0;
        CK_ATTRIBUTE type = {CKA_KEY_TYPE, &keyType, sizeof(keyType)};
        const CK_RV rv = m_session->GetAttributeValue(key, &type, 1, true);
        if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID)
            return CKR_KEY_HANDLE_INVALID;
        if (CheckKeyType(type) != CKR_OK)
            return CKR_KEY_TYPE_INCONSISTENT;
        // The shared pointer keeps the numbers alive for this engine even if the session lets go
        // of its own reference before the operation runs.
        m_prepared = kept;
        m_keyHandle = key;
        return CKR_OK;
    }
    // OperationKey looks at m_prepared first, so a key left from an earlier initialisation must go
    // before new values are loaded.
    m_prepared.reset();
    KeyRead read;
    if (read.Prepare(privateOp) != CKR_OK)
        return CKR_HOST_MEMORY;
    CK_RV rv = m_session->GetAttributeValue(key, read.slots, read.count, true);
    // A key may lack some components, and CKR_ATTRIBUTE_TYPE_INVALID is accepted for that reason:
    // KeepKey skips the missing ones. Other errors, such as a sensitive value, end here.
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID)
        return CKR_KEY_HANDLE_INVALID;
    rv = CheckKeyType(read.slots[0]);
    if (rv == CKR_OK)
        rv = KeepKey(read, read.count);
    if (rv != CKR_OK)
        return rv;
    m_keyHandle = key;
    return CKR_OK;
}

// Looks in three places, cheapest first: the key taken in SetKey, the one now kept in the session,
// and at last a conversion of m_key. `privateKey` says whether the private half is needed, and a
// public-only key is passed over in that case.
CK_RV CEngineRSA::OperationKey(bool privateKey, std::shared_ptr<const RsaKey>& key)
{
    if (const auto held = std::dynamic_pointer_cast<PreparedRsaKey>(m_prepared);
        held && (held->key.isPrivate || !privateKey)) {
        // This form of shared_ptr points at the inner RsaKey but shares ownership of the whole
        // PreparedRsaKey, so the key cannot be freed while the caller works with it.
        key = std::shared_ptr<const RsaKey>(held, &held->key);
        return CKR_OK;
    }
    // Another operation on the same key may have stored a prepared key since SetKey looked, which
    // saves a second conversion.
    if (m_session != nullptr) {
        auto kept = std::dynamic_pointer_cast<PreparedRsaKey>(m_session->PreparedKey(m_keyHandle));
        if (kept && (kept->key.isPrivate || !privateKey)) {
            key = std::shared_ptr<const RsaKey>(kept, &kept->key);
            return CKR_OK;
        }
    }
    auto made = std::make_shared<PreparedRsaKey>();
    const CK_RV rv = privateKey ? rsaConvertPrivateKey(&made->key, &m_key) : rsaConvertPublicKey(&made->key, &m_key);
    if (rv != CKR_OK)
        return rv;
    // Only a successful conversion gets here, so a half-filled key is not shared; after a failure
    // `made` frees it on return.
    if (m_session != nullptr)
        m_session->SetPreparedKey(m_keyHandle, made);
    key = std::shared_ptr<const RsaKey>(made, &made->key);
    return CKR_OK;
}

// `*length` is the block size on entry. PKCS #1 fills the block and leaves it unchanged; raw data
// is copied to the start and `*length` drops to the input length, so the caller must align the
// block. `kind` is 1 from the signing methods and 0 from Encrypt.
CK_RV CEngineRSA::AddPadding(unsigned char* output, CK_ULONG* length, const unsigned char* input, CK_ULONG inputLength,
                             int kind)
{
    const CK_ULONG size = *length;
    if (m_padding == kRsaPaddingPkcs1) {
        // PKCS #1 padding takes at least 11 bytes, so a 256-byte key holds up to 245 bytes of
        // data. The first test guards the subtraction, which would wrap round to a huge value for
        // a size below 11.
        if (size < 11 || inputLength > size - 11) {
            TraceLog("CEngineRSA::AddPadding() Indata too big\n");
            return CKR_DATA_LEN_RANGE;
        }
        if (rsaPad(output, kind, static_cast<int>(size), input, static_cast<int>(inputLength)) < 0) {
            TraceLog("CEngineRSA::AddPadding() Data too long for RSA encryption\n");
            return CKR_DATA_LEN_RANGE;
        }
        return CKR_OK;
    }
    if (m_padding == kRsaPaddingNone) {
        if (inputLength > size) {
            TraceLog("CEngineRSA::AddPadding() Indata too big\n");
            return CKR_DATA_LEN_RANGE;
        }
        if (inputLength)
            std::memmove(output, input, inputLength);
        *length = inputLength;
        return CKR_OK;
    }
    TraceLog("CEngineRSA::AddPadding() Unknown padding\n");
    return CKR_DEVICE_ERROR;
}

// `*length` is the room in `output` on entry and the length of the data on return, also when the
// room is too small. `block` does not keep its contents under PKCS #1, because the padding is
// removed in place.
CK_RV CEngineRSA::RemovePadding(unsigned char* output, CK_ULONG* length, unsigned char* block, CK_ULONG blockLength,
                                int kind)
{
    const CK_ULONG capacity = *length;
    if (m_padding == kRsaPaddingPkcs1) {
        const int rc = rsaUnpad(block, kind, block, static_cast<int>(blockLength));
        if (rc < 0) {
            TraceLog("CEngineRSA::RemovePadding() PKCS#1 formatting failed, rc = %d\n", rc);
            // `kind` also picks the error: 1 comes from decryption and blames the encrypted data,
            // 0 comes from VerifyRecover and blames the signature.
            return kind == 1 ? CKR_ENCRYPTED_DATA_INVALID : CKR_SIGNATURE_INVALID;
        }
        *length = static_cast<CK_ULONG>(rc);
        if (static_cast<CK_ULONG>(rc) > capacity) {
            TraceLog("CEngineRSA::RemovePadding() Buffer too small\n");
            return CKR_BUFFER_TOO_SMALL;
        }
        if (rc > 0)
            std::memmove(output, block, static_cast<std::size_t>(rc));
        return CKR_OK;
    }
    if (m_padding == kRsaPaddingNone) {
        *length = blockLength;
        if (capacity < blockLength) {
            TraceLog("CEngineRSA::RemovePadding() Buffer too small\n");
            return CKR_BUFFER_TOO_SMALL;
        }
        if (blockLength)
            std::memmove(output, block, blockLength);
        return CKR_OK;
    }
    TraceLog("CEngineRSA::RemovePadding() Unknown padding\n");
    return CKR_DEVICE_ERROR;
}

// Hashes the input and puts the prefix for that hash in front, giving the bytes that are padded
// for signing or compared in Verify. Call it only with m_digest set.
CK_RV CEngineRSA::GenerateDigestInfo(CByteBuffer& input, CByteBuffer& output)
{
    // 20 bytes fit SHA-1, the longest digest the constructor selects; HashData brings n down to 16
    // for MD2 and MD5.
    unsigned char digest[20];
    CK_ULONG n = sizeof(digest);
    const CK_RV rv = HashData(m_digest, digest, &n, input.Data(), input.Length());
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::GenerateDigestInfo() Single digest mechanism 0x%x\n failed",
                 static_cast<unsigned>(m_digest));
        return rv;
    }
    // SHA-1 is the default here, so a digest without a branch of its own would silently get the
    // SHA-1 prefix.
    const unsigned char* prefix = kSha1Prefix;
    CK_ULONG prefixLength = sizeof(kSha1Prefix);
    if (m_digest == CKM_MD2) {
        prefix = kMd2Prefix;
        prefixLength = sizeof(kMd2Prefix);
    } else if (m_digest == CKM_MD5) {
        prefix = kMd5Prefix;
        prefixLength = sizeof(kMd5Prefix);
    }
    // SHA-1 uses 15 + 20 = 35 bytes, MD2 and MD5 use 18 + 16 = 34, so 64 leaves room.
    unsigned char info[64];
    std::memcpy(info, prefix, prefixLength);
    std::memcpy(info + prefixLength, digest, n);
    return SetOutput(output, info, prefixLength + n);
}

CK_RV CEngineRSA::Encrypt(CByteBuffer& input, CByteBuffer& output)
{
    if (m_activeOperation != kOperationEncrypt) {
        TraceLog("CEngineRSA::Encrypt() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    // Cleared before the work starts, so that an error return ends the operation without further
    // care; the buffer check below is the one place that sets it again.
    m_activeOperation = kOperationNone;
    std::shared_ptr<const RsaKey> key;
    CK_RV rv = OperationKey(false, key);
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::Encrypt() Key conversion failed\n");
        return rv;
    }
    const CK_ULONG size = static_cast<CK_ULONG>(key->size);
    if (size > kMaxKeyBytes)
        return CKR_KEY_SIZE_RANGE;
    // The result is as long as the modulus, whatever the input length, so the check can come
    // before the calculation. The new length of `output` tells the caller what to provide.
    if (output.Length() < size) {
        m_activeOperation = kOperationEncrypt;
        output.SetLength(static_cast<std::uint32_t>(size));
        TraceLog("CEngineRSA::Encrypt() Buffer too small\n");
        return CKR_BUFFER_TOO_SMALL;
    }
    unsigned char block[kMaxKeyBytes];
    CK_ULONG length = size;
    rv = AddPadding(block, &length, input.Data(), input.Length(), 0);
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::Encrypt() Add padding failed\n");
        return rv;
    }
    // Three raw bytes with a 256-byte key move to offset 253, and the 253 bytes before them become
    // zero. The move has to come first, since the data still lies in the area that is cleared. A
    // PKCS #1 block is already full and skips this.
    if (length < size) {
        // A raw block is a big-endian number: right-align it.
        std::memmove(block + size - length, block, length);
        std::memset(block, 0, size - length);
    }
    const int rc = rsaPublicCrypt(block, static_cast<int>(size), key.get());
    if (rc < 0) {
        platform::SecureFill(block, sizeof(block));
        TraceLog("CEngineRSA::Encrypt() rsaPublicCrypt error, rc = %d\n", rc);
        return CKR_DATA_INVALID;
    }
    rv = SetOutput(output, block, size);
    platform::SecureFill(block, sizeof(block));
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::Encrypt() SetValue failed, rc = %d\n", static_cast<int>(rv));
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV CEngineRSA::Decrypt(CByteBuffer& input, CByteBuffer& output)
{
    if (m_activeOperation != kOperationDecrypt) {
        TraceLog("CEngineRSA::Decrypt() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    m_activeOperation = kOperationNone;
    std::shared_ptr<const RsaKey> key;
    CK_RV rv = OperationKey(true, key);
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::Decrypt() Key conversion failed\n");
        return rv;
    }
    const CK_ULONG size = static_cast<CK_ULONG>(key->size);
    // The input must be exactly one block, and the second test keeps the copy below within the
    // array.
    if (input.Length() != size || size > kMaxKeyBytes) {
        TraceLog("CEngineRSA::Decrypt() Too large indata\n");
        return CKR_DATA_LEN_RANGE;
    }
    unsigned char block[kMaxKeyBytes];
    std::memcpy(block, input.Data(), size);
    const int rc = rsaPrivateCrypt(block, static_cast<int>(size), key.get());
    if (rc < 0) {
        platform::SecureFill(block, sizeof(block));
        TraceLog("CEngineRSA::Decrypt() rsaPrivateCrypt error, rc = %d\n", rc);
        return CKR_DATA_INVALID;
    }
    // The capacity given to RemovePadding is the whole block, so its too-small answer cannot occur
    // here; the caller's buffer is checked afterwards against the real length.
    CK_ULONG length = size;
    rv = RemovePadding(block, &length, block, size, 1);
    if (rv != CKR_OK) {
        platform::SecureFill(block, sizeof(block));
        TraceLog("CEngineRSA::Decrypt() PKCS#1 formatting failed, rc = %d\n", static_cast<int>(rv));
        // A padding failure gets the same code as a failed private-key calculation, not the one
        // from RemovePadding. UnwrapKey expects this code when it translates errors.
        return CKR_DATA_INVALID;
    }
    // The plaintext length comes out of the padding, so the private-key calculation is done before
    // this check and once more when the caller repeats the call. The block is wiped on this path
    // too.
    if (output.Length() < length) {
        platform::SecureFill(block, sizeof(block));
        m_activeOperation = kOperationDecrypt;
        output.SetLength(static_cast<std::uint32_t>(length));
        TraceLog("CEngineRSA::Decrypt() Buffer too small\n");
        return CKR_BUFFER_TOO_SMALL;
    }
    rv = SetOutput(output, block, length);
    platform::SecureFill(block, sizeof(block));
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::Decrypt() SetValue failed\n");
        return rv;
    }
    return CKR_OK;
}

// Common start of Sign here and in CEnginePSC; the two trace texts are passed in so that the log
// names the right engine. On success toSign points to `data` or, after hashing, to `info`, so both
// must outlive its use.
CK_RV CEngineRSA::BeginSign(CByteBuffer& data, CByteBuffer& info, CByteBuffer*& toSign, TraceFormat<> notInitialized,
                            TraceFormat<> digestFailed)
{
    if (m_activeOperation != kOperationSign) {
        TraceLog(notInitialized);
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    m_activeOperation = kOperationNone;
    toSign = &data;
    if (m_digest != 0) {
        const CK_RV rv = GenerateDigestInfo(data, info);
        if (rv != CKR_OK) {
            TraceLog(digestFailed);
            return rv;
        }
        toSign = &info;
    }
    return CKR_OK;
}

// Pads the data or its DigestInfo to the key's size and applies the private key. The output check
// comes before the calculation, so asking for the size costs no private-key work, though the data
// has been hashed by then.
CK_RV CEngineRSA::Sign(CByteBuffer& data, CByteBuffer& signature)
{
    CByteBuffer info;
    CByteBuffer* toSign = nullptr;
    CK_RV rv = BeginSign(data, info, toSign, "CEngineRSA::Sign() Operation not initialized\n",
                         "CEngineRSA::Sign() Failed to digest input data\n");
    if (rv != CKR_OK)
        return rv;
    std::shared_ptr<const RsaKey> key;
    rv = OperationKey(true, key);
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::Sign() Key conversion failed\n");
        return rv;
    }
    const CK_ULONG size = static_cast<CK_ULONG>(key->size);
    if (size > kMaxKeyBytes) {
        TraceLog("CEngineRSA::Sign() Too large key\n");
        return CKR_KEY_SIZE_RANGE;
    }
    if (signature.Length() < size) {
        m_activeOperation = kOperationSign;
        signature.SetLength(static_cast<std::uint32_t>(size));
        TraceLog("CEngineRSA::Sign() Buffer too small\n");
        return CKR_BUFFER_TOO_SMALL;
    }
    unsigned char block[kMaxKeyBytes];
    CK_ULONG length = size;
    rv = AddPadding(block, &length, toSign->Data(), toSign->Length(), 1);
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::Sign() Add padding failed\n");
        return rv;
    }
    // Raw data shorter than the modulus becomes a number with leading zeros, which Verify later
    // strips again.
    if (length < size) {
        std::memmove(block + size - length, block, length);
        std::memset(block, 0, size - length);
    }
    const int rc = rsaPrivateCrypt(block, static_cast<int>(size), key.get());
    if (rc < 0) {
        platform::SecureFill(block, sizeof(block));
        TraceLog("CEngineRSA::Sign() rsaPrivateCrypt error, rc = %d\n", rc);
        return CKR_DATA_INVALID;
    }
    rv = SetOutput(signature, block, size);
    platform::SecureFill(block, sizeof(block));
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::Sign() SetValue failed, rc = %d\n", static_cast<int>(rv));
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

// Applies the public key and returns what the signature carries, without comparing it. Verify
// builds on it, so its length check and padding check hold for both.
CK_RV CEngineRSA::VerifyRecover(CByteBuffer& signature, CByteBuffer& data)
{
    if (m_activeOperation != kOperationVerifyRecover) {
        TraceLog("CEngineRSA::VerifyRecover() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    m_activeOperation = kOperationNone;
    std::shared_ptr<const RsaKey> key;
    CK_RV rv = OperationKey(false, key);
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::VerifyRecover() Key conversion failed, rc = %d\n", static_cast<int>(rv));
        return rv;
    }
    const CK_ULONG size = static_cast<CK_ULONG>(key->size);
    if (size > kMaxKeyBytes) {
        TraceLog("CEngineRSA::VerifyRecover() Too large key\n");
        return CKR_KEY_SIZE_RANGE;
    }
    if (signature.Length() != size) {
        TraceLog("CEngineRSA::VerifyRecover() Bad length of signature\n");
        return CKR_SIGNATURE_LEN_RANGE;
    }
    unsigned char block[kMaxKeyBytes];
    std::memcpy(block, signature.Data(), size);
    const int rc = rsaPublicCrypt(block, static_cast<int>(size), key.get());
    if (rc < 0) {
        TraceLog("CEngineRSA::VerifyRecover() rsaPublicCrypt error, rc = %d\n", rc);
        return CKR_SIGNATURE_INVALID;
    }
    CK_ULONG length = size;
    rv = RemovePadding(block, &length, block, size, 0);
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::VerifyRecover() Remove padding failed\n");
        return rv;
    }
    // Unlike Sign, the needed length is not known until the padding is off. The state is restored
    // so that the call can be repeated with a larger buffer.
    if (data.Length() < length) {
        m_activeOperation = kOperationVerifyRecover;
        data.SetLength(static_cast<std::uint32_t>(length));
        TraceLog("CEngineRSA::VerifyRecover()\n");
        return CKR_BUFFER_TOO_SMALL;
    }
    rv = SetOutput(data, block, length);
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::VerifyRecover() SetValue failed\n");
        return rv;
    }
    return CKR_OK;
}

// Note the parameter order, signature before data. The signature is opened and the content
// compared with the data or, for a hashing mechanism, with its DigestInfo.
CK_RV CEngineRSA::Verify(CByteBuffer& signature, CByteBuffer& data)
{
    if (m_activeOperation != kOperationVerify) {
        TraceLog("CEngineRSA::Verify() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    // VerifyRecover tests for its own operation, so the state is switched to that one before the
    // call. It is cleared on both paths that follow, so a verification ends after one call.
    m_activeOperation = kOperationVerifyRecover;
    CByteBuffer info;
    CByteBuffer* expected = &data;
    if (m_digest != 0) {
        const CK_RV rv = GenerateDigestInfo(data, info);
        if (rv != CKR_OK) {
            m_activeOperation = kOperationNone;
            TraceLog("CEngineRSA::Verify() Failed to digest input data\n");
            return rv;
        }
        expected = &info;
    }
    CByteBuffer recovered;
    // Room for the largest block means VerifyRecover cannot report a short buffer; on success it
    // cuts `recovered` to the real length.
    CK_RV rv = recovered.SetLength(static_cast<std::uint32_t>(kMaxKeyBytes));
    if (rv == CKR_OK)
        rv = VerifyRecover(signature, recovered);
    m_activeOperation = kOperationNone;
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::Verify() VerifyRecover failed\n");
        return rv;
    }
    const unsigned char* got = recovered.Data();
    CK_ULONG length = recovered.Length();
    if (m_padding == kRsaPaddingNone) {
        // The raw block carries the data right-aligned behind zero bytes.
        while (length > expected->Length()) {
            // With a 256-byte block and 20 bytes of data the first 236 bytes must be zero, and the
            // comparison starts at byte 236. A block shorter than the data skips the loop and
            // fails the length test below.
            if (*got != 0)
                return CKR_SIGNATURE_INVALID;
            ++got;
            --length;
        }
    }
    // The length test comes first and stops the comparison from running past either buffer.
    if (length != expected->Length() || !SameBytes(got, expected->Data(), length))
        return CKR_SIGNATURE_INVALID;
    return CKR_OK;
}

// Borrows Sign by setting its state. As Sign is virtual, a derived engine's version runs, and the
// card engine needs no SignRecover of its own.
CK_RV CEngineRSA::SignRecover(CByteBuffer& data, CByteBuffer& signature)
{
    if (m_activeOperation != kOperationSignRecover) {
        TraceLog("CEngineRSA::SignRecover() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    m_activeOperation = kOperationSign;
    const CK_RV rv = Sign(data, signature);
    // Sign has put back kOperationSign at this point; without the correction a repeated
    // SignRecover would be refused by the test above.
    if (rv == CKR_BUFFER_TOO_SMALL)
        m_activeOperation = kOperationSignRecover;
    if (rv != CKR_OK)
        TraceLog("CEngineRSA::SignRecover() Sign failed\n");
    return rv;
}

// Encrypts the value of a secret key with the public key of wrappingKey. It does its own
// initialisation, so the caller need not call InitOperation first.
CK_RV CEngineRSA::WrapKey(CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE wrappingKey, CByteBuffer& output)
{
    CK_MECHANISM empty{m_mechanism, nullptr, 0};
    CK_RV rv = InitOperation(kOperationWrap, &empty, wrappingKey);
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::WrapKey() InitOperation failed\n");
        // The base initialisation may have set the operation before a later check failed, so it is
        // cleared by hand. The error is then renamed so that the caller can tell a bad wrapping
        // key from a bad key to be wrapped.
        m_activeOperation = kOperationNone;
        if (rv == CKR_KEY_HANDLE_INVALID)
            return CKR_WRAPPING_KEY_HANDLE_INVALID;
        if (rv == CKR_KEY_SIZE_RANGE)
            return CKR_WRAPPING_KEY_SIZE_RANGE;
        if (rv == CKR_KEY_TYPE_INCONSISTENT)
            return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
        return rv;
    }
    if (m_session == nullptr) {
        TraceLog("CEngineRSA::WrapKey() Engine session missing\n");
        return CKR_SESSION_CLOSED;
    }
    CByteBuffer value;
    if (value.SetLength(kWrapRoom) != CKR_OK)
        return CKR_HOST_MEMORY;
    std::uint32_t cls = 0;
    CK_BBOOL extractable = CK_FALSE;
    CK_ATTRIBUTE read[3] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_VALUE, value.Data(), kWrapRoom},
                            {CKA_EXTRACTABLE, &extractable, sizeof(extractable)}};
    // Class, value and extractable flag come from one call, so an object without a value, such as
    // an RSA key, fails here as not wrappable before its class is looked at.
    rv = m_session->GetAttributeValue(key, read, 3, true);
    m_activeOperation = kOperationNone;
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::WrapKey() GetAttributeValue failed\n");
        if (rv == CKR_ATTRIBUTE_TYPE_INVALID)
            return CKR_KEY_NOT_WRAPPABLE;
        if (rv == CKR_BUFFER_TOO_SMALL)
            return CKR_KEY_SIZE_RANGE;
        return CKR_KEY_HANDLE_INVALID;
    }
    if (cls != CKO_SECRET_KEY) {
        TraceLog("CEngineRSA::WrapKey() Object class not CKO_SECRET_KEY\n");
        return CKR_KEY_NOT_WRAPPABLE;
    }
    if (extractable == CK_FALSE) {
        TraceLog("CEngineRSA::WrapKey() Key not extractable\n");
        return CKR_KEY_UNEXTRACTABLE;
    }
    // The buffer was made 4096 bytes long for the read; it is cut to the real value, 24 bytes for
    // a DES3 key, so that Encrypt does not take the unused rest as data.
    value.SetLength(static_cast<std::uint32_t>(read[1].ulValueLen));
    // InitOperation ran for wrapping, but Encrypt tests for its own state. The loaded key fits,
    // since both operations need just the public half.
    m_activeOperation = kOperationEncrypt;
    return Encrypt(value, output);
}

// Decrypts a wrapped secret key and creates an object from it. The template is completed with the
// value and flags along the way, so the caller's list is changed.
CK_RV CEngineRSA::UnwrapKey(CAttributeList& keyTemplate, CK_OBJECT_HANDLE_PTR key, CK_OBJECT_HANDLE unwrappingKey,
                            CByteBuffer& wrapped)
{
    CK_MECHANISM empty{m_mechanism, nullptr, 0};
    CK_RV rv = InitOperation(kOperationUnwrap, &empty, unwrappingKey);
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::UnwrapKey() InitOperation failed\n");
        m_activeOperation = kOperationNone;
        if (rv == CKR_KEY_HANDLE_INVALID)
            return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
        if (rv == CKR_KEY_SIZE_RANGE)
            return CKR_UNWRAPPING_KEY_SIZE_RANGE;
        if (rv == CKR_KEY_TYPE_INCONSISTENT || rv == CKR_KEY_FUNCTION_NOT_PERMITTED)
            return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
        return rv;
    }
    m_activeOperation = kOperationNone;
    // Only an explicit FALSE is refused; a template without the attribute gets TRUE further down.
    if (keyTemplate.IsBool(CKA_EXTRACTABLE, CK_FALSE)) {
        TraceLog("CEngineRSA::UnwrapKey() CKA_EXTRACTABLE must be TRUE\n");
        return CKR_TEMPLATE_INCONSISTENT;
    }
    CByteBuffer plain;
    // The plaintext cannot be longer than the wrapped block, so Decrypt has no reason to report a
    // short buffer.
    if (plain.SetLength(wrapped.Length()) != CKR_OK)
        return CKR_HOST_MEMORY;
    m_activeOperation = kOperationDecrypt;
    // A virtual call: for a key held by the card, CEnginePSC::Decrypt does the work. It needs the
    // decrypt state set just before.
    rv = Decrypt(wrapped, plain);
    m_activeOperation = kOperationNone;
    if (rv != CKR_OK) {
        TraceLog("CEngineRSA::UnwrapKey() Decrypt failed\n");
        // Two codes for each case because the engines differ: for bad padding the software Decrypt
        // gives CKR_DATA_INVALID and the card one CKR_ENCRYPTED_DATA_INVALID, and the length
        // errors differ in the same way.
        if (rv == CKR_ENCRYPTED_DATA_INVALID || rv == CKR_DATA_INVALID)
            return CKR_WRAPPED_KEY_INVALID;
        if (rv == CKR_ENCRYPTED_DATA_LEN_RANGE || rv == CKR_DATA_LEN_RANGE)
            return CKR_WRAPPED_KEY_LEN_RANGE;
        return rv;
    }
    const unsigned char* value = plain.Data();
    CK_ULONG length = plain.Length();
    // PKCS #1 padding shows where the key value ends, so a length in the template is refused. A
    // raw block does not, so there the length must come from the key type or from CKA_VALUE_LEN.
    if (m_padding == kRsaPaddingPkcs1) {
        if (keyTemplate.Contains(CKA_VALUE_LEN)) {
            TraceLog("CEngineRSA::UnwrapKey() CKA_VALUE_LEN may not be specified\n");
            return CKR_ATTRIBUTE_TYPE_INVALID;
        }
    } else {
        CK_ULONG wanted = 0;
        if (keyTemplate.IsULong(CKA_KEY_TYPE, CKK_DES))
            wanted = 8;
        else if (keyTemplate.IsULong(CKA_KEY_TYPE, CKK_DES3))
            wanted = 24;
        else if (keyTemplate.GetULong(CKA_VALUE_LEN, &wanted) != CKR_OK) {
            TraceLog("CEngineRSA::UnwrapKey() Can't calculate CKA_VALUE_LEN\n");
            return CKR_TEMPLATE_INCOMPLETE;
        }
        // Guards the subtraction below, which would otherwise wrap round and move the pointer out
        // of the buffer.
        if (length < wanted) {
            TraceLog("CEngineRSA::UnwrapKey() Bad length of unwrapped key\n");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // The key sits at the end of a raw block: for DES3 in a 256-byte block the value starts at
        // byte 232 and the last 24 bytes are kept.
        value += length - wanted;
        length = wanted;
    }
    rv = keyTemplate.SetAttribute(CKA_VALUE, value, length);
    if (rv == CKR_OK)
        rv = keyTemplate.SetBool(CKA_EXTRACTABLE, CK_TRUE);
    // The key has existed outside this token, so it cannot count as always sensitive or as made
    // locally, whatever the template says.
    if (rv == CKR_OK)
        rv = keyTemplate.SetBool(CKA_ALWAYS_SENSITIVE, CK_FALSE);
    if (rv == CKR_OK)
        rv = keyTemplate.SetBool(CKA_LOCAL, CK_FALSE);
    if (rv != CKR_OK)
        return rv;
    // SetKey fails without a session, so m_session is not null once the initialisation above has
    // succeeded.
    rv = m_session->Create(key, keyTemplate);
    if (rv != CKR_OK)
        TraceLog("CEngineRSA::UnwrapKey() Create failed\n");
    return rv;
}

CEngineRSAKeyGen::CEngineRSAKeyGen(CSession* session, CK_MECHANISM_TYPE mechanism) : CEngine(session, mechanism)
{
    const CK_MECHANISM_INFO info = GetMechanismInfo();
    m_minKeySize = info.ulMinKeySize;
    m_maxKeySize = info.ulMaxKeySize;
    m_flags = info.flags;
}

// Adds the parameter check to the general initialisation; a null mechanism is left to the base
// class.
CK_RV CEngineRSAKeyGen::InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    if (mechanism != nullptr && (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0)) {
        TraceLog("CEngineRSAKeyGen::InitOperation() No parameters for RSA key pair generation\n");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    return CEngine::InitOperation(operation, mechanism, key);
}

// Does all template checks before the slow key generation, then fills the templates from one key
// and creates the objects. On success both handles are set; if the second object fails, the first
// is taken back.
CK_RV CEngineRSAKeyGen::CreateKeyPair(CAttributeList& publicTemplate, CAttributeList& privateTemplate,
                                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey)
{
    if (publicTemplate.Contains(CKA_CLASS) && !publicTemplate.IsULong(CKA_CLASS, CKO_PUBLIC_KEY)) {
        TraceLog("CEngineRSAKeyGen::CreateKeyPair() Specified CKA_CLASS not CKO_PUBLIC_KEY\n");
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (privateTemplate.Contains(CKA_CLASS) && !privateTemplate.IsULong(CKA_CLASS, CKO_PRIVATE_KEY)) {
        TraceLog("CEngineRSAKeyGen::CreateKeyPair() Specified CKA_CLASS not CKO_PRIVATE_KEY\n");
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if ((publicTemplate.Contains(CKA_KEY_TYPE) && !publicTemplate.IsULong(CKA_KEY_TYPE, CKK_RSA)) ||
        (privateTemplate.Contains(CKA_KEY_TYPE) && !privateTemplate.IsULong(CKA_KEY_TYPE, CKK_RSA))) {
        TraceLog("CEngineRSAKeyGen::CreateKeyPair() Specified CKA_KEY_TYPE not RSA\n");
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (!publicTemplate.Contains(CKA_PUBLIC_EXPONENT)) {
        TraceLog("CEngineRSAKeyGen::CreateKeyPair() CKA_PUBLIC_EXPONENT missing\n");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    unsigned char exponentBytes[8] = {};
    CK_ULONG exponentLength = sizeof(exponentBytes);
    // The buffer has 8 bytes while 4 are allowed, so the limit is tested on the real length;
    // leading zero bytes count towards it.
    if (publicTemplate.GetValue(CKA_PUBLIC_EXPONENT, exponentBytes, &exponentLength) != CKR_OK || exponentLength > 4) {
        TraceLog("CEngineRSAKeyGen::CreateKeyPair() Supports public exponents with max 4 bytes\n");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    std::uint32_t exponent = 0;
    // The exponent is big-endian: the bytes 01 00 01 give 1, then 256, then 65537. An empty value
    // gives 0, which the test for even exponents refuses later.
    for (CK_ULONG i = 0; i < exponentLength; ++i)
        exponent = exponent << 8 | exponentBytes[i];
    // Other exponents are unusual but allowed, so this only leaves a trace; the real limits are
    // tested once the modulus size is known.
    if (exponent != 3 && exponent != 65537)
        TraceLog("CEngineRSAKeyGen::CreateKeyPair() Warning CKA_PUBLIC_EXPONENT = %d\n", static_cast<int>(exponent));
    CK_ULONG bits = 0;
    if (publicTemplate.GetULong(CKA_MODULUS_BITS, &bits) != CKR_OK) {
        TraceLog("CEngineRSAKeyGen::CreateKeyPair() Can't access CKA_MODULUS_BITS\n");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    if (bits > m_maxKeySize) {
        TraceLog("CEngineRSAKeyGen::CreateKeyPair() CKA_MODULUS_BITS too large or too small\n");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (bits < m_minKeySize) {
        TraceLog("CEngineRSAKeyGen::CreateKeyPair() CKA_MODULUS_BITS too large or too small\n");
        return CKR_KEY_SIZE_RANGE;
    }
    // An even exponent has no private exponent, 1 makes the private exponent
    // 1 (a signature equal to its input), and one longer than the modulus is
    // no RSA key.
    unsigned exponentBits = 0;
    // Counts up to the highest set bit: 3 gives 2 and 65537 gives 17.
    for (std::uint32_t rest = exponent; rest != 0; rest >>= 1)
        ++exponentBits;
    if (exponent == 1 || (exponent & 1) == 0 || exponentBits > bits) {
        TraceLog("CEngineRSAKeyGen::CreateKeyPair() CKA_PUBLIC_EXPONENT = %d is no RSA exponent\n",
                 static_cast<int>(exponent));
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // A new key has no past, so always sensitive and never extractable follow from what the
    // template asks for now. They overwrite any values the caller supplied.
    CK_BBOOL sensitive = privateTemplate.IsBool(CKA_SENSITIVE, CK_TRUE);
    CK_BBOOL neverExtractable = privateTemplate.IsBool(CKA_EXTRACTABLE, CK_FALSE);
    // From here a chain runs in which each step needs the one before to succeed, so a single test
    // at the end catches the first error.
    CK_RV rv = privateTemplate.SetBool(CKA_ALWAYS_SENSITIVE, sensitive);
    if (rv == CKR_OK)
        rv = privateTemplate.SetBool(CKA_NEVER_EXTRACTABLE, neverExtractable);
    if (rv == CKR_OK)
        rv = privateTemplate.SetULong(CKA_CLASS, CKO_PRIVATE_KEY);
    if (rv == CKR_OK)
        rv = privateTemplate.SetULong(CKA_KEY_TYPE, CKK_RSA);
    if (rv == CKR_OK)
        rv = privateTemplate.SetBool(CKA_LOCAL, CK_TRUE);
    if (rv == CKR_OK)
        rv = privateTemplate.SetULong(CKA_KEY_GEN_MECHANISM, m_mechanism);
    if (rv == CKR_OK)
        rv = publicTemplate.SetULong(CKA_KEY_GEN_MECHANISM, m_mechanism);
    if (rv == CKR_OK)
        rv = publicTemplate.SetULong(CKA_CLASS, CKO_PUBLIC_KEY);
    if (rv == CKR_OK)
        rv = publicTemplate.SetULong(CKA_KEY_TYPE, CKK_RSA);
    if (rv == CKR_OK)
        rv = publicTemplate.SetBool(CKA_LOCAL, CK_TRUE);
    if (rv != CKR_OK)
        return rv;

    // Declared before generation so that each return below, including the failures, frees the
    // private numbers.
    ScopedRsaKey key;
    // The crypto library takes the exponent as a signed 32-bit value.
    if (exponent > 0x7FFFFFFFu ||
        rsaGenerateKey(&key.key, static_cast<int>(bits), static_cast<std::int32_t>(exponent), 1) != 0) {
        TraceLog("CEngineRSAKeyGen::CreateKeyPair() Can't generate key (modulus %d bits, public exponent %d)\n",
                 static_cast<int>(bits), static_cast<int>(exponent));
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    rv = rsaKeyToObject(&privateTemplate, &key.key);
    if (rv != CKR_OK) {
        TraceLog("CEngineRSAKeyGen::CreateKeyPair() Can't convert private key\n");
        return rv;
    }
    // Clearing the flag makes the second conversion treat the same key as a public one. The
    // private template must therefore be filled first.
    key.key.isPrivate = 0;
    rv = rsaKeyToObject(&publicTemplate, &key.key);
    if (rv != CKR_OK) {
        TraceLog("CEngineRSAKeyGen::CreateKeyPair() Can't convert public key\n");
        return rv;
    }
    if (m_session == nullptr)
        return CKR_SESSION_CLOSED;
    rv = m_session->Create(privateKey, privateTemplate);
    if (rv != CKR_OK) {
        TraceLog("CEngineRSAKeyGen::CreateKeyPair() Can't create private key\n");
        return rv;
    }
    rv = m_session->Create(publicKey, publicTemplate);
    if (rv != CKR_OK) {
        // Removes the private object so that a failed call does not leave half a pair behind, and
        // zeroes the handle so that the caller does not use a removed object.
        m_session->Remove(*privateKey);
        *privateKey = 0;
        TraceLog("CEngineRSAKeyGen::CreateKeyPair() Can't create public key\n");
        return rv;
    }
    return CKR_OK;
}
