// The fake PKCS#11 module's cryptography: SHA-1 and MD5, PKCS #1 v1.5 padding, the raw
// RSA operations, key generation and random bytes, taken from the suite's crypto library
// and offered to the module's C code through plain functions.
#include "tests/desktop/fake_pkcs11_crypto.h"

#include "CryptoLib/md5.h"
#include "desktop/CertificateDer.h"
#include "CryptoLib/random.h"
#include "CryptoLib/rsa.h"
#include "CryptoLib/sha.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// The sha1 flag decides which of the two contexts is live. FakeDigestNew initialises only that
// one, so every later call has to branch on the same flag.
struct Digest {
  int sha1;
  ShaContext sha;
  Md5Context md5;
};

// Builds the numbers of a key from its big-endian parts; absent parts stay null.
bool MakeKey(const FakeRsaParts* parts, int privateOp, RsaKey* key) {
  *key = RsaKey{};
  key->isPrivate = privateOp ? 1 : 0;
  const FakeBytes* in[8] = {&parts->n, &parts->e, &parts->d, &parts->p,
                            &parts->q, &parts->dp, &parts->dq, &parts->qinv};
  // Entry i here receives entry i of the input list, so both lists must keep the same order. The
  // public pair n, e comes first, which lets a count of 2 select just those.
  MpiNumber* out[8] = {&key->n, &key->e, &key->d, &key->p, &key->q, &key->dP, &key->dQ, &key->qInv};
  const int count = privateOp ? 8 : 2;
  for (int i = 0; i < count; ++i) {
    if (!in[i]->data || in[i]->len == 0) continue;
    *out[i] = mpiNew(parts->n.len + 8);
    if (!*out[i] || mpiInput(*out[i], in[i]->data, in[i]->len) < 0) return false;
  }
  // A private key needs n and d, a public one n and e; the primes and CRT values may be absent. On
  // failure the numbers already built stay in the key for the caller to free.
  if (!key->n || (privateOp ? !key->d : !key->e)) return false;
  key->size = mpiByteLength(key->n);
  return true;
}

// Allocates with malloc, so the buffer must be released with free. A zero length still requests
// one byte, so a null pointer means that allocation failed.
bool Export(MpiConst n, FakeBytes* out) {
  out->len = static_cast<size_t>(mpiByteLength(n));
  out->data = static_cast<unsigned char*>(std::malloc(out->len ? out->len : 1));
  return out->data && mpiOutput(out->data, out->len, n) >= 0;
}

}  // namespace

extern "C" {

void* FakeDigestNew(int sha1) {
  // The nothrow form reports lack of memory as null, since an exception must not pass into C
  // callers.
  Digest* d = new (std::nothrow) Digest;
  if (!d) return nullptr;
  d->sha1 = sha1;
  if (sha1)
    shaInit(&d->sha);
  else
    md5Init(&d->md5);
  return d;
}

void FakeDigestUpdate(void* digest, const unsigned char* data, size_t len) {
  Digest* d = static_cast<Digest*>(digest);
  if (d->sha1)
    shaUpdate(&d->sha, data, len);
  else
    md5Update(&d->md5, data, len);
}

size_t FakeDigestLength(void* digest) { return static_cast<Digest*>(digest)->sha1 ? 20 : 16; }

// Consumes the handle: it is deleted here, so it must not be updated or passed to FakeDigestFree
// afterwards. The output needs room for 20 bytes with SHA-1 or 16 with MD5.
size_t FakeDigestFinal(void* digest, unsigned char* out) {
  Digest* d = static_cast<Digest*>(digest);
  const size_t n = FakeDigestLength(d);
  if (d->sha1)
    shaFinal(out, &d->sha);
  else
    md5Final(out, &d->md5);
  delete d;
  return n;
}

void FakeDigestFree(void* digest) { delete static_cast<Digest*>(digest); }

int FakeRsaCrypt(const FakeRsaParts* parts, int privateOp, unsigned char* buffer, int length) {
  RsaKey key;
  int rc = -1;
  if (MakeKey(parts, privateOp, &key))
    rc = privateOp ? rsaPrivateCrypt(buffer, length, &key) : rsaPublicCrypt(buffer, length, &key);
  // Runs after a failed MakeKey too, which has reset the key first and may have filled part of it.
  rsaKeyFree(&key);
  return rc;
}

int FakeRsaPad(unsigned char* out, int type2, int size, const unsigned char* data, int length) {
  // The flag is inverted for rsaPad, so type2 = 1 passes 0, whereas rsaUnpad below receives it
  // unchanged.
  return rsaPad(out, type2 ? 0 : 1, size, data, length);
}

int FakeRsaUnpad(unsigned char* out, int type2, const unsigned char* block, int length) {
  return rsaUnpad(out, type2, block, length);
}

int FakeRsaGenerate(int bits, unsigned long e, FakeRsaParts* parts) {
  RsaKey key{};
  // Cleared before generation, so a failure there leaves null pointers and zero lengths.
  std::memset(parts, 0, sizeof *parts);
  int rc = rsaGenerateKey(&key, bits, static_cast<std::int32_t>(e), 1);
  if (rc == 0) {
    MpiConst in[8] = {key.n, key.e, key.d, key.p, key.q, key.dP, key.dQ, key.qInv};
    FakeBytes* out[8] = {&parts->n, &parts->e, &parts->d, &parts->p,
                         &parts->q, &parts->dp, &parts->dq, &parts->qinv};
    for (int i = 0; i < 8 && rc == 0; ++i)
      if (!Export(in[i], out[i])) rc = -1;
  }
  rsaKeyFree(&key);
  return rc;
}

int FakeRandom(unsigned char* out, size_t len) { return randomBytes(out, len); }

size_t FakePemToDer(unsigned char* text, size_t len) {
  // The DER is never longer than its Base64 text.
  const std::string copy(reinterpret_cast<const char*>(text), len);
  int n = desktop::PemToDer(text, len, copy.data(), copy.size());
  // Negative results become 0, so callers see one failure value.
  return n > 0 ? size_t(n) : 0;
}

}  // extern "C"
