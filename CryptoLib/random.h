// Random bytes for keys, padding, salts, challenges and nonces, and two small
// deterministic generators.
//
// The main generator is ANSI X9.17 with RC2 as its block cipher, keyed from
// SHA-1 digests of the time, the process identity, the environment and the
// operating system's generator; fresh bytes of the operating system's
// generator are mixed into every call (read from it in runs of 256 bytes, so
// most calls make no system call). It is safe to call from several threads,
// and a child process made by fork reseeds before its first output and never
// uses its parent's unread bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills `buffer` with `length` random bytes, seeding first when needed.
// 0 on success; -1 when the operating system's generator failed (the buffer
// is filled all the same, from the generator's own state).
int randomBytes(void* buffer, std::size_t length);

// Mixes `length` caller bytes into the generator's state, seeding first when
// needed. 0 on success, -1 as for randomBytes.
int randomAddSeed(const void* data, std::size_t length);

// Park-Miller style step: state = state x 40014 mod 2147483563 (a zero state
// counts as 1); stores and returns the new state.
std::uint32_t randomLcgNext(std::uint32_t* state);

// Knuth's subtractive generator (not for secrets). randomSubtractiveNext seeds
// from the time on first use; randomSubtractiveSeed seeds with `seed` (0: the
// seconds since 1970 mod 1000003, plus 1) and returns the first value.
std::uint32_t randomSubtractiveNext();
std::uint32_t randomSubtractiveSeed(std::uint32_t seed);

// The time stamp the generator reads: {32-bit seconds since 1970, 32-bit
// milliseconds 0..999}, little-endian.
void randomTimeStamp(std::uint8_t* stamp);

// Replaceable inputs of the main generator, for tests that need a fixed output.
// A null member keeps the real source.
struct RandomSources {
    void (*timeStamp)(std::uint8_t* stamp);                 // 8 bytes
    std::uint32_t (*processId)();
    std::uint32_t (*ticks)();
    bool (*systemRandom)(void* buffer, std::size_t length);
    // Environment strings: sets *count and returns the array (valid until the next call).
    const char* const* (*environment)(std::size_t* count);
};

// Installs `sources` (null: the real ones) and drops the current state, so the
// next call seeds again.
void randomSetSources(const RandomSources* sources);
