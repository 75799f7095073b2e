// Multi-precision arithmetic: edge cases, and a differential run over the
// table that tests/fixtures/mpi/make_vectors.py computes with Python's integers.
#include "CryptoLib/mpiarith.h"
#include "CryptoLib/mpicore.h"
#include "CryptoLib/mpidigits.h"
#include "CryptoLib/mpigcd.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the multi-precision routines in three ways: chosen edge cases with their exact return
// codes, a table of precomputed results replayed through the arithmetic, and the constant-time
// exponentiation compared with mpiPowmod or with the table. Num owns a number for the length of a
// scope, while Set and Hex carry values between signed hex text and numbers. LoadCases parses the
// table, RunTable replays all of it and RunSecretPowers picks out its usable powmod lines. A
// forced kernel stays in effect across calls, so a test that forces one has to undo it before it
// ends.
struct Num {
    explicit Num(std::size_t bytes = 1200) : n(mpiNew(bytes)) {}
    ~Num() { mpiFree(n); }
    // Two Num objects holding the same pointer would free it twice, so copying is ruled out.
    Num(const Num&) = delete;
    Num& operator=(const Num&) = delete;
    operator MpiNumber() const { return n; }
    MpiNumber n;
};

std::vector<std::uint8_t> FromHex(const std::string& hex)
{
    // Bytes are read from pairs of digits, so an odd count gets a leading zero: "f" becomes "0f",
    // and "123" becomes 01 23 instead of losing its last digit.
    std::string h = hex.size() % 2 ? "0" + hex : hex;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

void Set(MpiNumber n, const std::string& text)
{
    bool neg = !text.empty() && text[0] == '-';
    auto bytes = FromHex(neg ? text.substr(1) : text);
    ASSERT_GE(mpiInput(n, bytes.data(), bytes.size()), 0);
    // The bytes carry only the magnitude, so the sign is applied afterwards: "-7" is read as 7 and
    // then negated.
    if (neg) {
        ASSERT_EQ(mpiNegate(n, n), 0);
    }
}

std::string Hex(MpiConst n)
{
    std::size_t len = 0;
    std::uint8_t* bytes = mpiToBytes(n, &len);
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < len; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    std::free(bytes);
    // Leading zeros are cut so that equal values give equal text, whatever width mpiToBytes
    // returns. A string of zeros, or an empty one, becomes "0".
    std::size_t nz = s.find_first_not_of('0');
    s = nz == std::string::npos ? "0" : s.substr(nz);
    return (mpiIsNegative(n) ? "-" : "") + s;
}

std::int64_t SmallOf(const std::string& text)
{
    // Shift counts and small operands are in hex like the rest of the table: "10" means 16.
    return std::stoll(text, nullptr, 16);
}

TEST(MpiCore, ByteConversions)
{
    Num n(16);
    const std::uint8_t in[] = {0, 0, 1};
    EXPECT_EQ(mpiInput(n, in, 3), 1);
    // The used size counts whole 4-byte units, while mpiInput returns significant bytes: the value
    // 1 uses 4 bytes but returns 1.
    EXPECT_EQ(mpiUsedBytes(n), 4u);
    std::uint8_t out[4] = {9, 9, 9, 9};
    // The output is right-aligned: the rest of the buffer is overwritten with leading zeros, so
    // none of the 9s may remain.
    EXPECT_EQ(mpiOutput(out, 4, n), 1);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), (std::vector<std::uint8_t>{0, 0, 0, 1}));

    // Room: 16 bytes asked -> 24 bytes of digits.
    EXPECT_EQ(mpiCapacity(n), 24u);
    std::vector<std::uint8_t> big(25, 0xAB);
    EXPECT_EQ(mpiInput(n, big.data(), 24), 24);
    EXPECT_EQ(mpiUsedBytes(n), 24u);
    EXPECT_EQ(mpiInput(n, big.data(), 25), -3);
    EXPECT_EQ(mpiInput(nullptr, big.data(), 1), -8);
    std::uint8_t small[23];
    EXPECT_EQ(mpiOutput(small, sizeof small, n), -3);

    const std::uint8_t five[] = {0, 0, 0, 0, 0, 5};
    EXPECT_EQ(mpiInput(n, five, sizeof five), 1);
    // The result is the bit length, not the exponent: 5 is 101 in binary and gives 3. Zero gives
    // 0.
    EXPECT_EQ(mpiLogb2(n), 3);
    EXPECT_EQ(mpiByteLength(n), 1);
    EXPECT_EQ(mpiInput(n, five, 0), 0);
    EXPECT_TRUE(mpiIsZero(n));
    EXPECT_EQ(mpiUsedBytes(n), 0u);
    EXPECT_EQ(mpiLogb2(n), 0);
}

TEST(MpiCore, TextAndSmallValues)
{
    Num n(64);
    // Parsing stops at the x and returns the characters consumed: the minus sign and 30 digits
    // make 31. Text without a digit in front is an error, as the next case shows.
    EXPECT_EQ(mpiInputText(n, "-123456789012345678901234567890x"), 31);
    EXPECT_EQ(Hex(n), "-18ee90ff6c373e0ee4e3f0ad2");
    EXPECT_EQ(mpiInputText(n, "x"), -5);
    EXPECT_EQ(mpiInputText(n, "0"), 1);
    EXPECT_TRUE(mpiIsZero(n));
    Num tiny(1);  // 16 bytes of room
    // 10^40 needs 133 bits, so 17 bytes, one more than the room.
    EXPECT_EQ(mpiInputText(tiny, ("1" + std::string(40, '0')).c_str()), -3);

    EXPECT_EQ(mpiSetSigned(n, -5), 0);
    EXPECT_EQ(mpiToInt32(n), -5);
    EXPECT_EQ(mpiSetUnsigned(n, 0xFFFFFFFFu), 0);
    // Values outside the 32-bit range are clamped instead of cut: 0xFFFFFFFF gives 2147483647, and
    // its negative gives -2147483647, not INT32_MIN.
    EXPECT_EQ(mpiToInt32(n), 2147483647);
    EXPECT_EQ(mpiNegate(n, n), 0);
    EXPECT_EQ(mpiToInt32(n), -2147483647);
    // The magnitude of INT32_MIN is 2^31, which an int32 cannot hold, so negating the argument as
    // a signed value would overflow.
    EXPECT_EQ(mpiSetSigned(n, INT32_MIN), 0);
    EXPECT_EQ(Hex(n), "-80000000");

    MpiNumber copy = mpiNewCopy(n);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Hex(copy), "-80000000");
    EXPECT_EQ(mpiCapacity(copy), mpiCapacity(n));
    // Only the capacity is taken from n and doubled; the value starts at zero.
    MpiNumber twice = mpiNewDouble(n);
    EXPECT_EQ(mpiCapacity(twice), 2 * mpiCapacity(n));
    EXPECT_TRUE(mpiIsZero(twice));
    mpiFree(copy);
    mpiFree(twice);
    mpiFree(nullptr);
    EXPECT_STREQ(mpiErrorText(7), "Illegal parameter usuage");
    EXPECT_STREQ(mpiOperationName(17), "PowmodCRT");
}

TEST(MpiArith, PartEdgeCases)
{
    Num a, b, q, r, out(16);
    Set(a, "-7");
    Set(b, "2");
    // Division truncates toward zero and the remainder takes the sign of the dividend: -7 = 2 * -3
    // - 1.
    ASSERT_EQ(mpiDivide(a, b, q, r), 0);
    EXPECT_EQ(Hex(q), "-3");
    EXPECT_EQ(Hex(r), "-1");
    // Code -7 covers unusable output arguments: none at all, an output that is also an input, or
    // one number for both outputs.
    EXPECT_EQ(mpiDivide(a, b, nullptr, nullptr), -7);
    EXPECT_EQ(mpiDivide(a, b, a, r), -7);
    EXPECT_EQ(mpiDivide(a, b, q, q), -7);
    EXPECT_EQ(mpiMultiply(a, b, a), -7);
    EXPECT_EQ(mpiMultiply(a, b, b), -7);
    EXPECT_EQ(mpiShiftLeft(a, -1, q), -6);
    EXPECT_EQ(mpiShiftRight(a, -1, q), -6);
    EXPECT_EQ(mpiDivii(a, 0, q, nullptr), -2);
    EXPECT_EQ(mpiPowmod(a, b, b, b), -7);

    // Overflow of an output's capacity (16 bytes asked: 24 bytes of room).
    Set(a, std::string(48, 'f'));
    // 48 hex digits are 24 bytes and fill the room exactly, so the copy fits. Doubling the value,
    // by addition or by a shift, needs one more bit and fails.
    EXPECT_EQ(mpiCopy(a, out), 0);
    EXPECT_EQ(mpiAdd(a, a, out), -3);
    EXPECT_EQ(mpiShiftLeft(a, 1, out), -3);
    EXPECT_EQ(mpiMultiply(a, a, out), -3);
    // The subtraction of magnitudes needs the first operand to be at least as large as the second;
    // here it is 2 minus a 24-byte number.
    EXPECT_EQ(mpiSubAbs(b, a, q), -4);

    // Exponent 0 gives 1 even for modulus 1; a zero base gives 0.
    Set(a, "5");
    Set(b, "0");
    Set(q, "1");
    ASSERT_EQ(mpiPowmod(a, b, q, r), 0);
    EXPECT_EQ(Hex(r), "1");
    // Base and exponent are both zero here, and the zero base decides: the result is 0, not 1.
    ASSERT_EQ(mpiPowmod(b, b, a, r), 0);
    EXPECT_EQ(Hex(r), "0");
}

TEST(MpiGcd, SaturatedResultAndAliasing)
{
    Num a, b, u, v, g;
    Set(a, "1000000000000000000000000");
    Set(b, "3000000000000000000000000");
    // The gcd does not fit the return type, so the returned value is clamped while g receives the
    // whole number.
    EXPECT_EQ(mpiGCD(a, b, g), 2147483647);
    EXPECT_EQ(Hex(g), "1000000000000000000000000");
    Set(a, "f");
    Set(b, "6");
    EXPECT_EQ(mpiGCD(a, b, g), 3);
    Set(a, "3");
    Set(b, "7");
    // Both coefficients go to the same number and the first one has to remain: 3 * 5 - 7 * 2 = 1,
    // so u is 5.
    EXPECT_EQ(mpiXGCD(a, b, u, u, g), 1);
    EXPECT_EQ(Hex(u), "5");
    Set(a, "-3");
    // The sign of the input counts in the identity: -3 * 2 + 7 * 1 = 1.
    EXPECT_EQ(mpiXGCD(a, b, u, v, g), 1);
    EXPECT_EQ(Hex(u), "2");
    EXPECT_EQ(Hex(v), "1");
}

// One line of the table: "op args... = results...".
struct Case {
    std::string op;
    std::vector<std::string> args, results;
    int line = 0;
};

std::vector<Case> LoadCases()
{
    std::ifstream in(suite::test::FixturePath("mpi/vectors.txt"));
    std::vector<Case> cases;
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        if (text.empty() || text[0] == '#')
            continue;
        std::istringstream words(text);
        Case c;
        c.line = line;
        words >> c.op;
        std::string w;
        // Words before the "=" are arguments, and those after it are results.
        bool results = false;
        while (words >> w) {
            if (w == "=")
                results = true;
            else
                (results ? c.results : c.args).push_back(w);
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

int ErrorOf(const Case& c)
{
    // A result such as "E3" stands for the return code -3. The capital E is what marks it, so hex
    // values in the table have to be in lower case.
    if (!c.results.empty() && c.results[0][0] == 'E')
        return -std::atoi(c.results[0].c_str() + 1);
    return 0;
}

void RunTable();

TEST(MpiDifferential, MatchesPythonIntegers)
{
    RunTable();
}

// The same table through the portable digit kernels (the processor's
// multiply-accumulate instructions are skipped).
TEST(MpiDifferential, MatchesPythonIntegersWithPortableKernels)
{
    // A fatal failure inside RunTable returns only from RunTable, so the switch is still turned
    // off afterwards.
    cryptolib::mpi::forcePortable(true);
    RunTable();
    cryptolib::mpi::forcePortable(false);
}

// The whole table, and the table's modular exponentiations through the
// constant-time exponentiation, under every kernel this processor has.
void RunSecretPowers();

TEST(MpiDifferential, MatchesPythonIntegersUnderEachKernel)
{
    using cryptolib::mpi::Kernel;
    int ran = 0;
    for (Kernel k : {Kernel::Portable, Kernel::Adx, Kernel::Ifma}) {
        // A kernel that cannot be forced on this processor is skipped; the count at the end makes
        // sure that at least one was tested.
        if (!cryptolib::mpi::forceKernel(k))
            continue;
        SCOPED_TRACE(cryptolib::mpi::kernelName(k));
        ASSERT_EQ(cryptolib::mpi::kernelInUse(), k);
        RunTable();
        RunSecretPowers();
        ++ran;
    }
    cryptolib::mpi::releaseKernel();
    EXPECT_GE(ran, 1);
}

// Numbers made of long runs of one bits put digits of exactly 2^52 - 1 into
// the IFMA kernel's sums, where a carry has to ripple through them: the
// constant-time exponentiation must agree with mpiPowmod there too.
TEST(MpiSecretPower, AgreesOnRunsOfOneBits)
{
    using namespace cryptolib::mpi;
    int ran = 0;
    for (Kernel k : {Kernel::Portable, Kernel::Adx, Kernel::Ifma}) {
        if (!forceKernel(k))
            continue;
        SCOPED_TRACE(kernelName(k));
        for (std::size_t n : {1u, 2u, 3u, 16u, 17u, 32u, 33u, 64u}) {
            for (int variant = 0; variant < 3; ++variant) {
                // m = 2^(64n) - 1, less a bit in the middle for the variants.
                Scratch m(n), b(n), e(n), out(n);
                for (std::size_t i = 0; i < n; ++i)
                    m[i] = ~Digit(0);
                // The flipped bit is 7 or 52, never bit 0, so the modulus stays odd even when it
                // has a single digit.
                if (variant)
                    m[n / 2] ^= Digit(1) << (variant == 1 ? 7 : 52);
                copyN(b.get(), m.get(), n);
                // The lowest digit of m is far above 2, so the subtraction cannot borrow from the
                // next digit.
                b[0] -= 2;  // m - 2
                // The exponent is all ones, or alternating bits in variant 2.
                for (std::size_t i = 0; i < n; ++i)
                    e[i] = variant == 2 ? 0x5555555555555555u : ~Digit(0);
                SecretModulus mod;
                ASSERT_EQ(mod.init(m.get(), n), 0);
                ASSERT_TRUE(mod.pow(out.get(), b.get(), e.get(), n));
                // mpiPowmod works on numbers instead of raw digits, so the operands are stored
                // into these, with one 8-byte digit to spare.
                Num mm(8 * n + 8), bb(8 * n + 8), ee(8 * n + 8), want(8 * n + 8), got(8 * n + 8);
                ASSERT_EQ(store(mm, m.get(), n, false), 0);
                ASSERT_EQ(store(bb, b.get(), n, false), 0);
                ASSERT_EQ(store(ee, e.get(), n, false), 0);
                ASSERT_EQ(mpiPowmod(bb, ee, mm, want), 0);
                ASSERT_EQ(store(got, out.get(), n, false), 0);
                EXPECT_EQ(Hex(got), Hex(want)) << n << " digits, variant " << variant;
                // The public exponentiation of the same numbers.
                ASSERT_TRUE(mod.powPublic(out.get(), b.get(), e.get(), n));
                ASSERT_EQ(store(got, out.get(), n, false), 0);
                EXPECT_EQ(Hex(got), Hex(want)) << n << " digits, variant " << variant;
            }
        }
        ++ran;
    }
    releaseKernel();
    EXPECT_GE(ran, 1);
}

void RunSecretPowers()
{
    using namespace cryptolib::mpi;
    int checked = 0;
    Num b, e, m, q, r, expected;
    for (const Case& c : LoadCases()) {
        // Lines that expect an error have no value to compare, so they are passed over.
        if (c.op != "powmod" || c.results[0][0] == 'E')
            continue;
        Set(b, c.args[0]);
        Set(e, c.args[1]);
        Set(m, c.args[2]);
        Set(expected, c.results[0]);
        // Odd moduli above 1 and a non-zero base below the modulus
        // (Python's non-negative remainder of a negative base).
        if (mpiIsNegative(m) || !(m.n[0] & 1) || mpiLogb2(m) < 2)
            continue;
        // The base is brought into the range 0 to m - 1. The remainder keeps the sign of the base,
        // so a negative one gets m added: -7 modulo 5 leaves -2, which becomes 3.
        ASSERT_EQ(mpiDivide(b, m, q, r), 0);
        if (mpiIsNegative(r))
            ASSERT_EQ(mpiAdd(r, m, r), 0);
        if (mpiIsZero(r))
            continue;
        SCOPED_TRACE("vectors.txt line " + std::to_string(c.line));
        SecretModulus mod;
        const std::size_t n = usedDigits(m);
        ASSERT_EQ(mod.init(m.n, n), 0);
        Scratch base(n), out(n);
        // The remainder can have fewer digits than the modulus. Only its own digits are copied, so
        // the rest of base has to be zero already.
        copyN(base.get(), r.n, usedDigits(r));
        ASSERT_TRUE(mod.pow(out.get(), base.get(), e.n, usedDigits(e)));
        Num got;
        ASSERT_EQ(store(got, out.get(), n, false), 0);
        EXPECT_EQ(Hex(got), Hex(expected));
        ++checked;
    }
    // The filters above skip many lines; this limit keeps the test from passing with hardly
    // anything compared.
    EXPECT_GT(checked, 300);
}

void RunTable()
{
    std::vector<Case> cases = LoadCases();
    // A table that cannot be opened gives an empty list, which would otherwise pass without a
    // single check.
    ASSERT_GT(cases.size(), 5000u);
    std::map<std::string, int> seen;
    Num x[6], r1, r2, r3;
    for (const Case& c : cases) {
        SCOPED_TRACE("vectors.txt line " + std::to_string(c.line) + ": " + c.op);
        ++seen[c.op];
        const int expectedError = ErrorOf(c);
        std::vector<std::string> got;
        int rc = 0;
        // Argument i is loaded into its own slot x[i], so two calls within one argument list may
        // run in either order, and the operands can still be read from x afterwards.
        auto arg = [&](std::size_t i) -> MpiNumber {
            Set(x[i], c.args[i]);
            return x[i];
        };
        if (c.op == "add") {
            rc = mpiAdd(arg(0), arg(1), r1);
            got = {Hex(r1)};
        } else if (c.op == "sub") {
            rc = mpiSubtract(arg(0), arg(1), r1);
            got = {Hex(r1)};
        } else if (c.op == "mul") {
            rc = mpiMultiply(arg(0), arg(1), r1);
            got = {Hex(r1)};
        } else if (c.op == "sqr") {
            // Passing the same number as both factors tests squaring, which two separate slots
            // with equal values would not.
            MpiNumber a = arg(0);
            rc = mpiMultiply(a, a, r1);
            got = {Hex(r1)};
        } else if (c.op == "div") {
            rc = mpiDivide(arg(0), arg(1), r1, r2);
            got = {Hex(r1), Hex(r2)};
            // Either output alone gives the same part.
            if (rc == 0) {
                // The operands in x[0] and x[1] are still intact, because the first division wrote
                // to r1 and r2.
                ASSERT_EQ(mpiDivide(x[0], x[1], nullptr, r3), 0);
                EXPECT_EQ(Hex(r3), got[1]);
            }
        } else if (c.op == "shl" || c.op == "shr") {
            MpiNumber a = arg(0);
            int k = static_cast<int>(SmallOf(c.args[1]));
            rc = c.op == "shl" ? mpiShiftLeft(a, k, r1) : mpiShiftRight(a, k, r1);
            got = {Hex(r1)};
            // In place as well.
            ASSERT_EQ(c.op == "shl" ? mpiShiftLeft(a, k, a) : mpiShiftRight(a, k, a), 0);
            // The shift into r1 has to come first, because the one in place overwrites the
            // operand.
            EXPECT_EQ(Hex(a), got[0]);
        } else if (c.op == "muli") {
            rc = mpiMuli(arg(0), static_cast<std::uint32_t>(SmallOf(c.args[1])), r1);
            got = {Hex(r1)};
        } else if (c.op == "divii") {
            std::uint32_t rem = 0;
            rc = mpiDivii(arg(0), static_cast<std::uint32_t>(SmallOf(c.args[1])), r1, &rem);
            // The small remainder is put into a number so that it can be compared as text like the
            // other results.
            mpiSetUnsigned(r2, rem);
            got = {Hex(r1), Hex(r2)};
        } else if (c.op == "incr" || c.op == "decr") {
            MpiNumber a = arg(0);
            std::int32_t v = static_cast<std::int32_t>(SmallOf(c.args[1]));
            rc = c.op == "incr" ? mpiIncr(a, v, a) : mpiDecr(a, v, a);
            got = {Hex(a)};
        } else if (c.op == "powmod") {
            rc = mpiPowmod(arg(0), arg(1), arg(2), r1);
            got = {Hex(r1)};
        } else if (c.op == "crt") {
            // All six operands are loaded before the call, which then reads them from their slots.
            for (std::size_t i = 0; i < 6; ++i)
                arg(i);
            rc = mpiPowmodCRT(x[0], x[1], x[2], x[3], x[4], x[5], r1);
            got = {Hex(r1)};
        } else if (c.op == "gcd" || c.op == "gcdx") {
            // The gcd functions return the gcd itself, so rc stays 0 and success is judged by g.
            // For gcdx the two coefficients are computed but not compared.
            int g = c.op == "gcd" ? mpiGCD(arg(0), arg(1), r1) : mpiXGCD(arg(0), arg(1), r2, r3, r1);
            ASSERT_GE(g, 0);
            got = {Hex(r1)};
            // The returned value is the gcd, saturated.
            EXPECT_EQ(g, mpiToInt32(r1) == 2147483647 || mpiLogb2(r1) > 31 ? 2147483647 : mpiToInt32(r1));
        } else if (c.op == "xgcd") {
            // These lines hold coprime pairs, so the returned gcd must be 1.
            int g = mpiXGCD(arg(0), arg(1), r1, r2, r3);
            EXPECT_EQ(g, 1);
            got = {Hex(r1), Hex(r2), Hex(r3)};
        } else {
            FAIL() << "unknown operation";
        }
        // After an expected error only the return code counts; the outputs are not compared.
        if (expectedError) {
            EXPECT_EQ(rc, expectedError);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(got, c.results);
        // Stops at the first wrong line, so that one broken routine does not report thousands of
        // failures.
        if (::testing::Test::HasFailure())
            return;
    }
    // An operation missing from the table would go untested unnoticed, so each name must have
    // occurred at least once.
    for (const char* op : {"add", "sub", "mul", "sqr", "div", "shl", "shr", "muli", "divii",
                           "incr", "decr", "powmod", "crt", "gcd", "gcdx", "xgcd"})
        EXPECT_GT(seen[op], 0) << op;
}

} // namespace
