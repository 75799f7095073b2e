/*
 * Serves one PSE file as a token whose objects live in memory and whose changes are written back
 * to the file. The decoded file hangs on m_context and the PIN text on m_pin: Login fills both,
 * and later changes read the file again and open it with that PIN. LoadObjects turns entries into
 * objects, the public ones first and the private keys after a login. m_StoreObject,
 * m_UnstoreObject and Change work on m_context as they find it, so the file must be read and its
 * PIN checked before they run.
 */
#include "pkcs11/TokenVSC.h"

#include <cstring>
#include <limits>
#include <vector>

#include "CryptoLib/der.h"
#include "CryptoLib/pkcs7.h"
#include "CryptoLib/pse.h"
#include "CryptoLib/rsa.h"
#include "common/AttributeList.h"
#include "common/KeyAttributes.h"
#include "common/ObjectTable.h"
#include "common/PkcsObject.h"
#include "common/Trace.h"

namespace {

// Largest value SetAttributeValue hands to Change.
constexpr CK_ULONG kMaxChangeValue = 4096;
// Objects that share one entry: certificate, public key, private key.
constexpr CK_ULONG kObjectsPerEntry = 3;

// A length of the file that the attribute and object layers can hold.
bool Fits(std::size_t length) { return length <= std::numeric_limits<std::uint32_t>::max(); }

// Both the check ahead in SetAttributeValue and Change itself ask this list, so the two cannot
// disagree. A type added here would be changed in memory only, because Change takes nothing but
// CKA_ID to the file.
bool IsChangeable(CK_ATTRIBUTE_TYPE type)
{
    return type == CKA_LABEL || type == CKA_ID || type == CKA_SUBJECT || type == CKA_ISSUER;
}

// The attribute's bytes (empty when absent).
CByteBuffer Value(CAttributeList& list, CK_ATTRIBUTE_TYPE type)
{
    CByteBuffer out;
    // After a failed read the caller sees length 0, the same as for an attribute that is present
    // but empty. Code that must tell the two apart asks Contains first, as m_StoreObject does.
    if (list.GetBuffer(type, &out) != CKR_OK)
        out.Clear();
    return out;
}

} // namespace

CTokenVSC::CTokenVSC() : CTokenFile("PSE 1.0") {}

CTokenVSC::~CTokenVSC()
{
    pseFree(m_context);
    m_context = nullptr;
}

// The generic part runs before the path and label are recorded, so a failure there leaves both as
// they were.
CK_RV CTokenVSC::Init(const char* path, const char* label, CK_SLOT_ID slotId)
{
    MutexGuard guard(&m_lock);
    if (m_initialized) {
        TraceLog("CTokenVSC::Init() Attempt to reinitialize\n");
        return CKR_GENERAL_ERROR;
    }
    const CK_RV rv = CToken::Init(slotId);
    if (rv != CKR_OK) {
        TraceLog("CTokenVSC::Init() Generic initialization failed\n");
        return rv;
    }
    m_InitFile(path, label);
    if (m_alwaysPresent != 0)
        TraceLog("CTokenVSC::Init() Soft token %d always present\n", static_cast<int>(slotId));
    return CKR_OK;
}

// The pointer leads into m_pin's own storage and is good only until m_pin is next assigned. What
// m_pin holds was built by PinWithZero in Login or SetPIN, so it already carries its terminator.
const char* CTokenVSC::m_PinText() const
{
    return m_pin.Length() != 0 ? reinterpret_cast<const char*>(m_pin.Data()) : "";
}

void CTokenVSC::m_ForgetFile()
{
    // The pointer is cleared along with the memory because the next pseRead gets the address of
    // m_context and must not find a freed context there.
    pseFree(m_context);
    m_context = nullptr;
}

// The PIN is proved by opening the file with it, and its text is then kept in m_pin because each
// later change reads the file afresh and needs the PIN again. The user type plays no part.
// m_loggedIn is set last, so a failure at any step leaves the token logged out.
CK_RV CTokenVSC::Login(CK_USER_TYPE, const CByteBuffer& pin)
{
    MutexGuard guard(&m_lock);
    if (m_loggedIn)
        return CKR_USER_ALREADY_LOGGED_IN;
    CK_RV rv = pseRead(&m_context, m_path.c_str());
    if (rv != CKR_OK) {
        TraceLog("CTokenVSC::Login() pseRead failed\n");
        return rv;
    }
    CByteBuffer text;
    // A PIN that cannot be turned into text is answered like a wrong one, and leaves the same
    // trace as a failed check.
    if (PinWithZero(pin, text) != CKR_OK) {
        TraceLog("CTokenVSC::Login() pseCheckPIN failed\n");
        return CKR_PIN_INCORRECT;
    }
    rv = pseCheckPIN(m_context, reinterpret_cast<const char*>(text.Data()));
    if (rv != CKR_OK) {
        TraceLog("CTokenVSC::Login() pseCheckPIN failed\n");
        // A PIN longer than any the file can hold is just a wrong PIN.
        return rv == CKR_PIN_LEN_RANGE ? CKR_PIN_INCORRECT : rv;
    }
    rv = m_pin.AssignBuffer(text);
    if (rv != CKR_OK)
        return rv;
    m_loggedIn = true;
    return CKR_OK;
}

// Converts the new PIN before the file is read, proves the old PIN against the file, then has the
// file rewritten. The token ends in the login state it started from: a token that was logged out
// is logged in for the change only, and both ways out after the rewrite attempt log it out again.
CK_RV CTokenVSC::SetPIN(const CByteBuffer& oldPin, const CByteBuffer& newPin)
{
    MutexGuard guard(&m_lock);
    CK_RV rv = CToken::SetPIN(oldPin, newPin);
    if (rv != CKR_OK) {
        TraceLog("CTokenVSC::SetPIN() Generic set PIN failed\n");
        return rv;
    }
    CByteBuffer newText;
    if (PinWithZero(newPin, newText) != CKR_OK) {
        TraceLog("CTokenVSC::SetPIN() pseSetPIN failed\n");
        return CKR_PIN_INVALID;
    }
    // Declared after the lock guard and therefore released before it, so the hold covers the read,
    // the check and the rewrite while the lock is still held.
    FileHold fileHold(*this); // a missing file has nothing to guard
    const bool wasLoggedIn = m_loggedIn;
    if (wasLoggedIn) {
        // Checked without a logout, so the private objects keep their handles.
        CByteBuffer oldText;
        // The read is needed even when logged in: the check and the rewrite then work on the file
        // as it is now, not on a context from an earlier operation.
        rv = pseRead(&m_context, m_path.c_str());
        if (rv == CKR_OK) {
            rv = PinWithZero(oldPin, oldText) == CKR_OK
                     ? pseCheckPIN(m_context, reinterpret_cast<const char*>(oldText.Data()))
                     : CKR_PIN_INCORRECT;
            if (rv == CKR_PIN_LEN_RANGE)
                rv = CKR_PIN_INCORRECT;
        }
    } else {
        // Login takes the token lock that this thread already holds, so the lock must allow the
        // same thread in twice. If Login fails it has not set m_loggedIn, which is why the error
        // return below needs no logout.
        rv = Login(CKU_USER, oldPin);
    }
    if (rv != CKR_OK) {
        TraceLog("CTokenVSC::SetPIN() pseCheckPIN failed\n");
        return rv;
    }
    rv = pseSetPIN(m_context, reinterpret_cast<const char*>(newText.Data()), m_path.c_str());
    // The old PIN has been accepted by now, so a failure here concerns the writing, and the caller
    // gets a device error whatever code the function gave.
    if (rv != CKR_OK) {
        TraceLog("CTokenVSC::SetPIN() pseSetPIN failed\n");
        if (!wasLoggedIn)
            m_LogoutLocked();
        return CKR_DEVICE_ERROR;
    }
    // Later reads open the file with m_pin, so it has to follow the new PIN. With the old one
    // still there, the next SetAttributeValue would fail its PIN check and log the token out.
    m_pin.AssignBuffer(newText);
    m_RefreshSerial();
    if (!wasLoggedIn)
        m_LogoutLocked();
    return CKR_OK;
}

// Expects the caller to hold the lock. Only a refused PIN can end the login, and only when
// logoutOnBadPin is set; a file that cannot be read leaves the login state alone. On success
// m_context holds the file as it is now, ready for the PSE calls that follow.
CK_RV CTokenVSC::m_ReadUnlocked(TraceFormat<> readTrace, TraceFormat<> pinTrace, bool logoutOnBadPin)
{
    CK_RV rv = pseRead(&m_context, m_path.c_str());
    if (rv != CKR_OK) {
        TraceLog(readTrace);
        return rv;
    }
    rv = pseCheckPIN(m_context, m_PinText());
    if (rv != CKR_OK) {
        if (logoutOnBadPin)
            m_LogoutLocked();
        TraceLog(pinTrace);
    }
    return rv;
}

const CTokenFile::FrameTexts& CTokenVSC::m_Texts() const
{
    // The values are matched to the fields of FrameTexts by position, so their order must follow
    // its declaration. The table is static because the caller gets a reference that outlives this
    // call.
    static constexpr FrameTexts kTexts{
        "CTokenVSC::Create() User not logged in\n",
        "CTokenVSC::Create() Can't access CKA_CLASS value\n",
        CKR_TEMPLATE_INCOMPLETE,
        false,
        "",
        "CTokenVSC::Destroy() User not logged in\n",
        "CTokenVSC::Destroy() Object not found in container\n",
        "CTokenVSC::Destroy() Can't remove from objects container\n",
    };
    return kTexts;
}

// Besides the trace texts, the two uses differ in one thing: a refused PIN logs the token out on a
// removal but not on a creation.
CK_RV CTokenVSC::m_ReopenFile(bool destroying)
{
    if (destroying)
        return m_ReadUnlocked("CTokenVSC::Destroy() pseRead failed\n", "CTokenVSC::Destroy() pseCheckPIN failed\n",
                              true);
    return m_ReadUnlocked("CTokenVSC::Create() pseRead failed\n", "CTokenVSC::Create() pseCheckPIN failed\n", false);
}

// Checks the template for its class, then writes the data to the entry named by CKA_ID. In each
// class m_TryObject comes before pseAdd, so attributes it refuses leave the file unchanged. A
// certificate or a public key goes into pseAdd's first data pair and a private key into the
// second, which is how the parts of an entry can arrive in separate calls.
CK_RV CTokenVSC::m_StoreObject(CK_OBJECT_CLASS objectClass, CAttributeList& attributes)
{
    CK_RV rv = CKR_OK;
    const CByteBuffer id = Value(attributes, CKA_ID);
    const CByteBuffer label = Value(attributes, CKA_LABEL);
    const char* path = m_path.c_str();
    switch (objectClass) {
    case CKO_CERTIFICATE: {
        if (!attributes.Contains(CKA_CERTIFICATE_TYPE)) {
            TraceLog("CTokenVSC::Create() CKA_CERTIFICATE_TYPE must be specified\n");
            return CKR_TEMPLATE_INCOMPLETE;
        }
        if (!attributes.Contains(CKA_VALUE)) {
            TraceLog("CTokenVSC::Create() CKA_VALUE must be specified\n");
            return CKR_TEMPLATE_INCOMPLETE;
        }
        const CByteBuffer value = Value(attributes, CKA_VALUE);
        // Contains has already passed, so this catches a value that is present but empty. It gets
        // a different answer from a missing one: invalid value instead of incomplete template.
        if (value.Length() == 0) {
            TraceLog("CTokenVSC::Create() No certificate data found\n");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        CertificateInfo record;
        // The decoded record is not used afterwards. Decoding is a test that the bytes are a
        // certificate, made before they reach the file.
        const int decoded = DecodeCertificate(record, value.Data(), value.Length());
        if (decoded < 0) {
            TraceLog("CTokenVSC::Create() Can't decode certificate, rc = %d\n", decoded);
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        rv = m_TryObject(attributes);
        if (rv != CKR_OK)
            return rv;
        rv = pseAdd(&m_context, value.Data(), value.Length(), nullptr, 0, id.Data(), id.Length(), path);
        if (rv != CKR_OK) {
            TraceLog("CTokenVSC::Create() Can't write certificate without key pair, rc = %d\n", static_cast<int>(rv));
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // A PSE entry has no label of its own: the identifier serves as both.
        if (label.Length() != 0)
            pseChangeId(m_context, label.Data(), label.Length(), id.Data(), id.Length(), path);
        break;
    }
    case CKO_PUBLIC_KEY: {
        if (!attributes.Contains(CKA_MODULUS)) {
            TraceLog("CTokenVSC::Create() Can't access CKA_MODULUS value\n");
            return CKR_TEMPLATE_INCOMPLETE;
        }
        if (!attributes.Contains(CKA_PUBLIC_EXPONENT)) {
            TraceLog("CTokenVSC::Create() Can't access CKA_PUBLIC_EXPONENT value\n");
            return CKR_TEMPLATE_INCOMPLETE;
        }
        const CByteBuffer modulus = Value(attributes, CKA_MODULUS);
        const CByteBuffer exponent = Value(attributes, CKA_PUBLIC_EXPONENT);
        // The structure only points into modulus and exponent, so both buffers must stay alive
        // until the second encoding is done.
        DerRsaPublicKey key{{modulus.Data(), modulus.Length()}, {exponent.Data(), exponent.Length()}};
        // Measured first: any modulus the format can carry fits.
        int length = derEncodeStruct(nullptr, 0, &key, sizeof key, DER_T_RSA_PUBLIC_KEY);
        // When measuring fails, length is zero or negative: the vector stays empty, the second
        // call is skipped, and the check after it reports the error for both calls.
        std::vector<std::uint8_t> encoded(length > 0 ? static_cast<std::size_t>(length) : 0);
        if (length > 0)
            length = derEncodeStruct(encoded.data(), encoded.size(), &key, sizeof key, DER_T_RSA_PUBLIC_KEY);
        if (length <= 0) {
            TraceLog("CTokenVSC::Create() Can't encode public key, rc = %d\n", length);
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // An entry that already holds a certificate keeps it: its key or its
        // certificate carries the public key already, and a bare key in the
        // certificate's place would lose the certificate.
        bool keepsCertificate = false;
        // There is no entry count to ask for; the first index that pseGetEntryId refuses ends the
        // walk.
        for (std::size_t n = 0;; ++n) {
            const std::uint8_t* entryId = nullptr;
            std::size_t entryLength = 0;
            if (pseGetEntryId(m_context, &entryId, &entryLength, n) != CKR_OK)
                break;
            if (entryLength != id.Length() || !id.Equals(entryId, id.Length()))
                continue;
            const std::uint8_t* certificate = nullptr;
            std::size_t certificateLength = 0;
            pseGetCertificate(m_context, &certificate, &certificateLength, n);
            CertificateInfo record;
            // Bytes in the certificate's place are not enough, since a bare public key is kept
            // there too. Only bytes that decode as a certificate count, and an empty place is
            // settled by the length before any decoding.
            keepsCertificate = certificateLength != 0 && DecodeCertificate(record, certificate, certificateLength) >= 0;
        }
        // When the certificate is kept, nothing is written and the call still succeeds through the
        // common end below.
        if (!keepsCertificate) {
            rv = m_TryObject(attributes);
            if (rv == CKR_OK)
                rv = pseAdd(&m_context, encoded.data(), encoded.size(), nullptr, 0, id.Data(), id.Length(), path);
            if (rv != CKR_OK)
                return rv;
        }
        break;
    }
    case CKO_PRIVATE_KEY: {
        if (!attributes.Contains(CKA_MODULUS))
            return CKR_TEMPLATE_INCOMPLETE;
        // Measured first: the key takes as many bytes as its components need.
        CK_ULONG length = 0;
        // From here each step runs only if the one before succeeded, so the single check further
        // down covers measuring, allocating and building alike.
        rv = rsaBuildPrivateKey(nullptr, &length, &attributes);
        CByteBuffer key;
        if (rv == CKR_OK)
            rv = key.SetLength(static_cast<std::uint32_t>(length));
        if (rv == CKR_OK)
            rv = rsaBuildPrivateKey(key.Data(), &length, &attributes);
        if (rv != CKR_OK) {
            TraceLog("CTokenVSC::Create() Can't build private key\n");
            return rv;
        }
        rv = m_TryObject(attributes);
        if (rv != CKR_OK)
            return rv;
        // The length passed is the one left by the second rsaBuildPrivateKey call, not the size of
        // the buffer.
        rv = pseAdd(&m_context, nullptr, 0, key.Data(), length, id.Data(), id.Length(), path);
        if (rv != CKR_OK) {
            TraceLog("CTokenVSC::Create() Can't write private key\n");
            return rv;
        }
        // The file keeps the key under the PIN; so does the token.
        attributes.SetBool(CKA_PRIVATE, CK_TRUE);
        break;
    }
    default:
        TraceLog("CTokenVSC::Create() Can't create object class: %d\n", static_cast<int>(objectClass));
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // Reached by each class that succeeded. The serial number follows the file's modification
    // time, which a write has just moved, so it is taken again.
    m_RefreshSerial();
    return CKR_OK;
}

// Copies out what m_UnstoreObject needs, so that the removal from the file does not depend on the
// object itself. An empty identifier counts as none, because it could not name an entry.
// objectClass has a meaning only when classRead is true.
void CTokenVSC::m_DescribeObject(CPkcsObject& object, StoredObject& out)
{
    CByteBuffer id;
    if (object.GetBuffer(CKA_ID, &id) == CKR_OK && id.Length() != 0) {
        out.hasId = true;
        out.id.assign(id.Data(), id.Data() + id.Length());
    }
    out.classRead = object.GetULong(CKA_CLASS, &out.objectClass) == CKR_OK;
}

// Removes one part of an entry, chosen by identifier and class, from the file that m_ReopenFile
// has read into m_context.
CK_RV CTokenVSC::m_UnstoreObject(const StoredObject& object, CK_OBJECT_HANDLE handle)
{
    // The class is the mode: certificate 1, public key 2, private key 3.
    const CK_RV rv =
        pseDestroy(m_context, object.id.data(), object.id.size(), m_path.c_str(), static_cast<int>(object.objectClass));
    if (rv != CKR_OK) {
        TraceLog("CTokenVSC::Destroy() Unable to remove object with handle: %d\n", static_cast<int>(handle));
        return rv;
    }
    m_RefreshSerial();
    return CKR_OK;
}

// Works in two rounds over the list: the first only checks, the second hands each attribute to
// Change. The file is read and opened once at the start, and Change relies on that context for the
// identifier.
CK_RV CTokenVSC::SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributeList& changes)
{
    MutexGuard guard(&m_lock);
    if (!m_loggedIn) {
        TraceLog("CTokenVSC::SetAttributeValue() User not logged in\n");
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    FileHold fileHold(*this);
    CK_RV rv = m_ReadUnlocked("CTokenVSC::SetAttributeValue() pseRead failed\n",
                              "CTokenVSC::SetAttributeValue() pseCheckPIN failed\n", true);
    if (rv != CKR_OK)
        return rv;
    // Every type is checked before the first change, so that a list with one
    // unchangeable attribute changes nothing: the types the token never
    // changes, and those the object keeps as it was made (a certificate's
    // subject).
    CK_ULONG cursor = ATTR_CURSOR_START;
    CK_ATTRIBUTE_TYPE type = 0;
    CK_ULONG length = 0;
    // Only the type matters in this round, so no buffer for the value is given.
    while (changes.NextValue(&type, nullptr, &length, &cursor) == CKR_OK) {
        if (!IsChangeable(type)) {
            // A refusal inside Change would leave the same pair of trace lines, so the log reads
            // alike whichever check caught the attribute.
            TraceLog("CTokenVSC::Change() Can't change attribute 0x%x\n", static_cast<int>(type));
            TraceLog("CTokenVSC::SetAttributeValue() Failed to change attribute 0x%x\n", static_cast<int>(type));
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        // An unknown handle is answered by the first change, before anything is made.
        CPkcsObject* object = GetObject(handle);
        if (object == nullptr)
            continue;
        const bool readOnly = object->IsReadOnly(type);
        // Released before the answer is looked at, so the early return below leaves no object
        // held.
        ReleaseObject(handle);
        if (readOnly) {
            TraceLog("CTokenVSC::Change() Attribute 0x%x read only\n", static_cast<int>(type));
            TraceLog("CTokenVSC::SetAttributeValue() Failed to change attribute 0x%x\n", static_cast<int>(type));
            return CKR_ATTRIBUTE_READ_ONLY;
        }
    }
    // The identifier first: it is the one change the file can refuse, and the
    // others, made in memory only, then follow it or are not made at all.
    std::vector<std::uint8_t> value(kMaxChangeValue);
    // With a list of CKA_LABEL and CKA_ID, the first pass skips the label and changes the
    // identifier, and the second skips the identifier and sets the label. The cursor goes back to
    // the start for each pass.
    for (bool identifiers : {true, false}) {
        cursor = ATTR_CURSOR_START;
        for (;;) {
            // NextValue takes the room in length and leaves the value's size there, so it must be
            // set again before each read. Otherwise a short value would shrink the room for the
            // next one.
            length = kMaxChangeValue;
            rv = changes.NextValue(&type, value.data(), &length, &cursor);
            if (rv == CKR_GENERAL_ERROR)
                break; // past the last attribute
            if (rv == CKR_OK && (type == CKA_ID) != identifiers)
                continue;
            if (rv == CKR_OK)
                rv = Change(handle, type, value.data(), length);
            if (rv != CKR_OK) {
                TraceLog("CTokenVSC::SetAttributeValue() Failed to change attribute 0x%x\n", static_cast<int>(type));
                return rv;
            }
        }
    }
    m_RefreshSerial();
    return CKR_OK;
}

// Collects the objects concerned, checks them all, changes the file and then the objects. It does
// not read the file itself, so for CKA_ID m_context must already be open. SetAttributeValue calls
// it with the lock held, which again needs a lock that one thread can take twice.
CK_RV CTokenVSC::Change(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    MutexGuard guard(&m_lock);
    if (!IsChangeable(type)) {
        TraceLog("CTokenVSC::Change() Can't change attribute 0x%x\n", static_cast<int>(type));
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    CPkcsObject* object = GetObject(handle);
    if (object == nullptr) {
        TraceLog("CTokenVSC::Change() Object not found in container\n");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    CByteBuffer oldId;
    // Copied out while the object is held, because the old identifier is needed after the release,
    // both to find the other objects of the entry and to name the entry in the file.
    const CK_RV idRead = object->GetBuffer(CKA_ID, &oldId);
    ReleaseObject(handle);
    if (idRead != CKR_OK) {
        TraceLog("CTokenVSC::Change() Failed to get CKA_ID\n");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    CK_OBJECT_HANDLE targets[kObjectsPerEntry] = {handle};
    CK_ULONG count = 1;
    if (type == CKA_ID) {
        // The same identifier again is a success without a search or a rewrite of the file.
        if (oldId.Equals(value, static_cast<std::uint32_t>(length)))
            return CKR_OK;
        // The certificate, public key and private key of one entry keep one identifier.
        CAttributeList search;
        // The count goes in as the room in targets and comes back as the number of objects found,
        // at most three.
        count = kObjectsPerEntry;
        if (search.SetAttribute(CKA_ID, oldId.Data(), oldId.Length()) != CKR_OK ||
            FindObjects(search, targets, &count) != CKR_OK || count == 0) {
            // A search that failed or found nothing may have altered both variables, so they are
            // set back to the one object the caller named.
            targets[0] = handle;
            count = 1;
        }
    }
    // All targets are checked before anything changes: one read-only object refuses the new
    // identifier for the whole entry, and its objects cannot end up with different ones. A handle
    // that no longer leads to an object is passed over.
    for (CK_ULONG i = 0; i < count; ++i) {
        CPkcsObject* target = GetObject(targets[i]);
        if (target == nullptr)
            continue;
        const bool readOnly = target->IsReadOnly(type);
        ReleaseObject(targets[i]);
        if (readOnly) {
            TraceLog("CTokenVSC::Change() Attribute 0x%x read only\n", static_cast<int>(type));
            return CKR_ATTRIBUTE_READ_ONLY;
        }
    }
    // The file first: an identifier the file refuses leaves the objects as they were.
    if (type == CKA_ID) {
        // The new identifier comes first and the old one, which finds the entry, second. Swapping
        // them would look for an entry that does not exist yet.
        const CK_RV rv = pseChangeId(m_context, static_cast<const std::uint8_t*>(value), length, oldId.Data(),
                                     oldId.Length(), m_path.c_str());
        if (rv != CKR_OK) {
            TraceLog("CTokenVSC::Change() Can't change CKA_ID\n");
            return rv;
        }
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        CPkcsObject* target = GetObject(targets[i]);
        if (target == nullptr)
            continue;
        const CK_RV rv = target->SetAttribute(type, value, length);
        ReleaseObject(targets[i]);
        if (rv != CKR_OK) {
            TraceLog("CTokenVSC::Change() Failed to change attribute 0x%x\n", static_cast<int>(type));
            return rv;
        }
    }
    return CKR_OK;
}

// Loads in up to two steps. Without a login only certificates and public keys are taken; a later
// call with a login walks the entries again for the private keys. The three flags set at the end
// record how far the loading has come.
CK_RV CTokenVSC::LoadObjects()
{
    MutexGuard guard(&m_lock);
    // After a first load without a login, m_publicLoaded is true and m_privateLoaded false. A
    // repeat call still without a login returns here, while one after a login goes on to fetch the
    // keys.
    if (m_publicLoaded && (m_privateLoaded || !m_loggedIn))
        return CKR_OK;
    CK_RV rv = pseRead(&m_context, m_path.c_str());
    if (rv != CKR_OK) {
        TraceLog("CTokenVSC::LoadObject() pseRead failed\n");
        return rv;
    }
    if (m_loggedIn) {
        rv = pseCheckPIN(m_context, m_PinText());
        if (rv != CKR_OK) {
            m_LogoutLocked();
            TraceLog("CTokenVSC::LoadObject() pseCheckPIN failed\n");
            return rv;
        }
    }
    // One value serves the whole walk, so the keys that were read and the flags set at the end
    // agree.
    const bool loggedIn = m_loggedIn;
    // Puts an object of the entry into the container with the entry's identifier
    // and label; a container without room lets the object go.
    auto add = [this](std::unique_ptr<CPkcsObject> object, const std::uint8_t* id, std::size_t idLength,
                      const char* label, std::size_t labelLength) {
        // An empty pointer means the entry has no such part, which lets the calls below pass on
        // whatever they got without testing it.
        if (!object)
            return;
        object->SetAttribute(CKA_ID, id, static_cast<CK_ULONG>(idLength));
        object->SetAttribute(CKA_LABEL, label, static_cast<CK_ULONG>(labelLength));
        m_AddObject(std::move(object));
    };
    for (std::size_t n = 0;; ++n) {
        const std::uint8_t* id = nullptr;
        std::size_t idLength = 0;
        if (pseGetEntryId(m_context, &id, &idLength, n) != CKR_OK)
            break;
        const char* label = "";
        std::size_t labelLength = 0;
        pseGetEntryLabel(m_context, &label, &labelLength, n);
        const std::uint8_t* certificate = nullptr;
        std::size_t certificateLength = 0;
        pseGetCertificate(m_context, &certificate, &certificateLength, n);
        const std::uint8_t* key = nullptr;
        std::size_t keyLength = 0;
        // Without a login the private key is not even asked for. Clearing both variables makes a
        // null key the one sign, from here on, that there is none.
        if (!loggedIn || pseGetPrivateKey(m_context, &key, &keyLength, n) != CKR_OK) {
            key = nullptr;
            keyLength = 0;
        }
        // The lengths are narrowed to the attribute layer's types below, so an entry with a longer
        // part is left out whole and the walk goes on with the next.
        if (!Fits(idLength) || !Fits(labelLength) || !Fits(certificateLength) || !Fits(keyLength))
            continue;
        CertificateInfo record{};
        std::unique_ptr<CPkcsObject> certificateObject;
        if (certificate != nullptr)
            certificateObject = LoadCertificate(record, certificate, static_cast<CK_ULONG>(certificateLength));
        std::unique_ptr<CPkcsObject> privateObject;
        if (key != nullptr)
            privateObject =
                LoadPrivateKey(certificateObject ? certificate : nullptr, certificateObject ? certificateLength : 0,
                               key, static_cast<CK_ULONG>(keyLength));
        std::unique_ptr<CPkcsObject> publicObject;
        if (!certificateObject && !privateObject) {
            // The certificate's place holds a bare public key (or the public-key
            // part that a removed certificate left behind).
            if (certificate != nullptr) {
                // The attempt to read the bytes as a certificate may have left something in the
                // record, so it starts empty before the bytes are entered as a bare public key.
                record = CertificateInfo{};
                record.subjectPublicKeyInfo = {certificate, static_cast<std::uint32_t>(certificateLength)};
                publicObject = LoadPublicKey(record, nullptr, 0);
            }
        } else if (key != nullptr) {
            publicObject = LoadPublicKey(record, key, static_cast<CK_ULONG>(keyLength));
        } else {
            publicObject = LoadPublicKey(record, nullptr, 0);
        }
        // Certificates and public keys are added in the first load only; a second load after a
        // login would otherwise show each of them twice.
        if (!m_publicLoaded) {
            add(std::move(certificateObject), id, idLength, label, labelLength);
            add(std::move(publicObject), id, idLength, label, labelLength);
        } else if (privateObject && publicObject) {
            // An entry without a certificate shows its public key only once the
            // private key is read: it joins the public objects then, unless one
            // with the identifier is there already.
            if (!m_HoldsObject(CKO_PUBLIC_KEY, CKA_ID, id, static_cast<CK_ULONG>(idLength)))
                add(std::move(publicObject), id, idLength, label, labelLength);
        }
        // Empty unless the token is logged in. The test at the top stops a further load once the
        // private keys are in, so they are not added a second time.
        add(std::move(privateObject), id, idLength, label, labelLength);
    }
    m_publicLoaded = true;
    m_privateLoaded = loggedIn;
    m_objectsLoaded = loggedIn;
    TraceLog("CTokenVSC::LoadObjects() Public objects loaded for slot %d\n", static_cast<int>(m_slotId));
    if (loggedIn)
        TraceLog("CTokenVSC::LoadObjects() Private objects loaded for slot %d\n", static_cast<int>(m_slotId));
    return CKR_OK;
}
