// Multi-precision multiplication, division and modular exponentiation.
//
// Odd moduli use Montgomery arithmetic over 64-bit digits; even moduli fall
// back to a product and a long division per step. Exponents longer than
// three digits use a 5-bit sliding window over the 16 odd powers.
#include "CryptoLib/mpiarith.h"
#include "CryptoLib/mpidigits.h"

namespace cryptolib::mpi {

// Raises numbers to powers modulo another, and multiplies and divides them, on vectors of 64-bit
// digits with the lowest digit first. A Mont must be filled by montInit before the other
// Montgomery routines use it. powVec reduces the base, then picks montPow for an odd modulus or
// plainPow for an even one; each passes its own multiply and square steps to the shared powDriver.
// The mpi functions check operands, work on magnitudes and settle the sign separately.
// mpiPowmodCRT runs two half-size powers and joins them. Helpers return a negative code or false,
// which the mpi functions turn into fail.
int montInit(Mont& ctx, const Digit* m, std::size_t n)
{
    n = normLen(m, n);
    if (n == 0)
        return -kMpiErrDivideByZero;
    if ((m[0] & 1) == 0)
        return -kMpiErrIllegalUse;
    if (!ctx.m.reset(n) || !ctx.r2.reset(n))
        return -kMpiErrNoSpace;
    copyN(ctx.m.get(), m, n);
    ctx.n = n;
    // Newton iteration for m^-1 mod 2^64: each step doubles the good bits.
    Digit x = m[0];  // correct to 3 bits for odd m
    // Good bits go 3, 6, 12, 24, 48, 96, so the fifth step is the one that passes 64; four would
    // leave the top 16 bits unproven.
    for (int i = 0; i < 5; ++i)
        x *= 2 - m[0] * x;
    // Stores the negated inverse, so that adding t[i] * minv * m cancels digit t[i]. For m[0] = 3
    // the inverse is 0xAAAAAAAAAAAAAAAB and minv is 0x5555555555555555; 3 * minv is then -1 mod
    // 2^64.
    ctx.minv = ~x + 1;
    // R^2 mod m with R = 2^(64 n).
    Scratch big(2 * n + 1);
    if (!big.ok())
        return -kMpiErrNoSpace;
    // R^2 is 2^(128 n), a one at digit 2n, so the digits below it have to be zero.
    big[2 * n] = 1;
    if (!divRem(nullptr, ctx.r2.get(), big.get(), 2 * n + 1, m, n))
        return -kMpiErrNoSpace;
    return 0;
}

// Computes t / R mod m and destroys t, which has 2n digits. Row i adds a multiple of m that turns
// t[i] into zero, and the carry of that row belongs to digit n + i. Parking it in t[i] is harmless
// because the later multipliers depend on digits below n alone. The input must be below m * R: the
// sum is then below 2 m R, the quotient below 2m, and one subtraction is enough.
void montRedc(const Mont& ctx, Digit* r, Digit* t)
{
    const std::size_t n = ctx.n;
    const Digit* m = ctx.m.get();
    // Each row clears one low digit; its carry is parked in that digit and
    // added to the upper half at the end.
    for (std::size_t i = 0; i < n; ++i)
        t[i] = addmul1Inline(t + i, m, n, t[i] * ctx.minv);
    Digit carry = addN(r, t + n, t, n);
    // A carry means the value has outgrown n digits although r itself may look smaller than m; the
    // borrow of the subtraction cancels that carry.
    if (carry || cmpN(r, m, n) >= 0)
        subN(r, r, m, n);
}

// Gives a * b / R mod m. The product is complete in t before r is written, so r may be a or b, but
// t must be separate and hold 2n digits.
void montMul(const Mont& ctx, Digit* r, const Digit* a, const Digit* b, Digit* t)
{
    mul(t, a, ctx.n, b, ctx.n);
    montRedc(ctx, r, t);
}

void montSqr(const Mont& ctx, Digit* r, const Digit* a, Digit* t)
{
    sqr(t, a, ctx.n);
    montRedc(ctx, r, t);
}

namespace {

inline bool bitAt(const Digit* e, std::size_t i) { return (e[i / 64] >> (i % 64)) & 1; }

// Generic modular exponentiation driver over "multiply" and "square" steps.
template <class Mul, class Sqr>
void powDriver(Digit* acc, const Digit* base, const Digit* e, std::size_t en, std::size_t n,
               Digit* table, Mul mulStep, Sqr sqrStep)
{
    // The exponent must be non-zero, since bits - 1 would wrap otherwise. Both callers strip
    // leading zero digits and deal with a zero exponent beforehand.
    const std::size_t bits = static_cast<std::size_t>(bitLength(e, en));
    if (en <= 3) {
        // Short exponents: square and multiply.
        copyN(acc, base, n);
        // The copy above has used up the top bit, so the loop starts one below it. For e = 13
        // (1101 in binary) acc runs through base, base^2, base^3, base^6, base^12, base^13.
        for (std::size_t i = bits - 1; i-- > 0;) {
            sqrStep(acc, acc);
            if (bitAt(e, i))
                mulStep(acc, acc, base);
        }
        return;
    }
    // Sliding window of 5 bits over base^1, base^3, ..., base^31.
    constexpr std::size_t kWindow = 5;
    // Entry k holds base^(2k + 1), made by multiplying the entry before it by base^2. The square
    // takes a 17th slot, which is why callers provide 17 n digits.
    copyN(table, base, n);
    Digit* square = table + 16 * n;
    sqrStep(square, base);
    for (std::size_t k = 1; k < 16; ++k)
        mulStep(table + k * n, table + (k - 1) * n, square);
    bool started = false;
    std::size_t i = bits;
    while (i-- > 0) {
        // A zero bit outside a window costs one squaring. acc is already set by then, because the
        // first bit visited is the top set bit and opens a window.
        if (!bitAt(e, i)) {
            sqrStep(acc, acc);
            continue;
        }
        // The window reaches down from bit i over at most 5 bits, clipped at bit 0, then gives up
        // its trailing zeros so that its value is odd. Bits 10110 from i = 4 first give low = 0,
        // then low = 1 and the value 1011, which is 11. Its table entry is 11 >> 1 = 5, and entry
        // 5 is base^11. The search ends at bit i at the latest, as that bit is set.
        std::size_t low = i + 1 >= kWindow ? i + 1 - kWindow : 0;
        while (!bitAt(e, low))
            ++low;
        std::size_t value = 0;
        for (std::size_t k = i + 1; k-- > low;)
            value = (value << 1) | (bitAt(e, k) ? 1 : 0);
        if (started) {
            // One squaring for each bit of the window makes room for its value before the
            // multiplication.
            for (std::size_t k = low; k <= i; ++k)
                sqrStep(acc, acc);
            mulStep(acc, acc, table + (value >> 1) * n);
        } else {
            copyN(acc, table + (value >> 1) * n, n);
            started = true;
        }
        // The loop condition decrements i, so scanning resumes at the bit just below the window.
        i = low;
    }
}

} // namespace

bool montPow(const Mont& ctx, Digit* r, const Digit* base, const Digit* e, std::size_t en)
{
    const std::size_t n = ctx.n;
    en = normLen(e, en);
    Scratch t(2 * n + 1), acc(n), bm(n), table(17 * n);
    if (!t.ok() || !acc.ok() || !bm.ok() || !table.ok())
        return false;
    if (en == 0) {
        // base^0 = 1, reduced (0 for m = 1).
        zeroN(r, n);
        r[0] = 1;
        if (n == 1 && ctx.m[0] == 1)
            r[0] = 0;
        return true;
    }
    // Multiplying by R^2 and dividing by R leaves base * R mod m, the form in which montMul keeps
    // its operands and results consistent.
    montMul(ctx, bm.get(), base, ctx.r2.get(), t.get());
    powDriver(acc.get(), bm.get(), e, en, n, table.get(),
              [&](Digit* out, const Digit* a, const Digit* b) { montMul(ctx, out, a, b, t.get()); },
              [&](Digit* out, const Digit* a) { montSqr(ctx, out, a, t.get()); });
    // The power still carries a factor R. One more reduction removes it, but montRedc reads 2n
    // digits, so the leftovers in the upper half of t must be cleared first.
    zeroN(t.get(), 2 * n);
    copyN(t.get(), acc.get(), n);
    montRedc(ctx, r, t.get());
    return true;
}

namespace {

// r (mn digits) = base^e mod m for an even (or any) modulus, by products and
// long divisions. base is below m.
bool plainPow(Digit* r, const Digit* base, const Digit* e, std::size_t en, const Digit* m,
              std::size_t mn)
{
    Scratch t(2 * mn), acc(mn), table(17 * mn);
    if (!t.ok() || !acc.ok() || !table.ok())
        return false;
    // The driver's steps return nothing, so a failed division is noted here and the loop runs on;
    // r is then meaningless and the caller gets false.
    bool ok = true;
    auto reduce = [&](Digit* out) {
        if (!divRem(nullptr, out, t.get(), 2 * mn, m, mn))
            ok = false;
    };
    powDriver(acc.get(), base, e, en, mn, table.get(),
              [&](Digit* out, const Digit* a, const Digit* b) {
                  mul(t.get(), a, mn, b, mn);
                  reduce(out);
              },
              [&](Digit* out, const Digit* a) {
                  sqr(t.get(), a, mn);
                  reduce(out);
              });
    copyN(r, acc.get(), mn);
    return ok;
}

// r (mn digits) = (base mod m)^e mod m, base of bn digits non-negative.
// 0 or a negative error number.
int powVec(Digit* r, const Digit* base, std::size_t bn, const Digit* e, std::size_t en,
           const Digit* m, std::size_t mn, Mont* ctx)
{
    Scratch b(mn);
    if (!b.ok())
        return -kMpiErrNoSpace;
    bn = normLen(base, bn);
    // The power routines read mn digits of a base below m. A larger base is divided down; a
    // smaller one is copied and needs zeros above its own digits.
    if (cmp(base, bn, m, mn) >= 0) {
        if (!divRem(nullptr, b.get(), base, bn, m, mn))
            return -kMpiErrNoSpace;
    } else {
        copyN(b.get(), base, bn);
    }
    en = normLen(e, en);
    if (normLen(b.get(), mn) == 0) {
        zeroN(r, mn);
        return 0;
    }
    // Montgomery reduction needs an inverse of m modulo 2^64, which exists for odd m only. A
    // context passed in must have been built for this same m.
    if (m[0] & 1) {
        Mont local;
        if (!ctx) {
            int rc = montInit(local, m, mn);
            if (rc < 0)
                return rc;
            ctx = &local;
        }
        return montPow(*ctx, r, b.get(), e, en) ? 0 : -kMpiErrNoSpace;
    }
    // Handled here because powDriver cannot take an exponent without a set bit.
    if (en == 0) {
        zeroN(r, mn);
        r[0] = (mn == 1 && m[0] == 1) ? 0 : 1;
        return 0;
    }
    return plainPow(r, b.get(), e, en, m, mn) ? 0 : -kMpiErrNoSpace;
}

} // namespace

} // namespace cryptolib::mpi

using namespace cryptolib::mpi;

int mpiMuli(MpiConst a, std::uint32_t w, MpiNumber out)
{
    if (!a || !out)
        return fail(kMpiOpMuli, kMpiErrNoSpace);
    std::size_t an = lenOf(a);
    Scratch t(an + 1);
    if (!t.ok())
        return fail(kMpiOpMuli, kMpiErrNoSpace);
    // The carry becomes the top digit, and store trims it when it is zero, so out needs room for
    // the real result only.
    t[an] = mul1(t.get(), a, an, w);
    if (store(out, t.get(), an + 1, isNeg(a)) < 0)
        return fail(kMpiOpMuli, kMpiErrOverflow);
    return 0;
}

int mpiMuliSigned(MpiConst a, std::int32_t w, MpiNumber out)
{
    if (!a || !out)
        return fail(kMpiOpMuli, kMpiErrNoSpace);
    // Widening first lets -2147483648 be negated without overflow.
    std::int64_t v = w;
    std::size_t an = lenOf(a);
    Scratch t(an + 1);
    if (!t.ok())
        return fail(kMpiOpMuli, kMpiErrNoSpace);
    t[an] = mul1(t.get(), a, an, static_cast<Digit>(v < 0 ? -v : v));
    if (store(out, t.get(), an + 1, isNeg(a) != (v < 0)) < 0)
        return fail(kMpiOpMuli, kMpiErrOverflow);
    return 0;
}

int mpiDivii(MpiConst a, std::uint32_t w, MpiNumber quotient, std::uint32_t* remainder)
{
    if (!a || !quotient)
        return fail(kMpiOpDivii, kMpiErrNoSpace);
    if (w == 0)
        return fail(kMpiOpDivii, kMpiErrDivideByZero);
    std::size_t an = lenOf(a);
    Scratch t(an + 1);
    if (!t.ok())
        return fail(kMpiOpDivii, kMpiErrNoSpace);
    // The remainder is that of the magnitude and is below w, so it fits 32 bits: -17 / 5 gives
    // quotient -3 and remainder 2.
    Digit rem = divRem1(t.get(), a, an, w);
    if (store(quotient, t.get(), an, isNeg(a)) < 0)
        return fail(kMpiOpDivii, kMpiErrOverflow);
    if (remainder)
        *remainder = static_cast<std::uint32_t>(rem);
    return 0;
}

int mpiMultiply(MpiConst a, MpiConst b, MpiNumber out)
{
    if (!a || !b || !out)
        return fail(kMpiOpMultiply, kMpiErrNoSpace);
    // mul and sqr clear the result before they have read their operands, so writing over an
    // operand would destroy it.
    if (out == a || out == b)
        return fail(kMpiOpMultiply, kMpiErrIllegalUse);
    std::size_t an = lenOf(a), bn = lenOf(b);
    bool neg = isNeg(a) != isNeg(b);
    if (an == 0 || bn == 0) {
        setLen(out, 0, false);
        return 0;
    }
    Digit* dest = out;
    Scratch t;
    // Writing straight into out needs room for the full an + bn digits. With less room the product
    // goes through scratch, and it may still fit after trimming: 3 x 5 needs one digit, not two.
    if (capDigits(out) < an + bn) {
        if (!t.reset(an + bn))
            return fail(kMpiOpMultiply, kMpiErrNoSpace);
        dest = t.get();
    }
    if (a == b)
        sqr(dest, a, an);
    else
        mul(dest, a, an, b, bn);
    if (dest == out) {
        setLen(out, an + bn, neg);
        return 0;
    }
    if (store(out, dest, an + bn, neg) < 0)
        return fail(kMpiOpMultiply, kMpiErrOverflow);
    return 0;
}

int mpiDivide(MpiConst a, MpiConst b, MpiNumber quotient, MpiNumber remainder)
{
    if (!a || !b)
        return fail(kMpiOpDivide, kMpiErrNoSpace);
    if (!quotient && !remainder)
        return fail(kMpiOpDivide, kMpiErrIllegalUse);
    if (a == b || quotient == a || quotient == b || remainder == a || remainder == b ||
        (quotient && quotient == remainder))
        return fail(kMpiOpDivide, kMpiErrIllegalUse);
    std::size_t an = lenOf(a), bn = lenOf(b);
    if (bn == 0)
        return fail(kMpiOpDivide, kMpiErrDivideByZero);
    bool aNeg = isNeg(a), bNeg = isNeg(b);
    // A smaller dividend is its own remainder. Returning here also guarantees an >= bn, without
    // which the quotient length below would wrap.
    if (cmp(a, an, b, bn) < 0) {
        if (remainder && store(remainder, a, an, aNeg) < 0)
            return fail(kMpiOpDivide, kMpiErrOverflow);
        if (quotient)
            setLen(quotient, 0, false);
        return 0;
    }
    Scratch q(an - bn + 1), r(bn);
    if (!q.ok() || !r.ok() || !divRem(q.get(), r.get(), a, an, b, bn))
        return fail(kMpiOpDivide, kMpiErrNoSpace);
    // Signs follow truncation: -17 / 5 gives quotient -3 and remainder -2.
    if (quotient && store(quotient, q.get(), an - bn + 1, aNeg != bNeg) < 0)
        return fail(kMpiOpDivide, kMpiErrOverflow);
    if (remainder && store(remainder, r.get(), bn, aNeg) < 0)
        return fail(kMpiOpDivide, kMpiErrOverflow);
    return 0;
}

int mpiPowmod(MpiConst base, MpiConst exponent, MpiConst modulus, MpiNumber out)
{
    if (!base || !exponent || !modulus || !out)
        return fail(kMpiOpPowmod, kMpiErrNoSpace);
    if (out == modulus)
        return fail(kMpiOpPowmod, kMpiErrIllegalUse);
    std::size_t bn = lenOf(base), en = lenOf(exponent), mn = lenOf(modulus);
    if (en && isNeg(exponent))
        return fail(kMpiOpPowmod, kMpiErrNegativePower);
    if (mn == 0)
        return fail(kMpiOpPowmod, kMpiErrDivideByZero);
    // Tested before the zero exponent, so that 0^0 comes out as 0.
    if (bn == 0) {
        setLen(out, 0, false);
        return 0;
    }
    if (en == 0) {
        out[0] = 1;
        setLen(out, 1, false);
        return 0;
    }
    Scratch r(mn);
    if (!r.ok())
        return fail(kMpiOpPowmod, kMpiErrNoSpace);
    // The power is taken of |base| and the sign is put in afterwards: (-2)^3 mod 7 starts as 8 mod
    // 7 = 1 and becomes 7 - 1 = 6. A zero result is left alone, since m - 0 would fall outside the
    // range.
    int rc = powVec(r.get(), base, bn, exponent, en, modulus, mn, nullptr);
    if (rc < 0)
        return fail(kMpiOpPowmod, -rc);
    // A negative base: (-b)^e = b^e for even e, m - b^e for odd e.
    if (isNeg(base) && (exponent[0] & 1) && normLen(r.get(), mn))
        sub(r.get(), modulus, mn, r.get(), mn);
    if (store(out, r.get(), mn, false) < 0)
        return fail(kMpiOpPowmod, kMpiErrOverflow);
    return 0;
}

int mpiPowmodCRT(MpiConst x, MpiConst dP, MpiConst dQ, MpiConst p, MpiConst q, MpiConst qInv,
                 MpiNumber out)
{
    if (!x || !dP || !dQ || !p || !q || !qInv || !out)
        return fail(kMpiOpPowmodCrt, kMpiErrNoSpace);
    std::size_t xn = lenOf(x), pn = lenOf(p), qn = lenOf(q);
    if (pn == 0 || qn == 0)
        return fail(kMpiOpPowmodCrt, kMpiErrDivideByZero);
    if (isNeg(dP) || isNeg(dQ))
        return fail(kMpiOpPowmodCrt, kMpiErrNegativePower);
    // Odd primes of one digit count take the constant-time exponentiation.
    const std::size_t pd = usedDigits(p), qd = usedDigits(q);
    // Besides two odd primes of equal length, this path wants x within twice that length and qInv
    // within one; other inputs go on to the general path below.
    if (pd == qd && usedDigits(x) <= 2 * pd && usedDigits(qInv) <= pd && (p[0] & q[0] & 1)) {
        SecretCrt crt;
        Scratch res(2 * pd);
        if (!res.ok() ||
            !secretCrtInit(crt, p, pd, q, qd, dP, usedDigits(dP), dQ, usedDigits(dQ), qInv,
                           usedDigits(qInv)) ||
            !secretCrt(crt, res.get(), x, usedDigits(x)))
            return fail(kMpiOpPowmodCrt, kMpiErrNoSpace);
        if (store(out, res.get(), 2 * pd, false) < 0)
            return fail(kMpiOpPowmodCrt, kMpiErrOverflow);
        return 0;
    }
    Scratch m1(pn), m2(qn), h(pn), t(pn + qn + 1), res(pn + qn + 1);
    if (!m1.ok() || !m2.ok() || !h.ok() || !t.ok() || !res.ok())
        return fail(kMpiOpPowmodCrt, kMpiErrNoSpace);
    int rc = powVec(m1.get(), x, xn, dP, lenOf(dP), p, pn, nullptr);
    if (rc == 0)
        rc = powVec(m2.get(), x, xn, dQ, lenOf(dQ), q, qn, nullptr);
    if (rc < 0)
        return fail(kMpiOpPowmodCrt, -rc);
    // h = (m1 - m2 mod p) qInv mod p.
    Scratch m2p(pn);
    if (!m2p.ok())
        return fail(kMpiOpPowmodCrt, kMpiErrNoSpace);
    // m2 is below q but may exceed p. It is reduced so that the subtraction works on two values
    // below p.
    if (cmp(m2.get(), qn, p, pn) >= 0) {
        if (!divRem(nullptr, m2p.get(), m2.get(), normLen(m2.get(), qn), p, pn))
            return fail(kMpiOpPowmodCrt, kMpiErrNoSpace);
    } else {
        copyN(m2p.get(), m2.get(), normLen(m2.get(), qn));
    }
    // A borrow means m1 < m2p, and adding p once brings the difference back into range; the carry
    // of that addition cancels the borrow. With p = 5, 1 - 4 becomes 2.
    if (subN(h.get(), m1.get(), m2p.get(), pn))
        addN(h.get(), h.get(), p, pn);
    std::size_t cn = lenOf(qInv);
    Scratch c(pn);
    if (!c.ok())
        return fail(kMpiOpPowmodCrt, kMpiErrNoSpace);
    if (cmp(qInv, cn, p, pn) >= 0) {
        if (!divRem(nullptr, c.get(), qInv, cn, p, pn))
            return fail(kMpiOpPowmodCrt, kMpiErrNoSpace);
    } else {
        copyN(c.get(), qInv, cn);
    }
    Scratch prod(2 * pn);
    if (!prod.ok())
        return fail(kMpiOpPowmodCrt, kMpiErrNoSpace);
    // Worked through with p = 5, q = 7, qInv = 3, m1 = 2 and m2 = 3: the difference is 4, 4 * 3
    // mod 5 gives h = 2, and 3 + 2 * 7 = 17, which is 2 mod 5 and 3 mod 7.
    mul(prod.get(), h.get(), pn, c.get(), pn);
    if (!divRem(nullptr, h.get(), prod.get(), 2 * pn, p, pn))
        return fail(kMpiOpPowmodCrt, kMpiErrNoSpace);
    // out = m2 + h q.
    mul(res.get(), q, qn, h.get(), pn);
    // The product fills pn + qn digits; the extra one is cleared to take the carry of adding m2.
    res[pn + qn] = 0;
    add(res.get(), res.get(), pn + qn + 1, m2.get(), qn);
    if (store(out, res.get(), pn + qn + 1, false) < 0)
        return fail(kMpiOpPowmodCrt, kMpiErrOverflow);
    return 0;
}
