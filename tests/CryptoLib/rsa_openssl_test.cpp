// RSA and DSA against the openssl command: keys checked by OpenSSL, type-1
// signatures byte-equal to OpenSSL's, type-2 encryption in both directions,
// and our DSA signatures verified by OpenSSL. Native only (runs
// /usr/bin/openssl). Keys travel as DER written by a small writer below.
#include "CryptoLib/dsa.h"
#include "CryptoLib/mpicore.h"
#include "CryptoLib/rsa.h"
#include "common/AttributeList.h"
#include "common/KeyAttributes.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// --- minimal DER writer (definite lengths, INTEGER and SEQUENCE) ---
void PutLength(Bytes& out, std::size_t n)
{
    // Lengths below 128 take one byte. Longer ones take a count byte with the top bit set, then
    // the length in big-endian order: 300 is 0x12C and becomes 82 01 2C.
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
        return;
    }
    Bytes len;
    // Each lower byte is taken first and inserted at the front, which gives big-endian order. The
    // loop ends once n is zero, so no leading zero byte appears, as DER requires.
    for (; n; n >>= 8)
        len.insert(len.begin(), static_cast<std::uint8_t>(n));
    out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
}

Bytes Tlv(std::uint8_t tag, const Bytes& body)
{
    Bytes out{tag};
    PutLength(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Encodes an unsigned big-endian magnitude as a DER INTEGER in its shortest form. For example 00
// 00 80 is stripped to 80, gets a zero in front because its top bit is set, and comes out as 02 02
// 00 80.
Bytes Integer(Bytes magnitude)
{
    // One byte is kept even if it is zero, because the value 0 is encoded as a single zero byte
    // and not as an empty body.
    while (magnitude.size() > 1 && magnitude[0] == 0)
        magnitude.erase(magnitude.begin());
    if (magnitude.empty())
        magnitude.push_back(0);
    // DER integers are signed, so without the extra zero a magnitude with its top bit set would be
    // read as negative.
    if (magnitude[0] & 0x80)
        magnitude.insert(magnitude.begin(), 0);
    return Tlv(0x02, magnitude);
}

// Exports a library number at its significant length and leaves the sign byte to the other
// overload.
Bytes Integer(MpiConst n)
{
    Bytes b(static_cast<std::size_t>(mpiByteLength(n)));
    mpiOutput(b.data(), b.size(), n);
    return Integer(b);
}

// The items must already be complete encodings. They are joined in the order given, and the outer
// length covers them all.
Bytes Sequence(const std::vector<Bytes>& items)
{
    Bytes body;
    for (const Bytes& i : items)
        body.insert(body.end(), i.begin(), i.end());
    return Tlv(0x30, body);
}

// The order of the fields is fixed by the RSAPrivateKey structure, whose leading version 0 stands
// for a two-prime key. Bytes{0} is a vector holding one zero byte, not an empty one. The key must
// still have its primes and CRT parts.
Bytes RsaPrivateKeyDer(const RsaKey& k)
{
    return Sequence({Integer(Bytes{0}), Integer(k.n), Integer(k.e), Integer(k.d), Integer(k.p), Integer(k.q),
                     Integer(k.dP), Integer(k.dQ), Integer(k.qInv)});
}

// --- files and commands ---
void WriteFile(const std::string& path, const Bytes& data)
{
    // The stream is closed when the function returns, so an openssl command started afterwards
    // finds the complete file.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes ReadFile(const std::string& path)
{
    // A file that cannot be opened yields an empty vector, so a missing output shows up as a
    // mismatch in the caller's comparison.
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Returns the status from std::system, which the tests only compare with zero. Error output is
// dropped here, while callers redirect standard output themselves where they want it silent.
int Shell(const std::string& command)
{
    return std::system((command + " 2>/dev/null").c_str());
}

class OpensslPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running, so no test works with an empty
        // dir_.
        if (Shell("/usr/bin/openssl version >/dev/null") != 0)
            GTEST_SKIP() << "openssl not available";
        dir_ = suite::test::ScratchDir("openssl");
    }
    // The result is put into shell commands without quotes, so names must not contain spaces or
    // characters special to the shell.
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(OpensslPeer, GeneratedKeysPassOpensslCheck)
{
    for (int bits : {1024, 2048, 4096}) {
        RsaKey key{};
        ASSERT_EQ(rsaGenerateKey(&key, bits, 65537, 1), 0) << bits;
        EXPECT_EQ(key.size, bits / 8);
        // The modulus must have exactly the requested number of bits; a product of the primes one
        // bit short would fail here.
        EXPECT_EQ(mpiLogb2(key.n), bits);
        const std::string file = Path("key" + std::to_string(bits) + ".der");
        WriteFile(file, RsaPrivateKeyDer(key));
        EXPECT_EQ(Shell("/usr/bin/openssl rsa -inform DER -in " + file + " -check -noout >/dev/null"), 0) << bits;
        rsaKeyFree(&key);
    }
}

TEST_F(OpensslPeer, BuiltPrivateKeyEncodingsPassOpensslCheck)
{
    RsaKey key{};
    ASSERT_EQ(rsaGenerateKey(&key, 1024, 65537, 1), 0);
    CAttributeList list;
    ASSERT_EQ(rsaKeyToObject(&list, &key), CKR_OK);
    Bytes der(2048), info(2048);
    // Both lengths work in two directions: they hand in the capacity of the buffer and come back
    // as the number of bytes written, to which the buffers are then cut.
    CK_ULONG derLength = static_cast<CK_ULONG>(der.size()), infoLength = static_cast<CK_ULONG>(info.size());
    ASSERT_EQ(rsaBuildPrivateKey(der.data(), &derLength, &list), CKR_OK);
    ASSERT_EQ(rsaBuildPrivateKeyInfo(info.data(), &infoLength, &list), CKR_OK);
    der.resize(derLength);
    info.resize(infoLength);
    // Our RSAPrivateKey is what the test's own writer makes, and what OpenSSL
    // writes back in the traditional form.
    EXPECT_EQ(der, RsaPrivateKeyDer(key));
    WriteFile(Path("info.der"), info);
    EXPECT_EQ(Shell("/usr/bin/openssl pkey -inform DER -in " + Path("info.der") + " -check -noout >/dev/null"), 0);
    // OpenSSL reads the PrivateKeyInfo wrapper and writes only the inner RSAPrivateKey. DER allows
    // one encoding per value, so the result can be compared byte for byte.
    ASSERT_EQ(Shell("/usr/bin/openssl rsa -inform DER -in " + Path("info.der") + " -traditional -outform DER -out " +
                    Path("trad.der")),
              0);
    EXPECT_EQ(ReadFile(Path("trad.der")), der);
    rsaKeyFree(&key);
}

TEST_F(OpensslPeer, SignaturesAndEncryptionMatchOpenssl)
{
    RsaKey key{};
    ASSERT_EQ(rsaGenerateKey(&key, 2048, 65537, 1), 0);
    const std::string keyFile = Path("key.der");
    WriteFile(keyFile, RsaPrivateKeyDer(key));
    const int size = key.size;

    // Type 1: a SHA-1 DigestInfo, signed by both sides; PKCS #1 v1.5
    // signatures are deterministic, so the bytes must be equal.
    Bytes digestInfo = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    // The 15 header bytes announce a 20-byte digest (0x14) and 0x21 = 33 bytes after the first
    // two, so the block is complete at 35 bytes.
    for (int i = 0; i < 20; ++i)
        digestInfo.push_back(static_cast<std::uint8_t>(0xA0 + i));
    // pkeyutl takes at most 64 bytes; the longest block (size - 11 bytes of
    // data) goes through rsautl.
    for (const Bytes& data : {digestInfo, Bytes{0x01}, Bytes(64, 0x9D), Bytes(static_cast<std::size_t>(size - 11), 0xC3)}) {
        Bytes block(static_cast<std::size_t>(size));
        // The second argument 1 asks for block type 1, while the encryption below passes 0 to get
        // type 2.
        ASSERT_EQ(rsaPad(block.data(), 1, size, data.data(), static_cast<int>(data.size())), size);
        ASSERT_GT(rsaPrivateCrypt(block.data(), size, &key), 0);
        WriteFile(Path("tbs"), data);
        // Inputs of 35, 1 and 64 bytes go to pkeyutl. The last one has 256 - 11 = 245 bytes and
        // takes the other tool.
        const std::string tool = data.size() <= 64 ? "pkeyutl -pkeyopt rsa_padding_mode:pkcs1" : "rsautl -pkcs";
        ASSERT_EQ(Shell("/usr/bin/openssl " + tool + " -sign -keyform DER -inkey " + keyFile + " -in " + Path("tbs") +
                        " -out " + Path("sig")),
                  0);
        EXPECT_EQ(ReadFile(Path("sig")), block) << data.size();
        // And our public operation recovers it.
        ASSERT_GT(rsaPublicCrypt(block.data(), size, &key), 0);
        Bytes recovered(static_cast<std::size_t>(size));
        // Here 0 means that types 0 and 1 are accepted. The return value is the data length, and
        // the buffer is cut to it before comparing.
        ASSERT_EQ(rsaUnpad(recovered.data(), 0, block.data(), size), static_cast<int>(data.size()));
        recovered.resize(data.size());
        EXPECT_EQ(recovered, data);
    }

    // Type 2: ours encrypts, OpenSSL decrypts.
    Bytes secret = {'s', 'e', 'c', 'r', 'e', 't', ' ', 'k', 'e', 'y', 0x00, 0xFF, 0x10};
    Bytes block(static_cast<std::size_t>(size));
    ASSERT_EQ(rsaPad(block.data(), 0, size, secret.data(), static_cast<int>(secret.size())), size);
    ASSERT_GT(rsaPublicCrypt(block.data(), size, &key), 0);
    WriteFile(Path("ct"), block);
    ASSERT_EQ(Shell("/usr/bin/openssl pkeyutl -decrypt -keyform DER -inkey " + keyFile + " -in " + Path("ct") +
                  " -out " + Path("pt") + " -pkeyopt rsa_padding_mode:pkcs1"),
              0);
    // Type 2 padding is random, so ciphertexts cannot be compared; each direction is judged by the
    // decrypted text. The secret contains a zero byte, which must survive because only the first
    // zero after the padding is the separator.
    EXPECT_EQ(ReadFile(Path("pt")), secret);

    // OpenSSL encrypts, ours decrypts.
    WriteFile(Path("pt2"), secret);
    ASSERT_EQ(Shell("/usr/bin/openssl pkeyutl -encrypt -keyform DER -inkey " + keyFile + " -in " + Path("pt2") +
                  " -out " + Path("ct2") + " -pkeyopt rsa_padding_mode:pkcs1"),
              0);
    Bytes ct = ReadFile(Path("ct2"));
    // The private operation below is told to read size bytes, so a missing or short file has to
    // stop the test here.
    ASSERT_EQ(ct.size(), static_cast<std::size_t>(size));
    ASSERT_GT(rsaPrivateCrypt(ct.data(), size, &key), 0);
    Bytes plain(static_cast<std::size_t>(size));
    // The flag 1 makes rsaUnpad expect type 2, the reverse of the flag rsaPad takes for that type.
    ASSERT_EQ(rsaUnpad(plain.data(), 1, ct.data(), size), static_cast<int>(secret.size()));
    plain.resize(secret.size());
    EXPECT_EQ(plain, secret);
    rsaKeyFree(&key);
}

TEST_F(OpensslPeer, DsaSignaturesVerifyWithOpenssl)
{
    // Fresh 1024-bit parameters from a random seed, a fresh key pair.
    Bytes seed(20);
    // The formula gives the same bytes on each run, beginning 0x5C, 0x57, 0x4A.
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<std::uint8_t>(0x5C ^ (i * 11));
    DsaKey key{};
    // Starting at -1 lets the range check below notice a counter that was never written.
    int counter = -1;
    ASSERT_EQ(dsaGenerateParameters(&key, &counter, 1024, seed.data(), 20), 0);
    EXPECT_GE(counter, 0);
    EXPECT_LT(counter, 4096);
    ASSERT_EQ(dsaGeneratePrivateKey(&key), 0);
    // The value field holds the private number x only until dsaMakePublicKey puts the public y in
    // its place. The copy must be made before that, since the key file and the signer both need x.
    MpiNumber x = mpiNewCopy(key.value);
    ASSERT_EQ(dsaMakePublicKey(&key), 0);
    // DSAPrivateKey: version, p, q, g, y, x.
    const std::string keyFile = Path("dsa.der");
    WriteFile(keyFile, Sequence({Integer(Bytes{0}), Integer(key.p), Integer(key.q), Integer(key.g),
                                 Integer(key.value), Integer(x)}));
    ASSERT_EQ(Shell("/usr/bin/openssl pkey -inform DER -in " + keyFile + " -noout"), 0);

    DsaKey signer{};
    // The signer borrows p, q and g from key and takes the copied x. It must not be passed to
    // dsaKeyFree, or the shared numbers would be freed twice.
    signer.p = key.p;
    signer.q = key.q;
    signer.g = key.g;
    signer.value = x;
    signer.kind = 2;
    for (const char* message : {"abc", "message two", ""}) {
        Bytes digest(20), sig(40), k(20);
        dsaSha1(digest.data(), reinterpret_cast<const std::uint8_t*>(message), std::char_traits<char>::length(message));
        // Each signature needs its own k: two signatures made with the same k and key would reveal
        // x.
        ASSERT_EQ(dsaRandomK(k.data(), &signer), 0);
        ASSERT_EQ(dsaSign(sig.data(), digest.data(), 20, &signer, k.data()), 0);
        EXPECT_EQ(dsaVerify(sig.data(), digest.data(), 20, &key), 1);
        // r || s wrapped as a DER SEQUENCE of two INTEGERs.
        WriteFile(Path("dgst"), digest);
        // The signature is two fixed 20-byte halves, whereas DER wants minimal signed integers.
        // Integer drops leading zeros and adds a sign byte where needed.
        WriteFile(Path("dsig"), Sequence({Integer(Bytes(sig.begin(), sig.begin() + 20)),
                                          Integer(Bytes(sig.begin() + 20, sig.end()))}));
        EXPECT_EQ(Shell("/usr/bin/openssl pkeyutl -verify -keyform DER -inkey " + keyFile + " -in " + Path("dgst") +
                      " -sigfile " + Path("dsig") + " >/dev/null"),
                  0)
            << message;
        // A changed digest is refused by OpenSSL as well.
        digest[0] ^= 1;
        WriteFile(Path("dgst"), digest);
        // The same command succeeded just before with the original digest, so this failure comes
        // from the changed bit and not from a bad command line.
        EXPECT_NE(Shell("/usr/bin/openssl pkeyutl -verify -keyform DER -inkey " + keyFile + " -in " + Path("dgst") +
                      " -sigfile " + Path("dsig") + " >/dev/null"),
                  0);
    }
    // The copy belongs to this test and is freed once here; dsaKeyFree then releases the numbers
    // that signer had borrowed.
    mpiFree(x);
    dsaKeyFree(&key);
}

} // namespace
