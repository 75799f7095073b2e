// The token's loaders: PKCS#11 objects from the DER data that the file tokens
// keep (X.509 certificates, RSA keys in PKCS #8 or PKCS #1 form, data objects
// and secret values).  The data comes from token files and is hostile: every
// view lies within the bytes given, and each loader fails as a whole.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "CryptoLib/der.h"
#include "CryptoLib/pkcs7.h"
#include "CryptoLib/x509.h"
#include "common/AttributeList.h"
#include "common/PkcsObject.h"
#include "common/Trace.h"
#include "pkcs11/Token.h"

namespace {

// Key usage when a certificate or its keyUsage extension is missing: all granted.
constexpr std::uint8_t kAllUsages = 0xFF;
// The X.509 usage bits that grant each pair of key functions.
constexpr std::uint8_t kSignUsages = 0xC6;    // digitalSignature, nonRepudiation, keyCertSign, cRLSign
constexpr std::uint8_t kEncryptUsages = 0x90; // digitalSignature, dataEncipherment
constexpr std::uint8_t kWrapUsages = 0x28;    // keyEncipherment, keyAgreement

bool HasView(const DerSlot& slot) { return slot.ptr != nullptr && !derIsValue(slot); }

// The element of a view: a fresh DER header of `tag` in front of the
// contents (any contents length gets its proper header); empty for an empty view.
std::vector<std::uint8_t> Element(std::uint32_t tag, const DerSlot& view)
{
    if (!HasView(view) || view.len == 0)
        return {};
    return x509Element(tag, view);
}

// The first usage byte of the keyUsage extension (x509KeyUsage); all usages
// without a certificate or without the extension, none when the extension's
// value is unusable.
std::uint8_t KeyUsage(const CertificateInfo& record)
{
    if (!HasView(record.extensions))
        return kAllUsages;
    std::uint8_t usage = 0;
    switch (x509KeyUsage(&usage, record.extensions.ptr, record.extensions.len)) {
    case kX509KeyUsageFound:
        return usage;
    case kX509ErrKeyUsage:
        return 0;
    default:
        return kAllUsages;
    }
}

// The decoder's areas behind the views of a private key: the PKCS #8
// PrivateKeyInfo's and the RSA key's.
struct KeyAreas {
    DerArea outer, key;
};

// The RSAPrivateKey of a PKCS #8 PrivateKeyInfo or of a bare PKCS #1 key.
int DecodePrivateKey(DerRsaPrivateKey& key, KeyAreas& areas, const std::uint8_t* data, std::size_t length)
{
    DerPrivateKeyInfo info;
    if (derDecode(info, areas.outer, DER_T_PRIVATE_KEY_INFO, data, length) >= 0 && HasView(info.privateKey))
        return derDecode(key, areas.key, DER_T_RSA_PRIVATE_KEY, info.privateKey.ptr, info.privateKey.len);
    return derDecode(key, areas.key, DER_T_RSA_PRIVATE_KEY, data, length);
}

// The RSA parts of a key: from key data (PKCS #8 or PKCS #1) when given, else
// from the record's public key, which is a SubjectPublicKeyInfo with or
// without its outer header or, where `bareKey` allows, an RSAPublicKey.
// Failures are traced with `failed`.
struct KeyParts {
    DerRsaPrivateKey privateKey{}; // views into the key data or the areas; empty without one
    DerSlot modulus{}, exponent{};
    KeyAreas areas;           // behind the private key's views
    X509KeyAreas publicAreas; // behind the public key's views
};
bool ReadKeyParts(KeyParts& parts, const CertificateInfo& record, const std::uint8_t* key, std::size_t keyLength,
                  bool bareKey, TraceFormat<> missing, TraceFormat<int> failed)
{
    if (key != nullptr && keyLength != 0) {
        const int rc = DecodePrivateKey(parts.privateKey, parts.areas, key, keyLength);
        if (rc < 0) {
            TraceLog(failed, rc);
            return false;
        }
        parts.modulus = parts.privateKey.modulus;
        parts.exponent = parts.privateKey.publicExponent;
        return true;
    }
    const DerSlot& view = record.subjectPublicKeyInfo;
    if (!HasView(view) || view.len == 0) {
        TraceLog(missing);
        return false;
    }
    DerRsaPublicKey publicKey;
    const int rc = x509RsaPublicKey(&publicKey, &parts.publicAreas, view,
                                    kX509SpkiContents | kX509Spki | (bareKey ? kX509BareKey : 0));
    if (rc < 0) {
        TraceLog(failed, rc);
        return false;
    }
    parts.modulus = publicKey.modulus;
    parts.exponent = publicKey.publicExponent;
    return true;
}

CK_RV SetView(CAttributeList& list, CK_ATTRIBUTE_TYPE type, const DerSlot& view)
{
    static const std::uint8_t kNothing = 0;
    return HasView(view) ? list.SetAttribute(type, view.ptr, view.len) : list.SetAttribute(type, &kNothing, 0);
}

CK_RV SetBytes(CAttributeList& list, CK_ATTRIBUTE_TYPE type, const std::vector<std::uint8_t>& v)
{
    static const std::uint8_t kNothing = 0;
    return list.SetAttribute(type, v.empty() ? &kNothing : v.data(), static_cast<CK_ULONG>(v.size()));
}

// The object of a finished attribute list, or null.
std::unique_ptr<CPkcsObject> MakeObject(CAttributeList& list, CK_RV listResult)
{
    if (listResult != CKR_OK)
        return nullptr;
    auto object = std::unique_ptr<CPkcsObject>(new (std::nothrow) CPkcsObject);
    if (!object || object->Create(list) != CKR_OK)
        return nullptr;
    return object;
}

// The usage flags of a key by the certificate's key usage.
CK_BBOOL Granted(std::uint8_t usage, std::uint8_t mask) { return (usage & mask) != 0 ? CK_TRUE : CK_FALSE; }

} // namespace

std::uint8_t CertificateKeyUsage(const CertificateInfo& record) { return KeyUsage(record); }

int DecodeCertificate(CertificateInfo& record, const unsigned char* data, std::size_t length)
{
    record = CertificateInfo{};
    auto area = std::make_shared<DerArea>();
    DerTbsCertificate& views = record;
    const int rc = x509DecodeCertificate(&views, area.get(), data, length, kX509Whole);
    if (rc >= 0)
        record.area = std::move(area);
    return rc;
}

std::unique_ptr<CPkcsObject> CToken::LoadCertificate(CertificateInfo& record, const unsigned char* data,
                                                     CK_ULONG length)
{
    if (data == nullptr || length == 0)
        return nullptr;
    int rc = DecodeCertificate(record, data, length);
    if (rc < 0) {
        record = CertificateInfo{};
        DerSpki spki;
        DerArea area;
        rc = derDecode(spki, area, DER_T_SPKI, data, length);
        if (rc >= 0) {
            // A bare public key: kept for LoadPublicKey.
            record.subjectPublicKeyInfo = DerSlot{data, static_cast<std::uint32_t>(length)};
            return nullptr;
        }
        TraceLog("CToken::LoadCertificate() Failed to parse certificate, rc = %d\n", rc);
        return nullptr;
    }
    CAttributeList list;
    CK_RV rv = list.SetULong(CKA_CLASS, CKO_CERTIFICATE);
    if (rv == CKR_OK)
        rv = list.SetULong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_TOKEN, CK_TRUE);
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_MODIFIABLE, CK_TRUE);
    if (rv == CKR_OK && HasView(record.serialNumber))
        rv = SetBytes(list, CKA_SERIAL_NUMBER, Element(DER_INTEGER, record.serialNumber));
    if (rv == CKR_OK)
        rv = list.SetAttribute(CKA_VALUE, data, length);
    if (rv == CKR_OK)
        rv = SetBytes(list, CKA_SUBJECT, Element(DER_SEQUENCE, record.subject));
    if (rv == CKR_OK)
        rv = SetBytes(list, CKA_ISSUER, Element(DER_SEQUENCE, record.issuer));
    auto object = MakeObject(list, rv);
    if (!object)
        TraceLog("CToken::LoadCertificate() Initialization of new object failed\n");
    return object;
}

std::unique_ptr<CPkcsObject> CToken::LoadPublicKey(const CertificateInfo& record, const unsigned char* key,
                                                   CK_ULONG keyLength)
{
    KeyParts parts;
    if (!ReadKeyParts(parts, record, key, keyLength, true, "CToken::LoadPublicKey() No public key info available\n",
                      "CToken::LoadPublicKey() derDecodeStruct failed, rc = %d\n"))
        return nullptr;
    const DerSlot modulus = x509Unsigned(parts.modulus);
    const DerSlot& exponent = parts.exponent;
    const std::uint8_t usage = KeyUsage(record);

    CAttributeList list;
    CK_RV rv = list.SetULong(CKA_CLASS, CKO_PUBLIC_KEY);
    if (rv == CKR_OK)
        rv = list.SetULong(CKA_KEY_TYPE, CKK_RSA);
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_TOKEN, CK_TRUE);
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_MODIFIABLE, CK_TRUE);
    if (rv == CKR_OK)
        rv = SetBytes(list, CKA_SUBJECT, Element(DER_SEQUENCE, record.subject));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_ENCRYPT, Granted(usage, kEncryptUsages));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_VERIFY, Granted(usage, kSignUsages));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_VERIFY_RECOVER, Granted(usage, kSignUsages));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_WRAP, Granted(usage, kWrapUsages));
    if (rv == CKR_OK)
        rv = SetView(list, CKA_MODULUS, modulus);
    if (rv == CKR_OK)
        rv = list.SetULong(CKA_MODULUS_BITS, 8 * modulus.len);
    if (rv == CKR_OK)
        rv = SetView(list, CKA_PUBLIC_EXPONENT, exponent);
    auto object = MakeObject(list, rv);
    if (!object)
        TraceLog("CToken::LoadPublicKey() Initialization of new object failed\n");
    return object;
}

std::unique_ptr<CPkcsObject> CToken::LoadPrivateKey(const unsigned char* certificate, CK_ULONG certificateLength,
                                                    const unsigned char* key, CK_ULONG keyLength)
{
    CertificateInfo record;
    if (certificate != nullptr && certificateLength != 0) {
        const int rc = DecodeCertificate(record, certificate, certificateLength);
        if (rc < 0)
            TraceLog("CToken::LoadPrivateKey() derDecodeStruct for certificate failed, rc = %d\n", rc);
    }
    KeyParts parts;
    if (!ReadKeyParts(parts, record, key, keyLength, false, "CToken::LoadPrivateKey() No public key info available\n",
                      "CToken::LoadPrivateKey() derDecodeStruct failed, rc = %d\n"))
        return nullptr;
    const DerSlot modulus = x509Unsigned(parts.modulus);
    const DerSlot& exponent = parts.exponent;
    const DerRsaPrivateKey& privateKey = parts.privateKey;
    const std::uint8_t usage = KeyUsage(record);

    CAttributeList list;
    CK_RV rv = list.SetULong(CKA_CLASS, CKO_PRIVATE_KEY);
    if (rv == CKR_OK)
        rv = list.SetULong(CKA_KEY_TYPE, CKK_RSA);
    for (CK_ATTRIBUTE_TYPE type : {CKA_TOKEN, CKA_MODIFIABLE, CKA_SENSITIVE, CKA_ALWAYS_SENSITIVE}) {
        if (rv == CKR_OK)
            rv = list.SetBool(type, CK_TRUE);
    }
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_EXTRACTABLE, CK_FALSE);
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_PRIVATE, CK_TRUE);
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_NEVER_EXTRACTABLE, CK_TRUE);
    if (rv == CKR_OK)
        rv = SetBytes(list, CKA_SUBJECT, Element(DER_SEQUENCE, record.subject));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_DECRYPT, Granted(usage, kEncryptUsages));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_SIGN, Granted(usage, kSignUsages));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_SIGN_RECOVER, Granted(usage, kSignUsages));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_UNWRAP, Granted(usage, kWrapUsages));
    if (rv == CKR_OK)
        rv = SetView(list, CKA_MODULUS, modulus);
    if (rv == CKR_OK)
        rv = SetView(list, CKA_PUBLIC_EXPONENT, exponent);
    const std::pair<CK_ATTRIBUTE_TYPE, const DerSlot*> secrets[] = {
        {CKA_PRIVATE_EXPONENT, &privateKey.privateExponent},
        {CKA_PRIME_1, &privateKey.prime1},
        {CKA_PRIME_2, &privateKey.prime2},
        {CKA_EXPONENT_1, &privateKey.exponent1},
        {CKA_EXPONENT_2, &privateKey.exponent2},
        {CKA_COEFFICIENT, &privateKey.coefficient},
    };
    for (const auto& [type, view] : secrets) {
        if (rv == CKR_OK && HasView(*view) && view->len > 1)
            rv = list.SetAttribute(type, view->ptr, view->len);
    }
    // The list held the private parts; it wipes them when it goes.
    return MakeObject(list, rv);
}

std::unique_ptr<CPkcsObject> CToken::LoadData(const unsigned char* value, CK_ULONG length,
                                              const unsigned char* application, CK_ULONG applicationLength)
{
    static const std::uint8_t kNothing = 0;
    CAttributeList list;
    CK_RV rv = list.SetULong(CKA_CLASS, CKO_DATA);
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_TOKEN, CK_TRUE);
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_PRIVATE, CK_FALSE);
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_MODIFIABLE, CK_TRUE);
    if (rv == CKR_OK)
        rv = list.SetAttribute(CKA_APPLICATION, application ? application : &kNothing,
                               application ? applicationLength : 0);
    if (rv == CKR_OK)
        rv = list.SetAttribute(CKA_VALUE, value ? value : &kNothing, value ? length : 0);
    auto object = MakeObject(list, rv);
    if (!object)
        TraceLog("CToken::LoadData() Initialization of new object failed\n");
    return object;
}

std::unique_ptr<CPkcsObject> CToken::LoadSecretKey(const unsigned char* value, CK_ULONG length)
{
    static const std::uint8_t kNothing = 0;
    CAttributeList list;
    CK_RV rv = list.SetULong(CKA_CLASS, CKO_SECRET_KEY);
    if (rv == CKR_OK)
        rv = list.SetULong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
    for (CK_ATTRIBUTE_TYPE type :
         {CKA_TOKEN, CKA_MODIFIABLE, CKA_PRIVATE, CKA_DERIVE, CKA_DECRYPT, CKA_ENCRYPT, CKA_WRAP, CKA_UNWRAP}) {
        if (rv == CKR_OK)
            rv = list.SetBool(type, CK_TRUE);
    }
    if (rv == CKR_OK)
        rv = list.SetAttribute(CKA_VALUE, value ? value : &kNothing, value ? length : 0);
    auto object = MakeObject(list, rv);
    if (!object)
        TraceLog("CToken::LoadSecretKey() Initialization of new object failed\n");
    return object;
}
