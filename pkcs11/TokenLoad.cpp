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
#include "CryptoLib/objectid.h"
#include "CryptoLib/pkcs7.h"
#include "common/AttributeList.h"
#include "common/PkcsObject.h"
#include "common/Trace.h"
#include "pkcs11/Token.h"

namespace {

// Key usage when a certificate or its keyUsage extension is missing: all granted.
constexpr std::uint8_t kAllUsages = 0xFF;
// The X.509 usage bits that grant each pair of key functions.
constexpr std::uint8_t kSignUsages = 0xC6;     // digitalSignature, nonRepudiation, keyCertSign, cRLSign
constexpr std::uint8_t kEncryptUsages = 0x90;  // digitalSignature, dataEncipherment
constexpr std::uint8_t kWrapUsages = 0x28;     // keyEncipherment, keyAgreement

// Decodes `length` bytes with a template into a structure of type T.  The
// slots point into `data` or into `area` (the decoder joins a string given in
// segments there), so both must outlive the use of `out`.  The area gets room
// for the slots and, behind them, for what the decoder places there.
template <class T>
int DecodeInto(T& out, DerArea& area, int templateId, const std::uint8_t* data,
               std::size_t length) {
    std::memset(&out, 0, sizeof out);
    if (data == nullptr || length == 0) return DER_ERR_LENGTH;
    const std::size_t slots = derStructSize(templateId);
    if (slots < sizeof(T)) return DER_ERR_STRUCT;
    void* room = area.Reset(slots + 2 * length + 2048);
    const int rc = derDecodeStruct(room, area.Size(), templateId, data, length);
    if (rc >= 0) std::memcpy(&out, room, sizeof out);
    return rc;
}

bool HasView(const DerSlot& slot) { return slot.ptr != nullptr && !derIsValue(slot); }

// The element of a view: a fresh DER header of `tag` in front of the
// contents (any contents length gets its proper header); empty for an empty view.
std::vector<std::uint8_t> Element(std::uint32_t tag, const DerSlot& view) {
    std::vector<std::uint8_t> out;
    if (!HasView(view) || view.len == 0) return out;
    const int header = derWriteHeader(nullptr, 0, tag, view.len);
    if (header <= 0) return out;
    out.resize(static_cast<std::size_t>(header) + view.len);
    derWriteHeader(out.data(), out.size(), tag, view.len);
    std::memcpy(out.data() + header, view.ptr, view.len);
    return out;
}

// The first usage byte of the keyUsage extension, with the bits the BIT
// STRING marks as unused cleared; all usages without a certificate or without
// the extension.
std::uint8_t KeyUsage(const CertificateInfo& record) {
    if (!HasView(record.extensions)) return kAllUsages;
    const ObjectIdEntry* keyUsage = oidById(OID_keyUsage);
    const std::uint8_t* p = record.extensions.ptr;
    std::size_t left = record.extensions.len;
    while (left > 0) {
        const long size = derElementSize(p, left);
        if (size <= 0) break;
        DerExtension extension;
        DerArea area;
        if (DecodeInto(extension, area, DER_T_EXTENSION, p, static_cast<std::size_t>(size)) < 0)
            break;
        // A known OID's slot points at its table text and holds its id; an
        // unknown one is a view of its bytes, whose length may be any number.
        if (keyUsage != nullptr && extension.extnId.len == OID_keyUsage &&
            extension.extnId.ptr == reinterpret_cast<const std::uint8_t*>(keyUsage->text)) {
            std::uint32_t tag = 0, length = 0;
            const std::uint8_t* contents = nullptr;
            if (!HasView(extension.extnValue) ||
                derReadHeader(extension.extnValue.ptr, extension.extnValue.len, &tag, &length,
                              &contents) < 0 ||
                length == 0xFFFFFFFF || length < 2)
                return 0;
            const unsigned unused = contents[0];
            if (unused > 7) return 0;
            return static_cast<std::uint8_t>((contents[1] >> unused) << unused);
        }
        p += size;
        left -= static_cast<std::size_t>(size);
    }
    return kAllUsages;
}

// An INTEGER's contents without its leading zero bytes (a zero keeps one byte).
DerSlot Unsigned(DerSlot value) {
    while (value.len > 1 && value.ptr[0] == 0) {
        ++value.ptr;
        --value.len;
    }
    return value;
}

// The decoder's areas behind the views of a key: the outer structure's (a
// PKCS #8 PrivateKeyInfo or a SubjectPublicKeyInfo) and the RSA key's.
struct KeyAreas {
    DerArea outer, key;
};

// The RSAPrivateKey of a PKCS #8 PrivateKeyInfo or of a bare PKCS #1 key.
int DecodePrivateKey(DerRsaPrivateKey& key, KeyAreas& areas, const std::uint8_t* data,
                     std::size_t length) {
    DerPrivateKeyInfo info;
    if (DecodeInto(info, areas.outer, DER_T_PRIVATE_KEY_INFO, data, length) >= 0 &&
        HasView(info.privateKey))
        return DecodeInto(key, areas.key, DER_T_RSA_PRIVATE_KEY, info.privateKey.ptr,
                          info.privateKey.len);
    return DecodeInto(key, areas.key, DER_T_RSA_PRIVATE_KEY, data, length);
}

// The RSA parts of a key: from key data (PKCS #8 or PKCS #1) when given, else
// from the record's public key, which is a SubjectPublicKeyInfo with or
// without its outer header or, where `bareKey` allows, an RSAPublicKey.
// Failures are traced with `failed`.
struct KeyParts {
    DerRsaPrivateKey privateKey{};  // views into the key data or the areas; empty without one
    DerSlot modulus{}, exponent{};
    KeyAreas areas;
};
bool ReadKeyParts(KeyParts& parts, const CertificateInfo& record, const std::uint8_t* key,
                  std::size_t keyLength, bool bareKey, TraceFormat<> missing,
                  TraceFormat<int> failed) {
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
    DerSpki spki;
    int rc = DecodeInto(spki, parts.areas.outer, DER_T_SPKI_CONTENTS, view.ptr, view.len);
    if (rc < 0) rc = DecodeInto(spki, parts.areas.outer, DER_T_SPKI, view.ptr, view.len);
    DerSlot bits = spki.publicKey;
    if (rc < 0 && bareKey) bits = view;
    DerRsaPublicKey publicKey;
    if (rc >= 0 || bareKey)
        rc = DecodeInto(publicKey, parts.areas.key, DER_T_RSA_PUBLIC_KEY, bits.ptr, bits.len);
    if (rc < 0) {
        TraceLog(failed, rc);
        return false;
    }
    parts.modulus = publicKey.modulus;
    parts.exponent = publicKey.publicExponent;
    return true;
}

CK_RV SetView(CAttributeList& list, CK_ATTRIBUTE_TYPE type, const DerSlot& view) {
    static const std::uint8_t kNothing = 0;
    return HasView(view) ? list.SetAttribute(type, view.ptr, view.len)
                         : list.SetAttribute(type, &kNothing, 0);
}

CK_RV SetBytes(CAttributeList& list, CK_ATTRIBUTE_TYPE type, const std::vector<std::uint8_t>& v) {
    static const std::uint8_t kNothing = 0;
    return list.SetAttribute(type, v.empty() ? &kNothing : v.data(),
                             static_cast<CK_ULONG>(v.size()));
}

// The object of a finished attribute list, or null.
std::unique_ptr<CPkcsObject> MakeObject(CAttributeList& list, CK_RV listResult) {
    if (listResult != CKR_OK) return nullptr;
    auto object = std::unique_ptr<CPkcsObject>(new (std::nothrow) CPkcsObject);
    if (!object || object->Create(list) != CKR_OK) return nullptr;
    return object;
}

// The usage flags of a key by the certificate's key usage.
CK_BBOOL Granted(std::uint8_t usage, std::uint8_t mask) {
    return (usage & mask) != 0 ? CK_TRUE : CK_FALSE;
}

}  // namespace

int DecodeCertificate(CertificateInfo& record, const unsigned char* data, std::size_t length) {
    record = CertificateInfo{};
    auto area = std::make_shared<DerArea>();
    DerTbsCertificate& views = record;
    const int rc = DecodeInto(views, *area, DER_T_CERT_TBS, data, length);
    if (rc >= 0) record.area = std::move(area);
    return rc;
}

std::unique_ptr<CPkcsObject> CToken::LoadCertificate(CertificateInfo& record,
                                                     const unsigned char* data, CK_ULONG length) {
    if (data == nullptr || length == 0) return nullptr;
    int rc = DecodeCertificate(record, data, length);
    if (rc < 0) {
        record = CertificateInfo{};
        DerSpki spki;
        DerArea area;
        rc = DecodeInto(spki, area, DER_T_SPKI, data, length);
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
    if (rv == CKR_OK) rv = list.SetULong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    if (rv == CKR_OK) rv = list.SetBool(CKA_TOKEN, CK_TRUE);
    if (rv == CKR_OK) rv = list.SetBool(CKA_MODIFIABLE, CK_TRUE);
    if (rv == CKR_OK && HasView(record.serialNumber))
        rv = SetBytes(list, CKA_SERIAL_NUMBER, Element(DER_INTEGER, record.serialNumber));
    if (rv == CKR_OK) rv = list.SetAttribute(CKA_VALUE, data, length);
    if (rv == CKR_OK) rv = SetBytes(list, CKA_SUBJECT, Element(DER_SEQUENCE, record.subject));
    if (rv == CKR_OK) rv = SetBytes(list, CKA_ISSUER, Element(DER_SEQUENCE, record.issuer));
    auto object = MakeObject(list, rv);
    if (!object) TraceLog("CToken::LoadCertificate() Initialization of new object failed\n");
    return object;
}

std::unique_ptr<CPkcsObject> CToken::LoadPublicKey(const CertificateInfo& record,
                                                   const unsigned char* key, CK_ULONG keyLength) {
    KeyParts parts;
    if (!ReadKeyParts(parts, record, key, keyLength, true,
                      "CToken::LoadPublicKey() No public key info available\n",
                      "CToken::LoadPublicKey() derDecodeStruct failed, rc = %d\n"))
        return nullptr;
    const DerSlot modulus = Unsigned(parts.modulus);
    const DerSlot& exponent = parts.exponent;
    const std::uint8_t usage = KeyUsage(record);

    CAttributeList list;
    CK_RV rv = list.SetULong(CKA_CLASS, CKO_PUBLIC_KEY);
    if (rv == CKR_OK) rv = list.SetULong(CKA_KEY_TYPE, CKK_RSA);
    if (rv == CKR_OK) rv = list.SetBool(CKA_TOKEN, CK_TRUE);
    if (rv == CKR_OK) rv = list.SetBool(CKA_MODIFIABLE, CK_TRUE);
    if (rv == CKR_OK) rv = SetBytes(list, CKA_SUBJECT, Element(DER_SEQUENCE, record.subject));
    if (rv == CKR_OK) rv = list.SetBool(CKA_ENCRYPT, Granted(usage, kEncryptUsages));
    if (rv == CKR_OK) rv = list.SetBool(CKA_VERIFY, Granted(usage, kSignUsages));
    if (rv == CKR_OK) rv = list.SetBool(CKA_VERIFY_RECOVER, Granted(usage, kSignUsages));
    if (rv == CKR_OK) rv = list.SetBool(CKA_WRAP, Granted(usage, kWrapUsages));
    if (rv == CKR_OK) rv = SetView(list, CKA_MODULUS, modulus);
    if (rv == CKR_OK) rv = list.SetULong(CKA_MODULUS_BITS, 8 * modulus.len);
    if (rv == CKR_OK) rv = SetView(list, CKA_PUBLIC_EXPONENT, exponent);
    auto object = MakeObject(list, rv);
    if (!object) TraceLog("CToken::LoadPublicKey() Initialization of new object failed\n");
    return object;
}

std::unique_ptr<CPkcsObject> CToken::LoadPrivateKey(const unsigned char* certificate,
                                                    CK_ULONG certificateLength,
                                                    const unsigned char* key, CK_ULONG keyLength) {
    CertificateInfo record;
    if (certificate != nullptr && certificateLength != 0) {
        const int rc = DecodeCertificate(record, certificate, certificateLength);
        if (rc < 0)
            TraceLog("CToken::LoadPrivateKey() derDecodeStruct for certificate failed, rc = %d\n",
                     rc);
    }
    KeyParts parts;
    if (!ReadKeyParts(parts, record, key, keyLength, false,
                      "CToken::LoadPrivateKey() No public key info available\n",
                      "CToken::LoadPrivateKey() derDecodeStruct failed, rc = %d\n"))
        return nullptr;
    const DerSlot modulus = Unsigned(parts.modulus);
    const DerSlot& exponent = parts.exponent;
    const DerRsaPrivateKey& privateKey = parts.privateKey;
    const std::uint8_t usage = KeyUsage(record);

    CAttributeList list;
    CK_RV rv = list.SetULong(CKA_CLASS, CKO_PRIVATE_KEY);
    if (rv == CKR_OK) rv = list.SetULong(CKA_KEY_TYPE, CKK_RSA);
    for (CK_ATTRIBUTE_TYPE type : {CKA_TOKEN, CKA_MODIFIABLE, CKA_SENSITIVE, CKA_ALWAYS_SENSITIVE}) {
        if (rv == CKR_OK) rv = list.SetBool(type, CK_TRUE);
    }
    if (rv == CKR_OK) rv = list.SetBool(CKA_EXTRACTABLE, CK_FALSE);
    if (rv == CKR_OK) rv = list.SetBool(CKA_PRIVATE, CK_TRUE);
    if (rv == CKR_OK) rv = list.SetBool(CKA_NEVER_EXTRACTABLE, CK_TRUE);
    if (rv == CKR_OK) rv = SetBytes(list, CKA_SUBJECT, Element(DER_SEQUENCE, record.subject));
    if (rv == CKR_OK) rv = list.SetBool(CKA_DECRYPT, Granted(usage, kEncryptUsages));
    if (rv == CKR_OK) rv = list.SetBool(CKA_SIGN, Granted(usage, kSignUsages));
    if (rv == CKR_OK) rv = list.SetBool(CKA_SIGN_RECOVER, Granted(usage, kSignUsages));
    if (rv == CKR_OK) rv = list.SetBool(CKA_UNWRAP, Granted(usage, kWrapUsages));
    if (rv == CKR_OK) rv = SetView(list, CKA_MODULUS, modulus);
    if (rv == CKR_OK) rv = SetView(list, CKA_PUBLIC_EXPONENT, exponent);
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
                                              const unsigned char* application,
                                              CK_ULONG applicationLength) {
    static const std::uint8_t kNothing = 0;
    CAttributeList list;
    CK_RV rv = list.SetULong(CKA_CLASS, CKO_DATA);
    if (rv == CKR_OK) rv = list.SetBool(CKA_TOKEN, CK_TRUE);
    if (rv == CKR_OK) rv = list.SetBool(CKA_PRIVATE, CK_FALSE);
    if (rv == CKR_OK) rv = list.SetBool(CKA_MODIFIABLE, CK_TRUE);
    if (rv == CKR_OK)
        rv = list.SetAttribute(CKA_APPLICATION, application ? application : &kNothing,
                               application ? applicationLength : 0);
    if (rv == CKR_OK)
        rv = list.SetAttribute(CKA_VALUE, value ? value : &kNothing, value ? length : 0);
    auto object = MakeObject(list, rv);
    if (!object) TraceLog("CToken::LoadData() Initialization of new object failed\n");
    return object;
}

std::unique_ptr<CPkcsObject> CToken::LoadSecretKey(const unsigned char* value, CK_ULONG length) {
    static const std::uint8_t kNothing = 0;
    CAttributeList list;
    CK_RV rv = list.SetULong(CKA_CLASS, CKO_SECRET_KEY);
    if (rv == CKR_OK) rv = list.SetULong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
    for (CK_ATTRIBUTE_TYPE type : {CKA_TOKEN, CKA_MODIFIABLE, CKA_PRIVATE, CKA_DERIVE, CKA_DECRYPT,
                                   CKA_ENCRYPT, CKA_WRAP, CKA_UNWRAP}) {
        if (rv == CKR_OK) rv = list.SetBool(type, CK_TRUE);
    }
    if (rv == CKR_OK)
        rv = list.SetAttribute(CKA_VALUE, value ? value : &kNothing, value ? length : 0);
    auto object = MakeObject(list, rv);
    if (!object) TraceLog("CToken::LoadSecretKey() Initialization of new object failed\n");
    return object;
}
