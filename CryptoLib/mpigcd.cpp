// Greatest common divisors by Lehmer's method: runs of Euclid steps are done
// on the leading 62 bits of both numbers in single precision while both
// quotient estimates agree, then applied to the full numbers in one
// multi-precision step; a full division step is taken when no single-precision
// step is certain.
#include "CryptoLib/mpigcd.h"
#include "CryptoLib/mpiarith.h"
#include "CryptoLib/mpidigits.h"

namespace cryptolib::mpi {
namespace {

// A signed cofactor: magnitude digits and a sign.
struct Cofactor {
    Scratch mag;
    std::size_t len = 0;
    bool neg = false;
};

// out = s1 * p1 + s2 * p2 for magnitudes p1, p2 and signs; out has room.
void signedAdd(Cofactor& out, const Digit* p1, std::size_t l1, bool n1, const Digit* p2,
               std::size_t l2, bool n2)
{
    l1 = normLen(p1, l1);
    l2 = normLen(p2, l2);
    Digit* r = out.mag.get();
    if (n1 == n2) {
        std::size_t n = l1 >= l2 ? l1 : l2;
        Digit c = l1 >= l2 ? add(r, p1, l1, p2, l2) : add(r, p2, l2, p1, l1);
        r[n] = c;
        out.len = normLen(r, n + 1);
        out.neg = n1;
    } else if (cmp(p1, l1, p2, l2) >= 0) {
        sub(r, p1, l1, p2, l2);
        out.len = normLen(r, l1);
        out.neg = n1;
    } else {
        sub(r, p2, l2, p1, l1);
        out.len = normLen(r, l2);
        out.neg = n2;
    }
    if (out.len == 0)
        out.neg = false;
}

// Bits [shift, shift + 62) of a.
Digit leading(const Digit* a, std::size_t n, std::size_t shift)
{
    std::size_t w = shift / 64;
    unsigned s = static_cast<unsigned>(shift % 64);
    Digit lo = w < n ? a[w] : 0;
    Digit hi = w + 1 < n ? a[w + 1] : 0;
    Digit v = s ? (lo >> s) | (hi << (64 - s)) : lo;
    return v & ((static_cast<Digit>(1) << 62) - 1);
}

// The Euclid engine. a and b are magnitudes; with `track`, ua and ub follow
// the cofactors of the first input. On return the gcd is in g (gn digits).
class Euclid {
public:
    bool run(const Digit* a, std::size_t an, const Digit* b, std::size_t bn, bool track);

    Scratch A, B, T1, T2, Q, P;
    std::size_t al = 0, bl = 0;
    Cofactor ua, ub, tmp;
    bool tracking = false;
    bool swapped = false;  // A started as the second input

private:
    bool divisionStep();
    void lehmerStep(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1);
    void combineCofactors(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1);
};

bool Euclid::run(const Digit* a, std::size_t an, const Digit* b, std::size_t bn, bool track)
{
    tracking = track;
    an = normLen(a, an);
    bn = normLen(b, bn);
    swapped = cmp(a, an, b, bn) < 0;
    if (swapped) {
        std::swap(a, b);
        std::swap(an, bn);
    }
    std::size_t room = an + 2;
    std::size_t coRoom = an + bn + 4;
    if (!A.reset(room) || !B.reset(room) || !T1.reset(room) || !T2.reset(room) ||
        !Q.reset(room) || !P.reset(coRoom))
        return false;
    copyN(A.get(), a, an);
    copyN(B.get(), b, bn);
    al = an;
    bl = bn;
    if (tracking) {
        if (!ua.mag.reset(coRoom) || !ub.mag.reset(coRoom) || !tmp.mag.reset(coRoom))
            return false;
        // A = ua * first + (...) * second
        ua.mag[0] = swapped ? 0 : 1;
        ua.len = swapped ? 0 : 1;
        ub.mag[0] = swapped ? 1 : 0;
        ub.len = swapped ? 1 : 0;
    }
    while (bl > 0) {
        if (!tracking && bl == 1) {
            // One-word divisor: finish in single precision.
            Digit x = divRem1(T1.get(), A.get(), al, B[0]);
            Digit y = B[0];
            while (x) {
                Digit t = y % x;
                y = x;
                x = t;
            }
            A[0] = y;
            al = 1;
            bl = 0;
            break;
        }
        if (al > bl) {
            if (!divisionStep())
                return false;
            continue;
        }
        std::size_t bits = static_cast<std::size_t>(bitLength(A.get(), al));
        std::size_t shift = bits > 62 ? bits - 62 : 0;
        std::int64_t ah = static_cast<std::int64_t>(leading(A.get(), al, shift));
        std::int64_t bh = static_cast<std::int64_t>(leading(B.get(), bl, shift));
        std::int64_t x0 = 1, y0 = 0, x1 = 0, y1 = 1;
        for (;;) {
            std::int64_t d1 = bh + x1, d2 = bh + y1;
            std::int64_t n1 = ah + x0, n2 = ah + y0;
            if (d1 <= 0 || d2 <= 0 || n1 < 0 || n2 < 0)
                break;
            std::int64_t q = n1 / d1;
            if (q != n2 / d2)
                break;
            std::int64_t t = x0 - q * x1;
            x0 = x1;
            x1 = t;
            t = y0 - q * y1;
            y0 = y1;
            y1 = t;
            t = ah - q * bh;
            ah = bh;
            bh = t;
        }
        if (y0 == 0) {
            if (!divisionStep())
                return false;
        } else {
            lehmerStep(x0, y0, x1, y1);
        }
    }
    return true;
}

bool Euclid::divisionStep()
{
    // q = A / B, A <- B, B <- A mod B.
    std::size_t ql = al - bl + 1;
    if (!divRem(Q.get(), T1.get(), A.get(), al, B.get(), bl))
        return false;
    std::size_t rl = normLen(T1.get(), bl);
    copyN(A.get(), B.get(), bl);
    al = bl;
    copyN(B.get(), T1.get(), rl);
    bl = rl;
    if (tracking) {
        // ua, ub <- ub, ua - q ub
        ql = normLen(Q.get(), ql);
        std::size_t pl = 0;
        if (ub.len && ql) {
            mul(P.get(), Q.get(), ql, ub.mag.get(), ub.len);
            pl = ql + ub.len;
        }
        signedAdd(tmp, ua.mag.get(), ua.len, ua.neg, P.get(), pl, !ub.neg);
        std::swap(ua, ub);
        std::swap(ub, tmp);
    }
    return true;
}

// out = x A + y B for a non-negative result (the factors have opposite signs,
// or one of them is zero).
void combine(Digit* out, std::int64_t x, const Digit* a, std::size_t al, std::int64_t y,
             const Digit* b, std::size_t bl)
{
    if (x < 0) {
        std::swap(x, y);
        std::swap(a, b);
        std::swap(al, bl);
    }
    // Now x >= 0: out = x a, then add or subtract |y| b.
    std::size_t n = al > bl ? al : bl;
    zeroN(out, n + 1);
    out[al] = mul1(out, a, al, static_cast<Digit>(x));
    if (y >= 0) {
        Digit carry = addmul1(out, b, bl, static_cast<Digit>(y));
        add1(out + bl, out + bl, n + 1 - bl, carry);
    } else {
        Digit borrow = submul1(out, b, bl, static_cast<Digit>(-y));
        sub1(out + bl, out + bl, n + 1 - bl, borrow);
    }
}

void Euclid::lehmerStep(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1)
{
    combine(T1.get(), x0, A.get(), al, y0, B.get(), bl);
    combine(T2.get(), x1, A.get(), al, y1, B.get(), bl);
    std::size_t n = (al > bl ? al : bl) + 1;
    std::swap(A, T1);
    std::swap(B, T2);
    al = normLen(A.get(), n);
    bl = normLen(B.get(), n);
    if (tracking)
        combineCofactors(x0, y0, x1, y1);
}

void Euclid::combineCofactors(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1)
{
    // (ua, ub) <- (x0 ua + y0 ub, x1 ua + y1 ub)
    auto one = [&](Cofactor& out, std::int64_t x, std::int64_t y) {
        Digit* p1 = Q.get();
        Digit* p2 = P.get();
        std::size_t l1 = 0, l2 = 0;
        if (ua.len) {
            p1[ua.len] = mul1(p1, ua.mag.get(), ua.len, static_cast<Digit>(x < 0 ? -x : x));
            l1 = ua.len + 1;
        }
        if (ub.len) {
            p2[ub.len] = mul1(p2, ub.mag.get(), ub.len, static_cast<Digit>(y < 0 ? -y : y));
            l2 = ub.len + 1;
        }
        signedAdd(out, p1, l1, ua.neg != (x < 0), p2, l2, ub.neg != (y < 0));
    };
    Cofactor second;
    second.mag.reset(ua.mag.size());
    one(tmp, x0, y0);
    one(second, x1, y1);
    std::swap(ua, tmp);
    std::swap(ub, second);
}

int saturate(const Digit* g, std::size_t n)
{
    n = normLen(g, n);
    if (n == 0)
        return 0;
    if (n > 1 || g[0] > 2147483647u)
        return 2147483647;
    return static_cast<int>(g[0]);
}

} // namespace
} // namespace cryptolib::mpi

using namespace cryptolib::mpi;

int mpiGCD(MpiConst a, MpiConst b, MpiNumber g)
{
    if (!a || !b || !g)
        return fail(kMpiOpGcd, kMpiErrNoSpace);
    Euclid e;
    if (!e.run(a, lenOf(a), b, lenOf(b), false))
        return fail(kMpiOpGcd, kMpiErrNoSpace);
    if (store(g, e.A.get(), e.al, false) < 0)
        return fail(kMpiOpGcd, kMpiErrOverflow);
    return saturate(e.A.get(), e.al);
}

int mpiXGCD(MpiConst a, MpiConst b, MpiNumber u, MpiNumber v, MpiNumber g)
{
    if (!a || !b || !u || !g)
        return fail(kMpiOpXgcd, kMpiErrNoSpace);
    if (g == u || (v && v != u && (v == g)))
        return fail(kMpiOpXgcd, kMpiErrIllegalUse);
    std::size_t an = lenOf(a), bn = lenOf(b);
    Euclid e;
    if (!e.run(a, an, b, bn, true))
        return fail(kMpiOpXgcd, kMpiErrNoSpace);
    // ua a = g (mod b). Bring u into 0..|b|-1 and account for a's sign.
    Cofactor& c = e.ua;
    Scratch uu(bn + 1);
    if (!uu.ok())
        return fail(kMpiOpXgcd, kMpiErrNoSpace);
    std::size_t ul = 0;
    bool uNeg = c.neg;
    if (bn == 0) {
        // gcd(a, 0) = |a| = (sign a) a
        uu[0] = 1;
        ul = an ? 1 : 0;
        uNeg = false;
    } else {
        if (cmp(c.mag.get(), c.len, b, bn) >= 0) {
            if (!divRem(nullptr, uu.get(), c.mag.get(), c.len, b, bn))
                return fail(kMpiOpXgcd, kMpiErrNoSpace);
        } else {
            copyN(uu.get(), c.mag.get(), c.len);
        }
        ul = normLen(uu.get(), bn);
        if (isNeg(a) && an)
            uNeg = !uNeg;
        if (uNeg && ul) {
            sub(uu.get(), b, bn, uu.get(), ul);
            ul = normLen(uu.get(), bn);
        }
        uNeg = false;
    }
    if (bn == 0 && isNeg(a))
        uNeg = true;
    // The gcd, kept before u and v are written (they may alias a or b).
    Scratch gg(e.al ? e.al : 1);
    if (!gg.ok())
        return fail(kMpiOpXgcd, kMpiErrNoSpace);
    copyN(gg.get(), e.A.get(), e.al);
    std::size_t gl = e.al;
    int result = saturate(gg.get(), gl);
    if (v && v != u) {
        // v = (g - u a) / b
        std::size_t room = (an + bn + 2) * 8;
        MpiNumber ua = mpiNew(room), t = mpiNew(room), un = mpiNew(room), gn = mpiNew(room);
        MpiNumber bb = mpiNew(room);
        int rc = -kMpiErrNoSpace;
        if (ua && t && un && gn && bb) {
            store(un, uu.get(), ul, uNeg);
            store(gn, gg.get(), gl, false);
            mpiCopy(b, bb);
            rc = mpiMultiply(un, a, ua);
            if (rc == 0)
                rc = mpiSubtract(gn, ua, t);
            if (rc == 0) {
                if (bn == 0) {
                    setLen(ua, 0, false);
                    rc = mpiCopy(ua, v);
                } else {
                    rc = mpiDivide(t, bb, ua, nullptr);
                    if (rc == 0)
                        rc = mpiCopy(ua, v);
                }
            }
        }
        mpiFree(ua);
        mpiFree(t);
        mpiFree(un);
        mpiFree(gn);
        mpiFree(bb);
        if (rc < 0)
            return fail(kMpiOpXgcd, -rc);
    }
    if (store(u, uu.get(), ul, uNeg) < 0 || store(g, gg.get(), gl, false) < 0)
        return fail(kMpiOpXgcd, kMpiErrOverflow);
    return result;
}
