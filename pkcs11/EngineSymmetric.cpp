/*
 * Runs the chaining, padding and buffering of symmetric ciphers, and leaves key setup and the
 * cipher itself to SetKey, CryptBlock and CryptStream, whose versions here just fail. An operation
 * starts in InitOperation, which checks the key and hands it to StartWithKey. Data calls then
 * check m_activeOperation and go through SingleOn or UpdateOn to CryptSecretKey, which picks ECB,
 * CBC or stream processing from m_mode. For CBC the chain blocks and carry bytes in m_state link
 * one call to the next, so parts must arrive in order. A length goes in as the output capacity and
 * comes back as the bytes produced or needed.
 */
#include "pkcs11/EngineSymmetric.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "common/Trace.h"
#include "pkcs11/Session.h"
#include "platform/SecureMemory.h"

namespace {

// dst ^= src over one cipher block, in 8-byte words (blocks are 8 or 16 bytes).
inline void XorBlock(unsigned char* dst, const unsigned char* src, std::uint32_t size)
{
    // One pass for an 8-byte block, two for a 16-byte one; a size that is not a multiple of 8
    // would run past the block. The words go through memcpy because caller buffers need not be
    // aligned for 64-bit access.
    for (std::uint32_t i = 0; i < size; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
}

} // namespace

CEngineSymmetric::CEngineSymmetric(CSession* session, CK_MECHANISM_TYPE mechanism) : CEngine(session, mechanism) {}

CEngineSymmetric::~CEngineSymmetric()
{
    // The state is wiped as well as the key, since the carry can hold plaintext that was waiting
    // for a full block.
    platform::SecureFill(&m_state, sizeof(m_state));
    m_keyBytes.Clear();
}

// Key limits are kept in bits while length is in bytes: 16 bytes are compared as 128. The unnamed
// flag is false for a key read from an object and true for one passed as raw bytes; this version
// ignores it.
bool CEngineSymmetric::KeyLengthAllowed(CK_ULONG length, bool) const
{
    return length * 8 >= m_minKeySize && length * 8 <= m_maxKeySize;
}

// Loads both chains, so the same IV serves whichever direction runs next. iv must point to at
// least m_blockSize bytes, so the block size has to be set before this call.
void CEngineSymmetric::SetIV(const unsigned char* iv)
{
    std::memcpy(m_state.encryptChain, iv, m_blockSize);
    std::memcpy(m_state.decryptChain, iv, m_blockSize);
}

CK_RV CEngineSymmetric::InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    CK_RV rv = CEngine::InitOperation(operation, mechanism, key);
    if (rv != CKR_OK) {
        TraceLog("CEngineSymmetric::InitOperation() Generic initialization failed\n");
        return rv;
    }
    if (operation != kOperationEncrypt && operation != kOperationDecrypt) {
        TraceLog("CEngineSymmetric::InitOperation() Operation not supported by mechanism\n");
        return CKR_MECHANISM_INVALID;
    }
    if (key == 0) {
        TraceLog("CEngineSymmetric::InitOperation() Key handle invalid\n");
        return CKR_KEY_HANDLE_INVALID;
    }
    if (m_session == nullptr) {
        TraceLog("CEngineSymmetric::InitOperation() Session missing\n");
        return CKR_SESSION_CLOSED;
    }
    // Room for the longest key allowed, in bytes: a 256-bit maximum gives 32.
    const std::uint32_t room = static_cast<std::uint32_t>(m_maxKeySize / 8);
    CByteBuffer value;
    if (value.SetLength(room) != CKR_OK)
        return CKR_HOST_MEMORY;
    // Inside the library a CK_ULONG attribute value is a 32-bit word.
    std::uint32_t keyType = 0;
    CK_ATTRIBUTE read[2] = {{CKA_KEY_TYPE, &keyType, sizeof(keyType)}, {CKA_VALUE, value.Data(), room}};
    rv = m_session->GetAttributeValue(key, read, 2, true);
    // The length is checked even on success: a value that could not be read is reported in PKCS
    // #11 as the largest CK_ULONG, which also fails this test.
    if (rv != CKR_OK || read[1].ulValueLen > room) {
        TraceLog("CEngineSymmetric::InitOperation() GetAttributeValue failed\n");
        // A missing or overlong value means the object is not a key of this cipher, so it is
        // reported as a wrong type; other failures are blamed on the handle.
        if (rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL)
            return CKR_KEY_TYPE_INCONSISTENT;
        return CKR_KEY_HANDLE_INVALID;
    }
    // The size is tested first, because keyType keeps its initial 0 when the attribute was not
    // filled in.
    if (read[0].ulValueLen != sizeof(keyType) || keyType != m_keyType) {
        TraceLog("CEngineSymmetric::InitOperation() Bad key type\n");
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    const CK_ULONG length = read[1].ulValueLen;
    if (!KeyLengthAllowed(length, false)) {
        TraceLog("CEngineSymmetric::InitOperation() Key size out of range\n");
        return CKR_KEY_SIZE_RANGE;
    }
    // Cut the buffer from the maximum down to the real key length before keeping it, since
    // StartWithKey takes the length from m_keyBytes.
    value.SetLength(static_cast<std::uint32_t>(length));
    m_keyBytes = std::move(value);
    return StartWithKey(mechanism, m_keyBytes.Data(), m_keyBytes.Length());
}

// Starts with key bytes supplied by the caller instead of an object. It needs no session or key
// type check, and the bytes are used straight from the caller's buffer, without a copy in
// m_keyBytes.
CK_RV CEngineSymmetric::InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CByteBuffer& key)
{
    m_activeOperation = operation;
    if (!KeyLengthAllowed(key.Length(), true)) {
        TraceLog("CEngineSymmetric::InitOperation() Key size out of range\n");
        return CKR_KEY_SIZE_RANGE;
    }
    return StartWithKey(mechanism, key.Data(), key.Length());
}

// Shared end of both InitOperation overloads. The parameter comes first, so a refused one returns
// before SetKey sees the key; a null mechanism counts as an empty parameter.
CK_RV CEngineSymmetric::StartWithKey(CK_MECHANISM_PTR mechanism, const unsigned char* key, CK_ULONG length)
{
    CK_RV rv = mechanism ? SetParameter(mechanism->pParameter, mechanism->ulParameterLen) : SetParameter(nullptr, 0);
    if (rv != CKR_OK) {
        TraceLog("CEngineSymmetric::InitOperation() SetParameter failed\n");
        return rv;
    }
    rv = SetKey(key, length);
    if (rv != CKR_OK) {
        TraceLog("CEngineSymmetric::InitOperation() SetKey failed\n");
        return rv;
    }
    return CKR_OK;
}

// The default for mechanisms without a parameter: just a null pointer with length 0 is accepted,
// so a null pointer with a length, or a pointer with length 0, is refused.
CK_RV CEngineSymmetric::SetParameter(const void* parameter, CK_ULONG length)
{
    if (parameter == nullptr && length == 0)
        return CKR_OK;
    TraceLog("CEngineSymmetric::SetParameter() Mechanism doesn't have any parameters\n");
    return CKR_MECHANISM_PARAM_INVALID;
}

// Fallbacks for ciphers that do not supply the primitive: a block cipher needs CryptBlock, a
// stream cipher CryptStream, and both need SetKey, or StartWithKey fails.
CK_RV CEngineSymmetric::SetKey(const unsigned char*, CK_ULONG) { return CKR_DEVICE_ERROR; }
CK_RV CEngineSymmetric::CryptBlock(const unsigned char*, unsigned char*) { return CKR_DEVICE_ERROR; }
CK_RV CEngineSymmetric::CryptStream(unsigned char*, const unsigned char*, CK_ULONG) { return CKR_DEVICE_ERROR; }

// Single-part and final calls: the operation ends first and is restored only
// for a too-small output.
CK_RV CEngineSymmetric::SingleOn(CK_ULONG required, CK_ULONG flags, bool hasInput, const unsigned char* input,
                                 CK_ULONG inputLength, unsigned char* output, CK_ULONG* outputLength,
                                 const char* failure)
{
    // Cleared before the cipher runs, so after any error but a too-small buffer the next data call
    // gets CKR_OPERATION_NOT_INITIALIZED.
    m_activeOperation = kOperationNone;
    // A final call without padding has nothing left to emit, so it succeeds with zero bytes. With
    // padding it must go on, to write the padding block or to strip it.
    if (!hasInput && (m_mode & kModePad) == 0) {
        *outputLength = 0;
        return CKR_OK;
    }
    const CK_RV rv = CryptSecretKey(flags, input, hasInput ? inputLength : 0, output, outputLength);
    if (rv != CKR_OK) {
        TraceLog("%s", failure);
        if (rv == CKR_BUFFER_TOO_SMALL)
            m_activeOperation = required;
    }
    return rv;
}

CK_RV CEngineSymmetric::UpdateOn(CK_ULONG flags, const unsigned char* input, CK_ULONG inputLength,
                                 unsigned char* output, CK_ULONG* outputLength, const char* failure)
{
    // An empty part must stop here: in padded CBC decryption with nothing held, Cbc would compute
    // 0 minus one block and wrap to a huge size.
    if (inputLength == 0) {
        *outputLength = 0;
        return CKR_OK;
    }
    const CK_RV rv = CryptSecretKey(flags, input, inputLength, output, outputLength);
    if (rv != CKR_OK) {
        TraceLog("%s", failure);
        // The reverse of SingleOn: the operation stays active through success and a too-small
        // buffer, and any other error ends it.
        if (rv != CKR_BUFFER_TOO_SMALL)
            m_activeOperation = kOperationNone;
    }
    return rv;
}

// Buffer form of SingleOn, where a null input marks a final call. The length of output on entry is
// the capacity.
CK_RV CEngineSymmetric::Single(CK_ULONG required, CK_ULONG flags, CByteBuffer* input, CByteBuffer& output,
                               const char* failure)
{
    CK_ULONG length = output.Length();
    const CK_RV rv = SingleOn(required, flags, input != nullptr, input ? input->Data() : nullptr,
                              input ? input->Length() : 0, output.Data(), &length, failure);
    // The length is passed on for a too-small buffer too, as that is how the caller learns the
    // size to retry with.
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
        output.SetLength(static_cast<std::uint32_t>(length));
    return rv;
}

// The operation argument is unused, because UpdateOn leaves m_activeOperation set and has nothing
// to restore.
CK_RV CEngineSymmetric::Update(CK_ULONG, CK_ULONG flags, CByteBuffer& input, CByteBuffer& output, const char* failure)
{
    CK_ULONG length = output.Length();
    const CK_RV rv = UpdateOn(flags, input.Data(), input.Length(), output.Data(), &length, failure);
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
        output.SetLength(static_cast<std::uint32_t>(length));
    return rv;
}

// Encrypts between raw pointers, without CByteBuffer wrappers, under the same rules as Encrypt
// when single is set and EncryptUpdate otherwise; the traces carry those names too.
CK_RV CEngineSymmetric::EncryptDirect(bool single, const unsigned char* input, CK_ULONG inputLength,
                                      unsigned char* output, CK_ULONG* outputLength)
{
    if (m_activeOperation != kOperationEncrypt) {
        if (single)
            TraceLog("CEngineSymmetric::Encrypt() Operation not initialized\n");
        else
            TraceLog("CEngineSymmetric::EncryptUpdate() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    if (single)
        return SingleOn(kOperationEncrypt, kModeEncrypt | kModeFinal, true, input, inputLength, output, outputLength,
                        "CEngineSymmetric::Encrypt() CryptSecretKey failed\n");
    return UpdateOn(kModeEncrypt, input, inputLength, output, outputLength,
                    "CEngineSymmetric::EncryptUpdate() CryptSecretKey failed\n");
}

// Passes the final flag along with the data, so padding is added in the same call and no
// EncryptFinal follows.
CK_RV CEngineSymmetric::Encrypt(CByteBuffer& input, CByteBuffer& output)
{
    if (m_activeOperation != kOperationEncrypt) {
        TraceLog("CEngineSymmetric::Encrypt() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    return Single(kOperationEncrypt, kModeEncrypt | kModeFinal, &input, output,
                  "CEngineSymmetric::Encrypt() CryptSecretKey failed\n");
}

CK_RV CEngineSymmetric::EncryptUpdate(CByteBuffer& input, CByteBuffer& output)
{
    if (m_activeOperation != kOperationEncrypt) {
        TraceLog("CEngineSymmetric::EncryptUpdate() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    return Update(kOperationEncrypt, kModeEncrypt, input, output,
                  "CEngineSymmetric::EncryptUpdate() CryptSecretKey failed\n");
}

// Passes a null input, so with padding the held bytes are filled up to one last block.
CK_RV CEngineSymmetric::EncryptFinal(CByteBuffer& output)
{
    if (m_activeOperation != kOperationEncrypt) {
        TraceLog("CEngineSymmetric::EncryptFinal() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    return Single(kOperationEncrypt, kModeEncrypt | kModeFinal, nullptr, output,
                  "CEngineSymmetric::EncryptFinal() CryptSecretKey failed\n");
}

CK_RV CEngineSymmetric::Decrypt(CByteBuffer& input, CByteBuffer& output)
{
    if (m_activeOperation != kOperationDecrypt) {
        TraceLog("CEngineSymmetric::Decrypt() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    return Single(kOperationDecrypt, kModeDecrypt | kModeFinal, &input, output,
                  "CEngineSymmetric::Decrypt() CryptSecretKey failed\n");
}

CK_RV CEngineSymmetric::DecryptUpdate(CByteBuffer& input, CByteBuffer& output)
{
    if (m_activeOperation != kOperationDecrypt) {
        TraceLog("CEngineSymmetric::DecryptUpdate() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    return Update(kOperationDecrypt, kModeDecrypt, input, output,
                  "CEngineSymmetric::DecryptUpdate() CryptSecretKey failed\n");
}

// With padding this releases the ciphertext block that DecryptUpdate held back, less its padding.
CK_RV CEngineSymmetric::DecryptFinal(CByteBuffer& output)
{
    if (m_activeOperation != kOperationDecrypt) {
        TraceLog("CEngineSymmetric::DecryptFinal() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    return Single(kOperationDecrypt, kModeDecrypt | kModeFinal, nullptr, output,
                  "CEngineSymmetric::DecryptFinal() CryptSecretKey failed\n");
}

CK_RV CEngineSymmetric::CryptSecretKey(CK_ULONG flags, const unsigned char* input, CK_ULONG inputLength,
                                       unsigned char* output, CK_ULONG* outputLength)
{
    // The flags are added to the mode bits already set, so Cbc can read direction, padding and
    // final step from m_mode alone.
    m_mode |= flags;
    switch (m_mode & kModeSelect) {
    case kModeEcb:
        return Ecb(input, inputLength, output, outputLength);
    case kModeCbc:
        return Cbc(input, inputLength, output, outputLength);
    // Every other mode is a stream: output is as long as input, and an empty input succeeds
    // without calling CryptStream.
    default: {
        const CK_ULONG capacity = *outputLength;
        *outputLength = inputLength;
        if (capacity < inputLength)
            return CKR_BUFFER_TOO_SMALL;
        return inputLength ? CryptStream(output, input, inputLength) : CKR_OK;
    }
    }
}

CK_RV CEngineSymmetric::Ecb(const unsigned char* input, CK_ULONG length, unsigned char* output, CK_ULONG* outputLength)
{
    // Saved first, because *outputLength is about to be overwritten with the size needed.
    const CK_ULONG capacity = *outputLength;
    // Nothing is carried between ECB calls, so each call must bring whole blocks; zero length
    // passes and produces nothing.
    if (length % m_blockSize != 0)
        return CKR_DATA_LEN_RANGE;
    *outputLength = length;
    if (capacity < length)
        return CKR_BUFFER_TOO_SMALL;
    for (CK_ULONG i = 0; i < length; i += m_blockSize) {
        const CK_RV rv = CryptBlock(input + i, output + i);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

// CBC encryption: the chain block is XORed with the plaintext and encrypted in place, which makes
// it both the output and the next chain value. CryptBlock must therefore accept the same pointer
// for input and output.
void CEngineSymmetric::EncryptBlocks(const unsigned char* input, CK_ULONG blocks, unsigned char* output)
{
    const std::uint32_t b = m_blockSize;
    unsigned char* chain = m_state.encryptChain;
    for (CK_ULONG i = 0; i < blocks; ++i, input += b, output += b) {
        XorBlock(chain, input, b);
        CryptBlock(chain, chain);
        std::memcpy(output, chain, b);
    }
}

// CBC decryption: each block is decrypted, then XORed with the ciphertext block before it. The
// chain thus carries over from the last block of one call to the first of the next.
void CEngineSymmetric::DecryptBlocks(const unsigned char* input, CK_ULONG blocks, unsigned char* output)
{
    const std::uint32_t b = m_blockSize;
    alignas(16) unsigned char plain[kMaxCipherBlock];
    unsigned char* chain = m_state.decryptChain;
    for (CK_ULONG i = 0; i < blocks; ++i, input += b, output += b) {
        CryptBlock(input, plain);
        XorBlock(plain, chain, b);
        // The ciphertext is saved before output is written, so input and output may be the same
        // buffer; the other order would lose the next chain value.
        std::memcpy(chain, input, b);
        std::memcpy(output, plain, b);
    }
    platform::SecureFill(plain, sizeof(plain));
}

// Handles CBC with and without padding. Between padded calls the carry holds 0 to b - 1 plaintext
// bytes when encrypting, and either nothing or one whole ciphertext block when decrypting. Sizes
// are worked out first and data is touched afterwards.
CK_RV CEngineSymmetric::Cbc(const unsigned char* input, CK_ULONG length, unsigned char* output, CK_ULONG* outputLength)
{
    const CK_ULONG b = m_blockSize;
    const CK_ULONG c = m_state.carryCount;
    const bool pad = (m_mode & kModePad) != 0;
    const bool final = (m_mode & kModeFinal) != 0;
    const bool encrypting = (m_mode & kModeEncrypt) != 0 && (m_mode & kModeDecrypt) == 0;
    const CK_ULONG capacity = *outputLength;
    // The held bytes, the input and the padding block are counted in 64 bits:
    // where CK_ULONG has 32, an input near 4 GiB would otherwise wrap to a
    // small length that passes the capacity check.
    const std::uint64_t held = c + static_cast<std::uint64_t>(length);

    std::uint64_t needed;
    if (encrypting) {
        if (pad) {
            // With b = 16, c = 5 and length = 30, held is 35: two whole blocks give 32 bytes, and
            // a final call adds one for padding, 48 in all.
            needed = held / b * b + (final ? b : 0);
        } else {
            if (length % b != 0)
                return CKR_DATA_LEN_RANGE;
            needed = length;
        }
    } else {
        if (length % b != 0)
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        if (pad) {
            // A final step with no ciphertext held back has no padding to strip.
            if (final && held == 0)
                return CKR_ENCRYPTED_DATA_LEN_RANGE;
            // An update keeps one block back: 16 held plus 32 new bytes give 32 out. A final call
            // asks for room for all held bytes, since the padding length is unknown until the last
            // block is decrypted.
            needed = final ? held : held - b;
        } else {
            needed = length;
        }
    }
    if (needed > std::numeric_limits<CK_ULONG>::max())
        return encrypting ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
    *outputLength = static_cast<CK_ULONG>(needed);
    // Checked before the chain or the carry changes, so the same call can be repeated with a
    // larger buffer.
    if (capacity < needed)
        return CKR_BUFFER_TOO_SMALL;

    unsigned char* out = output;
    if (encrypting) {
        if (pad) {
            // Still short of a block: the input just joins the carry and nothing is written yet.
            if (held < b) {
                if (length)
                    std::memcpy(m_state.carry + c, input, length);
                m_state.carryCount = static_cast<std::uint32_t>(c + length);
            } else {
                // Complete the carried block first, as its bytes precede the input. With c = 5 and
                // b = 16, take is 11; held >= b guarantees the input has that many.
                if (c > 0) {
                    const CK_ULONG take = b - c;
                    std::memcpy(m_state.carry + c, input, take);
                    EncryptBlocks(m_state.carry, 1, out);
                    out += b;
                    input += take;
                    length -= take;
                }
                // Whole blocks go straight from the input, and the tail replaces the used carry.
                // Of 30 bytes with 11 taken, 19 remain: one block is encrypted and 3 bytes are
                // kept.
                const CK_ULONG rest = length % b;
                EncryptBlocks(input, length / b, out);
                out += length - rest;
                if (rest)
                    std::memcpy(m_state.carry, input + length - rest, rest);
                m_state.carryCount = static_cast<std::uint32_t>(rest);
            }
            if (final) {
                // The count now in the carry, not the outer held. Each padding byte gives the
                // padding's length: 3 held bytes in a 16-byte block are followed by 13 bytes of
                // value 13. With none held, a full block of 16s is added, so there is always
                // padding to strip.
                const CK_ULONG held = m_state.carryCount;
                std::memset(m_state.carry + held, static_cast<int>(b - held), b - held);
                EncryptBlocks(m_state.carry, 1, out);
                out += b;
                m_state.carryCount = 0;
            }
        } else {
            EncryptBlocks(input, length / b, out);
            out += length;
        }
    } else {
        if (pad) {
            // The held block can go out now: either more ciphertext follows it, or this is the
            // final step and its padding is stripped below.
            if (c > 0) {
                DecryptBlocks(m_state.carry, 1, out);
                out += b;
                m_state.carryCount = 0;
            }
            if (length > 0) {
                CK_ULONG process = length;
                // The last block of this part may turn out to be the last of the message, so it
                // waits undecrypted. Length is a nonzero multiple of b here, so a whole block is
                // there to keep.
                if (!final) {
                    process -= b;
                    std::memcpy(m_state.carry, input + process, b);
                    m_state.carryCount = static_cast<std::uint32_t>(b);
                }
                DecryptBlocks(input, process / b, out);
                out += process;
            }
            if (final) {
                // Reading behind out is valid, because a final step with held == 0 was refused
                // above and so at least one block has been written.
                const unsigned char p = out[-1];
                // The last byte gives the number of bytes to drop, from 1 to b. With 48 bytes
                // decrypted and a last byte of 5, 43 are reported; a value of b drops the whole
                // last block.
                if (p < 1 || p > b)
                    return CKR_DATA_INVALID;
                out -= p;
            }
        } else {
            DecryptBlocks(input, length / b, out);
            out += length;
        }
    }
    *outputLength = static_cast<CK_ULONG>(out - output);
    return CKR_OK;
}
