// The provider over the fake recording PKCS#11 module, through advapi32: the blocks
// the token signs, PINs reaching C_Login as UTF-8, the re-login policy of signature
// keys, the two slots of one card, the container enumeration, the provider
// parameters, and the call trace against its golden file.
#include "CspClient.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>

using namespace csptest;

namespace {

std::string Scratch() { return WinPath(std::string(SUITE_TEST_TMP_DIR) + "/csp_fake"); }
std::string Fixture(const char* name) { return WinPath(std::string(CSP_FIXTURES) + "/" + name); }
std::string LogPath() { return Scratch() + "\\calls.log"; }
std::string TracePath() { return Scratch() + "\\trace.txt"; }

std::vector<uint8_t> FixtureBytes(const char* name)
{
    std::string s = ReadFile(Fixture(name));
    return std::vector<uint8_t>(s.begin(), s.end());
}

// "ä1234" in UTF-8: the token's PIN.
const char kUtf8Pin[] = "\xc3\xa4"
                        "1234";

std::string Configuration(const char* csp) { return std::string("[CSP]\r\nTrace=") + TracePath() + "\r\n" + csp; }

class Fake : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        CreateDirectoryA(WinPath(std::string(SUITE_TEST_TMP_DIR)).c_str(), nullptr);
        CreateDirectoryA(Scratch().c_str(), nullptr);
        std::string script = Scratch() + "\\token.script";
        std::ofstream(script, std::ios::binary | std::ios::trunc)
            << "slot 1 \"Fake Reader\"\n"
            << "token \"Fake Card (PIN1)\" serial 12345678 pin " << kUtf8Pin << " flags login\n"
            << "cert \"" << Fixture("exchange.der") << "\" id 01\n"
            << "keypair \"" << Fixture("exchange.key.der") << "\" id 01\n"
            << "slot 2 \"Fake Reader\"\n"
            << "token \"Fake Card (PIN2)\" serial 12345678 pin 5678 flags login\n"
            << "cert \"" << Fixture("signature.der") << "\" id 02\n"
            << "keypair \"" << Fixture("signature.key.der") << "\" id 02\n"
            << "public-attr CKA_WRAP bool false\npublic-attr CKA_ENCRYPT bool false\n"
            << "data label \"named object\" value x\nattr CKA_ID text key-id\n"
            << "slot 3 \"Other Reader\"\n"
            << "token \"Empty\" serial 99 pin 1111 flags login\n"
            // The internal crypto token of the suite's library: digests and random bytes.
            << "slot 1000 \"Crypto Token\" software\ntoken \"Crypto\"\n";
        SetEnvironmentVariableA("FAKE_P11_SCRIPT", script.c_str());
        SetEnvironmentVariableA("FAKE_P11_LOG", LogPath().c_str());
        DeleteFileA(LogPath().c_str());
        DeleteFileA(TracePath().c_str());
        static Rig rig("fake", FAKE_P11_DLL, Configuration(""));
        // The first acquire of the process: the trace gets its one-time records.
        HCRYPTPROV h = csptest::Acquire(nullptr, CRYPT_VERIFYCONTEXT);
        CryptReleaseContext(h, 0);
    }
    void Reconfigure(const char* csp) { UseConfiguration("fake", Configuration(csp)); }
    std::string Log() { return ReadFile(LogPath()); }
    size_t LogSize() { return Log().size(); }
    // Log lines of one function after a position.
    std::vector<std::string> Calls(size_t from, const char* fn)
    {
        std::vector<std::string> out;
        std::string log = Log().substr(from);
        std::string key = std::string("{\"fn\":\"") + fn + "\"";
        size_t pos = 0;
        while ((pos = log.find(key, pos)) != std::string::npos) {
            size_t end = log.find('\n', pos);
            out.push_back(log.substr(pos, end - pos));
            pos = end;
        }
        return out;
    }
    std::string KeyContainerName(const char* fixture, int slot)
    {
        return csptest::KeyContainerName(FixtureBytes(fixture), slot);
    }
    std::string Ansi(const wchar_t* text)
    {
        char out[64] = {};
        WideCharToMultiByte(CP_ACP, 0, text, -1, out, sizeof out, nullptr, nullptr);
        return out;
    }
};

std::string JsonString(const std::string& line, const char* name)
{
    std::string key = std::string("\"") + name + "\":\"";
    size_t p = line.find(key);
    if (p == std::string::npos)
        return "";
    p += key.size();
    return line.substr(p, line.find('"', p) - p);
}

// A module that fails to start holds no level of the provider's binding: the acquire
// fails with the module's answer, the next acquire starts the module anew, and only
// the start that worked is finalised (by the release).  First of the suite: it needs
// a module that no context of an earlier test keeps running.
TEST_F(Fake, AcquireAfterAFailedModuleStartStartsItAgain)
{
    size_t from = LogSize();
    SetEnvironmentVariableA("FAKE_P11_FAIL_INIT", "1");
    for (int i = 0; i < 2; ++i) {
        SetLastError(0);
        EXPECT_EQ(csptest::Acquire(nullptr, CRYPT_VERIFYCONTEXT), 0u) << i;
        EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEYSET)) << i; // CKR_DEVICE_ERROR
    }
    SetEnvironmentVariableA("FAKE_P11_FAIL_INIT", nullptr);
    HCRYPTPROV h = csptest::Acquire(KeyContainerName("exchange.der", 1).c_str(), CRYPT_SILENT);
    ASSERT_NE(h, 0u) << std::hex << GetLastError();
    BYTE random[8];
    EXPECT_TRUE(CryptGenRandom(h, sizeof random, random)) << std::hex << GetLastError();
    EXPECT_TRUE(CryptReleaseContext(h, 0));

    auto starts = Calls(from, "C_Initialize");
    ASSERT_EQ(starts.size(), 3u) << "every acquire starts the module that is not running";
    EXPECT_NE(starts[0].find(",\"rv\":48}"), std::string::npos) << starts[0];
    EXPECT_NE(starts[1].find(",\"rv\":48}"), std::string::npos) << starts[1];
    EXPECT_NE(starts[2].find(",\"count\":1,\"rv\":0}"), std::string::npos) << starts[2];
    auto ends = Calls(from, "C_Finalize");
    ASSERT_EQ(ends.size(), 1u) << "a module that did not start is not finalised";
    EXPECT_NE(ends[0].find(",\"count\":0,\"rv\":0}"), std::string::npos) << ends[0];
}

TEST_F(Fake, TokenSignsDigestInfoBlocksAndTheSsl3Block)
{
    HCRYPTPROV h = csptest::Acquire(KeyContainerName("exchange.der", 1).c_str(), CRYPT_SILENT);
    ASSERT_NE(h, 0u) << std::hex << GetLastError();
    // The application's PIN is ANSI text; the token gets it as UTF-8.
    std::string ansiPin = Ansi(L"\u00e41234");
    ASSERT_EQ(ansiPin.size(), 5u) << "the ANSI code page has no a-umlaut";
    ASSERT_TRUE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(ansiPin.c_str()), 0));
    struct Case {
        ALG_ID alg;
        size_t len;
        const char* prefix;
    } cases[] = {{CALG_SHA1, 35, "3021300906052b0e03021a05000414"},
                 {CALG_MD5, 34, "3020300c06082a864886f70d020505000410"},
                 {CALG_SSL3_SHAMD5, 36, ""}};
    uint8_t ssl[36];
    for (int i = 0; i < 36; ++i)
        ssl[i] = uint8_t(i + 1);
    for (const Case& c : cases) {
        size_t from = LogSize();
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(h, c.alg, 0, 0, &hash));
        std::string value;
        if (c.alg == CALG_SSL3_SHAMD5) {
            ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, ssl, 0));
            value = Hex(ssl, 36);
        } else {
            ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0));
            BYTE v[20];
            DWORD vl = sizeof v;
            ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, v, &vl, 0));
            value = Hex(v, vl);
        }
        BYTE sig[128];
        DWORD len = sizeof sig;
        ASSERT_TRUE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, sig, &len)) << std::hex << GetLastError();
        auto signs = Calls(from, "C_Sign");
        ASSERT_EQ(signs.size(), 1u);
        EXPECT_NE(signs[0].find("\"len\":" + std::to_string(c.len)), std::string::npos) << signs[0];
        EXPECT_EQ(JsonString(signs[0], "data"), std::string(c.prefix) + value);
        CryptDestroyHash(hash);
    }
    auto logins = Calls(0, "C_Login");
    ASSERT_FALSE(logins.empty());
    EXPECT_EQ(JsonString(logins.back(), "pin"), Hex(reinterpret_cast<const uint8_t*>(kUtf8Pin), 6));
    CryptReleaseContext(h, 0);
}

TEST_F(Fake, SignatureKeysLogInAgainForEverySignatureUnlessSwitchedOff)
{
    struct Case {
        const char* setting;
        size_t logins;
    } cases[] = {{"", 2}, {"AlwaysLogonNonRep=0\r\n", 1}};
    for (const Case& c : cases) {
        Reconfigure(c.setting);
        // The reader form reaches the card's second slot for the signature key.
        HCRYPTPROV h = csptest::Acquire("\\\\.\\Fake Reader\\", CRYPT_SILENT);
        ASSERT_NE(h, 0u) << std::hex << GetLastError();
        // The process-wide PIN, set without a context (only a direct call reaches the
        // provider so: advapi32 refuses a zero handle), serves the silent context.
        ASSERT_TRUE(Direct().CPSetProvParam(0, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("5678"), 0));
        size_t from = LogSize();
        for (int i = 0; i < 2; ++i) {
            HCRYPTHASH hash = 0;
            ASSERT_TRUE(CryptCreateHash(h, CALG_SHA1, 0, 0, &hash));
            ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0));
            BYTE sig[128];
            DWORD len = sizeof sig;
            ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &len)) << std::hex << GetLastError();
            CryptDestroyHash(hash);
        }
        auto logins = Calls(from, "C_Login");
        EXPECT_EQ(logins.size(), c.logins) << c.setting;
        for (const std::string& l : logins)
            EXPECT_EQ(JsonString(l, "pin"), "35363738");
        CryptReleaseContext(h, 0);
    }
    Reconfigure("");
}

TEST_F(Fake, ContainerEnumerationRetriesANameThatDidNotFit)
{
    HCRYPTPROV h = csptest::Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(h, 0u);
    std::vector<std::string> names;
    char name[128];
    DWORD len = 0;
    ASSERT_TRUE(CryptGetProvParam(h, PP_ENUMCONTAINERS, nullptr, &len, CRYPT_FIRST));
    EXPECT_EQ(len, 64u);
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        // A buffer too small first: the same name comes with the larger one.
        len = 10;
        if (!CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, flags)) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS)
                break;
            ASSERT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
        }
        flags = 0;
        len = sizeof name;
        ASSERT_TRUE(CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, 0));
        names.push_back(name);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{KeyContainerName("exchange.der", 1), KeyContainerName("signature.der", 2)}));
    CryptReleaseContext(h, 0);
}

TEST_F(Fake, ParametersHaveTheirFormsAndLengths)
{
    HCRYPTPROV h = csptest::Acquire("Slot3", CRYPT_SILENT);
    ASSERT_NE(h, 0u);
    BYTE buf[256];
    DWORD len = 10;
    EXPECT_FALSE(CryptGetProvParam(h, PP_NAME, buf, &len, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(len, 40u);
    len = sizeof buf;
    ASSERT_TRUE(CryptGetProvParam(h, PP_NAME, buf, &len, 0));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), kProvider);
    struct Fixed {
        DWORD param;
        DWORD value;
    } fixed[] = {{PP_VERSION, 0x020B}, {PP_IMPTYPE, 8}, {PP_PROVTYPE, 1}};
    for (const Fixed& f : fixed) {
        DWORD v = 0;
        len = 3;
        EXPECT_FALSE(CryptGetProvParam(h, f.param, reinterpret_cast<BYTE*>(&v), &len, 0)) << f.param;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
        len = 4;
        EXPECT_TRUE(CryptGetProvParam(h, f.param, reinterpret_cast<BYTE*>(&v), &len, 0)) << f.param;
        EXPECT_EQ(v, f.value) << f.param;
        EXPECT_EQ(len, 4u);
    }
    len = sizeof buf;
    EXPECT_FALSE(CryptGetProvParam(h, PP_NAME, buf, &len, CRYPT_FIRST));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_FLAGS));
    len = sizeof buf;
    EXPECT_FALSE(CryptGetProvParam(h, 99, buf, &len, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_TYPE));

    // The algorithm list is the Microsoft provider's own.
    HCRYPTPROV ms = AcquireMicrosoft();
    DWORD flag = CRYPT_FIRST;
    for (;;) {
        PROV_ENUMALGS ours = {}, theirs = {};
        DWORD a = sizeof ours, b = sizeof theirs;
        BOOL okOurs = CryptGetProvParam(h, PP_ENUMALGS, reinterpret_cast<BYTE*>(&ours), &a, flag);
        BOOL okTheirs = CryptGetProvParam(ms, PP_ENUMALGS, reinterpret_cast<BYTE*>(&theirs), &b, flag);
        ASSERT_EQ(okOurs, okTheirs);
        if (!okOurs)
            break;
        EXPECT_EQ(ours.aiAlgid, theirs.aiAlgid);
        EXPECT_STREQ(ours.szName, theirs.szName);
        flag = 0;
    }
    CryptReleaseContext(ms, 0);

    // PP_CLIENT_HWND takes the window that pbData points at.
    HWND window = GetDesktopWindow();
    EXPECT_TRUE(CryptSetProvParam(h, PP_CLIENT_HWND, reinterpret_cast<const BYTE*>(&window), 0));
    EXPECT_FALSE(CryptSetProvParam(h, PP_NAME, buf, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_TYPE));
    CryptReleaseContext(h, 0);
}

TEST_F(Fake, KeyIdFormDefaultContainerAndKeySetDeletion)
{
    // A name in no other form: the slot whose token holds one object with that CKA_ID.
    HCRYPTPROV h = csptest::Acquire("key-id", CRYPT_SILENT);
    ASSERT_NE(h, 0u) << std::hex << GetLastError();
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptGetUserKey(h, AT_SIGNATURE, &key)) << "the signature slot";
    CryptDestroyKey(key);
    CryptReleaseContext(h, 0);

    // [CSP] DefaultKeyContainer turns a missing name into the reader form.
    Reconfigure("DefaultKeyContainer=Fake Reader\r\n");
    h = csptest::Acquire(nullptr, CRYPT_SILENT);
    ASSERT_NE(h, 0u) << std::hex << GetLastError();
    char name[128];
    DWORD len = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(h, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &len, 0));
    EXPECT_STREQ(name, "\\\\.\\Fake Reader\\");
    CryptReleaseContext(h, 0);
    Reconfigure("");

    // Deleting a key set that needs a PIN in a silent context deletes nothing and
    // succeeds with no handle.  (The PINs earlier tests set would serve: cleared.)
    h = csptest::Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_TRUE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, nullptr, 0));
    ASSERT_TRUE(CryptSetProvParam(h, PP_SIGNATURE_PIN, nullptr, 0));
    CryptReleaseContext(h, 0);
    size_t from = LogSize();
    const Exports& x = Direct();
    HCRYPTPROV own = 1;
    EXPECT_TRUE(x.CPAcquireContext(&own, KeyContainerName("exchange.der", 1).c_str(), CRYPT_DELETEKEYSET | CRYPT_SILENT,
                                   nullptr));
    EXPECT_EQ(own, 0u);
    EXPECT_TRUE(Calls(from, "C_DestroyObject").empty());
}

TEST_F(Fake, SessionKeyImportsLeaveNoSessionOpen)
{
    HCRYPTPROV h = csptest::Acquire(KeyContainerName("exchange.der", 1).c_str(), CRYPT_SILENT);
    ASSERT_NE(h, 0u);
    std::string ansiPin = Ansi(L"\u00e41234");
    ASSERT_TRUE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(ansiPin.c_str()), 0));
    HCRYPTKEY ours = 0;
    ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &ours));
    std::vector<uint8_t> blob(148);
    DWORD len = 148;
    ASSERT_TRUE(CryptExportKey(ours, 0, PUBLICKEYBLOB, 0, blob.data(), &len));
    HCRYPTPROV ms = AcquireMicrosoft();
    HCRYPTKEY wrapKey = 0;
    ASSERT_TRUE(CryptImportKey(ms, blob.data(), len, 0, 0, &wrapKey));
    size_t from = 0;
    for (int i = 0; i < 20; ++i) {
        if (i == 1)
            from = LogSize(); // after the first import has made the import container
        HCRYPTKEY session = 0, imported = 0;
        ASSERT_TRUE(CryptGenKey(ms, CALG_3DES, CRYPT_EXPORTABLE, &session));
        DWORD simpleLen = 0;
        ASSERT_TRUE(CryptExportKey(session, wrapKey, SIMPLEBLOB, 0, nullptr, &simpleLen));
        std::vector<uint8_t> simple(simpleLen);
        ASSERT_TRUE(CryptExportKey(session, wrapKey, SIMPLEBLOB, 0, simple.data(), &simpleLen));
        ASSERT_TRUE(CryptImportKey(h, simple.data(), simpleLen, ours, 0, &imported)) << std::hex << GetLastError();
        EXPECT_TRUE(CryptDestroyKey(imported));
        CryptDestroyKey(session);
    }
    EXPECT_EQ(Calls(from, "C_OpenSession").size(), Calls(from, "C_CloseSession").size());
    EXPECT_EQ(Calls(from, "C_UnwrapKey").size(), 19u);
    CryptDestroyKey(wrapKey);
    CryptReleaseContext(ms, 0);
    CryptDestroyKey(ours);
    CryptReleaseContext(h, 0);
}

// The trace of a run against its golden file, with times, pointers and handle values
// masked.
std::string Masked(const std::string& text)
{
    std::string s = std::regex_replace(text, std::regex("--- [0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2} ---"), "--- TIME ---");
    s = std::regex_replace(s, std::regex("[0-9a-f]{16}"), "POINTER");
    s = std::regex_replace(s, std::regex(" = 0x[0-9a-f]+"), " = 0xN");
    return s;
}

TEST_F(Fake, TraceRecordsMatchTheGoldenFileAndShowNoPin)
{
    size_t from = ReadFile(TracePath()).size();
    HCRYPTPROV h = csptest::Acquire("Slot3", 0);
    ASSERT_NE(h, 0u);
    // A PIN set by the application appears as its pointer only.
    ASSERT_TRUE(CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("4711"), 0));
    HCRYPTKEY key = 0;
    SetLastError(0);
    EXPECT_FALSE(CryptGetUserKey(h, AT_KEYEXCHANGE, &key));
    EXPECT_EQ(GetLastError(), DWORD(NTE_NO_KEY));
    CryptReleaseContext(h, 0);
    // Flags of different families that share a value are all shown.
    EXPECT_EQ(csptest::Acquire("Slot7", CRYPT_DELETEKEYSET), 0u);
    std::string trace = ReadFile(TracePath()).substr(from);
    EXPECT_EQ(Masked(trace).find("4711"), std::string::npos);
    // The file is written in text mode; the golden file has plain line ends.
    trace = std::regex_replace(trace, std::regex("\r\n"), "\n");
    std::string golden = ReadFile(Fixture("trace_getuserkey.golden"));
    EXPECT_EQ(Masked(trace), golden) << trace;
}

TEST_F(Fake, TraceSettingIsReadOncePerProcess)
{
    std::string other = Scratch() + "\\other-trace.txt";
    DeleteFileA(other.c_str());
    UseConfiguration("fake", "[CSP]\r\nTrace=" + other + "\r\n");
    size_t before = ReadFile(TracePath()).size();
    HCRYPTPROV h = csptest::Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(h, 0u);
    CryptReleaseContext(h, 0);
    EXPECT_GT(ReadFile(TracePath()).size(), before);
    EXPECT_EQ(GetFileAttributesA(other.c_str()), INVALID_FILE_ATTRIBUTES);
    Reconfigure("");
}

// Each PKCS#11 result the token answers becomes its CryptoAPI error: C_GenerateRandom
// made to fail with every value of the mapping, through CryptGenRandom.
TEST_F(Fake, TokenResultsBecomeTheirLastErrors)
{
    struct Row {
        DWORD error;
        std::vector<unsigned long> results;
    } rows[] = {
        {ERROR_CANCELLED, {0x1}},
        {DWORD(NTE_NO_MEMORY), {0x2}},
        {DWORD(NTE_BAD_KEYSET), {0x3, 0x30, 0x31, 0x32, 0xB1, 0xB4, 0xE0, 0xE1, 0xE2}},
        {DWORD(NTE_BAD_KEY),
         {0x60, 0x62, 0x63, 0x64, 0x65, 0x67, 0x68, 0x69, 0x6A, 0x82, 0xD0, 0xD1, 0xF0, 0xF1, 0xF2, 0x113, 0x114, 0x115}},
        {DWORD(NTE_BAD_ALGID), {0x70, 0x71}},
        {DWORD(NTE_PERM), {0xA0, 0xA4}},
        {DWORD(NTE_BAD_UID), {0xB0, 0xB3, 0xB5}},
        {DWORD(NTE_BAD_SIGNATURE), {0xC0, 0xC1}},
        {DWORD(NTE_BAD_TYPE), {0x110, 0x112}},
        {ERROR_MORE_DATA, {0x150}},
        // Neighbours of the listed values, CKR_GENERAL_ERROR and a vendor value.
        {DWORD(NTE_FAIL), {0x5, 0x61, 0x66, 0x6B, 0x111, 0x151, 0x80000150ul}},
    };
    HCRYPTPROV h = csptest::Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(h, 0u);
    BYTE random[8];
    for (const Row& row : rows) {
        for (unsigned long rv : row.results) {
            char fail[64];
            std::snprintf(fail, sizeof fail, "C_GenerateRandom 0x%lx", rv);
            SetEnvironmentVariableA("FAKE_P11_FAIL", fail);
            size_t from = LogSize();
            SetLastError(0);
            EXPECT_FALSE(CryptGenRandom(h, sizeof random, random)) << fail;
            EXPECT_EQ(GetLastError(), row.error) << fail;
            auto calls = Calls(from, "C_GenerateRandom");
            ASSERT_EQ(calls.size(), 1u) << fail;
            EXPECT_NE(calls[0].find("\"rv\":" + std::to_string(rv) + "}"), std::string::npos) << calls[0];
        }
    }
    SetEnvironmentVariableA("FAKE_P11_FAIL", nullptr);
    EXPECT_TRUE(CryptGenRandom(h, sizeof random, random)) << std::hex << GetLastError();
    CryptReleaseContext(h, 0);
    // The trace names the token's result.
    EXPECT_NE(ReadFile(TracePath()).find("   rv = 'CKR_BUFFER_TOO_SMALL'"), std::string::npos);
}

// Signature keys of a card with two slots are made on its second slot, and the
// context keeps that order.
TEST_F(Fake, SignatureKeyIsGeneratedOnTheCardsSecondSlot)
{
    size_t from = LogSize();
    HCRYPTPROV h = csptest::Acquire(KeyContainerName("exchange.der", 1).c_str(), CRYPT_SILENT);
    ASSERT_NE(h, 0u);
    std::string secondSession;
    for (const std::string& open : Calls(from, "C_OpenSession"))
        if (open.find("\"slot\":2") != std::string::npos)
            secondSession =
                open.substr(open.find("\"session\":") + 10, open.find(",\"rv\"") - open.find("\"session\":") - 10);
    ASSERT_FALSE(secondSession.empty());
    ASSERT_TRUE(CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("5678"), 0));
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptGenKey(h, AT_SIGNATURE, (2048u << 16), &key));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_FLAGS));
    ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, (1024u << 16) | CRYPT_USER_PROTECTED, &key)) << std::hex << GetLastError();
    auto generated = Calls(from, "C_GenerateKeyPair");
    ASSERT_EQ(generated.size(), 1u);
    EXPECT_NE(generated[0].find("\"session\":" + secondSession), std::string::npos) << generated[0];
    auto logins = Calls(from, "C_Login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(JsonString(logins[0], "pin"), "35363738");
    CryptDestroyKey(key);
    CryptSetProvParam(h, PP_SIGNATURE_PIN, nullptr, 0);
    CryptReleaseContext(h, 0);
}

// KP_CERTIFICATE writes the certificate to the key's token with the key's CKA_ID;
// its length comes from the DER header, so bytes after it are not written.  Left
// last: the new certificate gives the card one more container.
TEST_F(Fake, KeyCertificateIsWrittenToTheTokenAndBadDerRefused)
{
    HCRYPTPROV h = csptest::Acquire(KeyContainerName("exchange.der", 1).c_str(), CRYPT_SILENT);
    ASSERT_NE(h, 0u) << std::hex << GetLastError();
    std::string ansiPin = Ansi(L"\u00e41234");
    ASSERT_TRUE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(ansiPin.c_str()), 0));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &key));
    std::vector<uint8_t> der = FixtureBytes("signature.der");
    ASSERT_EQ(der[0], 0x30);
    ASSERT_EQ(der[1], 0x82);

    // Not a definite-length SEQUENCE of a long form: nothing is written.
    std::vector<uint8_t> indefinite = der, shortForm = {0x30, 0x03, 0x02, 0x01, 0x00}, notSequence = der;
    indefinite[1] = 0x80;
    notSequence[0] = 0x31;
    for (const std::vector<uint8_t>* bad : {&indefinite, &shortForm, &notSequence}) {
        size_t from = LogSize();
        SetLastError(0);
        EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, bad->data(), 0)) << Hex(bad->data(), 2);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << Hex(bad->data(), 2);
        EXPECT_TRUE(Calls(from, "C_CreateObject").empty());
        EXPECT_TRUE(Calls(from, "C_Login").empty());
    }

    // The key's CKA_ID (01) names no key spec, so in a silent context only a session
    // already logged in (here by a signature with the key) lets the write go on.
    SetLastError(0);
    EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, der.data(), 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_SILENT_CONTEXT));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(h, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0));
    BYTE sig[128];
    DWORD sigLen = sizeof sig;
    ASSERT_TRUE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, sig, &sigLen)) << std::hex << GetLastError();
    CryptDestroyHash(hash);

    std::vector<uint8_t> data = der;
    data.insert(data.end(), {0xde, 0xad, 0xbe, 0xef});
    size_t from = LogSize();
    ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, data.data(), 0)) << std::hex << GetLastError();
    auto created = Calls(from, "C_CreateObject");
    ASSERT_EQ(created.size(), 1u);
    // CKA_CLASS CKO_CERTIFICATE, CKA_CERTIFICATE_TYPE CKC_X_509, CKA_TOKEN TRUE, CKA_ID,
    // CKA_VALUE (CK_ULONG values of 4 bytes, least significant first).
    EXPECT_NE(created[0].find("\"template\":[{\"type\":0,\"value\":\"01000000\"},"
                              "{\"type\":128,\"value\":\"00000000\"},{\"type\":1,\"value\":\"01\"},"
                              "{\"type\":258,\"value\":\"01\"},{\"type\":17,\"value\":\"" +
                              Hex(der) + "\"}]"),
              std::string::npos)
        << created[0];
    EXPECT_NE(created[0].find(",\"rv\":0}"), std::string::npos) << created[0];
    // On the key's own slot, in a read/write session.
    auto opens = Calls(from, "C_OpenSession");
    ASSERT_FALSE(opens.empty());
    EXPECT_NE(opens.back().find("\"slot\":1,\"flags\":6,"), std::string::npos) << opens.back();
    CryptDestroyKey(key);
    CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, nullptr, 0);
    CryptReleaseContext(h, 0);
}

} // namespace
