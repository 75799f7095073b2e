// Prime tests and prime generation over multi-precision numbers.
#pragma once

#include "CryptoLib/mpicore.h"

#include <cstddef>
#include <cstdint>

// The process-wide table of small primes 2, 3, 5, 7, ..., ended by 0. The
// first call builds it by sieving up to max(1000, limit); later calls return
// the same table whatever their limit.
const std::uint32_t* mpiSmallPrimes(std::uint32_t limit);

// Miller-Rabin with the bases 2, 3, 5, 7 and 11: 1 probable prime,
// 0 composite, < 0 error.
int mpiPrimeTest(MpiConst n);
// Trial division by the small primes first, then Miller-Rabin: 1 prime,
// 0 not prime (n <= 1 included), < 0 error.
int mpiPrimeXTest(MpiConst n);
// Finds a prime of `bits` bits (at least 40) from `seed` ((bits + 7) / 8
// bytes; the top bit is set) by stepping its low 32-bit word through the
// 40014-multiplier generator. With `partner` (a prime), gcd(out - 1,
// partner - 1) = 2 is also required. Returns the bit length of the prime,
// or < 0.
int mpiGenPrimes(MpiNumber out, MpiConst partner, const std::uint8_t* seed, int bits);
