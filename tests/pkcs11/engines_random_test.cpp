// Random bytes of the crypto token drawn from 8 threads at once, each in its
// own session: no 16-byte block is ever seen twice.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkcs11.h"

// Eight threads each open a session, fill a vector of their own with 200 draws of 64 bytes and
// store their last return code in a slot of their own, so they share no data and need no lock.
// After the join the main thread cuts the bytes into 16-byte blocks and puts them into one set,
// where a repeat makes the insertion fail.
TEST(CryptoTokenRandom, ConcurrentSessionsNeverRepeatBlocks)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    constexpr int kThreads = 8, kDraws = 200, kBlock = 16, kPerDraw = 4;
    std::vector<std::vector<unsigned char>> drawn(kThreads);
    std::vector<CK_RV> results(kThreads, CKR_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            CK_SESSION_HANDLE h = 0;
            CK_RV rv = C_OpenSession(1000, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
            std::vector<unsigned char>& out = drawn[t];
            out.resize(kDraws * kBlock * kPerDraw);
            for (int i = 0; rv == CKR_OK && i < kDraws; ++i)
                rv = C_GenerateRandom(h, out.data() + i * kBlock * kPerDraw, kBlock * kPerDraw);
            if (rv == CKR_OK)
                rv = C_CloseSession(h);
            results[t] = rv;
        });
    }
    for (auto& t : threads)
        t.join();
    std::set<std::string> blocks;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(results[t], CKR_OK);
        for (std::size_t i = 0; i + kBlock <= drawn[t].size(); i += kBlock)
            EXPECT_TRUE(blocks.insert(std::string(drawn[t].begin() + i, drawn[t].begin() + i + kBlock)).second);
    }
    // 8 * 200 * 4 = 6400 blocks; the bytes of failed draws stay zero and would show as repeats.
    EXPECT_EQ(blocks.size(), static_cast<std::size_t>(kThreads * kDraws * kPerDraw));
    C_Finalize(nullptr);
}
