// Shows that the RSA private operation is constant-time: run under valgrind's
// memcheck with the private exponents, the primes and the coefficient marked
// undefined, any branch or memory index that depends on them is reported as a
// use of an undefined value (and valgrind then exits with an error).
//
//   rsa_constant_time_probe KERNEL [BITS]     KERNEL: portable, adx or ifma
//
// Exit 0: the private operations gave the right result without a report;
// 77: skipped (not under valgrind, or the processor or valgrind lacks the
// kernel); 1: a wrong result.
#include "CryptoLib/mpicore.h"
#include "CryptoLib/mpidigits.h"
#include "CryptoLib/rsa.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define PROBE_HAS_VALGRIND 1
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void markSecret(MpiNumber n)
{
#ifdef PROBE_HAS_VALGRIND
    if (n)
        VALGRIND_MAKE_MEM_UNDEFINED(n, mpiCapacity(n));
#endif
}

void markPublic(void* data, std::size_t length)
{
#ifdef PROBE_HAS_VALGRIND
    VALGRIND_MAKE_MEM_DEFINED(data, length);
#endif
}

bool underValgrind()
{
#ifdef PROBE_HAS_VALGRIND
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

} // namespace

int main(int argc, char** argv)
{
    using cryptolib::mpi::Kernel;
    const std::string name = argc > 1 ? argv[1] : "portable";
    const int bits = argc > 2 ? std::atoi(argv[2]) : 2048;
    if (!underValgrind()) {
        std::printf("not running under valgrind (or built without its header): skipped\n");
        return 77;
    }
    const Kernel kernel = name == "ifma" ? Kernel::Ifma : name == "adx" ? Kernel::Adx : Kernel::Portable;
    if (!cryptolib::mpi::forceKernel(kernel)) {
        std::printf("kernel %s not available here: skipped\n", cryptolib::mpi::kernelName(kernel));
        return 77;
    }
    RsaKey key{};
    if (rsaGenerateKey(&key, bits, 65537, 1) != 0) {
        std::printf("key generation failed\n");
        return 1;
    }
    const int size = key.size;
    std::vector<std::uint8_t> message(size), cipher(size), plain(size);
    for (int i = 0; i < size; ++i)
        message[i] = static_cast<std::uint8_t>(i * 29 + 11);
    message[0] = 0;
    cipher = message;
    if (rsaPublicCrypt(cipher.data(), size, &key) < 0) {
        std::printf("public operation failed\n");
        return 1;
    }
    // From here on the private numbers are secret for memcheck.
    for (MpiNumber n : {key.d, key.p, key.q, key.dP, key.dQ, key.qInv})
        markSecret(n);
    int failures = 0;
    // The first operation builds the key's prepared numbers and blinding pair,
    // the next ones take them.
    for (int round = 0; round < 3; ++round) {
        plain = cipher;
        const int rc = rsaPrivateCrypt(plain.data(), size, &key);
        markPublic(plain.data(), plain.size());
        int result = rc;
        markPublic(&result, sizeof result);
        if (result != size - 1 || plain != message) {
            std::printf("round %d: private operation gave %d and %s\n", round, result,
                        plain == message ? "the message" : "a wrong result");
            ++failures;
        }
    }
    for (MpiNumber n : {key.d, key.p, key.q, key.dP, key.dQ, key.qInv})
        if (n)
            markPublic(n, mpiCapacity(n));
    rsaKeyFree(&key);
    cryptolib::mpi::releaseKernel();
    std::printf("%s: %s\n", cryptolib::mpi::kernelName(kernel), failures ? "FAILED" : "3 private operations");
    return failures ? 1 : 0;
}
