// X.509 certificates and RSA public keys read in place: the certificate's
// TBSCertificate, a decoded element (a Name, a serial number) with its header,
// the keyUsage bits of an extension list, the RSA public key of a
// SubjectPublicKeyInfo or of a bare RSAPublicKey, and an INTEGER's unsigned
// contents.  Every input is hostile and bounded by the bytes given.  The views
// these functions hand out point into the caller's bytes or into the DerArea
// the caller passes in, so both must outlive every use of the views; what the
// callers make of them (PKCS#11 attributes, usage words) is theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "CryptoLib/der.h"
#include "CryptoLib/pkcs7.h"

// x509DecodeCertificate: how much of the bytes is the certificate.
enum : int {
    kX509Whole = 0,  // exactly `length` bytes
    kX509First = 1,  // the element at the start; trailing bytes are left alone
};

// Decodes a certificate's TBSCertificate slots (zeroed first) into *tbs; the
// views point into `data` or `area`.  Returns the certificate's length or a
// negative DER error.
int x509DecodeCertificate(DerTbsCertificate* tbs, DerArea* area, const std::uint8_t* data, std::size_t length,
                          int mode);

// The whole element of a decoded element's `contents` in place: when the bytes
// right in front of the contents read as a header of the minimal length for
// them that ends at the contents, and all lie within [base, base + size), 0
// with *element set; -1 otherwise (*element empty).  It steps back over a
// minimal header only: in front of a BER long-form length it finds the tail
// of that length, which is taken as it reads.
int x509ElementInPlace(DerSlot* element, const DerSlot& contents, const std::uint8_t* base, std::size_t size);
// The element of `contents` under a fresh DER header of `tag` (definite,
// minimal length); empty when `contents` is no view.
std::vector<std::uint8_t> x509Element(std::uint32_t tag, const DerSlot& contents);

// x509KeyUsage answers.
enum : int {
    kX509KeyUsageFound = 0,       // *usage holds the first byte of the bits
    kX509KeyUsageAbsent = 1,      // no keyUsage extension in a well-formed list
    kX509ErrExtension = -1,       // an extension before keyUsage does not decode
    kX509ErrKeyUsage = -2,        // the keyUsage extension's value is no usable BIT STRING
};
// The first byte of the keyUsage BIT STRING (digitalSignature as 0x80 ...
// decipherOnly is not in it) from the contents of a certificate's extension
// list; when that byte is the last one, the bits the BIT STRING marks as
// unused are cleared.  The walk ends at the end of the list or at an element
// that is no TLV (then the extension counts as absent).
int x509KeyUsage(std::uint8_t* usage, const std::uint8_t* extensions, std::size_t length);

// x509RsaPublicKey forms, tried in this order.
enum : int {
    kX509SpkiContents = 1,  // a SubjectPublicKeyInfo without its outer header
    kX509Spki = 2,          // a SubjectPublicKeyInfo
    kX509BareKey = 4,       // an RSAPublicKey, when no SubjectPublicKeyInfo form decodes
};
// The areas behind an RSA public key's views: the SubjectPublicKeyInfo's and
// the RSAPublicKey's.
struct X509KeyAreas {
    DerArea spki, key;
};
// Decodes the RSA public key of the bytes `data` views in one of the allowed
// `forms` into *key (zeroed first).  Returns 0 or the negative DER error of the last
// decoding tried.
int x509RsaPublicKey(DerRsaPublicKey* key, X509KeyAreas* areas, const DerSlot& data, int forms);

// An INTEGER's contents without leading zero bytes (a zero keeps one byte);
// a slot that is no view is returned as it is.
DerSlot x509Unsigned(DerSlot value);
