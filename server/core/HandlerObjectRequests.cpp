// The request handler's object requests: creating an object on the card,
// destroying one, reading and changing attributes, and finding objects.
//
// The data areas come from any local process: every length and count is
// checked against its field before a byte is read, templates are imported by
// the bounded AttributeBlock import, and each request names a session that
// must be open and belong to the calling connection and application slot.  An object is visible to
// a request when its access mask meets the request's (the application slot's
// bit, or 0x80 for the security officer) and, for a private object, the
// session is logged in.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/AttributeList.h"
#include "common/PkcsObject.h"
#include "common/Trace.h"
#include "platform/SecureMemory.h"
#include "server/cards/Card.h"
#include "server/core/HandlerSC.h"
#include "server/core/TemplateBytes.h"
#include "server/profiles/Profile.h"

namespace {

// Template fields of the requests: one room for every template.
constexpr std::uint32_t kTemplateRoom = ipc::kTemplateRoom;
// FN_CREATEOBJECT: +0 session, +4 template length, +8 template, +4104 new handle.
constexpr std::size_t kCreateLength = ipc::CreateObject::kLength;
constexpr std::size_t kCreateTemplate = ipc::CreateObject::kTemplate;
constexpr std::size_t kCreateHandle = ipc::CreateObject::kObject;
// FN_DESTROYOBJECT: +0 session, +4 object.
// FN_GETATTRIBUTEVALUE / FN_SETATTRIBUTEVALUE: +0 session, +4 object,
// +8 template length, +12 template.
constexpr std::size_t kAttributeLength = ipc::Attributes::kLength;
constexpr std::size_t kAttributeTemplate = ipc::Attributes::kTemplate;
// FN_FINDOBJECTS: +0 session, +4 wanted / found, +8 handles, +72 template
// length, +76 template.  The handles may run on over the template's field,
// which is read before they are written: at most as many as fit the area.
constexpr std::size_t kFindCount = ipc::FindObjects::kCount;
constexpr std::size_t kFindHandles = ipc::FindObjects::kHandles;
constexpr std::size_t kFindLength = ipc::FindObjects::kLength;
constexpr std::size_t kFindTemplate = ipc::FindObjects::kTemplate;
constexpr std::uint32_t kMaxFoundHandles = ipc::FindObjects::kMaxHandles;

// Rooms in which the requests read an object's card location and identifier
// (besides kCardPathRoom).
constexpr std::uint32_t kDestroyPathRoom = 32;
constexpr std::uint32_t kIdRoom = 32;
// A renamed CKA_ID is carried over to at most this many objects of the old one.
constexpr CK_ULONG kMaxRenamed = 16;
// The bytes an attribute read fetches again for an object that asks for it.
constexpr std::uint32_t kRereadLength = 4;

// The same value serves as access mask and as PIN index for an officer's session, because
// m_RequestAccess copies the mask into the index.
constexpr std::uint8_t kOfficer = 0x80;

using namespace template_bytes;

// The record of an object the profile has just made, for its builder: where
// the card keeps it, and the template's identifier (CKA_APPLICATION for data
// objects) and label.
ProfileObjectRecord MadeRecord(std::span<std::uint8_t> path, std::uint32_t offset, Value& id, Value& label)
{
    // The record takes the addresses of the caller's path, identifier and label buffers, so those
    // must stay alive until the Load call that receives the record has returned. Length and flags
    // are left for the caller, which sets them where its object class needs them.
    ProfileObjectRecord record;
    record.path = path.data();
    record.pathLength = static_cast<std::uint32_t>(path.size());
    // For keys the callers pass the key reference here, for data objects and certificates the
    // offset inside the card file.
    record.offset = offset;
    record.id = id.Data();
    record.idLength = id.Length();
    record.label = label.Data();
    record.labelLength = label.Length();
    return record;
}

// A template at `offset` whose length word is at `lengthOffset`, imported with
// bounds; CKR_ARGUMENTS_BAD for a length beyond the field.
CK_RV ImportTemplate(const CDataArea& data, std::size_t lengthOffset, std::size_t offset, bool withValues,
                     CAttributeList& templ)
{
    // The flag tells a refused length apart from an empty template: an empty span with ok set goes
    // on to the import as zero bytes.
    bool ok = false;
    std::span<const std::uint8_t> bytes = data.GetCounted(lengthOffset, offset, kTemplateRoom, ok);
    if (!ok) {
        TraceLog("CHandlerSC: template length beyond its field\n");
        return CKR_ARGUMENTS_BAD;
    }
    // The import reads 32-bit words: it gets its own copy of the block.
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    // The import's result is kept until the copy has been wiped, so a rejected template leaves no
    // key or data value behind in this buffer either.
    CK_RV rv = templ.Import(copy.data(), static_cast<CK_ULONG>(copy.size()), withValues);
    platform::SecureFill(copy.data(), copy.size());
    return rv;
}

// The object a request names at +4, acquired, when the request's session may
// see it; null (nothing held) when the handle names no object or one outside
// the session's access mask or login.
CPkcsObject* AcquireVisible(CObjectTable& objects, const CDataArea& data, std::uint8_t mask, std::uint8_t loggedIn,
                            std::uint32_t& handle)
{
    // The handle is zeroed first, so the lookup has a defined value even if the word cannot be
    // read. On a null return the reference is already given back; on any other return the caller
    // owes one Release for this handle on every path out.
    handle = 0;
    data.GetWord(4, handle);
    CPkcsObject* object = objects.Acquire(handle);
    if (object && !object->CheckAccess(mask, loggedIn)) {
        objects.Release(handle);
        return nullptr;
    }
    return object;
}

} // namespace

// Who a request acts for: its access mask, whether the session is logged in,
// and the PIN index and cached PIN that card changes are made with.
struct CHandlerSC::RequestAccess {
    // The defaults describe a request with no rights: no mask bit, no login and no PIN. The PIN is
    // held as a bare pointer to what the session table returns, so this structure does not own it
    // and must not free or wipe it.
    std::uint8_t mask = 0;
    std::uint8_t loggedIn = 0;
    std::uint8_t pinIndex = 0;
    const std::uint8_t* pin = nullptr;
    std::uint32_t pinLength = 0;
};

// Fills the access data that each request passes on to the object table and the profile. A user
// logged in through slot bit 0x02 gets mask 0x02, PIN index 0x02 and loggedIn 1; an officer's
// session gets 0x80 for both whatever its slot bit is. When the session is refused, the structure
// keeps its defaults and the caller must stop.
CK_RV CHandlerSC::m_RequestAccess(std::uint8_t slotBit, const CDataArea& data, RequestAccess& access)
{
    std::uint32_t session = 0;
    data.GetWord(0, session);
    if (m_CallerSession(slotBit, session) != CKR_OK)
        return CKR_SESSION_HANDLE_INVALID;
    // The officer's login is asked for first because it replaces the slot bit in the mask; a user
    // login leaves the slot bit in place.
    const bool officer = m_sessions.IsLoggedIn(session, CSessionTable::kSecurityOfficer);
    access.mask = officer ? kOfficer : slotBit;
    access.pinIndex = access.mask;
    // The conditional operator binds more loosely than the or, so this reads as (officer or user)
    // ? 1 : 0.
    access.loggedIn = officer || m_sessions.IsLoggedIn(session, CSessionTable::kUser) ? 1 : 0;
    // Only a logged-in session hands a cached PIN on to the card.
    access.pin = access.loggedIn ? m_sessions.GetCachedPinData(access.pinIndex) : nullptr;
    // The length follows the pointer: without a cached PIN it is 0, so the pair never names bytes
    // that are not there.
    access.pinLength = access.pin ? m_sessions.GetCachedPinLength(access.pinIndex) : 0;
    return CKR_OK;
}

// Runs the checks common to all classes, then leaves the card work to the Create method for the
// template's class. Each of those makes the object through the profile first and registers it in
// the object table afterwards, so a failed card write adds no object.
CK_RV CHandlerSC::CreateObject(std::uint8_t slotBit, CDataArea& data)
{
    CK_RV rv = m_IdentifyWhenNeeded();
    if (rv != CKR_OK)
        return rv;
    RequestAccess access;
    rv = m_RequestAccess(slotBit, data, access);
    if (rv != CKR_OK)
        return rv;
    // The existing objects are loaded before the new one is added, and a failure ends the request
    // here, before the card is changed. FindObjects, by contrast, carries on after a failed load.
    rv = LoadObjects(access.pinIndex, access.pin, access.pinLength, false);
    if (rv != CKR_OK)
        return rv;
    CAttributeList templ;
    rv = ImportTemplate(data, kCreateLength, kCreateTemplate, true, templ);
    if (rv != CKR_OK)
        return rv;

    CK_ULONG objectClass = 0;
    if (templ.GetULong(CKA_CLASS, &objectClass) != CKR_OK)
        return CKR_TEMPLATE_INCOMPLETE;
    // The handle starts out invalid, so that value is what the caller receives if the creation
    // succeeds but the loading step assigns no handle.
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    switch (objectClass) {
    case CKO_DATA:
        rv = CreateData(access.pinIndex, access.pin, access.pinLength, templ, &handle);
        break;
    case CKO_CERTIFICATE:
        rv = CreateCertificate(access.pinIndex, access.pin, access.pinLength, templ, &handle);
        break;
    case CKO_PUBLIC_KEY:
        rv = CreatePublicKey(access.pinIndex, access.pin, access.pinLength, templ, &handle);
        break;
    case CKO_PRIVATE_KEY:
        rv = CreatePrivateKey(access.pinIndex, access.pin, access.pinLength, templ, &handle);
        break;
    case CKO_SECRET_KEY:
        rv = CreateSecretKey(access.pinIndex, access.pin, access.pinLength, templ, &handle);
        break;
    default:
        return CKR_FUNCTION_FAILED;
    }
    if (rv == CKR_OK)
        data.PutWord(kCreateHandle, static_cast<std::uint32_t>(handle));
    return rv;
}

// Creates a data object from CKA_VALUE, with CKA_APPLICATION standing in for the identifier that
// the other classes take from CKA_ID. A missing value and an empty one give different errors:
// CKR_TEMPLATE_INCOMPLETE for the first, CKR_ATTRIBUTE_VALUE_INVALID for the second.
CK_RV CHandlerSC::CreateData(std::uint8_t pinIndex, const std::uint8_t* pin, std::uint32_t pinLength,
                             CAttributeList& templ, CK_OBJECT_HANDLE* handle)
{
    Value value = Get(templ, CKA_VALUE);
    if (!value.present)
        return CKR_TEMPLATE_INCOMPLETE;
    if (value.Length() == 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    Value application = Get(templ, CKA_APPLICATION);
    Value label = Get(templ, CKA_LABEL);
    const std::uint8_t objectByte = ObjectByte(templ);
    std::array<std::uint8_t, kCardPathRoom> path{};
    // The length goes in as the room in the path buffer and comes back as the length of the path
    // the profile chose.
    std::uint32_t pathLength = kCardPathRoom, offset = 0;
    CK_RV rv = m_profile->CreateDataObject(application.Data(), application.Length(), label.Data(), label.Length(),
                                           value.Data(), value.Length(), objectByte, pinIndex, pin, pinLength,
                                           path.data(), &pathLength, &offset);
    if (rv != CKR_OK)
        return rv;
    // The returned length is cut to the buffer's size before a span is built from it, so a larger
    // figure cannot make the record reach past the array. The other Create methods do the same.
    pathLength = std::min<std::uint32_t>(pathLength, kCardPathRoom);
    ProfileObjectRecord made = MadeRecord({path.data(), pathLength}, offset, application, label);
    made.length = value.Length();
    // Data objects have no protection byte, hence the 0; the object byte and PIN index go into the
    // same flags word that keys use.
    made.flags = FlagsWord(0, objectByte, pinIndex);
    LoadData(made, PinUse::Of(pinIndex, pin, pinLength), handle);
    return CKR_OK;
}

// Creates an X.509 certificate and then looks up its handle by class, card path and offset. Unlike
// the other Create methods it empties the object table on success, so no object pointer or handle
// obtained earlier may be used after it.
CK_RV CHandlerSC::CreateCertificate(std::uint8_t pinIndex, const std::uint8_t* pin, std::uint32_t pinLength,
                                    CAttributeList& templ, CK_OBJECT_HANDLE* handle)
{
    CK_ULONG type = 0;
    if (templ.GetULong(CKA_CERTIFICATE_TYPE, &type) != CKR_OK)
        return CKR_TEMPLATE_INCOMPLETE;
    if (type != CKC_X_509)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    Value value = Get(templ, CKA_VALUE);
    if (!value.present)
        return CKR_TEMPLATE_INCOMPLETE;
    Value id = Get(templ, CKA_ID);
    Value label = Get(templ, CKA_LABEL);
    std::array<std::uint8_t, kCardPathRoom> path{};
    std::uint32_t pathLength = kCardPathRoom, offset = 0;
    CK_RV rv = m_profile->CreateCertificate(id.Data(), id.Length(), label.Data(), label.Length(), value.Data(),
                                            value.Length(), ObjectByte(templ), pinIndex, pin, pinLength,
                                            path.data(), &pathLength, &offset);
    if (rv != CKR_OK)
        return rv;
    pathLength = std::min<std::uint32_t>(pathLength, kCardPathRoom);

    // The profile may have rewritten the card's certificate directory: every
    // object is loaded anew, and the handle returned is the new certificate's
    // after that reload.
    m_objects.RemoveAll();
    // Both loaded marks are cleared together with the table and before LoadObjects runs, since the
    // table no longer holds the objects they stand for.
    m_publicLoaded = 0;
    m_privateLoaded = 0;
    LoadObjects(pinIndex, pin, pinLength, false);
    CAttributeList where;
    // One result is enough, as path and offset together name the place on the card. The search
    // uses mask 0xFF and a true login flag so that the new certificate is found whatever slot bit
    // this request carries.
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    if (where.SetULong(CKA_CLASS, CKO_CERTIFICATE) == CKR_OK &&
        where.SetAttribute(kCardPath, path.data(), pathLength) == CKR_OK &&
        where.SetULong(kCardOffset, offset) == CKR_OK &&
        m_objects.Find(where, &found, 1, 0xFF, CK_TRUE) != CKR_OK) {
        // Not among the loaded objects (the profile does not list it for this
        // login): added on its own.
        found = CK_INVALID_HANDLE;
        ProfileObjectRecord made = MadeRecord({path.data(), pathLength}, offset, id, label);
        // An officer's certificate is marked with all eight slot bits, one made by a user only
        // with the user's own: PIN index 0x80 gives 0xFF, while 0x02 stays 0x02.
        made.flags = pinIndex == kOfficer ? 0xFFu : pinIndex;
        LoadCertificate(made, PinUse::Of(pinIndex, pin, pinLength), &found);
    }
    *handle = found;
    return CKR_OK;
}

// Creates an RSA public key from its modulus and public exponent. The template is checked in full
// before the profile is called, so an unsuitable key type or a missing component never reaches the
// card.
CK_RV CHandlerSC::CreatePublicKey(std::uint8_t pinIndex, const std::uint8_t* pin, std::uint32_t pinLength,
                                  CAttributeList& templ, CK_OBJECT_HANDLE* handle)
{
    CK_ULONG keyType = 0;
    if (templ.GetULong(CKA_KEY_TYPE, &keyType) != CKR_OK)
        return CKR_TEMPLATE_INCOMPLETE;
    if (keyType != CKK_RSA) {
        TraceLog("CHandlerSC::CreatePublicKey() Only CKK_RSA supported\n");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (!templ.Contains(CKA_PUBLIC_EXPONENT) || !templ.Contains(CKA_MODULUS))
        return CKR_TEMPLATE_INCOMPLETE;
    // The nothrow form turns a failed allocation into CKR_HOST_MEMORY instead of an exception
    // leaving the request handler. The unique_ptr frees the structure on each of the early returns
    // below.
    std::unique_ptr<CardKeySpec> key(new (std::nothrow) CardKeySpec());
    if (!key)
        return CKR_HOST_MEMORY;
    if (!PutComponent(key->modulus, templ, CKA_MODULUS) ||
        !PutComponent(key->publicExponent, templ, CKA_PUBLIC_EXPONENT))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // The size is derived from the modulus as stored, not from a size attribute in the template:
    // 256 bytes give 2048 bits.
    key->modulusBits = key->modulus.length * 8;
    Value id = Get(templ, CKA_ID);
    Value label = Get(templ, CKA_LABEL);
    const std::uint8_t objectByte = ObjectByte(templ);
    // A public key is recorded under the private half's operations: CKA_ENCRYPT sets the decrypt
    // bit and CKA_VERIFY the sign bit. Secret keys are mapped directly instead, so the two tables
    // are not interchangeable.
    const std::uint32_t usage = Usage(templ, {{CKA_ENCRYPT, key_usage::kDecrypt},
                                              {CKA_VERIFY, key_usage::kSign},
                                              {CKA_VERIFY_RECOVER, key_usage::kSignRecover},
                                              {CKA_WRAP, key_usage::kUnwrap}});
    std::array<std::uint8_t, kCardPathRoom> path{};
    std::uint32_t pathLength = kCardPathRoom, reference = 0;
    // The 0 after the object byte stands where CreatePrivateKey passes its protection byte; the
    // flags word below gets a 0 for the same reason.
    CK_RV rv = m_profile->CreatePublicKey(id.Data(), id.Length(), label.Data(), label.Length(), key.get(), objectByte,
                                          0, usage, pinIndex, pin, pinLength, path.data(), &pathLength, &reference);
    if (rv != CKR_OK)
        return rv;
    pathLength = std::min<std::uint32_t>(pathLength, kCardPathRoom);
    ProfileObjectRecord made = MadeRecord({path.data(), pathLength}, reference, id, label);
    made.flags = FlagsWord(0, objectByte, pinIndex);
    LoadPublicKey(made, PinUse::Of(pinIndex, pin, pinLength), handle);
    return CKR_OK;
}

// Imports an RSA private key given in either of two forms, then registers it with its protection
// byte, so that the object's flags agree with what was asked of the card.
CK_RV CHandlerSC::CreatePrivateKey(std::uint8_t pinIndex, const std::uint8_t* pin, std::uint32_t pinLength,
                                   CAttributeList& templ, CK_OBJECT_HANDLE* handle)
{
    CK_ULONG keyType = 0;
    if (templ.GetULong(CKA_KEY_TYPE, &keyType) != CKR_OK)
        return CKR_TEMPLATE_INCOMPLETE;
    if (keyType != CKK_RSA) {
        TraceLog("CHandlerSC::CreatePrivateKey() Only CKK_RSA supported\n");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Either form is enough: public exponent with both primes, or private exponent with modulus. A
    // template with only the modulus and one prime satisfies neither and is incomplete; one that
    // carries everything satisfies both, and PutRsaParts works from the template itself.
    const bool crt = templ.Contains(CKA_PUBLIC_EXPONENT) && templ.Contains(CKA_PRIME_1) && templ.Contains(CKA_PRIME_2);
    const bool plain = templ.Contains(CKA_PRIVATE_EXPONENT) && templ.Contains(CKA_MODULUS);
    if (!crt && !plain)
        return CKR_TEMPLATE_INCOMPLETE;
    std::unique_ptr<CardKeySpec> key(new (std::nothrow) CardKeySpec());
    if (!key)
        return CKR_HOST_MEMORY;
    CK_RV rv = PutRsaParts(*key, templ);
    if (rv != CKR_OK)
        return rv;
    Value id = Get(templ, CKA_ID);
    Value label = Get(templ, CKA_LABEL);
    const std::uint8_t objectByte = ObjectByte(templ);
    // Extractable has to be stated as true here. CreateSecretKey tests the attribute the other way
    // round, so the two methods treat a template without CKA_EXTRACTABLE differently.
    const std::uint8_t protection = ProtectionByte(IsTrue(templ, CKA_SENSITIVE), IsTrue(templ, CKA_EXTRACTABLE));
    const std::uint32_t usage = PrivateKeyUsage(templ);
    std::array<std::uint8_t, kCardPathRoom> path{};
    std::uint32_t pathLength = kCardPathRoom, reference = 0;
    rv = m_profile->CreatePrivateKey(id.Data(), id.Length(), label.Data(), label.Length(), key.get(), objectByte,
                                     protection, usage, pinIndex, pin, pinLength, path.data(), &pathLength,
                                     &reference);
    if (rv != CKR_OK)
        return rv;
    pathLength = std::min<std::uint32_t>(pathLength, kCardPathRoom);
    ProfileObjectRecord made = MadeRecord({path.data(), pathLength}, reference, id, label);
    made.flags = FlagsWord(protection, objectByte, pinIndex);
    LoadPrivateKey(made, PinUse::Of(pinIndex, pin, pinLength), handle);
    return CKR_OK;
}

// Stores a symmetric key. Two type values travel through it: the kind derived from the key type
// goes to the card in the key structure, while the original CKA_KEY_TYPE goes to LoadSecretKey for
// the object in the table.
CK_RV CHandlerSC::CreateSecretKey(std::uint8_t pinIndex, const std::uint8_t* pin, std::uint32_t pinLength,
                                  CAttributeList& templ, CK_OBJECT_HANDLE* handle)
{
    CK_ULONG keyType = 0;
    if (templ.GetULong(CKA_KEY_TYPE, &keyType) != CKR_OK)
        return CKR_TEMPLATE_INCOMPLETE;
    // A kind of 0 means that the key type has no counterpart on the card side, and the request
    // ends before any key bytes are copied.
    const std::uint32_t kind = secret_key_kind::FromKeyType(keyType);
    if (kind == 0) {
        TraceLog("CHandlerSC::CreatePrivateKey() Only CKK_RSA supported\n");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    Value value = Get(templ, CKA_VALUE);
    if (!value.present)
        return CKR_TEMPLATE_INCOMPLETE;
    std::unique_ptr<CardKeySpec> key(new (std::nothrow) CardKeySpec());
    if (!key)
        return CKR_HOST_MEMORY;
    // The bound is taken from the destination array itself and must stay ahead of the copy below.
    // A value exactly as long as the array is accepted.
    if (value.Length() > sizeof key->secretValue)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    key->keyClass = kind;
    // An empty value is let through with length 0, but memcpy is skipped for it, because a null
    // source pointer is undefined there even for zero bytes.
    if (value.Length() != 0)
        std::memcpy(key->secretValue, value.Data(), value.Length());
    key->secretLength = value.Length();
    Value id = Get(templ, CKA_ID);
    Value label = Get(templ, CKA_LABEL);
    const std::uint8_t objectByte = ObjectByte(templ);
    // The key counts as extractable unless the template says CK_FALSE, so leaving CKA_EXTRACTABLE
    // out allows extraction.
    const std::uint8_t protection =
        ProtectionByte(IsTrue(templ, CKA_SENSITIVE), !templ.IsBool(CKA_EXTRACTABLE, CK_FALSE));
    const std::uint32_t usage = Usage(templ, {{CKA_ENCRYPT, key_usage::kEncrypt},
                                              {CKA_DECRYPT, key_usage::kDecrypt},
                                              {CKA_SIGN, key_usage::kSign},
                                              {CKA_VERIFY, key_usage::kVerify}});
    std::array<std::uint8_t, kCardPathRoom> path{};
    std::uint32_t pathLength = kCardPathRoom, reference = 0;
    CK_RV rv = m_profile->CreateSecretKey(id.Data(), id.Length(), label.Data(), label.Length(), key.get(), objectByte,
                                          protection, usage, pinIndex, pin, pinLength, path.data(), &pathLength,
                                          &reference);
    if (rv != CKR_OK)
        return rv;
    pathLength = std::min<std::uint32_t>(pathLength, kCardPathRoom);
    ProfileObjectRecord made = MadeRecord({path.data(), pathLength}, reference, id, label);
    made.length = value.Length();
    made.flags = FlagsWord(protection, objectByte, pinIndex);
    LoadSecretKey(keyType, made, PinUse::Of(pinIndex, pin, pinLength), handle);
    return CKR_OK;
}

// Deletes the object on the card first and drops it from the table only if that worked, so a
// refused deletion leaves the object findable. From AcquireVisible onwards every return has to
// release the handle.
CK_RV CHandlerSC::DestroyObject(std::uint8_t slotBit, CDataArea& data)
{
    CK_RV rv = m_IdentifyWhenNeeded();
    if (rv != CKR_OK)
        return rv;
    RequestAccess access;
    rv = m_RequestAccess(slotBit, data, access);
    if (rv != CKR_OK)
        return rv;
    // An object the session cannot see it cannot destroy either.
    std::uint32_t handle = 0;
    CPkcsObject* object = AcquireVisible(m_objects, data, access.mask, access.loggedIn, handle);
    if (!object)
        return CKR_OBJECT_HANDLE_INVALID;
    CK_ULONG objectClass = 0, offset = 0;
    std::array<std::uint8_t, kDestroyPathRoom> path{};
    // This is the buffer's room on input and the real path length after GetValue, which is why it
    // is narrowed to 32 bits only further down.
    CK_ULONG pathLength = path.size();
    // The Delete calls need class, path and offset together; if one cannot be read, the request
    // ends without touching the card.
    if (object->GetULong(CKA_CLASS, &objectClass) != CKR_OK ||
        object->GetValue(kCardPath, path.data(), &pathLength) != CKR_OK ||
        object->GetULong(kCardOffset, &offset) != CKR_OK) {
        m_objects.Release(handle);
        return CKR_DEVICE_ERROR;
    }
    // The standard classes run from CKO_DATA, 0, to CKO_SECRET_KEY, 4. Larger values,
    // vendor-defined classes among them, are refused here, which leaves 4 as the only value that
    // can reach the default branch of the switch.
    if (objectClass > CKO_SECRET_KEY) {
        m_objects.Release(handle);
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    const auto n = static_cast<std::uint32_t>(pathLength);
    const auto at = static_cast<std::uint32_t>(offset);
    switch (objectClass) {
    case CKO_DATA:
        rv = m_profile->DeleteDataObject(path.data(), n, at, access.pinIndex, access.pin, access.pinLength);
        break;
    case CKO_CERTIFICATE:
        rv = m_profile->DeleteCertificate(path.data(), n, at, access.pinIndex, access.pin, access.pinLength);
        break;
    case CKO_PUBLIC_KEY:
        rv = m_profile->DeletePublicKey(path.data(), n, at, access.pinIndex, access.pin, access.pinLength);
        break;
    case CKO_PRIVATE_KEY:
        rv = m_profile->DeletePrivateKey(path.data(), n, at, access.pinIndex, access.pin, access.pinLength);
        break;
    default:
        rv = m_profile->DeleteSecretKey(path.data(), n, at, access.pinIndex, access.pin, access.pinLength);
        break;
    }
    // The object is removed while this request still holds its reference, and that reference is
    // given back afterwards whether or not the deletion succeeded.
    if (rv == CKR_OK)
        m_objects.Remove(handle);
    m_objects.Release(handle);
    return rv;
}

// Answers from the object in the table, not from the card, apart from the values marked for
// rereading. The template goes out in the same field it came in by, so it is imported completely
// before anything is written back.
CK_RV CHandlerSC::GetAttributeValue(std::uint8_t slotBit, CDataArea& data)
{
    CK_RV rv = m_IdentifyWhenNeeded();
    if (rv != CKR_OK)
        return rv;
    RequestAccess access;
    rv = m_RequestAccess(slotBit, data, access);
    if (rv != CKR_OK)
        return rv;
    CAttributeList templ;
    rv = ImportTemplate(data, kAttributeLength, kAttributeTemplate, false, templ);
    if (rv != CKR_OK)
        return rv;
    // The mask applies to logged-in sessions too: a login for one application
    // slot shows nothing of another's.
    std::uint32_t handle = 0;
    CPkcsObject* object = AcquireVisible(m_objects, data, access.mask, access.loggedIn, handle);
    if (!object)
        return CKR_OBJECT_HANDLE_INVALID;

    // A value the card changes by itself is fetched again.
    CK_ULONG flags = 0;
    // The card is read only if the object both carries the reread flag and already has a
    // CKA_VALUE; this step does not give a value to an object without one.
    if (object->GetULong(kObjectFlags, &flags) == CKR_OK && (flags & object_flags::kReread) &&
        object->Contains(CKA_VALUE)) {
        std::array<std::uint8_t, kCardPathRoom> path{};
        CK_ULONG pathLength = path.size(), offset = 0;
        if (object->GetValue(kCardPath, path.data(), &pathLength) == CKR_OK &&
            object->GetULong(kCardOffset, &offset) == CKR_OK) {
            // At most four bytes are fetched, and the returned length is checked against that room
            // before it is used. If the read fails or reports more, the value already in the table
            // is answered. The read passes no PIN.
            std::array<std::uint8_t, kRereadLength> bytes{};
            std::uint32_t length = kRereadLength;
            if (m_profile->ReadFile(path.data(), static_cast<std::uint32_t>(pathLength),
                                    static_cast<std::uint32_t>(offset), bytes.data(), &length, 0, 0, nullptr,
                                    0) == CKR_OK &&
                length <= kRereadLength)
                object->SetAttribute(CKA_VALUE, bytes.data(), length);
        }
    }
    // The result is held back rather than returned at once: the template is exported even when
    // some attribute could not be copied, so the caller still gets the entries that were filled
    // in.
    CK_RV result = object->CopyTo(templ, false);
    // The template has been filled by now, so the object can be released before the export, and
    // the returns further down owe nothing.
    m_objects.Release(handle);

    std::vector<std::uint8_t> out(kTemplateRoom);
    CK_ULONG length = kTemplateRoom;
    rv = templ.Export(out.data(), &length, true);
    if (rv == CKR_OK && length <= kTemplateRoom) {
        data.PutWord(kAttributeLength, static_cast<std::uint32_t>(length));
        data.PutBytes(kAttributeTemplate, kTemplateRoom,
                      std::span<const std::uint8_t>(out.data(), static_cast<std::size_t>(length)));
    } else {
        data.PutWord(kAttributeLength, kTemplateRoom);
    }
    // The buffer held attribute values and is wiped whether or not the export worked. After that
    // an export error takes precedence over the result of the copy.
    platform::SecureFill(out.data(), out.size());
    if (rv != CKR_OK)
        return rv;
    return result;
}

// Applies the template entry by entry: the card is changed first where the attribute lives there,
// then the object in the table. It stops at the first entry that fails, and entries already
// applied stay applied, so the order in the template matters to the caller.
CK_RV CHandlerSC::SetAttributeValue(std::uint8_t slotBit, CDataArea& data)
{
    CK_RV rv = m_IdentifyWhenNeeded();
    if (rv != CKR_OK)
        return rv;
    RequestAccess access;
    rv = m_RequestAccess(slotBit, data, access);
    if (rv != CKR_OK)
        return rv;
    CAttributeList templ;
    rv = ImportTemplate(data, kAttributeLength, kAttributeTemplate, true, templ);
    if (rv != CKR_OK)
        return rv;
    std::uint32_t handle = 0;
    CPkcsObject* object = AcquireVisible(m_objects, data, access.mask, access.loggedIn, handle);
    if (!object)
        return CKR_OBJECT_HANDLE_INVALID;
    // Being able to see an object is not enough to change it: this second check turns a visible
    // but unwritable one away with CKR_ATTRIBUTE_READ_ONLY.
    if (!object->CheckCardAccess(access.mask, access.loggedIn)) {
        m_objects.Release(handle);
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    std::array<std::uint8_t, kCardPathRoom> path{};
    CK_ULONG pathWord = path.size(), offsetWord = 0;
    if (object->GetValue(kCardPath, path.data(), &pathWord) != CKR_OK)
        pathWord = 0;
    object->GetULong(kCardOffset, &offsetWord);
    auto pathLength = static_cast<std::uint32_t>(pathWord);
    auto offset = static_cast<std::uint32_t>(offsetWord);

    // One buffer serves all entries. Its length variable is set back to the full room on each
    // pass, because NextEntry overwrites it with the length of the entry just read.
    std::vector<std::uint8_t> value(kTemplateRoom);
    CK_ULONG cursor = ATTR_CURSOR_START;
    CK_ATTRIBUTE_TYPE type = 0;
    CK_ULONG entryFlags = 0, length = 0, kind = 0;
    rv = CKR_OK;
    // The loop has no return inside it. Errors leave through rv, so the wipe and the release after
    // the loop are always reached; a new case must keep to that.
    while (rv == CKR_OK) {
        length = kTemplateRoom;
        if (templ.NextEntry(&type, &entryFlags, value.data(), &length, &kind, &cursor) != CKR_OK)
            break;
        // An entry counts as bytes only if it has the byte kind and its value is not the marker
        // for an unavailable one. Otherwise n is 0, and the cases that need a value reject it.
        const bool bytes = kind == ATTR_KIND_BYTES &&
                           templ.FindValue(type) != reinterpret_cast<const void*>(std::uintptr_t{ATTR_VALUE_UNAVAILABLE});
        const auto n = static_cast<std::uint32_t>(bytes ? length : 0);
        switch (type) {
        case CKA_ISSUER:
        case CKA_SUBJECT:
            // These two have no card call: the change is made only to the object in the table, by
            // the common step after the switch.
            rv = object->Contains(type) ? CKR_OK : CKR_ATTRIBUTE_TYPE_INVALID;
            break;
        case CKA_LABEL:
            rv = bytes ? m_profile->SetObjectLabel(path.data(), pathLength, offset, value.data(), n, access.pinIndex,
                                                   access.pin, access.pinLength)
                       : CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        case CKA_VALUE:
            if (!object->Contains(CKA_VALUE)) {
                rv = CKR_ATTRIBUTE_TYPE_INVALID;
                break;
            }
            if (!bytes) {
                rv = CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            }
            // The card may move the object: its place is what the write reports.
            rv = m_profile->WriteDataObject(path.data(), &pathLength, kCardPathRoom, &offset, value.data(), n,
                                            access.mask, access.pin, access.pinLength);
            // Path and offset are updated in the local variables as well as in the object, so a
            // CKA_LABEL that follows CKA_VALUE in the same template is written at the object's new
            // place.
            pathLength = std::min<std::uint32_t>(pathLength, kCardPathRoom);
            object->SetAttribute(kCardPath, path.data(), pathLength);
            object->SetULong(kCardOffset, offset);
            break;
        case CKA_ID: {
            if (!bytes) {
                rv = CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            }
            // The old identifier is taken before the change, as it is the search key for the
            // related objects. If it cannot be read into these 32 bytes, only the named object is
            // renamed.
            std::array<std::uint8_t, kIdRoom> oldId{};
            CK_ULONG oldLength = oldId.size();
            const bool hadId = object->GetValue(CKA_ID, oldId.data(), &oldLength) == CKR_OK;
            rv = m_profile->SetObjectId(path.data(), pathLength, offset, value.data(), n, access.pinIndex,
                                        access.pin, access.pinLength);
            if (rv != CKR_OK || !hadId)
                break;
            // The key pair and its certificate keep one CKA_ID.
            CAttributeList same;
            // Leaving here keeps rv at CKR_OK: the card already has the new identifier, and the
            // common step still records it for this object.
            if (same.SetAttribute(CKA_ID, oldId.data(), oldLength) != CKR_OK)
                break;
            std::array<CK_OBJECT_HANDLE, kMaxRenamed> matching{};
            CK_ULONG count = kMaxRenamed;
            // The search uses the caller's own mask and login, so objects that this session cannot
            // see keep the old identifier in the table.
            m_objects.FindHandles(same, matching.data(), &count, access.mask, access.loggedIn);
            // Counts an unsigned index down without wrapping: a count of 3 visits 2, 1 and 0, and
            // a count of 0 visits nothing.
            for (CK_ULONG i = count; i-- > 0;) {
                // The named object is skipped because it is already held and gets its new
                // identifier after the switch. The others are changed in the table only; the card
                // receives the single SetObjectId call.
                if (matching[i] == handle)
                    continue;
                if (CPkcsObject* other = m_objects.Acquire(matching[i])) {
                    other->SetAttribute(CKA_ID, value.data(), n);
                    m_objects.Release(matching[i]);
                }
            }
            break;
        }
        default:
            // An attribute the object has but that no case handles is read-only; one it does not
            // have is an invalid type.
            rv = object->Contains(type) ? CKR_ATTRIBUTE_READ_ONLY : CKR_ATTRIBUTE_TYPE_INVALID;
            break;
        }
        // This runs only after the card call of the case, if it has one, has succeeded, which
        // keeps the table from showing a change the card refused.
        if (rv == CKR_OK && bytes)
            object->SetAttribute(type, value.data(), n);
    }
    platform::SecureFill(value.data(), value.size());
    m_objects.Release(handle);
    return rv;
}

// Loads what the session may see, searches the table with the imported template and returns the
// handles in the area the template came from. Nothing is written until the search has succeeded,
// so a failed request leaves the area as it was.
CK_RV CHandlerSC::FindObjects(std::uint8_t slotBit, CDataArea& data)
{
    CK_RV rv = m_IdentifyWhenNeeded();
    if (rv != CKR_OK)
        return rv;
    RequestAccess access;
    rv = m_RequestAccess(slotBit, data, access);
    if (rv != CKR_OK)
        return rv;
    std::uint32_t wanted = 0;
    data.GetWord(kFindCount, wanted);
    // The limit is applied before the vector is sized from the caller's number, so it bounds the
    // allocation as well as the later writes.
    if (wanted > kMaxFoundHandles) {
        TraceLog("CHandlerSC::FindObjects() More handles wanted than the area holds\n");
        return CKR_ARGUMENTS_BAD;
    }
    // Public objects without a login; the slot's (or the officer's) private
    // objects with one.  The loading's result does not stop the search.
    if (access.loggedIn)
        LoadObjects(access.mask, access.pin, access.pinLength, false);
    else
        LoadObjects(0, nullptr, 0, false);

    CAttributeList templ;
    rv = ImportTemplate(data, kFindLength, kFindTemplate, true, templ);
    if (rv != CKR_OK)
        return rv;
    std::vector<CK_OBJECT_HANDLE> handles(wanted);
    // Goes in as the capacity of the vector and comes back as the number of handles found. With 0
    // wanted the vector is empty and no handle is written.
    CK_ULONG found = wanted;
    rv = m_objects.FindHandles(templ, handles.data(), &found, access.mask, access.loggedIn);
    if (rv != CKR_OK)
        return rv;
    // Handle i goes to offset 8 + 4 * i. The sixteenth ends just before offset 72, and the
    // seventeenth lands on the template length word, which is why the import has to come before
    // this loop.
    for (CK_ULONG i = 0; i < found; ++i)
        data.PutWord(kFindHandles + 4 * i, static_cast<std::uint32_t>(handles[i]));
    // The word that carried the wanted number now carries the found one, so the request must not
    // read it again after this point.
    data.PutWord(kFindCount, static_cast<std::uint32_t>(found));
    return CKR_OK;
}
