// The Digital Signature Algorithm of FIPS 186 (q of 160 bits, SHA-1): domain
// parameter and key generation, signing and verification.
#pragma once

#include "CryptoLib/mpicore.h"
#include "pkcs11.h"

#include <cstddef>
#include <cstdint>

struct DsaKey {
    std::int32_t kind;  // 0 parameters only; 1 value holds y (or a converted x); 2 a fresh x
    std::int32_t size;  // bytes of p
    MpiNumber p, q, g, value;  // null when absent
};

inline constexpr int kDsaSignatureLength = 40;  // r then s, 20 bytes each
inline constexpr int kDsaHalfLength = 20;

// Overwrites and frees the numbers present and clears the key.
void dsaKeyFree(DsaKey* key);

// r = (g^k mod p) mod q, s = k^-1 (H + x r) mod q into signature (r then s,
// 20 bytes each). k (20 bytes, big-endian) must be in 1..q-1, else -7 (draw
// it with dsaRandomK). 0 or a multi-precision error.
int dsaSign(std::uint8_t* signature, const std::uint8_t* digest, int digestLength, const DsaKey* key,
            const std::uint8_t* k);
// 1 valid, 0 invalid (r or s outside 1..q-1 included), < 0 error.
int dsaVerify(const std::uint8_t* signature, const std::uint8_t* digest, int digestLength,
              const DsaKey* key);
// Draws k uniformly from 1..q-1 (20 bytes, big-endian) with the random
// generator. 0 or an error.
int dsaRandomK(std::uint8_t* k, const DsaKey* key);

// Generates p (L bits), q and g from `seed` (seedLength bytes) as in FIPS 186
// appendix 2.2; the seed buffer ends holding the SEED that produced q and
// *counter (may be null) the counter. 0 or an error.
int dsaGenerateParameters(DsaKey* key, int* counter, int bits, std::uint8_t* seed, int seedLength);
// x uniform in 1..q-1 from the random generator; kind 2.
int dsaGeneratePrivateKey(DsaKey* key);
// value = g^value mod p in place; kind 1.
int dsaMakePublicKey(DsaKey* key);
// One-shot SHA-1 (20 bytes out).
void dsaSha1(std::uint8_t* digest, const std::uint8_t* data, std::size_t length);
// Adds 1 to a big-endian byte string; returns the carry out of the top byte.
int dsaIncrementSeed(std::uint8_t* bytes, int length);
