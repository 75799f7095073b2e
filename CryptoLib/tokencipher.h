// The ciphers of the token-file codecs (PKCS #12 and PSE): triple DES (two or
// three keys) and RC2 in CBC mode with PKCS #5 padding, and RC4, each run once
// over a whole buffer in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/SecureMemory.h"

enum class TokenCipher { Rc4, Des3, Rc2 };

// Encrypts (padding added) or decrypts (padding checked and removed) `data`.
// Key lengths: Des3 16 or 24 bytes; Rc2 any, with 8 x length effective bits; Rc4
// any.  iv: 8 bytes for the CBC ciphers, unused for RC4.  False for a bad key,
// or when decrypting a length that is not whole blocks or padding that is wrong.
bool tokenCipherRun(TokenCipher kind, bool decrypt, const std::uint8_t* key, std::size_t keyLength,
                    const std::uint8_t* iv, SecureBytes& data);
