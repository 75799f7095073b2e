// Digit-vector routines shared by the multi-precision modules (not part of
// the public interface). Vectors are little-endian 64-bit digits given as a
// pointer and a length; results are written to caller-provided room.
#pragma once

#include "CryptoLib/mpicore.h"
#include "platform/SecureMemory.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace cryptolib::mpi {

using Digit = std::uint64_t;
using Wide = unsigned __int128;

// --- number header ----------------------------------------------------------
struct Header {
    std::uint32_t capacity;  // bytes of digit room
    std::uint32_t used;      // bytes in use | sign bit
};
inline constexpr std::uint32_t kSignBit = 0x80000000u;

inline Header* header(MpiNumber n) { return reinterpret_cast<Header*>(n) - 1; }
inline const Header* header(MpiConst n) { return reinterpret_cast<const Header*>(n) - 1; }
inline std::size_t capDigits(MpiConst n) { return header(n)->capacity / 8; }
inline bool isNeg(MpiConst n) { return (header(n)->used & kSignBit) != 0; }

std::size_t normLen(const Digit* a, std::size_t n);
// Significant digits of a number (zero digits above the top one dropped).
inline std::size_t lenOf(MpiConst n)
{
    std::size_t d = ((header(n)->used & ~kSignBit) + 7) / 8;
    return normLen(n, d);
}
// Digits the header counts as used (zero digits at the top included), read
// without looking at the digits: the length of a secret number.
inline std::size_t usedDigits(MpiConst n) { return ((header(n)->used & ~kSignBit) + 7) / 8; }
// Sets the used length from the first `digits` digits of n (which must hold
// the value) and the sign; zero is never negative.
void setLen(MpiNumber n, std::size_t digits, bool negative);
// Stores a digit vector into out: -kMpiErrOverflow when it does not fit.
int store(MpiNumber out, const Digit* a, std::size_t n, bool negative);

// Reports the failure to the error hook and returns -error.
inline int fail(int operation, int error)
{
    mpiError(operation, error);
    return -error;
}

// --- wiped scratch room -------------------------------------------------------
// Digits that may hold secrets: zero-filled on creation, overwritten on release.
class Scratch {
public:
    Scratch() = default;
    explicit Scratch(std::size_t n) { reset(n); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Scratch(Scratch&& other) noexcept : data_(std::move(other.data_)), size_(other.size_)
    {
        other.size_ = 0;
    }
    Scratch& operator=(Scratch&& other) noexcept
    {
        if (this != &other) {
            release();
            data_ = std::move(other.data_);
            size_ = other.size_;
            other.size_ = 0;
        }
        return *this;
    }
    ~Scratch() { release(); }
    // false when memory is exhausted.
    bool reset(std::size_t n)
    {
        release();
        data_.reset(new (std::nothrow) Digit[n ? n : 1]());
        size_ = data_ ? n : 0;
        return data_ != nullptr;
    }
    bool ok() const { return data_ != nullptr; }
    Digit* get() { return data_.get(); }
    const Digit* get() const { return data_.get(); }
    Digit& operator[](std::size_t i) { return data_[i]; }
    Digit operator[](std::size_t i) const { return data_[i]; }
    std::size_t size() const { return size_; }

private:
    void release()
    {
        if (data_)
            platform::SecureFill(data_.get(), size_ * sizeof(Digit));
        data_.reset();
        size_ = 0;
    }
    std::unique_ptr<Digit[]> data_;
    std::size_t size_ = 0;
};

// --- vector kernels -------------------------------------------------------------
inline void copyN(Digit* r, const Digit* a, std::size_t n)
{
    if (n && r != a)
        std::memmove(r, a, n * sizeof(Digit));
}
inline void zeroN(Digit* r, std::size_t n)
{
    if (n)
        std::memset(r, 0, n * sizeof(Digit));
}
int cmpN(const Digit* a, const Digit* b, std::size_t n);
// Compares vectors of possibly different lengths (both normalised or not).
int cmp(const Digit* a, std::size_t an, const Digit* b, std::size_t bn);

// r = a + b over n digits; returns the carry. r may alias a or b.
Digit addN(Digit* r, const Digit* a, const Digit* b, std::size_t n);
// r = a + b with an >= bn; r has an digits; returns the carry.
Digit add(Digit* r, const Digit* a, std::size_t an, const Digit* b, std::size_t bn);
// r = a + w (single digit) over n digits; returns the carry.
Digit add1(Digit* r, const Digit* a, std::size_t n, Digit w);
Digit subN(Digit* r, const Digit* a, const Digit* b, std::size_t n);
Digit sub(Digit* r, const Digit* a, std::size_t an, const Digit* b, std::size_t bn);
Digit sub1(Digit* r, const Digit* a, std::size_t n, Digit w);

// r = a * w; returns the high digit.
Digit mul1(Digit* r, const Digit* a, std::size_t n, Digit w);
// r += a * w over n digits; returns the high digit.
Digit addmul1(Digit* r, const Digit* a, std::size_t n, Digit w);

inline Digit addmul1Portable(Digit* r, const Digit* a, std::size_t n, Digit w, Digit carry)
{
    for (std::size_t i = 0; i < n; ++i) {
        Wide p = static_cast<Wide>(a[i]) * w + r[i] + carry;
        r[i] = static_cast<Digit>(p);
        carry = static_cast<Digit>(p >> 64);
    }
    return carry;
}

// true: the kernels take their portable code from now on (for tests that run
// both paths); false: what the processor offers. Not meant to be flipped
// while other threads compute.
void forcePortable(bool portable);

// The Montgomery kernels: portable C++ over 64-bit digits, MULX with the two
// carry chains of ADCX/ADOX over 64-bit digits, and AVX-512 IFMA (52-bit
// multiply-add) over 52-bit digits for the constant-time exponentiation.
enum class Kernel { Portable = 0, Adx = 1, Ifma = 2 };
bool haveAdx();  // MULX and ADCX/ADOX, whether forced off or not
const char* kernelName(Kernel kernel);
bool kernelAvailable(Kernel kernel);  // the processor (and the build) has it
// The kernel taken now: the best available one unless another is forced.
Kernel kernelInUse();
// Forces `kernel` for tests and benchmarks (false, and nothing changes, when
// it is not available); releaseKernel goes back to the best. Not meant to be
// flipped while other threads compute.
bool forceKernel(Kernel kernel);
void releaseKernel();

#if defined(__x86_64__) && defined(__GNUC__)
// Set when the processor has MULX (BMI2) and the two carry chains of
// ADCX/ADOX (ADX), and the portable code is not forced.
extern bool gUseAdx;

// r += a w over 4 * groups digits with carry in: the OF chain adds each
// product's high digit into the next low digit, the CF chain adds r.
inline Digit addmul1Adx(Digit* r, const Digit* a, std::size_t groups, Digit w, Digit carry)
{
    Digit lo, hi, zero;
    __asm__(
        "xor %k[zero], %k[zero]\n\t"
        "1:\n\t"
        "jrcxz 2f\n\t"
        "mulx (%[a]), %[lo], %[hi]\n\t"
        "adox %[carry], %[lo]\n\t"
        "adcx (%[r]), %[lo]\n\t"
        "mov %[lo], (%[r])\n\t"
        "mulx 8(%[a]), %[lo], %[carry]\n\t"
        "adox %[hi], %[lo]\n\t"
        "adcx 8(%[r]), %[lo]\n\t"
        "mov %[lo], 8(%[r])\n\t"
        "mulx 16(%[a]), %[lo], %[hi]\n\t"
        "adox %[carry], %[lo]\n\t"
        "adcx 16(%[r]), %[lo]\n\t"
        "mov %[lo], 16(%[r])\n\t"
        "mulx 24(%[a]), %[lo], %[carry]\n\t"
        "adox %[hi], %[lo]\n\t"
        "adcx 24(%[r]), %[lo]\n\t"
        "mov %[lo], 24(%[r])\n\t"
        "lea 32(%[a]), %[a]\n\t"
        "lea 32(%[r]), %[r]\n\t"
        "lea -1(%%rcx), %%rcx\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "adox %[zero], %[carry]\n\t"
        "adcx %[zero], %[carry]\n\t"
        : [a] "+&r"(a), [r] "+&r"(r), [carry] "+&r"(carry), "+&c"(groups), [lo] "=&r"(lo),
          [hi] "=&r"(hi), [zero] "=&r"(zero)
        : "d"(w)
        : "cc", "memory");
    return carry;
}
#endif

// addmul1 for the inner loops of multiplication and reduction.
inline Digit addmul1Inline(Digit* r, const Digit* a, std::size_t n, Digit w)
{
    std::size_t head = n % 4;
    Digit carry = addmul1Portable(r, a, head, w, 0);
#if defined(__x86_64__) && defined(__GNUC__)
    if (gUseAdx)
        return addmul1Adx(r + head, a + head, n / 4, w, carry);
#endif
    return addmul1Portable(r + head, a + head, n - head, w, carry);
}
// r -= a * w over n digits; returns the borrow digit.
Digit submul1(Digit* r, const Digit* a, std::size_t n, Digit w);

// r (an + bn digits) = a * b; r must not overlap a or b; an, bn >= 1.
void mul(Digit* r, const Digit* a, std::size_t an, const Digit* b, std::size_t bn);
// r (2n digits) = a^2; r must not overlap a.
void sqr(Digit* r, const Digit* a, std::size_t n);

// Shifts by 0 < s < 64 bits; return the bits shifted out. r may alias a.
Digit lshift(Digit* r, const Digit* a, std::size_t n, unsigned s);
Digit rshift(Digit* r, const Digit* a, std::size_t n, unsigned s);

// q (n digits) = a / d; returns the remainder. q may alias a.
Digit divRem1(Digit* q, const Digit* a, std::size_t n, Digit d);
// Long division: q (an - bn + 1 digits, may be null) = a / b and
// r (bn digits, may be null) = a mod b, with an >= bn >= 1, b[bn - 1] != 0.
// False when scratch memory is exhausted.
bool divRem(Digit* q, Digit* r, const Digit* a, std::size_t an, const Digit* b, std::size_t bn);

inline int bitLength(const Digit* a, std::size_t n)
{
    n = normLen(a, n);
    if (n == 0)
        return 0;
    return static_cast<int>(64 * n - static_cast<std::size_t>(__builtin_clzll(a[n - 1])));
}

// --- Montgomery arithmetic ------------------------------------------------------
// Context for an odd modulus m of n digits: minv = -m^-1 mod 2^64, r2 = R^2 mod m
// with R = 2^(64 n).
struct Mont {
    Scratch m;
    Scratch r2;
    std::size_t n = 0;
    Digit minv = 0;
};
// 0, -kMpiErrDivideByZero for zero, -kMpiErrIllegalUse for an even modulus,
// -kMpiErrNoSpace when memory is exhausted.
int montInit(Mont& ctx, const Digit* m, std::size_t n);
// r = a * b / R mod m, all n digits, each input below m. t is 2n + 1 digits of
// scratch. r may alias a or b.
void montMul(const Mont& ctx, Digit* r, const Digit* a, const Digit* b, Digit* t);
void montSqr(const Mont& ctx, Digit* r, const Digit* a, Digit* t);
// r = t / R mod m for t of 2n digits (t is destroyed).
void montRedc(const Mont& ctx, Digit* r, Digit* t);

// r (ctx.n digits) = base^exp mod m, with base already below m (n digits).
// False when memory is exhausted.
bool montPow(const Mont& ctx, Digit* r, const Digit* base, const Digit* e, std::size_t en);

// --- constant-time exponentiation -------------------------------------------------
// Nothing below branches on or indexes memory by the value of a modulus, an
// exponent or a base: lengths are digit counts taken from number headers,
// which are public (the key size), and every selection is done with masks.

// All-ones when a == b, else 0, without a branch.
inline Digit ctEqMask(Digit a, Digit b)
{
    Digit x = a ^ b;
    x = (x | (0 - x)) >> 63;  // 1 when they differ
    Digit m = x - 1;
    __asm__("" : "+r"(m));    // keep the compiler from turning masks into branches
    return m;
}
// r = mask ? a : b over n digits.
inline void ctSelect(Digit* r, const Digit* a, const Digit* b, std::size_t n, Digit mask)
{
    for (std::size_t i = 0; i < n; ++i)
        r[i] = (a[i] & mask) | (b[i] & ~mask);
}

// An odd modulus held for constant-time arithmetic and exponentiation, with
// its Montgomery constants (R = 2^(64 n)) and, where the processor has
// AVX-512 IFMA, the same modulus in 52-bit digits with that kernel's
// constants. The constants are computed without branches on the modulus.
class SecretModulus {
public:
    // m: n digits, odd (not checked: an even modulus gives wrong results, never
    // a fault). A public modulus (secret = false) gets its constants by
    // division, which is faster. 0, or -kMpiErrNoSpace when memory is exhausted.
    int init(const Digit* m, std::size_t n, bool secret = true);
    std::size_t digits() const { return n_; }
    const Digit* modulus() const { return m_.get(); }
    // r = a b / R mod m, fully reduced, for a b < m R (for example a < m and
    // b < R); t: 2n + 1 digits of scratch. r may alias a or b.
    void mul(Digit* r, const Digit* a, const Digit* b, Digit* t) const;
    // r = x mod m for x of xn <= 2n digits; t: 4n + 1 digits of scratch.
    void reduce(Digit* r, const Digit* x, std::size_t xn, Digit* t) const;
    // r = x R mod m for x < R (n digits): into Montgomery form.
    void toMont(Digit* r, const Digit* x, Digit* t) const { mul(r, x, r2_.get(), t); }
    // r = base^e mod m (n digits) for base < m, over all 64 en bits of e.
    // False when memory is exhausted.
    bool pow(Digit* r, const Digit* base, const Digit* e, std::size_t en) const;
    // The same for a public exponent: square and multiply over its bits.
    bool powPublic(Digit* r, const Digit* base, const Digit* e, std::size_t en) const;

private:
    bool pow64(Digit* r, const Digit* base, const Digit* e, std::size_t en) const;
    bool pow52(Digit* r, const Digit* base, const Digit* e, std::size_t en) const;
    Scratch m_, r2_, r3_;  // m, R^2 mod m, R^3 mod m
    std::size_t n_ = 0;
    Digit minv_ = 0;       // -m^-1 mod 2^64
    // The IFMA kernel's modulus: limbs_ digits of 52 bits in 8 x vectors_
    // lanes, k0_ = -m^-1 mod 2^52, rr52_ = (2^(52 limbs))^2 mod m.
    Scratch m52_, rr52_;
    std::size_t limbs_ = 0, vectors_ = 0;
    Digit k0_ = 0;
};

// Chinese-remainder exponentiation with secret primes and exponents.
struct SecretCrt {
    SecretModulus p, q;
    Scratch dP, dQ, qInv;  // copies, in k digits of room (dP, dQ: their own counts)
    std::size_t k = 0, dpn = 0, dqn = 0;
};
// False when the shapes do not suit it (p and q not of the same digit count
// k, qInv longer than k digits) or memory is exhausted.
bool secretCrtInit(SecretCrt& crt, const Digit* p, std::size_t pn, const Digit* q, std::size_t qn,
                   const Digit* dP, std::size_t dpn, const Digit* dQ, std::size_t dqn,
                   const Digit* qInv, std::size_t qin);
// out (2k digits) = x^d mod pq through m1 = x^dP mod p, m2 = x^dQ mod q,
// h = (m1 - m2) qInv mod p, out = m2 + h q; x has xn <= 2k digits. False
// when memory is exhausted.
bool secretCrt(const SecretCrt& crt, Digit* out, const Digit* x, std::size_t xn);

} // namespace cryptolib::mpi
