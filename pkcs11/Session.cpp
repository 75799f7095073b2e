/*
 * Carries out a session's link to its token: opening, closing, login, PIN changes, random data and
 * access to objects. Init registers the session with the token and only then stores the slot, so
 * until it succeeds Token() gives null and the calls that need a token fail. Later calls fetch the
 * token through the slot each time, ask it for the current login state where that matters, and
 * pass the work on. Methods hold m_lock while they call one another, so the same thread must be
 * able to take that lock again.
 */
#include "pkcs11/Session.h"

#include "common/AttributeList.h"
#include "common/ByteBuffer.h"
#include "common/ObjectTable.h"
#include "common/PkcsObject.h"
#include "common/Trace.h"
#include "pkcs11/Engine.h"
#include "pkcs11/Slot.h"
#include "pkcs11/Token.h"

namespace {

// True for the three states in which somebody is logged in. The SO has no read-only state here, so
// one value covers that role while the user needs two.
bool IsLoggedInState(CK_STATE state)
{
    return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS || state == CKS_RW_SO_FUNCTIONS;
}

} // namespace

CSession::CSession() { MutexCreate(&m_lock); }

// Undoes Init and Create. The token is told first, while m_slot still leads to it and m_handle and
// the flags still describe this session.
CSession::~CSession()
{
    // m_initialized is set only after AddSession succeeded, so a session whose Init failed is not
    // removed from a token that never took it.
    if (m_initialized) {
        if (CToken* token = Token())
            token->RemoveSession(m_notify, m_handle, m_info.flags);
    }
    m_engine.reset();
    m_searchTemplate.reset();
    if (m_sessionObjects != nullptr) {
        // Only handles this session recorded are removed; other objects in the same table stay.
        for (CK_OBJECT_HANDLE handle : m_ownObjects)
            m_sessionObjects->Remove(handle);
    }
    m_ownObjects.clear();
    MutexDestroy(&m_lock);
}

// Null before a successful Init, or when the slot has no token at the moment. Callers test the
// result each time instead of keeping the pointer between calls.
CToken* CSession::Token() { return m_slot ? m_slot->GetToken() : nullptr; }

// Asks the token for the state, since a login or logout through another session changes it too.
// The read/write flag picks the variant: with a user logged in, a session with CKF_RW_SESSION gets
// CKS_RW_USER_FUNCTIONS and one without it CKS_RO_USER_FUNCTIONS. Without a token the last known
// state is returned. The caller holds m_lock.
CK_STATE CSession::RefreshState()
{
    if (CToken* token = Token())
        m_info.state = token->GetSessionState((m_info.flags & CKF_RW_SESSION) != 0);
    return m_info.state;
}

// Opens the session. PKCS#11 requires CKF_SERIAL_SESSION in the flags, so a call without it is
// refused before any member changes.
CK_RV CSession::Init(CK_FLAGS flags, std::shared_ptr<CSlot> slot, CObjectTable* sessionObjects, CK_VOID_PTR application,
                     CK_NOTIFY notify, CK_SESSION_HANDLE handle)
{
    MutexGuard guard(&m_lock);
    if (!(flags & CKF_SERIAL_SESSION)) {
        TraceLog("CSession::Init() Parallel sessions not supported\n");
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    }
    m_application = application;
    m_notify = notify;
    m_handle = handle;
    CToken* token = slot ? slot->GetToken() : nullptr;
    if (token == nullptr) {
        TraceLog("CSession::Init() Token invalid\n");
        return CKR_TOKEN_NOT_PRESENT;
    }
    // The token gets the address of m_handle, so the handle it leaves there is the one the
    // destructor later hands to RemoveSession.
    const CK_RV rv = token->AddSession(notify, application, &m_handle, flags);
    if (rv != CKR_OK) {
        TraceLog("CSession::Init() AddSession failed\n");
        return rv;
    }
    // From here on nothing can fail. Storing the slot makes Token() work and keeps the slot alive
    // as long as the session shares it.
    m_slot = std::move(slot);
    m_slotId = m_slot->SlotId();
    m_info.slotID = m_slotId;
    m_info.flags = flags;
    m_info.state = token->GetSessionState((flags & CKF_RW_SESSION) != 0);
    m_sessionObjects = sessionObjects;
    m_initialized = true;
    return CKR_OK;
}

CK_RV CSession::GetInfo(CK_SESSION_INFO* info)
{
    MutexGuard guard(&m_lock);
    CToken* token = Token();
    if (token == nullptr) {
        TraceLog("CSession::GetInfo() Get token failed\n");
        return CKR_SESSION_CLOSED;
    }
    // Device error and state are read afresh on each call; slot and flags stay as Init stored
    // them.
    m_info.ulDeviceError = token->GetDeviceError();
    m_info.state = token->GetSessionState((m_info.flags & CKF_RW_SESSION) != 0);
    *info = m_info;
    return CKR_OK;
}

// Chooses the login by role. For CKU_SO the token must also support SO login, otherwise the answer
// is the same as for an unknown user type.
CK_RV CSession::Login(CK_USER_TYPE user, const CByteBuffer& pin)
{
    MutexGuard guard(&m_lock);
    if (user == CKU_USER)
        return LoginUser(pin);
    if (user == CKU_SO) {
        CToken* token = Token();
        if (token == nullptr)
            return CKR_SESSION_CLOSED;
        if (token->SOLoginSupported())
            return LoginSO(pin);
        return CKR_USER_TYPE_INVALID;
    }
    TraceLog("CSession::Login() Unknown user type\n");
    return CKR_USER_TYPE_INVALID;
}

CK_RV CSession::LoginSO(const CByteBuffer& pin)
{
    MutexGuard guard(&m_lock);
    CToken* token = Token();
    if (token == nullptr) {
        TraceLog("CSession::LoginSO() Token not present\n");
        return CKR_SESSION_CLOSED;
    }
    // The state is asked before the PIN is tried, so a repeated login or one over another role
    // never reaches token->Login.
    const CK_STATE state = RefreshState();
    if (state == CKS_RW_SO_FUNCTIONS) {
        TraceLog("CSession::LoginSO() Already logged in\n");
        return CKR_USER_ALREADY_LOGGED_IN;
    }
    if (state == CKS_RW_USER_FUNCTIONS) {
        TraceLog("CSession::LoginSO() Another user already logged in\n");
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    CK_TOKEN_INFO info;
    CK_RV rv = token->GetInfo(&info);
    if (rv != CKR_OK) {
        TraceLog("CSession::LoginSO() Can't get token info\n");
        return rv;
    }
    // An SO login needs every session of the token to be read/write. With 3 sessions of which 2
    // are read/write, 3 differs from 2 and the login is refused.
    if (info.ulSessionCount != info.ulRwSessionCount) {
        TraceLog("CSession::LoginSO() Read only session exists\n");
        return CKR_SESSION_READ_ONLY_EXISTS;
    }
    rv = token->Login(CKU_SO, pin);
    if (rv != CKR_OK) {
        TraceLog("CSession::LoginSO() Bad PIN\n");
        return rv;
    }
    // A correct PIN is not enough: the token must still confirm the login afterwards. If it does
    // not, the caller gets CKR_SESSION_CLOSED and not success.
    if (!token->ConfirmLogin(CKS_RW_SO_FUNCTIONS)) {
        TraceLog("CSession::LoginSO() Token logged out by a change of its file\n");
        return CKR_SESSION_CLOSED;
    }
    return CKR_OK;
}

// Logs the user in for the whole token, from a read-only or a read/write session. Unlike LoginSO
// it does not look at the session counts.
CK_RV CSession::LoginUser(const CByteBuffer& pin)
{
    MutexGuard guard(&m_lock);
    CToken* token = Token();
    if (token == nullptr) {
        TraceLog("CSession::m_LoginUser() Token not present\n");
        return CKR_SESSION_CLOSED;
    }
    const CK_STATE state = RefreshState();
    if (state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS) {
        TraceLog("CSession::LoginUser() User is already logged in\n");
        return CKR_USER_ALREADY_LOGGED_IN;
    }
    if (state == CKS_RW_SO_FUNCTIONS) {
        TraceLog("CSession::LoginUser() Another user is already logged in\n");
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    const CK_RV rv = token->Login(CKU_USER, pin);
    if (rv != CKR_OK) {
        TraceLog("CSession::LoginUser() Bad PIN\n");
        return rv;
    }
    // The read/write user state is passed even when this session is read only, because the login
    // belongs to the token and not to one session.
    if (!token->ConfirmLogin(CKS_RW_USER_FUNCTIONS)) {
        TraceLog("CSession::LoginUser() Token logged out by a change of its file\n");
        return CKR_SESSION_CLOSED;
    }
    return CKR_OK;
}

CK_RV CSession::Logout()
{
    MutexGuard guard(&m_lock);
    CToken* token = Token();
    if (token == nullptr) {
        TraceLog("CSession::Logout() Token not present\n");
        return CKR_SESSION_CLOSED;
    }
    if (!IsLoggedInState(RefreshState())) {
        TraceLog("CSession::Logout() Not logged in\n");
        return CKR_USER_NOT_LOGGED_IN;
    }
    const CK_RV rv = token->Logout();
    if (rv != CKR_OK) {
        TraceLog("CSession::Logout() Not logged in\n");
        return rv;
    }
    // Private session objects may not outlive the login. They go only after the token has logged
    // out, so a failed logout leaves them in place.
    RemoveAll(CKA_PRIVATE, CK_TRUE);
    return CKR_OK;
}

// Sets the user's PIN on behalf of the SO, so no other state is accepted, not even a logged-in
// user's.
CK_RV CSession::InitPIN(const CByteBuffer& pin)
{
    MutexGuard guard(&m_lock);
    CToken* token = Token();
    if (token == nullptr) {
        TraceLog("CSession::InitPIN() Token not present\n");
        return CKR_SESSION_CLOSED;
    }
    if (RefreshState() != CKS_RW_SO_FUNCTIONS) {
        TraceLog("CSession::InitPIN() SO not logged in\n");
        return CKR_USER_NOT_LOGGED_IN;
    }
    const CK_RV rv = token->InitPIN(pin);
    if (rv != CKR_OK)
        TraceLog("CSession::InitPIN() InitPIN failed\n");
    return rv;
}

CK_RV CSession::SetPIN(const CByteBuffer& oldPin, const CByteBuffer& newPin)
{
    MutexGuard guard(&m_lock);
    CToken* token = Token();
    if (token == nullptr) {
        TraceLog("CSession::SetPIN() Token not present\n");
        return CKR_SESSION_CLOSED;
    }
    const CK_STATE state = RefreshState();
    // Any read/write state will do, logged in or not, since the old PIN is passed along for the
    // token to check. Both read-only states are refused.
    if (state != CKS_RW_PUBLIC_SESSION && state != CKS_RW_USER_FUNCTIONS && state != CKS_RW_SO_FUNCTIONS) {
        TraceLog("CSession::SetPIN() Session is read only\n");
        return CKR_SESSION_READ_ONLY;
    }
    const CK_RV rv = token->SetPIN(oldPin, newPin);
    if (rv != CKR_OK)
        TraceLog("CSession::SetPIN() Token SetPIN failed\n");
    return rv;
}

// Finds an object by the range of its handle: 0xFFFF is looked up among the session objects,
// 0x10000 in the token. A non-null result is in use until the caller passes the same handle to
// ReleaseObject.
CPkcsObject* CSession::GetObject(CK_OBJECT_HANDLE handle)
{
    MutexGuard guard(&m_lock);
    TraceLog("CSession::GetObject() Try to get object 0x%x\n", static_cast<unsigned>(handle));
    CToken* token = Token();
    if (token == nullptr) {
        TraceLog("CSession::GetObject() Token not present\n");
        return nullptr;
    }
    CPkcsObject* object = handle >= kFirstTokenHandle   ? token->GetObject(handle)
                          : m_sessionObjects != nullptr ? m_sessionObjects->Acquire(handle)
                                                        : nullptr;
    if (object != nullptr && object->IsBool(CKA_PRIVATE, CK_TRUE) && !token->LoginRequired()) {
        TraceLog("CSession::GetObject() May not access object 0x%x\n", static_cast<unsigned>(handle));
        // The object was already acquired above, so its use is given back before null is returned;
        // the caller has nothing to release then.
        ReleaseObject(handle);
        return nullptr;
    }
    return object;
}

// Counterpart of GetObject. It splits handles at the same limit, so a use is given back to the
// place it was taken from.
void CSession::ReleaseObject(CK_OBJECT_HANDLE handle)
{
    MutexGuard guard(&m_lock);
    CToken* token = Token();
    if (token == nullptr) {
        TraceLog("CSession::ReleaseObject() Token not present\n");
        // The session object's use count is still lowered, so that it can go.
        if (handle < kFirstTokenHandle && m_sessionObjects != nullptr)
            m_sessionObjects->Release(handle);
        return;
    }
    if (handle >= kFirstTokenHandle)
        token->ReleaseObject(handle);
    else if (m_sessionObjects != nullptr)
        m_sessionObjects->Release(handle);
}

// Needs a token but no login; the state is not asked here or in SessionGenerateRandom.
CK_RV CSession::SessionSeedRandom(const CByteBuffer& seed)
{
    MutexGuard guard(&m_lock);
    CToken* token = Token();
    if (token == nullptr) {
        TraceLog("CSession::SessionSeedRandom() Token not present\n");
        return CKR_SESSION_CLOSED;
    }
    const CK_RV rv = token->TokenSeedRandom(seed);
    if (rv != CKR_OK)
        TraceLog("CSession::SessionSeedRandom() Seed random failed\n");
    return rv;
}

CK_RV CSession::SessionGenerateRandom(CByteBuffer& output)
{
    MutexGuard guard(&m_lock);
    CToken* token = Token();
    if (token == nullptr) {
        TraceLog("CSession::SessionGenerateRandom() Token not present\n");
        return CKR_SESSION_CLOSED;
    }
    const CK_RV rv = token->TokenGenerateRandom(output);
    if (rv != CKR_OK)
        TraceLog("CSession::SessionGenerateRandom() Generate random failed\n");
    return rv;
}
