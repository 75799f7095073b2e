// RSA keys, PKCS #1 v1.5 padding, raw operations, key generation and
// blinding over the multi-precision modules.
#include "CryptoLib/rsa.h"
#include "CryptoLib/mpiarith.h"
#include "CryptoLib/mpidigits.h"
#include "CryptoLib/mpigcd.h"
#include "CryptoLib/mpiprime.h"
#include "CryptoLib/random.h"
#include "platform/SecureMemory.h"
#include "platform/Process.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using Num = MpiOwned;
Num newNum(std::size_t bytes) { return mpiNewOwned(bytes); }

int mpiFailure(int rc) { return rc + kRsaMpiOffset; }

// out = a x b mod m (m positive); t1 and t2 have room for the product.
int mulMod(MpiConst a, MpiConst b, MpiConst m, MpiNumber t, MpiNumber out)
{
    int rc = mpiMultiply(a, b, t);
    if (rc == 0)
        rc = mpiDivide(t, m, nullptr, out);
    return rc;
}

// A random r in 1..n-1 with its inverse mod n. size: bytes of n.
int randomUnit(MpiConst n, std::size_t size, MpiNumber r, MpiNumber rInv)
{
    Num g = newNum(size), v = newNum(2 * size + 16);
    if (!g || !v)
        return -kMpiErrNoSpace;
    SecureBytes bytes(size);
    for (int attempt = 0; attempt < 64; ++attempt) {
        randomBytes(bytes.data(), bytes.size());
        bytes[0] = 0;  // below n, whose first byte is not zero
        bytes[size - 1] |= 1;
        int rc = mpiInput(r, bytes.data(), bytes.size());
        if (rc < 0)
            return rc;
        rc = mpiXGCD(r, n, rInv, rInv, g.get());
        if (rc < 0)
            return rc;
        if (rc == 1)
            return 0;
    }
    return -kMpiErrIllegalUse;
}

} // namespace

int rsaKeyAlloc(RsaKey* key, int bits)
{
    if (!key || bits <= 0)
        return kRsaErrAlloc;
    std::memset(key, 0, sizeof *key);
    const std::size_t bytes = (static_cast<std::size_t>(bits) + 7) / 8;
    const std::size_t half = (bytes + 1) / 2;
    key->n = mpiNew(bytes);
    key->d = mpiNew(bytes);
    key->e = mpiNew(4);
    key->p = mpiNew(half);
    key->q = mpiNew(half);
    key->dP = mpiNew(half);
    key->dQ = mpiNew(half);
    key->qInv = mpiNew(half);
    if (!key->n || !key->d || !key->e || !key->p || !key->q || !key->dP || !key->dQ || !key->qInv) {
        rsaKeyFree(key);
        return kRsaErrAlloc;
    }
    return 0;
}

namespace {
void freeCache(RsaKeyCache* cache);
} // namespace

void rsaKeyFree(RsaKey* key)
{
    if (!key)
        return;
    freeCache(key->cache);
    key->cache = nullptr;
    for (MpiNumber* n : {&key->n, &key->e, &key->d, &key->p, &key->q, &key->dP, &key->dQ, &key->qInv}) {
        mpiFree(*n);
        *n = nullptr;
    }
    key->isPrivate = 0;
    key->size = 0;
}

int rsaPad(std::uint8_t* out, int selector, int size, const std::uint8_t* data, int length)
{
    if (selector != 0 && selector != 1)
        return kRsaErrBlockType;
    if (length < 0 || size < 11 || length > size - 11)
        return kRsaErrDataTooLong;
    const int padding = size - length - 3;
    out[0] = 0;
    out[1] = selector == 1 ? 1 : 2;
    if (selector == 1) {
        std::memset(out + 2, 0xFF, static_cast<std::size_t>(padding));
    } else {
        // Random nonzero bytes; each zero byte is drawn again.
        std::uint8_t* pad = out + 2;
        randomBytes(pad, static_cast<std::size_t>(padding));
        for (int i = 0; i < padding; ++i) {
            while (pad[i] == 0)
                randomBytes(pad + i, 1);
        }
    }
    out[2 + padding] = 0;
    if (length)
        std::memmove(out + 3 + padding, data, static_cast<std::size_t>(length));
    return size;
}

namespace {

// Type-2 unpadding without data-dependent branches until the verdict.
int unpadType2(std::uint8_t* out, const std::uint8_t* block, int length)
{
    if (length < 11)
        return kRsaErrBlockFormat;
    unsigned bad = block[0] | (block[1] ^ 2u);
    // Index of the first zero byte after the type byte (0 when none).
    unsigned separator = 0, found = 0;
    for (int i = 2; i < length; ++i) {
        unsigned isZero = ((static_cast<unsigned>(block[i]) - 1u) >> 8) & 1u;  // 1 when zero
        unsigned take = isZero & ~found & 1u;
        separator |= (0u - take) & static_cast<unsigned>(i);
        found |= isZero;
    }
    bad |= (found ^ 1u);
    // At least 8 padding bytes: separator >= 10.
    bad |= ((separator - 10u) >> 31) & 1u;
    if (bad)
        return kRsaErrBlockFormat;
    int dataLength = length - static_cast<int>(separator) - 1;
    std::memmove(out, block + separator + 1, static_cast<std::size_t>(dataLength));
    return dataLength;
}

} // namespace

int rsaUnpad(std::uint8_t* out, int expectType2, const std::uint8_t* block, int length)
{
    if (!block || length < 3)
        return kRsaErrBlockFormat;
    if (expectType2)
        return unpadType2(out, block, length);
    if (block[0] != 0)
        return kRsaErrBlockFormat;
    const int type = block[1];
    if (type == 2)
        return kRsaErrBlockType;
    if (type > 2)
        return kRsaErrBlockFormat;
    int i = 2;
    int dataStart;
    if (type == 0) {
        // The padding is the run of zero bytes; its last zero is the separator.
        while (i < length && block[i] == 0)
            ++i;
        if (i - 3 < 8)
            return kRsaErrBlockFormat;
        dataStart = i;
    } else {
        while (i < length && block[i] == 0xFF)
            ++i;
        if (i == length || block[i] != 0 || i - 2 < 8)
            return kRsaErrBlockFormat;
        dataStart = i + 1;
    }
    int dataLength = length - dataStart;
    std::memmove(out, block + dataStart, static_cast<std::size_t>(dataLength));
    return dataLength;
}

namespace {
RsaKeyCache* cacheFor(const RsaKey* key);
int publicCryptCached(std::uint8_t* buffer, int length, const RsaKey* key, const RsaKeyCache& c);
} // namespace

int rsaPublicCrypt(std::uint8_t* buffer, int length, const RsaKey* key)
{
    if (!buffer || length < 0 || !key || !key->n || !key->e)
        return mpiFailure(-kMpiErrNoSpace);
    if (RsaKeyCache* c = cacheFor(key)) {
        const int rc = publicCryptCached(buffer, length, key, *c);
        if (rc != -kMpiErrIllegalUse)
            return rc < 0 ? mpiFailure(rc) : rc;
    }
    const std::size_t room = static_cast<std::size_t>(length) + static_cast<std::size_t>(mpiUsedBytes(key->n));
    Num x = newNum(room), y = newNum(room);
    if (!x || !y)
        return mpiFailure(-kMpiErrNoSpace);
    int rc = mpiInput(x.get(), buffer, static_cast<std::size_t>(length));
    if (rc >= 0)
        rc = mpiPowmod(x.get(), key->e, key->n, y.get());
    if (rc >= 0)
        rc = mpiOutput(buffer, static_cast<std::size_t>(length), y.get());
    return rc < 0 ? mpiFailure(rc) : rc;
}

// --- the private operation ---------------------------------------------------

namespace mpi = cryptolib::mpi;

// What a key's private operations share: the numbers in digit form with their
// Montgomery constants, and the blinding pair.
struct RsaKeyCache {
    std::vector<MpiDigit> n;  // the modulus the cache was built for
    mpi::SecretModulus modN;  // n, for blinding and the exponentiation without CRT
    bool privateParts = false; // the private operation can take the cache
    bool crt = false;
    mpi::SecretCrt parts;     // with CRT
    mpi::Scratch d;           // without CRT
    std::size_t dDigits = 0;
    bool blind = false;       // e is there: blind every operation
    std::vector<MpiDigit> e;
    // The blinding pair, in Montgomery form mod n: A R with A = r^e and B R
    // with B = r^-1. Each use squares both; a new process makes a new pair.
    std::mutex lock;
    mpi::Scratch a, b;
    bool pairReady = false;
    platform::ProcessId pairPid = 0;
};

namespace {

void freeCache(RsaKeyCache* cache) { delete cache; }

// A fresh pair for r drawn from the random generator (under the cache's lock).
int freshPair(RsaKeyCache& c, const RsaKey* key)
{
    const std::size_t nd = c.n.size();
    const std::size_t size = static_cast<std::size_t>(mpiByteLength(key->n));
    const std::size_t room = 2 * (nd * 8) + 16;
    Num r = newNum(room), rInv = newNum(room), re = newNum(room);
    mpi::Scratch t(2 * nd + 1), digits(nd);
    if (!r || !rInv || !re || !t.ok() || !digits.ok())
        return -kMpiErrNoSpace;
    int rc = randomUnit(key->n, size, r.get(), rInv.get());
    if (rc == 0)
        rc = mpiPowmod(r.get(), key->e, key->n, re.get());
    if (rc < 0)
        return rc;
    if (!c.a.reset(nd) || !c.b.reset(nd))
        return -kMpiErrNoSpace;
    mpi::copyN(digits.get(), re.get(), mpi::lenOf(re.get()));
    c.modN.toMont(c.a.get(), digits.get(), t.get());
    mpi::zeroN(digits.get(), nd);
    mpi::copyN(digits.get(), rInv.get(), mpi::lenOf(rInv.get()));
    c.modN.toMont(c.b.get(), digits.get(), t.get());
    c.pairReady = true;
    c.pairPid = platform::CurrentProcessId();
    return 0;
}

// Copies the next blinding pair out and squares the kept one.
int takePair(RsaKeyCache& c, const RsaKey* key, MpiDigit* a, MpiDigit* b)
{
    const std::size_t nd = c.n.size();
    mpi::Scratch t(2 * nd + 1);
    if (!t.ok())
        return -kMpiErrNoSpace;
    std::lock_guard<std::mutex> hold(c.lock);
    if (!c.pairReady || c.pairPid != platform::CurrentProcessId()) {
        int rc = freshPair(c, key);
        if (rc < 0)
            return rc;
    }
    mpi::copyN(a, c.a.get(), nd);
    mpi::copyN(b, c.b.get(), nd);
    c.modN.mul(c.a.get(), c.a.get(), c.a.get(), t.get());
    c.modN.mul(c.b.get(), c.b.get(), c.b.get(), t.get());
    return 0;
}

// The cache for a key, or null when the key does not suit it (an even
// modulus) or memory is exhausted. Private keys whose parts do not suit the
// constant-time exponentiation (primes of different digit counts) keep
// privateParts false and take the exponentiation of variable time.
std::unique_ptr<RsaKeyCache> buildCache(const RsaKey* key)
{
    const std::size_t nd = mpi::lenOf(key->n);
    if (nd == 0 || !(key->n[0] & 1))
        return nullptr;
    auto c = std::make_unique<RsaKeyCache>();
    c->n.assign(key->n, key->n + nd);
    if (c->modN.init(key->n, nd, false) < 0)
        return nullptr;
    if (key->e) {
        const std::size_t ed = mpi::lenOf(key->e);
        c->e.assign(key->e, key->e + ed);
    }
    c->blind = !c->e.empty();
    const bool crtParts = key->p && key->q && key->dP && key->dQ && key->qInv &&
                          mpi::usedDigits(key->p) != 0 && mpi::usedDigits(key->q) != 0;
    if (crtParts) {
        const std::size_t k = mpi::usedDigits(key->p);
        c->crt = 2 * k >= nd &&
                 mpi::secretCrtInit(c->parts, key->p, k, key->q, mpi::usedDigits(key->q), key->dP,
                                    mpi::usedDigits(key->dP), key->dQ, mpi::usedDigits(key->dQ),
                                    key->qInv, mpi::usedDigits(key->qInv));
        c->privateParts = c->crt;
    } else if (key->d) {
        c->dDigits = mpi::usedDigits(key->d);
        if (!c->d.reset(c->dDigits ? c->dDigits : 1))
            return nullptr;
        mpi::copyN(c->d.get(), key->d, c->dDigits);
        c->privateParts = true;
    }
    return c;
}

bool sameModulus(const RsaKeyCache* c, const RsaKey* key)
{
    const std::size_t nd = mpi::lenOf(key->n);
    return c && c->n.size() == nd && std::memcmp(c->n.data(), key->n, nd * sizeof(MpiDigit)) == 0;
}

// The key's cache, built on first use; null when the key does not suit it.
RsaKeyCache* cacheFor(const RsaKey* key)
{
    auto* mutableKey = const_cast<RsaKey*>(key);
    std::atomic_ref<RsaKeyCache*> slot(mutableKey->cache);
    RsaKeyCache* c = slot.load(std::memory_order_acquire);
    if (sameModulus(c, key))
        return c;
    std::unique_ptr<RsaKeyCache> built = buildCache(key);
    if (!built)
        return nullptr;
    if (slot.compare_exchange_strong(c, built.get(), std::memory_order_acq_rel)) {
        // A cache for an earlier modulus: the key's numbers were changed, so
        // nothing uses it any longer.
        delete c;
        return built.release();
    }
    // Another thread was first; its cache is for the same numbers.
    return sameModulus(c, key) ? c : nullptr;
}

// Writes the nd digits of y big-endian and right-aligned into length >= the
// modulus's byte count, and returns the significant byte count, without a
// branch on the value.
int writeResult(std::uint8_t* buffer, std::size_t length, const MpiDigit* y, std::size_t nd)
{
    unsigned seen = 0;
    int significant = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t pos = length - 1 - i;
        unsigned byte = 0;
        if (pos < 8 * nd)
            byte = static_cast<unsigned>(y[pos / 8] >> (8 * (pos % 8))) & 0xFF;
        buffer[i] = static_cast<std::uint8_t>(byte);
        seen |= (byte + 0xFF) >> 8;
        significant += static_cast<int>(seen);
    }
    return significant;
}

// x (n's digits) = the big-endian input mod n. The input is public, so it is
// reduced the usual way.
int readInput(MpiDigit* x, const std::uint8_t* buffer, int length, const RsaKeyCache& c)
{
    const std::size_t nd = c.n.size();
    Num in = newNum(static_cast<std::size_t>(length) + 8);
    if (!in)
        return -kMpiErrNoSpace;
    int rc = mpiInput(in.get(), buffer, static_cast<std::size_t>(length));
    if (rc < 0)
        return rc;
    const std::size_t inDigits = mpi::lenOf(in.get());
    mpi::zeroN(x, nd);
    if (mpi::cmp(in.get(), inDigits, c.n.data(), nd) >= 0) {
        if (!mpi::divRem(nullptr, x, in.get(), inDigits, c.n.data(), nd))
            return -kMpiErrNoSpace;
    } else {
        mpi::copyN(x, in.get(), inDigits);
    }
    return 0;
}

// The public operation through the cache; -kMpiErrIllegalUse as below.
int publicCryptCached(std::uint8_t* buffer, int length, const RsaKey* key, const RsaKeyCache& c)
{
    const std::size_t nd = c.n.size();
    const std::size_t size = static_cast<std::size_t>(mpiByteLength(key->n));
    if (c.e.empty() || static_cast<std::size_t>(length) < size)
        return -kMpiErrIllegalUse;
    mpi::Scratch x(nd), y(nd);
    if (!x.ok() || !y.ok())
        return -kMpiErrNoSpace;
    int rc = readInput(x.get(), buffer, length, c);
    if (rc < 0)
        return rc;
    if (!c.modN.powPublic(y.get(), x.get(), c.e.data(), c.e.size()))
        return -kMpiErrNoSpace;
    return writeResult(buffer, static_cast<std::size_t>(length), y.get(), nd);
}

// The private operation through the cache. -kMpiErrIllegalUse when the
// result cannot be written this way (the caller then takes the other path).
int privateCryptCached(std::uint8_t* buffer, int length, const RsaKey* key, RsaKeyCache& c)
{
    const std::size_t nd = c.n.size();
    const std::size_t size = static_cast<std::size_t>(mpiByteLength(key->n));
    if (!c.privateParts || static_cast<std::size_t>(length) < size)
        return -kMpiErrIllegalUse;
    mpi::Scratch x(nd), y(2 * nd), t(2 * nd + 1), a(nd), b(nd);
    if (!x.ok() || !y.ok() || !t.ok() || !a.ok() || !b.ok())
        return -kMpiErrNoSpace;
    int rc = readInput(x.get(), buffer, length, c);
    if (rc < 0)
        return rc;
    if (c.blind) {
        rc = takePair(c, key, a.get(), b.get());
        if (rc < 0)
            return rc;
        c.modN.mul(x.get(), x.get(), a.get(), t.get());  // x r^e
    }
    if (c.crt) {
        if (!mpi::secretCrt(c.parts, y.get(), x.get(), nd))
            return -kMpiErrNoSpace;
    } else if (!c.modN.pow(y.get(), x.get(), c.d.get(), c.dDigits)) {
        return -kMpiErrNoSpace;
    }
    if (c.blind)
        c.modN.mul(y.get(), y.get(), b.get(), t.get());  // times r^-1
    return writeResult(buffer, static_cast<std::size_t>(length), y.get(), nd);
}

// Keys the cache does not take: the exponentiation of variable time, blinded
// with a fresh factor.
int privateCryptPlain(std::uint8_t* buffer, int length, const RsaKey* key, bool crt)
{
    const std::size_t size = static_cast<std::size_t>(mpiByteLength(key->n));
    const std::size_t room = 2 * (static_cast<std::size_t>(length) + size) + 16;
    Num x = newNum(room), y = newNum(room), t = newNum(room), r = newNum(room), rInv = newNum(room);
    if (!x || !y || !t || !r || !rInv)
        return -kMpiErrNoSpace;
    int rc = mpiInput(x.get(), buffer, static_cast<std::size_t>(length));
    if (rc < 0)
        return rc;
    // Blinding: x r^e goes through the private exponentiation, r^-1 undoes it.
    const bool blind = key->e && !mpiIsZero(key->e) && size > 0;
    if (blind) {
        rc = randomUnit(key->n, size, r.get(), rInv.get());
        if (rc == 0)
            rc = mpiPowmod(r.get(), key->e, key->n, y.get());
        if (rc == 0)
            rc = mulMod(x.get(), y.get(), key->n, t.get(), x.get());
        if (rc < 0)
            return rc;
    }
    if (crt)
        rc = mpiPowmodCRT(x.get(), key->dP, key->dQ, key->p, key->q, key->qInv, y.get());
    else
        rc = mpiPowmod(x.get(), key->d, key->n, y.get());
    if (rc == 0 && blind)
        rc = mulMod(y.get(), rInv.get(), key->n, t.get(), y.get());
    if (rc < 0)
        return rc;
    rc = mpiOutput(buffer, static_cast<std::size_t>(length), y.get());
    return rc < 0 ? mpiFailure(rc) : rc;
}

} // namespace

int rsaPrivateCrypt(std::uint8_t* buffer, int length, const RsaKey* key)
{
    if (!buffer || length < 0 || !key || !key->n)
        return -kMpiErrNoSpace;
    const bool crt = key->p && key->q && key->dP && key->dQ && key->qInv &&
                     mpi::usedDigits(key->p) != 0 && mpi::usedDigits(key->q) != 0;
    if (!crt && !key->d)
        return -kMpiErrNoSpace;
    if (RsaKeyCache* c = cacheFor(key)) {
        const int rc = privateCryptCached(buffer, length, key, *c);
        if (rc != -kMpiErrIllegalUse)
            return rc;
    }
    return privateCryptPlain(buffer, length, key, crt);
}

namespace {

// Derives d, dP, dQ, n and qInv from p, q and e (ordering p < q first).
int deriveKey(RsaKey* key)
{
    if (mpiCompare(key->p, key->q) > 0)
        std::swap(key->p, key->q);
    const std::size_t room = 2 * static_cast<std::size_t>(mpiCapacity(key->n)) + 16;
    Num p1 = newNum(room), q1 = newNum(room), phi = newNum(room), g = newNum(room),
        u = newNum(room);
    if (!p1 || !q1 || !phi || !g || !u)
        return -kMpiErrNoSpace;
    int rc = mpiDecr(key->p, 1, p1.get());
    if (rc == 0)
        rc = mpiDecr(key->q, 1, q1.get());
    if (rc == 0)
        rc = mpiMultiply(p1.get(), q1.get(), phi.get());
    if (rc < 0)
        return rc;
    rc = mpiXGCD(key->e, phi.get(), u.get(), u.get(), g.get());
    if (rc < 0)
        return rc;
    if (rc != 1)
        return kRsaErrKey;
    if ((rc = mpiCopy(u.get(), key->d)) < 0 ||
        (rc = mpiDivide(key->d, p1.get(), nullptr, key->dP)) < 0 ||
        (rc = mpiDivide(key->d, q1.get(), nullptr, key->dQ)) < 0 ||
        (rc = mpiMultiply(key->p, key->q, key->n)) < 0)
        return rc;
    rc = mpiXGCD(key->q, key->p, u.get(), u.get(), g.get());
    if (rc < 0)
        return rc;
    if (rc != 1)
        return kRsaErrKey;
    return mpiCopy(u.get(), key->qInv);
}

int selfTest(const RsaKey* key)
{
    static const char kText[] = "TestRSAkeyWithThisString";
    const int length = mpiByteLength(key->n);
    if (length < 2)
        return kRsaErrKey;
    const std::size_t size = static_cast<std::size_t>(length);
    // The text ends the block; a modulus of 24 bytes or fewer gets as much of
    // it as leaves a zero first byte, so the block stays below the modulus.
    const std::size_t textLength = size > 24 ? 24 : size - 1;
    const std::size_t start = size - textLength;
    std::vector<std::uint8_t> block(size, 0);
    std::memcpy(block.data() + start, kText, textLength);
    int rc = rsaPublicCrypt(block.data(), length, key);
    if (rc < 0)
        return rc;
    rc = rsaPrivateCrypt(block.data(), length, key);
    if (rc < 0)
        return rc;
    bool same = std::memcmp(block.data() + start, kText, textLength) == 0;
    for (std::size_t i = 0; i < start; ++i)
        same = same && block[i] == 0;
    return same ? 0 : kRsaErrKey;
}

std::uint32_t loadWord(const std::uint8_t* b)
{
    return (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
           (static_cast<std::uint32_t>(b[2]) << 8) | b[3];
}

void storeWord(std::uint8_t* b, std::uint32_t w)
{
    b[0] = static_cast<std::uint8_t>(w >> 24);
    b[1] = static_cast<std::uint8_t>(w >> 16);
    b[2] = static_cast<std::uint8_t>(w >> 8);
    b[3] = static_cast<std::uint8_t>(w);
}

// One prime pair. Each prime gets its own seed from the random generator.
int primePair(RsaKey* key, int bits)
{
    const int bits1 = bits / 2, bits2 = bits - bits / 2;
    const std::size_t seedLength = (static_cast<std::size_t>(bits2) + 7) / 8;
    SecureBytes seed(seedLength < 4 ? 4 : seedLength);
    randomBytes(seed.data(), seed.size());
    seed[0] |= 0xC0;
    const std::uint8_t first = seed[0];
    int rc = mpiGenPrimes(key->p, nullptr, seed.data(), bits1);
    if (rc < 0)
        return rc;
    randomBytes(seed.data(), seed.size());
    seed[0] |= 0x80;
    // Top bytes whose product keeps the modulus at full length.
    while (seed[0] == first || static_cast<unsigned>(seed[0]) * first < 0x8000u) {
        std::uint32_t w = loadWord(seed.data());
        randomLcgNext(&w);
        storeWord(seed.data(), w);
        seed[0] |= 0x80;
    }
    rc = mpiGenPrimes(key->q, key->p, seed.data(), bits2);
    return rc < 0 ? rc : 0;
}

} // namespace

int rsaGenerateKey(RsaKey* key, int bits, std::int32_t e, int selfTestFlag)
{
    if (!key)
        return kRsaErrAlloc;
    // An even exponent is never coprime to (p-1)(q-1): the answer of the
    // hundred attempts, without making them. An exponent of 1 makes d = 1, a
    // key whose signature is its input; below that there is no key at all.
    std::memset(key, 0, sizeof *key);
    if (e > 0 && (e & 1) == 0)
        return kRsaErrGaveUp;
    if (e < 3)
        return kRsaErrKey;
    if (rsaKeyAlloc(key, bits) < 0)
        return kRsaErrAlloc;
    key->isPrivate = 1;
    int rc = mpiSetSigned(key->e, e);
    if (rc < 0)
        return mpiFailure(rc);
    for (int attempt = 0; attempt < 100; ++attempt) {
        rc = primePair(key, bits);
        if (rc == 0)
            rc = deriveKey(key);
        if (rc == 0 && selfTestFlag)
            rc = selfTest(key);
        if (rc == kRsaErrKey)
            continue;
        if (rc < 0)
            return rc <= kRsaErrKey ? rc : mpiFailure(rc);
        key->size = mpiByteLength(key->n);
        return 0;
    }
    return kRsaErrGaveUp;
}

struct RsaBlindContext {
    std::uint32_t size;  // modulus size in bytes
    MpiNumber n;
    MpiNumber rInv;
    MpiNumber work;
    std::uint8_t buffer[512];
};

namespace {

void freeBlind(RsaBlindContext* c)
{
    if (!c)
        return;
    mpiFree(c->n);
    mpiFree(c->rInv);
    mpiFree(c->work);
    platform::SecureFill(c->buffer, sizeof c->buffer);
    delete c;
}

} // namespace

CK_RV rsaBlind(RsaBlindContext** context, const std::uint8_t* modulus, std::size_t modulusLength,
               const std::uint8_t* exponent, std::size_t exponentLength, const std::uint8_t* input,
               std::size_t inputLength, std::uint8_t* output)
{
    if (!context)
        return CKR_ARGUMENTS_BAD;
    *context = nullptr;
    auto* c = new (std::nothrow) RsaBlindContext{};
    if (!c)
        return CKR_HOST_MEMORY;
    const std::size_t room = 2 * modulusLength + 16;
    c->n = mpiNew(room);
    c->rInv = mpiNew(room);
    c->work = mpiNew(room);
    Num e = newNum(exponentLength + 8), r = newNum(room), x = newNum(room), t = newNum(room);
    if (!c->n || !c->rInv || !c->work || !e || !r || !x || !t) {
        freeBlind(c);
        return CKR_HOST_MEMORY;
    }
    if (mpiInput(c->n, modulus, modulusLength) < 0 || mpiInput(e.get(), exponent, exponentLength) < 0 ||
        mpiIsZero(c->n)) {
        freeBlind(c);
        return CKR_DEVICE_ERROR;
    }
    const std::size_t size = static_cast<std::size_t>(mpiByteLength(c->n));
    if (inputLength != size || size > sizeof c->buffer) {
        freeBlind(c);
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    c->size = static_cast<std::uint32_t>(size);
    if (randomUnit(c->n, size, r.get(), c->rInv) < 0) {
        freeBlind(c);
        return CKR_FUNCTION_FAILED;
    }
    int rc = mpiPowmod(r.get(), e.get(), c->n, c->work);
    if (rc == 0)
        rc = mpiInput(x.get(), input, inputLength) < 0 ? -1 : 0;
    if (rc == 0)
        rc = mulMod(x.get(), c->work, c->n, t.get(), r.get());
    if (rc == 0)
        rc = mpiOutput(output, inputLength, r.get()) < 0 ? -1 : 0;
    if (rc < 0) {
        freeBlind(c);
        return CKR_DEVICE_ERROR;
    }
    *context = c;
    return CKR_OK;
}

CK_RV rsaUnblind(RsaBlindContext** context, const std::uint8_t* input, std::size_t length,
                 std::uint8_t* output)
{
    if (!context || !*context)
        return CKR_ARGUMENTS_BAD;
    RsaBlindContext* c = *context;
    *context = nullptr;
    CK_RV rv = CKR_OK;
    if (length != c->size) {
        rv = CKR_DATA_LEN_RANGE;
    } else {
        const std::size_t room = 2 * static_cast<std::size_t>(c->size) + 16;
        Num x = newNum(room), t = newNum(room);
        int rc = (!x || !t) ? -1 : 0;
        if (rc == 0)
            rc = mpiInput(x.get(), input, length) < 0 ? -1 : 0;
        if (rc == 0)
            rc = mulMod(x.get(), c->rInv, c->n, t.get(), c->work);
        if (rc == 0)
            rc = mpiOutput(output, length, c->work) < 0 ? -1 : 0;
        if (rc < 0)
            rv = CKR_DEVICE_ERROR;
    }
    freeBlind(c);
    return rv;
}
