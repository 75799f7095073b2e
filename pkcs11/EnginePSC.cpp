/*
 * Carries out RSA private-key operations on a card when the private numbers cannot be read, and
 * makes key pairs for the card. CEngineRSA::InitOperation calls the SetKey here, which tries to
 * load those numbers; InitOperation then settles m_extractable, m_keyHandle and m_keyLength, so it
 * must succeed before Sign or Decrypt. These two branch on m_extractable: either the base method
 * runs, or the block goes through kestoSign with padding handled on this side. The key generator
 * checks both templates, then goes to software, to the card, or, if the card cannot generate, to
 * keys already stored there.
 */
#include "pkcs11/EnginePSC.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/AttributeList.h"
#include "common/ByteBuffer.h"
#include "common/Trace.h"
#include "pkcs11/CardServerClient.h"
#include "pkcs11/Session.h"
#include "platform/SecureMemory.h"

namespace {

// One set of flags serves both paddings, since the constructor assigns it whatever `pkcs1` says.
// CKF_HW tells applications that a device does the work.
constexpr CK_FLAGS kCardRsaFlags = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                                   CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;

} // namespace

CEnginePSC::CEnginePSC(CSession* session, std::uint32_t serverSlot, std::uint32_t serverSession,
                       CK_MECHANISM_TYPE mechanism, bool pkcs1)
    : CEngineRSA(session, mechanism, pkcs1 ? kRsaPaddingPkcs1 : kRsaPaddingNone), m_serverSlot(serverSlot),
      m_serverSession(serverSession)
{
    // The base constructor has already filled these three from GetMechanismInfo; setting them in
    // the body replaces those values. The sizes are in bits, and 4096 bits are the 512 bytes of
    // kMaxKeyLength.
    m_minKeySize = 0;
    m_maxKeySize = 4096;
    m_flags = kCardRsaFlags;
}

// Reads the key in two calls where the base version uses one, so that a refusal of the private
// parts does not fail the initialisation. It takes the operation from m_activeOperation, and it
// does not look for a prepared key in the session.
CK_RV CEnginePSC::SetKey(CK_OBJECT_HANDLE key)
{
    if (m_session == nullptr)
        return CKR_SESSION_CLOSED;
    KeyRead read;
    if (read.Prepare(PrivateOperation(m_activeOperation)) != CKR_OK)
        return CKR_HOST_MEMORY;
    // The key type and the public parts first: they must be there.
    if (m_session->GetAttributeValue(key, read.slots, 3, true) != CKR_OK)
        return CKR_KEY_HANDLE_INVALID;
    if (CheckKeyType(read.slots[0]) != CKR_OK)
        return CKR_KEY_TYPE_INCONSISTENT;
    // The private components all at once; a card key keeps them to itself
    // (sensitive, or not there), and then the card does the operation.
    CK_ULONG n = 3;
    // A private operation has nine slots, so this asks for slots 3 to 8; a public one has three
    // and skips the call. With any result but CKR_OK n stays 3, and slots that may be half filled
    // are not passed on to KeepKey.
    if (read.count > 3 && m_session->GetAttributeValue(key, read.slots + 3, read.count - 3, true) == CKR_OK)
        n = read.count;
    return KeepKey(read, n);
}

// The base call does the general checks and loads the key through SetKey; what follows decides
// where the operation will run. A public operation leaves m_extractable true and so stays in
// software.
CK_RV CEnginePSC::InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    CK_RV rv = CEngineRSA::InitOperation(operation, mechanism, key);
    if (rv != CKR_OK) {
        TraceLog("CEnginePSC::InitOperation() Generic initialization failed\n");
        return rv;
    }
    m_keyHandle = static_cast<std::uint32_t>(key);
    m_extractable = true;
    if (PrivateOperation(operation)) {
        CK_BBOOL extractable = CK_FALSE;
        // CKA_EXTRACTABLE is asked for separately because readable components are not enough: a
        // key marked as not extractable goes to the card even if its numbers were loaded.
        CK_ATTRIBUTE read = {CKA_EXTRACTABLE, &extractable, sizeof(extractable)};
        rv = m_session ? m_session->GetAttributeValue(key, &read, 1, true) : CKR_SESSION_CLOSED;
        if (rv != CKR_OK) {
            TraceLog("CEnginePSC::SetKey() GetAttributeValue failed\n");
            if (rv == CKR_ATTRIBUTE_SENSITIVE)
                return CKR_KEY_TYPE_INCONSISTENT;
            return rv == CKR_BUFFER_TOO_SMALL ? CKR_KEY_SIZE_RANGE : CKR_KEY_HANDLE_INVALID;
        }
        // Without the private components in hand the card does the operation.
        m_extractable = extractable == CK_TRUE && m_key.Contains(CKA_PRIVATE_EXPONENT);
    }
    // The length is in bytes: a 2048-bit modulus gives 256. Sign and Decrypt use it as the block
    // size and as the offset base in fixed arrays of kMaxKeyLength bytes, so the check below has
    // to come before them.
    m_keyLength = m_key.GetValueLength(CKA_MODULUS);
    if (m_keyLength > kMaxKeyLength) {
        TraceLog("CEnginePSC::InitOperation() Modulus longer than the card request holds\n");
        // The base initialisation has already succeeded here, so the operation is ended by hand; a
        // later Sign or Decrypt then reports that it is not initialised.
        m_activeOperation = kOperationNone;
        return CKR_KEY_SIZE_RANGE;
    }
    return CKR_OK;
}

// On the card path BeginSign checks the state and hashes if the mechanism asks for it, the padding
// is added here, and the card gets a finished block.
CK_RV CEnginePSC::Sign(CByteBuffer& data, CByteBuffer& signature)
{
    if (m_extractable)
        return CEngineRSA::Sign(data, signature);
    CByteBuffer info;
    CByteBuffer* toSign = nullptr;
    const CK_RV begun = BeginSign(data, info, toSign, "CEnginePSC::Sign() Operation not initialized\n",
                                  "CEnginePSC::Sign() Failed to digest input data\n");
    if (begun != CKR_OK)
        return begun;
    // The signature size is known from the key, so a short buffer is reported before the card is
    // asked. The operation becomes active again and the buffer gets the needed length, so the
    // caller can repeat the call with the same data.
    if (signature.Length() < m_keyLength) {
        m_activeOperation = kOperationSign;
        signature.SetLength(static_cast<std::uint32_t>(m_keyLength));
        TraceLog("CEnginePSC::Sign() Buffer too small\n");
        return CKR_BUFFER_TOO_SMALL;
    }
    SecureArray<CEnginePSC::kMaxKeyLength> block;
    // Holds the block size on entry to AddPadding and the used length afterwards. With a 256-byte
    // key PKCS #1 keeps it at 256, while 20 bytes of raw data bring it down to 20, and just those
    // 20 bytes are sent, without the leading zeros that CEngineRSA::Sign adds.
    CK_ULONG length = m_keyLength;
    CK_RV rv = AddPadding(block.data(), &length, toSign->Data(), toSign->Length(), 1);
    if (rv != CKR_OK) {
        TraceLog("CEnginePSC::Sign() Padding failed\n");
        return rv;
    }
    std::vector<std::uint8_t> result;
    rv = kesto::kestoSign(m_serverSlot, m_serverSession, m_keyHandle,
                          std::span<const std::uint8_t>(block.data(), length), static_cast<std::uint32_t>(m_mechanism),
                          m_keyLength, result);
    if (rv != CKR_OK) {
        TraceLog("CEnginePSC::Sign() kestoSign failed\n");
        return rv;
    }
    rv = signature.Assign(result.data(), static_cast<std::uint32_t>(result.size()));
    if (rv != CKR_OK)
        TraceLog("CEnginePSC::Sign() SetValue failed\n");
    return rv;
}

// Raw RSA with the private key is the same calculation for signing and decrypting, so the card
// path uses kestoSign here too and removes the padding from its answer.
CK_RV CEnginePSC::Decrypt(CByteBuffer& input, CByteBuffer& output)
{
    if (m_extractable)
        return CEngineRSA::Decrypt(input, output);
    if (m_activeOperation != kOperationDecrypt) {
        TraceLog("CEnginePSC::Decrypt() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    m_activeOperation = kOperationNone;
    // InitOperation limited m_keyLength to kMaxKeyLength, so equality here also bounds the input
    // length, which is used below as the capacity of `plain`.
    if (input.Length() != m_keyLength) {
        TraceLog("CEnginePSC::Decrypt() Indata length not equal to key length\n");
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    std::vector<std::uint8_t> result;
    CK_RV rv = kesto::kestoSign(m_serverSlot, m_serverSession, m_keyHandle,
                                std::span<const std::uint8_t>(input.Data(), input.Length()),
                                static_cast<std::uint32_t>(m_mechanism), m_keyLength, result);
    if (rv != CKR_OK) {
        TraceLog("CEnginePSC::Decrypt() kestoSign failed\n");
        return rv;
    }
    // The card's block is the key's length; a shorter answer lost leading zeros.
    SecureArray<CEnginePSC::kMaxKeyLength> block;
    // Right-aligns the answer: 254 bytes for a 256-byte key start at offset 2, which keeps the
    // last byte in its place.
    std::copy(result.begin(), result.end(), block.data() + (m_keyLength - result.size()));
    // A vector releases its memory without clearing it, so this copy of the decrypted block is
    // wiped as soon as it has been moved.
    platform::SecureFill(result.data(), result.size());
    SecureArray<CEnginePSC::kMaxKeyLength> plain;
    CK_ULONG length = input.Length();
    rv = RemovePadding(plain.data(), &length, block.data(), m_keyLength, 1);
    if (rv != CKR_OK) {
        TraceLog("CEnginePSC::Decrypt() Remove padding failed\n");
        return rv;
    }
    // The plaintext length is known only once the padding is off, so this check cannot come before
    // the card request as it does in Sign. A repeated call sends the input to the card again.
    if (output.Length() < length) {
        m_activeOperation = kOperationDecrypt;
        output.SetLength(static_cast<std::uint32_t>(length));
        TraceLog("CEnginePSC::Decrypt() Buffer too small\n");
        return CKR_BUFFER_TOO_SMALL;
    }
    rv = output.Assign(plain.data(), static_cast<std::uint32_t>(length));
    if (rv != CKR_OK)
        TraceLog("CEnginePSC::Decrypt() SetValue failed\n");
    return rv;
}

// ---------------------------------------------------------------- key pairs

CEnginePSCKeyGen::CEnginePSCKeyGen(CSession* session, std::uint32_t serverSlot, std::uint32_t serverSession)
    : CEngineRSAKeyGen(session, CKM_RSA_PKCS_KEY_PAIR_GEN), m_serverSlot(serverSlot), m_serverSession(serverSession)
{
    m_minKeySize = 0;
    m_maxKeySize = 4096;
    m_flags = CKF_GENERATE_KEY_PAIR;
}

// CreateKeyPair works from its templates and does not look at the active operation, so there is
// nothing to prepare.
CK_RV CEnginePSCKeyGen::InitOperation(CK_ULONG, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return CKR_OK; }

namespace {

// One RSA key of `keyClass` already on the card that matches the usage flags
// the template holds; 0 when there is not exactly one.
CK_OBJECT_HANDLE FindExisting(CSession& session, CK_OBJECT_CLASS keyClass, CAttributeList& from,
                              CK_ATTRIBUTE_TYPE first, CK_ATTRIBUTE_TYPE second)
{
    CAttributeList search;
    search.SetULong(CKA_CLASS, keyClass);
    search.SetULong(CKA_KEY_TYPE, CKK_RSA);
    search.SetBool(CKA_TOKEN, CK_TRUE);
    // A usage flag that the template does not hold is left out of the search, and existing keys
    // then match whatever their value for it is.
    for (CK_ATTRIBUTE_TYPE type : {first, second}) {
        CK_BBOOL value = CK_FALSE;
        if (from.GetBool(type, &value) == CKR_OK)
            search.SetBool(type, value);
    }
    if (session.FindInit(search) != CKR_OK)
        return 0;
    CK_OBJECT_HANDLE handles[2] = {};
    CK_ULONG count = 0;
    const CK_RV rv = session.Find(handles, &count, 1);
    // Ends the search before the result is looked at, so that a failed Find does not leave it open
    // in the session.
    session.FindFinal();
    return rv == CKR_OK && count == 1 ? handles[0] : 0;
}

CK_RV ExportBlock(CAttributeList& list, std::vector<std::uint8_t>& block)
{
    // Export gets the full room and returns the used length, to which the block is then cut. After
    // a failure the block keeps its full size, so callers must check the result first.
    block.assign(ipc::KeyPair::kTemplateRoom, 0);
    CK_ULONG length = static_cast<CK_ULONG>(block.size());
    const CK_RV rv = list.Export(block.data(), &length, true);
    if (rv == CKR_OK)
        block.resize(length);
    return rv;
}

} // namespace

// The checks run from session state to template contents, and both templates are completed with
// class and key type on the way. These additions stay in the caller's lists even if a later check
// fails.
CK_RV CEnginePSCKeyGen::CreateKeyPair(CAttributeList& publicTemplate, CAttributeList& privateTemplate,
                                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey)
{
    // Both halves must be token objects to go further; if either is a session object, the software
    // generator makes the pair.
    if (!publicTemplate.IsBool(CKA_TOKEN, CK_TRUE) || !privateTemplate.IsBool(CKA_TOKEN, CK_TRUE))
        return CEngineRSAKeyGen::CreateKeyPair(publicTemplate, privateTemplate, publicKey, privateKey);
    if (m_session == nullptr) {
        TraceLog("CEnginePSCKeyGen::CreateKeyPair() Session missing\n");
        return CKR_SESSION_CLOSED;
    }
    CK_SESSION_INFO info{};
    if (m_session->GetInfo(&info) != CKR_OK) {
        TraceLog("CEnginePSCKeyGen::CreateKeyPair() Can't get session info\n");
        return CKR_FUNCTION_FAILED;
    }
    if (info.state == CKS_RO_PUBLIC_SESSION || info.state == CKS_RO_USER_FUNCTIONS) {
        TraceLog("CEnginePSCKeyGen::CreateKeyPair() Session read only\n");
        return CKR_SESSION_READ_ONLY;
    }
    if (publicTemplate.Contains(CKA_CLASS) && !publicTemplate.IsULong(CKA_CLASS, CKO_PUBLIC_KEY)) {
        TraceLog("CEnginePSCKeyGen::CreateKeyPair() Specified CKA_CLASS not CKO_PUBLIC_KEY\n");
        return CKR_TEMPLATE_INCONSISTENT;
    }
    CK_RV rv = publicTemplate.SetULong(CKA_CLASS, CKO_PUBLIC_KEY);
    if (rv != CKR_OK)
        return rv;
    if (privateTemplate.Contains(CKA_CLASS) && !privateTemplate.IsULong(CKA_CLASS, CKO_PRIVATE_KEY)) {
        TraceLog("CEnginePSCKeyGen::CreateKeyPair() Specified CKA_CLASS not CKO_PRIVATE_KEY\n");
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if ((rv = privateTemplate.SetULong(CKA_CLASS, CKO_PRIVATE_KEY)) != CKR_OK)
        return rv;
    for (CAttributeList* list : {&publicTemplate, &privateTemplate}) {
        if (list->Contains(CKA_KEY_TYPE) && !list->IsULong(CKA_KEY_TYPE, CKK_RSA)) {
            TraceLog("CEnginePSCKeyGen::CreateKeyPair() Specified CKA_KEY_TYPE not RSA\n");
            return CKR_TEMPLATE_INCONSISTENT;
        }
        if ((rv = list->SetULong(CKA_KEY_TYPE, CKK_RSA)) != CKR_OK)
            return rv;
    }
    // The read-only states have been refused above, so the public read-write session is the one
    // state left in which no user is logged in.
    if ((publicTemplate.IsBool(CKA_PRIVATE, CK_TRUE) || privateTemplate.IsBool(CKA_PRIVATE, CK_TRUE)) &&
        info.state == CKS_RW_PUBLIC_SESSION) {
        TraceLog("CEnginePSCKeyGen::CreateKeyPair() User not logged in\n");
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (!publicTemplate.Contains(CKA_PUBLIC_EXPONENT) || !publicTemplate.Contains(CKA_MODULUS_BITS)) {
        TraceLog("CEnginePSCKeyGen::CreateKeyPair() CKA_PUBLIC_EXPONENT and/or CKA_MODULUS_BITS not specified for "
                 "public key\n");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // CKA_ID links the two halves of a pair, so it must be in both templates with equal values or
    // in neither.
    const bool publicId = publicTemplate.Contains(CKA_ID), privateId = privateTemplate.Contains(CKA_ID);
    if (publicId != privateId) {
        TraceLog("CEnginePSCKeyGen::CreateKeyPair() Specify CKA_ID for both private and public key\n");
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (publicId) {
        CByteBuffer a, b;
        publicTemplate.GetBuffer(CKA_ID, &a);
        privateTemplate.GetBuffer(CKA_ID, &b);
        if (!(a == b)) {
            TraceLog("CEnginePSCKeyGen::CreateKeyPair() CKA_ID differs in private and public key\n");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    // An extractable private key is made here and stored on the card.
    if (privateTemplate.IsBool(CKA_EXTRACTABLE, CK_TRUE))
        return CEngineRSAKeyGen::CreateKeyPair(publicTemplate, privateTemplate, publicKey, privateKey);

    std::vector<std::uint8_t> privateBlock, publicBlock;
    // The short circuit skips the private export if the public one fails, and rv then holds the
    // first error.
    if ((rv = ExportBlock(publicTemplate, publicBlock)) != CKR_OK ||
        (rv = ExportBlock(privateTemplate, privateBlock)) != CKR_OK)
        return rv;
    std::uint32_t privateHandle = 0, publicHandle = 0;
    rv = kesto::kestoGenerateKeyPair(m_serverSlot, m_serverSession, privateBlock, publicBlock, privateHandle,
                                     publicHandle);
    if (rv == CKR_OK) {
        *publicKey = publicHandle;
        *privateKey = privateHandle;
        return CKR_OK;
    }
    // Only a card that cannot generate leads on to the search for existing keys; other errors are
    // returned, so a failed generation is not hidden behind an old key.
    if (rv != CKR_FUNCTION_NOT_SUPPORTED) {
        TraceLog("CEnginePSCKeyGen::CreateKeyPair() kestoGenerateKeyPair failed\n");
        return rv;
    }
    TraceLog("CEnginePSCKeyGen::CreateKeyPair() Generate on card not supported, return handles to existing "
             "instead...\n");
    const CK_OBJECT_HANDLE foundPublic = FindExisting(*m_session, CKO_PUBLIC_KEY, publicTemplate, CKA_VERIFY, CKA_WRAP);
    const CK_OBJECT_HANDLE foundPrivate =
        FindExisting(*m_session, CKO_PRIVATE_KEY, privateTemplate, CKA_SIGN, CKA_UNWRAP);
    // Both searches must succeed before either output handle is written.
    if (foundPublic == 0 || foundPrivate == 0) {
        TraceLog("CEnginePSCKeyGen::CreateKeyPair() Failed to find objects\n");
        return CKR_FUNCTION_FAILED;
    }
    *publicKey = foundPublic;
    *privateKey = foundPrivate;
    return CKR_OK;
}
