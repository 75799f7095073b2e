// The directory of DER templates: the ASN.1 types of X.509 and PKCS that the suite
// reads and writes, addressed by template id (see der.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "CryptoLib/der.h"

struct DerDirectoryGroup {
    std::uint32_t id;              // 50 x the group's position (1-based)
    const DerTemplateItem* items;  // one or more templates, each ending with DER_END
    std::size_t count;             // items in the group
};

// The 45 groups, ids 50 to 2250 in ascending order.
const DerDirectoryGroup* pkcs7Directory(std::size_t* count);

// Template ids used by callers.
enum DerTemplateId : int {
    DER_T_ALGORITHM_ID = 50,           // AlgorithmIdentifier, contents only
    DER_T_ATTRIBUTE_TYPE_VALUE = 150,  // AttributeTypeAndValue
    DER_T_RDN = 200,                   // RelativeDistinguishedName
    DER_T_NAME = 250,                  // Name
    DER_T_VALIDITY = 350,              // Validity, contents only
    DER_T_SPKI = 400,                  // SubjectPublicKeyInfo
    DER_T_SPKI_CONTENTS = 416,         // SubjectPublicKeyInfo without its header
    DER_T_TBS_CONTENTS = 450,          // TBSCertificate, contents only
    DER_T_CERT_TBS = 500,              // Certificate, the to-be-signed part only
    DER_T_TBS = 516,                   // the TBSCertificate element itself
    DER_T_EXTENSION = 550,
    DER_T_BIG_INTEGER = 600,
    DER_T_OCTET_STRING = 650,
    DER_T_GENERAL_NAME = 750,
    DER_T_GENERAL_NAMES = 800,
    DER_T_AUTHORITY_KEY_ID = 850,
    DER_T_KEY_USAGE = 900,
    DER_T_PRIVATE_KEY_USAGE_PERIOD = 950,
    DER_T_CERTIFICATE_POLICIES = 1100,
    DER_T_POLICY_MAPPINGS = 1200,
    DER_T_BASIC_CONSTRAINTS = 1250,
    DER_T_NAME_CONSTRAINTS = 1350,
    DER_T_POLICY_CONSTRAINTS = 1500,
    DER_T_CRL_DISTRIBUTION_POINTS = 1650,
    DER_T_SIGNED = 1750,               // signed object, signed part kept whole
    DER_T_PRIVATE_KEY_INFO = 1800,     // PKCS #8
    DER_T_RSA_PUBLIC_KEY = 1850,
    DER_T_RSA_PRIVATE_KEY = 1900,
    DER_T_CRL_TBS = 2000,
    DER_T_REVOKED_ENTRY = 2050,
    DER_T_SMALL_INTEGER = 2100,
    DER_T_PRINTABLE_STRING = 2150,
    DER_T_CERTIFICATE = 2200,
    DER_T_CRL = 2250,
};

// Slot structures of the templates that callers decode.
struct DerAlgorithmId {       // 50
    DerSlot algorithm;        // OID
    DerSlot parameters;       // NULL, or {structure, 0} defined by the OID
};
struct DerSpki {              // 400 / 416
    DerAlgorithmId algorithm;
    DerSlot publicKey;        // BIT STRING contents after the unused-bits byte
};
struct DerValidity {          // 350
    std::int32_t notBeforeTag; std::uint32_t pad0; DerSlot notBefore;
    std::int32_t notAfterTag;  std::uint32_t pad1; DerSlot notAfter;
};
struct DerTbsCertificate {    // 450
    DerSlot version;          // {DER_VALUE, v} or zero when absent
    DerSlot serialNumber;
    DerAlgorithmId signature;
    DerSlot issuer;           // contents of the issuer Name SEQUENCE
    DerValidity validity;
    DerSlot subject;          // contents of the subject Name SEQUENCE
    DerSlot subjectPublicKeyInfo;
    DerSlot issuerUniqueId;
    DerSlot subjectUniqueId;
    DerSlot extensions;       // contents of the [3] SEQUENCE
};
struct DerCertificate {       // 2200
    DerTbsCertificate tbs;
    DerAlgorithmId signatureAlgorithm;
    DerSlot signature;
};
struct DerExtension {         // 550
    DerSlot extnId;
    DerSlot critical;         // {DER_VALUE, value} or zero
    DerSlot extnValue;
};
struct DerBasicConstraints {  // 1250
    DerSlot ca;
    DerSlot pathLen;
};
struct DerSignedObject {      // 1750
    DerSlot signedPart;       // whole element
    DerAlgorithmId algorithm;
    DerSlot signature;
};
struct DerPrivateKeyInfo {    // 1800
    DerSlot version;
    DerAlgorithmId algorithm;
    DerSlot privateKey;
    DerSlot attributes;
};
struct DerRsaPublicKey {      // 1850
    DerSlot modulus, publicExponent;
};
struct DerRsaPrivateKey {     // 1900
    DerSlot version;
    DerSlot modulus, publicExponent, privateExponent, prime1, prime2, exponent1, exponent2,
        coefficient;
};

static_assert(DER_CHOICE_HEADER + sizeof(DerSlot) == offsetof(DerValidity, notAfterTag));
