// CSession's object operations: creating, destroying and copying objects,
// reading and changing their attributes, and searching.
#include "pkcs11/Session.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/AttributeList.h"
#include "common/ObjectTable.h"
#include "common/PkcsObject.h"
#include "common/Trace.h"
#include "pkcs11/Slot.h"
#include "pkcs11/Token.h"

namespace {

// The SO is missing because that role exists only in read/write sessions.
bool IsReadOnlyState(CK_STATE state) { return state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS; }

// True while nobody is logged in, whether the session is read only or not.
bool IsPublicState(CK_STATE state) { return state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION; }

// The attributes C_CopyObject reads from the object it copies; false for
// object kinds that are not copied.
bool BuildCopyTemplate(CK_OBJECT_CLASS objectClass, CK_ULONG type, std::vector<CK_ATTRIBUTE_TYPE>& types)
{
    // These are read for every kind of object; the branches below append what the class and key
    // type add.
    types = {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL};
    auto add = [&](std::initializer_list<CK_ATTRIBUTE_TYPE> more) {
        types.insert(types.end(), more.begin(), more.end());
    };
    switch (objectClass) {
    case CKO_DATA:
        add({CKA_APPLICATION, CKA_VALUE});
        return true;
    case CKO_CERTIFICATE:
        add({CKA_CERTIFICATE_TYPE, CKA_SUBJECT, CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE});
        return true;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
    case CKO_SECRET_KEY:
        // The three key classes leave the switch and share the key attributes that follow, then
        // split by class.
        break;
    default:
        return false;
    }
    add({CKA_KEY_TYPE, CKA_ID, CKA_START_DATE, CKA_END_DATE, CKA_DERIVE, CKA_LOCAL, CKA_KEY_GEN_MECHANISM});
    if (objectClass == CKO_PUBLIC_KEY) {
        add({CKA_SUBJECT, CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP});
        if (type == CKK_RSA) {
            add({CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT});
            return true;
        }
        if (type == CKK_EC) {
            add({CKA_EC_PARAMS, CKA_EC_POINT});
            return true;
        }
        // A public key of another type is not copied. The list is already partly filled at this
        // point, so a caller must not use it after false.
        return false;
    }
    if (objectClass == CKO_PRIVATE_KEY) {
        // The flags for sensitivity and extraction are copied along with the usage flags, so the
        // new key starts out with the same limits and history as the old one.
        add({CKA_SUBJECT, CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_EXTRACTABLE,
             CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE});
        if (type == CKK_RSA) {
            add({CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                 CKA_EXPONENT_2, CKA_COEFFICIENT});
            return true;
        }
        if (type == CKK_EC) {
            add({CKA_EC_PARAMS, CKA_VALUE});
            return true;
        }
        return false;
    }
    add({CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP, CKA_EXTRACTABLE,
         CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE});
    // RC2 and RC4 keys vary in length, so CKA_VALUE_LEN is read with the value. DES and DES3 keys
    // have a fixed length and need the value alone.
    if (type == CKK_RC2 || type == CKK_RC4) {
        add({CKA_VALUE, CKA_VALUE_LEN});
        return true;
    }
    if (type == CKK_DES || type == CKK_DES3) {
        add({CKA_VALUE});
        return true;
    }
    return false;
}

// Inside the library CK_ULONG attribute values are 32-bit words.
using ListULong = std::uint32_t;

} // namespace

// Entry for templates that come from the application. It checks them and sets the key history
// flags, then leaves state rules and storage to the overload that takes a list.
CK_RV CSession::Create(CK_OBJECT_HANDLE_PTR handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count)
{
    MutexGuard guard(&m_lock);
    CAttributeList list;
    CK_RV rv = list.SetTemplate(attributes, count);
    if (rv != CKR_OK) {
        TraceLog("CSession::Create() Init of attribute list failed\n");
        return rv;
    }
    // Checked before the two flags below are set, so the check sees only what the application
    // supplied.
    if (!list.IsCreateTemplateValid()) {
        TraceLog("CSession::Create() Illegal attributes specified\n");
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    // A key the application hands in has been known outside the token: it
    // has not always been sensitive and has not always been unextractable.
    if (list.IsULong(CKA_CLASS, CKO_PRIVATE_KEY) || list.IsULong(CKA_CLASS, CKO_SECRET_KEY)) {
        rv = list.SetBool(CKA_ALWAYS_SENSITIVE, CK_FALSE);
        if (rv == CKR_OK)
            rv = list.SetBool(CKA_NEVER_EXTRACTABLE, CK_FALSE);
        if (rv != CKR_OK)
            return rv;
    }
    return Create(handle, list);
}

CK_RV CSession::m_CheckMayCreate(CAttributeList& attributes)
{
    MutexGuard guard(&m_lock);
    CToken* token = Token();
    if (token == nullptr)
        return CKR_SESSION_CLOSED;
    const bool tokenObject = attributes.IsBool(CKA_TOKEN, CK_TRUE);
    const bool privateObject = attributes.IsBool(CKA_PRIVATE, CK_TRUE);
    // A public session object needs neither a login nor a read/write session, so the state is not
    // asked.
    if (!tokenObject && !privateObject)
        return CKR_OK;
    const CK_STATE state = RefreshState();
    // The read-only test comes before the login test: a private token object in a read-only
    // session without a login gives CKR_SESSION_READ_ONLY, not CKR_USER_NOT_LOGGED_IN.
    if (IsReadOnlyState(state) && tokenObject) {
        TraceLog("CSession::Create() The session is read only\n");
        return CKR_SESSION_READ_ONLY;
    }
    // A token that wants a login takes no object, public or private, without one.
    if (IsPublicState(state) && (privateObject || token->TokenFlagLoginRequired())) {
        TraceLog("CSession::Create() User not logged in\n");
        return CKR_USER_NOT_LOGGED_IN;
    }
    return CKR_OK;
}

// Stores an object from a list that is already built, as Copy does. It leaves the key history
// flags as they are in the list, so templates from the application have to come through the other
// overload.
CK_RV CSession::Create(CK_OBJECT_HANDLE_PTR handle, CAttributeList& attributes)
{
    MutexGuard guard(&m_lock);
    // Checked first, so a template without a class fails the same way whatever the token or login
    // state.
    if (!attributes.Contains(CKA_CLASS)) {
        TraceLog("CSession::Create() CKA_CLASS not specified\n");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    CToken* token = Token();
    if (token == nullptr) {
        TraceLog("CSession::Create() Token not present\n");
        return CKR_SESSION_CLOSED;
    }
    const bool tokenObject = attributes.IsBool(CKA_TOKEN, CK_TRUE);
    const bool privateObject = attributes.IsBool(CKA_PRIVATE, CK_TRUE);
    if (tokenObject || privateObject) {
        const CK_STATE state = RefreshState();
        if (IsReadOnlyState(state) && tokenObject) {
            TraceLog("CSession::Create() The session is read only\n");
            return CKR_SESSION_READ_ONLY;
        }
        if (IsPublicState(state) && privateObject) {
            TraceLog("CSession::Create() User not logged in\n");
            return CKR_USER_NOT_LOGGED_IN;
        }
        // Token objects end here. The token stores them and sets the handle, and they are not
        // entered in m_ownObjects, so they outlive the session.
        if (tokenObject) {
            const CK_RV rv = token->Create(handle, attributes);
            if (rv != CKR_OK)
                TraceLog("CSession::Create() Create token object failed\n");
            return rv;
        }
    }
    // The unique_ptr owns the object until the table has accepted it, so both error returns below
    // free it.
    auto object = std::make_unique<CPkcsObject>();
    CK_RV rv = object->Create(attributes);
    if (rv != CKR_OK) {
        TraceLog("CSession::Create() Create session object failed\n");
        return rv;
    }
    rv = m_sessionObjects->Add(object.get(), handle);
    if (rv != CKR_OK) {
        TraceLog("CSession::Create() Add session object failed\n");
        return rv;
    }
    object.release(); // the table owns it now
    // Recorded so that Remove accepts the handle and the destructor can clear the object away.
    m_ownObjects.push_back(*handle);
    return CKR_OK;
}

// Destroys one object. Its own CKA_TOKEN and CKA_PRIVATE values decide which rules apply and
// whether the token or the session table holds it.
CK_RV CSession::Remove(CK_OBJECT_HANDLE handle)
{
    MutexGuard guard(&m_lock);
    CToken* token = Token();
    if (token == nullptr) {
        TraceLog("CSession::Remove() Token not present\n");
        return CKR_SESSION_CLOSED;
    }
    CK_BBOOL isToken = CK_FALSE, isPrivate = CK_FALSE;
    // Each buffer is one byte, the size of a CK_BBOOL. Both start as CK_FALSE.
    CK_ATTRIBUTE read[] = {{CKA_TOKEN, &isToken, 1}, {CKA_PRIVATE, &isPrivate, 1}};
    CK_RV rv = GetAttributeValue(handle, read, 2, false);
    if (rv != CKR_OK) {
        TraceLog("CSession::RemoveObject() GetAttributeValue CKA_TOKEN and CKA_PRIVATE failed\n");
        return rv;
    }
    if (isToken || isPrivate) {
        const CK_STATE state = RefreshState();
        // Here the login test comes first, the reverse of Create: a private token object in a
        // read-only session without a login gives CKR_USER_NOT_LOGGED_IN.
        if (IsPublicState(state) && isPrivate) {
            TraceLog("CSession::Remove() User not logged in\n");
            return CKR_USER_NOT_LOGGED_IN;
        }
        if (isToken) {
            if (IsReadOnlyState(state)) {
                TraceLog("CSession::Remove() Session is read-only\n");
                return CKR_SESSION_READ_ONLY;
            }
            rv = token->Destroy(handle);
            if (rv != CKR_OK)
                TraceLog("CSession::Remove() Failed to remove from token\n");
            return rv;
        }
    }
    // A session object can be destroyed only through the session that created it. A handle from
    // another session is not in this list and is reported as invalid, even though its attributes
    // could be read above.
    auto own = std::find(m_ownObjects.begin(), m_ownObjects.end(), handle);
    if (own == m_ownObjects.end()) {
        TraceLog("CSession::Remove() Object handle not found\n");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    m_ownObjects.erase(own);
    m_sessionObjects->Remove(handle);
    return CKR_OK;
}

// Removes the table's objects whose boolean attribute has the given value. It works on the whole
// table and not just on m_ownObjects; Logout uses it with CKA_PRIVATE and CK_TRUE.
CK_RV CSession::RemoveAll(CK_ATTRIBUTE_TYPE type, CK_BBOOL value)
{
    MutexGuard guard(&m_lock);
    const CK_RV rv = m_sessionObjects->RemoveByBool(type, value);
    if (rv != CKR_OK)
        TraceLog("CSession::RemoveAll() Failed to remove all\n");
    return rv;
}

// Copies an object by reading its attributes, laying the caller's changes over them and creating a
// new object from the result. The attributes are read twice, first for their lengths and then for
// their values. m_lock is held throughout, so this session cannot change the object between the
// two reads.
CK_RV CSession::Copy(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR changes, CK_ULONG count, CK_OBJECT_HANDLE_PTR newHandle)
{
    MutexGuard guard(&m_lock);
    // Both are 32-bit because the library's attribute values are; a CK_ULONG can be 64 bits wide
    // and would not match the stored length.
    ListULong objectClass = 0, type = 0;
    CK_ATTRIBUTE classRead{CKA_CLASS, &objectClass, sizeof(objectClass)};
    CK_RV rv = GetAttributeValue(handle, &classRead, 1, false);
    // The range covers certificates and the three key classes, 1 to 4 in PKCS#11. A data object
    // has class 0 and no type attribute, so asking for one would fail; its type stays 0 and
    // BuildCopyTemplate ignores it.
    if (rv == CKR_OK && objectClass >= CKO_CERTIFICATE && objectClass <= CKO_SECRET_KEY) {
        CK_ATTRIBUTE typeRead{objectClass == CKO_CERTIFICATE ? CKA_CERTIFICATE_TYPE : CKA_KEY_TYPE, &type,
                              sizeof(type)};
        rv = GetAttributeValue(handle, &typeRead, 1, false);
    }
    if (rv != CKR_OK) {
        TraceLog("CSession::Copy() Failed to get common attribute values\n");
        return rv;
    }
    std::vector<CK_ATTRIBUTE_TYPE> types;
    if (!BuildCopyTemplate(objectClass, type, types)) {
        TraceLog("CSession::Copy() Failed to get search template\n");
        return CKR_GENERAL_ERROR;
    }
    std::vector<CK_ATTRIBUTE> values;
    // A null pointer with length 0 asks for the length only.
    for (CK_ATTRIBUTE_TYPE t : types)
        values.push_back({t, nullptr, 0});
    rv = GetAttributeValue(handle, values.data(), static_cast<CK_ULONG>(values.size()), true);
    // Some of the listed attributes may be absent from this object. That is no error for a copy:
    // those entries are dropped and the rest go on. A key without CKA_START_DATE, for example,
    // gives a copy without it.
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) {
        std::erase_if(values, [](const CK_ATTRIBUTE& a) {
            // An absent attribute has the length "all bits set". The second test compares the low
            // 32 bits, so 0xFFFFFFFF is recognised even where CK_ULONG has 64 bits and the
            // full-width constant differs from it.
            return a.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
                   static_cast<std::uint32_t>(a.ulValueLen) == 0xFFFFFFFFu;
        });
        rv = CKR_OK;
    }
    if (rv != CKR_OK) {
        TraceLog("CSession::Copy() Failed to get object attribute length values\n");
        return rv;
    }
    // Value buffers that hold key material: wiped when released.
    std::vector<CByteBuffer> buffers(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // An empty attribute keeps its null pointer and stays in the list, so the copy has it too.
        if (values[i].ulValueLen == 0)
            continue;
        buffers[i].SetLength(static_cast<std::uint32_t>(values[i].ulValueLen));
        // The entries point into the buffers, so the vector must not be resized and has to live
        // until newList has been built from them.
        values[i].pValue = buffers[i].Data();
    }
    rv = GetAttributeValue(handle, values.data(), static_cast<CK_ULONG>(values.size()), true);
    if (rv != CKR_OK) {
        TraceLog("CSession::Copy() Failed to get object attribute length values\n");
        return rv;
    }
    CAttributeList newList, changeList;
    // Built as an internal template, since the values come from the library's own read. The
    // caller's changes below go through the default check for applications.
    rv = newList.SetTemplate(values.data(), static_cast<CK_ULONG>(values.size()), TemplateSource::Internal);
    if (rv != CKR_OK) {
        TraceLog("CSession::Copy() Failed to init new attribute list\n");
        return rv;
    }
    rv = changeList.SetTemplate(changes, count);
    if (rv != CKR_OK) {
        TraceLog("CSession::Copy() Failed to init modify attribute list\n");
        return rv;
    }
    // Tested before Update, while newList still holds the original values the changes are judged
    // against.
    if (!newList.IsCopyTemplateValid(changeList)) {
        TraceLog("CSession::Copy() All specified attributes may not be changed\n");
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    rv = newList.Update(changeList, true);
    if (rv != CKR_OK) {
        TraceLog("CSession::Copy() Failed to change attribute list\n");
        return rv;
    }
    // The changed list passes the normal rules for new objects. Copying a session object with
    // CKA_TOKEN set to true therefore needs a read/write session, and a private copy needs a
    // login.
    rv = Create(newHandle, newList);
    // The caller gave only changes and no full template, so an incomplete one is reported as a
    // failure of the function.
    if (rv == CKR_TEMPLATE_INCOMPLETE)
        rv = CKR_FUNCTION_FAILED;
    if (rv != CKR_OK)
        TraceLog("CSession::Copy() Failed to create new object\n");
    return rv;
}

// For a session object the shared pointer is taken before the object is released, so the prepared
// key stays valid for the caller even if the object is removed afterwards. Token handles go
// straight to the token.
std::shared_ptr<CPreparedKey> CSession::PreparedKey(CK_OBJECT_HANDLE handle)
{
    MutexGuard guard(&m_lock);
    if (handle < kFirstTokenHandle) {
        CPkcsObject* object = GetObject(handle);
        if (object == nullptr)
            return nullptr;
        std::shared_ptr<CPreparedKey> prepared = object->PreparedKey();
        ReleaseObject(handle);
        return prepared;
    }
    CToken* token = Token();
    return token ? token->PreparedKey(handle) : nullptr;
}

// Nothing is reported when the object cannot be reached or there is no token; the prepared key is
// then simply not kept.
void CSession::SetPreparedKey(CK_OBJECT_HANDLE handle, std::shared_ptr<CPreparedKey> prepared)
{
    MutexGuard guard(&m_lock);
    if (handle < kFirstTokenHandle) {
        if (CPkcsObject* object = GetObject(handle)) {
            object->SetPreparedKey(std::move(prepared));
            ReleaseObject(handle);
        }
        return;
    }
    if (CToken* token = Token())
        token->SetPreparedKey(handle, std::move(prepared));
}

// Reads attributes into the caller's array in three steps: a list is made from the array, Change
// fills it from the object, and GetValues writes values and lengths back. Calling it with null
// pointers gives the lengths, as Copy does.
CK_RV CSession::GetAttributeValue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count, bool internal)
{
    MutexGuard guard(&m_lock);
    CAttributeList list;
    // The library's own reads may name its vendor attributes; applications may not.
    CK_RV rv = list.SetTemplate(attributes, count, internal ? TemplateSource::Internal : TemplateSource::Application);
    // In a read the array describes buffers to fill, so complaints about their present contents or
    // about how they fit together do not stop it.
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_VALUE_INVALID && rv != CKR_TEMPLATE_INCONSISTENT) {
        TraceLog("CSession::GetAttributeValue() Failed to init attribute list\n");
        return rv;
    }
    rv = Change(handle, list, internal);
    // These results concern single attributes. The read goes on so that the others are still
    // delivered, and GetValues gives the final result. If one of two attributes is sensitive, the
    // other one can still reach the caller.
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID &&
        rv != CKR_BUFFER_TOO_SMALL) {
        TraceLog("CSession::GetAttributeValue() Failed to get the attributes\n");
        return rv;
    }
    rv = list.GetValues(attributes, count, internal);
    if (rv != CKR_OK) {
        TraceLog("CSession::GetAttributeValue() Failed to get all attributes\n");
        return rv;
    }
    return CKR_OK;
}

// Fills the list with the object's values; the object itself is not altered. The list names the
// attributes wanted and receives the results.
CK_RV CSession::Change(CK_OBJECT_HANDLE handle, CAttributeList& values, bool internal)
{
    MutexGuard guard(&m_lock);
    if (handle < kFirstTokenHandle) {
        CPkcsObject* object = GetObject(handle);
        if (object == nullptr) {
            TraceLog("CSession::GetAttributeValue() Object handle invalid\n");
            return CKR_OBJECT_HANDLE_INVALID;
        }
        const CK_RV rv = object->CopyTo(values, internal);
        // Released before the result is looked at, so a failed read does not leave the object in
        // use.
        ReleaseObject(handle);
        if (rv != CKR_OK)
            TraceLog("CSession::GetAttributeValue() Failed to get all attributes\n");
        return rv;
    }
    CToken* token = Token();
    if (token == nullptr) {
        TraceLog("CSession::Change() Token not present\n");
        return CKR_SESSION_CLOSED;
    }
    const CK_RV rv = token->GetAttributeValue(handle, values, internal);
    if (rv != CKR_OK)
        TraceLog("CSession::GetAttributeValue() Failed to get attribute values\n");
    return rv;
}

// Turns the application's array into a list and hands it to the overload below, which holds the
// access rules.
CK_RV CSession::SetAttributeValue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count)
{
    MutexGuard guard(&m_lock);
    CAttributeList changes;
    const CK_RV rv = changes.SetTemplate(attributes, count);
    if (rv != CKR_OK) {
        TraceLog("CSession::SetAttributeValue() Init change list failed\n");
        return rv;
    }
    return SetAttributeValue(handle, changes);
}

// Changes attributes of an existing object. For a session object CKA_MODIFIABLE is tested here and
// a read-only session may make the change; for a token object the session must be read/write and
// the token does the rest.
CK_RV CSession::SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributeList& changes)
{
    MutexGuard guard(&m_lock);
    if (handle < kFirstTokenHandle) {
        CPkcsObject* object = GetObject(handle);
        if (object == nullptr) {
            TraceLog("CSession::SetAttributeValue() Object handle invalid\n");
            return CKR_OBJECT_HANDLE_INVALID;
        }
        if (object->IsBool(CKA_MODIFIABLE, CK_FALSE)) {
            // The object is in use since GetObject, so this early return has to release it as
            // well.
            ReleaseObject(handle);
            TraceLog("CSession::SetAttributeValue() Object not modifiable\n");
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        const CK_RV rv = object->SetAttributeValues(changes);
        ReleaseObject(handle);
        if (rv != CKR_OK)
            TraceLog("CSession::SetAttributeValue() Failed to change attributes\n");
        return rv;
    }
    // The flag from Init is enough here, because a login or logout never turns a read-only session
    // into a read/write one.
    if (!(m_info.flags & CKF_RW_SESSION)) {
        TraceLog("CSession::SetAttributeValue() Session read only\n");
        return CKR_SESSION_READ_ONLY;
    }
    CToken* token = Token();
    if (token == nullptr) {
        TraceLog("CSession::SetAttributeValue() Token not present\n");
        return CKR_SESSION_CLOSED;
    }
    const CK_RV rv = token->SetAttributeValue(handle, changes);
    if (rv != CKR_OK)
        TraceLog("CSession::SetAttributeValue() Failed to change token object\n");
    return rv;
}

// Starts a search from the application's template. A non-null m_searchTemplate marks a search as
// active, so a second one is refused until FindFinal.
CK_RV CSession::FindInit(CK_ATTRIBUTE_PTR attributes, CK_ULONG count)
{
    MutexGuard guard(&m_lock);
    if (m_searchTemplate) {
        TraceLog("CSession::FindInit() Can only have one active search operation\n");
        return CKR_OPERATION_ACTIVE;
    }
    auto list = std::make_unique<CAttributeList>();
    const CK_RV rv = list->SetTemplate(attributes, count);
    if (rv != CKR_OK) {
        TraceLog("CSession::FindInit() Failed to init search template\n");
        return rv;
    }
    // Stored only once the template is valid, so a failed start leaves no search active. The
    // cursor and the list of returned handles still belong to the previous search and are reset
    // here.
    m_searchTemplate = std::move(list);
    m_searchCursor = 0;
    m_returned.clear();
    return CKR_OK;
}

// Starts a search from a list the caller keeps. The session makes its own copy, so the caller may
// change or destroy the list while the search runs.
CK_RV CSession::FindInit(CAttributeList& searchTemplate)
{
    MutexGuard guard(&m_lock);
    if (m_searchTemplate) {
        TraceLog("CSession::FindInit() Can only have one active search operation\n");
        return CKR_OPERATION_ACTIVE;
    }
    auto list = std::make_unique<CAttributeList>();
    CK_RV rv = list->Allocate(17);
    if (rv != CKR_OK) {
        TraceLog("CSession::FindInit() Failed to init search template\n");
        return rv;
    }
    // A copy through the list's flat form.
    CK_ULONG length = 0;
    // Export with a null buffer only reports the length. CKR_BUFFER_TOO_SMALL is an expected
    // answer to that question, so it is let through like CKR_OK.
    rv = searchTemplate.Export(nullptr, &length, true);
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) {
        TraceLog("CSession::FindInit() Failed export template\n");
        return rv;
    }
    std::vector<unsigned char> block(length);
    rv = searchTemplate.Export(block.data(), &length, true);
    if (rv == CKR_OK)
        rv = list->Import(block.data(), length, true);
    if (rv != CKR_OK) {
        TraceLog("CSession::FindInit() Failed export template\n");
        return rv;
    }
    m_searchTemplate = std::move(list);
    m_searchCursor = 0;
    m_returned.clear();
    return CKR_OK;
}

// A linear search, which stays cheap because Find keeps the list within kMaxSearchHandles.
bool CSession::IsReturned(CK_OBJECT_HANDLE handle) const
{
    return std::find(m_returned.begin(), m_returned.end(), handle) != m_returned.end();
}

// Moves m_searchCursor on, so each call continues where the last one stopped, across calls of Find
// too. 0 means the table has no further object.
CK_OBJECT_HANDLE CSession::NextSessionObject() { return m_sessionObjects->NextHandle(&m_searchCursor); }

// Tests one session object against the search and records its handle if it is a new match. Needs
// an active search, which Find has checked, and the lock Find holds.
bool CSession::m_MatchObject(CK_OBJECT_HANDLE handle)
{
    CPkcsObject* object = GetObject(handle);
    // The handle came from the table, but GetObject may still refuse the object, for example a
    // private one. It is then passed over without an error.
    if (object == nullptr)
        return false;
    bool match = false;
    if (object->Matches(*m_searchTemplate) && !IsReturned(handle)) {
        m_returned.push_back(handle);
        if (m_returned.size() >= kMaxSearchHandles) {
            m_returned.pop_back();
            TraceLog("CSession::m_MatchObject() Reached maximum handles count\n");
        } else {
            match = true;
        }
    }
    ReleaseObject(handle);
    return match;
}

// Returns the next matches, at most maximum of them, token objects before session objects.
// m_returned remembers what earlier calls delivered, so a search can be read in portions without
// repeats. A count of 0 with a maximum above 0 tells the application that the search is finished.
CK_RV CSession::Find(CK_OBJECT_HANDLE_PTR handles, CK_ULONG_PTR count, CK_ULONG maximum)
{
    MutexGuard guard(&m_lock);
    CToken* token = Token();
    if (token == nullptr) {
        TraceLog("CSession::Find() Token not present\n");
        return CKR_SESSION_CLOSED;
    }
    if (!m_searchTemplate) {
        TraceLog("CSession::Find() C_FindObjectsInit has not been called\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    *count = 0;
    if (maximum == 0)
        return CKR_OK;
    // The token's search takes no cursor, so handles already delivered can come back. Asking for
    // that many more leaves room for new ones: with 5 returned and a maximum of 10, 15 are
    // requested. With 195 returned the sum of 205 is cut to 200.
    CK_ULONG tokenCount = std::min<CK_ULONG>(static_cast<CK_ULONG>(m_returned.size()) + maximum, kMaxSearchHandles);
    m_tokenResults.assign(tokenCount, 0);
    // tokenCount goes in as the room in m_tokenResults and comes back as the number found.
    const CK_RV rv = token->FindObjects(*m_searchTemplate, m_tokenResults.data(), &tokenCount);
    if (rv != CKR_OK) {
        TraceLog("CSession::Find() Token find failed\n");
        return rv;
    }
    // The loop is bounded by the buffer as well as by the count, so a count larger than the room
    // given cannot lead past its end.
    for (CK_ULONG i = 0; i < tokenCount && i < m_tokenResults.size(); ++i) {
        const CK_OBJECT_HANDLE handle = m_tokenResults[i];
        if (IsReturned(handle) || m_returned.size() >= kMaxSearchHandles)
            continue;
        handles[(*count)++] = handle;
        m_returned.push_back(handle);
        // The caller's array is full. The session cursor has not moved, so no session object is
        // skipped; a later call gets to them once the token has nothing new.
        if (*count == maximum)
            return CKR_OK;
    }
    // Fills the remaining places with session objects. One that does not match takes no place, so
    // the loop runs until the array is full or the table ends.
    while (*count < maximum) {
        const CK_OBJECT_HANDLE handle = NextSessionObject();
        if (handle == 0)
            break;
        if (m_MatchObject(handle))
            handles[(*count)++] = handle;
    }
    return CKR_OK;
}

// Ends the search by dropping the template, which lets FindInit start another. The cursor and
// returned handles are left alone, since FindInit resets them.
CK_RV CSession::FindFinal()
{
    MutexGuard guard(&m_lock);
    if (!m_searchTemplate) {
        TraceLog("CSession::FindFinal() No active search operation\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    m_searchTemplate.reset();
    return CKR_OK;
}
