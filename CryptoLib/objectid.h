// The table of object identifiers known by name.
//
// Each row carries a small id (101..215 for the built-in rows), a short name, the
// dotted text, the DER template of the value the OID defines (AlgorithmIdentifier
// parameters, attribute values, bag contents) and the DER contents of the OID,
// filled at first use.  The rows are kept sorted by their encoding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CryptoLib/der.h"

constexpr std::size_t OID_MAX_ENCODING = 11;

struct ObjectIdEntry {
    std::uint32_t id;
    const char* name;
    const char* text;
    const DerTemplateItem* valueTemplate;  // null when the OID defines no value type
    std::uint8_t length;                   // encoded length, 0 until first use
    std::uint8_t encoding[OID_MAX_ENCODING];
};

// Ids of the built-in rows.
enum ObjectId : std::uint32_t {
    OID_cmsUsagePolicy = 101,
    OID_zq3DES_CBC,
    OID_rsaEncryption,
    OID_md2WithRSAEncryption,
    OID_md4WithRSAEncryption,
    OID_md5WithRSAEncryption,
    OID_sha1WithRSAEncryption,
    OID_pbeWithMD2AndDES_CBC,
    OID_pbeWithMD5AndDES_CBC,
    OID_pkcs_7_data,  // 110
    OID_signedData,
    OID_envelopedData,
    OID_signedAndEnvelopedData,
    OID_digestedData,
    OID_encryptedData,
    OID_emailAddress,
    OID_unstructuredName,
    OID_contentType,
    OID_messageDigest,
    OID_signingTime,  // 120
    OID_countersignature,
    OID_unstructuredAddress,
    OID_md2,
    OID_md4,
    OID_md5,
    OID_md5mRSA,
    OID_rsa_signature,
    OID_sha1,
    OID_sha1_with_rsa_signature,
    OID_commonName,  // 130
    OID_surname,
    OID_serialNumber,
    OID_countryName,
    OID_localityName,
    OID_stateOrProvinceName,
    OID_streetAddress,
    OID_organizationName,
    OID_organizationalUnitName,
    OID_title,
    OID_description,  // 140
    OID_name,
    OID_givenName,
    OID_uniqueIdentifier,
    OID_DMDname,
    OID_encryptionAlgorithm,
    OID_rsa,
    OID_hashAlgorithm,
    OID_signatureAlgorithm,
    OID_subjectDirectoryAttributes,
    OID_subjectKeyIdentifier,  // 150
    OID_keyUsage,
    OID_privateKeyUsagePeriod,
    OID_subjectAltName,
    OID_issuerAltName,
    OID_basicConstraints,
    OID_nameConstraints,
    OID_crlDistributionPoints,
    OID_certificatePolicies,
    OID_policyMappings,
    OID_policyConstraints,  // 160
    OID_authorityKeyIdentifier,
    OID_netscape_cert_type,
    OID_netscape_base_url,
    OID_netscape_revokation_url,
    OID_netscape_ca_revokation_url,
    OID_netscape_cert_renewal_url,
    OID_netscape_ca_policy_url,
    OID_netscape_ssl_server_name,
    OID_netscape_comment,
    OID_OLD_cmsUsagePolicy,  // 170
    OID_friendlyName,
    OID_localKeyID,
    OID_x509Certificate,
    OID_sdsiCertificate,
    OID_x509Crl,
    OID_pbeWithSHA1And128BitRC4,
    OID_pbeWithSHA1And40BitRC4,
    OID_pbeWithSHA1And3KeyTripleDESCBC,
    OID_pbeWithSHA1And2KeyTripleDESCBC,
    OID_pbeWithSHA1And128BitRC2CBC,  // 180
    OID_pbeWithSHA1And40BitRC2CBC,
    OID_keyBag,
    OID_pkcs8ShroudedKeyBag,
    OID_certBag,
    OID_crlBag,
    OID_secretBag,
    OID_safeContentsBag,
    OID_setHashedRootKey,
    OID_setCertificateTypeSyntax,
    OID_setMerchantData,  // 190
    OID_setCardCertRequired,
    OID_setTunneling,
    OID_setSetExtensions,
    OID_setSetQualifier,
    OID_seisCertificatePolicyS10,
    OID_seisCardNumber,
    OID_crlNumber,
    OID_reasonCode,
    OID_instructionCode,
    OID_invalidityDate,  // 200
    OID_deltaCRLIndicator,
    OID_issuingDistributionPoint,
    OID_certificateIssuer,
    OID_extKeyUsage,
    OID_dsa,
    OID_dsa_with_sha1,
    OID_dhpublicnumber,
    OID_ondrel_pin_code,
    OID_extensionReq,
    OID_ct_PKIData,  // 210
    OID_ct_PKIResponse,
    OID_DNqualifier,
    OID_challengePassword,
    OID_randomNonce,
    OID_sequenceNumber,  // 215
};

constexpr std::uint32_t OID_FIRST_BUILTIN = 101;
constexpr std::uint32_t OID_LAST_BUILTIN = 215;

// Value templates the rows refer to (also usable by callers).
extern const DerTemplateItem oidTemplateNull[];
extern const DerTemplateItem oidTemplateDirectoryString[];
extern const DerTemplateItem oidTemplateBmpText[];
extern const DerTemplateItem oidTemplatePbeParameters[];  // SEQUENCE {salt, iterations}
extern const DerTemplateItem oidTemplateDsaParameters[];  // SEQUENCE OPTIONAL {p, q, g}
extern const DerTemplateItem oidTemplateOctetString[];
extern const DerTemplateItem oidTemplateIa5String[];
extern const DerTemplateItem oidTemplateOid[];
extern const DerTemplateItem oidTemplateUtcTime[];
extern const DerTemplateItem oidTemplateBitString[];
extern const DerTemplateItem oidTemplateInteger[];

// Slot structures of the parameter templates.
struct OidPbeParameters {
    DerSlot salt;
    DerSlot iterations;  // {DER_VALUE, count}
};
struct OidDsaParameters {
    DerSlot p, q, g;
};

// Row by id: 101..215 through the index, other ids by a scan; row 0 ("?") when unknown.
const ObjectIdEntry* oidById(std::uint32_t id);
// Row by DER contents, null when unknown.
const ObjectIdEntry* oidByEncoding(const std::uint8_t* contents, std::size_t length);
// Row by dotted text, null when unknown or malformed.
const ObjectIdEntry* oidByText(const char* text);
// Merges rows (id, name, text, template; the encoding is filled here) into the table.
// 0, -1 for a row without text or rows out of order, -3 without memory.  Meant for
// start-up, before other threads look rows up.
int oidAddRows(const ObjectIdEntry* rows, std::size_t count);
// Number of rows in the current table (row 0 included).
std::size_t oidRowCount();
