/*
 * Keeps a token's objects in a PKCS#12 file and gives them out as PKCS#11 objects. Init reads the
 * file, loads what needs no PIN and settles the PIN policy; after a Login, LoadObjects adds the
 * keys and whatever else the PIN opens. m_codec holds the decoded file and m_pin the PIN that
 * opens it, both used under m_lock. A change goes a fixed way: hold the file, reopen it with
 * m_pin, edit the bags in m_codec, write the file and refresh the serial number. When a step fails
 * after the codec was touched, m_Reopen reads the file again and so drops the unsaved edits.
 */
#include "pkcs11/TokenP12.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "CryptoLib/der.h"
#include "CryptoLib/pkcs7.h"
#include "CryptoLib/rsa.h"
#include "common/AttributeList.h"
#include "common/IniFile.h"
#include "common/KeyAttributes.h"
#include "common/ObjectTable.h"
#include "common/PkcsObject.h"
#include "common/Trace.h"

namespace {

// At most this many objects share one CKA_ID (a key, its certificate and its
// public key, with room to spare).
constexpr CK_ULONG kMaxSameId = 16;
// The characters a PIN may not follow for longer than the policy's MaxInSeq:
// the alphabet, the digits up and down, the alphabet backwards and the three
// letter rows of a keyboard forwards and back.
constexpr char kSequences[] = "abcdefghijklmnopqrstuvwxyz012345678987654321zyxwvutsrqponmlkjihgfedcba"
                              "qwertyuiopoiuytrewqasdfghjklkjhgfdsazxcvbnmnbvcxz";
// 26 letters, 18 digits and 26 letters make 70, the keyboard rows 19 + 17 + 13 = 49. The character
// at a turning point stands once (8, 9, 8), so a run that turns round there still counts as one
// sequence in IsPinValid. The closing zero is left out of the count.
static_assert(sizeof(kSequences) - 1 == 119);

// A configuration integer; false when the file or the key is missing.
bool ConfigInt(const char* section, const char* key, int* value)
{
    CConfigFile config;
    if (config.Open("rb") != ini::kOk)
        return false;
    // The answer is kept until the file is closed, so a missing key closes it just as a found one
    // does.
    const bool found = config.GetInt(section, key, value) == ini::kOk;
    config.Close();
    return found;
}

// An attribute's bytes from a list; false when it is absent.  Values that may
// be secret go into a SecureBytes, which wipes them when it lets them go.
template <class Bytes>
bool ListBytes(CAttributeList& list, CK_ATTRIBUTE_TYPE type, Bytes& out)
{
    if (!list.Contains(type))
        return false;
    // The first call passes no buffer and yields the length; the second fetches the bytes. An
    // attribute that is present but empty gives true with an empty result, which callers tell
    // apart from an absent one.
    CK_ULONG n = 0;
    if (list.GetValue(type, nullptr, &n) != CKR_OK)
        return false;
    out.resize(n);
    if (n != 0 && list.GetValue(type, out.data(), &n) != CKR_OK)
        return false;
    // The second call reports the length again, and the result is cut to what was really
    // delivered.
    out.resize(n);
    return true;
}
// The same two-step read for an object of the container. On false the contents of out mean nothing
// and must not be used.
bool ObjectBytes(CPkcsObject& object, CK_ATTRIBUTE_TYPE type, std::vector<std::uint8_t>& out)
{
    if (!object.Contains(type))
        return false;
    CK_ULONG n = 0;
    if (object.GetValue(type, nullptr, &n) != CKR_OK)
        return false;
    out.resize(n);
    if (n != 0 && object.GetValue(type, out.data(), &n) != CKR_OK)
        return false;
    out.resize(n);
    return true;
}

// Two empty values are equal, and memcmp is not reached for them, so a null pointer with length 0
// is allowed on either side.
bool SameBytes(const std::uint8_t* a, std::size_t aLength, const std::vector<std::uint8_t>& b)
{
    return aLength == b.size() && (aLength == 0 || std::memcmp(a, b.data(), aLength) == 0);
}

// The policy record as a data bag's value: the file holds DER elements only,
// so the seven bytes travel as an OCTET STRING.
std::vector<std::uint8_t> PolicyBagValue(const std::array<std::uint8_t, P12PinPolicy::kSize>& r)
{
    // 0x04 is the DER tag of an OCTET STRING, and a length below 128 fits in one byte: seven
    // policy bytes become the nine bytes 04 07 and the record. LoadObjects takes the two leading
    // bytes off again.
    std::vector<std::uint8_t> out = {0x04, static_cast<std::uint8_t>(r.size())};
    out.insert(out.end(), r.begin(), r.end());
    return out;
}

} // namespace

// The context exists from the start, and m_ForgetFile replaces it instead of releasing it, so the
// methods use m_codec without a null check.
CTokenP12::CTokenP12() : CTokenFile("PKCS 12"), m_codec(std::make_unique<CPkcs12Context>()) {}

CTokenP12::~CTokenP12() = default;

CK_RV CTokenP12::Init(const char* path, const char* label, CK_SLOT_ID slotId)
{
    // LoadObjects and LoadPinPolicy take m_lock again while it is held here, as Login does inside
    // SetPIN; the lock must therefore be one its owner can take repeatedly.
    MutexGuard guard(&m_lock);
    CK_RV rv = CToken::Init(slotId);
    if (rv != CKR_OK) {
        TraceLog("CTokenP12::Init() Generic initialization failed\n");
        return rv;
    }
    if (path == nullptr) {
        TraceLog("CTokenP12::Init() Out of memory\n");
        return CKR_HOST_MEMORY;
    }
    // Sets m_path, which the read below depends on, and must come after the generic Init.
    m_InitFile(path, label);
    if (m_alwaysPresent != 0)
        TraceLog("CTokenP12::Init() Soft token %d always present\n", static_cast<int>(slotId));
    // A missing or empty file is an empty token; one that exists but cannot
    // be read is not a token at all.
    rv = m_codec->Read(m_path.c_str());
    if (rv != CKR_OK) {
        TraceLog("CTokenP12::Init() Failed to read %s\n", m_path.c_str());
        return rv;
    }
    // Objects before the policy: LoadPinPolicy looks for the policy record among the loaded
    // objects and turns to the configuration when it finds none there.
    LoadObjects();
    LoadPinPolicy();
    // The limits reported to clients are the ones IsPinValid enforces, so they are copied after
    // the policy is settled.
    m_info.ulMinPinLen = m_policy.minPinLen;
    m_info.ulMaxPinLen = m_policy.maxPinLen;
    return CKR_OK;
}

// Tests a PIN against the file on disk, not against the decoded copy. The read replaces the
// codec's contents, so after a failure a caller has to bring the codec back to a known state:
// Login does it with m_ForgetFile, SetPIN with m_Reopen. On success the codec is left open with
// this PIN, and withZero holds the form to store in m_pin.
CK_RV CTokenP12::m_CheckPin(const CByteBuffer& pin, CByteBuffer& withZero)
{
    CK_RV rv = PinWithZero(pin, withZero);
    if (rv != CKR_OK)
        return rv;
    rv = m_codec->Read(m_path.c_str());
    if (rv != CKR_OK)
        return rv;
    return m_codec->CheckPIN(withZero.Data(), withZero.Length());
}

CK_RV CTokenP12::Login(CK_USER_TYPE user, const CByteBuffer& pin)
{
    MutexGuard guard(&m_lock);
    // Answered before the PIN is looked at, so a repeated login cannot disturb m_pin or the open
    // codec.
    if (m_loggedIn)
        return CKR_USER_ALREADY_LOGGED_IN;
    CK_RV rv = CToken::Login(user, pin);
    if (rv != CKR_OK) {
        TraceLog("CTokenP12::Login() Generic PIN check failed\n");
        return rv;
    }
    CByteBuffer withZero;
    rv = m_CheckPin(pin, withZero);
    if (rv != CKR_OK) {
        // A refused PIN must leave nothing behind: the stored PIN is cleared and the codec starts
        // again from the file without a PIN.
        m_pin.Clear();
        m_ForgetFile();
        TraceLog("CTokenP12::Login() Failed to verify PIN\n");
        return rv;
    }
    // The stored form includes the closing zero, because m_Reopen and m_RewriteBags hand m_pin to
    // the codec as it is.
    m_pin.AssignBuffer(withZero);
    // Set before the policy is stored below, since creating a token object asks for a logged-in
    // user.
    m_loggedIn = true;
    int minPinLen = 0;
    // The number read here is not used; what counts is that MinPinLen is configured at all. The
    // limits themselves come from m_policy, which LoadPinPolicy has already filled.
    if (!m_policyFound && ConfigInt("Soft Tokens", "MinPinLen", &minPinLen)) {
        // From now on the file carries the configured policy.
        m_policyFound = true;
        const auto record = m_policy.Bytes();
        const CK_OBJECT_CLASS dataClass = CKO_DATA;
        const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE policy[] = {
            {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&dataClass), sizeof dataClass},
            {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
            {CKA_PRIVATE, const_cast<CK_BBOOL*>(&no), 1},
            {CKA_MODIFIABLE, const_cast<CK_BBOOL*>(&no), 1},
            {CKA_OBJECT_ID, const_cast<char*>(kP12PolicyObjectId), sizeof(kP12PolicyObjectId) - 1},
            {CKA_VALUE, const_cast<std::uint8_t*>(record.data()), record.size()},
        };
        CK_OBJECT_HANDLE handle = 0;
        // The result is not looked at: the login stands even if the file cannot take the policy
        // record.
        CToken::Create(&handle, policy, sizeof policy / sizeof policy[0]);
    }
    return CKR_OK;
}

// A new context lets go of the decoded bags together with what the PIN had opened. Reading the
// file again without a PIN keeps the bags that need none within reach of the next LoadObjects.
void CTokenP12::m_ForgetFile()
{
    m_codec = std::make_unique<CPkcs12Context>();
    m_codec->Read(m_path.c_str());
}

CK_RV CTokenP12::SetPIN(const CByteBuffer& oldPin, const CByteBuffer& newPin)
{
    MutexGuard guard(&m_lock);
    CK_RV rv = CToken::SetPIN(oldPin, newPin);
    if (rv != CKR_OK) {
        TraceLog("CTokenP12::SetPIN() Generic set PIN failed\n");
        return rv;
    }
    // No other process rewrites the file between our read and our write.
    FileHold fileHold(*this);
    // Remembered because Login below sets m_loggedIn; it decides whether the way out keeps the
    // session's login or ends the temporary one.
    const bool wasLoggedIn = m_loggedIn;
    if (wasLoggedIn) {
        // The old PIN is checked against the file itself; the login and its
        // objects stay as they are.
        CByteBuffer withZero;
        // The base class is called directly: this class's own Login would answer
        // CKR_USER_ALREADY_LOGGED_IN before checking anything.
        rv = CToken::Login(CKU_USER, oldPin);
        if (rv == CKR_OK)
            rv = m_CheckPin(oldPin, withZero);
        if (rv == CKR_OK)
            m_pin.AssignBuffer(withZero);
    } else {
        // A full login for the length of the call, which opens the codec and fills m_pin. It
        // cleans up after itself when the PIN is wrong, so the failure branch below has work to do
        // for an existing login only.
        rv = Login(CKU_USER, oldPin);
    }
    if (rv != CKR_OK) {
        TraceLog("CTokenP12::SetPIN() verify pin failed\n");
        if (wasLoggedIn)
            m_Reopen(); // the token's own PIN still opens the file
        return rv;
    }
    // Every failure from here leaves the login as it was before the call.
    auto restore = [&] {
        // A login made by this call is ended again; an existing one is restored by rereading the
        // file with m_pin, which also discards a new PIN already set in the codec.
        if (!wasLoggedIn)
            m_LogoutLocked();
        else
            m_Reopen();
    };
    CByteBuffer newWithZero;
    rv = PinWithZero(newPin, newWithZero);
    // The policy is applied to the PIN without its closing zero, which would otherwise count
    // towards the length and as a non-digit. A PIN holding a zero byte is reported as invalid
    // here, while another failure of PinWithZero passes on to the check below.
    if (rv == CKR_PIN_INCORRECT || !IsPinValid(newPin.Data(), newPin.Length())) {
        TraceLog("CTokenP12::SetPIN() Invalid new pin\n");
        restore();
        return CKR_PIN_INVALID;
    }
    // Changes the decoded copy; the file keeps the old PIN until Write succeeds.
    if (rv == CKR_OK)
        rv = m_codec->SetPIN(newWithZero.Data(), newWithZero.Length());
    if (rv != CKR_OK) {
        TraceLog("CTokenP12::SetPIN() Failed to set PIN\n");
        restore();
        return rv;
    }
    rv = m_codec->Write(m_path.c_str());
    if (rv != CKR_OK) {
        // The file still holds the old PIN, and so does the token.
        TraceLog("CTokenP12::SetPIN() Failed to encode, bad PIN???\n");
        restore();
        return rv;
    }
    // Replaced after the write and not before, because restore needs the PIN that still opens the
    // file.
    m_pin.AssignBuffer(newWithZero);
    // The write has moved the file's modification time. Without the new serial number the next
    // presence look would take the token's own change for an outside one and log the user out.
    m_RefreshSerial();
    if (!wasLoggedIn)
        m_LogoutLocked();
    return CKR_OK;
}

// Reads the file and opens it with the stored PIN. This gives a change the current contents to
// work on, and it is also the rollback: bags edited in the codec but not written are gone
// afterwards.
CK_RV CTokenP12::m_Reopen()
{
    if (m_pin.Length() == 0)
        return CKR_USER_NOT_LOGGED_IN;
    CK_RV rv = m_codec->Read(m_path.c_str());
    if (rv == CKR_OK)
        rv = m_codec->CheckPIN(m_pin.Data(), m_pin.Length());
    return rv;
}

CK_RV CTokenP12::m_GetObjects(SecureBytes& buffer, std::vector<P12Object>& objects)
{
    // The records and their data share one buffer; it grows until all fit.
    const std::size_t limit = 64 * m_codec->Image().size() + (1u << 20);
    // The size doubles from 1024 and is compared with the limit after the attempt, so the last
    // size tried can be the first above it. For a file image of 10,000 bytes the limit is 640,000
    // + 1,048,576 = 1,688,576; 1,048,576 is followed by a try with 2,097,152, and if that is too
    // small the error is returned.
    std::size_t size = 1024;
    CK_ULONG count = 0;
    for (;;) {
        buffer.assign(size, 0);
        const CK_RV rv = m_codec->GetObjects(&count, buffer.data(), buffer.size());
        if (rv == CKR_OK)
            break;
        // An error other than a short buffer ends the loop at once, as a larger buffer would not
        // help.
        if (rv != CKR_BUFFER_TOO_SMALL || size > limit)
            return rv;
        size *= 2;
    }
    objects.resize(count);
    // The records are copied out, but their pointers still lead into buffer: a caller must keep
    // buffer alive and unchanged for as long as it uses objects.
    if (count != 0)
        std::memcpy(objects.data(), buffer.data(), count * sizeof(P12Object));
    return CKR_OK;
}

CK_RV CTokenP12::LoadObjects()
{
    MutexGuard guard(&m_lock);
    if (!m_objects)
        return CKR_GENERAL_ERROR;
    // After Init the public part is loaded, and calls return here until a login makes the private
    // part due. Once both are loaded they return here again, until the flags are reset.
    if (m_publicLoaded && (m_privateLoaded || !m_loggedIn))
        return CKR_OK;
    TraceLog("CTokenP12::LoadObjects() Load objects for slot %d\n", static_cast<int>(m_slotId));
    // A reload after the file changed reads it again.
    if (!m_publicLoaded) {
        // The stored PIN may no longer open a file that was replaced. The user is then logged out
        // and loading goes on with what needs no PIN.
        if (m_loggedIn && m_Reopen() != CKR_OK)
            m_LogoutLocked();
        // Asked anew rather than as an else branch, because the logout just above may have changed
        // the answer.
        if (!m_loggedIn) {
            // A file that is there and cannot be read shows no objects at all,
            // not those of an empty token.
            const CK_RV rv = m_codec->Read(m_path.c_str());
            if (rv != CKR_OK) {
                TraceLog("CTokenP12::LoadObjects() Failed to read %s\n", m_path.c_str());
                return rv;
            }
        }
    }
    SecureBytes buffer;
    std::vector<P12Object> bags;
    if (m_GetObjects(buffer, bags) != CKR_OK) {
        TraceLog("CTokenP12::LoadObjects() Failed to get keys\n");
        return CKR_DEVICE_ERROR;
    }
    // Fixed before the loop for the whole run. At Init public is true and private false, at the
    // first load after a login it is the other way round, and a reload with a login standing has
    // both true.
    const bool loadPublic = !m_publicLoaded;
    const bool loadPrivate = m_loggedIn && !m_privateLoaded;
    auto name = [](CPkcsObject& object, const P12Object& bag) {
        if (bag.label)
            object.SetAttribute(CKA_LABEL, bag.label, std::strlen(bag.label));
    };
    // Certificates and data objects of an encrypted safe appear with the PIN:
    // the login's pass adds those not loaded yet.
    auto known = [&](CK_OBJECT_CLASS objectClass, const P12Object& bag) {
        // The comparison is made in a later pass only, by class and value. On a first load every
        // usable bag is taken as it comes, even if two hold the same value.
        return !loadPublic && m_HoldsObject(objectClass, CKA_VALUE, bag.value, bag.valueLength);
    };
    static const std::uint8_t kNothing = 0;
    // Certificates first, so that a key finds its certificate's public key.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < bags.size(); ++i) {
            const P12Object& bag = bags[i];
            if (bag.value == nullptr || bag.valueLength == 0)
                continue;
            const bool isPublic = bag.objectClass == CKO_DATA || bag.objectClass == CKO_CERTIFICATE;
            // Pass 0 takes data objects and certificates, pass 1 the keys.
            if (isPublic != (pass == 0))
                continue;
            // A bag without an identifier gives an empty attribute: length 0 with a pointer that
            // is still not null.
            const std::uint8_t* id = bag.id ? bag.id : &kNothing;
            const CK_ULONG idLength = bag.id ? bag.idLength : 0;
            bool failed = false;
            if (bag.objectClass == CKO_DATA && (loadPublic || loadPrivate)) {
                const bool policy = bag.application != nullptr && std::strcmp(bag.application, kP12PolicyObjectId) == 0;
                const std::uint8_t* value = bag.value;
                CK_ULONG length = bag.valueLength;
                // The policy record travels as an OCTET STRING.
                if (policy && length == 2 + P12PinPolicy::kSize && value[0] == 0x04 &&
                    value[1] == P12PinPolicy::kSize) {
                    // The nine bytes 04 07 and the record shrink to the seven of the record.
                    // LoadPinPolicy ignores values longer than that, so the wrapped form would not
                    // be recognised there.
                    value += 2;
                    length -= 2;
                }
                // The container holds the unwrapped value, so the search for a known object has to
                // use it too; with the raw bag the policy would be added a second time at login.
                P12Object shown = bag;
                shown.value = value;
                shown.valueLength = length;
                if (known(CKO_DATA, shown))
                    continue;
                // For data objects the bag's identifier is shown as CKA_APPLICATION, and the bag's
                // own application field becomes CKA_OBJECT_ID below. m_StoreObject and
                // m_DescribeObject use the same mapping, and the three must stay in step.
                auto object = LoadData(value, length, id, idLength);
                if (object) {
                    name(*object, bag);
                    if (bag.application)
                        object->SetAttribute(CKA_OBJECT_ID, bag.application, bag.applicationLength);
                    if (policy)
                        object->SetBool(CKA_MODIFIABLE, CK_FALSE);
                    m_AddObject(std::move(object));
                } else {
                    failed = true;
                }
            } else if (bag.objectClass == CKO_CERTIFICATE && (loadPublic || loadPrivate)) {
                if (known(CKO_CERTIFICATE, bag))
                    continue;
                CertificateInfo record;
                auto certificate = LoadCertificate(record, bag.value, bag.valueLength);
                // With no key data given, the public key is read from the certificate record that
                // LoadCertificate has just filled, along with its key usage. A certificate whose
                // key cannot be loaded as RSA still appears, without a public key object, and is
                // not counted as failed.
                auto pub = certificate ? LoadPublicKey(record, nullptr, 0) : nullptr;
                failed = !certificate;
                for (auto* object : {&certificate, &pub}) {
                    if (!*object)
                        continue;
                    (*object)->SetAttribute(CKA_ID, id, idLength);
                    name(**object, bag);
                    m_AddObject(std::move(*object));
                }
            } else if (bag.objectClass == CKO_PRIVATE_KEY && loadPrivate) {
                const P12Object* certificate = nullptr;
                // The partner is found by an equal identifier among all bags, whatever their order
                // in the file. It supplies the private key's subject and, through its key usage,
                // the permitted operations.
                for (const P12Object& other : bags) {
                    if (other.objectClass == CKO_CERTIFICATE && other.value && bag.id && other.id &&
                        other.idLength == bag.idLength && std::memcmp(other.id, bag.id, bag.idLength) == 0) {
                        certificate = &other;
                        break;
                    }
                }
                std::unique_ptr<CPkcsObject> priv, pub;
                if (certificate) {
                    priv = LoadPrivateKey(certificate->value, certificate->valueLength, bag.value, bag.valueLength);
                } else {
                    CertificateInfo none;
                    // Without a certificate the public key comes from the modulus and public
                    // exponent inside the private key. The empty record carries no key usage
                    // extension, so all usages are granted.
                    pub = LoadPublicKey(none, bag.value, bag.valueLength);
                    priv = LoadPrivateKey(nullptr, 0, bag.value, bag.valueLength);
                }
                failed = !priv;
                if (priv) {
                    priv->SetAttribute(CKA_ID, id, idLength);
                    name(*priv, bag);
                    m_AddObject(std::move(priv));
                    // Added after its private key has loaded, and left out when a public key with
                    // this identifier is already there, as it can be after a reload of the private
                    // part.
                    if (pub && !m_HoldsObject(CKO_PUBLIC_KEY, CKA_ID, id, idLength)) {
                        pub->SetAttribute(CKA_ID, id, idLength);
                        name(*pub, bag);
                        m_AddObject(std::move(pub));
                    }
                }
            } else if (bag.objectClass == CKO_SECRET_KEY && loadPrivate) {
                auto secret = LoadSecretKey(bag.value, bag.valueLength);
                failed = !secret;
                if (secret) {
                    secret->SetAttribute(CKA_ID, id, idLength);
                    name(*secret, bag);
                    m_AddObject(std::move(secret));
                }
            }
            if (failed)
                TraceLog("CTokenP12::LoadObjects() Failed to load object (%d, %d)\n", static_cast<int>(i),
                         static_cast<int>(bag.objectClass));
        }
    }
    // Set even if single bags failed: those were traced above and are not tried again until the
    // load state is reset.
    m_publicLoaded = true;
    // Without a login the private part stays due, so the first call after a login does not return
    // early.
    m_privateLoaded = m_loggedIn;
    m_objectsLoaded = m_loggedIn;
    TraceLog("CTokenP12::LoadObjects() Public objects loaded for slot %d\n", static_cast<int>(m_slotId));
    if (m_privateLoaded)
        TraceLog("CTokenP12::LoadObjects() Private objects loaded for slot %d\n", static_cast<int>(m_slotId));
    return CKR_OK;
}

// Takes the policy from the file's policy object if one is loaded, else from the configuration,
// whose missing keys leave the defaults of P12PinPolicy standing.
void CTokenP12::LoadPinPolicy()
{
    MutexGuard guard(&m_lock);
    CAttributeList search;
    search.SetAttribute(CKA_OBJECT_ID, kP12PolicyObjectId, sizeof(kP12PolicyObjectId) - 1);
    CK_ULONG cursor = 0;
    if (m_objects) {
        for (CK_OBJECT_HANDLE h = NextObject(&cursor); h != 0; h = NextObject(&cursor)) {
            CPkcsObject* object = GetObject(h);
            if (object == nullptr)
                continue;
            std::vector<std::uint8_t> value;
            const bool match = object->Matches(search) && ObjectBytes(*object, CKA_VALUE, value) &&
                               value.size() <= P12PinPolicy::kSize;
            // The value has been copied, so the object is given back before the loop goes on or
            // returns; each object fetched here needs this release.
            ReleaseObject(h);
            if (!match)
                continue;
            std::uint8_t record[P12PinPolicy::kSize];
            // A record shorter than seven bytes overlays the start of the current policy: four
            // bytes replace the first four and the last three keep their values.
            const auto current = m_policy.Bytes();
            std::memcpy(record, current.data(), sizeof record);
            if (!value.empty())
                std::memcpy(record, value.data(), value.size());
            m_policy = P12PinPolicy{record[0], record[1], record[2], record[3], record[4], record[5], record[6]};
            // A record with a higher format still sets the limits, but leaves m_policyFound as it
            // was; Login consults that flag before it stores a policy.
            if (m_policy.format <= 7)
                m_policyFound = true;
            return;
        }
    }
    m_policy = P12PinPolicy{};
    CConfigFile config;
    if (config.Open("rb") != ini::kOk)
        return;
    struct Setting {
        const char* key;
        std::uint8_t* field;
    } settings[] = {{"MinPinLen", &m_policy.minPinLen}, {"MaxPinLen", &m_policy.maxPinLen},
                    {"MaxInRow", &m_policy.maxInRow},   {"MaxInSeq", &m_policy.maxInSeq},
                    {"MinDigits", &m_policy.minDigits}, {"MinNonDigits", &m_policy.minNonDigits}};
    for (const Setting& s : settings) {
        int value = 0;
        if (config.GetInt("Soft Tokens", s.key, &value) == ini::kOk)
            *s.field = static_cast<std::uint8_t>(value & 0xFF);
    }
    config.Close();
    // With a limit of 1 a single doubled character would be refused, and with 0 any PIN of two or
    // more characters, since even a run of one exceeds it.
    m_policy.maxInRow = std::max<std::uint8_t>(m_policy.maxInRow, 2);
    m_policy.maxInSeq = std::max<std::uint8_t>(m_policy.maxInSeq, 2);
    // Keeps the policy satisfiable. With a minimum length of 4 and three digits and three
    // non-digits demanded, the minimum becomes 6; a configured maximum of 5 is then raised to 6 as
    // well.
    m_policy.minPinLen =
        static_cast<std::uint8_t>(std::max<int>(m_policy.minPinLen, m_policy.minDigits + m_policy.minNonDigits) & 0xFF);
    m_policy.maxPinLen = std::max(m_policy.maxPinLen, m_policy.minPinLen);
}

// Expects the PIN without a closing zero. The tests go from length through character counts to
// runs and sequences, and the first one that fails decides the trace.
bool CTokenP12::IsPinValid(const unsigned char* pin, CK_ULONG length)
{
    if (length < m_policy.minPinLen || length > m_policy.maxPinLen) {
        TraceLog("CTokenP12::IsPinValid() Pin too short or too long\n");
        return false;
    }
    CK_ULONG digits = 0;
    for (CK_ULONG i = 0; i < length; ++i)
        digits += pin[i] >= '0' && pin[i] <= '9';
    if (digits < m_policy.minDigits) {
        TraceLog("CTokenP12::IsPinValid() Too few digits (%d wanted)\n", m_policy.minDigits);
        return false;
    }
    if (length - digits < m_policy.minNonDigits) {
        TraceLog("CTokenP12::IsPinValid() Too few non-digits (%d wanted)\n", m_policy.minNonDigits);
        return false;
    }
    CK_ULONG run = 1;
    for (CK_ULONG i = 1; i < length; ++i) {
        // Counts equal neighbours and starts again at 1 on a change. With a limit of 2, "aab"
        // passes and "aaa" reaches 3 and is refused.
        run = pin[i] == pin[i - 1] ? run + 1 : 1;
        if (run > m_policy.maxInRow) {
            TraceLog("CTokenP12::IsPinValid() Too many in row (%d allowed)\n", m_policy.maxInRow);
            return false;
        }
    }
    constexpr std::size_t table = sizeof(kSequences) - 1;
    for (CK_ULONG i = 0; i < length; ++i) {
        // Each start in the PIN is tried against each start in the table, and k is the length they
        // share. With a limit of 3, "Abcd" gives k = 4 and is refused, while "abce" stops at 3 and
        // passes. The PIN is folded to lower case because the table holds lower-case letters.
        // Neighbouring parts of the table run on into each other, so "yz01" counts as four.
        for (std::size_t j = 0; j < table; ++j) {
            std::size_t k = 0;
            while (i + k < length && j + k < table &&
                   std::tolower(pin[i + k]) == static_cast<unsigned char>(kSequences[j + k]))
                ++k;
            if (k > m_policy.maxInSeq) {
                TraceLog("CTokenP12::IsPinValid() Too many in sequence (%d allowed)\n", m_policy.maxInSeq);
                return false;
            }
        }
    }
    return true;
}

// Writes the codec's contents and takes over the new modification time as the serial number. A
// failed write leaves the serial alone; undoing the edits is the caller's part.
CK_RV CTokenP12::m_WriteFile()
{
    const CK_RV rv = m_codec->Write(m_path.c_str());
    if (rv == CKR_OK)
        m_RefreshSerial();
    return rv;
}

// Edits the decoded bags as a list and encodes the list back into the codec. The file is not
// written here: callers follow with m_WriteFile. Whatever pointers the edit puts into a record
// must stay valid until EncodeObjects has returned.
CK_RV CTokenP12::m_RewriteBags(const std::function<CK_RV(std::vector<P12Object>&)>& edit)
{
    SecureBytes buffer;
    std::vector<P12Object> bags;
    CK_RV rv = m_GetObjects(buffer, bags);
    if (rv != CKR_OK)
        return rv;
    rv = edit(bags);
    // A refused edit returns before the encoding, so the codec still holds the bags as they were.
    if (rv != CKR_OK)
        return rv;
    return m_codec->EncodeObjects(bags.data(), bags.size(), m_pin.Data(), m_pin.Length());
}

const CTokenFile::FrameTexts& CTokenP12::m_Texts() const
{
    // Filled by position: the order has to follow the members of FrameTexts.
    static constexpr FrameTexts kTexts{
        "CTokenP12::Create() User not logged in\n",
        "CTokenP12::Create() Can't access CKA_CLASS value\n",
        CKR_TEMPLATE_INCONSISTENT,
        true,
        "CTokenP12::Create() Generic create failed\n",
        "CTokenP12::Destroy() User not logged in\n",
        "CTokenP12::Destroy() No such object",
        "CTokenP12::Destroy() Failed remove handle\n",
    };
    return kTexts;
}

CK_RV CTokenP12::m_CheckNewObject(CAttributeList& attributes)
{
    if (!attributes.IsBool(CKA_TOKEN, CK_TRUE)) {
        TraceLog("CToken::Create() Not a token object\n");
        return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

CK_RV CTokenP12::m_ReopenFile(bool destroying)
{
    // The file is read again before each change, so that a new or removed object is applied to
    // what the disk holds now and not to an older decoded copy.
    const CK_RV rv = m_Reopen();
    if (rv != CKR_OK) {
        if (destroying)
            TraceLog("CTokenP12::Destroy() Failed to verify PIN\n");
        else
            TraceLog("CTokenP12::p12AddPrivateKey() Failed to verify PIN\n");
    }
    return rv;
}

CK_RV CTokenP12::m_StoreObject(CK_OBJECT_CLASS objectClass, CAttributeList& attributes)
{
    std::vector<std::uint8_t> id, label, objectId;
    SecureBytes value; // a secret key's value among them
    const bool hasId = ListBytes(attributes, CKA_ID, id);
    const bool hasLabel = ListBytes(attributes, CKA_LABEL, label);
    std::string labelText(label.begin(), label.end());
    // Null means no label, which differs from a label that is empty. The pointer leads into
    // labelText, which therefore has to outlive the Add calls.
    const char* labelPointer = hasLabel ? labelText.c_str() : nullptr;
    auto requireValue = [&]() -> bool {
        if (ListBytes(attributes, CKA_VALUE, value))
            return true;
        TraceLog("CTokenP12::Create() CKA_VALUE must be specified\n");
        return false;
    };
    // Asked before the codec gains a bag, so a refusal here needs no rollback.
    CK_RV rv = m_TryObject(attributes);
    if (rv != CKR_OK)
        return rv;
    bool writeFile = true;
    switch (objectClass) {
    case CKO_DATA: {
        std::vector<std::uint8_t> application;
        const bool hasApplication = ListBytes(attributes, CKA_APPLICATION, application);
        // CKA_APPLICATION takes the place of CKA_ID as the bag's identifier; removal later looks
        // the bag up by the same attribute.
        if (hasApplication)
            id = application;
        if (!requireValue())
            return CKR_TEMPLATE_INCOMPLETE;
        // An absent value makes the template incomplete, an empty one is an invalid value.
        // LoadObjects skips bags without contents, so an empty object would vanish at the next
        // load.
        if (value.empty()) {
            TraceLog("CTokenP12::Create() No data specified\n");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        ListBytes(attributes, CKA_OBJECT_ID, objectId);
        std::string oid(objectId.begin(), objectId.end());
        const bool policy = oid == kP12PolicyObjectId && value.size() <= P12PinPolicy::kSize;
        if (policy) {
            // Zeros fill up a short record: a value of four bytes is stored as 04 07, the four
            // bytes and three zeros.
            std::array<std::uint8_t, P12PinPolicy::kSize> record{};
            std::copy(value.begin(), value.end(), record.begin());
            const std::vector<std::uint8_t> bagValue = PolicyBagValue(record);
            value.assign(bagValue.begin(), bagValue.end());
        }
        const bool withId = hasApplication || hasId;
        rv = m_codec->Add(CKO_DATA, value.data(), value.size(), withId ? id.data() : nullptr, id.size(), labelPointer,
                          labelText.size(), oid.empty() ? nullptr : oid.c_str(), oid.size());
        if (rv != CKR_OK) {
            TraceLog("CTokenP12::Create() Failed to add crl to store\n");
            return rv;
        }
        break;
    }
    case CKO_CERTIFICATE: {
        if (!attributes.Contains(CKA_CERTIFICATE_TYPE)) {
            TraceLog("CTokenP12::Create() CKA_CERTIFICATE_TYPE must be specified\n");
            return CKR_TEMPLATE_INCOMPLETE;
        }
        if (!requireValue())
            return CKR_TEMPLATE_INCOMPLETE;
        if (value.empty()) {
            TraceLog("CTokenP12::Create() No certificate data found\n");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // The decoded record is not used further; decoding is the test that keeps data which is no
        // X.509 certificate out of the file.
        CertificateInfo record;
        const int rc = DecodeCertificate(record, value.data(), value.size());
        if (rc < 0) {
            TraceLog("CTokenP12::Create() Can't decode certificate, rc = %d\n", rc);
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        rv = m_codec->Add(CKO_CERTIFICATE, value.data(), value.size(), hasId ? id.data() : nullptr, id.size(),
                          labelPointer, labelText.size(), nullptr, 0);
        if (rv != CKR_OK) {
            TraceLog("CTokenP12::Create() Failed to add certificate to store\n");
            return rv;
        }
        break;
    }
    case CKO_PUBLIC_KEY:
        // The file holds no public keys: the object lives in memory only.
        writeFile = false;
        break;
    case CKO_PRIVATE_KEY: {
        if (!attributes.Contains(CKA_KEY_TYPE)) {
            TraceLog("CTokenP12::Create() CKA_KEY_TYPE must be specified\n");
            return CKR_TEMPLATE_INCOMPLETE;
        }
        // The PrivateKeyInfo of any key size: measured first.
        CK_ULONG length = 0;
        rv = rsaBuildPrivateKeyInfo(nullptr, &length, &attributes);
        SecureBytes info;
        if (rv == CKR_OK) {
            info.assign(length, 0);
            rv = rsaBuildPrivateKeyInfo(info.data(), &length, &attributes);
            // The first call gave the room to reserve; the second sets length to what it wrote,
            // and the buffer is cut to that before it goes into the bag.
            info.resize(length);
        }
        if (rv != CKR_OK) {
            TraceLog("CTokenP12::Create() Failed to build private key info\n");
            return rv;
        }
        rv = m_codec->Add(CKO_PRIVATE_KEY, info.data(), info.size(), hasId ? id.data() : nullptr, id.size(),
                          labelPointer, labelText.size(), nullptr, 0);
        if (rv != CKR_OK) {
            TraceLog("CTokenP12::Create() Failed to add private key to store\n");
            return rv;
        }
        // The list describes the object that is put into the container after this method, so the
        // new key behaves there as private, sensitive and not extractable whatever the template
        // said.
        attributes.SetBool(CKA_PRIVATE, CK_TRUE);
        attributes.SetBool(CKA_SENSITIVE, CK_TRUE);
        attributes.SetBool(CKA_EXTRACTABLE, CK_FALSE);
        break;
    }
    case CKO_SECRET_KEY: {
        if (!attributes.Contains(CKA_KEY_TYPE)) {
            TraceLog("CTokenP12::Create() CKA_KEY_TYPE must be specified\n");
            return CKR_TEMPLATE_INCOMPLETE;
        }
        if (!requireValue())
            return CKR_TEMPLATE_INCOMPLETE;
        if (value.empty()) {
            TraceLog("CTokenP12::Create() No key data found\n");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        rv = m_codec->Add(CKO_SECRET_KEY, value.data(), value.size(), hasId ? id.data() : nullptr, id.size(),
                          labelPointer, labelText.size(), nullptr, 0);
        if (rv != CKR_OK) {
            TraceLog("CTokenP12::Create() Failed to add secret key to store\n");
            return rv;
        }
        break;
    }
    default:
        TraceLog("CTokenP12::Create() Can't create object class: %d\n", static_cast<int>(objectClass));
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    if (writeFile) {
        rv = m_WriteFile();
        if (rv != CKR_OK) {
            TraceLog("CTokenP12::Create() Failed to write %s\n", m_path.c_str());
            // The codec already contains the new bag. Without the reread, the next successful
            // write would put an object into the file whose creation was reported as failed.
            m_Reopen();
            return rv;
        }
    }
    return CKR_OK;
}

void CTokenP12::m_DescribeObject(CPkcsObject& object, StoredObject& out)
{
    out.classRead = object.GetULong(CKA_CLASS, &out.objectClass) == CKR_OK;
    // Uses the attribute m_StoreObject took the identifier from. Without a readable class there is
    // no telling which one that is, so no identifier is reported.
    out.hasId = out.classRead && ObjectBytes(object, out.objectClass == CKO_DATA ? CKA_APPLICATION : CKA_ID, out.id);
}

CK_RV CTokenP12::m_UnstoreObject(const StoredObject& stored, CK_OBJECT_HANDLE)
{
    if (!stored.classRead) {
        TraceLog("CTokenP12::Destroy() Can't access CKA_CLASS value\n");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    // A public key has no bag of its own, so its removal leaves the file untouched and concerns
    // the container alone.
    if (stored.objectClass != CKO_PUBLIC_KEY) {
        // The bag of this object's own kind: a key and its certificate share
        // their identifier, and removing one must leave the other.
        CK_RV rv = m_RewriteBags([&](std::vector<P12Object>& bags) -> CK_RV {
            for (auto it = bags.begin(); it != bags.end(); ++it) {
                const bool idMatch =
                    stored.hasId ? it->id && SameBytes(it->id, it->idLength, stored.id) : it->id == nullptr;
                if (it->objectClass == stored.objectClass && idMatch) {
                    // One bag goes per removal. The loop has to end here, since the iterator is no
                    // longer valid after the erase.
                    bags.erase(it);
                    return CKR_OK;
                }
            }
            return CKR_DEVICE_ERROR;
        });
        if (rv != CKR_OK) {
            TraceLog("CTokenP12::Destroy() Failed to remove class %d\n", static_cast<int>(stored.objectClass));
            // Reached when no bag matched or the encoding failed; the reread brings the codec back
            // in line with the file.
            m_Reopen();
            return rv;
        }
        rv = m_WriteFile();
        if (rv != CKR_OK) {
            TraceLog("CTokenP12::Destroy() Failed to write %s\n", m_path.c_str());
            m_Reopen();
            return rv;
        }
    }
    return CKR_OK;
}

CK_RV CTokenP12::SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributeList& changes)
{
    MutexGuard guard(&m_lock);
    if (!m_loggedIn) {
        TraceLog("CTokenP12::SetAttributeValue() User not logged in");
        return CKR_SESSION_READ_ONLY;
    }
    FileHold fileHold(*this);
    CK_RV rv = m_Reopen();
    if (rv != CKR_OK) {
        // The stored PIN does not open the file as it is now, so the login has lost its basis and
        // is ended.
        m_LogoutLocked();
        TraceLog("CTokenP12::SetAttributeValue() Failed to verify PIN\n");
        return CKR_USER_NOT_LOGGED_IN;
    }
    // All of the changes or none: each is checked before any is made.
    for (bool apply : {false, true}) {
        CK_ULONG cursor = ATTR_CURSOR_START;
        CK_ATTRIBUTE_TYPE type = 0;
        CK_ULONG length = 0;
        // With no buffer the iteration yields types and lengths, and the value is fetched
        // separately below. The cursor starts afresh in each of the two passes.
        while (changes.NextValue(&type, nullptr, &length, &cursor) == CKR_OK) {
            // Any type a client names comes through here, a key's value too.
            SecureBytes value;
            if (!ListBytes(changes, type, value))
                value.clear();
            rv = Change(handle, type, value.data(), value.size(), apply);
            if (rv != CKR_OK) {
                TraceLog("CTokenP12::SetAttributeValue() Failed to change attribute 0x%x\n",
                         static_cast<unsigned>(type));
                // The checking pass edits nothing, so it needs no rollback. In the applying pass
                // earlier changes may already be in the codec, and the reread drops them.
                if (apply)
                    m_Reopen();
                return rv;
            }
        }
    }
    // One write for all changes together; until here the file on disk is as it was.
    rv = m_WriteFile();
    if (rv != CKR_OK) {
        TraceLog("CTokenP12::SetAttributeValue() Failed to write PKCS#12 file\n");
        m_Reopen();
        return rv;
    }
    return CKR_OK;
}

// Runs the same checks in both passes; with apply false it stops before anything is altered. The
// label and the identifier are changed in the file's bag and in the container's object, the
// subject and the issuer in the object alone. The caller writes the file.
CK_RV CTokenP12::Change(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length, bool apply)
{
    MutexGuard guard(&m_lock);
    if (type != CKA_LABEL && type != CKA_ID && type != CKA_SUBJECT && type != CKA_ISSUER) {
        TraceLog("CTokenP12::Change() Unable to change attribute 0x%x\n", static_cast<unsigned>(type));
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    static const std::uint8_t kNothing = 0;
    const auto* bytes = length != 0 && value != nullptr ? static_cast<const std::uint8_t*>(value) : &kNothing;
    CPkcsObject* object = GetObject(handle);
    if (object == nullptr) {
        TraceLog("CTokenP12::Change() Object not found in container\n");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    std::vector<std::uint8_t> oldId;
    CK_ULONG objectClass = 0;
    const bool idRead = ObjectBytes(*object, CKA_ID, oldId);
    object->GetULong(CKA_CLASS, &objectClass);
    // What is needed later has been copied, so the object is released before the searches below
    // fetch others.
    ReleaseObject(handle);
    if (!idRead) {
        TraceLog("CTokenP12::Change() Failed to get CKA_ID\n");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    std::vector<CK_OBJECT_HANDLE> targets{handle};
    if (type == CKA_ID) {
        // Without this early return the search below would find the object itself and report its
        // own identifier as already used.
        if (SameBytes(bytes, length, oldId))
            return CKR_OK;
        CAttributeList search;
        search.SetAttribute(CKA_ID, bytes, length);
        // Room for one handle is enough, because the question is just whether an object has the
        // new identifier. If several have it, CKR_BUFFER_TOO_SMALL is accepted and the count
        // decides.
        CK_OBJECT_HANDLE found[1];
        CK_ULONG count = 1;
        CK_RV rv = FindObjects(search, found, &count);
        if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) {
            TraceLog("CTokenP12::Change() Find for CKA_ID value failed\n");
            return rv;
        }
        if (count != 0) {
            TraceLog("CTokenP12::Change() CKA_ID value already used\n");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // A key, its certificate and its public key keep one identifier.
        CAttributeList old;
        old.SetAttribute(CKA_ID, oldId.empty() ? &kNothing : oldId.data(), oldId.size());
        CK_OBJECT_HANDLE same[kMaxSameId];
        CK_ULONG sameCount = kMaxSameId;
        // The group includes the object itself, as it carries the old identifier. A key,
        // certificate and public key under 01 thus move to 02 together, and the next load can
        // still match the key with its certificate.
        if (FindObjects(old, same, &sameCount) == CKR_OK && sameCount != 0)
            targets.assign(same, same + sameCount);
    }
    // The whole group is checked before the first change, so that one read-only member does not
    // leave the others with a different identifier.
    for (CK_OBJECT_HANDLE target : targets) {
        CPkcsObject* changed = GetObject(target);
        if (changed == nullptr)
            continue;
        const bool readOnly = changed->IsReadOnly(type);
        ReleaseObject(target);
        if (readOnly) {
            TraceLog("CTokenP12::Change() Attribute 0x%x read only\n", static_cast<unsigned>(type));
            return CKR_ATTRIBUTE_READ_ONLY;
        }
    }
    // The file's bag first: a change the file refuses is not made in memory.
    if (type == CKA_LABEL || type == CKA_ID) {
        // The checking pass asks whether a bag with the old identifier exists; the applying pass
        // edits the codec.
        const CK_RV rv = apply ? m_ChangeBag(type, objectClass, oldId, bytes, length) : m_HasBag(oldId);
        if (rv != CKR_OK) {
            if (type == CKA_LABEL)
                TraceLog("CTokenP12::Change() Failed to set label\n");
            else
                TraceLog("CTokenP12::Change() Failed to set ID\n");
            return rv;
        }
    }
    if (!apply)
        return CKR_OK;
    for (CK_OBJECT_HANDLE target : targets) {
        CPkcsObject* changed = GetObject(target);
        if (changed == nullptr)
            continue;
        const CK_RV rv = changed->SetAttribute(type, bytes, length);
        ReleaseObject(target);
        if (rv != CKR_OK) {
            TraceLog("CTokenP12::Change() Failed to change attribute 0x%x\n", static_cast<unsigned>(type));
            return CKR_GENERAL_ERROR;
        }
    }
    return CKR_OK;
}

// Looks for the identifier in bags of any class, so a public key, which has no bag of its own,
// passes if its private key or certificate is in the file.
CK_RV CTokenP12::m_HasBag(const std::vector<std::uint8_t>& id)
{
    SecureBytes buffer;
    std::vector<P12Object> bags;
    const CK_RV rv = m_GetObjects(buffer, bags);
    if (rv != CKR_OK)
        return rv;
    for (const P12Object& bag : bags) {
        if (bag.id && SameBytes(bag.id, bag.idLength, id))
            return CKR_OK;
    }
    return CKR_DEVICE_ERROR;
}

CK_RV CTokenP12::m_ChangeBag(CK_ATTRIBUTE_TYPE type, CK_OBJECT_CLASS objectClass,
                             const std::vector<std::uint8_t>& oldId, const std::uint8_t* value, CK_ULONG length)
{
    static const std::uint8_t kNothing = 0;
    if (type == CKA_ID)
        return m_codec->SetId(oldId.empty() ? &kNothing : oldId.data(), oldId.size(), value, length);
    // The label of this object's own bag (a key and its certificate share
    // their identifier but keep their own names).
    std::string label(reinterpret_cast<const char*>(value), length);
    // The edit stores a pointer into label, which is declared outside so that it lives until
    // m_RewriteBags has encoded the bags.
    return m_RewriteBags([&](std::vector<P12Object>& bags) -> CK_RV {
        P12Object* first = nullptr;
        for (P12Object& bag : bags) {
            if (!bag.id || !SameBytes(bag.id, bag.idLength, oldId))
                continue;
            if (!first)
                first = &bag;
            // A bag of the object's own class wins and ends the search. Otherwise the first bag
            // with the identifier is kept, which is how a public key's label reaches the file.
            if (bag.objectClass == objectClass) {
                first = &bag;
                break;
            }
        }
        if (!first)
            return CKR_DEVICE_ERROR;
        first->label = label.c_str();
        return CKR_OK;
    });
}
