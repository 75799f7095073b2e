/*
 * Implements what tokens kept in a file have in common, leaving the file format to hooks such as
 * m_StoreObject and m_UnstoreObject. The file's write time serves as the token's serial number, so
 * a changed serial reveals that the file was altered from outside. IsPresent makes that comparison
 * and, on a change, logs out, drops the loaded objects and asks the library object to signal the
 * slot. Create and Destroy change the file first and the object container second, all under the
 * token lock.
 */
#include "pkcs11/TokenFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "common/AttributeList.h"
#include "common/IniFile.h"
#include "common/ObjectTable.h"
#include "common/PkcsObject.h"
#include "common/Trace.h"
#include "pkcs11/CryptoBox.h"
#include "pkcs11/Engine.h"
#include "pkcs11/Entry.h"
#include "pkcs11/Mechanisms.h"
#include "platform/System.h"

namespace {

// Serial numbers of one file whose times differ by this much are the same file
// (a file system that keeps local times, across a daylight-saving switch).
constexpr long long kClockShift = 3600;

// The eleventh byte stays zero and ends the string, as the field itself need not. A field of "0"
// and blanks, used when the file time cannot be read, gives 0.
long long SerialValue(const CK_UTF8CHAR* field)
{
    char digits[11] = {};
    std::memcpy(digits, field, 10);
    return std::strtoll(digits, nullptr, 10);
}

} // namespace

// Writes the file time as ten digits of seconds since 1970, then a zero byte and blanks: 86400
// becomes "0000086400". An unreadable time is no error and gives "0" with blanks, which still
// differs bytewise from the ten zeros of a real time 0. The write-protected bit is only ever set
// here, so the caller clears it first.
CK_RV SerialFromFileTime(const std::string& path, CK_UTF8CHAR* field, std::size_t size, CK_FLAGS* flags)
{
    if (size <= 10)
        return CKR_BUFFER_TOO_SMALL;
    std::memset(field, ' ', size);
    std::error_code error;
    const auto written = std::filesystem::last_write_time(path, error);
    if (error) {
        field[0] = '0';
        return CKR_OK;
    }
    const auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
    long long seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Holds the value to what ten digits can show; times before 1970 become 0.
    seconds = std::clamp(seconds, 0LL, 9999999999LL);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%010lld", seconds);
    std::memcpy(field, digits, 10);
    field[10] = 0;
    const auto status = std::filesystem::status(path, error);
    if (!error && flags != nullptr &&
        (status.permissions() & std::filesystem::perms::owner_write) == std::filesystem::perms::none)
        *flags |= CKF_WRITE_PROTECTED;
    return CKR_OK;
}

// Copies the PIN and appends a zero byte, so "1234" gives 5 bytes and an empty PIN gives one. A
// PIN with a zero inside is refused, because a reader of the terminated string would stop there
// and see a shorter PIN.
CK_RV PinWithZero(const CByteBuffer& pin, CByteBuffer& out)
{
    const std::uint32_t n = pin.Length();
    if (n != 0 && std::memchr(pin.Data(), 0, n) != nullptr)
        return CKR_PIN_INCORRECT;
    if (out.SetLength(n + 1) != CKR_OK)
        return CKR_HOST_MEMORY;
    if (n != 0)
        std::memcpy(out.Data(), pin.Data(), n);
    out.Data()[n] = 0;
    return CKR_OK;
}

CTokenFile::CTokenFile(const char* model)
{
    // The blanks laid down here are the padding for the label that m_InitFile later copies over
    // the front of the field.
    SetText(m_info.label, sizeof(m_info.label), "");
    SetText(m_info.manufacturerID, sizeof(m_info.manufacturerID), "Velquist");
    SetText(m_info.model, sizeof(m_info.model), model);
    SetText(m_info.serialNumber, sizeof(m_info.serialNumber), "");
    m_info.flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
    m_info.ulMaxSessionCount = kMaxTokenSessions;
    m_info.ulMaxRwSessionCount = kMaxTokenSessions;
    m_info.ulSessionCount = 0;
    m_info.ulRwSessionCount = 0;
    m_info.ulMaxPinLen = 32;
    m_info.ulMinPinLen = 2;
    m_info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    m_info.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    m_info.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    m_info.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    m_info.hardwareVersion = {1, 0};
    m_info.firmwareVersion = {3, 2};
}

CTokenFile::~CTokenFile() = default;

void CTokenFile::m_InitFile(const char* path, const char* label)
{
    CConfigFile config;
    if (config.Open("rb") == ini::kOk) {
        int value = 0;
        if (config.GetInt("PKCS11", "SoftTokenAlwaysPresent", &value) == ini::kOk)
            m_alwaysPresent = value;
        config.Close();
    }
    // The path has to be set before the two calls that follow, as both the clean-up and the serial
    // number work from it.
    m_path = path != nullptr ? path : "";
    // A process that died while it rewrote the file left its copy behind.
    platform::RemoveStaleRewriteCopies(m_path);
    if (label != nullptr)
        std::memcpy(m_info.label, label, std::min(sizeof(m_info.label), std::strlen(label)));
    m_RefreshSerial();

    // Each type in kFileTokenMechanisms needs a row that FindMechanism can find, because its info
    // is read directly.
    for (CK_MECHANISM_TYPE type : kFileTokenMechanisms)
        AddMechanism(type, FindMechanism(type)->info);
}

std::unique_ptr<CEngine> CTokenFile::NewEngine(CK_MECHANISM_TYPE mechanism, CSession* session)
{
    const MechanismRow* row = nullptr;
    // Only the listed types are looked up, so a mechanism that FindMechanism knows but the file
    // tokens do not list is refused.
    for (CK_MECHANISM_TYPE type : kFileTokenMechanisms)
        if (type == mechanism)
            row = FindMechanism(type);
    if (row == nullptr) {
        // Both file tokens refuse with the PKCS#12 token's text.
        TraceLog("CTokenP12::NewEngine() Mechanism %d not supported\n", static_cast<int>(mechanism));
        return nullptr;
    }
    return MakeEngine(*row, session);
}

CK_ULONG CTokenFile::GetDeviceError() { return 3; }

void CTokenFile::m_RefreshSerial()
{
    // The flag follows the file: set while its owner may not write it.
    m_info.flags &= ~static_cast<CK_FLAGS>(CKF_WRITE_PROTECTED);
    SerialFromFileTime(m_path, m_info.serialNumber, sizeof(m_info.serialNumber), &m_info.flags);
}

// Equal bytes mean no change, and so does a difference of exactly one hour either way. Against
// 1700000000, a serial of 1700003600 passes as the same file, while 1700003601 counts as changed.
bool CTokenFile::m_ChangedFromOutside(const CK_UTF8CHAR* serial) const
{
    if (std::memcmp(serial, m_info.serialNumber, sizeof(m_info.serialNumber)) == 0)
        return false;
    const long long shift = SerialValue(serial) - SerialValue(m_info.serialNumber);
    return shift != kClockShift && shift != -kClockShift;
}

void CTokenFile::m_NoteOutsideChange()
{
    if (m_alwaysPresent != 0 || !m_present)
        return;
    CK_UTF8CHAR serial[sizeof(m_info.serialNumber)];
    SerialFromFileTime(m_path, serial, sizeof serial, nullptr);
    if (!m_ChangedFromOutside(serial))
        return;
    // Remembered as a flag because a later m_RefreshSerial would take over the new serial, and
    // IsPresent could then no longer see a difference.
    m_outsideChange = true;
    // Ends the trust in the last look, so the next IsPresent examines the file at once.
    m_lookPresent.store(false, std::memory_order_release);
}

// Resetting the flags along with the objects makes the next FindObjects call LoadObjects again.
void CTokenFile::m_DropObjects()
{
    if (m_objects)
        m_objects->RemoveAll();
    m_publicLoaded = false;
    m_privateLoaded = false;
    m_objectsLoaded = false;
}

// Builds a throwaway object to learn whether the attributes are acceptable; the container is not
// touched.
CK_RV CTokenFile::m_TryObject(CAttributeList& attributes)
{
    CPkcsObject trial;
    const CK_RV rv = trial.Create(attributes);
    if (rv != CKR_OK)
        TraceLog("CToken::Create() Init of object failed\n");
    return rv;
}

// Accepts null, so a loader's result can be passed straight in. If the container refuses the
// object, the unique_ptr frees it.
void CTokenFile::m_AddObject(std::unique_ptr<CPkcsObject> object)
{
    CK_OBJECT_HANDLE handle = 0;
    if (object && m_objects->Add(object.get(), &handle) == CKR_OK)
        object.release();
}

// Looks for an object with the same class and the same value of one attribute. If the search list
// cannot be built, the answer is false, as for no match.
bool CTokenFile::m_HoldsObject(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    CAttributeList same;
    return same.SetULong(CKA_CLASS, objectClass) == CKR_OK && same.SetAttribute(type, value, length) == CKR_OK &&
           m_objects->ContainsMatch(same);
}

// The caller holds m_lock. Private objects go and public ones stay; m_objectsLoaded is cleared so
// that a search after the next login loads the private ones again.
void CTokenFile::m_LogoutLocked()
{
    // The qualified name matters: a plain Logout() would dispatch to CTokenFile::Logout, which
    // calls this method again without end.
    CToken::Logout(); // clears the flag and wipes the PIN
    if (m_objects)
        m_objects->RemoveByBool(CKA_PRIVATE, CK_TRUE);
    m_objectsLoaded = false;
    m_privateLoaded = false;
    m_ForgetFile();
}

CK_RV CTokenFile::Logout()
{
    MutexGuard guard(&m_lock);
    m_LogoutLocked();
    return CKR_OK;
}

bool CTokenFile::IsPresent()
{
    if (!m_initialized)
        return CToken::IsPresent();
    if (m_alwaysPresent != 0)
        return true;
    if (m_path.size() < 3)
        return false;
    const std::int64_t now = platform::CoarseMonotonicNs();
    // Only a positive answer is reused, and only for kPresenceTrustNs; after a negative one each
    // call looks again. The acquire load pairs with the release store below, so the time read
    // belongs to that look or a newer one.
    if (m_lookPresent.load(std::memory_order_acquire) &&
        now - m_lookTime.load(std::memory_order_relaxed) < kPresenceTrustNs)
        return true;
    // What the library object must hear of, told after the token lock is let
    // go; it acts when the running call leaves the library.
    bool signal = false, closeSessions = false, present = true;
    {
        MutexGuard guard(&m_lock);
        if (platform::DriveAVolumeMissing(m_path)) {
            if (m_present) {
                m_present = false;
                m_LogoutLocked();
                m_DropObjects();
                signal = closeSessions = true;
            }
            present = false;
        } else {
            CK_UTF8CHAR serial[sizeof(m_info.serialNumber)];
            CK_FLAGS flags = m_info.flags & ~static_cast<CK_FLAGS>(CKF_WRITE_PROTECTED);
            SerialFromFileTime(m_path, serial, sizeof serial, &flags);
            // The file is back after an absence. Its objects are loaded afresh, but no sessions
            // need closing, as that was asked for when it vanished.
            if (!m_present) {
                m_present = true;
                m_DropObjects();
                signal = true;
            } else if (m_outsideChange || m_ChangedFromOutside(serial)) {
                // Changed from outside: whatever the token knew of it is stale.
                m_LogoutLocked();
                m_DropObjects();
                signal = closeSessions = true;
                // A changed file is reported absent for one call, like a token taken out and put
                // back. The new serial is stored below, so the next call finds no difference and
                // answers true.
                present = false;
            }
            std::memcpy(m_info.serialNumber, serial, sizeof serial);
            m_info.flags = flags;
        }
        m_outsideChange = false;
        m_lookTime.store(now, std::memory_order_relaxed);
        m_lookPresent.store(present, std::memory_order_release);
    }
    if (signal) {
        // The shared pointer keeps the library object alive during the call; without a library
        // object there is no one to tell.
        if (std::shared_ptr<CCryptoBox> box = LibraryObject())
            box->DeferSlotChange(m_slotId, closeSessions);
    }
    return present;
}

CK_RV CTokenFile::Create(CK_OBJECT_HANDLE_PTR handle, CAttributeList& attributes)
{
    MutexGuard guard(&m_lock);
    const FrameTexts& texts = m_Texts();
    LoadObjects();
    if (!m_loggedIn) {
        TraceLog(texts.createNotLoggedIn);
        return CKR_USER_NOT_LOGGED_IN;
    }
    CK_RV rv = m_CheckNewObject(attributes);
    if (rv != CKR_OK)
        return rv;
    // Refused before the file is written, not after.
    if (IsWriteProtected()) {
        TraceLog("CToken::Create() Token is write protected\n");
        return CKR_TOKEN_WRITE_PROTECTED;
    }
    // Declared after the guard, so on each return path it is destroyed before the lock is
    // released.
    FileHold fileHold(*this);
    rv = m_ReopenFile(false);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG objectClass = 0;
    if (attributes.GetULong(CKA_CLASS, &objectClass) != CKR_OK) {
        TraceLog(texts.createNoClass);
        return texts.noClassAnswer;
    }
    // The file comes before the container: an object that could not be stored never gets a handle.
    rv = m_StoreObject(objectClass, attributes);
    if (rv != CKR_OK)
        return rv;
    rv = CToken::Create(handle, attributes);
    if (rv != CKR_OK && texts.traceCreateFailed)
        TraceLog(texts.createFailed);
    return rv;
}

CK_RV CTokenFile::Destroy(CK_OBJECT_HANDLE handle)
{
    MutexGuard guard(&m_lock);
    const FrameTexts& texts = m_Texts();
    if (!m_loggedIn) {
        TraceLog(texts.destroyNotLoggedIn);
        return CKR_USER_NOT_LOGGED_IN;
    }
    FileHold fileHold(*this);
    CK_RV rv = m_ReopenFile(true);
    if (rv != CKR_OK)
        return rv;
    CPkcsObject* object = GetObject(handle);
    if (object == nullptr) {
        TraceLog(texts.destroyNoObject);
        return CKR_OBJECT_HANDLE_INVALID;
    }
    StoredObject stored;
    // The description is taken while the object is acquired; from here on, stored and the handle
    // identify it and the pointer is not used again.
    m_DescribeObject(*object, stored);
    ReleaseObject(handle);
    // If the file cannot be changed, the method returns here and the object stays in the
    // container, matching the file.
    rv = m_UnstoreObject(stored, handle);
    if (rv != CKR_OK)
        return rv;
    rv = m_objects->Remove(handle);
    if (rv != CKR_OK) {
        TraceLog(texts.destroyNotRemoved);
        return rv;
    }
    return CKR_OK;
}
