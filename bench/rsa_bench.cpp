// RSA speed beside OpenSSL's libcrypto in the same run: private operation
// (CRT, blinded on both sides) and public operation on the same 2048- and
// 4096-bit keys, and 2048-bit key generation (median over several). The
// private and public operations are timed under each Montgomery kernel the
// processor has (AVX-512 IFMA, MULX/ADX, portable); the target applies to the
// one the library takes by default. Each figure is the best of several rounds.
//
//   rsa_bench [key generation runs] [rounds]
#define OPENSSL_SUPPRESS_DEPRECATED
#include "CryptoLib/mpicore.h"
#include "CryptoLib/mpidigits.h"
#include "CryptoLib/rsa.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Operations per second of `op`, run for about `seconds`.
double Rate(const std::function<void()>& op, double seconds)
{
    op();  // warm up
    long count = 0;
    auto start = Clock::now();
    double elapsed = 0;
    do {
        // Eight calls per clock reading keep the timer's cost small for fast operations. The time
        // limit is tested only between batches, so a slow operation still runs eight times, and
        // the rate divides by the time really taken.
        for (int i = 0; i < 8; ++i)
            op();
        count += 8;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return count / elapsed;
}

// Takes a copy, so sorting leaves the caller's list alone. Needs at least one value; an even count
// gives the upper middle one, e.g. index 2 of 4.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Converts through a byte string that BN_bin2bn reads as big-endian. The intermediate buffer is
// freed here; the returned BIGNUM belongs to the caller.
BIGNUM* ToBn(MpiConst n)
{
    std::size_t len = 0;
    std::uint8_t* bytes = mpiToBytes(n, &len);
    BIGNUM* b = BN_bin2bn(bytes, static_cast<int>(len), nullptr);
    std::free(bytes);
    return b;
}

// The RSA_set0 calls take ownership of the BIGNUMs, so RSA_free on the result releases them too.
// They are copies, independent of the lifetime of `k`.
RSA* ToOpenssl(const RsaKey& k)
{
    RSA* rsa = RSA_new();
    RSA_set0_key(rsa, ToBn(k.n), ToBn(k.e), ToBn(k.d));
    RSA_set0_factors(rsa, ToBn(k.p), ToBn(k.q));
    RSA_set0_crt_params(rsa, ToBn(k.dP), ToBn(k.dQ), ToBn(k.qInv));
    return rsa;
}

// Cleared by a missed target, differing results or a failed key generation, and never set again;
// main turns it into the exit status.
bool ok = true;

int g_rounds = 3;

// The best of g_rounds timings of about `seconds` each.
double BestRate(const std::function<void()>& op, double seconds)
{
    double best = 0;
    for (int i = 0; i < g_rounds; ++i)
        best = std::max(best, Rate(op, seconds));
    return best;
}

// Rates are per second, so higher is better: 1900 against 2000 gives 0.95 and meets a target of
// 0.9. A target of 0 prints the ratio without judging it.
void Line(const char* what, double ours, double theirs, double target)
{
    double ratio = ours / theirs;
    bool met = target == 0 || ratio >= target;
    ok = ok && met;
    char goal[32] = "";
    if (target > 0)
        std::snprintf(goal, sizeof goal, "(target >= %.2f) %s", target, met ? "met" : "NOT MET");
    std::printf("%-46s ours %10.1f/s  OpenSSL %10.1f/s  ratio %.2f %s\n", what, ours, theirs, ratio,
                goal);
}

void Operations(int bits)
{
    using cryptolib::mpi::Kernel;
    RsaKey key{};
    if (rsaGenerateKey(&key, bits, 65537, 1) != 0) {
        std::printf("key generation failed\n");
        std::exit(1);
    }
    RSA* rsa = ToOpenssl(key);
    const int size = key.size;
    std::vector<std::uint8_t> block(size), out(size), in(size);
    for (int i = 0; i < size; ++i)
        in[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // Without padding the input must be a number below the modulus. The modulus fills all `size`
    // bytes, so a zero leading byte guarantees that.
    in[0] = 0;
    double sslPriv = BestRate([&] { RSA_private_encrypt(size, in.data(), out.data(), rsa, RSA_NO_PADDING); }, 1.0);
    double sslPub = BestRate([&] { RSA_public_encrypt(size, in.data(), out.data(), rsa, RSA_NO_PADDING); }, 0.5);
    // Read before the loop forces any kernel, so that it names the library's own choice.
    const Kernel best = cryptolib::mpi::kernelInUse();
    for (Kernel k : {Kernel::Ifma, Kernel::Adx, Kernel::Portable}) {
        if (!cryptolib::mpi::forceKernel(k))
            continue;
        double ourPriv = BestRate([&] {
            // The call works in place, so the input is restored each time; otherwise each call
            // would process the previous result. The copy is part of the timed work.
            block = in;
            rsaPrivateCrypt(block.data(), size, &key);
        }, 1.0);
        double ourPub = BestRate([&] {
            block = in;
            rsaPublicCrypt(block.data(), size, &key);
        }, 0.5);
        // Both sides must agree on the result.
        block = in;
        rsaPrivateCrypt(block.data(), size, &key);
        RSA_private_encrypt(size, in.data(), out.data(), rsa, RSA_NO_PADDING);
        if (block != out) {
            std::printf("RSA-%d private results differ (%s)\n", bits, cryptolib::mpi::kernelName(k));
            ok = false;
        }
        // Only the default kernel can fail the run on speed; the others are shown for information.
        const double target = k == best ? 0.9 : 0;
        char label[96];
        std::snprintf(label, sizeof label, "RSA-%d private (CRT) [%s]", bits, cryptolib::mpi::kernelName(k));
        Line(label, ourPriv, sslPriv, target);
        std::snprintf(label, sizeof label, "RSA-%d public [%s]", bits, cryptolib::mpi::kernelName(k));
        Line(label, ourPub, sslPub, target);
    }
    // Ends the forcing, so the next key size and the key generation timing run with the default
    // kernel again.
    cryptolib::mpi::releaseKernel();
    RSA_free(rsa);
    rsaKeyFree(&key);
}

// The search for primes takes a random number of attempts, so single times scatter widely and the
// median is compared instead of the best.
void KeyGeneration(int runs)
{
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
        RsaKey key{};
        auto t0 = Clock::now();
        int rc = rsaGenerateKey(&key, 2048, 65537, 1);
        ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        rsaKeyFree(&key);
        if (rc != 0)
            ok = false;
        RSA* rsa = RSA_new();
        BIGNUM* e = BN_new();
        BN_set_word(e, 65537);
        // The clock restarts after the exponent and the RSA object are made, leaving only the
        // generation itself timed.
        t0 = Clock::now();
        RSA_generate_key_ex(rsa, 2048, e, nullptr);
        theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        BN_free(e);
        RSA_free(rsa);
    }
    double o = Median(ours), t = Median(theirs);
    // These are times, not rates, so lower is better: 150 ms against 60 ms is a ratio of 2.5 and
    // passes.
    bool met = o <= 3 * t;
    ok = ok && met;
    std::printf("%-46s ours %8.1f ms  OpenSSL %8.1f ms  ratio %.2f (target <= 3.00) %s  [median of %d]\n",
                "RSA-2048 key generation", o * 1e3, t * 1e3, o / t, met ? "met" : "NOT MET", runs);
}

} // namespace

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 11;
    if (argc > 2)
        g_rounds = std::max(1, std::atoi(argv[2]));
    std::printf("rounds: best of %d; kernels available:", g_rounds);
    for (auto k : {cryptolib::mpi::Kernel::Ifma, cryptolib::mpi::Kernel::Adx, cryptolib::mpi::Kernel::Portable})
        if (cryptolib::mpi::kernelAvailable(k))
            std::printf(" %s", cryptolib::mpi::kernelName(k));
    std::printf("\n");
    Operations(2048);
    Operations(4096);
    KeyGeneration(runs);
    return ok ? 0 : 1;
}
