// Constant-time Montgomery arithmetic and exponentiation for secret moduli
// and exponents (RSA private keys), and the choice of kernel: portable C++ or
// MULX/ADX over 64-bit digits, or AVX-512 IFMA over 52-bit digits.
//
// The exponentiation uses fixed windows of 5 bits over every bit of the
// exponent's digits, a table lookup that reads all 32 entries and keeps one
// with masks, and reductions whose final subtraction is a masked selection.
// Lengths (digit counts) are public; digit values never steer a branch or an
// address.
#include "CryptoLib/mpidigits.h"

#include <atomic>

// The IFMA kernel is built for the native target only: mingw-w64's GCC does
// not realign the stack for 64-byte vector spills on Windows x64.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define CRYPTOLIB_IFMA 1
#include <immintrin.h>
// GCC 12's AVX-512 intrinsics start from a deliberately undefined vector, which
// its -Wuninitialized reports inside the header.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace cryptolib::mpi {

namespace {

std::atomic<int> gForced{-1};

bool detectIfma()
{
#ifdef CRYPTOLIB_IFMA
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
#else
    return false;
#endif
}

bool haveIfma()
{
    static const bool present = detectIfma();
    return present;
}

Kernel bestKernel()
{
    if (haveIfma())
        return Kernel::Ifma;
    return haveAdx() ? Kernel::Adx : Kernel::Portable;
}

} // namespace

const char* kernelName(Kernel kernel)
{
    switch (kernel) {
    case Kernel::Portable:
        return "portable";
    case Kernel::Adx:
        return "MULX/ADX";
    case Kernel::Ifma:
        return "AVX-512 IFMA";
    }
    return "";
}

bool kernelAvailable(Kernel kernel)
{
    switch (kernel) {
    case Kernel::Portable:
        return true;
    case Kernel::Adx:
        return haveAdx();
    case Kernel::Ifma:
        return haveIfma();
    }
    return false;
}

Kernel kernelInUse()
{
    const int forced = gForced.load(std::memory_order_relaxed);
    return forced < 0 ? bestKernel() : static_cast<Kernel>(forced);
}

bool forceKernel(Kernel kernel)
{
    if (!kernelAvailable(kernel))
        return false;
    gForced.store(static_cast<int>(kernel), std::memory_order_relaxed);
#if defined(__x86_64__) && defined(__GNUC__)
    // The 64-bit digit code under the IFMA kernel still takes MULX/ADX.
    gUseAdx = kernel != Kernel::Portable && haveAdx();
#endif
    return true;
}

void releaseKernel()
{
    gForced.store(-1, std::memory_order_relaxed);
#if defined(__x86_64__) && defined(__GNUC__)
    gUseAdx = haveAdx();
#endif
}

namespace {

constexpr std::size_t kWindow = 5;
constexpr std::size_t kEntries = 1u << kWindow;

// r = (carry or a >= m) ? a - m : a over n digits; s: n digits of scratch.
void ctReduceOnce(Digit* r, const Digit* a, Digit carry, const Digit* m, std::size_t n, Digit* s)
{
    const Digit borrow = subN(s, a, m, n);
    Digit take = carry | (borrow ^ 1);
    Digit mask = 0 - take;
    __asm__("" : "+r"(mask));
    ctSelect(r, s, a, n, mask);
}

// r = t / R mod m (fully reduced) for t < m R of 2n digits; t is destroyed
// and must have 2n + 1 digits.
void redc(const Digit* m, std::size_t n, Digit minv, Digit* r, Digit* t)
{
    for (std::size_t i = 0; i < n; ++i)
        t[i] = addmul1Inline(t + i, m, n, t[i] * minv);
    const Digit carry = addN(r, t + n, t, n);
    ctReduceOnce(r, r, carry, m, n, t);
}

// r = 2^bits mod m by doubling, for odd m; s: n digits of scratch.
void powerOfTwo(Digit* r, std::size_t bits, const Digit* m, std::size_t n, Digit* s)
{
    zeroN(r, n);
    r[0] = 1;
    ctReduceOnce(r, r, 0, m, n, s);  // 1 mod m (0 for m = 1)
    for (std::size_t i = 0; i < bits; ++i) {
        const Digit carry = addN(r, r, r, n);
        ctReduceOnce(r, r, carry, m, n, s);
    }
}

// The 5 exponent bits of window w (bits 5w .. 5w + 4; the digits above en are zero).
Digit windowAt(const Digit* e, std::size_t en, std::size_t w)
{
    const std::size_t bit = kWindow * w, d = bit / 64, s = bit % 64;
    Digit v = e[d] >> s;
    if (s > 64 - kWindow && d + 1 < en)
        v |= e[d + 1] << (64 - s);
    return v & (kEntries - 1);
}

// out = table[index] (n digits each), reading every entry.
void gather64(Digit* out, const Digit* table, std::size_t n, Digit index)
{
    zeroN(out, n);
    for (std::size_t k = 0; k < kEntries; ++k) {
        const Digit mask = ctEqMask(k, index);
        const Digit* entry = table + k * n;
        for (std::size_t j = 0; j < n; ++j)
            out[j] |= entry[j] & mask;
    }
}

constexpr Digit kMask52 = (Digit(1) << 52) - 1;
constexpr std::size_t kMaxVectors = 10;  // moduli up to 80 x 52 - 2 bits

// 64-bit digits (n) to 52-bit digits (limbs, zero up to `lanes`).
void to52(Digit* out, std::size_t lanes, const Digit* in, std::size_t n, std::size_t limbs)
{
    zeroN(out, lanes);
    for (std::size_t j = 0; j < limbs; ++j) {
        const std::size_t bit = 52 * j, w = bit / 64, s = bit % 64;
        if (w >= n)
            break;
        Digit v = in[w] >> s;
        if (s > 12 && w + 1 < n)
            v |= in[w + 1] << (64 - s);
        out[j] = v & kMask52;
    }
}

// 52-bit digits (limbs) to 64-bit digits (n); the value must fit.
void from52(Digit* out, std::size_t n, const Digit* in, std::size_t limbs)
{
    zeroN(out, n);
    for (std::size_t j = 0; j < limbs; ++j) {
        const std::size_t bit = 52 * j, w = bit / 64, s = bit % 64;
        if (w >= n)
            break;
        out[w] |= in[j] << s;
        if (s > 12 && w + 1 < n)
            out[w + 1] |= in[j] >> (64 - s);
    }
}

#ifdef CRYPTOLIB_IFMA

// Almost-Montgomery multiplication in 52-bit digits: out = a b / 2^(52 limbs)
// mod m, below 2m, for a, b below 2m with 4m < 2^(52 limbs). The accumulator
// is 8V lanes of 64 bits that take unnormalised sums; digit 0 and 1 are
// followed in scalar registers so that the next quotient digit y does not wait
// for the vector unit. out may alias a or b.
template <int V>
__attribute__((target("avx512f,avx512ifma"))) void amm52(Digit* out, const Digit* a,
                                                           const Digit* b, const Digit* m,
                                                           Digit k0, std::size_t limbs)
{
    __m512i A[V], M[V], R[V];
#pragma GCC unroll 10
    for (int v = 0; v < V; ++v) {
        A[v] = _mm512_loadu_si512(a + 8 * v);
        M[v] = _mm512_loadu_si512(m + 8 * v);
        R[v] = _mm512_setzero_si512();
    }
    const __m512i zero = _mm512_setzero_si512();
    const Digit a0 = a[0], a1 = a[1], m0 = m[0], m1 = m[1];
    Digit r0 = 0, r1 = 0;  // the accumulator's lanes 0 and 1, exactly
    for (std::size_t i = 0; i < limbs; ++i) {
        const Digit bi = b[i];
        const __m512i B = _mm512_set1_epi64(static_cast<long long>(bi));
        const Wide pa0 = static_cast<Wide>(a0) * bi;
        const Digit t = r0 + (static_cast<Digit>(pa0) & kMask52);
        const Digit y = (t * k0) & kMask52;
        const __m512i Y = _mm512_set1_epi64(static_cast<long long>(y));
        const Wide pm0 = static_cast<Wide>(m0) * y;
        // t + lo(m0 y) is t rounded up to a multiple of 2^52 (m0 y = -t mod
        // 2^52), so its carry needs no wait for the product.
        const Digit carry = (t + kMask52) >> 52;
        // Lane 0 after the shift: lane 1 with its low products and the high
        // products of lane 0, plus lane 0's carry.
        r0 = r1 + ((a1 * bi) & kMask52) + ((m1 * y) & kMask52) + static_cast<Digit>(pa0 >> 52) +
             static_cast<Digit>(pm0 >> 52) + carry;
        // The high products go to their own sums, which do not wait for the
        // shift of the low ones.
        __m512i H[V];
#pragma GCC unroll 10
        for (int v = 0; v < V; ++v) {
            R[v] = _mm512_madd52lo_epu64(R[v], A[v], B);
            H[v] = _mm512_madd52hi_epu64(zero, A[v], B);
        }
#pragma GCC unroll 10
        for (int v = 0; v < V; ++v) {
            R[v] = _mm512_madd52lo_epu64(R[v], M[v], Y);
            H[v] = _mm512_madd52hi_epu64(H[v], M[v], Y);
        }
#pragma GCC unroll 10
        for (int v = 0; v + 1 < V; ++v)
            R[v] = _mm512_add_epi64(_mm512_alignr_epi64(R[v + 1], R[v], 1), H[v]);
        R[V - 1] = _mm512_add_epi64(_mm512_alignr_epi64(zero, R[V - 1], 1), H[V - 1]);
        r1 = static_cast<Digit>(_mm_extract_epi64(_mm512_castsi512_si128(R[0]), 1));
    }
    R[0] = _mm512_mask_set1_epi64(R[0], 1, static_cast<long long>(r0));
    // Normalise to 52-bit digits: one pass of carries, then the rare ripple
    // through digits that are all ones, found with lane masks.
    const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kMask52));
    __m512i C[V];
#pragma GCC unroll 10
    for (int v = 0; v < V; ++v) {
        C[v] = _mm512_srli_epi64(R[v], 52);
        R[v] = _mm512_and_si512(R[v], mask);
    }
#pragma GCC unroll 10
    for (int v = 0; v < V; ++v)
        R[v] = _mm512_add_epi64(R[v], _mm512_alignr_epi64(C[v], v ? C[v - 1] : zero, 7));
    Wide generate = 0, propagate = 0;  // one bit a lane
#pragma GCC unroll 10
    for (int v = 0; v < V; ++v) {
        generate |= static_cast<Wide>(_mm512_cmpgt_epu64_mask(R[v], mask)) << (8 * v);
        propagate |= static_cast<Wide>(_mm512_cmpeq_epu64_mask(R[v], mask)) << (8 * v);
    }
    const Wide carries = ((generate << 1) + propagate) ^ propagate;
    const __m512i one = _mm512_set1_epi64(1);
#pragma GCC unroll 10
    for (int v = 0; v < V; ++v) {
        const __mmask8 k = static_cast<__mmask8>(carries >> (8 * v));
        R[v] = _mm512_and_si512(_mm512_mask_add_epi64(R[v], k, R[v], one), mask);
        _mm512_storeu_si512(out + 8 * v, R[v]);
    }
}

// out = table[index] (8V lanes each), reading every entry.
template <int V>
__attribute__((target("avx512f"))) void gather52(Digit* out, const Digit* table, Digit index)
{
    __m512i acc[V];
#pragma GCC unroll 10
    for (int v = 0; v < V; ++v)
        acc[v] = _mm512_setzero_si512();
    const __m512i want = _mm512_set1_epi64(static_cast<long long>(index));
    for (std::size_t k = 0; k < kEntries; ++k) {
        const __mmask8 hit =
            _mm512_cmpeq_epi64_mask(_mm512_set1_epi64(static_cast<long long>(k)), want);
        const Digit* entry = table + k * 8 * V;
#pragma GCC unroll 10
        for (int v = 0; v < V; ++v)
            acc[v] = _mm512_mask_mov_epi64(acc[v], hit, _mm512_loadu_si512(entry + 8 * v));
    }
#pragma GCC unroll 10
    for (int v = 0; v < V; ++v)
        _mm512_storeu_si512(out + 8 * v, acc[v]);
}

// res = base^e mod m in 52-bit digits, at most m (the caller reduces it
// fully), with the table in `table` (32 x 8V lanes).
template <int V>
__attribute__((target("avx512f,avx512ifma"))) void pow52Kernel(
    Digit* res, const Digit* base, const Digit* e, std::size_t en, const Digit* m,
    const Digit* rr, Digit k0, std::size_t limbs, Digit* table, Digit* acc, Digit* pick)
{
    constexpr std::size_t W = 8 * V;
    alignas(64) Digit one[W] = {1};
    amm52<V>(table + W, base, rr, m, k0, limbs);  // base R
    amm52<V>(table, rr, one, m, k0, limbs);       // R
    for (std::size_t k = 2; k < kEntries; ++k)
        amm52<V>(table + k * W, table + (k - 1) * W, table + W, m, k0, limbs);
    const std::size_t windows = (64 * en + kWindow - 1) / kWindow;
    gather52<V>(acc, table, windowAt(e, en, windows - 1));
    for (std::size_t w = windows - 1; w-- > 0;) {
        for (std::size_t s = 0; s < kWindow; ++s)
            amm52<V>(acc, acc, acc, m, k0, limbs);
        gather52<V>(pick, table, windowAt(e, en, w));
        amm52<V>(acc, acc, pick, m, k0, limbs);
    }
    amm52<V>(res, acc, one, m, k0, limbs);  // out of Montgomery form: at most m
}

using Amm52Fn = void (*)(Digit*, const Digit*, const Digit*, const Digit*, Digit, std::size_t);
constexpr Amm52Fn kAmm52[kMaxVectors + 1] = {
    nullptr,  amm52<1>, amm52<2>, amm52<3>, amm52<4>, amm52<5>,
    amm52<6>, amm52<7>, amm52<8>, amm52<9>, amm52<10>,
};

using Pow52Fn = void (*)(Digit*, const Digit*, const Digit*, std::size_t, const Digit*,
                         const Digit*, Digit, std::size_t, Digit*, Digit*, Digit*);
constexpr Pow52Fn kPow52[kMaxVectors + 1] = {
    nullptr,        pow52Kernel<1>, pow52Kernel<2>, pow52Kernel<3>, pow52Kernel<4>,
    pow52Kernel<5>, pow52Kernel<6>, pow52Kernel<7>, pow52Kernel<8>, pow52Kernel<9>,
    pow52Kernel<10>,
};

#endif // CRYPTOLIB_IFMA

} // namespace

namespace {

// r = 2^bits mod m (n digits, m[n - 1] != 0) by long division; false when
// memory is exhausted. For public moduli only.
bool powerOfTwoByDivision(Digit* r, std::size_t bits, const Digit* m, std::size_t n)
{
    const std::size_t digits = bits / 64 + 1;
    Scratch big(digits);
    if (!big.ok())
        return false;
    big[bits / 64] = Digit(1) << (bits % 64);
    if (digits < n) {
        copyN(r, big.get(), digits);
        zeroN(r + digits, n - digits);
        return true;
    }
    return divRem(nullptr, r, big.get(), digits, m, n);
}

} // namespace

int SecretModulus::init(const Digit* m, std::size_t n, bool secret)
{
    if (!secret)
        n = normLen(m, n);
    if (n == 0 || !m_.reset(n) || !r2_.reset(n) || !r3_.reset(n))
        return -kMpiErrNoSpace;
    copyN(m_.get(), m, n);
    n_ = n;
    Digit x = m[0];  // Newton iteration for m^-1 mod 2^64 (correct to 3 bits for odd m)
    for (int i = 0; i < 5; ++i)
        x *= 2 - m[0] * x;
    minv_ = ~x + 1;
    Scratch s(n), t(2 * n + 1);
    if (!s.ok() || !t.ok())
        return -kMpiErrNoSpace;
    if (secret)
        powerOfTwo(r2_.get(), 2 * 64 * n, m, n, s.get());
    else if (!powerOfTwoByDivision(r2_.get(), 2 * 64 * n, m, n))
        return -kMpiErrNoSpace;
    mul(r3_.get(), r2_.get(), r2_.get(), t.get());

    limbs_ = vectors_ = 0;
    const std::size_t limbs = (64 * n + 2 + 51) / 52;
    const std::size_t vectors = (limbs + 7) / 8;
    if (haveIfma() && vectors <= kMaxVectors) {
        Scratch rr(n);
        if (!m52_.reset(8 * vectors) || !rr52_.reset(8 * vectors) || !rr.ok())
            return -kMpiErrNoSpace;
        to52(m52_.get(), 8 * vectors, m, n, limbs);
        if (secret)
            powerOfTwo(rr.get(), 2 * 52 * limbs, m, n, s.get());
        else if (!powerOfTwoByDivision(rr.get(), 2 * 52 * limbs, m, n))
            return -kMpiErrNoSpace;
        to52(rr52_.get(), 8 * vectors, rr.get(), n, limbs);
        k0_ = minv_ & kMask52;
        limbs_ = limbs;
        vectors_ = vectors;
    }
    return 0;
}

void SecretModulus::mul(Digit* r, const Digit* a, const Digit* b, Digit* t) const
{
    cryptolib::mpi::mul(t, a, n_, b, n_);
    t[2 * n_] = 0;
    redc(m_.get(), n_, minv_, r, t);
}

void SecretModulus::reduce(Digit* r, const Digit* x, std::size_t xn, Digit* t) const
{
    const std::size_t n = n_;
    Digit* lo = t + 2 * n + 1;
    Digit* hi = lo + n;
    // x = hi R + lo: (lo R + hi R^2) mod m = x R mod m, then out of Montgomery form.
    zeroN(lo, n);
    zeroN(hi, n);
    copyN(lo, x, xn < n ? xn : n);
    if (xn > n)
        copyN(hi, x + n, xn - n);
    mul(hi, hi, r3_.get(), t);
    mul(lo, lo, r2_.get(), t);
    const Digit carry = addN(lo, lo, hi, n);
    ctReduceOnce(lo, lo, carry, m_.get(), n, t);
    copyN(t, lo, n);
    zeroN(t + n, n + 1);
    redc(m_.get(), n, minv_, r, t);
}

bool SecretModulus::pow(Digit* r, const Digit* base, const Digit* e, std::size_t en) const
{
    if (en == 0) {
        Scratch one(n_), t(4 * n_ + 1);
        if (!one.ok() || !t.ok())
            return false;
        one[0] = 1;
        reduce(r, one.get(), n_, t.get());
        return true;
    }
#ifdef CRYPTOLIB_IFMA
    if (vectors_ && kernelInUse() == Kernel::Ifma)
        return pow52(r, base, e, en);
#endif
    return pow64(r, base, e, en);
}

bool SecretModulus::powPublic(Digit* r, const Digit* base, const Digit* e, std::size_t en) const
{
    en = normLen(e, en);
    if (en == 0)
        return pow(r, base, e, 0);
    const int top = bitLength(e, en) - 1;
    auto bit = [&](int i) { return (e[i / 64] >> (i % 64)) & 1; };
#ifdef CRYPTOLIB_IFMA
    if (vectors_ && kernelInUse() == Kernel::Ifma) {
        const std::size_t lanes = 8 * vectors_;
        Scratch b52(lanes), acc(lanes), s(n_);
        if (!b52.ok() || !acc.ok() || !s.ok())
            return false;
        alignas(64) Digit one[8 * kMaxVectors] = {1};
        to52(b52.get(), lanes, base, n_, limbs_);
        const auto amm = kAmm52[vectors_];
        amm(b52.get(), b52.get(), rr52_.get(), m52_.get(), k0_, limbs_);  // base R
        copyN(acc.get(), b52.get(), lanes);
        for (int i = top; i-- > 0;) {
            amm(acc.get(), acc.get(), acc.get(), m52_.get(), k0_, limbs_);
            if (bit(i))
                amm(acc.get(), acc.get(), b52.get(), m52_.get(), k0_, limbs_);
        }
        amm(acc.get(), acc.get(), one, m52_.get(), k0_, limbs_);
        from52(r, n_, acc.get(), limbs_);
        ctReduceOnce(r, r, 0, m_.get(), n_, s.get());
        return true;
    }
#endif
    const std::size_t n = n_;
    Scratch t(2 * n + 1), bm(n), acc(n);
    if (!t.ok() || !bm.ok() || !acc.ok())
        return false;
    mul(bm.get(), base, r2_.get(), t.get());
    copyN(acc.get(), bm.get(), n);
    for (int i = top; i-- > 0;) {
        sqr(t.get(), acc.get(), n);
        t[2 * n] = 0;
        redc(m_.get(), n, minv_, acc.get(), t.get());
        if (bit(i))
            mul(acc.get(), acc.get(), bm.get(), t.get());
    }
    copyN(t.get(), acc.get(), n);
    zeroN(t.get() + n, n + 1);
    redc(m_.get(), n, minv_, r, t.get());
    return true;
}

bool SecretModulus::pow64(Digit* r, const Digit* base, const Digit* e, std::size_t en) const
{
    const std::size_t n = n_;
    Scratch t(2 * n + 1), table(kEntries * n), acc(n), pick(n);
    if (!t.ok() || !table.ok() || !acc.ok() || !pick.ok())
        return false;
    const Digit* m = m_.get();
    auto mulStep = [&](Digit* out, const Digit* a, const Digit* b) { mul(out, a, b, t.get()); };
    auto sqrStep = [&](Digit* out) {
        sqr(t.get(), out, n);
        t[2 * n] = 0;
        redc(m, n, minv_, out, t.get());
    };
    // table[0] = R mod m, table[1] = base R, table[k] = base^k R.
    copyN(t.get(), r2_.get(), n);
    zeroN(t.get() + n, n + 1);
    redc(m, n, minv_, table.get(), t.get());
    mulStep(table.get() + n, base, r2_.get());
    for (std::size_t k = 2; k < kEntries; ++k)
        mulStep(table.get() + k * n, table.get() + (k - 1) * n, table.get() + n);
    const std::size_t windows = (64 * en + kWindow - 1) / kWindow;
    gather64(acc.get(), table.get(), n, windowAt(e, en, windows - 1));
    for (std::size_t w = windows - 1; w-- > 0;) {
        for (std::size_t s = 0; s < kWindow; ++s)
            sqrStep(acc.get());
        gather64(pick.get(), table.get(), n, windowAt(e, en, w));
        mulStep(acc.get(), acc.get(), pick.get());
    }
    copyN(t.get(), acc.get(), n);
    zeroN(t.get() + n, n + 1);
    redc(m, n, minv_, r, t.get());
    return true;
}

bool SecretModulus::pow52(Digit* r, const Digit* base, const Digit* e, std::size_t en) const
{
#ifdef CRYPTOLIB_IFMA
    const std::size_t lanes = 8 * vectors_;
    Scratch table(kEntries * lanes), acc(lanes), pick(lanes), b52(lanes), res(lanes), s(n_);
    if (!table.ok() || !acc.ok() || !pick.ok() || !b52.ok() || !res.ok() || !s.ok())
        return false;
    to52(b52.get(), lanes, base, n_, limbs_);
    kPow52[vectors_](res.get(), b52.get(), e, en, m52_.get(), rr52_.get(), k0_, limbs_,
                     table.get(), acc.get(), pick.get());
    from52(r, n_, res.get(), limbs_);
    ctReduceOnce(r, r, 0, m_.get(), n_, s.get());  // m itself becomes 0
    return true;
#else
    return pow64(r, base, e, en);
#endif
}

bool secretCrtInit(SecretCrt& crt, const Digit* p, std::size_t pn, const Digit* q, std::size_t qn,
                   const Digit* dP, std::size_t dpn, const Digit* dQ, std::size_t dqn,
                   const Digit* qInv, std::size_t qin)
{
    if (pn == 0 || pn != qn || qin > pn)
        return false;
    const std::size_t k = pn;
    if (crt.p.init(p, k) < 0 || crt.q.init(q, k) < 0)
        return false;
    if (!crt.dP.reset(dpn ? dpn : 1) || !crt.dQ.reset(dqn ? dqn : 1) || !crt.qInv.reset(k))
        return false;
    copyN(crt.dP.get(), dP, dpn);
    copyN(crt.dQ.get(), dQ, dqn);
    copyN(crt.qInv.get(), qInv, qin);
    crt.k = k;
    crt.dpn = dpn;
    crt.dqn = dqn;
    return true;
}

bool secretCrt(const SecretCrt& crt, Digit* out, const Digit* x, std::size_t xn)
{
    const std::size_t k = crt.k;
    Scratch t(4 * k + 1), xp(k), xq(k), m1(k), m2(k), a(k), b(k);
    if (!t.ok() || !xp.ok() || !xq.ok() || !m1.ok() || !m2.ok() || !a.ok() || !b.ok())
        return false;
    crt.p.reduce(xp.get(), x, xn, t.get());
    crt.q.reduce(xq.get(), x, xn, t.get());
    if (!crt.p.pow(m1.get(), xp.get(), crt.dP.get(), crt.dpn) ||
        !crt.q.pow(m2.get(), xq.get(), crt.dQ.get(), crt.dqn))
        return false;
    // h = (m1 - m2) qInv mod p, in Montgomery form where m2 (below q < R)
    // is reduced on the way: m1 R - m2 R, times qInv, divided by R.
    crt.p.toMont(a.get(), m1.get(), t.get());
    crt.p.toMont(b.get(), m2.get(), t.get());
    const Digit borrow = subN(a.get(), a.get(), b.get(), k);
    addN(b.get(), a.get(), crt.p.modulus(), k);
    Digit mask = 0 - borrow;
    __asm__("" : "+r"(mask));
    ctSelect(a.get(), b.get(), a.get(), k, mask);
    crt.p.mul(a.get(), a.get(), crt.qInv.get(), t.get());
    // out = m2 + h q (below p q, so 2k digits hold it).
    cryptolib::mpi::mul(out, a.get(), k, crt.q.modulus(), k);
    add(out, out, 2 * k, m2.get(), k);
    return true;
}

} // namespace cryptolib::mpi
