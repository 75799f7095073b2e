/*
 * Supplies the per-algorithm half of symmetric encryption and creates random secret keys. A cipher
 * engine's constructor sets its limits, mode, key type and block size; then SetParameter checks
 * the IV or the RC2 key bits, SetKey builds the schedule, and CryptBlock or CryptStream transforms
 * data with it. For RC2 the parameter has to come before the key, because the schedule depends on
 * the effective bits kept in m_state. The generators take another path: CreateKey checks the
 * template and settles a length in bytes, then Generate draws the value and has the session create
 * the object.
 */
#include "pkcs11/EngineCiphers.h"

#include <cstring>

#include "CryptoLib/random.h"
#include "common/AttributeList.h"
#include "common/ByteBuffer.h"
#include "common/Trace.h"
#include "pkcs11/Session.h"
#include "platform/SecureMemory.h"

namespace {

// The key sizes are in bits, 128 to 256 for AES, so code that needs bytes divides by 8. The
// engine's fields are protected, so this free function has to be given references to them.
void Apply(CK_ULONG& minimum, CK_ULONG& maximum, CK_FLAGS& flags, const CK_MECHANISM_INFO& info)
{
    minimum = info.ulMinKeySize;
    maximum = info.ulMaxKeySize;
    flags = info.flags;
}

// A pointer or a length alone already counts as a parameter: a null pointer with length 8 is
// refused where none is allowed.
bool HasParameter(const void* parameter, CK_ULONG length) { return parameter != nullptr || length != 0; }

// The ECB / CBC parameter rule of DES, triple DES and AES: nothing for ECB,
// an IV of one block for CBC.
CK_RV IvParameter(CK_ULONG mode, const void* parameter, CK_ULONG length, CK_ULONG block, const char* ecbGiven,
                  const char* cbcMissing, const char* cbcBad)
{
    // ECB has no chaining value, so an IV given here is refused rather than silently ignored.
    if ((mode & kModeSelect) == kModeEcb) {
        if (HasParameter(parameter, length)) {
            TraceLog("%s", ecbGiven);
            return CKR_MECHANISM_PARAM_INVALID;
        }
        return CKR_OK;
    }
    if (parameter == nullptr || length == 0) {
        TraceLog("%s", cbcMissing);
        return CKR_MECHANISM_PARAM_INVALID;
    }
    // An exact match, not a minimum. SetIV receives a bare pointer, so the length has to be
    // settled here: with a block of 16, lengths of 8 and 17 both fail.
    if (length != block) {
        TraceLog("%s", cbcBad);
        return CKR_MECHANISM_PARAM_INVALID;
    }
    return CKR_OK;
}

// RC2 effective key bits; rc2SetKey uses at most 1024.
std::uint32_t EffectiveBits(CK_ULONG bits) { return bits > 1024 ? 1024u : static_cast<std::uint32_t>(bits); }

} // namespace

// ---- AES ----

CEngineAES::CEngineAES(CSession* session, CK_MECHANISM_TYPE mechanism, CK_ULONG mode)
    : CEngineSymmetric(session, mechanism)
{
    Apply(m_minKeySize, m_maxKeySize, m_flags, GetMechanismInfo());
    // Holds two things at once: the ECB or CBC choice, read through kModeSelect, and the direction
    // bits that CryptBlock tests.
    m_mode = mode;
    m_cipherKind = kCipherAES;
    m_keyType = CKK_AES;
    m_blockSize = 16;
}

// Overwrites the expanded key, from which the AES key could be recovered, before the memory is
// released.
CEngineAES::~CEngineAES() { platform::SecureFill(&m_aes, sizeof(m_aes)); }

CK_RV CEngineAES::SetParameter(const void* parameter, CK_ULONG length)
{
    const CK_RV rv =
        IvParameter(m_mode, parameter, length, 16, "CEngineAES::SetParameter() Parameter for AES ECB specified\n",
                    "CEngineAES::SetParameter() Parameter for AES CBC not specified\n",
                    "CEngineAES::SetParameter() Bad parameter for AES specified\n");
    // In ECB a good result means that no parameter was given, so there is no IV to load. In the
    // other case the pointer is known to cover 16 bytes.
    if (rv == CKR_OK && (m_mode & kModeSelect) != kModeEcb)
        SetIV(static_cast<const unsigned char*>(parameter));
    return rv;
}

// Prepares both directions in m_aes, so CryptBlock can follow the mode bits without another key
// setup. Note the result codes: aesSetKey reports success as 1, while the DES, RC2 and RC4 setups
// below report it as 0.
CK_RV CEngineAES::SetKey(const unsigned char* key, CK_ULONG length)
{
    // Only 16, 24 and 32 bytes build a schedule; nothing may run without one.
    if (aesSetKey(key, length, kAesEncrypt | kAesDecrypt, &m_aes) != 1)
        return CKR_KEY_SIZE_RANGE;
    return CKR_OK;
}

// The AES calls take the input before the output. The DES, RC2 and RC4 calls below take the output
// first, so arguments must not be copied between them unchanged.
CK_RV CEngineAES::CryptBlock(const unsigned char* input, unsigned char* output)
{
    if (m_mode & kModeEncrypt)
        aesEncrypt(input, output, &m_aes);
    else if (m_mode & kModeDecrypt)
        aesDecrypt(input, output, &m_aes);
    return CKR_OK;
}

void CEngineAES::EncryptBlocks(const unsigned char* input, CK_ULONG blocks, unsigned char* output)
{
    // The count is in 16-byte blocks, not bytes: 3 means 48 bytes. A count of zero makes no call
    // at all.
    if (blocks)
        aesCbcEncrypt(input, output, blocks, m_state.encryptChain, &m_aes);
}

void CEngineAES::DecryptBlocks(const unsigned char* input, CK_ULONG blocks, unsigned char* output)
{
    // Decryption has a chaining value of its own. With encryptChain in its place the first block
    // of the run would come out wrong, since CBC XORs that value into it.
    if (blocks)
        aesCbcDecrypt(input, output, blocks, m_state.decryptChain, &m_aes);
}

// ---- DES and triple DES ----

CEngineDES::CEngineDES(CSession* session, CK_MECHANISM_TYPE mechanism, CK_ULONG mode)
    : CEngineSymmetric(session, mechanism)
{
    Apply(m_minKeySize, m_maxKeySize, m_flags, GetMechanismInfo());
    m_mode = mode;
    // CryptBlock chooses between single and triple DES by this field, which CEngineDES3 replaces
    // in its own constructor.
    m_cipherKind = kCipherDES;
    m_keyType = CKK_DES;
    m_blockSize = 8;
}

CK_RV CEngineDES::SetParameter(const void* parameter, CK_ULONG length)
{
    const CK_RV rv =
        IvParameter(m_mode, parameter, length, 8, "CEngineDES::SetParameter() Parameter for DES ECB specified\n",
                    "CEngineDES::SetParameter() Parameter for DES CBC not specified\n",
                    "CEngineDES::SetParameter() Bad parameter for DES specified\n");
    if (rv == CKR_OK && (m_mode & kModeSelect) != kModeEcb)
        SetIV(static_cast<const unsigned char*>(parameter));
    return rv;
}

// des3SetKey fills the context for single DES too, so the triple-DES engine inherits this method
// unchanged. A length it refuses comes back as a key size error.
CK_RV CEngineDES::SetKey(const unsigned char* key, CK_ULONG length)
{
    if (des3SetKey(&m_state.cipher.des, key, length) != 0)
        return CKR_KEY_SIZE_RANGE;
    return CKR_OK;
}

CK_RV CEngineDES::CryptBlock(const unsigned char* input, unsigned char* output)
{
    // Encryption is the absence of the decrypt flag, so the flags are 0 unless the mode asks for
    // decryption.
    const std::uint32_t flags = (m_mode & kModeDecrypt) ? kDesDecrypt : 0;
    if (m_cipherKind == kCipherDES)
        desCrypt(flags, &m_state.cipher.des, output, input);
    else
        des3Crypt(flags, &m_state.cipher.des, output, input);
    return CKR_OK;
}

CEngineDES3::CEngineDES3(CSession* session, CK_MECHANISM_TYPE mechanism, CK_ULONG mode)
    : CEngineDES(session, mechanism, mode)
{
    // The CEngineDES constructor has already run and stored 64-bit limits and CKK_DES. These lines
    // replace them with 192 bits, three keys of 8 bytes, while the mode and the 8-byte block stay
    // as set there.
    Apply(m_minKeySize, m_maxKeySize, m_flags, GetMechanismInfo());
    m_cipherKind = kCipherDES3;
    m_keyType = CKK_DES3;
}

bool CEngineDES3::KeyLengthAllowed(CK_ULONG length, bool sessionLess) const
{
    // 24 bytes pass on either path, 16 bytes pass only without a session, and a single-DES key of
    // 8 bytes is refused on both.
    return length == 24 || (sessionLess && length == 16);
}

// ---- RC2 ----

CEngineRC2::CEngineRC2(CSession* session, CK_MECHANISM_TYPE mechanism, CK_ULONG mode)
    : CEngineSymmetric(session, mechanism)
{
    Apply(m_minKeySize, m_maxKeySize, m_flags, GetMechanismInfo());
    m_mode = mode;
    m_cipherKind = kCipherRC2;
    m_keyType = CKK_RC2;
    m_blockSize = 8;
}

CK_RV CEngineRC2::SetParameter(const void* parameter, CK_ULONG length)
{
    // Unlike AES and DES, RC2 needs a parameter even in ECB, because it carries the effective key
    // bits.
    if (parameter == nullptr || length == 0) {
        TraceLog("CEngineRC2::SetParameter() Parameter for RC2 not specified\n");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    if ((m_mode & kModeSelect) == kModeEcb) {
        // The whole CK_RC2_PARAMS must be there before it is read.
        if (length != sizeof(CK_RC2_PARAMS)) {
            TraceLog("CEngineRC2::SetParameter() Bad length of parameter (%d vs %d)\n", static_cast<int>(length),
                     static_cast<int>(sizeof(CK_RC2_PARAMS)));
            return CKR_MECHANISM_PARAM_INVALID;
        }
        CK_RC2_PARAMS bits;
        // Copied as bytes because the caller's pointer need not be aligned for the type.
        std::memcpy(&bits, parameter, sizeof(bits));
        // The limit is applied before the value is narrowed to 32 bits, so a huge value cannot
        // wrap to a small one: 40 stays 40, 2000 becomes 1024.
        m_state.cipher.rc2.effectiveBits = EffectiveBits(bits);
        return CKR_OK;
    }
    // CBC uses a structure holding both the effective bits and the IV, so a bare IV of 8 bytes
    // does not have the right length.
    if (length != sizeof(CK_RC2_CBC_PARAMS)) {
        TraceLog("CEngineRC2::SetParameter() Bad length of parameter (%d vs %d)\n", static_cast<int>(length),
                 static_cast<int>(sizeof(CK_RC2_CBC_PARAMS)));
        return CKR_MECHANISM_PARAM_INVALID;
    }
    CK_RC2_CBC_PARAMS params;
    std::memcpy(&params, parameter, sizeof(params));
    m_state.cipher.rc2.effectiveBits = EffectiveBits(params.ulEffectiveBits);
    SetIV(params.iv);
    return CKR_OK;
}

// Must run after SetParameter. rc2SetKey has no argument for the effective bits and can find them
// only in the context, where SetParameter stored them.
CK_RV CEngineRC2::SetKey(const unsigned char* key, CK_ULONG length)
{
    if (rc2SetKey(&m_state.cipher.rc2, key, length) != 0)
        return CKR_KEY_SIZE_RANGE;
    return CKR_OK;
}

CK_RV CEngineRC2::CryptBlock(const unsigned char* input, unsigned char* output)
{
    rc2Crypt((m_mode & kModeDecrypt) ? kRc2Decrypt : 0, &m_state.cipher.rc2, output, input);
    return CKR_OK;
}

// ---- RC4 ----

CEngineRC4::CEngineRC4(CSession* session, CK_MECHANISM_TYPE mechanism) : CEngineSymmetric(session, mechanism)
{
    Apply(m_minKeySize, m_maxKeySize, m_flags, GetMechanismInfo());
    // RC4 has neither ECB nor CBC, and both directions XOR the same keystream, so the constructor
    // takes no mode.
    m_mode = 0;
    m_cipherKind = kCipherRC4;
    m_keyType = CKK_RC4;
    m_blockSize = 8;
}

CK_RV CEngineRC4::SetKey(const unsigned char* key, CK_ULONG length)
{
    if (rc4SetKey(&m_state.cipher.rc4, key, length) != 0)
        return CKR_KEY_SIZE_RANGE;
    return CKR_OK;
}

// The cipher state moves on with the data, so a message may be split at any byte but its parts
// must come in order. Starting a new message or reversing direction needs SetKey again.
CK_RV CEngineRC4::CryptStream(unsigned char* output, const unsigned char* input, CK_ULONG length)
{
    rc4Crypt(static_cast<std::uint32_t>(m_mode), &m_state.cipher.rc4, output, input, length);
    return CKR_OK;
}

// ---- Secret-key generators ----

CEngineSymmetricKeyGen::CEngineSymmetricKeyGen(CSession* session, CK_MECHANISM_TYPE mechanism)
    : CEngine(session, mechanism)
{
}

// Called from the derived constructors, since this base cannot reach the static GetMechanismInfo
// of a class derived from it.
void CEngineSymmetricKeyGen::SetInfo(const CK_MECHANISM_INFO& info)
{
    Apply(m_minKeySize, m_maxKeySize, m_flags, info);
}

// Refuses a parameter before the base call, so a bad mechanism never becomes the active operation.
// A null mechanism skips this check and is left to the base.
CK_RV CEngineSymmetricKeyGen::InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    if (mechanism != nullptr && HasParameter(mechanism->pParameter, mechanism->ulParameterLen)) {
        TraceLog("CEngineSymmetricKeyGen::InitOperation() No parameters for DES key generation\n");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    return CEngine::InitOperation(operation, mechanism, key);
}

// The length is in bytes and must already be checked by the caller, because it is narrowed to 32
// bits here. Failures while filling the template are reported as CKR_HOST_MEMORY; an error from
// the session's Create is returned as it is.
CK_RV CEngineSymmetricKeyGen::Generate(CAttributeList& keyTemplate, CK_OBJECT_HANDLE_PTR key, CK_ULONG length,
                                       const char* createFailure)
{
    if (m_session == nullptr)
        return CKR_SESSION_CLOSED;
    CByteBuffer value;
    if (value.SetLength(static_cast<std::uint32_t>(length)) != CKR_OK) {
        TraceLog("*** OUT OF MEMORY\n");
        return CKR_HOST_MEMORY;
    }
    // RC2 and RC4 have a minimum of 0 bits, so an empty value can get here and needs no random
    // bytes.
    if (length)
        randomBytes(value.Data(), length);
    // From here the first failure sticks: the remaining steps are skipped, and one check after the
    // fifth covers them all.
    CK_RV rv = keyTemplate.SetULong(CKA_CLASS, CKO_SECRET_KEY);
    if (rv == CKR_OK)
        rv = keyTemplate.SetULong(CKA_KEY_TYPE, m_keyType);
    if (rv == CKR_OK)
        rv = keyTemplate.SetBool(CKA_LOCAL, CK_TRUE);
    if (rv == CKR_OK)
        rv = keyTemplate.SetULong(CKA_KEY_GEN_MECHANISM, m_mechanism);
    if (rv == CKR_OK)
        rv = keyTemplate.SetBuffer(CKA_VALUE, value);
    if (rv != CKR_OK) {
        TraceLog("*** OUT OF MEMORY\n");
        return CKR_HOST_MEMORY;
    }
    rv = m_session->Create(key, keyTemplate);
    if (rv != CKR_OK)
        TraceLog("%s", createFailure);
    return rv;
}

// RC2 and RC4: the length comes from CKA_VALUE_LEN.
CK_RV CEngineSymmetricKeyGen::CreateKey(CAttributeList& keyTemplate, CK_OBJECT_HANDLE_PTR key)
{
    CK_ULONG value = 0;
    // Class and key type may be left out, as Generate sets both, but a value that is given has to
    // agree.
    if (keyTemplate.Contains(CKA_CLASS) && !keyTemplate.IsULong(CKA_CLASS, CKO_SECRET_KEY)) {
        TraceLog("CEngineSymmetricKeyGen::CreateKey() Specified CKA_CLASS not CKO_SECRET_KEY\n");
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (keyTemplate.Contains(CKA_KEY_TYPE) && !keyTemplate.IsULong(CKA_KEY_TYPE, m_keyType)) {
        TraceLog("CEngineSymmetricKeyGen::CreateKey() Specified CKA_KEY_TYPE not %d\n", static_cast<int>(m_keyType));
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (keyTemplate.GetULong(CKA_VALUE_LEN, &value) != CKR_OK) {
        TraceLog("CEngineSymmetricKeyGen::CreateKey() CKA_VALUE_LEN not specified\n");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // The value is in bytes and the limits are in bits. The upper bound is tested first, by
    // division, so that value * 8 cannot overflow: for RC2, 1024 / 8 = 128, and 129 is refused
    // before it is multiplied.
    if (value > m_maxKeySize / 8 || value * 8 < m_minKeySize) {
        TraceLog("CEngineSymmetricKeyGen::CreateKey() Key length out of range\n");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return Generate(keyTemplate, key, value, "CEngineSymmetricKeyGen::CreateKey() Create in session failed");
}

CEngineAESKeyGen::CEngineAESKeyGen(CSession* session, CK_MECHANISM_TYPE mechanism)
    : CEngineSymmetricKeyGen(session, mechanism)
{
    SetInfo(GetMechanismInfo());
    m_keyType = CKK_AES;
}

// AES keys of CKA_VALUE_LEN bytes (16, 24 or 32); 16 when the template has none.
CK_RV CEngineAESKeyGen::CreateKey(CAttributeList& keyTemplate, CK_OBJECT_HANDLE_PTR key)
{
    if (keyTemplate.Contains(CKA_CLASS) && !keyTemplate.IsULong(CKA_CLASS, CKO_SECRET_KEY)) {
        TraceLog("CEngineAESKeyGen::CreateKey() Specified CKA_CLASS not CKO_SECRET_KEY\n");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (keyTemplate.Contains(CKA_KEY_TYPE) && !keyTemplate.IsULong(CKA_KEY_TYPE, CKK_AES)) {
        TraceLog("CEngineAESKeyGen::CreateKey() Specified CKA_KEY_TYPE not AES\n");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    CK_ULONG length = m_minKeySize / 8;
    if (keyTemplate.Contains(CKA_VALUE_LEN)) {
        // The sizes are listed because a range would not do: 20 bytes lie between the limits but
        // are no AES key length.
        if (keyTemplate.GetULong(CKA_VALUE_LEN, &length) != CKR_OK || (length != 16 && length != 24 && length != 32)) {
            TraceLog("CEngineAESKeyGen::CreateKey() Bad CKA_VALUE_LEN\n");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // AES key objects carry no CKA_VALUE_LEN; the length is the value's.
        keyTemplate.Remove(CKA_VALUE_LEN);
    }
    return Generate(keyTemplate, key, length, "CEngineAESKeyGen::CreateKey() Create in session failed\n");
}

CEngineDESKeyGen::CEngineDESKeyGen(CSession* session, CK_MECHANISM_TYPE mechanism)
    : CEngineSymmetricKeyGen(session, mechanism)
{
    SetInfo(GetMechanismInfo());
    m_keyType = CKK_DES;
}

// DES and triple-DES keys of the maximum size, taken as drawn (no parity).
CK_RV CEngineDESKeyGen::CreateKey(CAttributeList& keyTemplate, CK_OBJECT_HANDLE_PTR key)
{
    if (keyTemplate.Contains(CKA_CLASS) && !keyTemplate.IsULong(CKA_CLASS, CKO_SECRET_KEY)) {
        TraceLog("CEngineDESKeyGen::CreateKey() Specified CKA_CLASS not CKO_SECRET_KEY\n");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (keyTemplate.Contains(CKA_KEY_TYPE) && !keyTemplate.IsULong(CKA_KEY_TYPE, m_keyType)) {
        TraceLog("CEngineDESKeyGen::CreateKey() Specified CKA_KEY_TYPE not DES\n");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Gives 64 / 8 = 8 bytes for DES and 192 / 8 = 24 for triple DES, which is why both generators
    // can share this method. CKA_VALUE_LEN is not consulted.
    return Generate(keyTemplate, key, m_maxKeySize / 8, "CEngineDESKeyGen::CreateKey() Create in session failed\n");
}

CEngineDES3KeyGen::CEngineDES3KeyGen(CSession* session, CK_MECHANISM_TYPE mechanism)
    : CEngineDESKeyGen(session, mechanism)
{
    SetInfo(GetMechanismInfo());
    m_keyType = CKK_DES3;
}

CEngineRC2KeyGen::CEngineRC2KeyGen(CSession* session, CK_MECHANISM_TYPE mechanism)
    : CEngineSymmetricKeyGen(session, mechanism)
{
    SetInfo(GetMechanismInfo());
    m_keyType = CKK_RC2;
}

CEngineRC4KeyGen::CEngineRC4KeyGen(CSession* session, CK_MECHANISM_TYPE mechanism)
    : CEngineSymmetricKeyGen(session, mechanism)
{
    SetInfo(GetMechanismInfo());
    m_keyType = CKK_RC4;
}
