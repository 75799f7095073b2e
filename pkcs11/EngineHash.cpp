/*
 * Runs MD2, MD5 and SHA-1 and their HMACs at two levels. The plain functions pick the algorithm
 * from the mechanism stored in a HashContext, and the engine methods wrap them with checks on
 * which operation is active. A digest goes from InitOperation through updates to a final call, or
 * in one step through Digest; a restored state can stand in for InitOperation. An HMAC keeps its
 * key from InitOperation and computes the whole value in one Sign or Verify. Length arguments hold
 * the buffer capacity on entry and the digest length on return.
 */
#include "pkcs11/EngineHash.h"

#include <cstring>

#include "common/Trace.h"
#include "pkcs11/Session.h"
#include "platform/SecureMemory.h"

namespace {

// HMAC block length (RFC 2104), the same for all three digests.
constexpr CK_ULONG kHmacBlock = 64;
// Largest key value the engine reads for an HMAC or a key digest.
constexpr CK_ULONG kMaxKeyValue = 2048;

// Relies on the mechanism numbering: an HMAC is its digest's value plus one, so CKM_MD5_HMAC
// (0x211) becomes CKM_MD5 (0x210). Values such as 0x212 keep their other bits and match no digest
// in the switches below.
CK_MECHANISM_TYPE DigestOf(CK_MECHANISM_TYPE mechanism) { return mechanism & ~CK_MECHANISM_TYPE{1}; }

// Writes the low byte first whatever the host's byte order, so 0x11223344 is stored as 44 33 22
// 11. Saved states depend on this layout.
void PutWord(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Inverse of PutWord. The cast comes before the shift because a plain byte would be promoted to a
// signed int, and a byte of 0x80 or more shifted by 24 would not fit it.
std::uint32_t GetWord(const unsigned char* p)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return v;
}

// Used on restore to insist that the unused tail of an image is zero, as HashSaveState leaves it.
// An n of zero yields true.
bool AllZero(const unsigned char* p, std::size_t n)
{
    unsigned char any = 0;
    for (std::size_t i = 0; i < n; ++i)
        any |= p[i];
    return any == 0;
}

// Compares without stopping at the first difference.
bool SameBytes(const unsigned char* a, const unsigned char* b, std::size_t n)
{
    unsigned char diff = 0;
    for (std::size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

// Zero doubles as the sign of an unknown mechanism, and the functions below test for it before
// they touch the algorithm union.
CK_ULONG HashLength(CK_MECHANISM_TYPE mechanism)
{
    switch (DigestOf(mechanism)) {
    case CKM_MD2:
        return kMd2DigestLength;
    case CKM_MD5:
        return kMd5DigestLength;
    case CKM_SHA_1:
        return kShaDigestLength;
    default:
        return 0;
    }
}

// Must run before any update, because it chooses which union member is live. On failure the stored
// mechanism matches no digest, so later calls on the context answer CKR_MECHANISM_INVALID too.
CK_RV HashInit(HashContext* context, CK_MECHANISM_TYPE mechanism)
{
    context->mechanism = static_cast<std::uint32_t>(DigestOf(mechanism));
    // Where CK_ULONG is 64 bits wide, the 32-bit field could turn an unknown value into a known
    // one: 0x100000210 would be cut to CKM_MD5 (0x210). Comparing with the full value catches
    // this, and 0 then falls to the default case.
    if (DigestOf(mechanism) != context->mechanism)
        context->mechanism = 0;
    switch (context->mechanism) {
    case CKM_MD2:
        md2Init(&context->algorithm.md2);
        return CKR_OK;
    case CKM_MD5:
        md5Init(&context->algorithm.md5);
        return CKR_OK;
    case CKM_SHA_1:
        shaInit(&context->algorithm.sha);
        return CKR_OK;
    default:
        return CKR_MECHANISM_INVALID;
    }
}

CK_RV HashUpdate(HashContext* context, const void* data, CK_ULONG length)
{
    // Empty input returns before the digest code sees the pointer, so data may be null when length
    // is 0. The mechanism is still checked, so an unusable context is reported even here.
    if (length == 0)
        return HashLength(context->mechanism) ? CKR_OK : CKR_MECHANISM_INVALID;
    switch (context->mechanism) {
    case CKM_MD2:
        md2Update(&context->algorithm.md2, data, length);
        return CKR_OK;
    case CKM_MD5:
        md5Update(&context->algorithm.md5, data, length);
        return CKR_OK;
    case CKM_SHA_1:
        shaUpdate(&context->algorithm.sha, data, length);
        return CKR_OK;
    default:
        return CKR_MECHANISM_INVALID;
    }
}

// Finishes the digest inside the context itself, so a caller who wants to go on hashing must pass
// a copy, as DigestFinal does. When the capacity is too small the context is left unfinished and
// the call can be repeated.
CK_RV GetHashValue(HashContext* context, unsigned char* output, CK_ULONG* length)
{
    const CK_ULONG needed = HashLength(context->mechanism);
    // The capacity has to be read before *length is overwritten with the needed size.
    const CK_ULONG capacity = *length;
    *length = needed;
    if (needed == 0)
        return CKR_MECHANISM_INVALID;
    if (capacity < needed)
        return CKR_BUFFER_TOO_SMALL;
    switch (context->mechanism) {
    case CKM_MD2:
        md2Final(output, &context->algorithm.md2);
        break;
    case CKM_MD5:
        md5Final(output, &context->algorithm.md5);
        break;
    // Only SHA-1 can get here, since an unknown mechanism has already returned with a needed
    // length of 0.
    default:
        shaFinal(output, &context->algorithm.sha);
        break;
    }
    return CKR_OK;
}

// Computes H((K ^ 0x5c...) || H((K ^ 0x36...) || data)), using the one context for each hash in
// turn. HashInit is called again for each, so input already in the context is discarded and only
// its mechanism matters. That also makes a repeated call give the same result.
CK_RV HmacCompute(HashContext* context, unsigned char* output, CK_ULONG* length, const void* data, CK_ULONG dataLength,
                  const void* key, CK_ULONG keyLength)
{
    const CK_ULONG digestLength = HashLength(context->mechanism);
    if (digestLength == 0)
        return CKR_MECHANISM_INVALID;
    // Checked before any hashing. Past this point the local buffers hold 20 bytes, enough for each
    // digest, and the output is known to fit, which is why the results of the inner calls are not
    // tested.
    if (*length < digestLength) {
        *length = digestLength;
        return CKR_BUFFER_TOO_SMALL;
    }
    const CK_MECHANISM_TYPE mechanism = context->mechanism;
    unsigned char hashedKey[kShaDigestLength];
    // A key longer than one block is replaced by its digest; one of exactly 64 bytes is used as it
    // is. With MD5, a 65-byte key becomes 16 bytes, and the other 48 bytes of the pad stay zero.
    if (keyLength > kHmacBlock) {
        CK_ULONG n = sizeof(hashedKey);
        HashInit(context, mechanism);
        HashUpdate(context, key, keyLength);
        GetHashValue(context, hashedKey, &n);
        key = hashedKey;
        keyLength = n;
    }
    unsigned char pad[kHmacBlock] = {};
    // An empty key may come with a null pointer, which memcpy must not be given even for zero
    // bytes. The pad is then all zero before the XOR.
    if (keyLength > 0)
        std::memcpy(pad, key, keyLength);
    for (auto& b : pad)
        b ^= 0x36;
    unsigned char inner[kShaDigestLength];
    CK_ULONG n = sizeof(inner);
    HashInit(context, mechanism);
    HashUpdate(context, pad, kHmacBlock);
    HashUpdate(context, data, dataLength);
    GetHashValue(context, inner, &n);
    // From the inner pad (key ^ 0x36) to the outer pad (key ^ 0x5c).
    for (auto& b : pad)
        b ^= 0x36 ^ 0x5c;
    HashInit(context, mechanism);
    HashUpdate(context, pad, kHmacBlock);
    HashUpdate(context, inner, n);
    GetHashValue(context, output, length);
    // The pads give back the key by a simple XOR, and hashedKey can stand in for a long key, so
    // they are erased along with the inner digest.
    platform::SecureFill(pad, sizeof(pad));
    platform::SecureFill(inner, sizeof(inner));
    platform::SecureFill(hashedKey, sizeof(hashedKey));
    return CKR_OK;
}

// The steps are chained on rv so that the context is erased on each path, including a failed start
// or a too-small output buffer.
CK_RV HashData(CK_MECHANISM_TYPE mechanism, unsigned char* output, CK_ULONG* length, const void* data,
               CK_ULONG dataLength)
{
    HashContext context{};
    CK_RV rv = HashInit(&context, mechanism);
    if (rv == CKR_OK)
        rv = HashUpdate(&context, data, dataLength);
    if (rv == CKR_OK)
        rv = GetHashValue(&context, output, length);
    platform::SecureFill(&context, sizeof(context));
    return rv;
}

// HashInit serves here to validate the mechanism and record it in the context; HmacCompute then
// starts its own hashes.
CK_RV HmacData(CK_MECHANISM_TYPE mechanism, unsigned char* output, CK_ULONG* length, const void* data,
               CK_ULONG dataLength, const void* key, CK_ULONG keyLength)
{
    HashContext context{};
    CK_RV rv = HashInit(&context, mechanism);
    if (rv == CKR_OK)
        rv = HmacCompute(&context, output, length, data, dataLength, key, keyLength);
    platform::SecureFill(&context, sizeof(context));
    return rv;
}

// Saved-state image, offsets within the 88-byte context area:
//   SHA-1: h0..h4 at 0, 32-bit byte count at 20, block buffer at 24
//   MD5:   A..D at 0, 32-bit byte count at 16, block buffer at 20, zero from 84
//   MD2:   state at 0, checksum at 16, 32-bit buffered count at 32, buffer at 36, zero from 52
// followed by the digest mechanism at 88.
CK_RV HashSaveState(const HashContext& context, unsigned char* image)
{
    // Clearing the whole image first gives the shorter MD5 and MD2 layouts the zero tails that
    // HashRestoreState checks for.
    std::memset(image, 0, kHashStateLength);
    switch (context.mechanism) {
    case CKM_SHA_1: {
        const ShaContext& c = context.algorithm.sha;
        // The image has room for a 32-bit byte count only, so a digest that has taken in 4 GiB or
        // more cannot be saved. Cutting the count would restore a state that yields a wrong
        // digest. MD5 has the same limit below.
        if (c.count > 0xFFFFFFFFu)
            return CKR_STATE_UNSAVEABLE;
        for (int i = 0; i < 5; ++i)
            PutWord(image + 4 * i, c.state[i]);
        PutWord(image + 20, static_cast<std::uint32_t>(c.count));
        std::memcpy(image + 24, c.buffer, 64);
        break;
    }
    case CKM_MD5: {
        const Md5Context& c = context.algorithm.md5;
        if (c.count > 0xFFFFFFFFu)
            return CKR_STATE_UNSAVEABLE;
        for (int i = 0; i < 4; ++i)
            PutWord(image + 4 * i, c.state[i]);
        PutWord(image + 16, static_cast<std::uint32_t>(c.count));
        std::memcpy(image + 20, c.buffer, 64);
        break;
    }
    case CKM_MD2: {
        const Md2Context& c = context.algorithm.md2;
        std::memcpy(image, c.state, 16);
        std::memcpy(image + 16, c.checksum, 16);
        PutWord(image + 32, c.count);
        std::memcpy(image + 36, c.buffer, 16);
        break;
    }
    default:
        return CKR_STATE_UNSAVEABLE;
    }
    // The mechanism is written last, after the 88 bytes of algorithm state, and tells the restore
    // which layout to read.
    PutWord(image + 88, context.mechanism);
    return CKR_OK;
}

// Builds the state in a local copy and assigns it only after the checks pass, so a refused image
// leaves *context as it was. The image must hold kHashStateLength bytes; the caller checks that.
CK_RV HashRestoreState(HashContext* context, const unsigned char* image)
{
    HashContext restored{};
    restored.mechanism = GetWord(image + 88);
    switch (restored.mechanism) {
    case CKM_SHA_1: {
        ShaContext& c = restored.algorithm.sha;
        for (int i = 0; i < 5; ++i)
            c.state[i] = GetWord(image + 4 * i);
        c.count = GetWord(image + 20);
        std::memcpy(c.buffer, image + 24, 64);
        break;
    }
    case CKM_MD5: {
        Md5Context& c = restored.algorithm.md5;
        // The MD5 layout ends at 20 + 64 = 84, leaving 4 bytes of the 88-byte area that must be
        // zero.
        if (!AllZero(image + 84, 4))
            return CKR_SAVED_STATE_INVALID;
        for (int i = 0; i < 4; ++i)
            c.state[i] = GetWord(image + 4 * i);
        c.count = GetWord(image + 16);
        std::memcpy(c.buffer, image + 20, 64);
        break;
    }
    case CKM_MD2: {
        Md2Context& c = restored.algorithm.md2;
        // The MD2 layout ends at 36 + 16 = 52, so the remaining 36 bytes up to offset 88 must be
        // zero.
        if (!AllZero(image + 52, 36))
            return CKR_SAVED_STATE_INVALID;
        std::memcpy(c.state, image, 16);
        std::memcpy(c.checksum, image + 16, 16);
        c.count = GetWord(image + 32);
        // The buffered count indexes the block buffer on the next update.
        if (c.count >= 16)
            return CKR_SAVED_STATE_INVALID;
        std::memcpy(c.buffer, image + 36, 16);
        break;
    }
    default:
        return CKR_SAVED_STATE_INVALID;
    }
    *context = restored;
    platform::SecureFill(&restored, sizeof(restored));
    return CKR_OK;
}

// The lowest mechanism bit decides for the engine's whole life whether it is a digest or an HMAC;
// InitOperation, GetOperationState and SetOperationState branch on it.
CEngineHash::CEngineHash(CSession* session, CK_MECHANISM_TYPE mechanism)
    : CEngine(session, mechanism), m_hmac((mechanism & 1) != 0)
{
    const CK_MECHANISM_INFO info = GetMechanismInfo();
    m_minKeySize = info.ulMinKeySize;
    m_maxKeySize = info.ulMaxKeySize;
    m_flags = info.flags;
}

CEngineHash::~CEngineHash()
{
    platform::SecureFill(&m_context, sizeof(m_context));
    m_hmacKey.Clear();
}

// Prepares the context and, for an HMAC, fetches the key value. The base class call comes first,
// and its failure is returned unchanged.
CK_RV CEngineHash::InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    CK_RV rv = CEngine::InitOperation(operation, mechanism, key);
    if (rv != CKR_OK) {
        TraceLog("CEngineHash::InitOperation() Generic initialization failed\n");
        return rv;
    }
    // A plain digest engine accepts only the digest operation, and an HMAC engine only signing or
    // verifying.
    const bool allowed =
        m_hmac ? (operation == kOperationSign || operation == kOperationVerify) : operation == kOperationDigest;
    if (!allowed) {
        TraceLog("CEngineHash::InitOperation() Operation not supported by mechanism\n");
        return CKR_MECHANISM_INVALID;
    }
    if (mechanism != nullptr && mechanism->ulParameterLen != 0) {
        TraceLog("CEngineHash::InitOperation() The digest operation has no parameters\n");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    rv = HashInit(&m_context, m_mechanism);
    if (rv != CKR_OK) {
        TraceLog("CEngineHash::InitOperation() HashInit failed, rv = %d", static_cast<int>(rv));
        return rv;
    }
    // A digest needs neither key nor session, so it is ready here and the key argument is ignored.
    if (!m_hmac)
        return CKR_OK;
    if (key == 0) {
        TraceLog("CEngineHash::InitOperation() No key specified");
        return CKR_KEY_HANDLE_INVALID;
    }
    if (m_session == nullptr) {
        TraceLog("CEngineHash::InitOperation() Session missing\n");
        return CKR_SESSION_CLOSED;
    }
    // The buffer starts at the largest accepted size because the key length is not known yet, and
    // is cut to the real length after the read.
    CByteBuffer value;
    if (value.SetLength(kMaxKeyValue) != CKR_OK)
        return CKR_HOST_MEMORY;
    CK_ATTRIBUTE read{CKA_VALUE, value.Data(), kMaxKeyValue};
    // An ordinary read: a key whose value applications may not see is refused.
    rv = m_session->GetAttributeValue(key, &read, 1, false);
    if (rv != CKR_OK) {
        TraceLog("CEngineHash::InitOperation() GetAttributeValue failed\n");
        // Attribute errors are translated into key errors: an object without CKA_VALUE is the
        // wrong kind of key, and a value over 2048 bytes is a key of the wrong size. Other
        // failures are reported as a bad handle.
        if (rv == CKR_ATTRIBUTE_TYPE_INVALID)
            return CKR_KEY_TYPE_INCONSISTENT;
        if (rv == CKR_BUFFER_TOO_SMALL)
            return CKR_KEY_SIZE_RANGE;
        return CKR_KEY_HANDLE_INVALID;
    }
    // Also catches CK_UNAVAILABLE_INFORMATION, the largest CK_ULONG, which Cryptoki uses as the
    // length of a value it could not return. It must not reach SetLength below, where it would be
    // cut to 32 bits.
    if (read.ulValueLen > kMaxKeyValue) {
        TraceLog("CEngineHash::InitOperation() Key size out of range\n");
        return CKR_KEY_SIZE_RANGE;
    }
    value.SetLength(static_cast<std::uint32_t>(read.ulValueLen));
    m_hmacKey = std::move(value);
    return CKR_OK;
}

CK_RV CEngineHash::GetOperationState(CByteBuffer& output)
{
    if (m_hmac) {
        TraceLog("CEngineHash::GetOperationState() Not supported for HMAC\n");
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // The new length of output is how the caller learns the size to provide, here 92 bytes.
    if (output.Length() < kHashStateLength) {
        TraceLog("CEngineHash::GetOperationState() Buffer too small, %d needed\n", static_cast<int>(kHashStateLength));
        output.SetLength(kHashStateLength);
        return CKR_BUFFER_TOO_SMALL;
    }
    // The image is built locally, so output keeps its contents if the state cannot be saved.
    unsigned char image[kHashStateLength];
    const CK_RV rv = HashSaveState(m_context, image);
    if (rv != CKR_OK)
        return rv;
    output.SetLength(kHashStateLength);
    std::memcpy(output.Data(), image, kHashStateLength);
    platform::SecureFill(image, sizeof(image));
    return CKR_OK;
}

// Resumes a digest from a saved image without a call to InitOperation: on success the digest
// operation is marked active, and updates or a final call may follow. A digest state needs no
// keys, so passing one is an error.
CK_RV CEngineHash::SetOperationState(CByteBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                                     CK_OBJECT_HANDLE authenticationKey)
{
    if (encryptionKey != 0 || authenticationKey != 0) {
        TraceLog("CEngineHash::SetOperationState() Key not needed\n");
        return CKR_KEY_NOT_NEEDED;
    }
    // The image must be a digest state of this engine's own digest; anything
    // else could steer the digest's buffer counters.
    if (m_hmac || state.Length() != kHashStateLength || GetWord(state.Data() + 88) != DigestOf(m_mechanism) ||
        HashRestoreState(&m_context, state.Data()) != CKR_OK) {
        TraceLog("CEngineHash::SetOperationState() Corrupt data\n");
        return CKR_SAVED_STATE_INVALID;
    }
    m_activeOperation = kOperationDigest;
    return CKR_OK;
}

// One-step digest on raw pointers, which Digest wraps for byte buffers. Input already added by
// DigestUpdate is still in the context and counts towards the result.
CK_RV CEngineHash::DigestDirect(const unsigned char* input, CK_ULONG inputLength, unsigned char* output,
                                CK_ULONG* outputLength)
{
    if (m_activeOperation != kOperationDigest) {
        TraceLog("CEngineHash::Digest() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    const CK_ULONG needed = HashLength(m_context.mechanism);
    // The size is checked before the input is hashed, so the caller can retry with the same data
    // without it being counted twice. For SHA-1 and a capacity of 16, *outputLength becomes 20 and
    // the operation stays active.
    if (*outputLength < needed) {
        *outputLength = needed;
        return CKR_BUFFER_TOO_SMALL;
    }
    // From here on the operation is over whether hashing succeeds or not, because the context will
    // have been changed.
    m_activeOperation = kOperationNone;
    CK_RV rv = HashUpdate(&m_context, input, inputLength);
    if (rv != CKR_OK) {
        TraceLog("CEngineHash::Digest() HashUpdate failed, rv = %d\n", static_cast<int>(rv));
        return rv;
    }
    rv = GetHashValue(&m_context, output, outputLength);
    if (rv != CKR_OK)
        TraceLog("CEngineHash::Digest() GetHashValue failed\n");
    return rv;
}

CK_RV CEngineHash::Digest(CByteBuffer& input, CByteBuffer& output)
{
    CK_ULONG length = output.Length();
    const CK_RV rv = DigestDirect(input.Data(), input.Length(), output.Data(), &length);
    // On these two results length holds the digest size, either written or needed. On other errors
    // the output length is left alone.
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
        output.SetLength(static_cast<std::uint32_t>(length));
    return rv;
}

CK_RV CEngineHash::DigestUpdateDirect(const unsigned char* input, CK_ULONG inputLength)
{
    if (m_activeOperation != kOperationDigest) {
        TraceLog("CEngineHash::DigestUpdate() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    const CK_RV rv = HashUpdate(&m_context, input, inputLength);
    if (rv != CKR_OK) {
        // A failed update ends the operation, so a later DigestFinal cannot return a digest that
        // lacks this input.
        m_activeOperation = kOperationNone;
        TraceLog("CEngineHash::DigestUpdate() HashUpdate failed\n");
    }
    return rv;
}

CK_RV CEngineHash::DigestUpdate(CByteBuffer& input) { return DigestUpdateDirect(input.Data(), input.Length()); }

// Feeds a key's value into the running digest as if it were ordinary input, without handing the
// value to the caller. A key that cannot be read adds nothing and leaves the operation active.
CK_RV CEngineHash::DigestKey(CK_OBJECT_HANDLE key)
{
    if (m_activeOperation != kOperationDigest) {
        TraceLog("CEngineHash::DigestKey() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    if (m_session == nullptr) {
        TraceLog("CEngineHash::DigestKey() Session missing\n");
        return CKR_SESSION_CLOSED;
    }
    CByteBuffer value;
    if (value.SetLength(kMaxKeyValue) != CKR_OK)
        return CKR_HOST_MEMORY;
    CK_ATTRIBUTE read{CKA_VALUE, value.Data(), kMaxKeyValue};
    // The last argument is true here, unlike the ordinary read of the HMAC key in InitOperation.
    CK_RV rv = m_session->GetAttributeValue(key, &read, 1, true);
    if (rv != CKR_OK || read.ulValueLen > kMaxKeyValue) {
        TraceLog("CEngineHash::DigestKey() GetAttributeValue failed\n");
        // Only a bad object handle is told apart; other read failures, and a reported length above
        // 2048, become CKR_KEY_INDIGESTIBLE.
        return rv == CKR_OBJECT_HANDLE_INVALID ? CKR_KEY_HANDLE_INVALID : CKR_KEY_INDIGESTIBLE;
    }
    rv = HashUpdate(&m_context, value.Data(), read.ulValueLen);
    if (rv != CKR_OK) {
        TraceLog("CEngineHash::DigestKey() HashUpdate failed, rv = %d\n", static_cast<int>(rv));
    }
    return rv;
}

CK_RV CEngineHash::DigestFinal(CByteBuffer& output)
{
    if (m_activeOperation != kOperationDigest) {
        TraceLog("CEngineHash::DigestFinal() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    // A copy is finished, so the running digest survives a too-small buffer.
    HashContext copy = m_context;
    CK_ULONG length = output.Length();
    const CK_RV rv = GetHashValue(&copy, output.Data(), &length);
    platform::SecureFill(&copy, sizeof(copy));
    if (rv == CKR_BUFFER_TOO_SMALL) {
        TraceLog("CEngineHash::DigestFinal() Buffer too small\n");
        output.SetLength(static_cast<std::uint32_t>(length));
        return rv;
    }
    // Anything but a too-small buffer ends the operation. The unfinished context stays behind, but
    // the digest calls refuse it until an operation is active again.
    m_activeOperation = kOperationNone;
    if (rv != CKR_OK) {
        TraceLog("CEngineHash::DigestFinal() GetHashValue error\n");
        return rv;
    }
    output.SetLength(static_cast<std::uint32_t>(length));
    return CKR_OK;
}

// Computes the HMAC over the whole of data with the key stored by InitOperation. Verify calls it
// as well, so a change here affects both.
CK_RV CEngineHash::Sign(CByteBuffer& data, CByteBuffer& signature)
{
    if (m_activeOperation != kOperationSign) {
        TraceLog("CEngineHash::Sign() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    m_activeOperation = kOperationNone;
    CK_ULONG length = signature.Length();
    const CK_RV rv = HmacCompute(&m_context, signature.Data(), &length, data.Data(), data.Length(), m_hmacKey.Data(),
                                 m_hmacKey.Length());
    // The operation is made active again so the caller can retry with a larger buffer. This works
    // because HmacCompute has hashed nothing when it reports this error.
    if (rv == CKR_BUFFER_TOO_SMALL) {
        signature.SetLength(static_cast<std::uint32_t>(length));
        m_activeOperation = kOperationSign;
    }
    if (rv != CKR_OK) {
        TraceLog("CEngineHash::Sign() Failed to generate HMAC\n");
        return rv;
    }
    signature.SetLength(static_cast<std::uint32_t>(length));
    return CKR_OK;
}

CK_RV CEngineHash::Verify(CByteBuffer& signature, CByteBuffer& data)
{
    if (m_activeOperation != kOperationVerify) {
        TraceLog("CEngineHash::Verify() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    // Sign accepts only an active signing operation, so the engine poses as one while the HMAC is
    // recomputed.
    m_activeOperation = kOperationSign;
    CByteBuffer scratch;
    // The scratch buffer takes the signature's length, which makes Sign handle wrong sizes. For
    // SHA-1, a 16-byte signature fails as too small, while a 24-byte one gives a 20-byte HMAC and
    // fails the length comparison below.
    CK_RV rv = scratch.SetLength(signature.Length());
    if (rv == CKR_OK)
        rv = Sign(data, scratch);
    // Needed even though Sign clears the operation itself: after a too-small buffer Sign leaves
    // signing active, and a verify engine must not stay in that state.
    m_activeOperation = kOperationNone;
    if (rv != CKR_OK) {
        TraceLog("CEngineHash::Verify() Failed to regenerate HMAC, rv = %d\n", static_cast<int>(rv));
        return CKR_SIGNATURE_INVALID;
    }
    // The lengths are compared first, so SameBytes reads no further than the end of the shorter
    // buffer.
    if (scratch.Length() != signature.Length() || !SameBytes(scratch.Data(), signature.Data(), signature.Length())) {
        TraceLog("CEngineHash::Verify() Regenerated HMAC not equal with old HMAC\n");
        return CKR_SIGNATURE_INVALID;
    }
    return CKR_OK;
}
