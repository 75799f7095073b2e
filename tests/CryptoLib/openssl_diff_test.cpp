// Differential test: a few hundred random inputs through our digests and
// ciphers and through the openssl command of this machine (legacy provider
// for DES, RC2 and RC4). Native only: it runs the Linux openssl program.
#include "CryptoLib/aes.h"
#include "CryptoLib/des.h"
#include "CryptoLib/md5.h"
#include "CryptoLib/rc2.h"
#include "CryptoLib/rc4.h"
#include "CryptoLib/sha.h"
#include "CryptoTestUtil.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

using namespace cryptotest;

namespace {

// Encrypts or hashes random input with the library and compares the result, as hex, with what the
// openssl program makes of the same bytes. The fixture supplies the random data and passes input
// and result through two files in a scratch directory. The block cipher tests use ECB on whole
// blocks, so the library's single-block calls can simply be looped over the buffer. DES and AES
// results are also decrypted again and compared with the input.
constexpr int kCasesPerAlgorithm = 40;

// A new fixture object is made for each test, so the generator restarts from its seed and a test
// draws the same inputs whether it runs alone or with the others.
class OpenSslDiff : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The shell returns a non-zero status when the program is absent. A skip in SetUp also
        // keeps the test body from running, so the bodies can rely on m_dir being set.
        if (std::system("openssl version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no openssl program";
        m_dir = suite::test::ScratchDir("openssl-diff");
    }

    std::vector<std::uint8_t> Random(std::size_t n)
    {
        std::vector<std::uint8_t> v(n);
        for (auto& b : v)
            b = std::uint8_t(m_rng());
        return v;
    }

    // Gives 0 to n - 1; n must not be 0.
    std::size_t Below(std::size_t n) { return std::size_t(m_rng() % n); }

    // Runs "openssl <arguments> -out <result file> [-in] <data file>" and returns the
    // result; dgst takes its input file without -in.
    std::vector<std::uint8_t> OpenSsl(const std::string& arguments, const std::vector<std::uint8_t>& data)
    {
        const std::string in = m_dir + "/in.bin", out = m_dir + "/out.bin";
        {
            // The inner block closes the stream, so the data is flushed to disk before openssl
            // opens the file.
            std::ofstream f(in, std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        }
        // Both file names are reused by every call. Without the removal, a failed run would hand
        // back the previous case's result.
        std::remove(out.c_str());
        const bool digest = arguments.rfind("dgst", 0) == 0;
        const std::string command = "openssl " + arguments + " -out " + out + (digest ? " " : " -in ") +
                                    in + " 2>" + m_dir + "/err.txt";
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded here and the result is still read.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream f(out, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
    }

    std::mt19937 m_rng{20261219};
    std::string m_dir;
};

// Naming one provider explicitly stops openssl from loading the default one by itself, so both are
// listed.
const char* const kLegacy = " -provider legacy -provider default";

} // namespace

TEST_F(OpenSslDiff, Digests)
{
    for (int n = 0; n < kCasesPerAlgorithm; ++n) {
        // Lengths run from 0 to 599, which takes in the empty message and inputs of several
        // 64-byte blocks.
        const auto data = Random(Below(600));
        std::uint8_t d[20];
        ShaContext sha;
        shaInit(&sha);
        shaUpdate(&sha, data.data(), data.size());
        shaFinal(d, &sha);
        EXPECT_EQ(ToHex(d, 20), ToHex(OpenSsl("dgst -sha1 -binary", data))) << data.size();
        Md5Context md5;
        md5Init(&md5);
        md5Update(&md5, data.data(), data.size());
        md5Final(d, &md5);
        EXPECT_EQ(ToHex(d, 16), ToHex(OpenSsl("dgst -md5 -binary", data))) << data.size();
    }
}

TEST_F(OpenSslDiff, DesFamily)
{
    struct Variant {
        const char* cipher;
        std::size_t keyLength;
    };
    for (const Variant v : {Variant{"des-ecb", 8}, Variant{"des-ede-ecb", 16}, Variant{"des-ede3-ecb", 24}}) {
        for (int n = 0; n < kCasesPerAlgorithm; ++n) {
            const auto key = Random(v.keyLength);
            // 8 to 160 bytes, a whole number of blocks as -nopad demands.
            auto data = Random(8 * (1 + Below(20)));
            const auto expected = OpenSsl(std::string("enc -") + v.cipher + " -nopad -K " + ToHex(key) + kLegacy, data);
            DesContext ctx;
            ASSERT_EQ(des3SetKey(&ctx, key.data(), key.size()), 0);
            const auto plain = data;
            for (std::size_t off = 0; off < data.size(); off += 8) {
                // An 8-byte key encrypts through desCrypt but is decrypted below through des3Crypt
                // like the others. That works only if des3SetKey sets up a short key so that the
                // triple operation equals single DES.
                if (v.keyLength == 8)
                    desCrypt(0, &ctx, data.data() + off, data.data() + off);
                else
                    des3Crypt(0, &ctx, data.data() + off, data.data() + off);
            }
            EXPECT_EQ(ToHex(data), ToHex(expected)) << v.cipher << " key " << ToHex(key);
            for (std::size_t off = 0; off < data.size(); off += 8)
                des3Crypt(kDesDecrypt, &ctx, data.data() + off, data.data() + off);
            EXPECT_EQ(data, plain);
        }
    }
}

TEST_F(OpenSslDiff, Aes)
{
    for (std::size_t keyLength : {16u, 24u, 32u}) {
        for (int n = 0; n < kCasesPerAlgorithm; ++n) {
            const auto key = Random(keyLength);
            const auto data = Random(16 * (1 + Below(12)));
            // openssl names the cipher by key bits: 24 bytes become aes-192-ecb.
            const auto expected = OpenSsl("enc -aes-" + std::to_string(keyLength * 8) +
                                              "-ecb -nopad -K " + ToHex(key), data);
            for (bool portable : {true, false}) {
                // The key is set after the guard, so schedule, encryption and decryption all run
                // under the same setting. Both settings are compared with the one openssl result.
                PathGuard guard(portable);
                AesContext ctx;
                // Success is 1 here, while the DES, RC2 and RC4 key functions return 0.
                ASSERT_EQ(aesSetKey(key.data(), key.size(), 3, &ctx), 1);
                auto out = data;
                for (std::size_t off = 0; off < out.size(); off += 16)
                    aesEncrypt(out.data() + off, out.data() + off, &ctx);
                EXPECT_EQ(ToHex(out), ToHex(expected)) << keyLength << (portable ? " portable" : "");
                for (std::size_t off = 0; off < out.size(); off += 16)
                    aesDecrypt(out.data() + off, out.data() + off, &ctx);
                EXPECT_EQ(out, data);
            }
        }
    }
}

TEST_F(OpenSslDiff, Rc2AndRc4)
{
    for (int n = 0; n < kCasesPerAlgorithm; ++n) {
        // openssl's rc2-ecb takes a 16-byte key with 128 effective bits.
        const auto key = Random(16);
        auto data = Random(8 * (1 + Below(20)));
        const auto expected = OpenSsl("enc -rc2-ecb -nopad -K " + ToHex(key) + kLegacy, data);
        Rc2Context ctx{};
        ASSERT_EQ(rc2SetKey(&ctx, key.data(), key.size()), 0);
        for (std::size_t off = 0; off < data.size(); off += 8)
            rc2Crypt(0, &ctx, data.data() + off, data.data() + off);
        EXPECT_EQ(ToHex(data), ToHex(expected)) << ToHex(key);
    }
    for (int n = 0; n < kCasesPerAlgorithm; ++n) {
        const auto key = Random(16);
        // Every fourth input is long enough for the wide-state path.
        const auto data = Random(n % 4 == 3 ? 2048 + Below(8000) : Below(700));
        const auto expected = OpenSsl("enc -rc4 -K " + ToHex(key) + kLegacy, data);
        Rc4Context ctx;
        ASSERT_EQ(rc4SetKey(&ctx, key.data(), key.size()), 0);
        std::vector<std::uint8_t> out(data.size());
        rc4Crypt(0, &ctx, out.data(), data.data(), data.size());
        EXPECT_EQ(ToHex(out), ToHex(expected)) << ToHex(key);
    }
}
