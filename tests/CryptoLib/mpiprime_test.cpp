// Prime tests and prime generation: known primes, Carmichael numbers and
// strong pseudoprimes, the small-prime table, and generated primes.
#include "CryptoLib/mpiarith.h"
#include "CryptoLib/mpicore.h"
#include "CryptoLib/mpigcd.h"
#include "CryptoLib/mpiprime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Num {
    explicit Num(std::size_t bytes = 600) : n(mpiNew(bytes)) {}
    ~Num() { mpiFree(n); }
    Num(const Num&) = delete;
    Num& operator=(const Num&) = delete;
    operator MpiNumber() const { return n; }
    MpiNumber n;
};

void SetText(MpiNumber n, const std::string& decimal)
{
    ASSERT_EQ(mpiInputText(n, decimal.c_str()), static_cast<int>(decimal.size()));
}

// 2^k - 1 as a number.
void Mersenne(MpiNumber n, int k)
{
    Num one(8);
    mpiSetUnsigned(one, 1);
    ASSERT_EQ(mpiShiftLeft(one, k, n), 0);
    ASSERT_EQ(mpiDecr(n, 1, n), 0);
}

TEST(MpiPrime, SmallTableAndPartEdgeCases)
{
    const std::uint32_t* table = mpiSmallPrimes(4000);
    EXPECT_EQ(table[0], 2u);
    EXPECT_EQ(table[1], 3u);
    EXPECT_EQ(table[4], 11u);
    std::size_t count = 0;
    while (table[count])
        ++count;
    // The first builder decides the size: either 168 primes below 1000 or
    // 551 up to 4001 when this test ran first.
    EXPECT_TRUE(count == 168 || count == 551) << count;
    EXPECT_EQ(mpiSmallPrimes(100000), table);

    Num n;
    struct Case {
        const char* value;
        int expected;
    } cases[] = {
        {"2", 1}, {"3", 1}, {"997", 1}, {"1", 0}, {"1001", 0}, {"0", 0}, {"4", 0},
        {"-7", 0}, {"7919", 1}, {"994009", 0},  // 997^2
        // Strong pseudoprime to the bases 2, 3, 5, 7 and 11 with all factors
        // above the trial-division table: accepted by this test.
        {"2152302898747", 1},
        // Strong pseudoprime to 2, 3, 5 and 7, caught by 11.
        {"3215031751", 0},
        {"18446744073709551557", 1},   // largest prime below 2^64
        {"18446744073709551629", 1},   // smallest prime above 2^64
        {"340282366920938463463374607431768211297", 1},  // 2^128 - 159
    };
    for (const Case& c : cases) {
        SetText(n, c.value);
        EXPECT_EQ(mpiPrimeXTest(n), c.expected) << c.value;
    }
}

TEST(MpiPrime, CarmichaelNumbersAreComposite)
{
    // Carmichael numbers fool the Fermat test for every coprime base.
    const char* carmichael[] = {
        "561", "1105", "1729", "2465", "2821", "6601", "8911", "41041", "825265",
        "321197185", "5394826801", "232250619601", "9746347772161",
        "62697060329970930168241",  // (6k+1)(12k+1)(18k+1), k = 3643740
        // The same form with three primes far above the trial-division table
        // (95, 157 and 221 bits).
        "25131166712197583927615448841",
        "177258490509725120358927021866614836314445651601",
        "1860054020493464771069823773780934225404686503067346698475785851889",
    };
    Num n;
    for (const char* c : carmichael) {
        SetText(n, c);
        EXPECT_EQ(mpiPrimeTest(n), 0) << c;
        EXPECT_EQ(mpiPrimeXTest(n), 0) << c;
    }
}

TEST(MpiPrime, MersennePrimesAndComposites)
{
    Num n;
    for (int k : {61, 89, 107, 127, 521, 607, 1279, 2203}) {
        Mersenne(n, k);
        EXPECT_EQ(mpiPrimeTest(n), 1) << k;
        EXPECT_EQ(mpiPrimeXTest(n), 1) << k;
    }
    for (int k : {67, 101, 257, 1024, 2201}) {
        Mersenne(n, k);
        EXPECT_EQ(mpiPrimeXTest(n), 0) << k;
    }
    // A product of two large primes.
    Num a, b;
    Mersenne(a, 521);
    Mersenne(b, 607);
    ASSERT_EQ(mpiMultiply(a, b, n), 0);
    EXPECT_EQ(mpiPrimeTest(n), 0);
}

TEST(MpiPrime, GeneratedPrimesHaveTheirBitsAndPartnerCondition)
{
    std::vector<std::uint8_t> seed(64);
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<std::uint8_t>(0x35 * i + 17);
    const std::vector<std::uint8_t> before = seed;
    Num p, q, pm1, qm1, g;
    ASSERT_EQ(mpiGenPrimes(p, nullptr, seed.data(), 512), 512);
    EXPECT_EQ(seed, before);  // the seed is left as it was
    EXPECT_EQ(mpiPrimeXTest(p), 1);
    // The same seed gives the same prime.
    ASSERT_EQ(mpiGenPrimes(q, nullptr, seed.data(), 512), 512);
    EXPECT_EQ(mpiCompare(p, q), 0);

    seed[5] ^= 0x40;
    ASSERT_EQ(mpiGenPrimes(q, p, seed.data(), 509), 509);
    EXPECT_EQ(mpiPrimeXTest(q), 1);
    ASSERT_EQ(mpiDecr(p, 1, pm1), 0);
    ASSERT_EQ(mpiDecr(q, 1, qm1), 0);
    EXPECT_EQ(mpiGCD(pm1, qm1, g), 2);

    EXPECT_EQ(mpiGenPrimes(q, nullptr, seed.data(), 16), -7);
    Num tiny(8);
    EXPECT_EQ(mpiGenPrimes(tiny, nullptr, seed.data(), 512), -3);
}

} // namespace
