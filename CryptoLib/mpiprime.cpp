// Prime tests (trial division, Miller-Rabin) and the prime search used by RSA
// key generation and DSA parameter generation.
#include "CryptoLib/mpiprime.h"
#include "CryptoLib/mpiarith.h"
#include "CryptoLib/mpidigits.h"
#include "CryptoLib/mpigcd.h"
#include "CryptoLib/random.h"

#include <mutex>
#include <vector>

namespace cryptolib::mpi {
namespace {

std::once_flag gTableOnce;
// Primes in ascending order from 2, ended by a 0 that readers stop at. It is filled once under
// gTableOnce and not changed afterwards, so pointers into it stay valid.
std::vector<std::uint32_t> gTable;

void buildTable(std::uint32_t requested)
{
    std::uint32_t limit = requested > 1000 ? requested : 1000;
    // Odd numbers 3, 5, 7, ..., 2 (limit / 2) + 1; entry i stands for 2 i + 3.
    std::uint32_t count = limit / 2;
    std::vector<bool> composite(count, false);
    gTable.push_back(2);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (composite[i])
            continue;
        std::uint32_t p = 2 * i + 3;
        gTable.push_back(p);
        // Crossing out starts at p squared, since smaller multiples have a smaller factor. For p =
        // 3 the index starts at (9 - 3) / 2 = 3, which stands for 9, and steps of 3 reach 15 and
        // 21. The 64-bit type keeps p * p from wrapping.
        for (std::uint64_t j = (static_cast<std::uint64_t>(p) * p - 3) / 2; j < count; j += p)
            composite[static_cast<std::size_t>(j)] = true;
    }
    gTable.push_back(0);
}

// Fixed bases, so a result of 1 from millerRabin means that none of these five exposed n as
// composite. They are the reason for requiring n > 11: each base is then below n.
const std::uint8_t kBases[] = {2, 3, 5, 7, 11};

// Miller-Rabin on an odd n > 11 of nn digits. 1, 0, or a negative error.
int millerRabin(const Digit* n, std::size_t nn)
{
    Mont ctx;
    int rc = montInit(ctx, n, nn);
    if (rc < 0)
        return rc;
    // n - 1 = 2^s d
    Scratch d(nn), nm1(nn), x(nn), one(nn), minusOne(nn), t(2 * nn + 1), base(nn);
    if (!d.ok() || !nm1.ok() || !x.ok() || !one.ok() || !minusOne.ok() || !t.ok() || !base.ok())
        return -kMpiErrNoSpace;
    sub1(nm1.get(), n, nn, 1);
    std::size_t s = 0;
    // n is odd and above 1, so n - 1 is even and not zero: the loop ends and s is at least 1. For
    // n = 13, n - 1 = 12 gives s = 2 and d = 3.
    while (((nm1[s / 64] >> (s % 64)) & 1) == 0)
        ++s;
    // Whole zero digits are dropped by the offset s / 64, and only the remaining s % 64 bits need
    // a shift.
    std::size_t dn = nn - s / 64;
    if (s % 64)
        rshift(d.get(), nm1.get() + s / 64, dn, static_cast<unsigned>(s % 64));
    else
        copyN(d.get(), nm1.get() + s / 64, dn);
    // 1 and n - 1 in Montgomery form: R mod n and n - (R mod n).
    zeroN(t.get(), 2 * nn);
    copyN(t.get(), ctx.r2.get(), nn);
    montRedc(ctx, one.get(), t.get());
    subN(minusOne.get(), n, one.get(), nn);
    for (std::uint8_t b : kBases) {
        zeroN(base.get(), nn);
        base[0] = b;
        if (!montPow(ctx, x.get(), base.get(), d.get(), dn))
            return -kMpiErrNoSpace;
        // Into Montgomery form for the squarings.
        montMul(ctx, x.get(), x.get(), ctx.r2.get(), t.get());
        // b^d is already 1 or n - 1, so this base says nothing against n. All three values are in
        // Montgomery form, which lets them be compared digit by digit.
        if (cmpN(x.get(), one.get(), nn) == 0 || cmpN(x.get(), minusOne.get(), nn) == 0)
            continue;
        bool witness = true;
        // Squares up to s - 1 times, looking for n - 1. For n = 13 and base 2, 2^3 = 8 and 8^2 =
        // 64 = 12 mod 13, so the base passes. For n = 15, s = 1 leaves no squaring, and 2^7 = 8
        // mod 15 proves it composite.
        for (std::size_t r = 1; r < s; ++r) {
            montSqr(ctx, x.get(), x.get(), t.get());
            if (cmpN(x.get(), minusOne.get(), nn) == 0) {
                witness = false;
                break;
            }
            // 1 reached without passing n - 1 stays 1 under squaring, so the search stops with
            // witness still true.
            if (cmpN(x.get(), one.get(), nn) == 0)
                break;
        }
        if (witness)
            return 0;
    }
    return 1;
}

// 1 prime, 0 composite for |n| below 12 or even; -1 when undecided.
int smallCases(const Digit* n, std::size_t nn)
{
    if (nn == 0)
        return 0;
    if (nn == 1 && n[0] < 12)
        return (n[0] == 2 || n[0] == 3 || n[0] == 5 || n[0] == 7 || n[0] == 11) ? 1 : 0;
    if ((n[0] & 1) == 0)
        return 0;
    return -1;
}

} // namespace
} // namespace cryptolib::mpi

using namespace cryptolib::mpi;

// The first call in the process fixes the table; the limit of later calls has no effect. Callers
// must walk to the closing 0 rather than assume a largest prime.
const std::uint32_t* mpiSmallPrimes(std::uint32_t limit)
{
    std::call_once(gTableOnce, [limit] { buildTable(limit); });
    return gTable.data();
}

int mpiPrimeTest(MpiConst n)
{
    if (!n)
        return fail(kMpiOpPrimeTest, kMpiErrNoSpace);
    std::size_t nn = lenOf(n);
    int small = smallCases(n, nn);
    if (small >= 0)
        return small;
    int rc = millerRabin(n, nn);
    if (rc < 0)
        return fail(kMpiOpPrimeTest, -rc);
    return rc;
}

int mpiPrimeXTest(MpiConst n)
{
    if (!n)
        return fail(kMpiOpPrimeXTest, kMpiErrNoSpace);
    std::size_t nn = lenOf(n);
    if (nn == 0 || isNeg(n) || (nn == 1 && n[0] <= 1))
        return 0;
    const std::uint32_t* table = mpiSmallPrimes(1000);
    Scratch q(nn);
    if (!q.ok())
        return fail(kMpiOpPrimeXTest, kMpiErrNoSpace);
    for (const std::uint32_t* p = table; *p; ++p) {
        Digit rem = divRem1(q.get(), n, nn, *p);
        std::size_t ql = normLen(q.get(), nn);
        // p divides n, so n is prime only when the quotient is 1, that is, when n is p itself.
        if (rem == 0)
            return (ql == 1 && q[0] == 1) ? 1 : 0;
        // Past the square root: no smaller factor, so prime.
        if (ql <= 1 && (ql == 0 || q[0] < *p))
            return 1;
    }
    int rc = millerRabin(n, nn);
    if (rc < 0)
        return fail(kMpiOpPrimeXTest, -rc);
    return rc;
}

int mpiGenPrimes(MpiNumber out, MpiConst partner, const std::uint8_t* seed, int bits)
{
    if (!out || !seed)
        return fail(kMpiOpGenPrimes, kMpiErrNoSpace);
    // The search replaces the low 32 bits, so the forced top bit must lie above them.
    if (bits < 40)
        return fail(kMpiOpGenPrimes, kMpiErrIllegalUse);
    const std::size_t bytes = (static_cast<std::size_t>(bits) + 7) / 8;
    std::vector<std::uint8_t> start(seed, seed + bytes);
    // Keep exactly `bits` bits, the top one set.
    if (unsigned extra = static_cast<unsigned>(8 * bytes - static_cast<std::size_t>(bits))) {
        for (std::size_t i = bytes; i-- > 0;) {
            std::uint8_t above = i ? start[i - 1] : 0;
            start[i] = static_cast<std::uint8_t>((start[i] >> extra) | (above << (8 - extra)));
        }
    }
    // For bits = 42 there are 6 bytes and 6 surplus bits: 0x80 >> 6 = 2 sets bit 41, the highest
    // wanted.
    start[0] |= static_cast<std::uint8_t>(0x80 >> (8 * bytes - static_cast<std::size_t>(bits)));
    int rc = mpiInput(out, start.data(), bytes);
    for (auto& b : start)
        b = 0;
    if (rc < 0)
        return fail(kMpiOpGenPrimes, -rc);
    const std::size_t nn = lenOf(out);
    if (capDigits(out) < nn)
        return fail(kMpiOpGenPrimes, kMpiErrOverflow);

    // The low word seeds the generator and is then replaced by odd values.
    std::uint32_t state = static_cast<std::uint32_t>(out[0]);
    out[0] &= ~static_cast<Digit>(0xFFFFFFFFu);
    const std::uint32_t* table = mpiSmallPrimes(4000);
    std::size_t tableSize = 0;
    while (table[tableSize])
        ++tableSize;
    // Remainders of the number with its low 32 bits cleared, one for each odd table prime. Each
    // candidate then needs only a small addition and division per prime, not a pass over all its
    // digits.
    std::vector<std::uint32_t> residue(tableSize - 1, 0);
    {
        Scratch q(nn);
        if (!q.ok())
            return fail(kMpiOpGenPrimes, kMpiErrNoSpace);
        std::size_t k = 0;
        for (const std::uint32_t* p = table + 1; *p; ++p, ++k)
            residue[k] = static_cast<std::uint32_t>(divRem1(q.get(), out, nn, *p));
    }

    // partner - 1, for the gcd condition.
    Scratch pm1, cm1, g;
    std::size_t pn = 0;
    if (partner) {
        pn = lenOf(partner);
        if (pn == 0)
            return fail(kMpiOpGenPrimes, kMpiErrIllegalUse);
        if (!pm1.reset(pn) || !cm1.reset(nn) || !g.reset(nn > pn ? nn : pn))
            return fail(kMpiOpGenPrimes, kMpiErrNoSpace);
        sub1(pm1.get(), partner, pn, 1);
    }
    const Digit high = out[0];
    for (;;) {
        // Always odd, which is why the sieve skips the table's first entry, 2.
        const std::uint32_t low = 2 * randomLcgNext(&state) + 1;
        bool divisible = false;
        std::size_t k = 0;
        for (const std::uint32_t* p = table + 1; *p; ++p, ++k) {
            if ((static_cast<std::uint64_t>(residue[k]) + low) % *p == 0) {
                divisible = true;
                break;
            }
        }
        if (divisible)
            continue;
        out[0] = high | low;
        setLen(out, nn, false);
        if (partner) {
            copyN(cm1.get(), out, nn);
            cm1[0] -= 1;  // the low word is odd: no borrow
            MpiNumber a = mpiNew(nn * 8), b = mpiNew(pn * 8), gg = mpiNew((nn > pn ? nn : pn) * 8);
            int grc = -kMpiErrNoSpace;
            if (a && b && gg) {
                store(a, cm1.get(), nn, false);
                store(b, pm1.get(), pn, false);
                grc = mpiGCD(a, b, gg);
            }
            mpiFree(a);
            mpiFree(b);
            mpiFree(gg);
            if (grc < 0)
                return fail(kMpiOpGenPrimes, -grc);
            // For an odd partner both numbers less one are even, so 2 is the smallest possible
            // gcd. With partner 7, 11 passes as gcd(10, 6) = 2, while 13 fails as gcd(12, 6) = 6.
            if (grc != 2)
                continue;
        }
        int prc = millerRabin(out, nn);
        if (prc < 0)
            return fail(kMpiOpGenPrimes, -prc);
        if (prc == 1)
            return bitLength(out, nn);
    }
}
