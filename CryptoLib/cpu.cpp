// Processor feature detection for the crypto modules.
#include "CryptoLib/cpu.h"

#include <atomic>

namespace cryptolib {
namespace {

// Answers whether the hardware AES and SHA paths may be taken. The processor is probed once per
// feature, on the first query, and the result stays in a function-local static. The forcing flag
// is read on each query, so a change works in both directions without a new probe. Relaxed order
// is enough for the flag because no other data is published through it.
std::atomic<bool> g_forcePortable{false};

bool detectAes()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}

bool detectSha()
{
#if defined(__x86_64__) || defined(__i386__)
    // GCC's __builtin_cpu_supports has no "sha" name; read CPUID leaf 7 (EBX bit 29).
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0), "c"(0));
    // Leaf 0 reports the highest leaf in EAX, so leaf 7 is read after this test.
    if (eax < 7)
        return false;
    __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(7), "c"(0));
    __builtin_cpu_init();
    return ((ebx >> 29) & 1) != 0 && __builtin_cpu_supports("sse4.1") &&
           __builtin_cpu_supports("ssse3");
#else
    return false;
#endif
}

} // namespace

bool cpuHasAes()
{
    static const bool present = detectAes();
    return present && !g_forcePortable.load(std::memory_order_relaxed);
}

bool cpuHasSha()
{
    static const bool present = detectSha();
    return present && !g_forcePortable.load(std::memory_order_relaxed);
}

void cpuForcePortable(bool portable)
{
    g_forcePortable.store(portable, std::memory_order_relaxed);
}

} // namespace cryptolib
