// Bounded readers of certificate bytes for the desktop programs.  Every read stays
// inside the buffer it is given: certificates come from tokens, stores and files.
#ifndef DESKTOP_CERTIFICATEDER_H
#define DESKTOP_CERTIFICATEDER_H

#include <cstddef>
#include <cstdint>

namespace desktop {

// Reads the tag and length at p (end is one past the buffer).  Returns the first byte
// of the value and sets *length, or NULL when the header or the value leaves the buffer.
// Long forms of up to four length bytes are read most significant first; zero length
// bytes give length 0.
const uint8_t* DerSkipHeader(const uint8_t* p, const uint8_t* end, size_t* length);

// The value of the certificate's extension with the given DER-encoded OID (the content
// bytes of the OBJECT IDENTIFIER); NULL when absent or when the encoding is broken.
const uint8_t* FindCertificateExtension(const uint8_t* cert, size_t certLen, const uint8_t* oid,
                                        size_t oidLen, size_t* valueLen);

// A CA certificate: basic constraints present, its value not empty and its last byte
// not 0 (a path-length constraint of 0 therefore does not count).
bool IsCaCertificateDer(const uint8_t* cert, size_t certLen);

// Decodes Base64 between the PEM markers (or the whole text) into out.  Returns the
// number of bytes written or -1 when out has too little room.
int PemToDer(uint8_t* out, size_t capacity, const char* text, size_t length);

// The value of an attribute of the issuer (issuer true) or subject name, found by its
// 5-byte DER 06 03 55 04 N; the tag and one length byte precede the value.  Returns the
// length plus one, or 1 with an empty text.
size_t GetNameStringFallback(const uint8_t* cert, size_t certLen, bool issuer, int attribute,
                             char* out, size_t outSize);

}  // namespace desktop

#endif
