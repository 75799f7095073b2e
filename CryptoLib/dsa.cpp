// DSA over the multi-precision modules and SHA-1.
#include "CryptoLib/dsa.h"
#include "CryptoLib/mpiarith.h"
#include "CryptoLib/mpigcd.h"
#include "CryptoLib/mpiprime.h"
#include "CryptoLib/random.h"
#include "CryptoLib/sha.h"
#include "platform/SecureMemory.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Num = MpiOwned;
Num newNum(std::size_t bytes) { return mpiNewOwned(bytes); }

// The full product goes through t before the reduction, so t needs room for the lengths of a and b
// together.
int mulMod(MpiConst a, MpiConst b, MpiConst m, MpiNumber t, MpiNumber out)
{
    int rc = mpiMultiply(a, b, t);
    if (rc == 0)
        rc = mpiDivide(t, m, nullptr, out);
    return rc;
}

// p and q must not be zero because they serve as divisors. value is not checked, since dsaRandomK
// and dsaGeneratePrivateKey work without it.
bool keyUsable(const DsaKey* key)
{
    return key && key->p && key->q && key->g && !mpiIsZero(key->p) && !mpiIsZero(key->q);
}

// 1 when 1 <= v <= q - 1.
bool inRange(MpiConst v, MpiConst q) { return !mpiIsZero(v) && !mpiIsNegative(v) && mpiCompare(v, q) < 0; }

// A uniform number in 1..q-1 as 20 big-endian bytes, by rejection.
int drawBelow(MpiConst q, std::uint8_t* out, MpiNumber scratch)
{
    const int qbits = mpiLogb2(q);
    if (qbits < 2 || qbits > 160)
        return -kMpiErrIllegalUse;
    // The cap turns a generator that keeps giving unusable values into an error instead of an
    // endless loop.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        randomBytes(out, kDsaHalfLength);
        // Keep only q's bit length, so each draw succeeds with probability > 1/2.
        int extra = 160 - qbits;
        // Clears the surplus high bits from the top byte down. For a 150-bit q, extra = 10: byte 0
        // becomes 0, then byte 1 is masked with 0xFF >> 2 = 0x3F, which leaves 150 bits.
        for (int i = 0; i < kDsaHalfLength && extra > 0; ++i, extra -= 8)
            out[i] &= extra >= 8 ? 0 : static_cast<std::uint8_t>(0xFF >> extra);
        int rc = mpiInput(scratch, out, kDsaHalfLength);
        if (rc < 0)
            return rc;
        // A value outside the range is drawn again, not reduced mod q, as a reduction would make
        // some values more likely than others.
        if (inRange(scratch, q))
            return 0;
    }
    return -kMpiErrIllegalUse;
}

} // namespace

void dsaKeyFree(DsaKey* key)
{
    if (!key)
        return;
    for (MpiNumber* n : {&key->p, &key->q, &key->g, &key->value}) {
        mpiFree(*n);
        *n = nullptr;
    }
    key->kind = 0;
    key->size = 0;
}

// key->value is taken as x, so sign before dsaMakePublicKey replaces it with y. k has to be secret
// and new for each signature: two different digests signed with the same k reveal x.
int dsaSign(std::uint8_t* signature, const std::uint8_t* digest, int digestLength, const DsaKey* key,
            const std::uint8_t* k)
{
    if (!signature || !digest || digestLength < 0 || !keyUsable(key) || !key->value || !k)
        return -kMpiErrNoSpace;
    // Sized for the widest product, which t holds. H is not reduced before it is added, so the
    // digest length counts too: capacity 128 and a 20-byte digest give 2 * 148 + 16 = 312.
    const std::size_t room = 2 * (static_cast<std::size_t>(mpiCapacity(key->p)) +
                                  static_cast<std::size_t>(digestLength)) + 16;
    Num kk = newNum(room), r = newNum(room), s = newNum(room), h = newNum(room), t = newNum(room),
        kInv = newNum(room), g = newNum(room);
    if (!kk || !r || !s || !h || !t || !kInv || !g)
        return -kMpiErrNoSpace;
    int rc = mpiInput(kk.get(), k, kDsaHalfLength);
    if (rc < 0)
        return rc;
    if (!inRange(kk.get(), key->q))
        return -kMpiErrIllegalUse;
    // r = (g^k mod p) mod q
    if ((rc = mpiPowmod(key->g, kk.get(), key->p, t.get())) < 0 ||
        (rc = mpiDivide(t.get(), key->q, nullptr, r.get())) < 0)
        return rc;
    // s = k^-1 (H + x r) mod q
    if ((rc = mpiInput(h.get(), digest, static_cast<std::size_t>(digestLength))) < 0)
        return rc;
    rc = mpiXGCD(kk.get(), key->q, kInv.get(), kInv.get(), g.get());
    if (rc < 0)
        return rc;
    if (rc != 1)
        return -kMpiErrIllegalUse;
    // s holds x r mod q, then that plus H; the last step leaves the final s in kk, whose k is no
    // longer needed. With q = 11, x = 5, r = 7, H = 7, k = 3 (inverse 4): 35 mod 11 = 2, 2 + 7 =
    // 9, 36 mod 11 = 3.
    if ((rc = mulMod(key->value, r.get(), key->q, t.get(), s.get())) < 0 ||
        (rc = mpiAdd(s.get(), h.get(), s.get())) < 0 ||
        (rc = mulMod(s.get(), kInv.get(), key->q, t.get(), kk.get())) < 0)
        return rc;
    // r = 0 or s = 0 would not verify: the caller draws another k.
    if (mpiIsZero(r.get()) || mpiIsZero(kk.get()))
        return -kMpiErrIllegalUse;
    if ((rc = mpiOutput(signature, kDsaHalfLength, r.get())) < 0 ||
        (rc = mpiOutput(signature + kDsaHalfLength, kDsaHalfLength, kk.get())) < 0)
        return rc;
    return 0;
}

// Here key->value is taken as y, so a key from dsaGeneratePrivateKey has to pass through
// dsaMakePublicKey first.
int dsaVerify(const std::uint8_t* signature, const std::uint8_t* digest, int digestLength,
              const DsaKey* key)
{
    if (!signature || !digest || digestLength < 0 || !keyUsable(key) || !key->value)
        return -kMpiErrNoSpace;
    const std::size_t room = 2 * (static_cast<std::size_t>(mpiCapacity(key->p)) +
                                  static_cast<std::size_t>(digestLength)) + 16;
    Num r = newNum(room), s = newNum(room), w = newNum(room), u1 = newNum(room), u2 = newNum(room),
        h = newNum(room), t = newNum(room), v1 = newNum(room), v2 = newNum(room), g = newNum(room);
    if (!r || !s || !w || !u1 || !u2 || !h || !t || !v1 || !v2 || !g)
        return -kMpiErrNoSpace;
    int rc;
    if ((rc = mpiInput(r.get(), signature, kDsaHalfLength)) < 0 ||
        (rc = mpiInput(s.get(), signature + kDsaHalfLength, kDsaHalfLength)) < 0 ||
        (rc = mpiInput(h.get(), digest, static_cast<std::size_t>(digestLength))) < 0)
        return rc;
    // 0 < r < q and 0 < s < q, or the signature is not valid.
    if (!inRange(r.get(), key->q) || !inRange(s.get(), key->q))
        return 0;
    rc = mpiXGCD(s.get(), key->q, w.get(), w.get(), g.get());
    if (rc < 0)
        return rc;
    if (rc != 1)
        return 0;
    // g^u1 * y^u2 equals g^(w (H + x r)) = g^k mod p, so its residue mod q must give r again. w
    // and v1 are reused for the product and the residue. With p = 23, q = 11, g = 4, y = 12, H =
    // 7, r = 7, s = 3: w = 4, u1 = u2 = 6, the powers are 2 and 9, the product is 18, and 18 mod
    // 11 = 7 = r.
    if ((rc = mulMod(h.get(), w.get(), key->q, t.get(), u1.get())) < 0 ||
        (rc = mulMod(r.get(), w.get(), key->q, t.get(), u2.get())) < 0 ||
        (rc = mpiPowmod(key->g, u1.get(), key->p, v1.get())) < 0 ||
        (rc = mpiPowmod(key->value, u2.get(), key->p, v2.get())) < 0 ||
        (rc = mulMod(v1.get(), v2.get(), key->p, t.get(), w.get())) < 0 ||
        (rc = mpiDivide(w.get(), key->q, nullptr, v1.get())) < 0)
        return rc;
    std::uint8_t v[kDsaHalfLength];
    if ((rc = mpiOutput(v, sizeof v, v1.get())) < 0)
        return rc;
    return std::memcmp(v, signature, kDsaHalfLength) == 0 ? 1 : 0;
}

int dsaRandomK(std::uint8_t* k, const DsaKey* key)
{
    if (!k || !keyUsable(key))
        return -kMpiErrNoSpace;
    Num t = newNum(32);
    if (!t)
        return -kMpiErrNoSpace;
    return drawBelow(key->q, k, t.get());
}

void dsaSha1(std::uint8_t* digest, const std::uint8_t* data, std::size_t length)
{
    ShaContext c;
    shaInit(&c);
    shaUpdate(&c, data, length);
    shaFinal(digest, &c);
}

int dsaIncrementSeed(std::uint8_t* bytes, int length)
{
    // The carry moves left only while a byte wraps to 0: 00 FF becomes 01 00 and returns 0, FF FF
    // becomes 00 00 and returns 1.
    for (int i = length; i-- > 0;) {
        if (++bytes[i] != 0)
            return 0;
    }
    return 1;
}

int dsaGenerateParameters(DsaKey* key, int* counterOut, int bits, std::uint8_t* seedBuffer,
                          int seedLength)
{
    if (!key || !seedBuffer || seedLength <= 0 || bits < 160)
        return -kMpiErrIllegalUse;
    // Old contents are cleared without being freed, so the key passed in must not own numbers. It
    // stays zeroed if a later step fails.
    std::memset(key, 0, sizeof *key);
    // p is built from n whole hashes plus b more bytes: 1024 bits give n = 6 and b = 8, and 6 * 20
    // + 8 = 128.
    const int n = bits / 160;
    const int b = (bits / 8) % 20;
    const std::size_t pBytes = static_cast<std::size_t>(bits) / 8;
    const std::size_t room = 2 * pBytes + 48;
    Num q = newNum(32), p = newNum(room), x = newNum(room), c = newNum(room), q2 = newNum(32),
        e = newNum(room), h = newNum(8), g = newNum(room);
    if (!q || !p || !x || !c || !q2 || !e || !h || !g)
        return -kMpiErrNoSpace;
    // This working copy is the one incremented; seedBuffer keeps the SEED of the current attempt.
    std::vector<std::uint8_t> seed(seedBuffer, seedBuffer + seedLength);
    std::vector<std::uint8_t> w(pBytes, 0);
    const std::size_t sl = static_cast<std::size_t>(seedLength);
    int counter = 0;
    int rc;
    for (;;) {
        // Steps 1 and 2: q from SHA-1(SEED) xor SHA-1(SEED + 1).
        std::memcpy(seedBuffer, seed.data(), sl);
        std::uint8_t u[20], v[20];
        dsaSha1(u, seed.data(), sl);
        dsaIncrementSeed(seed.data(), seedLength);
        dsaSha1(v, seed.data(), sl);
        for (int i = 0; i < 20; ++i)
            u[i] ^= v[i];
        u[0] |= 0x80;
        u[19] |= 0x01;
        if ((rc = mpiInput(q.get(), u, sizeof u)) < 0)
            return rc;
        rc = mpiPrimeXTest(q.get());
        if (rc < 0)
            return rc;
        if (rc == 0)
            continue;
        if ((rc = mpiShiftLeft(q.get(), 1, q2.get())) < 0)
            return rc;
        bool found = false;
        for (counter = 0; counter < 4096; ++counter) {
            // W = low b bytes of V_n, then V_(n-1) ... V_0.
            for (int k = 0; k <= n; ++k) {
                // The seed advances n + 1 times per candidate, even when b is 0 and the last hash
                // goes unused. For 1024 bits V_0 fills bytes 108..127, V_5 bytes 8..27, and the
                // end of V_6 bytes 0..7.
                dsaIncrementSeed(seed.data(), seedLength);
                std::uint8_t vk[20];
                dsaSha1(vk, seed.data(), sl);
                if (k < n)
                    std::memcpy(w.data() + pBytes - 20 * static_cast<std::size_t>(k + 1), vk, 20);
                else if (b > 0)
                    std::memcpy(w.data(), vk + 20 - b, static_cast<std::size_t>(b));
            }
            w[0] |= 0x80;
            // Subtracting c - 1, with c = X mod 2q, makes p odd and q a divisor of p - 1. With q =
            // 11 and X = 100: c = 12, p = 89, and 88 = 8 * 11.
            if ((rc = mpiInput(x.get(), w.data(), pBytes)) < 0 ||
                (rc = mpiDivide(x.get(), q2.get(), nullptr, c.get())) < 0 ||
                (rc = mpiDecr(c.get(), 1, c.get())) < 0 ||
                (rc = mpiSubtract(x.get(), c.get(), p.get())) < 0)
                return rc;
            // The subtraction can take p below the wanted length; that candidate is skipped but
            // still counted.
            if (mpiLogb2(p.get()) < bits)
                continue;
            rc = mpiPrimeXTest(p.get());
            if (rc < 0)
                return rc;
            if (rc == 1) {
                found = true;
                break;
            }
        }
        if (found)
            break;
    }
    // g = h^((p - 1) / q) mod p for h = 2, 3, ... until g != 1.
    if ((rc = mpiDecr(p.get(), 1, c.get())) < 0 || (rc = mpiDivide(c.get(), q.get(), e.get(), nullptr)) < 0)
        return rc;
    // h^(p-1) = 1 mod p and q is prime, so a g other than 1 has order exactly q. For p = 23 and q
    // = 11 the exponent is 2, and h = 2 gives g = 4.
    for (std::uint32_t hv = 2;; ++hv) {
        mpiSetUnsigned(h.get(), hv);
        if ((rc = mpiPowmod(h.get(), e.get(), p.get(), g.get())) < 0)
            return rc;
        if (!(mpiLogb2(g.get()) == 1))
            break;
    }
    key->kind = 0;
    key->size = static_cast<std::int32_t>(pBytes);
    key->p = p.release();
    key->q = q.release();
    key->g = g.release();
    if (counterOut)
        *counterOut = counter;
    return 0;
}

int dsaGeneratePrivateKey(DsaKey* key)
{
    if (!keyUsable(key))
        return -kMpiErrNoSpace;
    // x gets p's capacity, more than its own 20 bytes call for, so that dsaMakePublicKey can copy
    // y into the same number.
    const std::size_t room = static_cast<std::size_t>(mpiCapacity(key->p));
    Num x = newNum(room);
    if (!x)
        return -kMpiErrNoSpace;
    std::uint8_t bytes[kDsaHalfLength];
    int rc = drawBelow(key->q, bytes, x.get());
    platform::SecureFill(bytes, sizeof bytes);
    if (rc < 0)
        return rc;
    mpiFree(key->value);
    key->value = x.release();
    key->kind = 2;
    return 0;
}

int dsaMakePublicKey(DsaKey* key)
{
    if (!keyUsable(key) || !key->value)
        return -kMpiErrNoSpace;
    Num y = newNum(static_cast<std::size_t>(mpiCapacity(key->p)));
    if (!y)
        return -kMpiErrNoSpace;
    int rc = mpiPowmod(key->g, key->value, key->p, y.get());
    if (rc < 0)
        return rc;
    // x is lost from here on: its number is replaced when it has less room than p, otherwise
    // overwritten.
    if (mpiCapacity(key->value) < mpiCapacity(key->p)) {
        mpiFree(key->value);
        key->value = y.release();
    } else if ((rc = mpiCopy(y.get(), key->value)) < 0) {
        return rc;
    }
    key->kind = 1;
    return 0;
}
