// The smart-card RSA engine through the exports, against the test card server
// with a scripted 1024-bit card key whose private components the server keeps:
// what FN_SIGN carries for each mechanism, the short-buffer round, a reply
// longer than the key, decryption's length rule and key-pair generation.
#include <cstring>
#include <string>
#include <vector>

#include "CardServerFixture.h"
#include "common/AttributeList.h"

namespace {

using card_test::CardServerTest;

constexpr CK_OBJECT_HANDLE kKey = 0x10002;
// 1024 bits. The server's answers, the buffers and the padding arithmetic below all depend on it.
constexpr std::size_t kKeyBytes = 128;

// The server's answer to an attribute read of the card key: the public parts
// and usage; the private components stay sensitive.
void AnswerKeyAttributes(IpcRequest& r, bool extractable)
{
    CDataArea area(r.data);
    bool ok = false;
    std::span<const std::uint8_t> asked =
        area.GetCounted(ipc::Attributes::kLength, ipc::Attributes::kTemplate, ipc::Attributes::kTemplateRoom, ok);
    CAttributeList list;
    // A copy of the request, since the reply is written over the same area further down.
    std::vector<std::uint8_t> block(asked.begin(), asked.end());
    list.Import(block.data(), static_cast<CK_ULONG>(block.size()), false);
    CK_RV rv = CKR_OK;
    // The top bit of 0xC3 is set, so the number really has 1024 bits and its length cannot shrink
    // through a leading zero.
    std::vector<std::uint8_t> modulus(kKeyBytes, 0xC3);
    const std::uint8_t exponent[] = {1, 0, 1};
    for (CK_ATTRIBUTE_TYPE type : {CKA_KEY_TYPE, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_EXTRACTABLE, CKA_SIGN,
                                   CKA_DECRYPT, CKA_CLASS, CKA_PRIVATE_EXPONENT}) {
        // Answers only what the request's template names; the remaining types are passed over.
        if (!list.Contains(type))
            continue;
        switch (type) {
        case CKA_KEY_TYPE:
            list.SetULong(type, CKK_RSA);
            break;
        case CKA_CLASS:
            list.SetULong(type, CKO_PRIVATE_KEY);
            break;
        case CKA_MODULUS:
            list.SetAttribute(type, modulus.data(), static_cast<CK_ULONG>(modulus.size()));
            break;
        case CKA_PUBLIC_EXPONENT:
            list.SetAttribute(type, exponent, sizeof exponent);
            break;
        case CKA_EXTRACTABLE:
            list.SetBool(type, extractable ? CK_TRUE : CK_FALSE);
            break;
        case CKA_SIGN:
        case CKA_DECRYPT:
            list.SetBool(type, CK_TRUE);
            break;
        default:
            // Reached by CKA_PRIVATE_EXPONENT alone. The loop goes on and the list is still sent,
            // so the other attributes come back along with the error code.
            rv = CKR_ATTRIBUTE_SENSITIVE;
            break;
        }
    }
    std::vector<std::uint8_t> out(ipc::Attributes::kTemplateRoom);
    // In and out: the room before Export, the bytes written after it.
    CK_ULONG length = static_cast<CK_ULONG>(out.size());
    list.Export(out.data(), &length, true);
    // Replaces the request's template and its length word by the filled-in one.
    area.PutCounted(ipc::Attributes::kLength, ipc::Attributes::kTemplate, ipc::Attributes::kTemplateRoom,
                    std::span<const std::uint8_t>(out.data(), length));
    r.result = static_cast<std::uint32_t>(rv);
}

// FN_SIGN answers `length` bytes of 0x5A.
void AnswerSign(IpcRequest& r, std::uint32_t length)
{
    CDataArea area(r.data);
    area.PutWord(ipc::Sign::kLength, length);
    std::span<std::uint8_t> block = area.Field(ipc::Sign::kBlock, ipc::Sign::kBlockRoom);
    // Fills the whole field whatever `length` says, so a test that claims too many bytes is
    // refused for the claim and not for missing data.
    std::memset(block.data(), 0x5A, block.size());
    r.result = 0;
}

// Every test starts with the library initialized, a read-write session open and the user logged
// in, with both server scripts in place.
class CardEngineTest : public CardServerTest {
protected:
    void SetUp() override
    {
        CardServerTest::SetUp();
        // Scripted before C_Initialize, so no attribute read can meet the server's default answer.
        // The key is reported as not extractable.
        server.Script(FN_GETATTRIBUTEVALUE, [](IpcRequest& r) { AnswerKeyAttributes(r, false); });
        server.Script(FN_SIGN, [](IpcRequest& r) { AnswerSign(r, kKeyBytes); });
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        CK_UTF8CHAR pin[] = "1234";
        // The length of 4 leaves out the array's terminating zero.
        ASSERT_EQ(C_Login(session, CKU_USER, pin, 4), CKR_OK);
        // Drops the requests of the set-up, so each test counts only its own.
        server.ClearLog();
    }
    CK_SESSION_HANDLE session = 0;
};

// Checks that the host builds the complete PKCS #1 block and the card gets 128 bytes, not the bare
// hash.
TEST_F(CardEngineTest, Sha1SignatureSendsTheFullPaddedDigestInfoWithMechanism6)
{
    CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_SignInit(session, &mechanism, kKey), CKR_OK);
    CK_BYTE data[] = "abc";
    CK_BYTE signature[kKeyBytes];
    // One byte short: the length, nothing sent, and the operation stays.
    CK_ULONG length = kKeyBytes - 1;
    EXPECT_EQ(C_Sign(session, data, 3, signature, &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, kKeyBytes);
    // The size check is made on the host. If it came after the card operation, this log would hold
    // a request and the count of one below would be two.
    EXPECT_TRUE(server.Calls(FN_SIGN).empty());
    length = sizeof signature;
    // Works without a second C_SignInit, because a short buffer does not end the operation.
    ASSERT_EQ(C_Sign(session, data, 3, signature, &length), CKR_OK);
    EXPECT_EQ(length, kKeyBytes);
    EXPECT_EQ(signature[0], 0x5A);

    auto signs = server.Calls(FN_SIGN);
    ASSERT_EQ(signs.size(), 1u);
    const std::uint8_t* area = signs[0].area.data();
    EXPECT_EQ(IpcLoadLe32(area + ipc::Sign::kKey), kKey);
    // The length of the padded block; the DigestInfo alone would be 35.
    EXPECT_EQ(IpcLoadLe32(area + ipc::Sign::kLength), kKeyBytes);
    EXPECT_EQ(IpcLoadLe32(area + ipc::Sign::kMechanism), CKM_SHA1_RSA_PKCS);
    const std::uint8_t* block = area + ipc::Sign::kBlock;
    // 00 01 FF .. FF 00, then the SHA-1 DigestInfo of "abc".
    const std::vector<std::uint8_t> digestInfo = {
        0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14, 0xa9, 0x99, 0x3e,
        0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e, 0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x01);
    // 128 - 3 - 35 = 90 bytes of FF at block[2] to block[91]. The zero follows at 92 and the
    // DigestInfo fills 93 to 127.
    const std::size_t pad = kKeyBytes - 3 - digestInfo.size();
    for (std::size_t i = 0; i < pad; ++i)
        ASSERT_EQ(block[2 + i], 0xFF) << i;
    EXPECT_EQ(block[2 + pad], 0x00);
    EXPECT_EQ(std::vector<std::uint8_t>(block + 3 + pad, block + kKeyBytes), digestInfo);
}

TEST_F(CardEngineTest, RawSignatureSendsTheInputAsItIs)
{
    CK_MECHANISM mechanism{CKM_RSA_X_509, nullptr, 0};
    ASSERT_EQ(C_SignInit(session, &mechanism, kKey), CKR_OK);
    // Shorter than the key on purpose of the check below: for this mechanism the length word stays
    // 20 and is not raised to 128.
    CK_BYTE data[20];
    std::memset(data, 0x11, sizeof data);
    CK_BYTE signature[kKeyBytes];
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(C_Sign(session, data, sizeof data, signature, &length), CKR_OK);
    auto signs = server.Calls(FN_SIGN);
    ASSERT_EQ(signs.size(), 1u);
    EXPECT_EQ(IpcLoadLe32(signs[0].area.data() + ipc::Sign::kLength), 20u);
    EXPECT_EQ(IpcLoadLe32(signs[0].area.data() + ipc::Sign::kMechanism), CKM_RSA_X_509);
}

TEST_F(CardEngineTest, AReplyLongerThanTheKeyIsRefused)
{
    server.Script(FN_SIGN, [](IpcRequest& r) { AnswerSign(r, kKeyBytes + 1); });
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_SignInit(session, &mechanism, kKey), CKR_OK);
    CK_BYTE data[] = "hash";
    // Larger than the reply's 129 bytes, so the caller's room cannot be the reason for the
    // failure; only the key length can.
    CK_BYTE signature[512];
    CK_ULONG length = sizeof signature;
    // Any error will do; the test does not fix which one.
    EXPECT_NE(C_Sign(session, data, 4, signature, &length), CKR_OK);
}

TEST_F(CardEngineTest, DecryptionWantsAKeyLengthBlock)
{
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_DecryptInit(session, &mechanism, kKey), CKR_OK);
    // One byte short of the key length.
    CK_BYTE input[kKeyBytes - 1] = {};
    CK_BYTE output[kKeyBytes];
    CK_ULONG length = sizeof output;
    EXPECT_EQ(C_Decrypt(session, input, sizeof input, output, &length), CKR_ENCRYPTED_DATA_LEN_RANGE);
    // Decryption uses FN_SIGN too, as the card's private-key operation, so an empty list shows
    // that the input was refused before reaching the card.
    EXPECT_TRUE(server.Calls(FN_SIGN).empty());

    // The card's answer is a PKCS #1 encryption block holding "secret".
    server.Script(FN_SIGN, [](IpcRequest& r) {
        CDataArea area(r.data);
        // The filler must not be zero, because the first zero after the leading 00 02 ends the
        // padding.
        std::vector<std::uint8_t> block(kKeyBytes, 0x33);
        block[0] = 0;
        block[1] = 2;
        const std::string secret = "secret";
        // With six characters of text the separator is at 128 - 6 - 1 = 121. Filler takes bytes 2
        // to 120 and the text 122 to 127.
        block[kKeyBytes - secret.size() - 1] = 0;
        std::memcpy(block.data() + kKeyBytes - secret.size(), secret.data(), secret.size());
        area.PutCounted(ipc::Sign::kLength, ipc::Sign::kBlock, ipc::Sign::kBlockRoom, block);
        r.result = 0;
    });
    CK_BYTE full[kKeyBytes] = {};
    // The length error ended the first operation, so a new init is needed, unlike after a short
    // buffer.
    ASSERT_EQ(C_DecryptInit(session, &mechanism, kKey), CKR_OK);
    length = sizeof output;
    ASSERT_EQ(C_Decrypt(session, full, sizeof full, output, &length), CKR_OK);
    // `length` went in as 128 and comes back as 6, the text without its padding.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(output), length), "secret");
}

TEST_F(CardEngineTest, AKeyPairForTheCardIsGeneratedThere)
{
    server.Script(FN_GENERATE_KEYPAIR, [](IpcRequest& r) {
        CDataArea area(r.data);
        // The two handles differ and the export returns the public one first, so swapped reply
        // fields would be noticed.
        area.PutWord(ipc::KeyPair::kPrivateObject, 0x10010);
        area.PutWord(ipc::KeyPair::kPublicObject, 0x10011);
        r.result = 0;
    });
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_BYTE id[] = {0x45};
    // CKA_TOKEN is true in both templates, which asks for a pair stored on the token. The CKA_ID
    // is the same in both.
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                     {CKA_ID, id, sizeof id}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_ID, id, sizeof id}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(C_GenerateKeyPair(session, &mechanism, publicTemplate, 4, privateTemplate, 2, &pub, &priv), CKR_OK);
    EXPECT_EQ(pub, 0x10011u);
    EXPECT_EQ(priv, 0x10010u);
    auto calls = server.Calls(FN_GENERATE_KEYPAIR);
    ASSERT_EQ(calls.size(), 1u);
    // Only shows that neither template was sent empty; the layout of this request is checked in
    // the client's own test.
    EXPECT_GT(IpcLoadLe32(calls[0].area.data() + ipc::KeyPair::kPrivateLength), 0u);
    EXPECT_GT(IpcLoadLe32(calls[0].area.data() + ipc::KeyPair::kPublicLength), 0u);

    // A CKA_ID in one template only.
    EXPECT_EQ(C_GenerateKeyPair(session, &mechanism, publicTemplate, 4, privateTemplate, 1, &pub, &priv),
              CKR_TEMPLATE_INCONSISTENT);
}

} // namespace
