// Multi-precision signed integers: the number type, allocation, conversions
// to and from bytes, text and machine integers, addition, subtraction and
// shifts.
//
// An MpiNumber points at the digits of a heap block; the 8 bytes in front of
// them hold the capacity (room for digits in bytes) and the used length
// (bits 30-0: bytes in use, a multiple of 4; bit 31: the sign, 1 = negative).
// Digits are little-endian 64-bit words. Zero has used = 0.
//
// Every operation returns 0 (or a count) on success and a negative error
// number on failure, and reports the failure to mpiError. Unless said
// otherwise an output may be the same number as an input. Capacity is never
// grown: an output too small for the result gives -kMpiErrOverflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

using MpiDigit = std::uint64_t;
using MpiNumber = MpiDigit*;
using MpiConst = const MpiDigit*;

// Error numbers (operations return them negated).
enum : int {
    kMpiErrDivideByZero = 2,   // "Division by zero attempted"
    kMpiErrOverflow = 3,       // "Overflow"
    kMpiErrNegative = 4,       // "Internal result is negative"
    kMpiErrInputFormat = 5,    // "Input format error"
    kMpiErrNegativeShift = 6,  // "Shift negative number of bits"
    kMpiErrIllegalUse = 7,     // "Illegal parameter usuage"
    kMpiErrNoSpace = 8,        // "Out of space"
    kMpiErrEvenRoot = 9,       // "Even root of a negative number"
    kMpiErrNegativePower = 10, // "Raising integer to negative power"
    kMpiErrIllegalRoot = 11,   // "Attempt to take illegal root"
};

// Operation ids, as passed to the error hook.
enum : int {
    kMpiOpNoName = 0, kMpiOpAdd = 1, kMpiOpDecr = 2, kMpiOpDivide = 3, kMpiOpDivii = 4,
    kMpiOpExpb2 = 5, kMpiOpGcd = 6, kMpiOpGenPrimes = 7, kMpiOpIncr = 8, kMpiOpInput = 9,
    kMpiOpLogb2 = 10, kMpiOpModMont = 11, kMpiOpMuli = 12, kMpiOpMultiply = 13,
    kMpiOpOutput = 14, kMpiOpPower = 15, kMpiOpPowmod = 16, kMpiOpPowmodCrt = 17,
    kMpiOpPrimePair = 18, kMpiOpPrimeTest = 19, kMpiOpPrimeXTest = 20, kMpiOpRoot = 21,
    kMpiOpShiftLeft = 22, kMpiOpShiftRight = 23, kMpiOpStrongPrime = 24,
    kMpiOpSubtract = 25, kMpiOpXgcd = 26, kMpiOpPadd = 27, kMpiOpPsub = 28,
    kMpiOpShift = 29, kMpiOpFree = 30, kMpiOpNew = 31,
};

// The error hook: called with the operation id and the (positive) error
// number on every failure. It does nothing.
void mpiError(int operation, int error);
// The text of an error number ("Overflow", ...); "" for an unknown number.
const char* mpiErrorText(int error);
// The name of an operation id ("Add", ...); "" for an unknown id.
const char* mpiOperationName(int operation);

// --- allocation -----------------------------------------------------------
// A zero number with room for at least `bytes` bytes (raised to a multiple of
// 8, plus 8). Null when memory is exhausted.
MpiNumber mpiNew(std::size_t bytes);
MpiNumber mpiNewLike(MpiConst a);    // same capacity as a, value 0
MpiNumber mpiNewDouble(MpiConst a);  // twice a's capacity, value 0
MpiNumber mpiNewCopy(MpiConst a);    // same capacity and value as a
// Overwrites and releases a number; null is allowed.
void mpiFree(MpiNumber n);
// An owned number, overwritten and freed when it goes; null when mpiNew failed.
struct MpiDeleter {
    void operator()(MpiDigit* n) const { mpiFree(n); }
};
using MpiOwned = std::unique_ptr<MpiDigit, MpiDeleter>;
inline MpiOwned mpiNewOwned(std::size_t bytes) { return MpiOwned(mpiNew(bytes)); }

std::uint32_t mpiCapacity(MpiConst n);   // room for digits in bytes
std::uint32_t mpiUsedBytes(MpiConst n);  // bytes in use (without the sign bit)
bool mpiIsNegative(MpiConst n);
bool mpiIsZero(MpiConst n);

// --- conversions ----------------------------------------------------------
// Reads big-endian bytes (leading zero bytes skipped) as a non-negative
// number. Returns the count of significant bytes; -3 when they do not fit,
// -8 for a null number.
int mpiInput(MpiNumber n, const std::uint8_t* bytes, std::size_t length);
// Writes |n| big-endian, right-aligned into `length` bytes with zero bytes in
// front. Returns the count of significant bytes; -3 when the buffer is
// shorter than that.
int mpiOutput(std::uint8_t* buffer, std::size_t length, MpiConst n);
// Reads decimal text with an optional leading '-'; returns the count of
// characters consumed (-5 when there is no digit, -3 when it does not fit).
int mpiInputText(MpiNumber n, const char* text);
// Bit length of |n| (0 for zero), and its count of significant bytes.
int mpiLogb2(MpiConst n);
int mpiByteLength(MpiConst n);

int mpiSetUnsigned(MpiNumber n, std::uint32_t value);
int mpiSetSigned(MpiNumber n, std::int32_t value);
// n as a signed 32-bit value, saturated to 2147483647 or -2147483647.
std::int32_t mpiToInt32(MpiConst n);
int mpiCopy(MpiConst a, MpiNumber out);
int mpiNegate(MpiConst a, MpiNumber out);  // out = -a
// |n| as freshly allocated minimal big-endian bytes (one zero byte for zero);
// *length gets the count. Release with std::free. Null when out of memory.
std::uint8_t* mpiToBytes(MpiConst n, std::size_t* length);

// Signed comparison: -1, 0 or 1.
int mpiCompare(MpiConst a, MpiConst b);

// --- addition, subtraction, shifts ------------------------------------------
int mpiAdd(MpiConst a, MpiConst b, MpiNumber out);       // out = a + b
int mpiSubtract(MpiConst a, MpiConst b, MpiNumber out);  // out = a - b
int mpiAddAbs(MpiConst a, MpiConst b, MpiNumber out);    // out = |a| + |b|
int mpiSubAbs(MpiConst a, MpiConst b, MpiNumber out);    // out = |a| - |b|, -4 when negative
int mpiIncr(MpiConst a, std::int32_t v, MpiNumber out);  // out = a + v
int mpiDecr(MpiConst a, std::int32_t v, MpiNumber out);  // out = a - v
// Shifts |a| by `bits` (negative: -6); the sign stays.
int mpiShiftLeft(MpiConst a, int bits, MpiNumber out);
int mpiShiftRight(MpiConst a, int bits, MpiNumber out);
