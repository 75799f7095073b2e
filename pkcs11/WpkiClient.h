// The call forms of the outside WPKI client library, which reaches the WPKI
// server of a mobile subscriber (the msisdn).  Every entry answers 0 for
// success and anything else for a failure, which the token passes on as its
// own answer.  Lengths are 32-bit on every target; texts are zero-terminated.
//
// wpkiInit (session id, msisdn, server, buffer or null, in/out length): with a
//   buffer, the length holds its capacity on entry and the number of bytes
//   written on return, and the buffer receives the subscriber's token file (a
//   PKCS #12 file); with null, the call only announces the token.
// wpkiSign (session id, msisdn, key-usage code, data, data length, signature,
//   in/out length): the server signs the data as given (a DigestInfo or the
//   caller's raw data) with PKCS #1 type-1 padding; the length holds the
//   capacity on entry and the signature's length on return.
// wpkiDecrypt (session id, msisdn, key-usage code, input, input length, output,
//   in/out length): the raw RSA result, as long as the modulus.
//
// The key-usage code names the subscriber's key: 'S' digitalSignature, 'N'
// nonRepudiation, 'U' keyEncipherment, 'D' dataEncipherment, or the zero
// character when the key's usage names none of the operation's.
#pragma once

#include <cstdint>

extern "C" {
using WpkiInitFunction = int (*)(const char* sessionId, const char* msisdn, const char* server, unsigned char* buffer,
                                 std::uint32_t* length);
using WpkiSignFunction = int (*)(const char* sessionId, const char* msisdn, char code, const unsigned char* data,
                                 std::uint32_t dataLength, unsigned char* signature, std::uint32_t* length);
using WpkiDecryptFunction = int (*)(const char* sessionId, const char* msisdn, char code, const unsigned char* input,
                                    std::uint32_t inputLength, unsigned char* output, std::uint32_t* length);
}

// Room for the token file that wpkiInit delivers.
inline constexpr std::uint32_t kWpkiFileCapacity = 8192;
