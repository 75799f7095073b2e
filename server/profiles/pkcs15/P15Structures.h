// PKCS #15 card structures as DER templates of the crypto library's codec, with
// the slot structures they decode into.  Byte ranges point into the decoded file
// bytes; small INTEGERs, ENUMERATEDs and BOOLEANs carry their value in the slot.
//
// Every template is checked against its slot structure by the tests
// (derStructSize equals sizeof), so the two cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CryptoLib/der.h"

namespace p15 {

// CHOICE selectors as the codec reports them: the tag number of the alternative.
constexpr std::int32_t kSelSequence = 16;   // untagged SEQUENCE alternative
constexpr std::int32_t kSelPrintable = 19;  // PrintableString alternative (url)
constexpr std::int32_t kSelOther = -1;      // an element stored whole

struct Path {
    DerSlot efidOrPath;
    DerSlot index;   // small, OPTIONAL
    DerSlot length;  // [0] small, OPTIONAL
};

// ObjectValue: path (16), url (19) or direct [0] (0, the contents as a range).
struct ObjectValue {
    std::int32_t choice;
    union {
        Path path;
        DerSlot bytes;
    };
};

struct AccessControlRule {
    DerSlot accessMode;
    struct {
        std::int32_t choice;
        DerSlot value;
    } condition;
};

struct CommonObjectAttributes {
    DerSlot label;
    DerSlot flags;
    DerSlot authId;
    DerSlot userConsent;
    DerArraySlot accessControlRules;  // AccessControlRule
};

struct CommonKeyAttributes {
    DerSlot iD;
    DerSlot usage;
    DerSlot native;
    DerSlot accessFlags;
    DerSlot keyReference;
    DerSlot startDate;
    DerSlot endDate;
};

struct KeyInfo {
    std::int32_t choice;  // 2 reference, 16 paramsAndOps
    DerSlot value;
};

struct KeyIdentifier {
    DerSlot idType;
    DerSlot idValue;  // stored whole
};

struct CommonPrivateKeyAttributes {
    DerSlot subjectName;            // Name, contents as a range
    DerArraySlot keyIdentifiers;    // KeyIdentifier
};

struct RsaKeyTypeAttributes {
    ObjectValue value;
    DerSlot modulusLength;
    KeyInfo keyInfo;
};

struct OtherKeyTypeAttributes {
    ObjectValue value;
    KeyInfo keyInfo;
};

struct PrivateRsaKey {
    CommonObjectAttributes common;
    CommonKeyAttributes key;
    CommonPrivateKeyAttributes privateKey;
    RsaKeyTypeAttributes type;
};

struct PrivateOtherKey {
    CommonObjectAttributes common;
    CommonKeyAttributes key;
    CommonPrivateKeyAttributes privateKey;
    OtherKeyTypeAttributes type;
};

// PrivateKeyType: 16 RSA, 0 EC, 1 DH, 2 DSA, 3 KEA, -1 stored whole.
struct PrivateKeyEntry {
    std::int32_t choice;
    union {
        PrivateRsaKey rsa;
        PrivateOtherKey other;
        DerSlot whole;
    };
};

struct CommonPublicKeyAttributes {
    DerSlot subjectName;
};

struct PublicRsaKey {
    CommonObjectAttributes common;
    CommonKeyAttributes key;
    CommonPublicKeyAttributes publicKey;
    RsaKeyTypeAttributes type;
};

struct PublicOtherKey {
    CommonObjectAttributes common;
    CommonKeyAttributes key;
    CommonPublicKeyAttributes publicKey;
    OtherKeyTypeAttributes type;
};

struct PublicKeyEntry {
    std::int32_t choice;
    union {
        PublicRsaKey rsa;
        PublicOtherKey other;
        DerSlot whole;
    };
};

struct SecretKey {
    CommonObjectAttributes common;
    CommonKeyAttributes key;
    DerSlot keyLen;  // CommonSecretKeyAttributes.keyLen
    ObjectValue value;
};

struct OtherSecretKey {
    DerSlot keyType;
    SecretKey attributes;
};

// SecretKeyType: 16 generic, 0 to 13 the tagged kinds, 14 otherKey, -1 whole.
struct SecretKeyEntry {
    std::int32_t choice;
    union {
        SecretKey key;
        OtherSecretKey otherKey;
        DerSlot whole;
    };
};

struct CommonCertificateAttributes {
    DerSlot iD;
    DerSlot authority;
    KeyIdentifier identifier;
    DerSlot certHash;  // [0], contents as a range
};

struct X509CertificateAttributes {
    ObjectValue value;
    DerSlot subject;  // [0] EXPLICIT Name
    DerSlot issuer;   // [1] EXPLICIT Name
    DerSlot serialNumber;
};

struct X509Certificate {
    CommonObjectAttributes common;
    CommonCertificateAttributes certificate;
    X509CertificateAttributes type;
};

struct AttributeCertificate {
    CommonObjectAttributes common;
    CommonCertificateAttributes certificate;
    ObjectValue value;
    DerSlot issuer;
    DerSlot serialNumber;
    DerSlot attrTypes;
};

struct OtherCertificate {
    CommonObjectAttributes common;
    CommonCertificateAttributes certificate;
    ObjectValue value;
};

// CertificateType: 16 X.509, 0 attribute, 1 to 4 the others, -1 whole.
struct CertificateEntry {
    std::int32_t choice;
    union {
        X509Certificate x509;
        AttributeCertificate attribute;
        OtherCertificate other;
        DerSlot whole;
    };
};

struct CommonDataObjectAttributes {
    DerSlot applicationName;
    DerSlot applicationOID;
};

struct OpaqueData {
    CommonObjectAttributes common;
    CommonDataObjectAttributes data;
    ObjectValue value;
};

struct OidData {
    CommonObjectAttributes common;
    CommonDataObjectAttributes data;
    DerSlot id;
    ObjectValue value;
};

// DataType: 16 opaque, 0 externalIDO, 1 oidDO, -1 whole.
struct DataEntry {
    std::int32_t choice;
    union {
        OpaqueData opaque;
        OidData oid;
        DerSlot whole;
    };
};

struct PinAttributes {
    DerSlot pinFlags;
    DerSlot pinType;
    DerSlot minLength;
    DerSlot storedLength;
    DerSlot maxLength;
    DerSlot pinReference;
    DerSlot padChar;
    DerSlot lastPinChange;
    Path path;
};

struct PinObject {
    CommonObjectAttributes common;
    DerSlot authId;  // the PIN's own identifier
    PinAttributes pin;
};

// AuthenticationType: 16 pin, -1 whole.
struct AuthEntry {
    std::int32_t choice;
    union {
        PinObject pin;
        DerSlot whole;
    };
};

// PathOrObjects: 16 path, 0 objects (the directory entries as a range).
struct PathOrObjects {
    std::int32_t choice;
    union {
        Path path;
        DerSlot objects;
    };
};

// PKCS15Objects: the tag number 0 to 8 is the object kind, -1 another element.
struct OdfEntry {
    std::int32_t choice;
    union {
        PathOrObjects value;
        DerSlot whole;
    };
};

struct SeInfo {
    DerSlot se;
    DerSlot owner;
};

struct RecordInfo {
    DerSlot lengths[7];  // oDF, prKDF, puKDF, sKDF, cDF, dODF, aODF
};

struct AlgorithmInfo {
    DerSlot reference;
    DerSlot algorithm;
    DerSlot parameters;  // stored whole
    DerSlot supportedOperations;
};

struct TokenInfo {
    DerSlot version;
    DerSlot serialNumber;
    DerSlot manufacturerID;
    DerSlot label;
    DerSlot tokenflags;
    DerArraySlot seInfo;               // SeInfo
    RecordInfo recordInfo;
    DerArraySlot supportedAlgorithms;  // AlgorithmInfo
};

struct Ddo {
    DerSlot oid;
    Path odfPath;
    Path tokenInfoPath;
    Path unusedPath;
};

struct ApplicationTemplate {
    DerSlot aid;
    DerSlot label;
    DerSlot path;
    Ddo ddo;
};

struct UnusedSpace {
    Path path;
    DerSlot authId;
    DerArraySlot accessControlRules;
};

// Templates: one directory entry each (the directory files hold entries one
// after the other), one TokenInfo, one EF(DIR) record, one UnusedSpace entry.
extern const DerTemplateItem kPrivateKeyEntry[];
extern const DerTemplateItem kPublicKeyEntry[];
extern const DerTemplateItem kSecretKeyEntry[];
extern const DerTemplateItem kCertificateEntry[];
extern const DerTemplateItem kDataEntry[];
extern const DerTemplateItem kAuthEntry[];
extern const DerTemplateItem kOdfEntry[];
extern const DerTemplateItem kTokenInfo[];
extern const DerTemplateItem kApplicationTemplate[];
extern const DerTemplateItem kUnusedSpace[];

// The paths of the profile are held in 16-byte buffers; a longer card path is refused.
constexpr std::size_t kMaxPath = 16;
// A directory file holds at most this many entries (entry indexes are 8 bits).
constexpr std::size_t kMaxEntries = 255;

// The serial digits of a TokenInfo serialNumber (BCD with a count in front):
// a count above twice the digit octets is lowered to it; a nibble above 9 is
// kept as the character '0' + nibble.  Returns false when the octet string is empty.
bool DecodeBcdSerial(const std::uint8_t* bytes, std::size_t length, char* out, std::size_t outSize,
                     std::size_t* digits);
// BCD serial of at most 58 digits; returns 0, 0x31 (too long) or 0x13 (a non-digit).
int EncodeBcdSerial(const char* digits, std::size_t count, std::uint8_t* out, std::size_t outSize,
                    std::size_t* written);

// The ODF Path rule: index and length give (index, length); index alone gives
// (index + 0x8000, 0); no index (0, length or 0).  False for a negative or
// too large index or length.
bool OdfPathLocation(const Path& path, std::uint32_t* offset, std::uint32_t* length);
// An object value or PIN Path: offset = index and length = length, 0 when absent.
bool ValuePathLocation(const Path& path, std::uint32_t* offset, std::uint32_t* length);

} // namespace p15
