// DSA: the FIPS 186-2 Appendix 5 example (parameters, key, signature), and
// the signatures that verification must refuse.
#include "CryptoLib/dsa.h"
#include "CryptoLib/mpicore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks parameter generation, signing, public key derivation and verification against one worked
// example, then probes the limits on r, s, the nonce and the private key. The parameters are
// generated once from the seed and kept in a static key that the tests share; UsePrivateKey and
// UsePublicKey put x or y into it. A test that signs or verifies with the shared key must
// therefore install its own half first, since an earlier test may have left the other one. The
// parameter test expects kind 0, so it has to run before a key is installed.
Bytes FromHex(std::string hex)
{
    // The longer constants are grouped with spaces, which would otherwise shift the digit pairs.
    // An odd last digit is dropped: "abc" gives the single byte 0xab.
    std::erase(hex, ' ');
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes BytesOf(MpiConst n)
{
    // The byte length has no leading zeros, so a comparison with a hex constant works only while
    // that constant starts with a non-zero byte, as those used here do.
    Bytes b(static_cast<std::size_t>(mpiByteLength(n)));
    mpiOutput(b.data(), b.size(), n);
    return b;
}

const char kSeed[] = "d5014e4b60ef2ba8b6211b4062ba3224e0427dd3";
const char kQ[] = "c773218c737ec8ee993b4f2ded30f48edace915f";
const char kP[] =
    "8df2a494 492276aa 3d25759b b06869cb eac0d83a fb8d0cf7 cbb8324f 0d7882e5 d0762fc5 b7210eaf "
    "c2e9adac 32ab7aac 49693dfb f83724c2 ec0736ee 31c80291";
const char kG[] =
    "626d0278 39ea0a13 413163a5 5b4cb500 299d5522 956cefcb 3bff10f3 99ce2c2e 71cb9de5 fa24babf "
    "58e5b795 21925c9c c42e9f6f 464b088c c572af53 e6d78802";
const char kX[] = "2070b3223dba372fde1c0ffc7b2e3b498b260614";
const char kY[] =
    "19131871 d75b1612 a819f29d 78d1b0d7 346f7aa7 7bb62a85 9bfd6c56 75da9d21 2d3a36ef 1672ef66 "
    "0b8c7c25 5cc0ec74 858fba33 f44c0669 9630a76b 030ee333";
const char kK[] = "358dad571462710f50e254cf1a376b2bdeaadfbf";
const char kR[] = "8bac1ab66410435cb7181f95b16ab97c92b341c0";
const char kS[] = "41e2345f1f56df2458f426d155b4ba2db6dcd8c8";

class DsaFips : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        seed_ = FromHex(kSeed);
        ASSERT_EQ(dsaGenerateParameters(&key_, &counter_, 512, seed_.data(), static_cast<int>(seed_.size())), 0);
    }
    static void TearDownTestSuite() { dsaKeyFree(&key_); }

    // The example's key pair on the generated parameters: kind 1 with y.
    void UsePublicKey()
    {
        Bytes y = FromHex(kY);
        // An earlier test may have left x or y here, so the old number is freed before the pointer
        // is replaced.
        mpiFree(key_.value);
        key_.value = mpiNew(64);
        ASSERT_EQ(mpiInput(key_.value, y.data(), y.size()), 64);
        key_.kind = 1;
    }
    void UsePrivateKey()
    {
        Bytes x = FromHex(kX);
        mpiFree(key_.value);
        // x needs 20 bytes, but the room is that of p, because the same field holds y once
        // dsaMakePublicKey has run.
        key_.value = mpiNew(64);
        ASSERT_EQ(mpiInput(key_.value, x.data(), x.size()), 20);
        key_.kind = 1;
    }
    Bytes Digest(const std::string& text)
    {
        Bytes d(20);
        dsaSha1(d.data(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        return d;
    }

    static DsaKey key_;
    static int counter_;
    static Bytes seed_;
};
DsaKey DsaFips::key_{};
int DsaFips::counter_ = -1;
Bytes DsaFips::seed_;

TEST_F(DsaFips, ParametersFromTheExampleSeed)
{
    EXPECT_EQ(counter_, 105);
    EXPECT_EQ(seed_, FromHex(kSeed));
    EXPECT_EQ(key_.kind, 0);
    EXPECT_EQ(key_.size, 64);
    EXPECT_EQ(BytesOf(key_.q), FromHex(kQ));
    EXPECT_EQ(BytesOf(key_.p), FromHex(kP));
    EXPECT_EQ(BytesOf(key_.g), FromHex(kG));
}

TEST_F(DsaFips, PublicKeyAndSignature)
{
    UsePrivateKey();
    Bytes digest = Digest("abc");
    Bytes k = FromHex(kK), sig(40);
    // With k fixed the signature is deterministic, so both halves can be compared: bytes 0 to 19
    // are r, bytes 20 to 39 are s.
    ASSERT_EQ(dsaSign(sig.data(), digest.data(), 20, &key_, k.data()), 0);
    EXPECT_EQ(Bytes(sig.begin(), sig.begin() + 20), FromHex(kR));
    EXPECT_EQ(Bytes(sig.begin() + 20, sig.end()), FromHex(kS));

    // This puts y in the place of x, so the signing has to be finished before it.
    ASSERT_EQ(dsaMakePublicKey(&key_), 0);
    EXPECT_EQ(key_.kind, 1);
    EXPECT_EQ(BytesOf(key_.value), FromHex(kY));
    EXPECT_EQ(dsaVerify(sig.data(), digest.data(), 20, &key_), 1);
    Bytes other = Digest("abd");
    EXPECT_EQ(dsaVerify(sig.data(), other.data(), 20, &key_), 0);
}

TEST_F(DsaFips, RefusedSignatures)
{
    UsePublicKey();
    Bytes digest = Digest("abc");
    Bytes good = FromHex(std::string(kR) + kS);
    // The unchanged signature must pass first; otherwise the refusals below would prove nothing.
    ASSERT_EQ(dsaVerify(good.data(), digest.data(), 20, &key_), 1);
    Bytes q = FromHex(kQ), zero(20, 0), one(20, 0);
    one[19] = 1;
    auto sig = [](const Bytes& r, const Bytes& s) {
        Bytes b = r;
        b.insert(b.end(), s.begin(), s.end());
        return b;
    };
    Bytes changedR = good;
    changedR[7] ^= 0x10;
    Bytes qPlus = q;
    // q ends in 0x5f, so adding 1 gives 0x60 with no carry into the next byte.
    qPlus[19] += 1;
    Bytes r(good.begin(), good.begin() + 20), s(good.begin() + 20, good.end());
    // Both halves must lie in 1 to q - 1. For r = 1, s = 0: if the inverse of 0 is taken as 0,
    // both exponents become 0 and the computed value is 1, which equals r whatever the digest.
    const struct {
        const char* what;
        Bytes signature;
    } cases[] = {
        {"r altered", changedR},
        {"r = 1, s = 0 (verified every message without the range check)", sig(one, zero)},
        {"r = 0", sig(zero, s)},
        {"s = 0", sig(r, zero)},
        {"r = q", sig(q, s)},
        {"r = q + 1", sig(qPlus, s)},
        {"s = q", sig(r, q)},
        {"r and s all ones", Bytes(40, 0xFF)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dsaVerify(c.signature.data(), digest.data(), 20, &key_), 0) << c.what;
}

TEST_F(DsaFips, NoncesAndPrivateKeysInRange)
{
    UsePrivateKey();
    Bytes digest = Digest("abc"), sig(40), zero(20, 0), q = FromHex(kQ);
    // A nonce must lie in 1 to q - 1; 0 and q are the nearest values outside.
    EXPECT_EQ(dsaSign(sig.data(), digest.data(), 20, &key_, zero.data()), -7);
    EXPECT_EQ(dsaSign(sig.data(), digest.data(), 20, &key_, q.data()), -7);
    MpiNumber k = mpiNew(32);
    for (int i = 0; i < 50; ++i) {
        Bytes kb(20);
        ASSERT_EQ(dsaRandomK(kb.data(), &key_), 0);
        mpiInput(k, kb.data(), 20);
        EXPECT_FALSE(mpiIsZero(k));
        EXPECT_LT(mpiCompare(k, key_.q), 0);
        ASSERT_EQ(dsaSign(sig.data(), digest.data(), 20, &key_, kb.data()), 0);
    }
    mpiFree(k);

    DsaKey fresh{};
    // The copies give fresh its own numbers, so dsaKeyFree on it leaves the shared key intact.
    fresh.p = mpiNewCopy(key_.p);
    fresh.q = mpiNewCopy(key_.q);
    fresh.g = mpiNewCopy(key_.g);
    ASSERT_EQ(dsaGeneratePrivateKey(&fresh), 0);
    EXPECT_EQ(fresh.kind, 2);
    EXPECT_LT(mpiCompare(fresh.value, fresh.q), 0);
    EXPECT_FALSE(mpiIsZero(fresh.value));
    Bytes kb(20);
    ASSERT_EQ(dsaRandomK(kb.data(), &fresh), 0);
    ASSERT_EQ(dsaSign(sig.data(), digest.data(), 20, &fresh, kb.data()), 0);
    ASSERT_EQ(dsaMakePublicKey(&fresh), 0);
    EXPECT_EQ(dsaVerify(sig.data(), digest.data(), 20, &fresh), 1);
    dsaKeyFree(&fresh);
}

TEST(Dsa, IncrementSeed)
{
    Bytes b{0xFF, 0xFF};
    // The bytes count as one big-endian number and the result is the carry out: FF FF wraps to 00
    // 00 and returns 1, while 01 FF becomes 02 00 and returns 0.
    EXPECT_EQ(dsaIncrementSeed(b.data(), 2), 1);
    EXPECT_EQ(b, (Bytes{0, 0}));
    Bytes c{0x01, 0xFF};
    EXPECT_EQ(dsaIncrementSeed(c.data(), 2), 0);
    EXPECT_EQ(c, (Bytes{0x02, 0x00}));
}

} // namespace
