// RSA speed beside OpenSSL's libcrypto in the same run: private operation
// (CRT, blinded on both sides) and public operation on the same 2048- and
// 4096-bit keys, and 2048-bit key generation (median over several).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "CryptoLib/mpicore.h"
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
        for (int i = 0; i < 8; ++i)
            op();
        count += 8;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return count / elapsed;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

BIGNUM* ToBn(MpiConst n)
{
    std::size_t len = 0;
    std::uint8_t* bytes = mpiToBytes(n, &len);
    BIGNUM* b = BN_bin2bn(bytes, static_cast<int>(len), nullptr);
    std::free(bytes);
    return b;
}

RSA* ToOpenssl(const RsaKey& k)
{
    RSA* rsa = RSA_new();
    RSA_set0_key(rsa, ToBn(k.n), ToBn(k.e), ToBn(k.d));
    RSA_set0_factors(rsa, ToBn(k.p), ToBn(k.q));
    RSA_set0_crt_params(rsa, ToBn(k.dP), ToBn(k.dQ), ToBn(k.qInv));
    return rsa;
}

bool ok = true;

void Line(const char* what, double ours, double theirs, double target)
{
    double ratio = ours / theirs;
    bool met = ratio >= target;
    ok = ok && met;
    std::printf("%-28s ours %10.1f/s  OpenSSL %10.1f/s  ratio %.2f (target >= %.2f) %s\n", what, ours,
                theirs, ratio, target, met ? "met" : "NOT MET");
}

void Operations(int bits)
{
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
    in[0] = 0;
    double ourPriv = Rate([&] {
        block = in;
        rsaPrivateCrypt(block.data(), size, &key);
    }, 2.0);
    double sslPriv = Rate([&] { RSA_private_encrypt(size, in.data(), out.data(), rsa, RSA_NO_PADDING); }, 2.0);
    double ourPub = Rate([&] {
        block = in;
        rsaPublicCrypt(block.data(), size, &key);
    }, 1.0);
    double sslPub = Rate([&] { RSA_public_encrypt(size, in.data(), out.data(), rsa, RSA_NO_PADDING); }, 1.0);
    // Both sides must agree on the result.
    block = in;
    rsaPrivateCrypt(block.data(), size, &key);
    RSA_private_encrypt(size, in.data(), out.data(), rsa, RSA_NO_PADDING);
    if (block != out) {
        std::printf("RSA-%d private results differ\n", bits);
        ok = false;
    }
    char label[64];
    std::snprintf(label, sizeof label, "RSA-%d private (CRT)", bits);
    Line(label, ourPriv, sslPriv, 0.5);
    std::snprintf(label, sizeof label, "RSA-%d public", bits);
    Line(label, ourPub, sslPub, 0.5);
    RSA_free(rsa);
    rsaKeyFree(&key);
}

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
        t0 = Clock::now();
        RSA_generate_key_ex(rsa, 2048, e, nullptr);
        theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        BN_free(e);
        RSA_free(rsa);
    }
    double o = Median(ours), t = Median(theirs);
    bool met = o <= 3 * t;
    ok = ok && met;
    std::printf("%-28s ours %8.1f ms  OpenSSL %8.1f ms  ratio %.2f (target <= 3.00) %s  [median of %d]\n",
                "RSA-2048 key generation", o * 1e3, t * 1e3, o / t, met ? "met" : "NOT MET", runs);
}

} // namespace

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 11;
    Operations(2048);
    Operations(4096);
    KeyGeneration(runs);
    return ok ? 0 : 1;
}
