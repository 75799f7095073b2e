// The ISO driver's key format: a PKCS #8 PrivateKeyInfo around an RSAPrivateKey,
// checked by OpenSSL's parser where it is at hand (native).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ScriptedReader.h"
#include "server/cards/CardISO.h"
#include "tests/support/TestSupport.h"

using cardtest::Hex;
using cardtest::ScriptedReader;

namespace {

// Decodes the hex into the component's bytes and takes its length from the decoded count. Nothing
// here compares that count with the array's size, so the hex must fit it.
template <size_t N>
void Put(KeyComponent<N>& c, const char* hex)
{
    std::vector<uint8_t> b = Hex(hex);
    c.length = static_cast<uint32_t>(b.size());
    std::copy(b.begin(), b.end(), c.bytes);
}

void FillKey(CardKeySpec& k)
{
    // 64 bytes whose first, B5, has its top bit set. DER integers are signed, so the encoding
    // needs a leading 00 and a length of 0x41. Of the parts below, exponent2 starts with 08 and
    // takes no such byte.
    Put(k.modulus, "b5edbae4a5d675c26bdce48e5668429e5986bd0b003a8bc2ea6900f54c2e46df"
                   "9a32d1a48a282dae4c2495147b2aacb54e89b95a8376c4ce41a06a480f8c5eef");
    Put(k.publicExponent, "010001");
    // Filled in although the encoding carries 0 in its place, so the test shows that a given value
    // is left out.
    Put(k.privateExponent, "91554251d9f142cd77e1546c28b6cd51366f9ea125239ff6abd00a45eaffa4f9"
                           "2e7ca116f973c4d4fd8663d7732e6b5b1acb9da6e4dc8e4510cca905d0ec9701");
    Put(k.prime1, "de886529f940f9c519ceca8aba64c939950ebd4714a066c6a512f4ad00677041");
    Put(k.prime2, "d14a0ecfd9dfece5cfa705ffab8fce0efe94524546e677ff11988ce0f6be032f");
    Put(k.exponent1, "c472c653e28d80b18651eeadbf547feb8c71e198215664c4922f84be40f00fc1");
    Put(k.exponent2, "08e741a20dfebcb13a183ce51783529cc8afbea03bd7ea1aebc0b59d8c61a0f9");
    Put(k.coefficient, "8307d0ca49e15f54db29cc63ca7ee235abda19e31bca15036e8151291b73cd89");
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a shell command line; false when no shell can be started here (Wine).
using suite::test::Shell;

TEST(FormatKey, PrivateKeyInfoAroundRsaPrivateKey)
{
    ScriptedReader reader;
    CCardISO card(&reader, 0, 0xA0);
    CardKeySpec key;
    FillKey(key);
    std::vector<uint8_t> out(1024);
    uint32_t len = static_cast<uint32_t>(out.size());
    ASSERT_EQ(card.FormatKey(&key, out.data(), &len), CKR_OK);
    ASSERT_GT(len, 200u);
    // Cut to the written length, so the hex text and the searches in it cover the encoding alone.
    out.resize(len);
    // SEQUENCE { INTEGER 0, SEQUENCE { rsaEncryption, NULL }, OCTET STRING { RSAPrivateKey } }
    const std::string hex = cardtest::ToHex(out.data(), out.size());
    EXPECT_EQ(hex.substr(0, 3 * 36 - 1),
              "30 82 01 14 02 01 00 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 04 81 FF "
              "30 81 FC 02 01 00 02 41 00 B5 ED");
    // 0x114 = 276 content bytes: 3 for the version, 15 for the algorithm, 3 for the OCTET STRING
    // header and 255 for the RSAPrivateKey. The outer header adds 4, which gives 280.
    EXPECT_EQ(len, 0x114u + 4);
    // e, then the private exponent left out as 0, then p with its leading zero.
    EXPECT_NE(hex.find("02 03 01 00 01 02 01 00 02 21 00 DE 88 65"), std::string::npos) << hex;

    std::string dir = suite::test::ScratchDir("formatkey");
    std::string der = dir + "/key.der", text = dir + "/asn1.txt";
    std::ofstream(der, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), len);
    int rc = -1;
    // Offset 22 is the OCTET STRING: 4 bytes of outer header, 3 of version and 15 of algorithm
    // come before it. The parser then shows the integers of the inner key.
    if (!Shell("openssl asn1parse -inform DER -in '" + der + "' -strparse 22 > '" + text + "' 2>&1", rc))
        GTEST_SKIP() << "no shell for the openssl command here";
    std::string parsed = ReadFile(text);
    ASSERT_EQ(rc, 0) << parsed;
    EXPECT_NE(parsed.find("prim: INTEGER           :00"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(":B5EDBAE4A5D675C2"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(":010001"), std::string::npos) << parsed;
    // Without the offset the outer structure is listed, where the algorithm's name stands. A shell
    // has already started above, so failing to start one is now an error.
    ASSERT_TRUE(Shell("openssl asn1parse -inform DER -in '" + der + "' > '" + text + "' 2>&1", rc));
    parsed = ReadFile(text);
    ASSERT_EQ(rc, 0) << parsed;
    EXPECT_NE(parsed.find("rsaEncryption"), std::string::npos) << parsed;
}

TEST(FormatKey, Refusals)
{
    ScriptedReader reader;
    CCardISO card(&reader, 0, 0xA0);
    CardKeySpec key;
    FillKey(key);
    std::vector<uint8_t> out(1024);
    uint32_t len = 1024;
    // Each case below undoes the one before it, so a refusal has a single cause.
    key.keyClass = 3;
    EXPECT_EQ(card.FormatKey(&key, out.data(), &len), CKR_DEVICE_ERROR);
    key.keyClass = 0;
    // Less than the 280 bytes this key encodes to.
    len = 100;
    EXPECT_EQ(card.FormatKey(&key, out.data(), &len), CKR_DEVICE_ERROR);
    len = 1024;
    key.prime2.length = 0;
    EXPECT_EQ(card.FormatKey(&key, out.data(), &len), CKR_DEVICE_ERROR);
    // Only the stated length changes; the prime's bytes stay as filled.
    key.prime2.length = 257;
    EXPECT_EQ(card.FormatKey(&key, out.data(), &len), CKR_DEVICE_ERROR);
}

} // namespace
