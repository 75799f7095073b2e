// Greatest common divisors (Lehmer's method) and modular inverses.
#pragma once

#include "CryptoLib/mpicore.h"

#include <cstdint>

// g = gcd(|a|, |b|). Returns the gcd as a 32-bit value saturated to
// 2147483647 (so 1 means coprime), or a negative error number.
int mpiGCD(MpiConst a, MpiConst b, MpiNumber g);
// Extended gcd: g = gcd(|a|, |b|) = u a + v b. When the gcd is 1, u is
// a^-1 mod b in 0..b-1. v (null, or the same number as u, to skip it) is the
// other cofactor. Returns the gcd as for mpiGCD.
int mpiXGCD(MpiConst a, MpiConst b, MpiNumber u, MpiNumber v, MpiNumber g);
