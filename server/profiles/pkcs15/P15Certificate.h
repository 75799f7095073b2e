// What the PKCS #15 profile reads from a DER X.509 certificate it stores: the
// SubjectPublicKeyInfo, the RSA modulus in it and whether basicConstraints
// names a CA.  Certificates come from applications and are treated as hostile:
// every length is checked against the data, anything odd answers false.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/profiles/pkcs15/P15Der.h"

namespace p15 {

// The whole SubjectPublicKeyInfo element (tag, length and contents).
bool CertificateSpki(const std::uint8_t* der, std::size_t length, Bytes* spki);
// The RSA modulus of the certificate's key, a leading zero octet dropped.
bool CertificateModulus(const std::uint8_t* der, std::size_t length, Bytes* modulus);
// True when the first basicConstraints extension has cA present and TRUE.
bool IsCACertificate(const std::uint8_t* der, std::size_t length);

} // namespace p15
