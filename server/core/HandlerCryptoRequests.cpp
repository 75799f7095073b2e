// The request handler's requests that use a key or the card's generator: the
// raw private-key operation (FN_SIGN, which carries signatures and decryptions
// of the library's card engine alike), random bytes from the card
// (FN_GENERATE_RANDOM) and key-pair generation on the card
// (FN_GENERATE_KEYPAIR).
//
// Every length in a data area comes from a local client: each is checked
// against its field before anything is read, copied or sent to the card, and a
// length beyond its field is refused with CKR_ARGUMENTS_BAD.  A private-key
// operation needs a user login by the calling connection on a session it
// opened, and a key that the request's application slot may use.  The block of
// a private-key operation and its result (a decrypted block) are secrets: they
// stay out of the trace, and the buffers that held them are wiped.
#include "server/core/HandlerSC.h"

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
constexpr std::size_t kSignSessionOffset = 0;
constexpr std::size_t kSignKeyOffset = 4;
constexpr std::size_t kSignLengthOffset = 8;
constexpr std::size_t kSignBlockOffset = 12;
constexpr std::size_t kSignBlockRoom = 512;
constexpr std::size_t kSignMechanismOffset = 524;

// FN_GENERATE_RANDOM: +4 bytes wanted, +8 the bytes (4096).
constexpr std::size_t kRandomLengthOffset = 4;
constexpr std::size_t kRandomOffset = 8;
constexpr std::size_t kRandomRoom = 4096;

// The vendor attributes of a card key: its path on the card and its key reference.
constexpr CK_ATTRIBUTE_TYPE kKeyPathAttribute = 0x80000001UL;
constexpr CK_ATTRIBUTE_TYPE kKeyReferenceAttribute = 0x80000002UL;
constexpr std::size_t kKeyPathRoom = 16;

// A block that is wiped whatever way it goes out of scope.
template <std::size_t N>
struct WipedBytes {
    std::array<std::uint8_t, N> bytes{};
    WipedBytes() = default;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { platform::SecureFill(bytes.data(), bytes.size()); }
};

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
    // Only a session of the calling connection signs.
    if (!m_sessions.IsOwnedBy(session, m_caller)) {
        TraceLog("CHandlerSC::Sign() Session %d is not the caller's\n", session);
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
    std::array<std::uint8_t, kKeyPathRoom> path{};
    CK_ULONG pathLength = path.size();
    if (key->GetValue(kKeyPathAttribute, path.data(), &pathLength) != CKR_OK || pathLength > path.size())
        pathLength = 0;
    CK_ULONG reference = 0;
    if (key->GetULong(kKeyReferenceAttribute, &reference) != CKR_OK)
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
    WipedBytes<kSignBlockRoom> work;
    std::copy(block.begin(), block.end(), work.bytes.begin());
    std::uint32_t length = static_cast<std::uint32_t>(block.size());
    std::uint32_t modulus = static_cast<std::uint32_t>(std::min<CK_ULONG>(modulusLength, 0xFFFFFFFFUL));
    rv = m_profile->Sign(static_cast<CK_MECHANISM_TYPE>(mechanism), work.bytes.data(), &length, modulus, slotBit,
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
    data.PutBytes(kSignBlockOffset, kSignBlockRoom, std::span<const std::uint8_t>(work.bytes.data(), length));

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
