// RSA: keys as multi-precision numbers, PKCS #1 v1.5 block padding, the raw
// public and private operations, key generation with a self-test, and
// blinding for a private operation carried out by a remote party.
#pragma once

#include "CryptoLib/mpicore.h"
#include "pkcs11.h"

#include <cstddef>
#include <cstdint>

struct RsaKey {
    std::int32_t isPrivate;  // 1 private key, 0 public key
    std::int32_t size;       // modulus length in bytes (significant bytes of n)
    // Modulus, public and private exponents, primes, d mod (p - 1),
    // d mod (q - 1) and q^-1 mod p; null when absent.
    MpiNumber n, e, d, p, q, dP, dQ, qInv;
    // The numbers prepared for the constant-time private operation and the
    // key's blinding pair, built by the first private operation (and again
    // when n has changed since); owned by the key and freed by rsaKeyFree.
    // Operations on one key may run in several threads at once; the key's
    // numbers must not change meanwhile.
    struct RsaKeyCache* cache;
};

// Results of the RSA operations (besides byte counts and 0).
enum : int {
    kRsaErrGaveUp = -1,          // key generation gave up after 100 attempts
    kRsaErrDataTooLong = -1303,  // data longer than size - 11 for padding
    kRsaErrKey = -3401,          // e not coprime to (p-1)(q-1), or the self-test failed
    kRsaErrAlloc = -3403,        // the key's numbers could not be allocated
    kRsaErrBlockType = -3416,    // block type selector invalid / block type unexpected
    kRsaErrBlockFormat = -3417,  // malformed padded block
    kRsaMpiOffset = -6100,       // multi-precision error e is reported as e - 6100
};

// Allocates the numbers of a key of `bits` bits (the key is cleared first).
// 0 or -3403.
int rsaKeyAlloc(RsaKey* key, int bits);
// Overwrites and frees every number present and clears the key.
void rsaKeyFree(RsaKey* key);

// PKCS #1 v1.5 padding into `out` (size bytes): 00, type, padding, 00, data.
// Selector 1: block type 1 (0xFF bytes); selector 0: block type 2 (random
// nonzero bytes). Returns size, -1303 when length > size - 11, -3416 for
// another selector.
int rsaPad(std::uint8_t* out, int selector, int size, const std::uint8_t* data, int length);
// Removes the padding of `block` (length bytes) and copies the data to `out`
// (room for length bytes); returns the data length.
// expectType2 = 0: block types 0 and 1 are accepted, type 2 gives -3416, a
// malformed block -3417.
// expectType2 = 1 (decryption): only type 2 is accepted, and every failure
// gives -3417 after the same scan of the whole block, so that a caller's
// answers cannot tell a wrong type from a bad separator or a short padding.
int rsaUnpad(std::uint8_t* out, int expectType2, const std::uint8_t* block, int length);

// buffer (length bytes) = buffer^e mod n, right-aligned; returns the
// significant length of the result. Failures: multi-precision error - 6100.
int rsaPublicCrypt(std::uint8_t* buffer, int length, const RsaKey* key);
// buffer = buffer^d mod n, through the Chinese remainder theorem when p, q,
// dP, dQ and qInv are all present. The exponentiation takes the same time and
// the same memory path whatever the private numbers are. When e is present the
// input is blinded with the key's blinding pair (r^e, r^-1), squared after each
// use and made afresh in a new process. Input and exponentiation failures
// return the multi-precision error; a failure to write the result returns it
// - 6100.
int rsaPrivateCrypt(std::uint8_t* buffer, int length, const RsaKey* key);

// Generates a key of `bits` bits with public exponent `e`; selfTest != 0
// checks it with an encryption and a decryption (safe for every size). 0,
// -1 (also at once for an even e), -3401 (also for e below 3), -3403, or a
// multi-precision error - 6100.
int rsaGenerateKey(RsaKey* key, int bits, std::int32_t e, int selfTest);

// Blinding for a private operation done elsewhere on ciphertext `input`:
// writes input x r^e mod n to `output` (input length bytes) and returns the
// context that rsaUnblind needs.
struct RsaBlindContext;
CK_RV rsaBlind(RsaBlindContext** context, const std::uint8_t* modulus, std::size_t modulusLength,
               const std::uint8_t* exponent, std::size_t exponentLength, const std::uint8_t* input,
               std::size_t inputLength, std::uint8_t* output);
// Multiplies the remote result by r^-1 mod n into `output` (length bytes,
// which must equal the modulus size) and frees the context in every case.
CK_RV rsaUnblind(RsaBlindContext** context, const std::uint8_t* input, std::size_t length,
                 std::uint8_t* output);
