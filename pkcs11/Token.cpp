/*
 * Supplies what a PKCS #11 token does when its subclass overrides nothing: sessions, login state
 * and object access are handled here, while engines, random numbers and removal by handle are
 * refused. Init builds the object container and session counter that the session calls need. An
 * object is reached by its handle: GetObject acquires it, the caller uses it, and ReleaseObject
 * gives it back. After a login, ConfirmLogin records the state that GetSessionState and AddSession
 * read. Several methods hold m_lock while calling others that take it again, so the lock must let
 * its own thread re-enter.
 */
#include "pkcs11/Token.h"

#include <algorithm>
#include <cstring>

#include "common/AttributeList.h"
#include "common/ObjectTable.h"
#include "common/PkcsObject.h"
#include "common/Trace.h"
#include "pkcs11/Engine.h"

CToken::CToken() : m_pin(0)
{
    m_pin.Init(0, 0);
    // The lock is made here rather than in Init, because Init already takes it as its first step.
    MutexCreate(&m_lock);
}

CToken::~CToken()
{
    if (m_initialized) {
        m_objects.reset();
        m_sessionCounter.reset();
        m_initialized = false;
    }
    // Cleared outside the test above, so the buffer is emptied even if Init never succeeded.
    m_pin.Clear();
    MutexDestroy(&m_lock);
}

// PKCS #11 text fields are padded with blanks and carry no terminating zero. "Internal" in the
// 16-byte model field becomes 8 letters and 8 blanks; a text longer than the field is cut at its
// width.
void CToken::SetText(CK_UTF8CHAR* field, std::size_t width, const char* text)
{
    std::memset(field, ' ', width);
    std::memcpy(field, text, std::min(width, std::strlen(text)));
}

void CToken::AddMechanism(CK_MECHANISM_TYPE type, const CK_MECHANISM_INFO& info)
{
    m_mechanisms.AddMechanism(type, info.ulMinKeySize, info.ulMaxKeySize, info.flags);
}

// Builds both parts in locals and moves them into the members only when both are ready. A failure
// at either step therefore leaves the token uninitialised, with nothing half set up, and Init may
// be called again.
CK_RV CToken::Init(CK_SLOT_ID slotId)
{
    MutexGuard guard(&m_lock);
    if (m_initialized) {
        TraceLog("CToken::Init() Attempt to reinitialize\n");
        return CKR_GENERAL_ERROR;
    }
    auto objects = std::make_unique<CObjectTable>();
    auto counter = std::make_unique<CSessionCounter>();
    // The range 0x10001 to 0x100FF gives the container 255 handles.
    CK_RV rv = objects->Init(kFirstTokenObject, kLastTokenObject);
    if (rv != CKR_OK) {
        TraceLog("CToken::Init () Failed to initialize object container\n");
        return rv;
    }
    rv = counter->Init(slotId);
    if (rv != CKR_OK) {
        TraceLog("CToken::Init () Failed to initialize global counter\n");
        return rv;
    }
    m_objects = std::move(objects);
    m_sessionCounter = std::move(counter);
    m_slotId = slotId;
    // Set after both pointers are in place, so code that holds the lock and sees it true may use
    // m_objects and m_sessionCounter without a null test.
    m_initialized = true;
    return CKR_OK;
}

CK_RV CToken::InitToken(CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }

// Refreshes the limits and the live session counts in m_info itself before copying it out;
// AddSession depends on that side effect. Before Init there is no counter, and the counts keep the
// values they had. The initialised flag is added to the caller's copy only, so m_info.flags does
// not change.
CK_RV CToken::GetInfo(CK_TOKEN_INFO* info)
{
    MutexGuard guard(&m_lock);
    m_info.ulMaxSessionCount = kMaxTokenSessions;
    m_info.ulMaxRwSessionCount = kMaxTokenSessions;
    if (m_sessionCounter) {
        m_info.ulSessionCount = m_sessionCounter->Sessions();
        m_info.ulRwSessionCount = m_sessionCounter->ReadWriteSessions();
    }
    *info = m_info;
    // Every initialised token reports itself initialised; clients skip tokens
    // without the flag.
    if (m_initialized)
        info->flags |= CKF_TOKEN_INITIALIZED;
    return CKR_OK;
}

// Serves both steps of the usual PKCS #11 query: with null types it only reports the number of
// mechanisms, otherwise it fills the array as far as *count allows. With room for 2 and 5 records,
// two types are written, *count becomes 5 and the answer is CKR_BUFFER_TOO_SMALL.
CK_RV CToken::MechanismList(CK_MECHANISM_TYPE_PTR types, CK_ULONG_PTR count)
{
    if (!m_initialized) {
        TraceLog("CToken::MechanismList() Object not initialized\n");
        return CKR_GENERAL_ERROR;
    }
    // The list has one cursor: walks run under the token lock.
    MutexGuard guard(&m_lock);
    // Read before the walk, because *count is overwritten with the total at the end.
    const CK_ULONG capacity = *count;
    CK_ULONG number = 0;
    m_mechanisms.Reset();
    while (const MechanismRecord* record = m_mechanisms.Next()) {
        if (types != nullptr && number < capacity)
            types[number] = record->type;
        // Counted even when the array is full or absent, so the caller learns the size it needs.
        ++number;
    }
    *count = number;
    return types != nullptr && capacity < number ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

// Walks the whole list without stopping at the first match, which is what lets a later record of
// the same type replace an earlier one. When no record matches, *info is left untouched.
CK_RV CToken::MechanismInfo(CK_MECHANISM_INFO* info, CK_MECHANISM_TYPE type)
{
    if (!m_initialized) {
        TraceLog("CToken::MechanismInfo() Object not initialized\n");
        return CKR_GENERAL_ERROR;
    }
    MutexGuard guard(&m_lock);
    bool found = false;
    // The last record of the type wins.
    m_mechanisms.Reset();
    while (const MechanismRecord* record = m_mechanisms.Next()) {
        if (record->type == type) {
            *info = record->info;
            found = true;
        }
    }
    if (!found) {
        TraceLog("CToken::MechanismInfo() No such mechanism type\n");
        return CKR_MECHANISM_INVALID;
    }
    return CKR_OK;
}

std::unique_ptr<CEngine> CToken::NewEngine(CK_MECHANISM_TYPE, CSession*)
{
    TraceLog("CToken::NewEngine() Function not supported\n");
    return nullptr;
}

// Tests only the length against m_info, both ends included, and records no login. With limits of 2
// and 32, as CTokenFile sets them, a 1-byte PIN is refused and a 32-byte PIN passes.
CK_RV CToken::Login(CK_USER_TYPE, const CByteBuffer& pin)
{
    const CK_ULONG length = pin.Length();
    if (length < m_info.ulMinPinLen || length > m_info.ulMaxPinLen) {
        TraceLog("CToken::Login() Invalid PIN length %d (%d->%d)\n", static_cast<int>(length),
                 static_cast<int>(m_info.ulMinPinLen), static_cast<int>(m_info.ulMaxPinLen));
        return CKR_PIN_INCORRECT;
    }
    return CKR_OK;
}

CK_RV CToken::Logout()
{
    MutexGuard guard(&m_lock);
    // m_loginState and m_userNotSO keep their old values, so they mean something only while
    // m_loggedIn is true.
    m_loggedIn = false;
    // The file tokens keep the user's PIN here; it goes with the login.
    m_pin.Clear();
    return CKR_OK;
}

CK_RV CToken::InitPIN(const CByteBuffer&)
{
    TraceLog("CToken::InitPIN() Function not supported\n");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Checks the new PIN's length and stores nothing; the old PIN is not looked at. An unfit length
// answers CKR_PIN_LEN_RANGE here, where Login answers CKR_PIN_INCORRECT.
CK_RV CToken::SetPIN(const CByteBuffer&, const CByteBuffer& newPin)
{
    const CK_ULONG length = newPin.Length();
    if (length < m_info.ulMinPinLen || length > m_info.ulMaxPinLen) {
        TraceLog("CToken::SetPIN() Invalid PIN length %d (%d->%d)\n", static_cast<int>(length),
                 static_cast<int>(m_info.ulMinPinLen), static_cast<int>(m_info.ulMaxPinLen));
        return CKR_PIN_LEN_RANGE;
    }
    return CKR_OK;
}

CK_RV CToken::UnblockPIN(const CByteBuffer&, const CByteBuffer&)
{
    TraceLog("CToken::UnblockPIN() Function not supported\n");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

bool CToken::SOLoginSupported() { return false; }

// Admits a session by counting it; the handle, callback and application pointer are not used here.
// The count goes up only after each test has passed, so a refused session needs no RemoveSession.
CK_RV CToken::AddSession(CK_NOTIFY, CK_VOID_PTR, CK_SESSION_HANDLE*, CK_FLAGS flags)
{
    MutexGuard guard(&m_lock);
    if (!m_initialized) {
        TraceLog("CToken::AddSession() Object not initialized\n");
        return CKR_GENERAL_ERROR;
    }
    // The copy is thrown away: the call is made to bring the counts and limits in m_info up to
    // date for the tests below. An override of GetInfo has to keep refreshing them.
    CK_TOKEN_INFO scratch;
    GetInfo(&scratch);
    CK_RV rv = CKR_OK;
    if (flags & CKF_RW_SESSION) {
        if (m_info.flags & CKF_WRITE_PROTECTED) {
            TraceLog("CToken::AddSession() Token is write protected\n");
            rv = CKR_TOKEN_WRITE_PROTECTED;
        } else if (m_info.ulRwSessionCount >= m_info.ulMaxRwSessionCount) {
            TraceLog("CToken::AddSession() Too many read/write sessions\n");
            rv = CKR_SESSION_COUNT;
        }
    } else if (m_loggedIn && m_loginState == CKS_RW_SO_FUNCTIONS) {
        // PKCS #11 allows no read-only session while the security officer is logged in. The login
        // flag is tested along with the state because Logout leaves the state behind.
        TraceLog("CToken::AddSession() Session read/write SO functions exists\n");
        rv = CKR_SESSION_READ_WRITE_SO_EXISTS;
    }
    // The total limit holds for both kinds of session. With the limit at 65535, a count of 65534
    // still admits one more and 65535 is refused.
    if (rv == CKR_OK && m_info.ulSessionCount >= m_info.ulMaxSessionCount) {
        TraceLog("CToken::AddSession() Too many sessions\n");
        rv = CKR_SESSION_COUNT;
    }
    if (rv == CKR_OK)
        m_sessionCounter->Add((flags & CKF_RW_SESSION) != 0);
    return rv;
}

// The read/write flag tells the counter which kind of session ends, so pass the flags the session
// was added with.
CK_RV CToken::RemoveSession(CK_NOTIFY, CK_SESSION_HANDLE, CK_FLAGS flags)
{
    MutexGuard guard(&m_lock);
    if (!m_initialized) {
        TraceLog("CToken::RemoveSession() Object not initialized\n");
        return CKR_GENERAL_ERROR;
    }
    const CK_RV rv = m_sessionCounter->Remove((flags & CKF_RW_SESSION) != 0);
    if (rv != CKR_OK)
        TraceLog("CToken::RemoveSession() Remove global session failed\n");
    return rv;
}

// An uninitialised token counts as write protected, so the methods that ask here first refuse to
// change anything before Init.
bool CToken::IsWriteProtected()
{
    if (!m_initialized) {
        TraceLog("CToken::IsWriteProtected() Object not initialized\n");
        return true;
    }
    return (m_info.flags & CKF_WRITE_PROTECTED) != 0;
}

bool CToken::IsPresent()
{
    if (!m_initialized) {
        TraceLog("CToken::IsPresent() Object not initialized\n");
        return true;
    }
    return true;
}

// Answers whether a login is in force, not whether the token demands one; TokenFlagLoginRequired
// reports the demand. GetSessionState uses the answer as its logged-in state, and an uninitialised
// token answers true.
bool CToken::LoginRequired()
{
    if (!m_initialized) {
        TraceLog("CToken::LoginRequired() Object not initialized\n");
        return true;
    }
    return m_loggedIn;
}

bool CToken::TokenFlagLoginRequired() { return (m_info.flags & CKF_LOGIN_REQUIRED) != 0; }

bool CToken::ObjectsLoaded() { return m_objectsLoaded; }

CK_RV CToken::TokenSeedRandom(const CByteBuffer&)
{
    TraceLog("CToken::TokenSeedRandom() No random generator for token\n");
    return CKR_RANDOM_NO_RNG;
}

CK_RV CToken::TokenGenerateRandom(CByteBuffer&)
{
    TraceLog("CToken::TokenGenerateRandom() No random generator for token\n");
    return CKR_RANDOM_NO_RNG;
}

// Builds an object from the attributes and hands it to the container, which assigns the handle.
// Only templates with CKA_TOKEN true are taken, since session objects do not belong to the token.
CK_RV CToken::Create(CK_OBJECT_HANDLE_PTR handle, CAttributeList& attributes)
{
    if (!attributes.IsBool(CKA_TOKEN, CK_TRUE)) {
        TraceLog("CToken::Create() Not a token object\n");
        return CKR_GENERAL_ERROR;
    }
    // This also stops an uninitialised token, whose m_objects is still null.
    if (IsWriteProtected()) {
        TraceLog("CToken::Create() Token is write protected\n");
        return CKR_TOKEN_WRITE_PROTECTED;
    }
    auto object = std::make_unique<CPkcsObject>();
    CK_RV rv = object->Create(attributes);
    if (rv != CKR_OK) {
        TraceLog("CToken::Create() Init of object failed\n");
        return rv;
    }
    // The container gets a raw pointer while the unique_ptr still owns the object, so a failed Add
    // frees it on return.
    rv = m_objects->Add(object.get(), handle);
    if (rv != CKR_OK) {
        TraceLog("CToken::Create() Add of object failed\n");
        return rv;
    }
    object.release(); // the container owns it now
    return CKR_OK;
}

// Turns the raw template into an attribute list and passes it to the other overload. That call is
// virtual, so a subclass's own Create is the one that runs.
CK_RV CToken::Create(CK_OBJECT_HANDLE_PTR handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count)
{
    CAttributeList list;
    const CK_RV rv = list.SetTemplate(attributes, count);
    if (rv != CKR_OK) {
        TraceLog("CToken::Create() Failed to intialize attribute list\n");
        return rv;
    }
    return Create(handle, list);
}

// Refuses in each case, but the tests come in order so that the caller gets the most specific
// answer: not initialised, then write protected, then not supported.
CK_RV CToken::Destroy(CK_OBJECT_HANDLE)
{
    if (!m_initialized) {
        TraceLog("CToken::Destroy() Object not initialized\n");
        return CKR_GENERAL_ERROR;
    }
    if (IsWriteProtected()) {
        TraceLog("CToken::Destroy() Token is write protected\n");
        return CKR_TOKEN_WRITE_PROTECTED;
    }
    TraceLog("CToken::Destroy() Removal of token object not supported yet\n");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken::DestroyAll(CK_ULONG, CK_ULONG)
{
    if (!m_initialized) {
        TraceLog("CToken::DestroyAll() Object not initialized\n");
        return CKR_GENERAL_ERROR;
    }
    if (IsWriteProtected()) {
        TraceLog("CToken::DestroyAll() Token is write protected\n");
        return CKR_TOKEN_WRITE_PROTECTED;
    }
    TraceLog("CToken::DestroyAll() Removal of token object not supported yet\n");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Empties the container only when the token may be written. Code that must drop objects from a
// protected token has to call the container directly, as CTokenFile::m_DropObjects does.
CK_RV CToken::Clear()
{
    if (!m_initialized) {
        TraceLog("CToken::Clear() Object not initialized\n");
        return CKR_GENERAL_ERROR;
    }
    if (IsWriteProtected()) {
        TraceLog("CToken::Clear() Token is write protected\n");
        return CKR_TOKEN_WRITE_PROTECTED;
    }
    const CK_RV rv = m_objects->RemoveAll();
    if (rv != CKR_OK)
        TraceLog("CToken::Clear() Clear of object container failed\n");
    return rv;
}

bool CToken::IsObject(CK_OBJECT_HANDLE handle) { return m_objects && m_objects->IsValidHandle(handle); }

// Each non-null answer must be paired with one ReleaseObject for the same handle, on error paths
// too.
CPkcsObject* CToken::GetObject(CK_OBJECT_HANDLE handle) { return m_objects ? m_objects->Acquire(handle) : nullptr; }

void CToken::ReleaseObject(CK_OBJECT_HANDLE handle)
{
    if (m_objects)
        m_objects->Release(handle);
}

// The shared pointer is taken while the object is acquired, so the caller's prepared key stays
// alive even if the object is removed afterwards.
std::shared_ptr<CPreparedKey> CToken::PreparedKey(CK_OBJECT_HANDLE handle)
{
    MutexGuard guard(&m_lock);
    std::shared_ptr<CPreparedKey> prepared;
    if (CPkcsObject* object = GetObject(handle)) {
        prepared = object->PreparedKey();
        ReleaseObject(handle);
    }
    return prepared;
}

void CToken::SetPreparedKey(CK_OBJECT_HANDLE handle, std::shared_ptr<CPreparedKey> prepared)
{
    MutexGuard guard(&m_lock);
    if (CPkcsObject* object = GetObject(handle)) {
        object->SetPreparedKey(std::move(prepared));
        ReleaseObject(handle);
    }
}

CK_RV CToken::GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributeList& values, bool internal)
{
    MutexGuard guard(&m_lock);
    CPkcsObject* object = GetObject(handle);
    if (object == nullptr) {
        TraceLog("CToken::GetAttributeValue() Object handle invalid\n");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    const CK_RV rv = object->CopyTo(values, internal);
    // Released before the result is examined, so a failed copy does not leave the object acquired.
    ReleaseObject(handle);
    if (rv != CKR_OK)
        TraceLog("CToken::GetAttributeValue() Failed to get attributes from object\n");
    return rv;
}

CK_RV CToken::GetAttributeValue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count, bool internal)
{
    MutexGuard guard(&m_lock);
    CPkcsObject* object = GetObject(handle);
    if (object == nullptr) {
        TraceLog("CToken::GetAttributeValue() Object handle invalid\n");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    const CK_RV rv = object->GetValues(attributes, count, internal);
    ReleaseObject(handle);
    if (rv != CKR_OK)
        TraceLog("CToken::GetAttributeValue() Failed to get attributes from object\n");
    return rv;
}

CK_RV CToken::SetAttributeValue(CK_OBJECT_HANDLE, CAttributeList&) { return CKR_FUNCTION_NOT_SUPPORTED; }

// On entry *count is the room in handles, on return the number stored. Each call searches from the
// start, so with room for 2 and 5 matches it gives the first 2, and repeating the call does not
// yield the rest.
CK_RV CToken::FindObjects(CAttributeList& searchTemplate, CK_OBJECT_HANDLE_PTR handles, CK_ULONG_PTR count)
{
    MutexGuard guard(&m_lock);
    // The result is ignored: if loading fails, the search still runs over what the container
    // holds.
    if (!ObjectsLoaded())
        LoadObjects();
    CK_ULONG stored = 0;
    if (m_objects) {
        CK_ULONG cursor = 0;
        while (stored < *count) {
            // The cursor moves on with each call, so skipping a handle that cannot be acquired
            // does not stall the loop. Handle 0 marks the end.
            const CK_OBJECT_HANDLE handle = NextObject(&cursor);
            if (handle == 0)
                break;
            CPkcsObject* object = GetObject(handle);
            if (object == nullptr)
                continue;
            if (object->Matches(searchTemplate))
                handles[stored++] = handle;
            ReleaseObject(handle);
        }
    }
    *count = stored;
    return CKR_OK;
}

CK_RV CToken::LoadObjects() { return CKR_GENERAL_ERROR; }

CK_OBJECT_HANDLE CToken::NextObject(CK_ULONG_PTR cursor) { return m_objects ? m_objects->NextHandle(cursor) : 0; }

CK_ULONG CToken::GetDeviceError() { return 0; }

CK_RV CToken::AddNotify(CK_NOTIFY, CK_VOID_PTR, CK_SESSION_HANDLE, CK_NOTIFICATION) { return CKR_OK; }

// Called after Login has accepted the PIN. For most tokens it sets the flag itself; one that keeps
// its own flag must still have it set, or nothing is recorded.
bool CToken::ConfirmLogin(CK_STATE state)
{
    MutexGuard guard(&m_lock);
    if (KeepsOwnLogin() && !m_loggedIn)
        return false;
    m_loggedIn = true;
    // Any state other than CKS_RW_SO_FUNCTIONS counts as a user login, and GetSessionState later
    // picks the read/write state from this flag.
    m_userNotSO = state != CKS_RW_SO_FUNCTIONS;
    m_loginState = state;
    return true;
}

CK_STATE CToken::GetSessionState(bool readWrite)
{
    MutexGuard guard(&m_lock);
    const bool loggedIn = LoginRequired();
    if (readWrite) {
        if (!loggedIn)
            return CKS_RW_PUBLIC_SESSION;
        return m_userNotSO ? CKS_RW_USER_FUNCTIONS : CKS_RW_SO_FUNCTIONS;
    }
    // No security officer case is needed here, because AddSession refuses read-only sessions
    // during such a login.
    return loggedIn ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
}
