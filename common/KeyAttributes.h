// Conversions between the crypto library's RSA and DSA keys and the PKCS#11
// object model's attribute lists.  They live with the object model so that the
// crypto library knows nothing of attribute lists.
#pragma once

#include "CryptoLib/dsa.h"
#include "CryptoLib/rsa.h"
#include "pkcs11.h"

#include <cstdint>

class CAttributeList;

// Keys from PKCS#11 attribute lists (CKA_MODULUS, CKA_PUBLIC_EXPONENT,
// CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
// CKA_EXPONENT_2, CKA_COEFFICIENT). A private key needs CKA_PUBLIC_EXPONENT,
// CKA_PRIME_1 and CKA_PRIME_2, or CKA_PRIVATE_EXPONENT and CKA_MODULUS; the
// missing parts are derived from the primes.
CK_RV rsaConvertPrivateKey(RsaKey* key, CAttributeList* list);
CK_RV rsaConvertPublicKey(RsaKey* key, CAttributeList* list);
// Stores CKA_MODULUS and CKA_PUBLIC_EXPONENT, and for a private key the six
// private attributes, as minimal big-endian bytes.
CK_RV rsaKeyToObject(CAttributeList* list, const RsaKey* key);
// DER RSAPrivateKey, and PKCS #8 PrivateKeyInfo around it, from the list's
// attributes (an absent one as the integer 0). *length: room in, bytes out;
// out null only measures.
CK_RV rsaBuildPrivateKey(std::uint8_t* out, CK_ULONG* length, CAttributeList* list);
CK_RV rsaBuildPrivateKeyInfo(std::uint8_t* out, CK_ULONG* length, CAttributeList* list);

// Reads CKA_PRIME, CKA_SUBPRIME, CKA_BASE and, when withValue is not 0,
// CKA_VALUE; kind = 1 with the value, else 0; size = bytes of p.
CK_RV dsaConvertKey(DsaKey* key, int withValue, CAttributeList* list);
// Stores CKA_PRIME, CKA_SUBPRIME, CKA_BASE and CKA_VALUE (when present) as
// significant big-endian bytes.
CK_RV dsaKeyToObject(CAttributeList* list, const DsaKey* key);
