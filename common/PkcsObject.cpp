// CPkcsObject: default templates, creation, changes and access tests.
#include "common/PkcsObject.h"

#include <cstring>
#include <vector>

#include "CryptoLib/der.h"
#include "CryptoLib/pkcs7.h"
#include "CryptoLib/x509.h"
#include "common/Trace.h"
#include "platform/SecureMemory.h"

namespace {

// Record builders: {type, flags, value marker, length or inline value}.
constexpr AttributeEntry Unavailable(CK_ATTRIBUTE_TYPE t, std::uint32_t f)
{
    // An unavailable value is a state of its own, distinct from the present but empty one that
    // Empty builds, so the two markers must not be swapped.
    return {static_cast<std::uint32_t>(t), f, ATTR_VALUE_UNAVAILABLE, 0};
}
constexpr AttributeEntry Empty(CK_ATTRIBUTE_TYPE t, std::uint32_t f)
{
    return {static_cast<std::uint32_t>(t), f, ATTR_VALUE_EMPTY, 0};
}
constexpr AttributeEntry Bool(CK_ATTRIBUTE_TYPE t, std::uint32_t f, bool v)
{
    // The fourth field holds the value itself here, 1 or 0, and not a byte count. Code reading an
    // entry has to look at the marker first.
    return {static_cast<std::uint32_t>(t), f, ATTR_VALUE_BOOL, v ? 1u : 0u};
}
constexpr AttributeEntry ULong(CK_ATTRIBUTE_TYPE t, std::uint32_t f, std::uint32_t v)
{
    return {static_cast<std::uint32_t>(t), f, ATTR_VALUE_ULONG, v};
}

// CKA_KEY_GEN_MECHANISM of a key the library did not generate: the 32-bit
// form of CK_UNAVAILABLE_INFORMATION.
constexpr std::uint32_t kUnknownMechanism = 0xFFFFFFFFu;

// Eight attributes shared by the tables below. The access flags, 0x80000003, start at 0, so until
// bits are set CheckAccess passes only a mask that contains 0x80.
#define COMMON_PART                                                                                 \
    Unavailable(CKA_CLASS, 6), Bool(CKA_TOKEN, 6, false), Bool(CKA_PRIVATE, 6, false),              \
        Bool(CKA_MODIFIABLE, 6, true), Empty(CKA_LABEL, 2), Empty(0x80000001UL, 2),                 \
        Empty(0x80000002UL, 2), ULong(0x80000003UL, 2, 0)
// Seven attributes added for keys. Create insists on CKA_KEY_TYPE in the caller's template, so its
// copying loop replaces the unavailable entry here.
#define KEY_PART                                                                                    \
    Unavailable(CKA_KEY_TYPE, 6), Empty(CKA_ID, 2), Empty(CKA_START_DATE, 2), Empty(CKA_END_DATE, 2), \
        Bool(CKA_DERIVE, 2, false), Bool(CKA_LOCAL, 6, false),                                      \
        ULong(CKA_KEY_GEN_MECHANISM, 6, kUnknownMechanism)
#define PUBLIC_PART                                                                                 \
    Empty(CKA_SUBJECT, 2), Bool(CKA_ENCRYPT, 2, false), Bool(CKA_VERIFY, 2, false),                 \
        Bool(CKA_VERIFY_RECOVER, 2, false), Bool(CKA_WRAP, 2, false), Bool(0x80000000UL, 2, false)
// CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE are placeholders: Create computes them from
// CKA_SENSITIVE and CKA_EXTRACTABLE unless the caller's template names them.
#define PRIVATE_PART                                                                                \
    Empty(CKA_SUBJECT, 2), Bool(CKA_SENSITIVE, 2, false), Bool(CKA_DECRYPT, 2, false),              \
        Bool(CKA_SIGN, 2, false), Bool(CKA_SIGN_RECOVER, 2, false), Bool(CKA_UNWRAP, 2, false),     \
        Bool(0x80000000UL, 2, false), Bool(CKA_EXTRACTABLE, 2, true), Bool(CKA_ALWAYS_SENSITIVE, 6, false), \
        Bool(CKA_NEVER_EXTRACTABLE, 6, false)
#define SECRET_PART                                                                                 \
    Bool(CKA_SENSITIVE, 2, false), Bool(CKA_ENCRYPT, 2, false), Bool(CKA_DECRYPT, 2, false),        \
        Bool(CKA_SIGN, 2, false), Bool(CKA_VERIFY, 2, false), Bool(CKA_WRAP, 2, false),             \
        Bool(CKA_UNWRAP, 2, false), Bool(CKA_EXTRACTABLE, 2, true), Bool(CKA_ALWAYS_SENSITIVE, 6, false), \
        Bool(CKA_NEVER_EXTRACTABLE, 6, false), Unavailable(CKA_VALUE, 5)

const AttributeEntry kData[] = {COMMON_PART, Empty(CKA_APPLICATION, 2), Empty(CKA_VALUE, 2),
                                Empty(CKA_OBJECT_ID, 6)};
// When the certificate decodes, Complete overwrites CKA_SUBJECT and CKA_ISSUER from it.
// CKA_SERIAL_NUMBER is not derived and stays empty unless the caller gives it.
const AttributeEntry kX509[] = {COMMON_PART,
                                Unavailable(CKA_CERTIFICATE_TYPE, 6),
                                Empty(CKA_SUBJECT, 6),
                                Empty(CKA_ID, 2),
                                Empty(CKA_ISSUER, 2),
                                Empty(CKA_SERIAL_NUMBER, 2),
                                Unavailable(CKA_VALUE, 6)};
// A caller may leave out CKA_MODULUS_BITS: Complete computes it from CKA_MODULUS, and also
// replaces a value the caller did give.
const AttributeEntry kPublicRsa[] = {COMMON_PART, KEY_PART, PUBLIC_PART, Unavailable(CKA_MODULUS, 6),
                                     Unavailable(CKA_MODULUS_BITS, 6), Unavailable(CKA_PUBLIC_EXPONENT, 6)};
const AttributeEntry kPublicDsa[] = {COMMON_PART, KEY_PART, PUBLIC_PART, Unavailable(CKA_PRIME, 2),
                                     Unavailable(CKA_SUBPRIME, 2), Unavailable(CKA_BASE, 2), Unavailable(CKA_VALUE, 6)};
const AttributeEntry kPublicEcdsa[] = {COMMON_PART, KEY_PART, PUBLIC_PART, Unavailable(CKA_ECDSA_PARAMS, 6),
                                       Unavailable(CKA_EC_POINT, 6)};
const AttributeEntry kPrivateRsa[] = {COMMON_PART,
                                      KEY_PART,
                                      PRIVATE_PART,
                                      Unavailable(CKA_MODULUS, 6),
                                      Unavailable(CKA_PUBLIC_EXPONENT, 6),
                                      Unavailable(CKA_PRIVATE_EXPONENT, 5),
                                      Unavailable(CKA_PRIME_1, 5),
                                      Unavailable(CKA_PRIME_2, 5),
                                      Unavailable(CKA_EXPONENT_1, 5),
                                      Unavailable(CKA_EXPONENT_2, 5),
                                      Unavailable(CKA_COEFFICIENT, 5)};
const AttributeEntry kPrivateDsa[] = {COMMON_PART, KEY_PART, PRIVATE_PART, Unavailable(CKA_PRIME, 6),
                                      Unavailable(CKA_SUBPRIME, 6), Unavailable(CKA_BASE, 6), Unavailable(CKA_VALUE, 5)};
const AttributeEntry kPrivateEcdsa[] = {COMMON_PART, KEY_PART, PRIVATE_PART, Unavailable(CKA_ECDSA_PARAMS, 6),
                                        Unavailable(CKA_VALUE, 5)};
const AttributeEntry kSecretWithLength[] = {COMMON_PART, KEY_PART, SECRET_PART, Unavailable(CKA_VALUE_LEN, 6)};
// There is no CKA_VALUE_LEN in this table, so Create answers CKR_ATTRIBUTE_TYPE_INVALID to a
// template that names it, and Complete skips its length step.
const AttributeEntry kSecret[] = {COMMON_PART, KEY_PART, SECRET_PART};

#undef COMMON_PART
#undef KEY_PART
#undef PUBLIC_PART
#undef PRIVATE_PART
#undef SECRET_PART

// The key templates carry CKA_KEY_GEN_MECHANISM, a common key attribute, on
// top of the documented counts.
static_assert(std::size(kData) == 11 && std::size(kX509) == 14);
// The sums follow the parts: RSA has 8 common, 7 key, 6 public and 3 entries of its own, which
// makes 24. An attribute added to a shared part shifts several of these counts.
static_assert(std::size(kPublicRsa) == 23 + 1 && std::size(kPublicDsa) == 24 + 1 && std::size(kPublicEcdsa) == 22 + 1);
static_assert(std::size(kPrivateRsa) == 32 + 1 && std::size(kPrivateDsa) == 28 + 1 && std::size(kPrivateEcdsa) == 26 + 1);
static_assert(std::size(kSecretWithLength) == 26 + 1 && std::size(kSecret) == 25 + 1);

// Takes the table by reference so that N is deduced and the count cannot drift from the array. The
// constant true lets a caller return the call directly or chain it behind a test.
template <std::size_t N>
bool Pick(const AttributeEntry (&table)[N], const AttributeEntry** entries, std::size_t* count)
{
    *entries = table;
    *count = N;
    return true;
}

}  // namespace

// On false neither output is written. On true the pointer refers to a constant table with static
// lifetime, so the caller must not free it.
bool PkcsDefaultTemplate(CK_OBJECT_CLASS cls, CK_ULONG type, const AttributeEntry** entries, std::size_t* count)
{
    switch (cls) {
    case CKO_DATA:
        // A data object has no subtype; type is ignored, and Create passes 0.
        return Pick(kData, entries, count);
    case CKO_CERTIFICATE:
        return type == CKC_X_509 && Pick(kX509, entries, count);
    case CKO_PUBLIC_KEY:
        if (type == CKK_RSA)
            return Pick(kPublicRsa, entries, count);
        if (type == CKK_DSA)
            return Pick(kPublicDsa, entries, count);
        if (type == CKK_ECDSA)
            return Pick(kPublicEcdsa, entries, count);
        return false;
    case CKO_PRIVATE_KEY:
        if (type == CKK_RSA)
            return Pick(kPrivateRsa, entries, count);
        if (type == CKK_DSA)
            return Pick(kPrivateDsa, entries, count);
        if (type == CKK_ECDSA)
            return Pick(kPrivateEcdsa, entries, count);
        return false;
    case CKO_SECRET_KEY:
        // Keys of these types vary in length, so their table has room for CKA_VALUE_LEN, which
        // Complete fills in.
        if (type == CKK_GENERIC_SECRET || type == CKK_RC2 || type == CKK_RC4)
            return Pick(kSecretWithLength, entries, count);
        if (type == CKK_DES || type == CKK_DES3 || type == CKK_AES)
            return Pick(kSecret, entries, count);
        return false;
    default:
        return false;
    }
}

CPkcsObject::CPkcsObject() { MutexCreate(&m_lock); }

CPkcsObject::~CPkcsObject()
{
    // Members are destroyed only after this body ends, so the list is released by hand to go
    // before the mutex does.
    m_attributes.reset();
    MutexDestroy(&m_lock);
}

CAttributeList* CPkcsObject::Attributes()
{
    MutexGuard guard(&m_lock);
    m_prepared.reset();  // the caller may change the attributes
    if (!m_attributes)
        m_attributes.reset(new (std::nothrow) CAttributeList);
    // The caller uses this pointer after the lock is released. It stays valid until Create
    // replaces the list or the object is destroyed.
    return m_attributes.get();
}

// Works in stages: find class and type, load the default template, lay the caller's values over
// it, derive the dependent attributes, then test for completeness. The order matters, because each
// stage reads what the previous ones stored. After an error the object may hold a partly filled
// list.
CK_RV CPkcsObject::Create(CAttributeList& templ)
{
    MutexGuard guard(&m_lock);
    m_prepared.reset();
    CK_ULONG cls = 0, type = 0;
    if (templ.GetULong(CKA_CLASS, &cls) != CKR_OK)
        return CKR_TEMPLATE_INCOMPLETE;
    if (cls == CKO_CERTIFICATE && templ.GetULong(CKA_CERTIFICATE_TYPE, &type) != CKR_OK)
        return CKR_TEMPLATE_INCOMPLETE;
    if ((cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY) &&
        templ.GetULong(CKA_KEY_TYPE, &type) != CKR_OK)
        return CKR_TEMPLATE_INCOMPLETE;
    // The previous list is destroyed here while templ is still to be read, so templ must not be
    // this object's own list.
    m_attributes.reset(new (std::nothrow) CAttributeList);
    if (!m_attributes)
        return CKR_HOST_MEMORY;
    const AttributeEntry* entries = nullptr;
    std::size_t count = 0;
    if (!PkcsDefaultTemplate(cls, type, &entries, &count))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // The default template travels in its types-only AttributeBlock form.
    std::vector<std::uint8_t> block(count * sizeof(AttributeEntry));
    // Writes each entry as 16 bytes, four 32-bit words with the low byte first, whatever the byte
    // order of the machine. The type 0x80000003 in entry 1 becomes 03 00 00 80 at offsets 16 to
    // 19. The fixed 16 has to equal sizeof(AttributeEntry), which sized the block.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t words[4] = {entries[i].type, entries[i].flags, entries[i].value, entries[i].length};
        for (int w = 0; w < 4; ++w)
            for (int b = 0; b < 4; ++b)
                block[i * 16 + w * 4 + b] = static_cast<std::uint8_t>(words[w] >> (8 * b));
    }
    CK_RV rv = m_attributes->Import(block.data(), static_cast<CK_ULONG>(block.size()), false);
    if (rv != CKR_OK)
        return rv;
    CAttributeList& a = *m_attributes;

    // The template over it, in its order; values of any length.
    CK_ULONG cursor = ATTR_CURSOR_START;
    CK_ATTRIBUTE_TYPE t;
    CK_ULONG flags, length, kind;
    while (templ.NextEntry(&t, &flags, nullptr, &length, &kind, &cursor) == CKR_OK) {
        // The default template doubles as the list of permitted attributes: CKA_MODULUS in an AES
        // key's template, for example, is refused here.
        if (!a.Contains(t))
            return CKR_ATTRIBUTE_TYPE_INVALID;
        CK_RV stored;
        // For these two kinds NextEntry delivers the value itself in length; only the remaining
        // kind has bytes to fetch.
        if (kind == ATTR_KIND_BOOL) {
            stored = a.SetBool(t, length);
        } else if (kind == ATTR_KIND_ULONG) {
            stored = a.SetULong(t, length);
        } else {
            CK_ULONG n = 0;
            // The first call, without a buffer, asks for the size; the second fetches the bytes. A
            // zero size skips the second call.
            if (templ.GetValue(t, nullptr, &n) != CKR_OK)
                return CKR_ATTRIBUTE_VALUE_INVALID;
            std::vector<std::uint8_t> value(n);
            if (n != 0 && templ.GetValue(t, value.data(), &n) != CKR_OK) {
                // The bytes may be key material, so the temporary copy is overwritten on this exit
                // as well as on the normal one below.
                platform::SecureFill(value.data(), value.size(), 0);
                return CKR_ATTRIBUTE_VALUE_INVALID;  // an unavailable template value
            }
            // Separates a null value from one that exists with length 0. An empty vector's data()
            // may itself be null, so the address of this byte stands in as a non-null pointer with
            // length 0.
            static const std::uint8_t kNothing = 0;
            stored = templ.FindValue(t) == nullptr ? a.SetAttribute(t, nullptr, 0)
                                                   : a.SetAttribute(t, n ? value.data() : &kNothing, n);
            if (!value.empty())
                platform::SecureFill(value.data(), value.size(), 0);
        }
        if (stored != CKR_OK)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }

    // The derived flags, on the keys that carry them (private and secret keys).
    bool readSensitive = false;
    const bool historyFlags = cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
    if (historyFlags && !templ.Contains(CKA_ALWAYS_SENSITIVE)) {
        // A new key has no past, so its present state decides. With CKA_SENSITIVE true and
        // CKA_EXTRACTABLE false both history flags become true; with the defaults, false and true,
        // both become false. A flag named in the caller's template is left as given.
        readSensitive = a.IsBool(CKA_SENSITIVE, CK_TRUE);
        a.SetBool(CKA_ALWAYS_SENSITIVE, readSensitive ? CK_TRUE : CK_FALSE);
    }
    if (historyFlags && !templ.Contains(CKA_NEVER_EXTRACTABLE)) {
        CK_BBOOL never;
        if (a.Contains(CKA_EXTRACTABLE))
            never = a.IsBool(CKA_EXTRACTABLE, CK_TRUE) ? CK_FALSE : CK_TRUE;
        else
            never = readSensitive ? CK_FALSE : CK_TRUE;
        a.SetBool(CKA_NEVER_EXTRACTABLE, never);
    }
    // Must come before the completeness test, because CKA_VALUE_LEN and CKA_MODULUS_BITS start out
    // unavailable and get their values here.
    Complete();
    if (!a.IsComplete())
        return CKR_TEMPLATE_INCOMPLETE;
    // DES and triple DES keys have fixed sizes with the parity bits included: 8 bytes for one key,
    // 24 for three. A two-key value of 16 bytes is refused.
    if (cls == CKO_SECRET_KEY && (type == CKK_DES || type == CKK_DES3)) {
        CK_ULONG n = 0;
        a.GetValue(CKA_VALUE, nullptr, &n);
        if ((type == CKK_DES && n != 8) || (type == CKK_DES3 && n != 24))
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

CK_RV CPkcsObject::Complete()
{
    // Create calls this method with m_lock already held, so the mutex must let the same thread
    // lock it again.
    MutexGuard guard(&m_lock);
    if (!m_attributes)
        return CKR_OK;
    CAttributeList& a = *m_attributes;
    // FindValue can return a marker constant in place of an address, so the result is compared as
    // a number and never dereferenced. A missing, boolean, integer or unavailable value counts as
    // 0 bytes.
    auto bytesLength = [&a](CK_ATTRIBUTE_TYPE t) -> CK_ULONG {
        const void* v = a.FindValue(t);
        auto marker = reinterpret_cast<std::uintptr_t>(v);
        if (v == nullptr || marker == ATTR_VALUE_BOOL || marker == ATTR_VALUE_ULONG || marker == ATTR_VALUE_UNAVAILABLE)
            return 0;
        return a.GetValueLength(t);
    };
    if (a.Contains(CKA_VALUE_LEN))
        a.SetULong(CKA_VALUE_LEN, bytesLength(CKA_VALUE));
    // Counts whole bytes of the stored modulus: 128 bytes give 1024 bits, and a missing modulus
    // gives 0.
    if (a.Contains(CKA_MODULUS_BITS))
        a.SetULong(CKA_MODULUS_BITS, 8 * bytesLength(CKA_MODULUS));
    if (a.IsULong(CKA_CLASS, CKO_CERTIFICATE)) {
        CByteBuffer cert;
        if (a.GetBuffer(CKA_VALUE, &cert) == CKR_OK && cert.Length() != 0) {
            DerTbsCertificate tbs;
            DerArea area;
            int rc = x509DecodeCertificate(&tbs, &area, cert.Data(), cert.Length(), kX509Whole);
            // Only a positive rc means the certificate was decoded. Otherwise subject and issuer
            // keep what they had, the failure is only traced, and the method still returns CKR_OK.
            if (rc > 0) {
                // Each Name with the header directly in front of its contents.
                for (auto [type, slot] : {std::pair{CKA_SUBJECT, tbs.subject}, std::pair{CKA_ISSUER, tbs.issuer}}) {
                    DerSlot name;
                    if (x509ElementInPlace(&name, slot, cert.Data(), cert.Length()) == 0)
                        a.SetAttribute(type, name.ptr, name.len);
                }
            } else {
                TraceLog("CPkcsObject::Complete() Certificate value does not decode, rc = %d\n", rc);
            }
        }
    }
    return CKR_OK;
}

CK_RV CPkcsObject::SetAttributeValues(CAttributeList& change)
{
    MutexGuard guard(&m_lock);
    if (!m_attributes)
        return CKR_GENERAL_ERROR;
    CAttributeList& a = *m_attributes;
    if (a.IsBool(CKA_MODIFIABLE, CK_FALSE))
        return CKR_ATTRIBUTE_READ_ONLY;
    // Both protections move one way only. CKA_SENSITIVE may go from false to true but not back,
    // and CKA_EXTRACTABLE from true to false but not back; repeating the present value passes
    // these tests.
    if (a.IsBool(CKA_SENSITIVE, CK_TRUE) && change.IsBool(CKA_SENSITIVE, CK_FALSE))
        return CKR_ATTRIBUTE_READ_ONLY;
    if (a.IsBool(CKA_EXTRACTABLE, CK_FALSE) && change.IsBool(CKA_EXTRACTABLE, CK_TRUE))
        return CKR_ATTRIBUTE_READ_ONLY;
    // Dropped only once the tests above have passed, so a change they refuse costs no prepared
    // key. If Update then fails, the key has to be prepared again.
    m_prepared.reset();
    return a.Update(change, false);
}

std::shared_ptr<CPreparedKey> CPkcsObject::PreparedKey()
{
    MutexGuard guard(&m_lock);
    // The shared pointer is copied while the lock is held, because another thread may reset or
    // replace m_prepared at the same moment.
    return m_prepared;
}

void CPkcsObject::SetPreparedKey(std::shared_ptr<CPreparedKey> prepared)
{
    MutexGuard guard(&m_lock);
    // Null simply clears the stored key. If this was the last reference to the old one, its
    // destructor runs with m_lock held.
    m_prepared = std::move(prepared);
}

// Expands to a whole method body: lock, return the fallback if no list exists yet, otherwise
// forward the call. Unlike the three setters below, these methods never create the list.
#define FORWARD(result, fallback, call)      \
    MutexGuard guard(&m_lock);               \
    if (!m_attributes)                       \
        return fallback;                     \
    return m_attributes->call;

CK_RV CPkcsObject::SetAttribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    // Attributes() creates a missing list and drops the prepared key, which would no longer fit
    // the new value. It releases the lock on return, so the lock is taken again for the change
    // itself.
    CAttributeList* a = Attributes();
    MutexGuard guard(&m_lock);
    return a == nullptr ? CKR_HOST_MEMORY : a->SetAttribute(type, value, length);
}
CK_RV CPkcsObject::SetULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    CAttributeList* a = Attributes();
    MutexGuard guard(&m_lock);
    return a == nullptr ? CKR_HOST_MEMORY : a->SetULong(type, value);
}
CK_RV CPkcsObject::SetBool(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    CAttributeList* a = Attributes();
    MutexGuard guard(&m_lock);
    return a == nullptr ? CKR_HOST_MEMORY : a->SetBool(type, value);
}
// Without a list there is nothing to mark, and the call reports success.
CK_RV CPkcsObject::SetFlags(CK_ATTRIBUTE_TYPE type, CK_ULONG flags) { FORWARD(CK_RV, CKR_OK, SetFlags(type, flags)) }
CK_RV CPkcsObject::GetValue(CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG* length)
{
    FORWARD(CK_RV, CKR_GENERAL_ERROR, GetValue(type, buffer, length))
}
CK_RV CPkcsObject::GetULong(CK_ATTRIBUTE_TYPE type, CK_ULONG* value)
{
    FORWARD(CK_RV, CKR_GENERAL_ERROR, GetULong(type, value))
}
CK_RV CPkcsObject::GetBool(CK_ATTRIBUTE_TYPE type, CK_BBOOL* value)
{
    FORWARD(CK_RV, CKR_GENERAL_ERROR, GetBool(type, value))
}
CK_RV CPkcsObject::GetBuffer(CK_ATTRIBUTE_TYPE type, CByteBuffer* buffer)
{
    FORWARD(CK_RV, CKR_GENERAL_ERROR, GetBuffer(type, buffer))
}
CK_RV CPkcsObject::CopyTo(CAttributeList& target, bool internal)
{
    FORWARD(CK_RV, CKR_GENERAL_ERROR, CopyTo(target, internal))
}
CK_RV CPkcsObject::GetValues(CK_ATTRIBUTE* attributes, CK_ULONG count, bool internal)
{
    FORWARD(CK_RV, CKR_GENERAL_ERROR, GetValues(attributes, count, internal))
}
// The result may be one of the marker constants rather than an address, as the test in Complete
// shows, so compare it before reading through it. The lock is already released when the caller
// sees it.
const void* CPkcsObject::FindValue(CK_ATTRIBUTE_TYPE type) { FORWARD(const void*, nullptr, FindValue(type)) }
CK_ULONG CPkcsObject::GetValueLength(CK_ATTRIBUTE_TYPE type) { FORWARD(CK_ULONG, 0, GetValueLength(type)) }
bool CPkcsObject::Contains(CK_ATTRIBUTE_TYPE type) { FORWARD(bool, false, Contains(type)) }
bool CPkcsObject::HasValue(CK_ATTRIBUTE_TYPE type, const void* bytes, CK_ULONG length)
{
    FORWARD(bool, false, HasValue(type, bytes, length))
}
bool CPkcsObject::IsBool(CK_ATTRIBUTE_TYPE type, CK_BBOOL value) { FORWARD(bool, false, IsBool(type, value)) }
bool CPkcsObject::IsULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { FORWARD(bool, false, IsULong(type, value)) }
bool CPkcsObject::Matches(CAttributeList& templ) { FORWARD(bool, false, Matches(templ)) }
bool CPkcsObject::IsReadOnly(CK_ATTRIBUTE_TYPE type) { FORWARD(bool, false, HasFlag(type, ATTR_FLAG_READ_ONLY)) }

#undef FORWARD

// A missing list or attribute reads as 0: no access bits, no card bit and no login requirement.
CK_ULONG CPkcsObject::m_AccessFlags()
{
    MutexGuard guard(&m_lock);
    CK_ULONG f = 0;
    if (!m_attributes || m_attributes->GetULong(0x80000003UL, &f) != CKR_OK)
        return 0;
    return f;
}

bool CPkcsObject::CheckAccess(std::uint8_t mask, std::uint8_t loggedIn)
{
    CK_ULONG f = m_AccessFlags();
    // The mask has 8 bits, so only the low byte of the flags can meet it. With flags 0x8001 and
    // mask 0x01 the first test passes, but the login bit then demands loggedIn. Mask 0x80 passes
    // the first test on its own, though not the login test; mask 0 never passes.
    return (mask & (f | 0x80)) != 0 && (loggedIn != 0 || (f & OBJECT_ACCESS_LOGIN) == 0);
}

bool CPkcsObject::CheckCardAccess(std::uint8_t mask, std::uint8_t)
{
    if (mask & 0x80)
        return true;
    CK_ULONG f = m_AccessFlags();
    // Both conditions are needed: flags 0x4001 with mask 0x01 pass, while flags 0x0001 fail for
    // want of the card bit. The login bit is not consulted here.
    return (f & OBJECT_ACCESS_MASK & mask) != 0 && (f & OBJECT_ACCESS_CARD) != 0;
}
