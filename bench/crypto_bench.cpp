// Throughput of the crypto library's digests and ciphers beside OpenSSL's
// libcrypto, on 1 MiB buffers in the same run, printed as ratios.
//
//   crypto_bench [rounds]
//
// Each figure is the best of `rounds` (default 7) alternating timings of
// ours and OpenSSL's, which keeps a busy machine from favouring either side.
// AES is timed over whole buffers (CBC both ways, ECB both ways), as the
// PKCS#11 engine calls it.
#include "CryptoLib/aes.h"
#include "CryptoLib/cpu.h"
#include "CryptoLib/des.h"
#include "CryptoLib/md2.h"
#include "CryptoLib/md5.h"
#include "CryptoLib/rc2.h"
#include "CryptoLib/rc4.h"
#include "CryptoLib/sha.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The size is a multiple of both 8 and 16, so the block ciphers cover the whole buffer with no
// tail: 65536 AES blocks or 131072 DES blocks. A size that breaks this would send cbcEncrypt past
// the end of the vectors.
constexpr std::size_t kBufferSize = 1 << 20;

std::vector<std::uint8_t> g_input(kBufferSize);
// Each cipher row overwrites both vectors, so they have to be compared before the next row is
// timed.
std::vector<std::uint8_t> g_ours(kBufferSize), g_theirs(kBufferSize);
// The ciphers take a prefix of these: 8 key bytes for DES, 16 for AES-128, RC2 and RC4, 24 for
// three-key DES. The 8-byte block ciphers use the first half of the IV.
std::uint8_t g_key[32], g_iv[16];

// Seconds for one run of `fn` over the buffer, the best of several runs
// inside a short window.
double timeOnce(const std::function<void()>& fn)
{
    using clock = std::chrono::steady_clock;
    double best = 1e9;
    const auto until = clock::now() + std::chrono::milliseconds(150);
    // Testing the clock after the run guarantees one timing even when a single run outlasts the
    // 150 ms window.
    do {
        const auto t0 = clock::now();
        fn();
        const double s = std::chrono::duration<double>(clock::now() - t0).count();
        best = std::min(best, s);
    } while (clock::now() < until);
    return best;
}

// Both are seconds per buffer, so smaller is faster, and the starting values lose to the first
// real timing.
struct Result {
    double ours = 1e9, theirs = 1e9;
};

// Each round gives either side one window of about 150 ms, so 7 rounds take about 2.1 s a row.
// Afterwards the output buffers still hold the last run's results, which the callers compare.
Result compare(int rounds, const std::function<void()>& ours, const std::function<void()>& theirs)
{
    Result r;
    for (int i = 0; i < rounds; ++i) {
        r.ours = std::min(r.ours, timeOnce(ours));
        r.theirs = std::min(r.theirs, timeOnce(theirs));
    }
    return r;
}

// Decimal megabytes: 1048576 bytes in 0.001 s give about 1049 MB/s.
double mbps(double seconds) { return double(kBufferSize) / seconds / 1e6; }

// --- OpenSSL side ---

void evpDigest(const EVP_MD* md, std::uint8_t* out)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, g_input.data(), g_input.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
}

// Context set-up and key schedule are part of each timed call. The cipher's own default key length
// decides how much of g_key is read, and ECB and RC4 make no use of the IV.
void evpEncrypt(EVP_CIPHER* cipher)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex2(ctx, cipher, g_key, g_iv, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, g_theirs.data(), &len, g_input.data(), int(g_input.size()));
    EVP_CIPHER_CTX_free(ctx);
}

// Decrypts the input buffer (any bytes decrypt) into g_theirs.
void evpDecrypt(EVP_CIPHER* cipher)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex2(ctx, cipher, g_key, g_iv, nullptr);
    // With padding on, the update would hold back the last block for a final call, and the end of
    // g_theirs would keep old bytes. With it off, whole blocks all come out of the update.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, g_theirs.data(), &len, g_input.data(), int(g_input.size()));
    EVP_CIPHER_CTX_free(ctx);
}

// --- our side: CBC over the block functions, as the PKCS#11 engines run it ---

typedef std::uint8_t Vec16 __attribute__((vector_size(16)));

// The chaining value is xored in whole blocks (one vector register for
// AES), so the block function's wide load finds the xor's result in one
// store rather than in sixteen byte stores.
template <std::size_t Block, typename F>
void cbcEncrypt(F&& encryptBlock)
{
    using Vec = std::conditional_t<Block == 16, Vec16, std::uint64_t>;
    // The chaining value is never copied: this points at the IV for the first block and then at
    // the ciphertext block just written in g_ours.
    const std::uint8_t* previous = g_iv;
    const std::uint8_t* in = g_input.data();
    std::uint8_t* out = g_ours.data();
    alignas(16) std::uint8_t block[Block];
    for (std::size_t off = 0; off < kBufferSize; off += Block) {
        Vec a, b;
        // Copying through memcpy allows any alignment of the input and of the IV, and compiles to
        // plain loads.
        std::memcpy(&a, in + off, Block);
        std::memcpy(&b, previous, Block);
        a ^= b;
        std::memcpy(block, &a, Block);
        encryptBlock(block, out + off);
        previous = out + off;
    }
}

// The comparison result is stored as a value because the buffers behind it are reused by later
// rows.
struct Row {
    std::string name;
    Result result;
    double target;  // 0: shown for information
    bool same;      // ours and OpenSSL's output agree
};

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    // The fixed seed gives the same input, key and IV on every run, so figures and outputs can be
    // compared between runs.
    std::mt19937 rng(1);
    for (auto& b : g_input)
        b = std::uint8_t(rng());
    for (auto& b : g_key)
        b = std::uint8_t(rng());
    for (auto& b : g_iv)
        b = std::uint8_t(rng());

    // In OpenSSL 3 single DES, RC2 and RC4 live in the legacy provider. Loading a provider
    // explicitly turns off the automatic fallback to the default one, so that is loaded by hand
    // too, for AES, triple DES and the digests.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    if (!legacy || !deflt) {
        std::fprintf(stderr, "cannot load OpenSSL's legacy and default providers\n");
        return 2;
    }
    // A missing cipher ends the program with status 2, so the code below needs no null checks.
    auto fetch = [](const char* name) {
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
        if (!c) {
            std::fprintf(stderr, "OpenSSL has no %s\n", name);
            std::exit(2);
        }
        return c;
    };
    EVP_CIPHER* desCbc = fetch("DES-CBC");
    EVP_CIPHER* des3Cbc = fetch("DES-EDE3-CBC");
    EVP_CIPHER* aesCbc = fetch("AES-128-CBC");
    EVP_CIPHER* aesEcb = fetch("AES-128-ECB");
    EVP_CIPHER* rc2Cbc = fetch("RC2-CBC");
    EVP_CIPHER* rc4 = fetch("RC4");

    std::vector<Row> rows;
    // Sized for SHA-1; MD5 and MD2 fill only the first 16 bytes.
    std::uint8_t a[20], b[20];

    {
        auto r = compare(rounds, [&] {
            ShaContext c; shaInit(&c); shaUpdate(&c, g_input.data(), kBufferSize); shaFinal(a, &c);
        }, [&] { evpDigest(EVP_sha1(), b); });
        rows.push_back({cryptolib::cpuHasSha() ? "SHA-1 (SHA instructions)" : "SHA-1", r, 0.8,
                        std::memcmp(a, b, 20) == 0});
    }
    // Without SHA instructions the row above has already timed the portable code.
    if (cryptolib::cpuHasSha()) {
        cryptolib::cpuForcePortable(true);
        auto r = compare(rounds, [&] {
            ShaContext c; shaInit(&c); shaUpdate(&c, g_input.data(), kBufferSize); shaFinal(a, &c);
        }, [&] { evpDigest(EVP_sha1(), b); });
        cryptolib::cpuForcePortable(false);
        rows.push_back({"SHA-1 (portable)", r, 0, std::memcmp(a, b, 20) == 0});
    }
    {
        auto r = compare(rounds, [&] {
            Md5Context c; md5Init(&c); md5Update(&c, g_input.data(), kBufferSize); md5Final(a, &c);
        }, [&] { evpDigest(EVP_md5(), b); });
        rows.push_back({"MD5", r, 0.8, std::memcmp(a, b, 16) == 0});
    }
    {
        DesContext ctx;
        des3SetKey(&ctx, g_key, 8);
        auto r = compare(rounds, [&] {
            cbcEncrypt<8>([&](const std::uint8_t* in, std::uint8_t* out) { desCrypt(0, &ctx, out, in); });
        }, [&] { evpEncrypt(desCbc); });
        rows.push_back({"DES-CBC", r, 0.8, g_ours == g_theirs});
    }
    {
        DesContext ctx;
        des3SetKey(&ctx, g_key, 24);
        auto r = compare(rounds, [&] {
            cbcEncrypt<8>([&](const std::uint8_t* in, std::uint8_t* out) { des3Crypt(0, &ctx, out, in); });
        }, [&] { evpEncrypt(des3Cbc); });
        rows.push_back({"3DES-CBC (three keys)", r, 0.8, g_ours == g_theirs});
    }
    // AES over whole buffers, as the PKCS#11 engine runs it.
    for (bool portable : {false, true}) {
        if (!portable && !cryptolib::cpuHasAes())
            continue;
        // Set before the key schedule is built, so that the schedule and the block calls run under
        // the same setting.
        cryptolib::cpuForcePortable(portable);
        const std::string how = portable ? " (portable)" : " (AES instructions)";
        const double target = portable ? 0 : 0.9;
        AesContext ctx;
        // One context serves all the AES rows of this pass, so it needs the schedules of both
        // directions.
        aesSetKey(g_key, 16, kAesEncrypt | kAesDecrypt, &ctx);
        const std::size_t blocks = kBufferSize / 16;
        std::uint8_t chain[16];
        auto r = compare(rounds, [&] {
            // Every run starts again from the IV, whatever the previous call left in chain;
            // OpenSSL's side does the same.
            std::memcpy(chain, g_iv, 16);
            aesCbcEncrypt(g_input.data(), g_ours.data(), blocks, chain, &ctx);
        }, [&] { evpEncrypt(aesCbc); });
        rows.push_back({"AES-128-CBC encrypt" + how, r, target, g_ours == g_theirs});
        r = compare(rounds, [&] {
            std::memcpy(chain, g_iv, 16);
            aesCbcDecrypt(g_input.data(), g_ours.data(), blocks, chain, &ctx);
        }, [&] { evpDecrypt(aesCbc); });
        rows.push_back({"AES-128-CBC decrypt" + how, r, target, g_ours == g_theirs});
        r = compare(rounds, [&] { aesEcbEncrypt(g_input.data(), g_ours.data(), blocks, &ctx); },
                    [&] { evpEncrypt(aesEcb); });
        rows.push_back({"AES-128-ECB encrypt" + how, r, target, g_ours == g_theirs});
        r = compare(rounds, [&] { aesEcbDecrypt(g_input.data(), g_ours.data(), blocks, &ctx); },
                    [&] { evpDecrypt(aesEcb); });
        rows.push_back({"AES-128-ECB decrypt" + how, r, target, g_ours == g_theirs});
        // One block per call, as before the whole-buffer functions.
        if (!portable) {
            // Makes 65536 calls of aesEncrypt per buffer, which shows the cost of working block by
            // block next to the first row of this pass.
            r = compare(rounds, [&] {
                cbcEncrypt<16>([&](const std::uint8_t* in, std::uint8_t* out) { aesEncrypt(in, out, &ctx); });
            }, [&] { evpEncrypt(aesCbc); });
            rows.push_back({"AES-128-CBC encrypt, block calls", r, 0, g_ours == g_theirs});
        }
        // Lifts the override, so that the rows after the loop run with the normal choice of code.
        cryptolib::cpuForcePortable(false);
    }
    {
        Rc4Context ctx;
        auto r = compare(rounds, [&] {
            // RC4's state advances with the data, so without a new key set-up a second run would
            // continue the keystream and its output would no longer match OpenSSL's.
            rc4SetKey(&ctx, g_key, 16);
            rc4Crypt(0, &ctx, g_ours.data(), g_input.data(), kBufferSize);
        }, [&] { evpEncrypt(rc4); });
        rows.push_back({"RC4", r, 0.8, g_ours == g_theirs});
    }
    {
        Rc2Context ctx{};
        rc2SetKey(&ctx, g_key, 16);
        auto r = compare(rounds, [&] {
            cbcEncrypt<8>([&](const std::uint8_t* in, std::uint8_t* out) { rc2Crypt(0, &ctx, out, in); });
        }, [&] { evpEncrypt(rc2Cbc); });
        rows.push_back({"RC2-CBC (128 bits)", r, 0, g_ours == g_theirs});
    }
    double md2Seconds = 1e9;
    // With no counterpart to alternate with, this takes the best of the rounds directly, and the
    // figure has no part in the exit status.
    for (int i = 0; i < rounds; ++i)
        md2Seconds = std::min(md2Seconds, timeOnce([&] {
            Md2Context c; md2Init(&c); md2Update(&c, g_input.data(), kBufferSize); md2Final(a, &c);
        }));

    bool allMet = true;
    std::printf("%-40s %12s %12s %7s %7s  %s\n", "1 MiB buffers", "ours MB/s", "OpenSSL MB/s",
                "ratio", "target", "output");
    for (const auto& row : rows) {
        // Times are inverted into relative speed: 0.0018 s for OpenSSL against 0.0020 s for ours
        // gives 0.90, which meets a target of 0.8.
        const double ratio = row.result.theirs / row.result.ours;
        const bool met = row.target == 0 || ratio >= row.target;
        // A differing output fails the whole run even on a row shown for information, where the
        // speed cannot fail.
        allMet = allMet && met && row.same;
        char target[16] = "-";
        if (row.target > 0)
            std::snprintf(target, sizeof(target), "%.2f", row.target);
        std::printf("%-40s %12.0f %12.0f %7.2f %7s  %s%s\n", row.name.c_str(), mbps(row.result.ours),
                    mbps(row.result.theirs), ratio, target, row.same ? "same" : "DIFFERENT",
                    met ? "" : "  BELOW TARGET");
    }
    std::printf("%-40s %12.0f %12s\n", "MD2 (OpenSSL has none)", mbps(md2Seconds), "-");
    std::printf("%s\n", allMet ? "all targets met" : "some targets missed");

    // The fetched ciphers are released before the providers that supplied them are unloaded.
    for (EVP_CIPHER* c : {desCbc, des3Cbc, aesCbc, aesEcb, rc2Cbc, rc4})
        EVP_CIPHER_free(c);
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(deflt);
    // Status 1 means a missed target or differing output, while 2 is kept for an OpenSSL set-up
    // that failed.
    return allMet ? 0 : 1;
}
