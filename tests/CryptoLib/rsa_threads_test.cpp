// RSA keys generated, used and checked from several threads at once, in a
// process where none has built the small-prime table yet (it is built once,
// whichever thread comes first). Runs under ThreadSanitizer as well.
#include "CryptoLib/dsa.h"
#include "CryptoLib/mpicore.h"
#include "CryptoLib/rsa.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(RsaThreads, KeyGenerationAndPrivateOperationsInParallel)
{
    constexpr int kThreads = 4;
    std::atomic<int> failures{0};
    std::vector<std::vector<std::uint8_t>> moduli(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures, &moduli] {
            RsaKey key{};
            if (rsaGenerateKey(&key, 512, 65537, 1) != 0) {
                ++failures;
                return;
            }
            for (int i = 0; i < 20; ++i) {
                std::vector<std::uint8_t> msg(64, static_cast<std::uint8_t>(t * 16 + i)), block;
                msg[0] = 0;
                block = msg;
                if (rsaPrivateCrypt(block.data(), 64, &key) < 0 || rsaPublicCrypt(block.data(), 64, &key) < 0 ||
                    block != msg)
                    ++failures;
            }
            moduli[t].resize(64);
            mpiOutput(moduli[t].data(), 64, key.n);
            rsaKeyFree(&key);
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    for (int a = 0; a < kThreads; ++a)
        for (int b = a + 1; b < kThreads; ++b)
            EXPECT_NE(moduli[a], moduli[b]);
}

// One key shared by several threads from its first private operation on: the
// key's prepared numbers are built once whoever comes first, and the blinding
// pair is taken and renewed under its lock; every result is right.
TEST(RsaThreads, OneKeySharedByThreads)
{
    RsaKey key{};
    ASSERT_EQ(rsaGenerateKey(&key, 1024, 65537, 0), 0);  // no self-test: no cache yet
    ASSERT_EQ(key.cache, nullptr);
    constexpr int kThreads = 6;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures, &key] {
            for (int i = 0; i < 15; ++i) {
                std::vector<std::uint8_t> msg(128, static_cast<std::uint8_t>(t * 16 + i)), block;
                msg[0] = 0;
                block = msg;
                if (rsaPublicCrypt(block.data(), 128, &key) < 0 || rsaPrivateCrypt(block.data(), 128, &key) < 0 ||
                    block != msg)
                    ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_NE(key.cache, nullptr);
    rsaKeyFree(&key);
}

} // namespace
