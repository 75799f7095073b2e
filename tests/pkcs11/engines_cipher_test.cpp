// The symmetric cipher engines of the crypto token (slot 1000): every cipher
// mechanism against `openssl enc` results for the same key and IV (with and
// without padding, single-part and in uneven update pieces), the CBC padding
// and buffering rules, the parameter and key-size checks, the session-less
// engines of the token-file codecs and the secret-key generators.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/ByteBuffer.h"
#include "pkcs11.h"
#include "pkcs11/EngineCiphers.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Turns each pair of hex digits into one byte, so "0a1b" gives 0x0a and 0x1b. The i + 1 bound
// skips an unpaired last digit instead of reading past the string, and std::stoi throws when a
// pair starts with something that is no hex digit.
Bytes Hex(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}
// Counts upwards from a start value, so a misplaced, repeated or dropped byte shows up in a
// comparison. Each value is cast to a byte and would wrap after 255; Range(100, 32) ends at 131.
Bytes Range(int from, int count)
{
    Bytes b;
    for (int i = 0; i < count; ++i)
        b.push_back(static_cast<unsigned char>(from + i));
    return b;
}

const Bytes kDesKey = Hex("0123456789abcdef");
// Three different 8-byte keys. The first 16 bytes equal the two-key value used in CodecEngines,
// yet the ciphertexts differ because the third key is not the first one again.
const Bytes kDes3Key = Hex("0123456789abcdeffedcba987654321089abcdef01234567");
const Bytes kKey16 = Hex("000102030405060708090a0b0c0d0e0f");
const Bytes kKey32 = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kIv8 = Hex("1122334455667788");
const Bytes kIv16 = Hex("00112233445566778899aabbccddeeff");
// Plain texts: 37 bytes for the padded and stream mechanisms, 32 for the others.
const Bytes kPlain37 = Range(0, 37);
// 32 bytes are four 8-byte or two 16-byte blocks, so the mechanisms without padding accept them,
// while 37 leaves a remainder of 5 for both block sizes.
const Bytes kPlain32 = Range(100, 32);

// Gives each test a freshly initialized library and one read-only session on slot 1000. Key()
// makes the key objects, Run() and RunInPlace() drive a whole operation over the session h, and
// tests that care about single calls use h directly.
class CryptoTokenCipher : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT here makes gtest skip the test body, so no test runs with an unopened
        // session. TearDown still runs, and C_Finalize ends the session together with the keys and
        // any operation left active in it.
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(C_OpenSession(1000, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    }
    void TearDown() override { C_Finalize(nullptr); }

    // Imports raw key bytes as a secret key allowed to encrypt and decrypt. CKA_TOKEN is not
    // given, so it is a session object, which a read-only session may create. The length is passed
    // on unchecked, which lets ParameterAndKeyChecks import AES keys of odd sizes.
    CK_OBJECT_HANDLE Key(CK_KEY_TYPE type, const Bytes& value)
    {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_KEY_TYPE, &type, sizeof(type)},
                            {CKA_ENCRYPT, &yes, sizeof(yes)},
                            {CKA_DECRYPT, &yes, sizeof(yes)},
                            {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()}};
        CK_OBJECT_HANDLE key = 0;
        // The count must match the entries of the template. EXPECT is used because ASSERT cannot
        // stand in a function that returns a value; after a failure the caller carries on with the
        // returned handle and fails at its init.
        EXPECT_EQ(C_CreateObject(h, t, 5, &key), CKR_OK);
        return key;
    }

    // Runs one direction single-part, or in pieces of 1, 5, 17 and the rest
    // units; a unit is one byte where partial blocks are allowed (padded
    // encryption, the stream), otherwise one block.
    CK_RV Run(bool encrypt, CK_MECHANISM* m, CK_OBJECT_HANDLE key, const Bytes& in, Bytes* out, bool pieces,
              std::size_t unit = 1)
    {
        // A refused init is returned as it is and leaves *out untouched, so callers can compare
        // the code directly.
        CK_RV rv = encrypt ? C_EncryptInit(h, m, key) : C_DecryptInit(h, m, key);
        if (rv != CKR_OK)
            return rv;
        // The extra 32 bytes leave room for a padding block. This happens before the input is
        // copied, so `in` must not be the same vector as *out, or the data would be zeroed first.
        out->assign(in.size() + 32, 0);
        // n carries the room into each call and the produced length back out, so it has to be set
        // again before the next call.
        CK_ULONG n = out->size();
        Bytes input = in;
        if (!pieces) {
            rv = encrypt ? C_Encrypt(h, input.data(), input.size(), out->data(), &n)
                         : C_Decrypt(h, input.data(), input.size(), out->data(), &n);
            out->resize(rv == CKR_OK ? n : 0);
            return rv;
        }
        std::size_t at = 0, produced = 0;
        // The last piece is the whole input size, which min() cuts down to what is left, so
        // everything is consumed. 37 bytes with unit 1 go in as 1, 5, 17 and 14; 32 bytes with
        // unit 8 go in as 8, 24, 0 and 0, so updates of length zero are exercised too.
        for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{17}, input.size()}) {
            const std::size_t take = std::min(piece * unit, input.size() - at);
            n = out->size() - produced;
            rv = encrypt ? C_EncryptUpdate(h, input.data() + at, take, out->data() + produced, &n)
                         : C_DecryptUpdate(h, input.data() + at, take, out->data() + produced, &n);
            // After a failed update *out still has its full scratch size, so its content means
            // something only when CKR_OK is returned.
            if (rv != CKR_OK)
                return rv;
            at += take;
            produced += n;
        }
        n = out->size() - produced;
        rv = encrypt ? C_EncryptFinal(h, out->data() + produced, &n) : C_DecryptFinal(h, out->data() + produced, &n);
        // The final call may add held bytes or a padding block. If it fails, the output of the
        // updates is kept and nothing is added.
        out->resize(produced + (rv == CKR_OK ? n : 0));
        return rv;
    }

    // Run with the output in the input's own buffer: the input starts
    // `inputAt` bytes in, the output `outputAt` bytes in, so every call's two
    // areas overlap.
    CK_RV RunInPlace(bool encrypt, CK_MECHANISM* m, CK_OBJECT_HANDLE key, const Bytes& in, Bytes* out, bool pieces,
                     std::size_t unit, std::size_t inputAt, std::size_t outputAt)
    {
        CK_RV rv = encrypt ? C_EncryptInit(h, m, key) : C_DecryptInit(h, m, key);
        if (rv != CKR_OK)
            return rv;
        // One buffer holds both areas: the two offsets, the data and 32 spare bytes for padding.
        // It is never resized afterwards, because data, start and output all point into it.
        Bytes whole(inputAt + outputAt + in.size() + 32, 0);
        std::copy(in.begin(), in.end(), whole.begin() + inputAt);
        unsigned char* data = whole.data() + inputAt;
        const Bytes::iterator start = whole.begin() + outputAt;
        unsigned char* const output = whole.data() + outputAt;
        const std::size_t room = whole.size() - outputAt;
        CK_ULONG n = room;
        std::size_t produced = 0;
        if (!pieces) {
            rv = encrypt ? C_Encrypt(h, data, in.size(), output, &n) : C_Decrypt(h, data, in.size(), output, &n);
            out->assign(start, start + (rv == CKR_OK ? n : 0));
            return rv;
        }
        std::size_t at = 0;
        for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{17}, in.size()}) {
            // In pieces the output written so far must not pass the input still unread, or an
            // update would destroy the next piece. That holds while outputAt + produced stays at
            // or below inputAt + at, which is why the caller leaves out places where the output
            // starts later.
            const std::size_t take = std::min(piece * unit, in.size() - at);
            n = room - produced;
            rv = encrypt ? C_EncryptUpdate(h, data + at, take, output + produced, &n)
                         : C_DecryptUpdate(h, data + at, take, output + produced, &n);
            if (rv != CKR_OK)
                return rv;
            at += take;
            produced += n;
        }
        n = room - produced;
        rv = encrypt ? C_EncryptFinal(h, output + produced, &n) : C_DecryptFinal(h, output + produced, &n);
        out->assign(start, start + produced + (rv == CKR_OK ? n : 0));
        return rv;
    }

    // The session shared by all helpers. PKCS #11 allows one active encryption and one active
    // decryption per session, so an operation has to end before the next init of the same
    // direction.
    CK_SESSION_HANDLE h = 0;
};

// Runs each mechanism in both directions, single-part and in pieces, into a separate buffer and in
// place. Comparing with fixed ciphertexts catches an error that encryption and decryption share,
// which a round trip alone would let pass.
TEST_F(CryptoTokenCipher, EveryCipherMatchesOpenssl)
{
    // RC2 takes its effective key bits as a parameter besides the key, here 128 to match the
    // 16-byte key. For CBC the IV travels in the same structure; for ECB the number alone is the
    // parameter. The table stores the addresses, so both variables must outlive the loop.
    CK_RC2_CBC_PARAMS rc2cbc{128, {}};
    std::memcpy(rc2cbc.iv, kIv8.data(), 8);
    CK_RC2_PARAMS rc2ecb = 128;
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE keyType;
        Bytes key;
        const void* parameter;
        CK_ULONG parameterLength;
        Bytes plain, cipher;
        // Unit for the pieces and test for a partial last block. RC4 has no blocks; its 8 merely
        // makes 37 % 8 = 5 count as partial, so that it is fed in byte units.
        std::size_t block;
    } cases[] = {
        {"des-cbc pad", CKM_DES_CBC_PAD, CKK_DES, kDesKey, kIv8.data(), 8, kPlain37,
         Hex("77cd2f43914b124b9143b3353da06993a48252d1ea06a5e87c5dfb66471674cd50a8954bb5f0b42b"), 8},
        {"des-cbc", CKM_DES_CBC, CKK_DES, kDesKey, kIv8.data(), 8, kPlain32,
         Hex("60adb44bd52ef48e435a9c13041236af43e7d6ea629015a3e46f6c683856bcb6"), 8},
        {"des-ecb", CKM_DES_ECB, CKK_DES, kDesKey, nullptr, 0, kPlain32,
         Hex("87b3f3328818d2067f71dab3907620d3480eed375e0bd35eb9a74afcfa7ad726"), 8},
        {"des-ede3-cbc pad", CKM_DES3_CBC_PAD, CKK_DES3, kDes3Key, kIv8.data(), 8, kPlain37,
         Hex("de011e6c95df94d0d1c0346b9e482f1a1d10152acdd19b185701bc13b4c886ca0281377032300765"), 8},
        {"des-ede3-cbc", CKM_DES3_CBC, CKK_DES3, kDes3Key, kIv8.data(), 8, kPlain32,
         Hex("2a4b522db87d5076d3362e91b70f8b47832c2de269c4f38404a4de25b4916f73"), 8},
        {"des-ede3", CKM_DES3_ECB, CKK_DES3, kDes3Key, nullptr, 0, kPlain32,
         Hex("36ae4247c0aacbf1bef8419ebebda6d7c67ad736940807b785dee08fc5feb373"), 8},
        {"aes-128-cbc pad", CKM_AES_CBC_PAD, CKK_AES, kKey16, kIv16.data(), 16, kPlain37,
         Hex("76d0627da1d290436e21a4af7fca94b7aaabd3affd0e2fc615ea58ffd6c1080d30d222f9350e7fb85c8b58ff5cfe704e"), 16},
        {"aes-128-cbc", CKM_AES_CBC, CKK_AES, kKey16, kIv16.data(), 16, kPlain32,
         Hex("bb3a38ad86e46dfb523ea71ebe7a52dc50c9d2d1394d3d530751a4a64f733a75"), 16},
        {"aes-256-cbc pad", CKM_AES_CBC_PAD, CKK_AES, kKey32, kIv16.data(), 16, kPlain37,
         Hex("78e16b06817a4453abef8a235fa9fa51839dbaff16e6f62f88c11b7a3e5e5f2bfbf9454091c7fc350ec0f622d94ea6ff"), 16},
        {"aes-256-cbc", CKM_AES_CBC, CKK_AES, kKey32, kIv16.data(), 16, kPlain32,
         Hex("09c6d24184139fe78a1f0c28d71be7bf1f2c9daf0ecaa20627fcb18524ae3e3d"), 16},
        {"aes-128-ecb", CKM_AES_ECB, CKK_AES, kKey16, nullptr, 0, kPlain32,
         Hex("9ebf6e9cbd1cee780d07158891e5849b4e40a17801d7e109e9de9ea87b6f65e9"), 16},
        {"rc2-cbc pad", CKM_RC2_CBC_PAD, CKK_RC2, kKey16, &rc2cbc, sizeof(rc2cbc), kPlain37,
         Hex("69bebea0efc1ec7bfbfb97421f100b47668d01c32ae9ae67cac9b54239a5b04633fc0c1268bbe975"), 8},
        {"rc2-cbc", CKM_RC2_CBC, CKK_RC2, kKey16, &rc2cbc, sizeof(rc2cbc), kPlain32,
         Hex("de93f1b7858c7f60f6b312ddf12e3a39f9fc0629909aeadba7def1e43b72958e"), 8},
        {"rc2-ecb", CKM_RC2_ECB, CKK_RC2, kKey16, &rc2ecb, sizeof(rc2ecb), kPlain32,
         Hex("3c85a9199e5815e8d8d352f44d974739a91cd45d0d4631236b31ffb5192bea4c"), 8},
        {"rc4", CKM_RC4, CKK_RC4, kKey16, nullptr, 0, kPlain37,
         Hex("e99d42fa43e71fcb0ed29dcd02d02440c360934ce6a254f99787bfc2e52afd1d7b1b693c14"), 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CK_OBJECT_HANDLE key = Key(c.keyType, c.key);
        CK_MECHANISM m{c.mechanism, const_cast<void*>(c.parameter), c.parameterLength};
        for (bool pieces : {false, true}) {
            Bytes out;
            const bool partial = c.plain.size() % c.block != 0;
            // The 37-byte texts go in byte by byte, which the padded and stream mechanisms accept;
            // the 32-byte ones go in whole blocks.
            ASSERT_EQ(Run(true, &m, key, c.plain, &out, pieces, partial ? 1 : c.block), CKR_OK);
            EXPECT_EQ(out, c.cipher) << "encrypt, pieces " << pieces;
            // Ciphertext of the block ciphers is always whole blocks, 40 or 48 bytes for the
            // padded texts, so decryption steps by the block. RC4 ciphertext has 37 bytes and must
            // be named explicitly here.
            ASSERT_EQ(Run(false, &m, key, c.cipher, &out, pieces, c.mechanism == CKM_RC4 ? 1 : c.block), CKR_OK);
            EXPECT_EQ(out, c.plain) << "decrypt, pieces " << pieces;
            // The output in the input's buffer: at the same place, one byte
            // before it and (single-part only: in pieces, an output ahead of
            // the input overwrites the caller's next piece) one byte after it.
            const std::pair<std::size_t, std::size_t> places[] = {{0, 0}, {1, 0}, {0, 1}};
            // With the output one byte after the input, the first 8-byte block of output covers
            // input bytes 1 to 8, and byte 8 belongs to the second block. An engine that wrote a
            // block before having read on would therefore decrypt or encrypt its own output.
            for (const auto& [inputAt, outputAt] : places) {
                if (pieces && outputAt > inputAt)
                    continue;
                SCOPED_TRACE(::testing::Message() << "in place, input at " << inputAt << ", output at " << outputAt
                                                  << ", pieces " << pieces);
                ASSERT_EQ(RunInPlace(true, &m, key, c.plain, &out, pieces, partial ? 1 : c.block, inputAt, outputAt),
                          CKR_OK);
                EXPECT_EQ(out, c.cipher) << "encrypt";
                ASSERT_EQ(RunInPlace(false, &m, key, c.cipher, &out, pieces, c.mechanism == CKM_RC4 ? 1 : c.block,
                                     inputAt, outputAt),
                          CKR_OK);
                EXPECT_EQ(out, c.plain) << "decrypt";
            }
        }
    }
}

TEST_F(CryptoTokenCipher, CbcPaddingAndBuffering)
{
    const CK_OBJECT_HANDLE key = Key(CKK_DES, kDesKey);
    // Same key and IV with and without padding. Encrypting a text padded by hand with the plain
    // mechanism must give the ciphertext of the padding mechanism, so the padding bytes are
    // checked without any stored ciphertext.
    CK_MECHANISM pad{CKM_DES_CBC_PAD, const_cast<unsigned char*>(kIv8.data()), 8};
    CK_MECHANISM plain{CKM_DES_CBC, const_cast<unsigned char*>(kIv8.data()), 8};
    Bytes out, expect;
    // 0 bytes give one block of eight 0x08; 7 bytes one block ending in 0x01; 8 bytes two blocks.
    ASSERT_EQ(Run(true, &pad, key, Bytes(), &out, false), CKR_OK);
    ASSERT_EQ(Run(true, &plain, key, Bytes(8, 8), &expect, false), CKR_OK);
    EXPECT_EQ(out, expect);
    Bytes seven = Range(1, 7), withPad = seven;
    withPad.push_back(1);
    ASSERT_EQ(Run(true, &pad, key, seven, &out, false), CKR_OK);
    ASSERT_EQ(Run(true, &plain, key, withPad, &expect, false), CKR_OK);
    EXPECT_EQ(out, expect);
    // A text that already fills its block still gets a full block of padding, since otherwise the
    // decrypting side could not tell padding from data.
    ASSERT_EQ(Run(true, &pad, key, Range(1, 8), &out, false), CKR_OK);
    EXPECT_EQ(out.size(), 16u);

    // 3 + 3 bytes by updates: nothing twice, then one block of the six bytes and 02 02.
    Bytes six = Range(1, 6), sixPadded = six;
    sixPadded.insert(sixPadded.end(), {2, 2});
    ASSERT_EQ(Run(true, &plain, key, sixPadded, &expect, false), CKR_OK);
    ASSERT_EQ(C_EncryptInit(h, &pad, key), CKR_OK);
    unsigned char buf[32];
    // After 3 and then 6 bytes there is still no full block, so both updates must report 0 bytes
    // and keep the data. Only the final call, which adds the two padding bytes, has a block to
    // encrypt.
    CK_ULONG n = sizeof(buf);
    ASSERT_EQ(C_EncryptUpdate(h, six.data(), 3, buf, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    n = sizeof(buf);
    ASSERT_EQ(C_EncryptUpdate(h, six.data() + 3, 3, buf, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    n = sizeof(buf);
    ASSERT_EQ(C_EncryptFinal(h, buf, &n), CKR_OK);
    EXPECT_EQ(Bytes(buf, buf + n), expect);

    // DecryptUpdate of exactly one block holds it back; the final strips the padding.
    Bytes block = expect;
    // An update cannot know whether more ciphertext follows, and the last block carries padding
    // that must not reach the caller. It therefore keeps the block back until the final call,
    // which returns 6 of the 8 bytes.
    ASSERT_EQ(C_DecryptInit(h, &pad, key), CKR_OK);
    n = sizeof(buf);
    ASSERT_EQ(C_DecryptUpdate(h, block.data(), 8, buf, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    n = sizeof(buf);
    ASSERT_EQ(C_DecryptFinal(h, buf, &n), CKR_OK);
    EXPECT_EQ(Bytes(buf, buf + n), six);

    // The needed length counts the padding: 16 bytes of room for 16 bytes of ciphertext.
    ASSERT_EQ(Run(true, &pad, key, Range(1, 8), &out, false), CKR_OK);
    Bytes two = out;
    ASSERT_EQ(C_DecryptInit(h, &pad, key), CKR_OK);
    // The plain text has only 8 bytes, which would fit into 10, but the padding is unknown before
    // decryption, so the ciphertext length is demanded. CKR_BUFFER_TOO_SMALL leaves the operation
    // active, and the second C_Decrypt works without a new init.
    n = 10;
    EXPECT_EQ(C_Decrypt(h, two.data(), 16, buf, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 16u);
    n = 16;
    EXPECT_EQ(C_Decrypt(h, two.data(), 16, buf, &n), CKR_OK);

    // A last byte of 0 or above the block size is bad padding.
    for (unsigned char last : {0, 9}) {
        // Encrypting without padding puts a chosen last byte into the block. Valid values for DES
        // run from 1 to 8, so 0 and 9 are the nearest ones outside.
        Bytes badPlain(8, last);
        ASSERT_EQ(Run(true, &plain, key, badPlain, &out, false), CKR_OK);
        EXPECT_EQ(Run(false, &pad, key, out, &expect, false), CKR_ENCRYPTED_DATA_INVALID);
    }
    // No ciphertext at all: nothing to strip.
    EXPECT_EQ(Run(false, &pad, key, Bytes(), &out, false), CKR_ENCRYPTED_DATA_LEN_RANGE);
    // The same rule by the multi-part way: a final call without any update before it has no held
    // block to take padding from.
    ASSERT_EQ(C_DecryptInit(h, &pad, key), CKR_OK);
    n = sizeof(buf);
    EXPECT_EQ(C_DecryptFinal(h, buf, &n), CKR_ENCRYPTED_DATA_LEN_RANGE);

    // Lengths that are not whole blocks.
    CK_MECHANISM ecb{CKM_DES_ECB, nullptr, 0};
    // Only a refusal is required here, not a certain code. The three checks below name theirs: the
    // data error for encryption and the encrypted-data error for decryption.
    EXPECT_NE(Run(false, &ecb, key, Bytes(12), &out, false), CKR_OK);
    EXPECT_EQ(Run(true, &ecb, key, Bytes(12), &out, false), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(Run(false, &plain, key, Bytes(12), &out, false), CKR_ENCRYPTED_DATA_LEN_RANGE);
    EXPECT_EQ(Run(true, &plain, key, Bytes(12), &out, false), CKR_DATA_LEN_RANGE);
}

TEST_F(CryptoTokenCipher, Rc4StreamContinuesAcrossUpdates)
{
    // The key stream must carry on at byte 5 in the second update. If it started again, the first
    // 5 bytes would still match the single-part result and the other 32 would not.
    const CK_OBJECT_HANDLE key = Key(CKK_RC4, kKey16);
    CK_MECHANISM m{CKM_RC4, nullptr, 0};
    Bytes whole;
    ASSERT_EQ(Run(true, &m, key, kPlain37, &whole, false), CKR_OK);
    ASSERT_EQ(C_EncryptInit(h, &m, key), CKR_OK);
    Bytes in = kPlain37, out(37);
    // Exactly as much room as input is enough, since a stream cipher adds no padding and holds
    // nothing back; for the same reason the final call has nothing to deliver.
    CK_ULONG n = 5;
    ASSERT_EQ(C_EncryptUpdate(h, in.data(), 5, out.data(), &n), CKR_OK);
    EXPECT_EQ(n, 5u);
    n = 32;
    ASSERT_EQ(C_EncryptUpdate(h, in.data() + 5, 32, out.data() + 5, &n), CKR_OK);
    EXPECT_EQ(out, whole);
    n = 8;
    ASSERT_EQ(C_EncryptFinal(h, out.data(), &n), CKR_OK);
    EXPECT_EQ(n, 0u);
}

TEST_F(CryptoTokenCipher, ParameterAndKeyChecks)
{
    const CK_OBJECT_HANDLE aes = Key(CKK_AES, kKey16), rc2 = Key(CKK_RC2, kKey16);
    // Serves as the parameter of most rows; only its length and presence matter, because these
    // rows are refused at the init.
    unsigned char iv[16] = {};
    // Each row is a key, a parameter and the code C_EncryptInit must answer before it sees data.
    // The AES keys of 20 and 8 bytes are accepted as objects by Key(), so their size is caught at
    // the init.
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE key;
        void* parameter;
        CK_ULONG length;
        CK_RV expect;
    } cases[] = {
        {CKM_AES_CBC, aes, iv, 15, CKR_MECHANISM_PARAM_INVALID},
        {CKM_AES_CBC, aes, nullptr, 0, CKR_MECHANISM_PARAM_INVALID},
        {CKM_AES_ECB, aes, iv, 16, CKR_MECHANISM_PARAM_INVALID},
        {CKM_RC2_ECB, rc2, nullptr, 0, CKR_MECHANISM_PARAM_INVALID},
        // A parameter shorter than CK_RC2_PARAMS is refused, never read past its end.
        {CKM_RC2_ECB, rc2, iv, sizeof(CK_RC2_PARAMS) - 1, CKR_MECHANISM_PARAM_INVALID},
        {CKM_RC2_CBC, rc2, iv, 8, CKR_MECHANISM_PARAM_INVALID},
        {CKM_RC4, Key(CKK_RC4, kKey16), iv, 8, CKR_MECHANISM_PARAM_INVALID},
        // Key sizes: AES lengths without a schedule.
        {CKM_AES_ECB, Key(CKK_AES, Range(0, 20)), nullptr, 0, CKR_KEY_SIZE_RANGE},
        {CKM_AES_ECB, Key(CKK_AES, Range(0, 8)), nullptr, 0, CKR_KEY_SIZE_RANGE},
        {CKM_DES_ECB, aes, nullptr, 0, CKR_KEY_TYPE_INCONSISTENT},
        {CKM_RC5_CBC, aes, nullptr, 0, CKR_MECHANISM_INVALID},
        {0x80516172, aes, nullptr, 0, CKR_MECHANISM_INVALID},
    };
    // No row starts an operation, so the next init in the same session is not blocked by the one
    // before it.
    for (const auto& c : cases) {
        CK_MECHANISM m{c.mechanism, c.parameter, c.length};
        EXPECT_EQ(C_EncryptInit(h, &m, c.key), c.expect) << std::hex << c.mechanism << " " << c.length;
    }
    // An 8-byte DES key works with DES-CBC.
    CK_MECHANISM m{CKM_DES_CBC, iv, 8};
    // Succeeds and leaves an encryption active, which C_Finalize in TearDown clears away.
    EXPECT_EQ(C_EncryptInit(h, &m, Key(CKK_DES, kDesKey)), CKR_OK);
}

// The engines the PKCS#12 and PSE codecs make without a session.
TEST(SessionLessEngines, CodecEngines)
{
    CByteBuffer key, in, out;
    // Two-key triple DES, CBC with padding (openssl des-ede-cbc).
    const Bytes twoKey = Hex("0123456789abcdeffedcba9876543210");
    const Bytes cipher = Hex("d0acc9ba09644f7680782bb800ecb5de8125565653172f6414a207d8b7ddf3fa1cd2f05b2ed386f1");
    // With 16 bytes the first key also serves as the third, as in openssl's des-ede-cbc.
    key.Assign(twoKey.data(), 16);
    CK_MECHANISM m{CKM_DES3_CBC, const_cast<unsigned char*>(kIv8.data()), 8};
    {
        // The engine has no session (nullptr) and is told its mechanism by the constructor. The
        // mechanism passed to the init says CKM_DES3_CBC, yet the output is padded, so the padding
        // follows from how the engine was made.
        CEngineDES3 engine(nullptr, CKM_DES3_CBC_PAD, 0x440);
        // The qualified name calls the base class version directly, which takes the raw key bytes
        // instead of an object handle. The first argument is 1 before Encrypt and 2 before Decrypt
        // throughout this test.
        ASSERT_EQ(engine.CEngineSymmetric::InitOperation(1, &m, key), CKR_OK);
        in.Assign(kPlain37.data(), 37);
        // The length of the output buffer is the room offered, and Encrypt sets it to what it
        // produced: 45 bytes go in and 40 come back.
        out.SetLength(37 + 8);
        ASSERT_EQ(engine.Encrypt(in, out), CKR_OK);
        EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Length()), cipher);
    }
    {
        CEngineDES3 engine(nullptr, CKM_DES3_CBC, 0x40);
        ASSERT_EQ(engine.CEngineSymmetric::InitOperation(2, &m, key), CKR_OK);
        in.Assign(cipher.data(), static_cast<std::uint32_t>(cipher.size()));
        // Too little room on purpose. The failed call sets the length of `out` to the 40 bytes
        // needed and keeps the operation, so the same buffer can be passed straight to the second
        // call.
        out.SetLength(2);
        ASSERT_EQ(engine.Decrypt(in, out), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(out.Length(), 40u);
        ASSERT_EQ(engine.Decrypt(in, out), CKR_OK);
        // Without the padding flag the padding stays.
        EXPECT_EQ(out.Length(), 40u);
        // The remaining 3 bytes are the padding of the 37-byte text and are not compared.
        EXPECT_EQ(Bytes(out.Data(), out.Data() + 37), kPlain37);
    }
    {
        CEngineDES3 engine(nullptr, CKM_DES3_CBC_PAD, 0x440);
        // One byte short of a two-key value. The following blocks assign the key again, since the
        // buffer is shared.
        key.Assign(twoKey.data(), 15);
        EXPECT_EQ(engine.CEngineSymmetric::InitOperation(2, &m, key), CKR_KEY_SIZE_RANGE);
    }
    {
        CEngineRC2 engine(nullptr, CKM_RC2_CBC_PAD, 0x440);
        CK_RC2_CBC_PARAMS params{128, {}};
        std::memcpy(params.iv, kIv8.data(), 8);
        CK_MECHANISM rc2{CKM_RC2_CBC, &params, sizeof(params)};
        key.Assign(kKey16.data(), 16);
        ASSERT_EQ(engine.CEngineSymmetric::InitOperation(1, &rc2, key), CKR_OK);
        in.Assign(kPlain37.data(), 37);
        out.SetLength(64);
        ASSERT_EQ(engine.Encrypt(in, out), CKR_OK);
        // The same ciphertext as the "rc2-cbc pad" row above, so the engine without a session and
        // the one behind C_Encrypt must agree.
        EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Length()),
                  Hex("69bebea0efc1ec7bfbfb97421f100b47668d01c32ae9ae67cac9b54239a5b04633fc0c1268bbe975"));
    }
    {
        CEngineRC4 engine(nullptr, CKM_RC4);
        CK_MECHANISM rc4{CKM_RC4, nullptr, 0};
        key.Assign(kKey16.data(), 16);
        ASSERT_EQ(engine.CEngineSymmetric::InitOperation(2, &rc4, key), CKR_OK);
        const Bytes c = Hex("e99d42fa43e71fcb0ed29dcd02d02440c360934ce6a254f99787bfc2e52afd1d7b1b693c14");
        in.Assign(c.data(), 37);
        out.SetLength(37);
        ASSERT_EQ(engine.Decrypt(in, out), CKR_OK);
        EXPECT_EQ(Bytes(out.Data(), out.Data() + 37), kPlain37);
        // The init set up decryption only, so Encrypt finds no operation of its own, although RC4
        // does the same work in both directions.
        EXPECT_EQ(engine.Encrypt(in, out), CKR_OPERATION_NOT_INITIALIZED);
    }
}

// Padded encryption of an input near 4 GiB: the length needed (held bytes,
// input and padding block) passes 32 bits. Where CK_ULONG has 32 bits it
// wrapped to a small length, passed the capacity check and the cipher ran
// over both buffers; now it is refused before a byte is read. Where CK_ULONG
// is wider the needed length is answered. The engine works on the caller's
// memory here, and the buffers are small on purpose: nothing past them may
// be touched.
TEST(SessionLessEngines, PaddedLengthPastThirtyTwoBits)
{
    CByteBuffer key;
    key.Assign(kKey16.data(), 16);
    CK_MECHANISM m{CKM_DES3_CBC, const_cast<unsigned char*>(kIv8.data()), 8};
    // The lengths in the table are far larger than these arrays, so the engine must decide from
    // the numbers alone and refuse before touching the data.
    unsigned char in[16] = {}, out[32] = {};
    const struct {
        CK_ULONG heldBefore; // bytes an update leaves held first
        CK_ULONG length;
        // Each row needs exactly 0x100000000 bytes, which is 0 in 32 bits. 0xFFFFFFF8 and
        // 0xFFFFFFFF both round down to 0xFFFFFFF8 and gain a padding block of 8; 7 held bytes
        // plus 0xFFFFFFF9 reach it without padding, as an update adds none.
        bool single;
    } cases[] = {{0, 0xFFFFFFF8, true}, {0, 0xFFFFFFFF, true}, {7, 0xFFFFFFF9, false}};
    for (const auto& c : cases) {
        CEngineDES3 engine(nullptr, CKM_DES3_CBC_PAD, 0x440);
        ASSERT_EQ(engine.CEngineSymmetric::InitOperation(1, &m, key), CKR_OK);
        CK_ULONG n = sizeof(out);
        if (c.heldBefore != 0) {
            // Seven bytes are one short of a block, so the update stores them and writes nothing,
            // and `out` is still all zero for the last check.
            ASSERT_EQ(engine.EncryptDirect(false, in, c.heldBefore, out, &n), CKR_OK);
            ASSERT_EQ(n, 0u);
            n = sizeof(out);
        }
        const CK_RV rv = engine.EncryptDirect(c.single, in, c.length, out, &n);
        // The sum is formed in 64 bits so that the expected value itself cannot wrap where
        // CK_ULONG has 32 bits.
        const std::uint64_t needed = (std::uint64_t{c.heldBefore} + c.length) / 8 * 8 + (c.single ? 8 : 0);
        if (sizeof(CK_ULONG) < sizeof(std::uint64_t)) {
            EXPECT_EQ(rv, CKR_DATA_LEN_RANGE) << c.length;
        } else {
            EXPECT_EQ(rv, CKR_BUFFER_TOO_SMALL) << c.length;
            EXPECT_EQ(std::uint64_t{n}, needed) << c.length;
        }
        EXPECT_EQ(Bytes(out, out + sizeof(out)), Bytes(sizeof(out), 0)) << c.length;
    }
}

// Checks how the length of a new key is settled: by CKA_VALUE_LEN for AES, RC4 and RC2, and by the
// mechanism alone for DES and triple DES.
TEST_F(CryptoTokenCipher, SecretKeyGenerators)
{
    // The template is taken by value because PKCS #11 wants a non-const pointer. An empty list is
    // allowed and passes a count of 0.
    auto generate = [&](CK_MECHANISM_TYPE mechanism, std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE* key) {
        CK_MECHANISM m{mechanism, nullptr, 0};
        return C_GenerateKey(h, &m, t.data(), t.size(), key);
    };
    // A null value pointer asks for the length only, so no buffer is needed. The EXPECT also
    // requires that the value of a generated key may be queried.
    auto valueLength = [&](CK_OBJECT_HANDLE key) {
        CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
        EXPECT_EQ(C_GetAttributeValue(h, key, &a, 1), CKR_OK);
        return a.ulValueLen;
    };
    CK_ULONG len32 = 32, len24 = 24, len20 = 20, len300 = 300, len16 = 16;
    CK_KEY_TYPE rc2 = CKK_RC2;
    CK_BBOOL yes = CK_TRUE;
    CK_OBJECT_HANDLE key = 0;
    // AES keys have the length asked for.
    ASSERT_EQ(generate(CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, &len32, sizeof(len32)}}, &key), CKR_OK);
    EXPECT_EQ(valueLength(key), 32u);
    ASSERT_EQ(generate(CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, &len24, sizeof(len24)}}, &key), CKR_OK);
    EXPECT_EQ(valueLength(key), 24u);
    // 20 bytes is no AES key size. Generation refuses it at once, whereas importing such a key
    // succeeds and fails only when it is used.
    EXPECT_EQ(generate(CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, &len20, sizeof(len20)}}, &key), CKR_ATTRIBUTE_VALUE_INVALID);
    ASSERT_EQ(generate(CKM_DES3_KEY_GEN, {{CKA_ENCRYPT, &yes, sizeof(yes)}}, &key), CKR_OK);
    EXPECT_EQ(valueLength(key), 24u);
    ASSERT_EQ(generate(CKM_DES_KEY_GEN, {}, &key), CKR_OK);
    EXPECT_EQ(valueLength(key), 8u);
    // RC4 keys can have at most 256 bytes. As the cipher has no fixed key length, leaving the
    // length out is an error as well.
    EXPECT_EQ(generate(CKM_RC4_KEY_GEN, {{CKA_VALUE_LEN, &len300, sizeof(len300)}}, &key), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(generate(CKM_RC4_KEY_GEN, {}, &key), CKR_TEMPLATE_INCOMPLETE);
    // The key type in the template contradicts the mechanism. The same template is accepted by the
    // RC2 generator below, so the refusal comes from the mismatch and not from giving a type.
    EXPECT_EQ(
        generate(CKM_RC4_KEY_GEN, {{CKA_VALUE_LEN, &len16, sizeof(len16)}, {CKA_KEY_TYPE, &rc2, sizeof(rc2)}}, &key),
        CKR_TEMPLATE_INCONSISTENT);
    ASSERT_EQ(
        generate(CKM_RC2_KEY_GEN, {{CKA_VALUE_LEN, &len16, sizeof(len16)}, {CKA_KEY_TYPE, &rc2, sizeof(rc2)}}, &key),
        CKR_OK);
    EXPECT_EQ(valueLength(key), 16u);
    // A generated AES key encrypts and decrypts.
    ASSERT_EQ(generate(CKM_AES_KEY_GEN,
                       {{CKA_VALUE_LEN, &len16, sizeof(len16)}, {CKA_ENCRYPT, &yes, 1}, {CKA_DECRYPT, &yes, 1}}, &key),
              CKR_OK);
    CK_MECHANISM cbc{CKM_AES_CBC_PAD, const_cast<unsigned char*>(kIv16.data()), 16};
    Bytes c, p;
    ASSERT_EQ(Run(true, &cbc, key, kPlain37, &c, false), CKR_OK);
    // The 48 bytes of ciphertext go in as pieces of 16, 32, 0 and 0 bytes, so the held last block
    // must survive the empty updates.
    ASSERT_EQ(Run(false, &cbc, key, c, &p, true, 16), CKR_OK);
    EXPECT_EQ(p, kPlain37);
    CK_BYTE param[4] = {};
    CK_MECHANISM withParam{CKM_DES_KEY_GEN, param, 4};
    // The generator takes no parameter, and any given one is refused; the null template with count
    // 0 is not the reason, as CKM_DES_KEY_GEN worked with an empty template above.
    EXPECT_EQ(C_GenerateKey(h, &withParam, nullptr, 0, &key), CKR_MECHANISM_PARAM_INVALID);
}

} // namespace
