// Processor features the crypto modules use when present (AES and SHA
// instructions), with a switch that forces the portable code so that tests and
// the benchmark can run both paths on the same machine.
#pragma once

namespace cryptolib {

bool cpuHasAes();  // AES-NI and SSE4.1, and not disabled
bool cpuHasSha();  // SHA extensions and SSE4.1, and not disabled

// true: every module takes its portable code from now on; false: back to what
// the processor offers. Not meant to be flipped while other threads hash or
// encrypt.
void cpuForcePortable(bool portable);

} // namespace cryptolib
