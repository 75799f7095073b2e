// Acquiring contexts of the provider through advapi32 with the suite's own PKCS#11
// library: the verify context on the crypto token, random bytes, and the handles the
// provider did not hand out.
#include "CspClient.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace csptest;

namespace {

class Acquire : public ::testing::Test {
protected:
    static void SetUpTestSuite() { static Rig rig("acquire", HARNIC_DLL, "[CSP]\r\n"); }
};

TEST_F(Acquire, VerifyContextGivesRandomBytesFromTheCryptoToken)
{
    for (DWORD flags : {DWORD(CRYPT_VERIFYCONTEXT), DWORD(0)}) {
        // Without a container name and without [CSP] DefaultKeyContainer the context
        // is a verify context too.
        HCRYPTPROV h = csptest::Acquire(nullptr, flags);
        ASSERT_NE(h, 0u) << std::hex << GetLastError();
        BYTE a[32] = {}, b[32] = {};
        ASSERT_TRUE(CryptGenRandom(h, sizeof a, a)) << std::hex << GetLastError();
        ASSERT_TRUE(CryptGenRandom(h, sizeof b, b));
        EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
        const BYTE zero[32] = {};
        EXPECT_NE(std::memcmp(a, zero, sizeof a), 0);
        char name[128];
        DWORD len = sizeof name;
        ASSERT_TRUE(CryptGetProvParam(h, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &len, 0));
        EXPECT_EQ(len, std::strlen(name) + 1);
        std::string container(name);
        EXPECT_TRUE(container.size() > 7 && container.substr(container.size() - 7) == " (1000)") << container;
        EXPECT_TRUE(CryptReleaseContext(h, 0));
    }
}

TEST_F(Acquire, HandlesTheProviderDidNotHandOutAnswerBadUid)
{
    HCRYPTPROV h = csptest::Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(h, 0u);
    const Exports& x = Direct();
    ASSERT_NE(x.CPGenRandom, nullptr);
    // A context of the provider's own, made by a direct call.
    HCRYPTPROV own = 0;
    ASSERT_TRUE(x.CPAcquireContext(&own, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
    BYTE buf[8];
    EXPECT_TRUE(x.CPGenRandom(own, sizeof buf, buf));
    HCRYPTPROV madeUp[] = {1, 0x12345678, own + 8, reinterpret_cast<HCRYPTPROV>(buf), 0};
    for (HCRYPTPROV bad : madeUp) {
        SetLastError(0);
        EXPECT_FALSE(x.CPGenRandom(bad, sizeof buf, buf)) << bad;
        EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_UID)) << bad;
        DWORD len = sizeof buf;
        EXPECT_FALSE(x.CPGetProvParam(bad, PP_NAME, buf, &len, 0));
        EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_UID));
        HCRYPTHASH hash = 0;
        EXPECT_FALSE(x.CPCreateHash(bad, CALG_SHA1, 0, 0, &hash));
        EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_UID));
        EXPECT_FALSE(x.CPReleaseContext(bad, 0));
        EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_UID));
    }
    // Flags on release are refused and leave the context as it was.
    EXPECT_FALSE(x.CPReleaseContext(own, 1));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_FLAGS));
    EXPECT_TRUE(x.CPGenRandom(own, sizeof buf, buf));
    EXPECT_TRUE(x.CPReleaseContext(own, 0));
    // A released handle is no longer the provider's.
    EXPECT_FALSE(x.CPGenRandom(own, sizeof buf, buf));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_UID));
    EXPECT_FALSE(x.CPReleaseContext(own, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_UID));

    // Through advapi32 the same answer; Wine's advapi32 then forgets its handle all
    // the same, so it is not used again here.
    EXPECT_FALSE(CryptReleaseContext(h, 1));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_FLAGS));
}

} // namespace
