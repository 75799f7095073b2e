// Multi-precision multiplication, division and modular exponentiation
// (Montgomery arithmetic for odd moduli, Chinese remaindering for RSA).
#pragma once

#include "CryptoLib/mpicore.h"

#include <cstdint>

// out = a x w (w = 0 gives 0, w = 1 a copy), and the signed variant.
int mpiMuli(MpiConst a, std::uint32_t w, MpiNumber out);
int mpiMuliSigned(MpiConst a, std::int32_t w, MpiNumber out);
// quotient = a / w (sign of a), *remainder (may be null) = |a| mod w;
// -2 for w = 0.
int mpiDivii(MpiConst a, std::uint32_t w, MpiNumber quotient, std::uint32_t* remainder);
// out = a x b; out must differ from a and b (-7) and have room for
// len(a) + len(b) digits.
int mpiMultiply(MpiConst a, MpiConst b, MpiNumber out);
// Truncating division: quotient = a / b (sign = product of signs), remainder
// = a - quotient x b (sign of a). Either output may be null, not both (-7);
// a, b and the outputs must all differ (-7); b = 0 gives -2.
int mpiDivide(MpiConst a, MpiConst b, MpiNumber quotient, MpiNumber remainder);
// out = base^exponent mod |modulus|, in 0..|modulus|-1; out must differ from
// the modulus (-7); a negative exponent gives -10; a zero base gives 0 (also
// with a zero exponent), otherwise a zero exponent gives 1.
int mpiPowmod(MpiConst base, MpiConst exponent, MpiConst modulus, MpiNumber out);
// Chinese-remainder exponentiation for RSA: m1 = x^dP mod p, m2 = x^dQ mod q,
// h = (m1 - m2) qInv mod p, out = m2 + h q.
int mpiPowmodCRT(MpiConst x, MpiConst dP, MpiConst dQ, MpiConst p, MpiConst q,
                 MpiConst qInv, MpiNumber out);
