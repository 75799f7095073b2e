// The request handler's requests that use a key or the card's generator: the
// raw private-key operation (FN_SIGN, which carries signatures and decryptions
// of the library's card engine alike), random bytes from the card
// (FN_GENERATE_RANDOM) and key-pair generation on the card
// (FN_GENERATE_KEYPAIR).
//
// Every length in a data area comes from a local client: each is checked
// against its field before anything is read, copied or sent to the card, and a
// length beyond its field is refused with CKR_ARGUMENTS_BAD.  A request that
// names a session names one that the calling connection opened on the
// request's application slot.  A private-key operation needs that session's
// user to be logged in, and a key that the slot may use.  The block of
// a private-key operation and its result (a decrypted block) are secrets: they
// stay out of the trace, and the buffers that held them are wiped.
#include "server/core/HandlerSC.h"
#include "server/core/TemplateBytes.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/AttributeList.h"
#include "common/ByteBuffer.h"
#include "common/PkcsObject.h"
#include "common/Trace.h"
#include "platform/SecureMemory.h"
#include "server/cards/Card.h"
#include "server/profiles/Profile.h"

namespace {

// FN_SIGN: +0 session, +4 key handle, +8 block length in / result length out,
// +12 block (512), +524 mechanism.
constexpr std::size_t kSignSessionOffset = ipc::Sign::kHandle;
constexpr std::size_t kSignKeyOffset = ipc::Sign::kKey;
constexpr std::size_t kSignLengthOffset = ipc::Sign::kLength;
constexpr std::size_t kSignBlockOffset = ipc::Sign::kBlock;
constexpr std::size_t kSignBlockRoom = ipc::Sign::kBlockRoom;
constexpr std::size_t kSignMechanismOffset = ipc::Sign::kMechanism;

// FN_GENERATE_RANDOM: +4 bytes wanted, +8 the bytes (4096).
constexpr std::size_t kRandomLengthOffset = ipc::Random::kLength;
constexpr std::size_t kRandomOffset = ipc::Random::kBytes;
constexpr std::size_t kRandomRoom = ipc::Random::kRoom;

// FN_GENERATE_KEYPAIR: +0 session, +4 private template length, +8 private
// template (2048), +2056 public template length, +2060 public template (2048),
// +4108 the new private key's handle, +4112 the new public key's handle.
// Both templates are AttributeBlocks in the full form.
constexpr std::size_t kPairSessionOffset = ipc::KeyPair::kHandle;
constexpr std::size_t kPrivateTemplateLengthOffset = ipc::KeyPair::kPrivateLength;
constexpr std::size_t kPrivateTemplateOffset = ipc::KeyPair::kPrivateTemplate;
constexpr std::size_t kPublicTemplateLengthOffset = ipc::KeyPair::kPublicLength;
constexpr std::size_t kPublicTemplateOffset = ipc::KeyPair::kPublicTemplate;
constexpr std::size_t kTemplateRoom = ipc::KeyPair::kTemplateRoom;
constexpr std::size_t kPrivateHandleOffset = ipc::KeyPair::kPrivateObject;
constexpr std::size_t kPublicHandleOffset = ipc::KeyPair::kPublicObject;

// The key record of a generation: RSA with CRT components, made on the card.
constexpr std::uint32_t kRsaKeyClass = 0;
constexpr std::uint32_t kCrtKeyType = 2;
// Usage bits of the key record.
constexpr std::uint8_t kRecordDigitalSignature = 0x80;
constexpr std::uint8_t kRecordKeyEncipherment = 0x20;
constexpr std::uint8_t kRecordDataEncipherment = 0x10;

} // namespace

CK_RV CHandlerSC::Sign(std::uint8_t slotBit, CDataArea& data)
{
    std::uint32_t session = 0, keyHandle = 0, mechanism = 0;
    bool ok = false;
    std::span<const std::uint8_t> block = data.GetCounted(kSignLengthOffset, kSignBlockOffset, kSignBlockRoom, ok);
    if (!ok || !data.GetWord(kSignSessionOffset, session) || !data.GetWord(kSignKeyOffset, keyHandle) ||
        !data.GetWord(kSignMechanismOffset, mechanism)) {
        TraceLog("CHandlerSC::Sign() Block length beyond its field\n");
        return CKR_ARGUMENTS_BAD;
    }
    // Only a session that the calling connection opened on this slot signs.
    if (m_CallerSession(slotBit, session) != CKR_OK) {
        TraceLog("CHandlerSC::Sign() Session %d is not the caller's on this slot\n", session);
        return CKR_SESSION_HANDLE_INVALID;
    }
    CK_RV rv = m_IdentifyWhenNeeded();
    if (rv != CKR_OK)
        return rv;

    // What the card needs of the key: its path, its reference and the modulus
    // length; the object is held only while these are read.
    CPkcsObject* key = m_objects.Acquire(keyHandle);
    if (key == nullptr) {
        TraceLog("CHandlerSC::Sign() Invalid key handle %X\n", keyHandle);
        return CKR_KEY_HANDLE_INVALID;
    }
    // A private key of the request's application slot (or one shared by all
    // slots); the login is tested apart below so that it gets its own answer.
    bool usable = key->IsULong(CKA_CLASS, CKO_PRIVATE_KEY) && key->CheckAccess(slotBit, 1);
    std::array<std::uint8_t, kCardPathRoom> path{};
    CK_ULONG pathLength = path.size();
    if (key->GetValue(kCardPath, path.data(), &pathLength) != CKR_OK || pathLength > path.size())
        pathLength = 0;
    CK_ULONG reference = 0;
    if (key->GetULong(kCardOffset, &reference) != CKR_OK)
        reference = 0;
    CK_ULONG modulusLength = key->GetValueLength(CKA_MODULUS);
    m_objects.Release(keyHandle);
    if (!usable) {
        TraceLog("CHandlerSC::Sign() Handle %X is no private key of this slot\n", keyHandle);
        return CKR_KEY_HANDLE_INVALID;
    }
    // The cached PIN of the application slot is shared by every session of the
    // reader: only a session whose own user is logged in may have it used.
    if (!m_sessions.IsLoggedIn(session, CSessionTable::kUser)) {
        TraceLog("CHandlerSC::Sign() User not logged in on session %d\n", session);
        return CKR_USER_NOT_LOGGED_IN;
    }

    const bool pinUsable = m_sessions.IsCachedPinUsable(slotBit);
    const std::uint8_t* pin = m_sessions.GetCachedPinData(slotBit);
    std::uint32_t pinLength = m_sessions.GetCachedPinLength(slotBit);

    // The profile works in place on a copy of the block, so that the request's
    // area keeps what the client sent when the operation fails.
    SecureArray<kSignBlockRoom> work;
    std::copy(block.begin(), block.end(), work.begin());
    std::uint32_t length = static_cast<std::uint32_t>(block.size());
    std::uint32_t modulus = static_cast<std::uint32_t>(std::min<CK_ULONG>(modulusLength, 0xFFFFFFFFUL));
    rv = m_profile->Sign(static_cast<CK_MECHANISM_TYPE>(mechanism), work.data(), &length, modulus, slotBit,
                         pin, pinLength, path.data(), static_cast<std::uint32_t>(pathLength),
                         static_cast<std::uint32_t>(reference));
    if (rv != CKR_OK) {
        TraceLog("CHandlerSC::Sign() Key operation failed, rv = %X\n", rv);
        return rv;
    }
    if (length > kSignBlockRoom) {
        TraceLog("CHandlerSC::Sign() Result of %d bytes beyond its field\n", length);
        return CKR_GENERAL_ERROR;
    }
    data.PutWord(kSignLengthOffset, length);
    data.PutBytes(kSignBlockOffset, kSignBlockRoom, std::span<const std::uint8_t>(work.data(), length));

    // One use of the cached PIN; when this operation was its last, the session
    // is logged out and the PIN goes, so the next operation needs a new login.
    // An operation that had no usable PIN to spend logs nobody out.
    m_sessions.CountPinUse(slotBit);
    if (pinUsable && !m_sessions.IsCachedPinUsable(slotBit)) {
        m_sessions.Logout(session);
        m_sessions.WipeCachedPin(slotBit);
    }
    return CKR_OK;
}

CK_RV CHandlerSC::GenerateRandom(std::uint8_t, CDataArea& data)
{
    std::uint32_t wanted = 0;
    if (!data.GetWord(kRandomLengthOffset, wanted) || wanted > kRandomRoom) {
        TraceLog("CHandlerSC::GenerateRandom() Length %d beyond its field\n", wanted);
        return CKR_ARGUMENTS_BAD;
    }
    CK_RV rv = m_IdentifyWhenNeeded();
    if (rv != CKR_OK)
        return rv;
    // The card writes straight into the field; the length word stays as sent.
    std::span<std::uint8_t> out = data.Field(kRandomOffset, wanted);
    rv = m_card->GenerateRandom(out.data(), wanted);
    if (rv != CKR_OK)
        TraceLog("CHandlerSC::GenerateRandom() Card failed, rv = %X\n", rv);
    return rv;
}

CK_RV CHandlerSC::GenerateKeyPair(std::uint8_t slotBit, CDataArea& data)
{
    std::uint32_t session = 0;
    bool privateOk = false, publicOk = false;
    std::span<const std::uint8_t> privateBlock =
        data.GetCounted(kPrivateTemplateLengthOffset, kPrivateTemplateOffset, kTemplateRoom, privateOk);
    std::span<const std::uint8_t> publicBlock =
        data.GetCounted(kPublicTemplateLengthOffset, kPublicTemplateOffset, kTemplateRoom, publicOk);
    if (!privateOk || !publicOk || !data.GetWord(kPairSessionOffset, session)) {
        TraceLog("CHandlerSC::GenerateKeyPair() Template length beyond its field\n");
        return CKR_ARGUMENTS_BAD;
    }
    if (m_CallerSession(slotBit, session) != CKR_OK) {
        TraceLog("CHandlerSC::GenerateKeyPair() Session %d is not the caller's on this slot\n", session);
        return CKR_SESSION_HANDLE_INVALID;
    }

    // The PIN that goes with the generation is the one of the session's own
    // login: the application slot's cached PIN for the user, the security
    // officer's (PIN index 0x80) for the security officer, none without a login.
    const bool officer = m_sessions.IsLoggedIn(session, CSessionTable::kSecurityOfficer);
    const bool user = m_sessions.IsLoggedIn(session, CSessionTable::kUser);
    const std::uint8_t pinIndex = officer ? pin_index::kSecurityOfficer : slotBit;
    const std::uint8_t* userPin = user ? m_sessions.GetCachedPinData(slotBit) : nullptr;
    const std::uint32_t userPinLength = user ? m_sessions.GetCachedPinLength(slotBit) : 0;

    CK_RV rv = m_IdentifyWhenNeeded();
    if (rv != CKR_OK)
        return rv;
    // The table holds the card's objects before the new ones join them, so
    // that a later load does not add them twice.
    rv = LoadObjects(slotBit, userPin, userPinLength, false);
    if (rv != CKR_OK)
        return rv;
    const std::uint8_t* pin = officer ? m_sessions.GetCachedPinData(pinIndex) : userPin;
    const std::uint32_t pinLength = officer ? m_sessions.GetCachedPinLength(pinIndex) : userPinLength;

    CAttributeList privateTemplate, publicTemplate;
    rv = privateTemplate.Import(privateBlock.data(), privateBlock.size(), true);
    if (rv == CKR_OK)
        rv = publicTemplate.Import(publicBlock.data(), publicBlock.size(), true);
    if (rv != CKR_OK) {
        TraceLog("CHandlerSC::GenerateKeyPair() Template import failed, rv = %X\n", rv);
        return rv;
    }

    CK_ULONG keyType = 0;
    if (privateTemplate.GetULong(CKA_KEY_TYPE, &keyType) != CKR_OK)
        return CKR_TEMPLATE_INCOMPLETE;
    if (keyType != CKK_RSA) {
        TraceLog("CHandlerSC::CreatePrivateKey() Only CKK_RSA supported\n");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (!publicTemplate.Contains(CKA_PUBLIC_EXPONENT) || !publicTemplate.Contains(CKA_MODULUS_BITS))
        return CKR_TEMPLATE_INCOMPLETE;

    CardKeySpec spec;
    spec.keyClass = kRsaKeyClass;
    spec.keyType = kCrtKeyType;
    spec.generateOnCard = 1;
    CK_ULONG modulusBits = 0;
    rv = publicTemplate.GetULong(CKA_MODULUS_BITS, &modulusBits);
    if (rv != CKR_OK)
        return rv;
    spec.modulusBits = static_cast<std::uint32_t>(std::min<CK_ULONG>(modulusBits, 0xFFFFFFFFUL));
    CK_ULONG exponentLength = sizeof(spec.publicExponent.bytes);
    rv = publicTemplate.GetValue(CKA_PUBLIC_EXPONENT, spec.publicExponent.bytes, &exponentLength);
    if (rv == CKR_BUFFER_TOO_SMALL || exponentLength > sizeof(spec.publicExponent.bytes)) {
        TraceLog("CHandlerSC::GenerateKeyPair() Public exponent beyond its room\n");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (rv != CKR_OK)
        return rv;
    spec.publicExponent.length = static_cast<std::uint32_t>(exponentLength);

    // Identifier and label of both keys come from the private-key template.
    CByteBuffer id, label;
    if (privateTemplate.GetBuffer(CKA_ID, &id) != CKR_OK)
        id.Clear();
    if (privateTemplate.GetBuffer(CKA_LABEL, &label) != CKR_OK)
        label.Clear();

    const std::uint8_t objectByte = template_bytes::ObjectByte(privateTemplate);
    const std::uint32_t usage = template_bytes::PrivateKeyUsage(privateTemplate);
    // The key was made on the card: it is always local.  The other protection
    // bits are the template's own, each taken as it stands.
    const std::uint8_t protection = static_cast<std::uint8_t>(
        object_flags::kKeyByteLocal |
        template_bytes::Usage(privateTemplate, {{CKA_SENSITIVE, object_flags::kKeyByteSensitive},
                                                {CKA_EXTRACTABLE, object_flags::kKeyByteExtractable},
                                                {CKA_ALWAYS_SENSITIVE, object_flags::kKeyByteAlwaysSensitive},
                                                {CKA_NEVER_EXTRACTABLE, object_flags::kKeyByteNeverExtractable}}));
    if (usage & (key_usage::kSign | key_usage::kSignRecover))
        spec.usageBits |= kRecordDigitalSignature;
    if (usage & key_usage::kUnwrap)
        spec.usageBits |= kRecordKeyEncipherment;
    if (usage & key_usage::kDecrypt)
        spec.usageBits |= kRecordDataEncipherment;

    std::array<std::uint8_t, kCardPathRoom> privatePath{}, publicPath{};
    std::uint32_t privatePathLength = kCardPathRoom, publicPathLength = kCardPathRoom;
    std::uint32_t privateReference = 0, publicReference = 0;
    rv = m_profile->GenerateKeyPair(id.Data(), id.Length(), label.Data(), label.Length(), &spec, objectByte,
                                    protection, usage, pinIndex, pin, pinLength, privatePath.data(),
                                    &privatePathLength, &privateReference, publicPath.data(), &publicPathLength,
                                    &publicReference);
    if (rv != CKR_OK) {
        TraceLog("CHandlerSC::GenerateKeyPair() Profile failed, rv = %X\n", rv);
        return rv;
    }
    // A path longer than its room is the profile's fault; only the room is believed.
    privatePathLength = std::min(privatePathLength, kCardPathRoom);
    publicPathLength = std::min(publicPathLength, kCardPathRoom);

    // The new objects: the public key first, so that the private key takes its
    // modulus, exponent and usage from it.  The public key is never private.
    ProfileObjectRecord privateRecord;
    privateRecord.path = privatePath.data();
    privateRecord.pathLength = privatePathLength;
    privateRecord.offset = privateReference;
    privateRecord.id = id.Data();
    privateRecord.idLength = id.Length();
    privateRecord.label = label.Data();
    privateRecord.labelLength = label.Length();
    privateRecord.flags = template_bytes::FlagsWord(protection, objectByte, slotBit);
    ProfileObjectRecord publicRecord = privateRecord;
    publicRecord.path = publicPath.data();
    publicRecord.pathLength = publicPathLength;
    publicRecord.offset = publicReference;
    publicRecord.flags = privateRecord.flags & ~object_flags::kPrivate;
    const PinUse noPin{slotBit, {}};
    CK_OBJECT_HANDLE publicHandle = 0, privateHandle = 0;
    CK_RV publicRv = LoadPublicKey(publicRecord, noPin, &publicHandle);
    CK_RV privateRv = LoadPrivateKey(privateRecord, noPin, &privateHandle);
    data.PutWord(kPrivateHandleOffset, static_cast<std::uint32_t>(privateHandle));
    data.PutWord(kPublicHandleOffset, static_cast<std::uint32_t>(publicHandle));
    // The pair is on the card either way; a handle that could not be made is
    // not reported as a working one.
    if (publicRv != CKR_OK || privateRv != CKR_OK || publicHandle == 0 || privateHandle == 0) {
        TraceLog("CHandlerSC::GenerateKeyPair() Key objects not built, rv = %X, %X\n", publicRv, privateRv);
        return publicRv != CKR_OK ? publicRv : privateRv != CKR_OK ? privateRv : CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}
