// Certificates and compact records rebuilt from what a card keeps.  Two card
// applications store their certificates in a shorter form: the fixed layout
// splits each certificate into a shared compact record and one of the key's
// own, and SEIS S1 keeps a certificate template beside the card's own data (a
// new serial number, public key, extensions and signature).  These functions
// join the parts into one DER element.  They touch no card and keep no state;
// every input is card data and is bounded by the lengths given.
#pragma once

#include <cstdint>

#include "CryptoLib/der.h"
#include "CryptoLib/pkcs7.h"
#include "pkcs11.h"

namespace card_rebuild {

// The most extensions a certificate or an update record may carry.
inline constexpr std::uint32_t kMaxExtensions = 32;
// Room for the rebuilt TBSCertificate.
inline constexpr std::uint32_t kTbsRoom = 4096;

// Decodes Extension elements one after the other from the start of `data`
// into `records`.  *capacity in: room (records), out: the count decoded.  A
// capacity below 1 gives count 0.  Returns the count, or a negative DER error;
// bytes left over when the room is used up are DER_ERR_SPACE (an extension is
// never dropped).  The records point into `data`.
int DecodeExtensionList(DerExtension* records, std::uint32_t* capacity, const std::uint8_t* data,
                        std::uint32_t length);

// Encodes `count` records one behind the other into `out`.  *length in: room,
// out: the bytes written.  Returns the length or a negative DER error.
int EncodeExtensionList(std::uint8_t* out, std::uint32_t* length, const DerExtension* records, std::uint32_t count);

// 0 when the two records carry the same extension id (all bytes compared),
// else 1.
int SameExtensionId(const DerExtension& a, const DerExtension& b);

} // namespace card_rebuild

// Applies an update record (SEQUENCE { SEQUENCE { serialNumber, SubjectPublicKeyInfo,
// [3] extensions, SEQUENCE { AlgorithmIdentifier, BIT STRING } } }) to a
// certificate: new serial number, public key and signature; each certificate
// extension whose id the update carries is replaced by the update's.
// *outLength in: room, out: bytes (0 on failure).  CKR_OK or CKR_DEVICE_ERROR.
CK_RV UpdateCertificate(const std::uint8_t* certificate, std::uint32_t certificateLength, const std::uint8_t* update,
                        std::uint32_t updateLength, std::uint8_t* out, std::uint32_t* outLength);

// Builds SEQUENCE { SEQUENCE { [1] .. [6] }, SEQUENCE { [17] } } from two compact
// records ([0] IMPLICIT SEQUENCE of the primitive elements [0] to [6], [16],
// [17]); an element that the main record lacks is taken from the supplying
// one.  *outLength in: room, out: bytes.  CKR_OK, CKR_DEVICE_ERROR (a record
// that does not decode, a join below 255 bytes or one too large for its
// lengths) or CKR_BUFFER_TOO_SMALL (nothing written).
CK_RV ExpandCompactRecord(std::uint8_t* out, std::uint32_t* outLength, const std::uint8_t* supplying,
                          std::uint32_t supplyingLength, const std::uint8_t* main, std::uint32_t mainLength);

// The fixed layout's certificate: the shared parts supply what the key's parts lack.
inline CK_RV BuildCertificateFromParts(std::uint8_t* out, std::uint32_t* outLength, const std::uint8_t* shared,
                                       std::uint32_t sharedLength, const std::uint8_t* keyParts,
                                       std::uint32_t keyPartsLength)
{
    return ExpandCompactRecord(out, outLength, shared, sharedLength, keyParts, keyPartsLength);
}

// The SEIS S1 certificate: the template updated with the card's own data.
inline CK_RV BuildSeisCertificate(const std::uint8_t* templ, std::uint32_t templLength, const std::uint8_t* cardData,
                                  std::uint32_t cardDataLength, std::uint8_t* out, std::uint32_t* outLength)
{
    return UpdateCertificate(templ, templLength, cardData, cardDataLength, out, outLength);
}
