// PKCS#12 files as slots of the library: a file configured in velquist.ini or
// found under the search root becomes a token that applications sign with
// through the C_ functions, in the library itself and in the shared library
// they load; a file changed from outside closes the slot's sessions.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileTokenLook.h"
#include "pkcs11.h"
#include "platform/DynamicLibrary.h"
#include "platform/Environment.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Checks file tokens with the calls an application makes. Each test first copies a fixture into
// its scratch folder with Copy and writes the ini text with UseConfiguration, so that both are in
// place before C_Initialize. Client then drives the library through a function list, which lets
// the same steps run against the linked library and the one loaded at run time. SignAndVerify is
// the common proof that a slot works, and TearDown finalises whatever a test leaves initialised.
std::string Copy(const std::string& fixture, const std::string& folder, const std::string& as)
{
    const std::string path = folder + "/" + as;
    std::filesystem::copy_file(suite::test::FixturePath("p12/" + fixture), path,
                               std::filesystem::copy_options::overwrite_existing);
    return path;
}

// The path is made once and shared by the tests of the process, so each call replaces the previous
// configuration. The temporary stream closes at the end of its statement, which puts the text on
// disk before the variable is set; binary mode keeps the \r\n as written.
void UseConfiguration(const std::string& text)
{
    static const std::string path = suite::test::ScratchDir("p12_slots_config") + "/velquist.ini";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    platform::SetEnvironment("VELQUISTONDRELCONFIG", path.c_str());
}

// The text fields of PKCS#11 have a fixed size and no terminator, so the size must be given and
// the padding stays in the result.
std::string Text(const CK_UTF8CHAR* field, std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(field), size);
}
// The text may not be longer than size, as the unsigned difference would wrap round. "Alice" in 32
// gets 27 blanks.
std::string Padded(const std::string& text, std::size_t size) { return text + std::string(size - text.size(), ' '); }

// One application's view of the library: the function list it calls.
class Client {
public:
    // Keeps the pointer without owning it, so the library behind the list must stay loaded as long
    // as the client is used.
    explicit Client(CK_FUNCTION_LIST_PTR list) : f(list) {}
    CK_FUNCTION_LIST_PTR f;

    // The first call asks for the number of slots with a token, the second fills the vector, and
    // the resize follows the count the second one reports.
    std::vector<CK_SLOT_ID> Slots()
    {
        CK_ULONG count = 0;
        EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        std::vector<CK_SLOT_ID> slots(count);
        EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
        slots.resize(count);
        return slots;
    }
    // One C_FindObjects call with room for 16 handles; further matches would be dropped, which is
    // ample for the one or two objects expected here.
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass)
    {
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass}};
        std::vector<CK_OBJECT_HANDLE> out(16);
        CK_ULONG count = 0;
        EXPECT_EQ(f->C_FindObjectsInit(session, search, 1), CKR_OK);
        EXPECT_EQ(f->C_FindObjects(session, out.data(), out.size(), &count), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
        out.resize(count);
        return out;
    }
    // Logs in to the slot and signs with its key, verified with its public key.
    void SignAndVerify(CK_SLOT_ID slot, const char* pin)
    {
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        // The wrong PIN goes first to show that a refused login leaves the session fit for the
        // right one. The real PIN must therefore never be "9999".
        ASSERT_EQ(f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("9999")), 4),
                  CKR_PIN_INCORRECT);
        ASSERT_EQ(
            f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), std::strlen(pin)),
            CKR_OK);
        const auto keys = Find(session, CKO_PRIVATE_KEY);
        ASSERT_EQ(keys.size(), 1u);
        const auto publics = Find(session, CKO_PUBLIC_KEY);
        ASSERT_EQ(publics.size(), 1u);
        ASSERT_EQ(Find(session, CKO_CERTIFICATE).size(), 1u);
        CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
        CK_BYTE data[] = "the data to sign";
        CK_BYTE signature[512];
        CK_ULONG length = sizeof signature;
        ASSERT_EQ(f->C_SignInit(session, &mechanism, keys[0]), CKR_OK);
        // sizeof includes the terminating zero, so 17 bytes are signed, and C_Verify must be given
        // the same 17.
        ASSERT_EQ(f->C_Sign(session, data, sizeof data, signature, &length), CKR_OK);
        // length went in as the buffer's 512 and comes out as the size of the modulus: 2048 bits
        // are 256 bytes.
        EXPECT_EQ(length, 256u);
        ASSERT_EQ(f->C_VerifyInit(session, &mechanism, publics[0]), CKR_OK);
        EXPECT_EQ(f->C_Verify(session, data, sizeof data, signature, length), CKR_OK);
        EXPECT_EQ(f->C_Logout(session), CKR_OK);
        // The session is still open, so it is the logout that takes the private key out of the
        // search.
        EXPECT_TRUE(Find(session, CKO_PRIVATE_KEY).empty());
        EXPECT_EQ(f->C_CloseSession(session), CKR_OK);
    }
};

CK_FUNCTION_LIST_PTR LinkedLibrary()
{
    CK_FUNCTION_LIST_PTR list = nullptr;
    C_GetFunctionList(&list);
    return list;
}

class P12Slots : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Some tests finalise for themselves and others stop while initialised; repeating until
        // the call is refused covers both, and repeated initialisation too.
        while (C_Finalize(nullptr) == CKR_OK) {
        }
    }
    std::string folder = suite::test::ScratchDir("p12_slots");
};

TEST_F(P12Slots, ConfiguredFileIsASlotWithItsToken)
{
    const std::string path = Copy("plain_certs.p12", folder, "alice.p12");
    UseConfiguration("[Slot100]\r\nSetting=" + path + "\r\nDescription=Alice\r\n");
    Client c(LinkedLibrary());
    ASSERT_EQ(c.f->C_Initialize(nullptr), CKR_OK);
    const auto slots = c.Slots();
    // Slot 1000 is not in the configuration and is listed ahead of the file's slot.
    ASSERT_EQ(slots, (std::vector<CK_SLOT_ID>{1000, 100}));
    CK_SLOT_INFO slotInfo;
    ASSERT_EQ(c.f->C_GetSlotInfo(100, &slotInfo), CKR_OK);
    EXPECT_EQ(Text(slotInfo.manufacturerID, 32), Padded("Velquist", 32));
    EXPECT_TRUE(slotInfo.flags & CKF_TOKEN_PRESENT);
    CK_TOKEN_INFO info;
    ASSERT_EQ(c.f->C_GetTokenInfo(100, &info), CKR_OK);
    // The label is the Description of the slot's section, not the file name.
    EXPECT_EQ(Text(info.label, 32), Padded("Alice", 32));
    EXPECT_EQ(Text(info.model, 16), Padded("PKCS 12", 16));
    EXPECT_TRUE(info.flags & CKF_LOGIN_REQUIRED);
    EXPECT_TRUE(info.flags & CKF_TOKEN_INITIALIZED);
    c.SignAndVerify(100, "1234");

    // The file changed from outside: the slot's sessions close, a slot event
    // tells the application, and the token opens again from the new file.
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(c.f->C_OpenSession(100, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(c.f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("1234")), 4), CKR_OK);
    CK_SLOT_ID event = 0;
    // Empties the queue of earlier slot events, so that the one read further down can only come
    // from the change of the file.
    while (c.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr) == CKR_OK) {
    }
    // Only the write time moves, by far more than any file system's time resolution; the content
    // stays, so the same PIN opens the token afterwards.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 2h);
    // The first call that looks at the file after the change finds the token
    // gone; once it has left the library the session is closed.
    AwaitNextPresenceLook();
    CK_SESSION_INFO sessionInfo;
    // The first answer may be one of several errors, so it is only required to fail; from the
    // second call on the handle must be invalid.
    EXPECT_NE(c.f->C_GetSessionInfo(session, &sessionInfo), CKR_OK);
    EXPECT_EQ(c.f->C_GetSessionInfo(session, &sessionInfo), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(c.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_OK);
    EXPECT_EQ(event, 100u);
    // Works only if the login of the closed session went with it, since C_Login would otherwise
    // report a user already logged in.
    c.SignAndVerify(100, "1234");
    EXPECT_EQ(c.f->C_Finalize(nullptr), CKR_OK);
}

TEST_F(P12Slots, GeneratedKeyPairIsKeptInTheFile)
{
    const std::string path = Copy("legacy.p12", folder, "gen.p12");
    UseConfiguration("[Slot3]\r\nSetting=" + path + "\r\nDescription=Gen\r\n");
    Client c(LinkedLibrary());
    ASSERT_EQ(c.f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(c.f->C_OpenSession(3, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_UTF8CHAR pin[] = "1234";
    ASSERT_EQ(c.f->C_Login(session, CKU_USER, pin, 4), CKR_OK);
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    // Differs on purpose from the 2048 bits of the file's own key, so the signature's length tells
    // later which key signed.
    CK_ULONG bits = 1024;
    // The public exponent 65537 as big-endian bytes.
    CK_BYTE exponent[] = {1, 0, 1};
    // Handles do not outlast C_Finalize, so the key is found again by this id after the restart.
    CK_BYTE id[] = {0x42};
    char label[] = "generated";
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, 1},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, 3},
                                     {CKA_ID, id, 1},
                                     {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_TOKEN, &yes, 1}, {CKA_ID, id, 1}, {CKA_SIGN, &yes, 1}, {CKA_LABEL, label, sizeof label - 1}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    // CKA_TOKEN in both templates asks for kept objects, which takes the read-write session above.
    // The counts 5 and 4 must follow the arrays when an attribute is added.
    ASSERT_EQ(c.f->C_GenerateKeyPair(session, &mechanism, publicTemplate, 5, privateTemplate, 4, &pub, &priv), CKR_OK);
    // The key already in the file and the new one.
    EXPECT_EQ(c.Find(session, CKO_PRIVATE_KEY).size(), 2u);
    EXPECT_EQ(c.f->C_Finalize(nullptr), CKR_OK);

    // A new start reads the key from the file.
    ASSERT_EQ(c.f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(c.f->C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(c.f->C_Login(session, CKU_USER, pin, 4), CKR_OK);
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, id, 1}};
    // Room for two, so that a key stored twice would show as a count of 2.
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 0;
    ASSERT_EQ(c.f->C_FindObjectsInit(session, search, 2), CKR_OK);
    ASSERT_EQ(c.f->C_FindObjects(session, found, 2, &count), CKR_OK);
    ASSERT_EQ(c.f->C_FindObjectsFinal(session), CKR_OK);
    ASSERT_EQ(count, 1u);
    char read[16] = {};
    CK_ATTRIBUTE value = {CKA_LABEL, read, sizeof read};
    ASSERT_EQ(c.f->C_GetAttributeValue(session, found[0], &value, 1), CKR_OK);
    EXPECT_EQ(std::string(read, value.ulValueLen), "generated");
    CK_MECHANISM sign = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    CK_BYTE data[] = "data";
    CK_BYTE signature[256];
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(c.f->C_SignInit(session, &sign, found[0]), CKR_OK);
    ASSERT_EQ(c.f->C_Sign(session, data, sizeof data, signature, &length), CKR_OK);
    // 1024 bits give 128 bytes, where the file's first key would give 256.
    EXPECT_EQ(length, 128u);
}

TEST_F(P12Slots, FilesUnderTheSearchRootAndConfiguredOnesAfterThem)
{
    const std::string root = folder + "/root";
    std::filesystem::create_directories(root);
    std::filesystem::permissions(root, std::filesystem::perms::owner_all);
    Copy("plain_certs.p12", root, "alice_smith.p12");
    // The bytes are those of alice_smith.p12, so only the name can keep this file from becoming a
    // slot.
    Copy("plain_certs.p12", root, "other.pfx"); // found by the pattern, not a token
    // Lies beside the search root and not below it, so it can become a slot through the
    // configuration alone.
    const std::string configured = Copy("legacy.p12", folder, "bob.p12");
    UseConfiguration("[Autodetection]\r\nSearchRoot=" + root + "\r\n[Slot0]\r\nSetting=" + configured +
                     "\r\nDescription=Bob\r\n");
    Client c(LinkedLibrary());
    ASSERT_EQ(c.f->C_Initialize(nullptr), CKR_OK);
    // The configured slot 0 is taken by the found file: it moves to 1.
    ASSERT_EQ(c.Slots(), (std::vector<CK_SLOT_ID>{1000, 0, 1}));
    CK_TOKEN_INFO info;
    ASSERT_EQ(c.f->C_GetTokenInfo(0, &info), CKR_OK);
    // A found file has no Description; its label is the file name without extension and with a
    // blank for the underscore.
    EXPECT_EQ(Text(info.label, 32), Padded("alice smith", 32));
    ASSERT_EQ(c.f->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(Text(info.label, 32), Padded("Bob", 32));
    c.SignAndVerify(1, "1234");
}

TEST_F(P12Slots, SharedLibraryServesTheFileToken)
{
    const std::string path = Copy("des3.p12", folder, "carol.p12");
    UseConfiguration("[Slot7]\r\nSetting=" + path + "\r\nDescription=Carol\r\n");
    // The function list and the code it points to belong to this library, so it is declared before
    // the client and outlives it.
    platform::DynamicLibrary library;
    ASSERT_TRUE(library.Load(HARNIC_SHARED_LIBRARY)) << library.LastError();
    auto getList = library.Function<CK_C_GetFunctionList>("C_GetFunctionList");
    ASSERT_NE(getList, nullptr);
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(getList(&list), CKR_OK);
    Client c(list);
    ASSERT_EQ(c.f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(c.Slots(), (std::vector<CK_SLOT_ID>{1000, 7}));
    c.SignAndVerify(7, "1234");
    // A PIN change through the library: the file opens with the new PIN only.
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(c.f->C_OpenSession(7, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_UTF8CHAR oldPin[] = "1234", newPin[] = "new-PIN";
    // The old PIN is handed over in the call itself, so no login comes first; 4 and 7 are the
    // lengths without the terminating zero.
    ASSERT_EQ(c.f->C_SetPIN(session, oldPin, 4, newPin, 7), CKR_OK);
    EXPECT_EQ(c.f->C_CloseSession(session), CKR_OK);
    c.SignAndVerify(7, "new-PIN");
    // Finalised through the loaded library's own list, while the library is still loaded; TearDown
    // calls the linked C_Finalize instead.
    EXPECT_EQ(c.f->C_Finalize(nullptr), CKR_OK);
}

} // namespace
