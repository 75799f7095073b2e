/* Cryptography for the fake PKCS#11 module (fake_pkcs11_crypto.cpp). */
#ifndef TESTS_DESKTOP_FAKE_PKCS11_CRYPTO_H
#define TESTS_DESKTOP_FAKE_PKCS11_CRYPTO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FakeBytes {
  unsigned char* data;
  size_t len;
} FakeBytes;

/* An RSA key's parts, big-endian: modulus, exponents, primes, CRT exponents and
 * coefficient (a public key has n and e only). */
typedef struct FakeRsaParts {
  FakeBytes n, e, d, p, q, dp, dq, qinv;
} FakeRsaParts;

/* Digests: sha1 != 0 for SHA-1, else MD5.  Final writes the digest and frees. */
void* FakeDigestNew(int sha1);
void FakeDigestUpdate(void* digest, const unsigned char* data, size_t len);
size_t FakeDigestLength(void* digest);
size_t FakeDigestFinal(void* digest, unsigned char* out);
void FakeDigestFree(void* digest);

/* buffer (length bytes, the modulus size) raised to d (privateOp) or e in place;
 * negative on failure. */
int FakeRsaCrypt(const FakeRsaParts* parts, int privateOp, unsigned char* buffer, int length);
/* PKCS #1 v1.5 block type 2 (type2) or 1; returns size or a negative error. */
int FakeRsaPad(unsigned char* out, int type2, int size, const unsigned char* data, int length);
/* Removes block type 2 (type2) or 0/1 padding; returns the data length or negative. */
int FakeRsaUnpad(unsigned char* out, int type2, const unsigned char* block, int length);
/* A new key; its parts are malloc'd.  0 on success. */
int FakeRsaGenerate(int bits, unsigned long e, FakeRsaParts* parts);
int FakeRandom(unsigned char* out, size_t len);
/* The Base64 between the PEM markers of text (len bytes), decoded over it; the new
 * length (0 when nothing decodes). */
size_t FakePemToDer(unsigned char* text, size_t len);

#ifdef __cplusplus
}
#endif

#endif
