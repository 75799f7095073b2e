// The random generator: ANSI X9.17 over RC2, seeded from SHA-1 digests.
#include "CryptoLib/random.h"

#include "CryptoLib/rc2.h"
#include "CryptoLib/rc2rounds.h"
#include "CryptoLib/sha.h"
#include "platform/SecureMemory.h"
#include "platform/Process.h"
#include "platform/Environment.h"
#include "platform/SystemRandom.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kDigests = 7;
constexpr std::size_t kSeedLength = kDigests * kShaDigestLength;  // 140 bytes
constexpr std::size_t kStringsPerDigest = 7;
// Fresh bytes of the operating system's generator mixed into each seeding and
// each call.
constexpr std::size_t kSeedEntropy = 32;
constexpr std::size_t kCallEntropy = 8;
// The bytes mixed into each call are read from the operating system in runs of
// this many, so a small request costs no system call most of the time.
constexpr std::size_t kPoolLength = 256;

struct SubtractiveState {
    std::uint32_t table[55];
    int position;
    bool seeded;
};

struct GeneratorState {
    std::mutex lock;
    bool seeded = false;
    std::uint32_t seededPid = 0;
    std::uint32_t seededFork = 0;  // platform::ForkGeneration() at seeding
    std::uint8_t pool[kPoolLength];
    std::size_t poolLeft = 0;      // unread bytes at the pool's end
    std::uint8_t seed[kSeedLength];
    std::uint8_t v[8];
    Rc2Context rc2;
    RandomSources sources{};
    std::vector<std::string> environmentCopy;  // for the real environment source
    SubtractiveState subtractive{};
};

GeneratorState& state()
{
    static GeneratorState s;
    return s;
}

inline void putLe32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

inline std::uint32_t getLe32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

void takeTimeStamp(GeneratorState& g, std::uint8_t* stamp)
{
    if (g.sources.timeStamp)
        g.sources.timeStamp(stamp);
    else
        randomTimeStamp(stamp);
}

std::uint32_t processId(GeneratorState& g)
{
    return g.sources.processId ? g.sources.processId() : platform::CurrentProcessId();
}

bool systemRandom(GeneratorState& g, void* buffer, std::size_t length)
{
    return g.sources.systemRandom ? g.sources.systemRandom(buffer, length)
                                  : platform::SystemRandom(buffer, length);
}

// T, the process id and the processor-time ticks: the 16 bytes every seeding starts with.
void seedHeader(GeneratorState& g, std::uint8_t* header)
{
    takeTimeStamp(g, header);
    putLe32(header + 8, processId(g));
    putLe32(header + 12, g.sources.ticks ? g.sources.ticks() : std::uint32_t(std::clock()));
}

struct Environment {
    const char* const* strings = nullptr;
    std::size_t count = 0;
    std::vector<const char*> pointers;
};

void readEnvironment(GeneratorState& g, Environment& env)
{
    if (g.sources.environment) {
        env.strings = g.sources.environment(&env.count);
        return;
    }
    g.environmentCopy = platform::EnvironmentStrings();
    env.pointers.clear();
    for (const auto& s : g.environmentCopy)
        env.pointers.push_back(s.c_str());
    env.strings = env.pointers.data();
    env.count = env.pointers.size();
}

void keyCipher(GeneratorState& g)
{
    g.rc2.effectiveBits = 0;  // 8 x 128 = 1024 bits
    rc2SetKey(&g.rc2, g.seed, 128);
}

// First seeding (and seeding again in a forked child). False when the
// operating system's generator failed.
bool seedLocked(GeneratorState& g)
{
    std::uint8_t header[16];
    seedHeader(g, header);
    std::uint8_t entropy[kSeedEntropy];
    const bool ok = systemRandom(g, entropy, sizeof(entropy));

    Environment env;
    readEnvironment(g, env);

    ShaContext sha;
    shaInit(&sha);
    shaUpdate(&sha, header, sizeof(header));
    if (ok)
        shaUpdate(&sha, entropy, sizeof(entropy));
    for (std::size_t i = 0; i < env.count; ++i)
        shaUpdate(&sha, env.strings[i], std::strlen(env.strings[i]));
    shaFinal(g.seed, &sha);
    std::memcpy(g.v, g.seed, 8);

    for (std::size_t k = 1; k < kDigests; ++k) {
        shaInit(&sha);
        shaUpdate(&sha, g.seed + (k - 1) * kShaDigestLength, kShaDigestLength);
        if (env.count) {
            for (std::size_t n = 0; n < kStringsPerDigest; ++n) {
                std::uint32_t word = getLe32(g.v);
                const std::uint32_t pick = randomLcgNext(&word);
                putLe32(g.v, word);
                const char* s = env.strings[pick % env.count];
                shaUpdate(&sha, s, std::strlen(s));
            }
        }
        shaFinal(g.seed + k * kShaDigestLength, &sha);
    }
    keyCipher(g);
    g.seeded = true;
    g.seededPid = processId(g);
    g.seededFork = platform::ForkGeneration();
    // A child made by fork never uses its parent's unread operating-system bytes.
    platform::SecureFill(g.pool, sizeof(g.pool));
    g.poolLeft = 0;
    g.environmentCopy.clear();
    platform::SecureFill(entropy, sizeof(entropy));
    platform::SecureFill(header, sizeof(header));
    return ok;
}

// Seeds when not seeded yet or when this is a new process (after fork). The
// fork count costs no system call; an injected process id is compared as such.
bool ensureSeeded(GeneratorState& g)
{
    if (g.seeded) {
        const bool sameProcess = g.sources.processId ? g.seededPid == processId(g)
                                                     : g.seededFork == platform::ForkGeneration();
        if (sameProcess)
            return true;
    }
    return seedLocked(g);
}

// The next kCallEntropy bytes of the operating system's generator, from the
// pool (read afresh when it runs out); the pool's copy is wiped.
bool takeCallEntropy(GeneratorState& g, std::uint8_t* out)
{
    if (g.poolLeft < kCallEntropy) {
        if (!systemRandom(g, g.pool, sizeof(g.pool))) {
            platform::SecureFill(g.pool, sizeof(g.pool));
            g.poolLeft = 0;
            return false;
        }
        g.poolLeft = sizeof(g.pool);
    }
    std::uint8_t* take = g.pool + sizeof(g.pool) - g.poolLeft;
    std::memcpy(out, take, kCallEntropy);
    platform::SecureFill(take, kCallEntropy);
    g.poolLeft -= kCallEntropy;
    return true;
}

inline void xor8(std::uint8_t* a, const std::uint8_t* b)
{
    for (int i = 0; i < 8; ++i)
        a[i] ^= b[i];
}

// X9.17 per 8-byte block, with the time stamp's millisecond word as a block
// counter: I = E(T), R = E(V ^ I) (the output), V = E(I ^ R). R and the next V
// follow from V one after the other, but I needs only the counter, so the next
// block's I goes through the cipher together with this block's R. Blocks stay
// in 16-bit words (rc2rounds.h) between the steps. The bytes and the state left
// behind are those of computing one block after the other.
void generateLocked(GeneratorState& g, std::uint8_t* out, std::size_t length)
{
    if (length == 0)
        return;
    const std::uint32_t* k = g.rc2.keys;
    std::uint8_t stamp[8];
    takeTimeStamp(g, stamp);
    std::uint32_t counter = getLe32(stamp + 4);
    const std::uint32_t t0 = stamp[0] | (stamp[1] << 8), t1 = stamp[2] | (stamp[3] << 8);
    auto counterBlock = [&](std::uint32_t* w) {
        ++counter;
        w[0] = t0;
        w[1] = t1;
        w[2] = counter & 0xFFFF;
        w[3] = counter >> 16;
    };

    std::uint32_t v[1][4], i[1][4];
    std::uint32_t ri[2][4];  // lane 0: V ^ I, then R; lane 1: the next block's T, then its I
    rc2rounds::Load(v[0], g.v);
    counterBlock(i[0]);
    rc2rounds::Encrypt<1>(k, i);
    for (;;) {
        for (int w = 0; w < 4; ++w)
            ri[0][w] = v[0][w] ^ i[0][w];
        const bool last = length <= 8;
        if (last) {
            rc2rounds::Encrypt<1>(k, ri);
        } else {
            counterBlock(ri[1]);
            rc2rounds::Encrypt<2>(k, ri);
        }
        for (int w = 0; w < 4; ++w)
            v[0][w] = i[0][w] ^ ri[0][w];
        rc2rounds::Encrypt<1>(k, v);
        if (last) {
            std::uint8_t r[8];
            rc2rounds::Store(r, ri[0]);
            std::memcpy(out, r, length);
            platform::SecureFill(r, sizeof(r));
            break;
        }
        rc2rounds::Store(out, ri[0]);
        out += 8;
        length -= 8;
        for (int w = 0; w < 4; ++w)
            i[0][w] = ri[1][w];
    }
    rc2rounds::Store(g.v, v[0]);
    platform::SecureFill(v, sizeof(v));
    platform::SecureFill(i, sizeof(i));
    platform::SecureFill(ri, sizeof(ri));
}

// Knuth's table refresh: words 0..23 less the word 31 on, words 24..54 less the word 24 back.
void subtractiveRefresh(SubtractiveState& s)
{
    for (int n = 0; n < 24; ++n)
        s.table[n] -= s.table[n + 31];
    for (int n = 24; n < 55; ++n)
        s.table[n] -= s.table[n - 24];
}

void subtractiveSeedLocked(SubtractiveState& s, std::uint32_t seed)
{
    if (seed == 0)
        seed = std::uint32_t(std::time(nullptr) % 1000003) + 1;
    // Positions 1..55 of the classic description are indexes 0..54 here.
    s.table[54] = seed;
    std::uint32_t previous = seed, value = 1;
    for (int n = 1; n < 55; ++n) {
        const int index = (21 * n) % 55;
        s.table[index - 1] = value;
        value = previous - value;
        previous = s.table[index - 1];
    }
    for (int cycle = 0; cycle < 3; ++cycle)
        subtractiveRefresh(s);
    s.position = 0;
    s.seeded = true;
}

std::uint32_t subtractiveNextLocked(SubtractiveState& s)
{
    if (s.position >= 55) {
        subtractiveRefresh(s);
        s.position = 0;
    }
    return s.table[s.position++];
}

} // namespace

void randomTimeStamp(std::uint8_t* stamp)
{
    using namespace std::chrono;
    const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    putLe32(stamp, std::uint32_t(now / 1000));
    putLe32(stamp + 4, std::uint32_t(now % 1000));
}

int randomBytes(void* buffer, std::size_t length)
{
    GeneratorState& g = state();
    std::lock_guard<std::mutex> hold(g.lock);
    bool ok = ensureSeeded(g);
    std::uint8_t entropy[kCallEntropy];
    if (takeCallEntropy(g, entropy))
        xor8(g.v, entropy);
    else
        ok = false;
    platform::SecureFill(entropy, sizeof(entropy));
    generateLocked(g, static_cast<std::uint8_t*>(buffer), length);
    return ok ? 0 : -1;
}

int randomAddSeed(const void* data, std::size_t length)
{
    GeneratorState& g = state();
    std::lock_guard<std::mutex> hold(g.lock);
    bool ok = ensureSeeded(g);
    const auto* bytes = static_cast<const std::uint8_t*>(data);

    std::uint8_t header[16];
    seedHeader(g, header);
    std::uint8_t entropy[kSeedEntropy];
    if (!systemRandom(g, entropy, sizeof(entropy)))
        ok = false;

    std::uint8_t fresh[kSeedLength];
    ShaContext sha;
    shaInit(&sha);
    shaUpdate(&sha, header, sizeof(header));
    if (ok)
        shaUpdate(&sha, entropy, sizeof(entropy));
    shaUpdate(&sha, bytes, length);
    shaFinal(fresh, &sha);
    std::memcpy(g.v, fresh, 8);
    for (std::size_t k = 1; k < kDigests; ++k) {
        shaInit(&sha);
        shaUpdate(&sha, fresh + (k - 1) * kShaDigestLength, kShaDigestLength);
        shaUpdate(&sha, g.seed + k * kShaDigestLength, kShaDigestLength);
        const std::size_t offset = std::size_t((std::uint64_t(k - 1) * length) / 10);
        shaUpdate(&sha, bytes + offset, length / 2);
        shaFinal(fresh + k * kShaDigestLength, &sha);
    }
    std::memcpy(g.seed, fresh, kSeedLength);
    keyCipher(g);
    platform::SecureFill(fresh, sizeof(fresh));
    platform::SecureFill(entropy, sizeof(entropy));
    platform::SecureFill(header, sizeof(header));
    return ok ? 0 : -1;
}

std::uint32_t randomLcgNext(std::uint32_t* state)
{
    std::uint64_t s = *state ? *state : 1;
    s = (s * 40014u) % 2147483563u;
    *state = std::uint32_t(s);
    return *state;
}

std::uint32_t randomSubtractiveNext()
{
    GeneratorState& g = state();
    std::lock_guard<std::mutex> hold(g.lock);
    if (!g.subtractive.seeded)
        subtractiveSeedLocked(g.subtractive, 0);
    return subtractiveNextLocked(g.subtractive);
}

std::uint32_t randomSubtractiveSeed(std::uint32_t seed)
{
    GeneratorState& g = state();
    std::lock_guard<std::mutex> hold(g.lock);
    subtractiveSeedLocked(g.subtractive, seed);
    return subtractiveNextLocked(g.subtractive);
}

void randomSetSources(const RandomSources* sources)
{
    GeneratorState& g = state();
    std::lock_guard<std::mutex> hold(g.lock);
    g.sources = sources ? *sources : RandomSources{};
    g.seeded = false;
    g.poolLeft = 0;
    platform::SecureFill(g.pool, sizeof(g.pool));
    platform::SecureFill(g.seed, sizeof(g.seed));
    platform::SecureFill(g.v, sizeof(g.v));
    platform::SecureFill(&g.rc2, sizeof(g.rc2));
}
