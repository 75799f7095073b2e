// PKCS #12 codec against the openssl command: the key derivation equals
// `openssl kdf PKCS12KDF`, and files our writer makes open in openssl and give
// back the same key and certificate.  Native only.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CryptoLib/pkcs12.h"
#include "CryptoTestUtil.h"
#include "tests/support/TestSupport.h"

using cryptotest::ToHex;
using suite::test::FixturePath;

namespace {

// Runs openssl through the shell and compares its answers with those of the PKCS #12 codec. One
// test derives the same bytes on both sides; the other builds a file from a key, a certificate and
// a secret, writes it, and lets openssl describe it and extract its contents. The shell helper
// returns standard output only and drops the exit status, so a failed command shows up as empty or
// missing text. Where success itself is the question, the command line echoes a word of its own.
std::string Shell(const std::string& command)
{
    std::string out;
    // The parentheses make the redirection cover a whole pipeline. A command whose messages matter
    // has to merge them into standard output itself, inside its own parentheses.
    std::FILE* p = popen(("(" + command + ") 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    std::array<char, 512> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    pclose(p);
    return out;
}

std::vector<std::uint8_t> ReadAll(const std::string& path)
{
    // A file that could not be opened reads as empty, so a failed extraction ends as a mismatch
    // with the fixture.
    std::ifstream f(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Keeps hex digits only, so the colons and line end that openssl prints vanish: "8A:AA" becomes
// "8aaa", the form ToHex is compared in.
std::string Lower(std::string s)
{
    std::string out;
    for (char c : s)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

TEST(Pkcs12OpenSsl, KdfEqualsOpenSsl)
{
    struct Case {
        std::string pin;
        std::string saltHex;
        std::uint32_t iterations;
        int id;
        // SHA-1 yields 20 bytes at a time: 24 and 40 need a second block, 20 fits exactly, and 5,
        // 8 and 16 are cut short.
        std::size_t length;
    } cases[] = {
        {"1234", "0102030405060708", 1, 1, 24},  {"1234", "0102030405060708", 2048, 2, 8},
        {"secret pin", "a0d2eebaa5bcf54bff675019b79e54f3", 1, 3, 20},
        {"x", "00", 7, 1, 16}, {"a much longer password that spans blocks of sixty-four bytes!!",
                                 "ffeeddccbbaa9988", 3, 1, 40},
        {"", "0102030405060708", 1, 1, 5},
    };
    for (const Case& c : cases) {
        // openssl's hexpass takes the password as raw bytes, so it is spelled out here as two-byte
        // characters with a two-byte zero at the end: "1234" becomes 00310032003300340000, and an
        // empty PIN just 0000. The library gets the plain PIN and does this widening itself.
        std::string bmp;
        for (char ch : c.pin) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "00%02x", static_cast<unsigned char>(ch));
            bmp += hex;
        }
        bmp += "0000";
        std::string expected = Lower(Shell(
            "openssl kdf -keylen " + std::to_string(c.length) + " -kdfopt digest:SHA1 -kdfopt hexpass:" +
            bmp + " -kdfopt hexsalt:" + c.saltHex + " -kdfopt iter:" + std::to_string(c.iterations) +
            " -kdfopt id:" + std::to_string(c.id) + " PKCS12KDF"));
        // Two digits per byte. An openssl without this kdf command prints nothing usable and stops
        // the test here, before any comparison.
        ASSERT_EQ(expected.size(), 2 * c.length) << "openssl kdf failed";
        auto salt = cryptotest::Hex(c.saltHex);
        std::vector<std::uint8_t> out(c.length);
        ASSERT_EQ(p12DeriveKey(reinterpret_cast<const std::uint8_t*>(c.pin.data()), c.pin.size(),
                               salt.data(), salt.size(), c.iterations,
                               static_cast<std::uint8_t>(c.id), out.data(), out.size()),
                  0);
        EXPECT_EQ(ToHex(out.data(), out.size()), expected) << c.pin;
    }
}

TEST(Pkcs12OpenSsl, OurFilesOpenInOpenSsl)
{
    std::string dir = suite::test::ScratchDir("pkcs12_openssl");
    const std::uint8_t pin[] = {'1', '2', '3', '4', 0};
    for (const char* kind : {"rsa4096", "dsa"}) {
        SCOPED_TRACE(kind);
        auto key = ReadAll(FixturePath(std::string("p12/") + kind + "_key.der"));
        auto cert = ReadAll(FixturePath(std::string("p12/") + (std::string(kind) == "dsa" ? "dsa" : "rsa") + "_cert.der"));
        const std::uint8_t id[] = {0x11, 0x22, 0x33};
        CPkcs12Context p12;
        // A context without a file accepts any PIN, so nothing is verified here; the call supplies
        // the PIN that openssl must use later.
        ASSERT_EQ(p12.CheckPIN(pin, sizeof pin), CKR_OK);
        ASSERT_EQ(p12.Add(CKO_PRIVATE_KEY, key.data(), key.size(), id, 3, "Key one", 7, nullptr, 0), CKR_OK);
        ASSERT_EQ(p12.Add(CKO_CERTIFICATE, cert.data(), cert.size(), id, 3, "Key one", 7, nullptr, 0), CKR_OK);
        // The first three bytes are given and the other 21 are zero. The secret is there so that
        // openssl has to cope with such an entry while it extracts the key and certificate.
        const std::uint8_t secret[24] = {9, 8, 7};
        ASSERT_EQ(p12.Add(CKO_SECRET_KEY, secret, sizeof secret, id, 3, nullptr, 0, nullptr, 0), CKR_OK);
        std::string path = dir + "/" + kind + ".p12";
        ASSERT_EQ(p12.Write(path.c_str()), CKR_OK);

        // The -info report goes to standard error, hence the inner 2>&1.
        std::string info = Shell("(openssl pkcs12 -info -noout -legacy -passin pass:1234 -in " + path + " 2>&1)");
        EXPECT_NE(info.find("MAC: sha1, Iteration 1\n"), std::string::npos) << info;
        EXPECT_NE(info.find("MAC length: 20, salt length: 16"), std::string::npos) << info;
        EXPECT_NE(info.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 1"),
                  std::string::npos) << info;
        std::string keyOut = path + ".key.der";
        // The first command prints PEM; the second turns it into unencrypted PKCS #8 DER, so the
        // key can be compared byte for byte with the one put in.
        Shell("openssl pkcs12 -nodes -nocerts -legacy -passin pass:1234 -in " + path +
            " | openssl pkcs8 -topk8 -nocrypt -outform DER -out " + keyOut);
        EXPECT_EQ(ReadAll(keyOut), key);
        std::string certOut = path + ".cert.der";
        // -clcerts selects certificates that carry a localKeyID, so this also depends on the id
        // having been written.
        Shell("openssl pkcs12 -nokeys -clcerts -legacy -passin pass:1234 -in " + path +
            " | openssl x509 -outform DER -out " + certOut);
        EXPECT_EQ(ReadAll(certOut), cert);
        std::string text = Shell("openssl pkcs12 -nodes -legacy -passin pass:1234 -in " + path);
        EXPECT_NE(text.find("friendlyName: Key one"), std::string::npos);
        EXPECT_NE(text.find("localKeyID: 11 22 33"), std::string::npos);
        // The wrong password is refused by openssl too (the MAC covers everything).
        EXPECT_EQ(Shell("openssl pkcs12 -info -noout -legacy -passin pass:1235 -in " + path +
                      " >/dev/null 2>&1 && echo opened"),
                  "");
    }
}
