/*
 * Forwards the operations of a token in a card-server slot to that server and keeps only cached
 * token information, login state and presence locally. Calls that need a server session go through
 * m_Session, which opens it on demand, so the other methods call it before they use
 * m_serverSession. A process-wide list, g_notify, ties tokens and their sessions to application
 * callbacks. KestoCallback takes the server's events under the API lock and walks a copy of that
 * list to change presence, close sessions and signal slots. Application callbacks are queued on
 * the way and run once the API lock is released.
 */
#include "pkcs11/TokenPSC.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/AttributeList.h"
#include "common/ObjectTable.h"
#include "common/Trace.h"
#include "pkcs11/CardServerClient.h"
#include "pkcs11/CryptoBox.h"
#include "pkcs11/Engine.h"
#include "pkcs11/EnginePSC.h"
#include "pkcs11/Entry.h"
#include "pkcs11/Slot.h"

namespace {

// The notification PKCS#11 v2.01 names CKN_DEVICE_REMOVED.
constexpr CK_NOTIFICATION kDeviceRemoved = 2;
// Stands in m_info until the first successful GetInfo replaces it. It lacks
// CKF_PROTECTED_AUTHENTICATION_PATH, so until then the PIN methods treat the token as one without
// a PIN pad.
constexpr CK_ULONG kPlaceholderFlags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
// The vendor mechanism that signs raw, as CKM_RSA_X_509.
constexpr CK_MECHANISM_TYPE kRawVendorMechanism = 0x80516172;

// One entry for a token or for one of its sessions. Session 0 marks the token's own entry, which
// Init adds; Listed and Refresh rely on that mark to find tokens.
struct NotifyRecord {
    CK_NOTIFY notify = nullptr;
    CK_NOTIFICATION event = kDeviceRemoved;
    CK_VOID_PTR application = nullptr;
    CK_SESSION_HANDLE session = 0;
    CTokenPSC* token = nullptr;
};

// The notify list has its own lock: tokens add and remove records under their
// own locks while the event threads walk it.
std::recursive_mutex g_notifyLock;
// Entries are appended at the end, so a token's own entry from Init comes before those of its
// later sessions. HandleSlotEvent depends on this order to change presence before it closes
// sessions.
std::list<NotifyRecord> g_notify;

// This is a view and not a copy, so the buffer must outlive the call it is passed to.
std::span<const std::uint8_t> Bytes(const CByteBuffer& buffer)
{
    return std::span<const std::uint8_t>(buffer.Data(), buffer.Length());
}

// An attribute list as an AttributeBlock of at most `room` bytes.
CK_RV ExportBlock(CAttributeList& list, bool withValues, std::size_t room, std::vector<std::uint8_t>& block)
{
    // The block starts at the full room and Export is told that size. Export then leaves the used
    // length in `length`, and the block shrinks to it, so only the encoded part goes to the
    // server.
    block.assign(room, 0);
    CK_ULONG length = static_cast<CK_ULONG>(room);
    const CK_RV rv = list.Export(block.data(), &length, withValues);
    if (rv != CKR_OK)
        return rv;
    block.resize(length);
    return CKR_OK;
}

// Everything but the two public states counts as logged in, the security officer's state included:
// CKS_RW_SO_FUNCTIONS gives true, CKS_RW_PUBLIC_SESSION gives false.
bool LoggedInState(std::uint32_t state) { return state != CKS_RO_PUBLIC_SESSION && state != CKS_RW_PUBLIC_SESSION; }

} // namespace

// Counts token entries and session entries alike: one token with two open sessions gives 3.
std::size_t CardNotifyRecords()
{
    std::lock_guard<std::recursive_mutex> lock(g_notifyLock);
    return g_notify.size();
}

// Fills m_info with values that hold until the server has answered. The PIN limits matter most,
// because Login, InitPIN and SetPIN check lengths against m_info and not against a fresh server
// reply.
CTokenPSC::CTokenPSC()
{
    SetText(m_info.label, sizeof m_info.label, "");
    SetText(m_info.manufacturerID, sizeof m_info.manufacturerID, "");
    SetText(m_info.model, sizeof m_info.model, "");
    SetText(m_info.serialNumber, sizeof m_info.serialNumber, "");
    m_info.flags = kPlaceholderFlags;
    m_info.ulMaxSessionCount = kMaxTokenSessions;
    m_info.ulMaxRwSessionCount = kMaxTokenSessions;
    m_info.ulMaxPinLen = 8;
    m_info.ulMinPinLen = 4;
    m_info.ulTotalPublicMemory = m_info.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    m_info.ulTotalPrivateMemory = m_info.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
}

CTokenPSC::~CTokenPSC()
{
    {
        // First out of the list, so that no event thread reaches this token again.
        std::lock_guard<std::recursive_mutex> lock(g_notifyLock);
        g_notify.remove_if([this](const NotifyRecord& r) { return r.token == this; });
    }
    // Only a process that made its own kestoInitialize call gives it back. In a forked child that
    // has not yet passed through m_Session the generation is stale, and closing the session there
    // would close the parent's.
    if (m_initialized && m_counted && !kesto::Stale(m_generation)) {
        if (m_sessionOpen)
            kesto::kestoCloseSession(m_serverSlot, m_serverSession);
        kesto::kestoFinalize(m_serverSlot);
    }
}

// Sets the token up in a fixed order: base class, connection to the server, own notify entry,
// first server session. A slot without a card is still a success, since m_Session tries again on
// later calls.
CK_RV CTokenPSC::Init(CK_SLOT_ID slotId, CK_SLOT_ID serverSlot)
{
    CK_RV rv = CToken::Init(slotId);
    if (rv != CKR_OK) {
        TraceLog("CTokenPSC::Init() CToken::Init failed\n");
        return rv;
    }
    m_serverSlot = static_cast<std::uint32_t>(serverSlot);
    m_generation = kesto::Generation();
    if (kesto::kestoInitialize(m_serverSlot) != CKR_OK) {
        TraceLog("CTokenPSC::Init() Initialization of KESTO failed\n");
        return CKR_GENERAL_ERROR;
    }
    // Marks that a kestoFinalize is owed. It is set only after kestoInitialize succeeded, so the
    // destructor does not undo a failed one.
    m_counted = true;
    // Session 0 makes this the token's own entry. Without it Listed would be false and the card
    // events would pass this token by.
    AddNotify(nullptr, nullptr, 0, kDeviceRemoved);
    rv = m_Session();
    if (rv != CKR_OK && rv != CKR_TOKEN_NOT_PRESENT) {
        m_presence = kAbsent;
        TraceLog("CTokenPSC::Init() kestoOpenSession failed\n");
        return rv;
    }
    return CKR_OK;
}

// Returns at once when a session is open, so each method can call it before every server request.
// On failure m_sessionOpen stays false and the next call tries again.
CK_RV CTokenPSC::m_Session()
{
    if (kesto::Stale(m_generation)) {
        // A forked child: the parent's server session and initialisation are
        // the parent's; this process makes its own.
        m_generation = kesto::Generation();
        // The flags are cleared before the new kestoInitialize, so if that fails the child does
        // not go on to use or close what belongs to the parent. The login is dropped too, as the
        // child's new server session has not logged in.
        m_sessionOpen = false;
        m_counted = false;
        m_loggedIn = false;
        if (kesto::kestoInitialize(m_serverSlot) != CKR_OK)
            return CKR_GENERAL_ERROR;
        m_counted = true;
    }
    if (m_sessionOpen)
        return CKR_OK;
    std::uint32_t session = 0;
    const CK_RV rv = kesto::kestoOpenSession(m_serverSlot, session);
    if (rv == CKR_OK) {
        m_serverSession = session;
        m_sessionOpen = true;
    }
    return rv;
}

CK_RV CTokenPSC::InitToken(CK_UTF8CHAR_PTR pin, CK_ULONG pinLength, CK_UTF8CHAR_PTR label)
{
    MutexGuard guard(&m_lock);
    // PKCS#11 does not allow a token to be initialised while the application has sessions open on
    // it.
    if (m_sessionCounter && m_sessionCounter->Sessions() > 0) {
        TraceLog("CTokenPSC::InitToken() Session exists\n");
        return CKR_SESSION_EXISTS;
    }
    if (pinLength > kMaxPinRoom) {
        TraceLog("CTokenPSC::InitToken() PIN too big\n");
        return CKR_PIN_LEN_RANGE;
    }
    // This request names only the slot and needs no server session. A null PIN becomes an empty
    // span whatever pinLength says, so a null pointer is never paired with a length.
    const CK_RV rv =
        kesto::kestoInitToken(m_serverSlot, std::span<const std::uint8_t>(pin, pin ? pinLength : 0), label);
    if (rv != CKR_OK)
        TraceLog("CTokenPSC::InitToken() kestoInitToken failed\n");
    return rv;
}

// Refreshes m_info from the server and then lets the base class answer the caller. The PIN limits
// and the PIN pad flag that Login and the PIN methods use change only through this call.
CK_RV CTokenPSC::GetInfo(CK_TOKEN_INFO* info)
{
    MutexGuard guard(&m_lock);
    // The request works on a copy, so a failed call leaves the last good information in m_info.
    CK_TOKEN_INFO reply = m_info;
    const CK_RV rv = kesto::kestoGetTokenInfo(m_serverSlot, reply);
    if (rv != CKR_OK) {
        TraceLog("CTokenPSC::GetInfo() kestoGetTokenInfo failed\n");
        return rv;
    }
    m_info = reply;
    return CToken::GetInfo(info);
}

CK_RV CTokenPSC::MechanismList(CK_MECHANISM_TYPE_PTR types, CK_ULONG_PTR count)
{
    MutexGuard guard(&m_lock);
    std::vector<CK_MECHANISM_TYPE> list;
    const CK_RV rv = kesto::kestoGetMechanismList(m_serverSlot, list);
    if (rv != CKR_OK) {
        TraceLog("CTokenPSC::GetMechanismList() kestoGetMechanismList failed\n");
        return rv;
    }
    // The caller's capacity must be read before the count is overwritten with the real number. If
    // the server lists 9 mechanisms and the caller has room for 4, *count becomes 9, nothing is
    // copied and the answer is CKR_BUFFER_TOO_SMALL.
    const CK_ULONG capacity = *count;
    *count = static_cast<CK_ULONG>(list.size());
    if (types == nullptr)
        return CKR_OK;
    if (capacity < list.size())
        return CKR_BUFFER_TOO_SMALL;
    std::copy(list.begin(), list.end(), types);
    return CKR_OK;
}

CK_RV CTokenPSC::MechanismInfo(CK_MECHANISM_INFO* info, CK_MECHANISM_TYPE type)
{
    MutexGuard guard(&m_lock);
    // The answer goes into a local first, so the caller's structure is untouched when the server
    // refuses.
    CK_MECHANISM_INFO reply{};
    const CK_RV rv = kesto::kestoGetMechanismInfo(m_serverSlot, type, reply);
    if (rv != CKR_OK) {
        TraceLog("CTokenPSC::GetMechanismInfo() kestoGetMechanismInfo failed\n");
        return rv;
    }
    *info = reply;
    return CKR_OK;
}

// Picks the engine for a mechanism. Null covers three cases alike: no server session, an unknown
// mechanism and lack of memory.
std::unique_ptr<CEngine> CTokenPSC::NewEngine(CK_MECHANISM_TYPE mechanism, CSession* session)
{
    // The engines are given m_serverSession when they are built, so the session has to be open
    // before the switch.
    if (m_Session() != CKR_OK)
        return nullptr;
    try {
        switch (mechanism) {
        case CKM_RSA_PKCS_KEY_PAIR_GEN:
            return std::make_unique<CEnginePSCKeyGen>(session, m_serverSlot, m_serverSession);
        case CKM_RSA_PKCS:
            return std::make_unique<CEnginePSC>(session, m_serverSlot, m_serverSession, CKM_RSA_PKCS, true);
        // Both raw mechanisms become CKM_RSA_X_509, so the engine does not see the vendor number.
        case CKM_RSA_X_509:
        case kRawVendorMechanism:
            return std::make_unique<CEnginePSC>(session, m_serverSlot, m_serverSession, CKM_RSA_X_509, false);
        case CKM_MD2_RSA_PKCS:
        case CKM_MD5_RSA_PKCS:
        case CKM_SHA1_RSA_PKCS:
            return std::make_unique<CEnginePSC>(session, m_serverSlot, m_serverSession, mechanism, true);
        default:
            TraceLog("CTokenPSC::NewEngine() Mechanism %d not supported\n", static_cast<int>(mechanism));
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Checks the PIN length, has the server do the login and then takes the resulting state back from
// the server.
CK_RV CTokenPSC::Login(CK_USER_TYPE user, const CByteBuffer& pin)
{
    MutexGuard guard(&m_lock);
    const CK_ULONG length = pin.Length();
    if (user == CKU_USER) {
        const bool pinPad = (m_info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
        // With a PIN pad the PIN is entered on the device, so the caller must pass none. Without
        // one only the upper limit is checked: at a maximum of 8, a PIN of 9 bytes is refused here
        // while one of 3 bytes goes on to the server.
        if ((pinPad && length != 0) || (!pinPad && length > m_info.ulMaxPinLen)) {
            TraceLog("CTokenPSC::Login() Invalid PIN length %d (%d->%d)\n", static_cast<int>(length),
                     static_cast<int>(m_info.ulMinPinLen), static_cast<int>(m_info.ulMaxPinLen));
            return CKR_PIN_LEN_RANGE;
        }
    }
    // This limit holds for every user type, and for the security officer it is the only one here:
    // 24 bytes pass, 25 do not. It also caps a user PIN when the server reports a larger
    // ulMaxPinLen.
    if (length > kMaxPinRoom) {
        TraceLog("CTokenPSC::Login() PIN too big");
        return CKR_PIN_LEN_RANGE;
    }
    CK_RV rv = m_Session();
    if (rv == CKR_OK)
        rv = kesto::kestoLogin(m_serverSlot, m_serverSession, static_cast<std::uint32_t>(user), Bytes(pin));
    // Runs after a failed login as well, so that m_loggedIn and m_deviceError follow the server's
    // view. It takes m_lock a second time, so that mutex has to stay recursive.
    GetSessionInfo(nullptr);
    if (rv != CKR_OK) {
        TraceLog("CTokenPSC::Login() kestoLogin failed\n");
        return rv;
    }
    // Set from the user type as well, so the role is right even when the state query above failed.
    m_userNotSO = user == CKU_USER;
    return CKR_OK;
}

CK_RV CTokenPSC::Logout()
{
    MutexGuard guard(&m_lock);
    // Without a server session there is nothing to log out from, and the call succeeds without
    // asking the server. If the server refuses, m_loggedIn keeps its value.
    const CK_RV rv = m_sessionOpen ? kesto::kestoLogout(m_serverSlot, m_serverSession) : CKR_OK;
    if (rv != CKR_OK) {
        TraceLog("CTokenPSC::Logout() kestoLogout failed\n");
        return rv;
    }
    m_loggedIn = false;
    return CKR_OK;
}

CK_RV CTokenPSC::InitPIN(const CByteBuffer& pin)
{
    MutexGuard guard(&m_lock);
    const CK_ULONG length = pin.Length();
    const bool pinPad = (m_info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    // Unlike Login and SetPIN this also enforces the minimum: with limits of 4 and 8, PINs of 3
    // and 9 bytes are both refused before the server is asked. With a PIN pad only an empty PIN is
    // accepted.
    if ((pinPad && length != 0) || (!pinPad && (length > m_info.ulMaxPinLen || length < m_info.ulMinPinLen))) {
        TraceLog("CTokenPSC::InitPIN() Invalid PIN length %d (%d->%d)\n", static_cast<int>(length),
                 static_cast<int>(m_info.ulMinPinLen), static_cast<int>(m_info.ulMaxPinLen));
        return CKR_PIN_LEN_RANGE;
    }
    CK_RV rv = m_Session();
    if (rv == CKR_OK)
        rv = kesto::kestoInitPIN(m_serverSlot, m_serverSession, Bytes(pin));
    GetSessionInfo(nullptr);
    if (rv != CKR_OK)
        TraceLog("CTokenPSC::InitPIN() kestoInitPIN failed\n");
    return rv;
}

CK_RV CTokenPSC::SetPIN(const CByteBuffer& oldPin, const CByteBuffer& newPin)
{
    MutexGuard guard(&m_lock);
    const CK_ULONG length = newPin.Length();
    const bool pinPad = (m_info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    // Only the new PIN is measured, and only against the maximum; a new PIN that is too short is
    // left for the server to judge.
    if ((pinPad && length != 0) || (!pinPad && length > m_info.ulMaxPinLen)) {
        TraceLog("CTokenPSC::SetPIN() Invalid PIN length %d (%d->%d)\n", static_cast<int>(length),
                 static_cast<int>(m_info.ulMinPinLen), static_cast<int>(m_info.ulMaxPinLen));
        return CKR_PIN_LEN_RANGE;
    }
    CK_RV rv = m_Session();
    if (rv == CKR_OK)
        rv = kesto::kestoSetPIN(m_serverSlot, m_serverSession, Bytes(oldPin), Bytes(newPin));
    GetSessionInfo(nullptr);
    if (rv != CKR_OK)
        TraceLog("CTokenPSC::SetPIN() kestoSetPIN failed\n");
    return rv;
}

// Sets a new PIN with the help of the PUK. The new PIN follows the same length rule as in SetPIN,
// while the PUK is limited only by kMaxPinRoom.
CK_RV CTokenPSC::UnblockPIN(const CByteBuffer& pin, const CByteBuffer& puk)
{
    MutexGuard guard(&m_lock);
    const CK_ULONG length = pin.Length();
    const bool pinPad = (m_info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    if ((pinPad && length != 0) || (!pinPad && length > m_info.ulMaxPinLen)) {
        TraceLog("CTokenPSC::UnblockPIN() PIN is too long or short\n");
        return CKR_PIN_LEN_RANGE;
    }
    if (puk.Length() > kMaxPinRoom) {
        TraceLog("CTokenPSC::UnblockPIN() PUK is too long\n");
        return CKR_PIN_LEN_RANGE;
    }
    CK_RV rv = m_Session();
    if (rv == CKR_OK)
        rv = kesto::kestoUnblockPIN(m_serverSlot, m_serverSession, Bytes(pin), Bytes(puk));
    GetSessionInfo(nullptr);
    // Every failure, that of opening the server session included, reaches the caller as
    // CKR_FUNCTION_FAILED; the server's own code is not passed on.
    if (rv != CKR_OK) {
        TraceLog("CTokenPSC::UnblockPIN() Bad PIN and/or PUK\n");
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

CK_RV CTokenPSC::AddSession(CK_NOTIFY notify, CK_VOID_PTR application, CK_SESSION_HANDLE* handle, CK_FLAGS flags)
{
    if (!IsPresent()) {
        TraceLog("CTokenPSC::AddSession() Token not present\n");
        return CKR_TOKEN_NOT_PRESENT;
    }
    // The base class gets no callback, because removal notices for card tokens are sent from
    // g_notify by the event code.
    CK_RV rv = CToken::AddSession(nullptr, nullptr, handle, flags);
    if (rv != CKR_OK) {
        TraceLog("CTokenPSC::AddSession() CToken::AddSession() failed\n");
        return rv;
    }
    // An entry is made even when the application gave no callback, since HandleSlotEvent finds the
    // sessions to close through these entries.
    rv = AddNotify(notify, application, *handle, kDeviceRemoved);
    if (rv != CKR_OK)
        TraceLog("CTokenPSC::AddNotify() Failed to add callback\n");
    return rv;
}

// The entry is removed even when the base class reports an error, and that error is the one
// returned. `notify` must be the pointer given to AddSession, because RemoveNotify matches token,
// callback and session together.
CK_RV CTokenPSC::RemoveSession(CK_NOTIFY notify, CK_SESSION_HANDLE handle, CK_FLAGS flags)
{
    CK_RV rv = CToken::RemoveSession(nullptr, handle, flags);
    const CK_RV removed = RemoveNotify(notify, handle);
    if (rv == CKR_OK)
        rv = removed;
    if (rv != CKR_OK)
        TraceLog("CTokenPSC::RemoveSession() SubtractSession Failed to add callback\n");
    return rv;
}

// Succeeds also when no entry matches, so removing twice does no harm.
CK_RV CTokenPSC::RemoveNotify(CK_NOTIFY notify, CK_SESSION_HANDLE handle)
{
    std::lock_guard<std::recursive_mutex> lock(g_notifyLock);
    g_notify.remove_if(
        [&](const NotifyRecord& r) { return r.token == this && r.notify == notify && r.session == handle; });
    return CKR_OK;
}

CK_RV CTokenPSC::AddNotify(CK_NOTIFY notify, CK_VOID_PTR application, CK_SESSION_HANDLE handle, CK_NOTIFICATION code)
{
    try {
        std::lock_guard<std::recursive_mutex> lock(g_notifyLock);
        g_notify.push_back({notify, code, application, handle, this});
    } catch (const std::bad_alloc&) {
        TraceLog("*** OUT OF MEMORY\n");
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

// The first call settles kUnknown by asking the server through SetPresence. Later calls read the
// stored value, which the card events keep up to date, and cost no server request.
bool CTokenPSC::IsPresent()
{
    if (m_presence == kUnknown)
        SetPresence(kPresent);
    return m_presence == kPresent;
}

// Moves the token to a new presence state. The result tells HandleSlotEvent whether anything
// changed and so whether to signal the slot.
CK_RV CTokenPSC::SetPresence(Presence state)
{
    MutexGuard guard(&m_lock);
    // A state that is already held is reported as an error on purpose: a second insertion event
    // for the same card ends here, and the application gets no second slot event.
    if (m_presence == state)
        return CKR_GENERAL_ERROR;
    CK_RV rv = CKR_OK;
    if (state == kPresent) {
        // The contents are thrown away. The call is made to learn whether the server can read the
        // card, and it refreshes m_info for that card as well.
        CK_TOKEN_INFO scratch;
        if (GetInfo(&scratch) == CKR_OK) {
            m_presence = kPresent;
            // A first open that found no card left no server session.
            m_Session();
        } else {
            m_presence = kAbsent;
            rv = CKR_GENERAL_ERROR;
        }
    } else {
        m_presence = kAbsent;
    }
    // A login ends with the card. This also covers the case where kPresent was asked for but the
    // server found no card.
    if (m_presence == kAbsent)
        m_loggedIn = false;
    return rv;
}

// Copies the server's session state into m_loggedIn, m_userNotSO and m_deviceError. With a null
// `info` it serves only as that refresh, which is how the login and PIN methods use it. On failure
// the cached values stay as they were.
CK_RV CTokenPSC::GetSessionInfo(CK_SESSION_INFO* info)
{
    MutexGuard guard(&m_lock);
    kesto::SessionState state;
    CK_RV rv = m_Session();
    if (rv == CKR_OK)
        rv = kesto::kestoGetSessionInfo(m_serverSlot, m_serverSession, state);
    if (rv != CKR_OK) {
        TraceLog("CTokenPSC::GetSessionInfo() kestoGetSessionInfo failed\n");
        return rv;
    }
    m_loggedIn = LoggedInState(state.state);
    m_userNotSO = state.state != CKS_RW_SO_FUNCTIONS;
    m_deviceError = state.deviceError;
    if (info != nullptr) {
        info->slotID = state.slot;
        info->state = state.state;
        info->flags = state.flags;
        info->ulDeviceError = state.deviceError;
    }
    return CKR_OK;
}

CK_ULONG CTokenPSC::GetDeviceError()
{
    // m_presence is atomic and can be read before the lock is taken. An absent or not yet examined
    // card gives 0 without a server request.
    if (m_presence != kPresent)
        return 0;
    MutexGuard guard(&m_lock);
    // If this refresh fails, the device error stored last is returned.
    GetSessionInfo(nullptr);
    return m_deviceError;
}

CK_RV CTokenPSC::TokenGenerateRandom(CByteBuffer& output)
{
    // A request larger than one server message is refused and not split into several.
    if (output.Length() > ipc::Random::kRoom) {
        TraceLog("CTokenPSC::TokenGenerateRandom() Can't generate that much...\n");
        return CKR_DEVICE_ERROR;
    }
    const CK_RV rv = kesto::kestoGenerateRandom(m_serverSlot, std::span<std::uint8_t>(output.Data(), output.Length()));
    if (rv != CKR_OK)
        TraceLog("CTokenPSC::TokenGenerateRandom() kestoGenerateRandom failed\n");
    return rv;
}

// Sends the template to the server, which creates the object. The handle returned is the server's
// own number, and *handle is written only on success.
CK_RV CTokenPSC::Create(CK_OBJECT_HANDLE_PTR handle, CAttributeList& attributes)
{
    MutexGuard guard(&m_lock);
    std::vector<std::uint8_t> block;
    CK_RV rv = ExportBlock(attributes, true, ipc::CreateObject::kTemplateRoom, block);
    if (rv != CKR_OK) {
        TraceLog("CTokenPSC::Create() Init of attribute list failed\n");
        return rv;
    }
    std::uint32_t object = 0;
    rv = m_Session();
    if (rv == CKR_OK)
        rv = kesto::kestoCreateObject(m_serverSlot, m_serverSession, block, object);
    // The block can hold secret key values from the template, so it is wiped before the result is
    // looked at; that way the failure path is covered too.
    platform::SecureFill(block.data(), block.size());
    if (rv != CKR_OK) {
        TraceLog("CTokenPSC::Create() kestoCreateObject failed\n");
        return rv;
    }
    *handle = object;
    return CKR_OK;
}

CK_RV CTokenPSC::Destroy(CK_OBJECT_HANDLE handle)
{
    MutexGuard guard(&m_lock);
    CK_RV rv = m_Session();
    if (rv == CKR_OK)
        rv = kesto::kestoDestroyObject(m_serverSlot, m_serverSession, static_cast<std::uint32_t>(handle));
    if (rv != CKR_OK)
        TraceLog("CTokenPSC::Destroy() kestoDestroyObject failed\n");
    return rv;
}

// Empties what is known of a card once it has gone: the session count, the identifying texts and
// the object table. The label, flags and PIN limits stay until the next GetInfo.
CK_RV CTokenPSC::Clear()
{
    MutexGuard guard(&m_lock);
    if (!m_initialized) {
        TraceLog("CToken::Clear() Object not initialized\n");
        return CKR_GENERAL_ERROR;
    }
    m_sessionCounter->Reset();
    SetText(m_info.manufacturerID, sizeof m_info.manufacturerID, "");
    SetText(m_info.model, sizeof m_info.model, "");
    SetText(m_info.serialNumber, sizeof m_info.serialNumber, "");
    m_objects->RemoveAll();
    return CKR_OK;
}

CK_RV CTokenPSC::GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributeList& values, bool)
{
    MutexGuard guard(&m_lock);
    std::vector<std::uint8_t> block;
    // The template goes out without values, since the server is to supply them.
    CK_RV rv = ExportBlock(values, false, ipc::Attributes::kTemplateRoom, block);
    if (rv != CKR_OK)
        return rv;
    std::vector<std::uint8_t> reply;
    rv = m_Session();
    if (rv == CKR_OK)
        rv = kesto::kestoGetAttributeValue(m_serverSlot, m_serverSession, static_cast<std::uint32_t>(handle), block,
                                           reply);
    // These three errors can come with usable values for part of the template, so they go on to
    // the import. Any other error ends here and leaves the caller's list alone.
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID)
        return rv;
    // The values the server gave are taken also when others are sensitive or
    // missing, and that answer stands.
    const CK_RV imported = values.Import(reply.data(), static_cast<CK_ULONG>(reply.size()), true);
    platform::SecureFill(reply.data(), reply.size());
    // After CKR_BUFFER_TOO_SMALL the result of the import into the caller's list replaces the
    // server's code. Example: that code and a successful import give CKR_OK, while
    // CKR_ATTRIBUTE_SENSITIVE and a successful import still give CKR_ATTRIBUTE_SENSITIVE.
    if (imported != CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
        return imported;
    return rv;
}

CK_RV CTokenPSC::SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributeList& changes)
{
    MutexGuard guard(&m_lock);
    std::vector<std::uint8_t> block;
    CK_RV rv = ExportBlock(changes, true, ipc::Attributes::kTemplateRoom, block);
    if (rv != CKR_OK)
        return rv;
    rv = m_Session();
    if (rv == CKR_OK)
        rv = kesto::kestoSetAttributeValue(m_serverSlot, m_serverSession, static_cast<std::uint32_t>(handle), block);
    // The new attribute values are in the block, so it is wiped whether or not the server took
    // them.
    platform::SecureFill(block.data(), block.size());
    return rv;
}

CK_RV CTokenPSC::FindObjects(CAttributeList& searchTemplate, CK_OBJECT_HANDLE_PTR handles, CK_ULONG_PTR count)
{
    MutexGuard guard(&m_lock);
    std::vector<std::uint8_t> block;
    CK_RV rv = ExportBlock(searchTemplate, true, ipc::FindObjects::kTemplateRoom, block);
    if (rv != CKR_OK)
        return rv;
    // The request is cut to what one server message can carry, so a caller with more room may get
    // fewer handles than it asked for.
    const std::uint32_t wanted = static_cast<std::uint32_t>(std::min<CK_ULONG>(*count, ipc::FindObjects::kMaxHandles));
    std::vector<std::uint32_t> found;
    rv = m_Session();
    if (rv == CKR_OK)
        rv = kesto::kestoFindObjects(m_serverSlot, m_serverSession, wanted, block, found);
    // CKR_BUFFER_TOO_SMALL is not treated as a failure: the handles that did arrive are passed on
    // together with that code. Other errors set the count to 0.
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) {
        *count = 0;
        return rv;
    }
    // The count is what was copied, never what the server claims.
    std::copy(found.begin(), found.end(), handles);
    *count = static_cast<CK_ULONG>(found.size());
    return rv;
}

// ---------------------------------------------------------------- events

namespace {

// Holds all that a callback needs by value and without a token pointer, so it can be used after
// the list entry and the token are gone.
struct PendingNotify {
    CK_NOTIFY notify;
    CK_SESSION_HANDLE session;
    CK_NOTIFICATION event;
    CK_VOID_PTR application;
};

// Whether `token` is still listed (it leaves the list first when it goes).
bool Listed(CTokenPSC* token)
{
    // Only compares pointers, so it can be asked about a token that no longer exists. The caller
    // must hold g_notifyLock, and the answer holds only until that lock is released.
    return std::any_of(g_notify.begin(), g_notify.end(),
                       [token](const NotifyRecord& r) { return r.token == token && r.session == 0; });
}

// One card or reader event of one card-server slot.  Returns the library's
// slot id of the slot's token (0xFFFFFFFF when none matched).
CK_SLOT_ID HandleSlotEvent(CCryptoBox& box, std::uint32_t code, std::uint32_t serverSlot,
                           std::vector<PendingNotify>& notifies)
{
    const bool gone = code == SLOT_EVENT_CARD_REMOVED || code == SLOT_EVENT_READER_REMOVED;
    CK_SLOT_ID slotId = static_cast<CK_SLOT_ID>(0xFFFFFFFF);
    // The walk uses a copy because it closes sessions and erases entries from g_notify itself. The
    // token pointers in the copy may go stale, so each is checked with Listed before it is used.
    std::vector<NotifyRecord> records;
    {
        std::lock_guard<std::recursive_mutex> lock(g_notifyLock);
        for (const NotifyRecord& r : g_notify)
            if (r.token->ServerSlot() == serverSlot)
                records.push_back(r);
    }
    // The token's own record stands before its sessions' records.
    for (const NotifyRecord& r : records) {
        if (r.session == 0) {
            CK_RV rv = CKR_OK;
            {
                // The lock is held from the check to the last use of the token. The destructor
                // needs the same lock to take its entries out, so the token cannot disappear in
                // between.
                std::lock_guard<std::recursive_mutex> lock(g_notifyLock);
                if (!Listed(r.token))
                    continue;
                slotId = r.token->SlotId();
                if (code == SLOT_EVENT_CARD_INSERTED) {
                    rv = r.token->SetPresence(CTokenPSC::kPresent);
                } else if (gone) {
                    rv = r.token->SetPresence(CTokenPSC::kAbsent);
                    r.token->Clear();
                }
            }
            // Signals only a real change: SetPresence returns an error for a repeated state or an
            // unreadable card. An event that is neither an insertion of a card nor a removal
            // leaves rv at CKR_OK and is signalled as it is.
            if (rv == CKR_OK)
                box.SignalSlotEvent(slotId);
            continue;
        }
        // Session entries matter only when the card or reader has gone; an insertion leaves them
        // as they are.
        if (!gone)
            continue;
        TraceLog("TokenPSC::KestoCallbackFunction() Close session %d\n", static_cast<int>(r.session));
        box.CloseSession(r.session);
        if (r.notify != nullptr) {
            TraceLog("TokenPSC::KestoCallbackFunction() Notify calling application\n");
            // Queued and not called here, because the API lock is still held by KestoCallback.
            notifies.push_back({r.notify, r.session, r.event, r.application});
            std::lock_guard<std::recursive_mutex> lock(g_notifyLock);
            // Takes out this session's entry if closing the session has not done so. The token
            // pointer is only compared here, so the token need not exist any more.
            for (auto it = g_notify.begin(); it != g_notify.end(); ++it) {
                if (it->token == r.token && it->session == r.session && it->notify == r.notify) {
                    g_notify.erase(it);
                    break;
                }
            }
        }
    }
    return slotId;
}

// After signals were slept through, or when the card server appeared: every
// card token's presence is asked again, and readers the server has now and
// the library not yet are added.
void Refresh(CCryptoBox& box, std::vector<PendingNotify>& notifies)
{
    std::vector<std::pair<CTokenPSC*, std::uint32_t>> tokens;
    {
        std::lock_guard<std::recursive_mutex> lock(g_notifyLock);
        for (const NotifyRecord& r : g_notify)
            if (r.session == 0)
                tokens.emplace_back(r.token, r.token->ServerSlot());
    }
    std::set<std::uint32_t> known;
    for (const auto& [token, serverSlot] : tokens) {
        // Noted before the check below, so the slot of a token that has just gone is not taken for
        // a new reader further down.
        known.insert(serverSlot);
        bool wasPresent = false, present = false;
        {
            std::lock_guard<std::recursive_mutex> lock(g_notifyLock);
            if (!Listed(token))
                continue;
            // A token whose presence is still unknown counts as not present, so a card found now
            // is treated as an insertion.
            wasPresent = token->CurrentPresence() == CTokenPSC::kPresent;
            CK_TOKEN_INFO info;
            // The server is asked directly and not through the token, so the stored presence stays
            // as it was. Example: stored present and no card found now makes a CARD_REMOVED event,
            // and HandleSlotEvent then updates the token and closes its sessions.
            present = kesto::kestoGetTokenInfo(serverSlot, info) == CKR_OK;
        }
        if (present != wasPresent)
            HandleSlotEvent(box, present ? SLOT_EVENT_CARD_INSERTED : SLOT_EVENT_CARD_REMOVED, serverSlot, notifies);
    }
    std::vector<std::uint32_t> ids;
    // Only additions are made here; a known slot that the server no longer lists is not removed.
    if (kesto::kestoGetSlotList(ids) == CKR_OK)
        for (std::uint32_t id : ids)
            if (!known.count(id))
                box.UpdateSmartCardConfig(id, true);
}

} // namespace

CK_RV TokenPSC::KestoCallback(std::uint32_t code, std::uint32_t serverSlot, const std::atomic<bool>& stop)
{
    // The library's end waits for this thread under the API lock: give up
    // rather than wait for it then.
    while (!ApiTryLock()) {
        if (stop)
            return CKR_OK;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The shared pointer keeps the library object alive while the event is handled. With no
    // library object there is nobody to tell, and the event is dropped.
    std::shared_ptr<CCryptoBox> box = LibraryObject();
    if (!box) {
        ApiUnlock();
        return CKR_OK;
    }
    // This switch only writes the trace; the work is chosen further down, so codes not named here
    // are still handled.
    switch (code) {
    case SLOT_EVENT_READER_REMOVED:
        TraceLog("TokenPSC::KestoCallback() Reader removed from slot %d\n", static_cast<int>(serverSlot));
        break;
    case SLOT_EVENT_READER_INSERTED:
        TraceLog("TokenPSC::KestoCallback() Reader inserted as slot %d\n", static_cast<int>(serverSlot));
        break;
    case SLOT_EVENT_CARD_REMOVED:
        TraceLog("TokenPSC::KestoCallback() Card removed from slot %d\n", static_cast<int>(serverSlot));
        break;
    case SLOT_EVENT_CARD_INSERTED:
        TraceLog("TokenPSC::KestoCallback() Card inserted in slot %d\n", static_cast<int>(serverSlot));
        break;
    default:
        TraceLog("TokenPSC::KestoCallback() Callback for slot %d\n", static_cast<int>(serverSlot));
        break;
    }
    std::vector<PendingNotify> notifies;
    if (code == kesto::kEventRefresh) {
        Refresh(*box, notifies);
    } else {
        // Runs before the slot list changes, so the sessions of a removed reader are closed while
        // its slot still exists. The slot id it returns is needed for the removal, which goes by
        // the library's number, whereas an addition goes by the server's.
        const CK_SLOT_ID slotId = HandleSlotEvent(*box, code, serverSlot, notifies);
        if (code == SLOT_EVENT_READER_INSERTED)
            box->UpdateSmartCardConfig(serverSlot, true);
        else if (code == SLOT_EVENT_READER_REMOVED)
            box->UpdateSmartCardConfig(slotId, false);
    }
    // Released before the API lock, so if this were the last reference the library object would
    // still be destroyed under that lock.
    box.reset();
    ApiUnlock();
    // The application hears of the removal after the library's locks are let go.
    for (const PendingNotify& n : notifies)
        n.notify(n.session, n.event, n.application);
    return CKR_OK;
}
