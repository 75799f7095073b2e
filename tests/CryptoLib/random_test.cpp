// The random generator: deterministic helpers, output shape, thread safety,
// reseeding after fork and a fixed vector with injected sources.
#include "CryptoLib/random.h"
#include "CryptoLib/sha.h"
#include "CryptoTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace cryptotest;

TEST(RandomLcg, KnownSteps)
{
    std::uint32_t state = 0;
    EXPECT_EQ(randomLcgNext(&state), 40014u);
    EXPECT_EQ(state, 40014u);
    EXPECT_EQ(randomLcgNext(&state), 1601120196u);  // 40014^2 mod 2147483563
    state = 2147483562u;                             // -1 mod m
    EXPECT_EQ(randomLcgNext(&state), 2147483563u - 40014u);
}

TEST(RandomBytes, LengthsAndBlocks)
{
    std::uint8_t buf[32];
    std::memset(buf, 0xA5, sizeof(buf));
    EXPECT_EQ(randomBytes(buf, 0), 0);
    for (std::uint8_t b : buf)
        EXPECT_EQ(b, 0xA5);
    EXPECT_EQ(randomBytes(buf, 13), 0);
    for (std::size_t i = 13; i < sizeof(buf); ++i)
        EXPECT_EQ(buf[i], 0xA5) << i;
    // Two calls in the same millisecond still differ.
    std::uint8_t a[16], b[16];
    randomBytes(a, 16);
    randomBytes(b, 16);
    EXPECT_NE(std::memcmp(a, b, 16), 0);
    EXPECT_EQ(randomAddSeed("caller seed", 11), 0);
    randomBytes(b, 16);
    EXPECT_NE(std::memcmp(a, b, 16), 0);
}

namespace {

// Fixed inputs: a clock stuck in one millisecond, fixed identity, no
// operating-system entropy (a constant), a three-string environment.
void FixedStamp(std::uint8_t* t)
{
    const std::uint8_t v[8] = {0x00, 0x6D, 0x38, 0x38, 0x7B, 0x00, 0x00, 0x00};  // 0x38386D00 s, 123 ms
    std::memcpy(t, v, 8);
}
std::uint32_t FixedPid() { return 4242; }
std::uint32_t FixedTicks() { return 77; }
bool FixedEntropy(void* buf, std::size_t n)
{
    std::memset(buf, 0x5A, n);
    return true;
}
bool FailingEntropy(void*, std::size_t) { return false; }
const char* const* FixedEnv(std::size_t* count)
{
    static const char* const env[] = {"PATH=/usr/bin", "HOME=/home/test", "LANG=C"};
    *count = 3;
    return env;
}

struct SourcesGuard {
    explicit SourcesGuard(const RandomSources& s) { randomSetSources(&s); }
    ~SourcesGuard() { randomSetSources(nullptr); }
};

} // namespace

// With every input fixed, the output is a fixed vector (computed with an
// independent model of the generator); the millisecond word advances per block
// so the blocks differ although the clock stands still.
TEST(RandomBytes, FixedSourcesGiveFixedVector)
{
    SourcesGuard guard(RandomSources{FixedStamp, FixedPid, FixedTicks, FixedEntropy, FixedEnv});
    std::uint8_t out[20];
    ASSERT_EQ(randomBytes(out, sizeof(out)), 0);
    const std::string first = ToHex(out, sizeof(out));
    EXPECT_EQ(first, "b0618ac872a6d6b1af2e7c356a7342624f9b7804");
    ASSERT_EQ(randomBytes(out, 8), 0);
    EXPECT_NE(ToHex(out, 8), first.substr(0, 16));
    randomSetSources(nullptr);
}

namespace {

// A clock whose millisecond word is 16 short of wrapping: a 4097-byte request
// carries the block counter through 0xFFFFFFFF back to 0 within the word.
void WrappingStamp(std::uint8_t* t)
{
    const std::uint8_t v[8] = {0x00, 0x6D, 0x38, 0x38, 0xF0, 0xFF, 0xFF, 0xFF};
    std::memcpy(t, v, 8);
}

std::string Sha1Hex(const std::uint8_t* data, std::size_t length)
{
    ShaContext sha;
    shaInit(&sha);
    shaUpdate(&sha, data, length);
    std::uint8_t digest[kShaDigestLength];
    shaFinal(digest, &sha);
    return ToHex(digest, sizeof(digest));
}

struct KnownOutput {
    std::size_t length;
    const char* sha1;  // of the call's output
};

// One call after another from a fixed state: each row's output depends on the
// state every earlier row left, so the rows also fix how a call updates it.
// The output is written one byte past an aligned address and the byte after it
// must stay untouched.
void ExpectKnownOutputs(const KnownOutput* rows, std::size_t count)
{
    for (std::size_t n = 0; n < count; ++n) {
        std::vector<std::uint8_t> buffer(rows[n].length + 2, 0xC3);
        ASSERT_EQ(randomBytes(buffer.data() + 1, rows[n].length), 0);
        EXPECT_EQ(Sha1Hex(buffer.data() + 1, rows[n].length), rows[n].sha1) << "row " << n;
        EXPECT_EQ(buffer.front(), 0xC3) << "row " << n;
        EXPECT_EQ(buffer.back(), 0xC3) << "row " << n;
    }
}

} // namespace

// Known answers of the generator over a table of lengths (short, one block
// less, one, one more, many blocks and a partial last block), recorded from the
// one-block-at-a-time construction, so a faster computation must give the same
// bytes for the same state.
TEST(RandomBytes, KnownAnswersOverLengths)
{
    {
        SourcesGuard guard(RandomSources{FixedStamp, FixedPid, FixedTicks, FixedEntropy, FixedEnv});
        const KnownOutput rows[] = {
            {1, "f11d1c80a3eeec16ed6079a52005d446886c3a4f"},    {7, "ff8705ecd064ddfa1ee0fe189b87f2361266cc37"},
            {8, "0a1f66cda2a4daeb32c1d965628717696f386906"},    {9, "27f485330b7115ce7a52b95b302e77bd4bb094f0"},
            {1024, "b1c3b079a2c78dd18329764e7c8b8d909d88acaa"}, {4097, "1f23699dc854eda2f93d752458d82e7c9ee31829"},
            {16, "5cb6d2e1215e4d2a764f00b6aab5230324df64ab"},
        };
        ExpectKnownOutputs(rows, std::size(rows));
        ASSERT_EQ(randomAddSeed("known answer seed", 17), 0);
        const KnownOutput reseeded[] = {{1024, "9a45a4fbd18b23622dc603aa9691c93ba562137a"}, {3, "6f92fe8f4904c1053cf51c3ddead274d38af55c9"}};
        ExpectKnownOutputs(reseeded, std::size(reseeded));
    }
    {
        SourcesGuard guard(RandomSources{WrappingStamp, FixedPid, FixedTicks, FixedEntropy, FixedEnv});
        const KnownOutput rows[] = {{4097, "9f841c2e63dcf906aa9dcf1965036f08e9c1ed30"}, {15, "687af9fa0dd6771303245291eabce4ba252da37c"}};
        ExpectKnownOutputs(rows, std::size(rows));
    }
}

TEST(RandomBytes, ReportsFailingSystemGenerator)
{
    SourcesGuard guard(RandomSources{nullptr, nullptr, nullptr, FailingEntropy, nullptr});
    std::uint8_t out[8];
    EXPECT_EQ(randomBytes(out, sizeof(out)), -1);
    EXPECT_EQ(randomAddSeed("x", 1), -1);
}

TEST(RandomBytes, ThreadsNeverRepeatOutput)
{
    constexpr int kThreads = 8, kCalls = 500;
    std::mutex m;
    std::set<std::string> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::vector<std::string> mine;
            for (int i = 0; i < kCalls; ++i) {
                std::uint8_t buf[16];
                randomBytes(buf, sizeof(buf));
                mine.push_back(ToHex(buf, sizeof(buf)));
            }
            std::lock_guard<std::mutex> hold(m);
            seen.insert(mine.begin(), mine.end());
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(seen.size(), std::size_t(kThreads * kCalls));
}

// A process whose id changes (as after fork) seeds again instead of repeating
// the parent's stream: with every other source fixed, the output after the
// change differs from the output the old process would have given.
namespace {
std::uint32_t g_pid = 1000;
std::uint32_t ChangingPid() { return g_pid; }
} // namespace

TEST(RandomBytes, ReseedsWhenProcessIdChanges)
{
    SourcesGuard guard(RandomSources{FixedStamp, ChangingPid, FixedTicks, FixedEntropy, FixedEnv});
    std::uint8_t warmup[8], parentNext[8], childFirst[8];
    g_pid = 1000;
    randomBytes(warmup, 8);
    // What the parent gives next.
    randomBytes(parentNext, 8);
    // Same history, but the process id changes before the second call.
    const RandomSources again{FixedStamp, ChangingPid, FixedTicks, FixedEntropy, FixedEnv};
    randomSetSources(&again);
    g_pid = 1000;
    randomBytes(warmup, 8);
    g_pid = 1001;
    randomBytes(childFirst, 8);
    EXPECT_NE(std::memcmp(parentNext, childFirst, 8), 0);
}

TEST(RandomSubtractive, SeededSequenceIsStable)
{
    const std::uint32_t first = randomSubtractiveSeed(12345);
    std::vector<std::uint32_t> a{first};
    for (int i = 0; i < 120; ++i)  // past one table refresh
        a.push_back(randomSubtractiveNext());
    EXPECT_EQ(randomSubtractiveSeed(12345), first);
    for (int i = 1; i <= 120; ++i)
        EXPECT_EQ(randomSubtractiveNext(), a[i]) << i;
    EXPECT_EQ(a[0], 3778225635u);
    EXPECT_EQ(a[55], 2318325044u);
    EXPECT_NE(randomSubtractiveSeed(12346), first);
}
