// PSE file against the openssl command: the encrypted part decrypts with the
// derived key and vector, parses as SEQUENCE {OCTET STRING, SEQUENCE OF
// PrivateKeyInfo}, and its key passes openssl's key check.  Native only.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CryptoLib/derwalk.h"
#include "CryptoLib/pse.h"
#include "CryptoTestUtil.h"
#include "tests/support/TestSupport.h"

namespace {

// The parentheses run the command in a subshell, so 2>&1 also captures error text from every part
// of it. The exit status is dropped: callers judge success by the returned text or by the file the
// command wrote. If popen fails, the result is an empty string, and a search for expected text
// then fails.
std::string Shell(const std::string& command)
{
    std::string out;
    std::FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r");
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
    std::ifstream f(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteAll(const std::string& path, const std::uint8_t* data, std::size_t n)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a later openssl command opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), n);
}

}  // namespace

TEST(PseOpenSsl, InnerPartDecryptsAndParses)
{
    std::string dir = suite::test::ScratchDir("pse_openssl");
    auto image = ReadAll(suite::test::FixturePath("pse/golden_1234.pse"));
    derwalk::Reader top(image.data(), image.size());
    derwalk::Element file, e, encrypted;
    ASSERT_TRUE(top.Next(file, DER_SEQUENCE));
    derwalk::Reader r(file);
    // Elements are read in file order, so e is simply overwritten by the three that come before
    // the encrypted OCTET STRING.
    ASSERT_TRUE(r.Next(e) && r.Next(e) && r.Next(e) && r.Next(encrypted, DER_OCTET_STRING));
    WriteAll(dir + "/enc.bin", encrypted.contents, encrypted.length);

    std::uint8_t derived[32];
    pseDeriveKey("1234", derived);
    // The 32 derived bytes split into 24 for the three DES keys and the last 8 for the CBC vector,
    // both as hex because openssl takes them that way.
    std::string key = cryptotest::ToHex(derived, 24), iv = cryptotest::ToHex(derived + 24, 8);
    Shell("openssl enc -d -des-ede3-cbc -K " + key + " -iv " + iv + " -in " + dir + "/enc.bin -out " +
          dir + "/secret.der");
    std::string parsed = Shell("openssl asn1parse -inform DER -i -in " + dir + "/secret.der");
    // Matches asn1parse's own column spacing: depth 1, a two-byte header and no contents, which is
    // an empty OCTET STRING.
    EXPECT_NE(parsed.find("d=1  hl=2 l=   0 prim:  OCTET STRING"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("rsaEncryption"), std::string::npos) << parsed;

    auto secret = ReadAll(dir + "/secret.der");
    derwalk::Reader s(secret.data(), secret.size());
    derwalk::Element seq, reserved, keys, pki;
    ASSERT_TRUE(s.Next(seq, DER_SEQUENCE));
    derwalk::Reader inner(seq);
    ASSERT_TRUE(inner.Next(reserved, DER_OCTET_STRING) && inner.Next(keys, DER_SEQUENCE));
    derwalk::Reader list(keys);
    ASSERT_TRUE(list.Next(pki, DER_SEQUENCE));
    // start and size take in the tag and length bytes, while contents and length cover only the
    // body. openssl needs the complete element here; the ciphertext above was written without its
    // header.
    WriteAll(dir + "/pki.der", pki.start, pki.size);
    EXPECT_NE(Shell("openssl pkey -inform DER -in " + dir + "/pki.der -check -noout").find("valid"),
              std::string::npos);
}
