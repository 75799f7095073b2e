// Multi-precision integers: number blocks, conversions, addition,
// subtraction, shifts, and the digit-vector kernels the other modules build on.
#include "CryptoLib/mpicore.h"
#include "CryptoLib/mpidigits.h"
#include "platform/SecureMemory.h"

#include <cstdlib>
#include <cstring>

namespace cryptolib::mpi {

// Stores signed integers as a header followed by 64-bit digits, lowest first, and supplies the
// arithmetic on them. The header keeps the capacity and the used length in bytes, with the sign as
// a flag inside the used length. The vector kernels know nothing of headers: they take pointers
// and lengths and hand back the carry, borrow or remainder. The mpi functions check for null,
// usually compute in scratch so that an output may be an input, and finish through store or
// setLen, which trim leading zeros. Blocks come from mpiNew and its variants and go back through
// mpiFree.
std::size_t normLen(const Digit* a, std::size_t n)
{
    while (n && a[n - 1] == 0)
        --n;
    return n;
}

// Records length and sign for digits that are already in place; it does not check the capacity.
// The length counts in steps of 4 bytes: the value 5 gives 4, while 2^32 gives 8. Zero gets length
// 0 and no sign, so a negative zero cannot arise here.
void setLen(MpiNumber n, std::size_t digits, bool negative)
{
    digits = normLen(n, digits);
    std::uint32_t used = 0;
    if (digits) {
        used = static_cast<std::uint32_t>(digits * 8);
        if ((n[digits - 1] >> 32) == 0)
            used -= 4;
        if (negative)
            used |= kSignBit;
    }
    header(n)->used = used;
}

// Trims before comparing with the capacity, so leading zero digits do not cause an overflow. When
// the value does not fit, out keeps its old contents.
int store(MpiNumber out, const Digit* a, std::size_t n, bool negative)
{
    n = normLen(a, n);
    if (n > capDigits(out))
        return -kMpiErrOverflow;
    copyN(out, a, n);
    setLen(out, n, negative);
    return 0;
}

// Walks down from the top digit, as the highest digit that differs decides.
int cmpN(const Digit* a, const Digit* b, std::size_t n)
{
    while (n--) {
        if (a[n] != b[n])
            return a[n] < b[n] ? -1 : 1;
    }
    return 0;
}

// Once leading zeros are gone, the longer vector is the larger number, and digits matter only at
// equal length.
int cmp(const Digit* a, std::size_t an, const Digit* b, std::size_t bn)
{
    an = normLen(a, an);
    bn = normLen(b, bn);
    if (an != bn)
        return an < bn ? -1 : 1;
    return cmpN(a, b, an);
}

// Works upwards and reads both digits before writing, so r may be a or b. The carry returned is 0
// or 1.
Digit addN(Digit* r, const Digit* a, const Digit* b, std::size_t n)
{
    Digit carry = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Wide s = static_cast<Wide>(a[i]) + b[i] + carry;
        r[i] = static_cast<Digit>(s);
        carry = static_cast<Digit>(s >> 64);
    }
    return carry;
}

// A wrapped sum is smaller than the addend: 2^64 - 1 plus 1 gives 0 < 1, hence a carry. w may be a
// whole digit at first and is 0 or 1 afterwards. With n = 0 it comes back unchanged, which
// mpiInputText uses to create its first digit.
Digit add1(Digit* r, const Digit* a, std::size_t n, Digit w)
{
    for (std::size_t i = 0; i < n; ++i) {
        Digit s = a[i] + w;
        w = s < w;
        r[i] = s;
    }
    return w;
}

// Requires an >= bn, because an - bn is unsigned. The final carry is returned, not written, so the
// caller must place it.
Digit add(Digit* r, const Digit* a, std::size_t an, const Digit* b, std::size_t bn)
{
    Digit carry = addN(r, a, b, bn);
    return add1(r + bn, a + bn, an - bn, carry);
}

Digit subN(Digit* r, const Digit* a, const Digit* b, std::size_t n)
{
    Digit borrow = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Digit ai = a[i], bi = b[i];
        Digit d = ai - bi - borrow;
        // A digit borrows when it is smaller, or when it is equal and a borrow is already pending:
        // 5 - 5 - 1 gives 2^64 - 1 and borrows again.
        borrow = (ai < bi) | ((ai == bi) & borrow);
        r[i] = d;
    }
    return borrow;
}

Digit sub1(Digit* r, const Digit* a, std::size_t n, Digit w)
{
    for (std::size_t i = 0; i < n; ++i) {
        Digit ai = a[i];
        r[i] = ai - w;
        w = ai < w;
    }
    return w;
}

// Requires an >= bn. If a is the smaller value, the result wraps modulo 2^(64 an) and the borrow
// is 1.
Digit sub(Digit* r, const Digit* a, std::size_t an, const Digit* b, std::size_t bn)
{
    Digit borrow = subN(r, a, b, bn);
    return sub1(r + bn, a + bn, an - bn, borrow);
}

Digit mul1(Digit* r, const Digit* a, std::size_t n, Digit w)
{
    Digit carry = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The sum cannot overflow 128 bits: the largest product plus the largest carry is 2^128 -
        // 2^64. r may be a, since a digit is read before it is replaced.
        Wide p = static_cast<Wide>(a[i]) * w + carry;
        r[i] = static_cast<Digit>(p);
        carry = static_cast<Digit>(p >> 64);
    }
    return carry;
}

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

bool detectAdx()
{
    unsigned eax, ebx, ecx, edx;
    __asm__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0), "c"(0));
    // Leaf 0 reports the highest leaf the processor knows; leaf 7 holds the feature bits and may
    // be read only if it exists.
    if (eax < 7)
        return false;
    __asm__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(7), "c"(0));
    return (ebx & (1u << 8)) && (ebx & (1u << 19));  // BMI2 and ADX
}

const bool kHaveAdx = detectAdx();

} // namespace

// Takes its start value from kHaveAdx, which is initialised first because it stands above it in
// the same file. This one can be changed later, while kHaveAdx keeps what the processor offers.
bool gUseAdx = kHaveAdx;

bool haveAdx() { return kHaveAdx; }
#else
bool haveAdx() { return false; }
#endif

void forcePortable(bool portable)
{
    if (portable)
        forceKernel(Kernel::Portable);
    else
        releaseKernel();
}

Digit addmul1(Digit* r, const Digit* a, std::size_t n, Digit w)
{
    return addmul1Inline(r, a, n, w);
}

// Computes r -= a * w in place and returns what is still to be taken from the digit above. Adding
// the borrow bit cannot overflow: when the high half of p is at its maximum, the low half is 0 and
// no borrow occurs.
Digit submul1(Digit* r, const Digit* a, std::size_t n, Digit w)
{
    Digit borrow = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Wide p = static_cast<Wide>(a[i]) * w + borrow;
        Digit lo = static_cast<Digit>(p);
        Digit ri = r[i];
        r[i] = ri - lo;
        borrow = static_cast<Digit>(p >> 64) + (ri < lo);
    }
    return borrow;
}

// Schoolbook product into an + bn digits; r must not overlap a or b. The longer operand goes to
// the inner loop.
void mul(Digit* r, const Digit* a, std::size_t an, const Digit* b, std::size_t bn)
{
    if (an < bn) {
        std::swap(a, b);
        std::swap(an, bn);
    }
    // Clearing the low an digits is enough, because row j writes digit an + j before row j + 1
    // adds to it.
    zeroN(r, an);
    for (std::size_t j = 0; j < bn; ++j)
        r[an + j] = addmul1Inline(r + j, a, an, b[j]);
}

// Squares a into 2n digits, with n at least 1 and r apart from a. It saves nearly half the digit
// products of mul by computing each cross product once and doubling it.
void sqr(Digit* r, const Digit* a, std::size_t n)
{
    if (n == 1) {
        Wide p = static_cast<Wide>(a[0]) * a[0];
        r[0] = static_cast<Digit>(p);
        r[1] = static_cast<Digit>(p >> 64);
        return;
    }
    // Cross products a[i] a[j], i < j, once.
    zeroN(r, n);
    for (std::size_t i = 0; i + 1 < n; ++i)
        r[n + i] = addmul1Inline(r + 2 * i + 1, a + i + 1, n - i - 1, a[i]);
    // The rows end at digit 2n - 2, but the doubling pass reads the top digit too.
    r[2 * n - 1] = 0;
    // Double them and add the squares, in one pass.
    Digit shifted = 0, carry = 0;
    // Two carries run through the pass: shifted is the bit pushed out by doubling, carry comes
    // from adding the squares. For the digits 3 (low) and 2 the cross product 6 becomes 12 at
    // digit 1, and the squares 9 and 4 land at digits 0 and 2, which is (2B + 3)^2 for digit base
    // B.
    for (std::size_t i = 0; i < n; ++i) {
        const Digit lo = r[2 * i], hi = r[2 * i + 1];
        const Digit lo2 = (lo << 1) | shifted;
        const Digit hi2 = (hi << 1) | (lo >> 63);
        shifted = hi >> 63;
        Wide p = static_cast<Wide>(a[i]) * a[i];
        Wide s = static_cast<Wide>(lo2) + static_cast<Digit>(p) + carry;
        r[2 * i] = static_cast<Digit>(s);
        s = static_cast<Wide>(hi2) + static_cast<Digit>(p >> 64) + static_cast<Digit>(s >> 64);
        r[2 * i + 1] = static_cast<Digit>(s);
        carry = static_cast<Digit>(s >> 64);
    }
}

// s must be 1 to 63, as a shift by 64 is undefined. Running from the top down lets r be a. The
// bits pushed out at the top are returned in the low end of a digit.
Digit lshift(Digit* r, const Digit* a, std::size_t n, unsigned s)
{
    if (n == 0)
        return 0;
    Digit out = a[n - 1] >> (64 - s);
    for (std::size_t i = n - 1; i > 0; --i)
        r[i] = (a[i] << s) | (a[i - 1] >> (64 - s));
    r[0] = a[0] << s;
    return out;
}

// Also needs s from 1 to 63, but runs upwards so that r may be a. The dropped bits are returned at
// the high end of a digit.
Digit rshift(Digit* r, const Digit* a, std::size_t n, unsigned s)
{
    if (n == 0)
        return 0;
    Digit out = a[0] << (64 - s);
    for (std::size_t i = 0; i + 1 < n; ++i)
        r[i] = (a[i] >> s) | (a[i + 1] << (64 - s));
    r[n - 1] = a[n - 1] >> s;
    return out;
}

// Long division by one non-zero digit, top digit first. rem stays below d, so each partial
// quotient fits one digit. For 2^64 / 3 the top digit gives 0 with remainder 1, and the next gives
// 0x5555555555555555 with remainder 1.
Digit divRem1(Digit* q, const Digit* a, std::size_t n, Digit d)
{
    Digit rem = 0;
    for (std::size_t i = n; i-- > 0;) {
        Wide cur = (static_cast<Wide>(rem) << 64) | a[i];
        q[i] = static_cast<Digit>(cur / d);
        rem = static_cast<Digit>(cur % d);
    }
    return rem;
}

// Schoolbook long division. Needs an >= bn and a non-zero top digit in b. q receives an - bn + 1
// digits and r receives bn; either may be null. False means that scratch space ran out.
bool divRem(Digit* q, Digit* r, const Digit* a, std::size_t an, const Digit* b, std::size_t bn)
{
    if (bn == 1) {
        // The quotient is built in scratch because divRem1 writes it even when the caller passed
        // no q.
        Scratch qq(an);
        if (!qq.ok())
            return false;
        Digit rem = divRem1(qq.get(), a, an, b[0]);
        if (q)
            copyN(q, qq.get(), an);
        if (r)
            r[0] = rem;
        return true;
    }
    // Normalise so that the divisor's top digit has its top bit set.
    unsigned s = static_cast<unsigned>(__builtin_clzll(b[bn - 1]));
    Scratch u(an + 1), v(bn);
    if (!u.ok() || !v.ok())
        return false;
    if (s) {
        // Shifting both operands alike leaves the quotient unchanged. b loses nothing, as s is its
        // count of leading zeros, while the bits leaving a go into the extra digit u[an].
        lshift(v.get(), b, bn, s);
        u[an] = lshift(u.get(), a, an, s);
    } else {
        copyN(v.get(), b, bn);
        copyN(u.get(), a, an);
        u[an] = 0;
    }
    // The single-digit case has returned, so a second digit exists.
    const Digit vTop = v[bn - 1], vNext = v[bn - 2];
    for (std::size_t j = an - bn + 1; j-- > 0;) {
        // Estimate the quotient digit from the top two digits, correct it.
        Digit* uj = u.get() + j;
        Wide num = (static_cast<Wide>(uj[bn]) << 64) | uj[bn - 1];
        Wide qhat, rhat;
        // The running remainder is below the divisor, so its top digit can at most equal vTop.
        // Then the true estimate would not fit one digit and is capped at 2^64 - 1.
        if (uj[bn] >= vTop) {
            qhat = ~static_cast<Digit>(0);
            rhat = num - qhat * vTop;
        } else {
            qhat = num / vTop;
            rhat = num % vTop;
        }
        // Brings in the divisor's second digit to lower an estimate that is too high. It stops
        // once rhat exceeds 64 bits, where the test can no longer succeed and the shift would lose
        // bits. Afterwards qhat is at most one too large.
        while ((rhat >> 64) == 0 &&
               qhat * vNext > ((rhat << 64) | uj[bn - 2])) {
            --qhat;
            rhat += vTop;
        }
        Digit qd = static_cast<Digit>(qhat);
        // The same steps in base 10 for 4100 / 588: 41 / 5 estimates 8, the second digit lowers it
        // to 7, but 7 * 588 = 4116 is still too much. The subtraction borrows, and adding 588 back
        // gives 6 with remainder 572.
        Digit borrow = submul1(uj, v.get(), bn, qd);
        Digit top = uj[bn];
        uj[bn] = top - borrow;
        if (top < borrow) {
            // The estimate was one too large: add the divisor back.
            --qd;
            // The carry of the addition cancels the borrow that had wrapped the top digit.
            uj[bn] += addN(uj, uj, v.get(), bn);
        }
        if (q)
            q[j] = qd;
    }
    if (r) {
        // The remainder fits the low bn digits; shift it back.
        if (s)
            rshift(r, u.get(), bn, s);
        else
            copyN(r, u.get(), bn);
    }
    return true;
}

} // namespace cryptolib::mpi

using namespace cryptolib::mpi;

namespace {

// Indexed by the positive error number, so entry 2 belongs to the code returned as -2. The bounds
// in mpiErrorText must change along with this table.
const char* const kErrorTexts[] = {
    "", "", "Division by zero attempted", "Overflow", "Internal result is negative",
    "Input format error", "Shift negative number of bits", "Illegal parameter usuage",
    "Out of space", "Even root of a negative number", "Raising integer to negative power",
    "Attempt to take illegal root",
};

// Indexed by operation number, 0 to 31; mpiOperationName checks against the same limit.
const char* const kOperationNames[] = {
    "no-name", "Add", "Decr", "Divide", "Divii", "Expb2", "GCD", "GenPrimes",
    "Incr", "Input", "Logb2", "ModMont", "Muli", "Multiply", "Output", "Power",
    "Powmod", "PowmodCRT", "PrimePair", "PrimeTest", "PrimeXTest", "Root",
    "ShiftLeft", "ShiftRight", "StrongPrime", "Subtract", "XGCD", "padd", "psub",
    "shift", "Free", "New",
};

MpiNumber allocate(std::size_t bytes)
{
    // Rounds up to whole digits and adds a spare one: 10 bytes give 16 + 8 = 24. Even a request
    // for 0 bytes therefore yields one digit, which the setters rely on.
    std::size_t room = ((bytes + 7) / 8) * 8 + 8;
    if (room > 0x7FFFFFF8u)
        return nullptr;
    // Header and digits share one zeroed block, so a new number is zero. The caller gets the
    // address just after the header, and mpiFree has to step back to it.
    void* block = std::calloc(1, room + sizeof(Header));
    if (!block)
        return nullptr;
    Header* h = static_cast<Header*>(block);
    h->capacity = static_cast<std::uint32_t>(room);
    h->used = 0;
    return reinterpret_cast<MpiNumber>(h + 1);
}

// Signed addition of a and (negated when `negateB`) b into out.
int addSigned(int op, MpiConst a, MpiConst b, bool negateB, MpiNumber out)
{
    if (!a || !b || !out)
        return fail(op, kMpiErrNoSpace);
    std::size_t an = lenOf(a), bn = lenOf(b);
    // Subtraction is addition with the sign of b flipped. For 5 - 8 the signs then differ and b is
    // larger, so the result is 8 - 5 with b's flipped sign, -3.
    bool aNeg = isNeg(a), bNeg = isNeg(b) != negateB;
    if (bn == 0)
        bNeg = false;
    std::size_t rn = (an > bn ? an : bn) + 1;
    Scratch t(rn);
    if (!t.ok())
        return fail(op, kMpiErrNoSpace);
    bool neg;
    if (aNeg == bNeg) {
        // add wants the longer operand first; its carry fills the spare top digit.
        t[rn - 1] = an >= bn ? add(t.get(), a, an, b, bn) : add(t.get(), b, bn, a, an);
        neg = aNeg;
    } else if (cmp(a, an, b, bn) >= 0) {
        sub(t.get(), a, an, b, bn);
        neg = aNeg;
    } else {
        sub(t.get(), b, bn, a, an);
        neg = bNeg;
    }
    if (store(out, t.get(), rn, neg) < 0)
        return fail(op, kMpiErrOverflow);
    return 0;
}

int addSmall(int op, MpiConst a, std::int64_t v, MpiNumber out)
{
    if (!a || !out)
        return fail(op, kMpiErrNoSpace);
    // v is 64 bits wide, so the magnitude of -2147483648 is representable. A zero v gets length 0,
    // like any other zero.
    Digit w[1] = {static_cast<Digit>(v < 0 ? -v : v)};
    std::size_t an = lenOf(a), bn = w[0] ? 1 : 0;
    bool aNeg = isNeg(a), bNeg = v < 0;
    std::size_t rn = (an > bn ? an : bn) + 1;
    Scratch t(rn);
    if (!t.ok())
        return fail(op, kMpiErrNoSpace);
    bool neg;
    if (aNeg == bNeg) {
        t[rn - 1] = an >= bn ? add(t.get(), a, an, w, bn) : add(t.get(), w, bn, a, an);
        neg = aNeg;
    } else if (cmp(a, an, w, bn) >= 0) {
        sub(t.get(), a, an, w, bn);
        neg = aNeg;
    } else {
        sub(t.get(), w, bn, a, an);
        neg = bNeg;
    }
    if (store(out, t.get(), rn, neg) < 0)
        return fail(op, kMpiErrOverflow);
    return 0;
}

} // namespace

void mpiError(int, int) {}

const char* mpiErrorText(int error)
{
    if (error < 2 || error > 11)
        return "";
    return kErrorTexts[error];
}

const char* mpiOperationName(int operation)
{
    if (operation < 0 || operation > 31)
        return "";
    return kOperationNames[operation];
}

MpiNumber mpiNew(std::size_t bytes)
{
    MpiNumber n = allocate(bytes);
    if (!n)
        mpiError(kMpiOpNew, kMpiErrNoSpace);
    return n;
}

MpiNumber mpiNewLike(MpiConst a)
{
    if (!a)
        return nullptr;
    // allocate adds a spare digit, so 8 is taken off to end at the same capacity: 24 asks for 16
    // and gets 24.
    return mpiNew(header(a)->capacity - 8);
}

MpiNumber mpiNewDouble(MpiConst a)
{
    if (!a)
        return nullptr;
    // The spare digit is taken off after doubling: 24 leads to a request for 40 and a capacity of
    // 48. Widening first avoids a 32-bit overflow.
    return mpiNew(2 * static_cast<std::size_t>(header(a)->capacity) - 8);
}

MpiNumber mpiNewCopy(MpiConst a)
{
    if (!a)
        return nullptr;
    MpiNumber n = mpiNew(header(a)->capacity - 8);
    if (n) {
        std::size_t d = lenOf(a);
        // The copy has the same capacity as the source, so no room check is needed.
        copyN(n, a, d);
        setLen(n, d, isNeg(a));
    }
    return n;
}

void mpiFree(MpiNumber n)
{
    if (!n)
        return;
    Header* h = header(n);
    // Covers the whole capacity rather than the used length, since digits of earlier, longer
    // values may remain above it. It must come before the block is released.
    platform::SecureFill(n, h->capacity / 8 * sizeof(Digit));
    h->used = 0;
    std::free(h);
}

// The four queries accept null and treat it as zero: no capacity, no length, not negative, zero.
std::uint32_t mpiCapacity(MpiConst n) { return n ? header(n)->capacity : 0; }
std::uint32_t mpiUsedBytes(MpiConst n) { return n ? header(n)->used & ~kSignBit : 0; }
bool mpiIsNegative(MpiConst n) { return n && isNeg(n) && lenOf(n) != 0; }
bool mpiIsZero(MpiConst n) { return !n || lenOf(n) == 0; }

// Reads big-endian bytes as a non-negative number and returns the count without leading zeros.
// Those zeros are skipped before the capacity check, so padding does no harm. A null pointer gives
// zero.
int mpiInput(MpiNumber n, const std::uint8_t* bytes, std::size_t length)
{
    if (!n)
        return fail(kMpiOpInput, kMpiErrNoSpace);
    if (!bytes)
        length = 0;
    while (length && bytes[0] == 0) {
        ++bytes;
        --length;
    }
    if (length > header(n)->capacity)
        return fail(kMpiOpInput, kMpiErrOverflow);
    std::size_t digits = (length + 7) / 8;
    // The bytes are merged with OR, so old digits must go first. The last byte lands lowest: 01 02
    // becomes 2 + (1 << 8) = 258.
    zeroN(n, digits);
    for (std::size_t i = 0; i < length; ++i)
        n[i / 8] |= static_cast<Digit>(bytes[length - 1 - i]) << (8 * (i % 8));
    setLen(n, digits, false);
    return static_cast<int>(length);
}

int mpiByteLength(MpiConst n)
{
    if (!n)
        return 0;
    return (bitLength(n, lenOf(n)) + 7) / 8;
}

int mpiLogb2(MpiConst n)
{
    if (!n)
        return 0;
    return bitLength(n, lenOf(n));
}

// Writes the magnitude big-endian and right-aligned. 258 into 4 bytes gives 00 00 01 02 and
// returns 2, the significant bytes rather than the length.
int mpiOutput(std::uint8_t* buffer, std::size_t length, MpiConst n)
{
    if (!n)
        return fail(kMpiOpOutput, kMpiErrNoSpace);
    std::size_t sig = static_cast<std::size_t>(mpiByteLength(n));
    if (length < sig || (!buffer && length))
        return fail(kMpiOpOutput, kMpiErrOverflow);
    std::memset(buffer, 0, length - sig);
    for (std::size_t i = 0; i < sig; ++i)
        buffer[length - 1 - i] = static_cast<std::uint8_t>(n[i / 8] >> (8 * (i % 8)));
    return static_cast<int>(sig);
}

// Parses an optional minus and decimal digits, stopping at the first other character, and returns
// the number of characters used. Spaces or a plus sign in front are refused. n is overwritten even
// if the value later proves too large.
int mpiInputText(MpiNumber n, const char* text)
{
    if (!n)
        return fail(kMpiOpInput, kMpiErrNoSpace);
    if (!text)
        return fail(kMpiOpInput, kMpiErrInputFormat);
    const char* p = text;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    if (*p < '0' || *p > '9')
        return fail(kMpiOpInput, kMpiErrInputFormat);
    std::size_t cap = capDigits(n), len = 0;
    zeroN(n, cap);
    while (*p >= '0' && *p <= '9') {
        // Nine decimal digits at a time.
        Digit chunk = 0, scale = 1;
        // scale grows with the digits taken, so a short last group works too: 12345678901 is read
        // as 123456789, then 01 with scale 100, giving 123456789 * 100 + 1.
        for (int k = 0; k < 9 && *p >= '0' && *p <= '9'; ++k, ++p) {
            chunk = chunk * 10 + static_cast<Digit>(*p - '0');
            scale *= 10;
        }
        Digit carry = mul1(n, n, len, scale);
        carry += add1(n, n, len, chunk);  // both cannot overflow together
        // What leaves the top becomes a new digit. In the first round len is 0, so this is the
        // chunk itself; a zero chunk adds no digit.
        if (carry) {
            if (len == cap)
                return fail(kMpiOpInput, kMpiErrOverflow);
            n[len++] = carry;
        }
        len = normLen(n, len);
    }
    setLen(n, len, negative);
    return static_cast<int>(p - text);
}

int mpiSetUnsigned(MpiNumber n, std::uint32_t value)
{
    if (!n)
        return fail(kMpiOpNoName, kMpiErrNoSpace);
    n[0] = value;
    setLen(n, 1, false);
    return 0;
}

int mpiSetSigned(MpiNumber n, std::int32_t value)
{
    if (!n)
        return fail(kMpiOpNoName, kMpiErrNoSpace);
    std::int64_t v = value;
    n[0] = static_cast<Digit>(v < 0 ? -v : v);
    setLen(n, 1, v < 0);
    return 0;
}

std::int32_t mpiToInt32(MpiConst n)
{
    if (!n)
        return 0;
    std::size_t d = lenOf(n);
    if (d == 0)
        return 0;
    // Limits the magnitude to 2147483647 for either sign, so the negation below cannot overflow.
    Digit mag = (d > 1 || n[0] > 2147483647u) ? 2147483647u : n[0];
    std::int32_t v = static_cast<std::int32_t>(mag);
    return isNeg(n) ? -v : v;
}

int mpiCopy(MpiConst a, MpiNumber out)
{
    if (!a || !out)
        return fail(kMpiOpNoName, kMpiErrNoSpace);
    if (store(out, a, lenOf(a), isNeg(a)) < 0)
        return fail(kMpiOpNoName, kMpiErrOverflow);
    return 0;
}

int mpiNegate(MpiConst a, MpiNumber out)
{
    if (!a || !out)
        return fail(kMpiOpNoName, kMpiErrNoSpace);
    // Negating zero leaves plain zero, as setLen drops the sign.
    if (store(out, a, lenOf(a), !isNeg(a)) < 0)
        return fail(kMpiOpNoName, kMpiErrOverflow);
    return 0;
}

std::uint8_t* mpiToBytes(MpiConst n, std::size_t* length)
{
    if (!n)
        return nullptr;
    std::size_t sig = static_cast<std::size_t>(mpiByteLength(n));
    // Zero has no significant bytes but is still written as a single 00.
    std::size_t count = sig ? sig : 1;
    // The caller owns the buffer and releases it with free.
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(count));
    if (!bytes) {
        mpiError(kMpiOpOutput, kMpiErrNoSpace);
        return nullptr;
    }
    mpiOutput(bytes, count, n);
    if (length)
        *length = count;
    return bytes;
}

int mpiCompare(MpiConst a, MpiConst b)
{
    bool aNeg = mpiIsNegative(a), bNeg = mpiIsNegative(b);
    if (aNeg != bNeg)
        return aNeg ? -1 : 1;
    int c = cmp(a, lenOf(a), b, lenOf(b));
    // Among negative numbers the larger magnitude is the smaller value: -5 against -3 compares 5
    // with 3, gets 1 and returns -1.
    return aNeg ? -c : c;
}

int mpiAdd(MpiConst a, MpiConst b, MpiNumber out) { return addSigned(kMpiOpAdd, a, b, false, out); }
int mpiSubtract(MpiConst a, MpiConst b, MpiNumber out) { return addSigned(kMpiOpSubtract, a, b, true, out); }

int mpiAddAbs(MpiConst a, MpiConst b, MpiNumber out)
{
    if (!a || !b || !out)
        return fail(kMpiOpPadd, kMpiErrNoSpace);
    std::size_t an = lenOf(a), bn = lenOf(b);
    // Both signs are ignored, so the operands can trade places to meet the length rule of add.
    if (an < bn) {
        std::swap(a, b);
        std::swap(an, bn);
    }
    Scratch t(an + 1);
    if (!t.ok())
        return fail(kMpiOpPadd, kMpiErrNoSpace);
    t[an] = add(t.get(), a, an, b, bn);
    if (store(out, t.get(), an + 1, false) < 0)
        return fail(kMpiOpPadd, kMpiErrOverflow);
    return 0;
}

int mpiSubAbs(MpiConst a, MpiConst b, MpiNumber out)
{
    if (!a || !b || !out)
        return fail(kMpiOpPsub, kMpiErrNoSpace);
    std::size_t an = lenOf(a), bn = lenOf(b);
    // The result has to be non-negative. Passing this check also means an >= bn, as sub requires.
    if (cmp(a, an, b, bn) < 0)
        return fail(kMpiOpPsub, kMpiErrNegative);
    Scratch t(an + 1);
    if (!t.ok())
        return fail(kMpiOpPsub, kMpiErrNoSpace);
    sub(t.get(), a, an, b, bn);
    if (store(out, t.get(), an, false) < 0)
        return fail(kMpiOpPsub, kMpiErrOverflow);
    return 0;
}

int mpiIncr(MpiConst a, std::int32_t v, MpiNumber out) { return addSmall(kMpiOpIncr, a, v, out); }
int mpiDecr(MpiConst a, std::int32_t v, MpiNumber out)
{
    // Widened before negation, so that a v of -2147483648 turns into an addition of 2147483648.
    return addSmall(kMpiOpDecr, a, -static_cast<std::int64_t>(v), out);
}

int mpiShiftLeft(MpiConst a, int bits, MpiNumber out)
{
    if (!a || !out)
        return fail(kMpiOpShiftLeft, kMpiErrNoSpace);
    if (bits < 0)
        return fail(kMpiOpShiftLeft, kMpiErrNegativeShift);
    std::size_t an = lenOf(a);
    bool neg = isNeg(a);
    if (an == 0) {
        setLen(out, 0, false);
        return 0;
    }
    // Splits the shift into whole digits and remaining bits: 70 is 1 digit and 6 bits. The digit
    // added to rn takes the bits pushed out at the top.
    std::size_t whole = static_cast<std::size_t>(bits) / 64;
    unsigned part = static_cast<unsigned>(bits) % 64;
    std::size_t rn = an + whole + 1;
    Scratch t(rn);
    if (!t.ok())
        return fail(kMpiOpShiftLeft, kMpiErrNoSpace);
    // lshift cannot take 0, so a shift by whole digits is a plain copy.
    if (part)
        t[an + whole] = lshift(t.get() + whole, a, an, part);
    else
        copyN(t.get() + whole, a, an);
    if (store(out, t.get(), rn, neg) < 0)
        return fail(kMpiOpShiftLeft, kMpiErrOverflow);
    return 0;
}

int mpiShiftRight(MpiConst a, int bits, MpiNumber out)
{
    if (!a || !out)
        return fail(kMpiOpShiftRight, kMpiErrNoSpace);
    if (bits < 0)
        return fail(kMpiOpShiftRight, kMpiErrNegativeShift);
    std::size_t an = lenOf(a);
    bool neg = isNeg(a);
    std::size_t whole = static_cast<std::size_t>(bits) / 64;
    unsigned part = static_cast<unsigned>(bits) % 64;
    // Everything is shifted out, or a was zero; past this point an - whole is at least 1.
    if (whole >= an) {
        setLen(out, 0, false);
        return 0;
    }
    std::size_t rn = an - whole;
    Scratch t(rn);
    if (!t.ok())
        return fail(kMpiOpShiftRight, kMpiErrNoSpace);
    // The dropped bits are ignored and the magnitude is shifted, so the result rounds towards
    // zero: -5 shifted by 1 gives -2.
    if (part)
        rshift(t.get(), a + whole, rn, part);
    else
        copyN(t.get(), a + whole, rn);
    if (store(out, t.get(), rn, neg) < 0)
        return fail(kMpiOpShiftRight, kMpiErrOverflow);
    return 0;
}
