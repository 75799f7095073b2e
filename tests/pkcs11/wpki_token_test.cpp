// The WPKI token against the stub client library (tools/wpkistub): the token
// string's limits, the session id in the configuration, the client library
// by full path only, the token file fetched on the first run with its objects
// listed at once, signing and decryption through the server with the keys'
// usage codes, and the decryption cache per key.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CryptoLib/der.h"
#include "CryptoLib/pkcs7.h"
#include "TokenObjects.h"
#include "common/AttributeList.h"
#include "common/PkcsObject.h"
#include "common/Trace.h"
#include "pkcs11.h"
#include "pkcs11/TokenWPKI.h"
#include "platform/DynamicLibrary.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "tests/common/IniTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kMsisdn = "46700000000";

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
std::string ReadText(const std::string& path)
{
    const Bytes b = ReadFile(path);
    return std::string(b.begin(), b.end());
}
void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
std::string Fixture(const std::string& name) { return suite::test::FixturePath("wpki/" + name); }

std::string Hex(const Bytes& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : data) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Scratch configuration, stub configuration, stub log and trace of one test.
class Wpki : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = suite::test::ScratchDir(std::string("wpki_") +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stubConfig = folder + "/stub.conf";
        stubLog = folder + "/stub.log";
        trace = folder + "/trace.log";
        platform::SetEnvironment("WPKISTUB_CONFIG", stubConfig.c_str());
        Stub("");
        Configure("");
        TraceSetPath(trace.c_str());
    }
    void TearDown() override
    {
        TraceSetPath(nullptr);
        while (C_Finalize(nullptr) == CKR_OK) {
        }
    }

    // The stub serves the fixture file; key 1 answers for S and U, key 3 for
    // N, key 4 for D and key 2 for the zero character.
    void Stub(const std::string& extra)
    {
        WriteFile(stubConfig, "file " + Fixture(kMsisdn + ".wpki") + "\nkey SU " + Fixture("key1.der") + "\nkey N " +
                                  Fixture("key3.der") + "\nkey D " + Fixture("key4.der") + "\nkey 0 " +
                                  Fixture("key2.der") + "\nlog " + stubLog + "\n" + extra);
    }
    // velquist.ini: [WPKI] with the stub as the client library, then `wpki`
    // (more keys of the section) and `more` (other sections).
    void Configure(const std::string& wpki, const std::string& more = "", const std::string& library = WPKISTUB_LIBRARY)
    {
        config = folder + "/velquist.ini";
        WriteFile(config, "[WPKI]\r\nClientLibrary=" + library + "\r\n" + wpki + more);
        platform::SetEnvironment("VELQUISTONDRELCONFIG", config.c_str());
    }
    std::string TokenString(const std::string& name, const std::string& server = "127.0.0.1:4711")
    {
        return server + ";" + folder + "/" + name;
    }
    // The stub's log lines of one entry.
    std::vector<std::string> Calls(const std::string& entry)
    {
        std::vector<std::string> out;
        std::istringstream lines(ReadText(stubLog));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(entry + " ", 0) == 0)
                out.push_back(line);
        return out;
    }
    std::string Trace() { return ReadText(trace); }
    // A new folder in the test's folder, its path `length` characters long.
    std::string DeepFolder(std::size_t length)
    {
        const std::string deep = folder + "/" + std::string(length - folder.size() - 1, 'd');
        std::filesystem::create_directory(deep);
        return deep;
    }
    // The value of a "name=" field of a log line.
    static std::string Field(const std::string& line, const std::string& name)
    {
        const std::size_t at = line.find(" " + name + "=");
        if (at == std::string::npos)
            return "(none)";
        const std::size_t start = at + name.size() + 2;
        return line.substr(start, line.find(' ', start) - start);
    }

    std::string folder, stubConfig, stubLog, trace, config;
};

bool IsEightDigits(const std::string& id)
{
    return id.size() == 8 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

TEST_F(Wpki, FirstRunFetchesTheTokenFileAndListsItsObjectsAtOnce)
{
    const std::string path = folder + "/" + kMsisdn + ".wpki";
    CTokenWPKI first;
    ASSERT_EQ(first.Init(TokenString(kMsisdn + ".wpki").c_str(), "Subscriber", 5), CKR_OK) << Trace();
    EXPECT_EQ(ReadFile(path), ReadFile(Fixture(kMsisdn + ".wpki")));
    auto calls = Calls("wpkiInit");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Field(calls[0], "msisdn"), kMsisdn);
    EXPECT_EQ(Field(calls[0], "server"), "127.0.0.1:4711");
    EXPECT_EQ(Field(calls[0], "buffer"), "yes");
    EXPECT_EQ(Field(calls[0], "capacity"), "8192");
    EXPECT_TRUE(IsEightDigits(Field(calls[0], "session"))) << calls[0];

    // Six certificates and public keys; private keys for the first four only.
    EXPECT_EQ(Find(first, CKO_CERTIFICATE).size(), 6u);
    EXPECT_EQ(Find(first, CKO_PUBLIC_KEY).size(), 6u);
    const auto keys = Find(first, CKO_PRIVATE_KEY);
    ASSERT_EQ(keys.size(), 4u);
    std::vector<Bytes> ids;
    for (CK_OBJECT_HANDLE key : keys) {
        ids.push_back(Value(first, key, CKA_ID));
        EXPECT_EQ(Value(first, key, CKA_EXTRACTABLE), Bytes{CK_FALSE});
        EXPECT_EQ(Value(first, key, CKA_PRIVATE), Bytes{CK_FALSE});
        EXPECT_EQ(Value(first, key, CKA_SENSITIVE), Bytes{CK_TRUE});
        EXPECT_EQ(Value(first, key, CKA_MODULUS).size(), 128u);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<Bytes>{{1}, {2}, {3}, {4}}));
    // The functions follow the public key's: key 1 (no keyUsage) signs and
    // decrypts, key 3 (nonRepudiation) only signs, key 4 (dataEncipherment)
    // only decrypts.
    for (CK_OBJECT_HANDLE key : keys) {
        const std::uint8_t id = Value(first, key, CKA_ID).at(0);
        SCOPED_TRACE(int(id));
        EXPECT_EQ(Value(first, key, CKA_SIGN), Bytes{id == 4 ? CK_FALSE : CK_TRUE});
        EXPECT_EQ(Value(first, key, CKA_DECRYPT), Bytes{id == 3 ? CK_FALSE : CK_TRUE});
    }
    CK_TOKEN_INFO info{};
    ASSERT_EQ(first.GetInfo(&info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.model), 16), "WPKI            ");
    EXPECT_EQ(info.flags & (CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED), CKF_USER_PIN_INITIALIZED);

    // The next start works from the file: wpkiInit only announces the token,
    // and its failure does not stop the token.
    Stub("fail wpkiInit 48\n");
    CTokenWPKI second;
    ASSERT_EQ(second.Init(TokenString(kMsisdn + ".wpki").c_str(), "Subscriber", 5), CKR_OK) << Trace();
    calls = Calls("wpkiInit");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(Field(calls[1], "buffer"), "no");
    EXPECT_EQ(Field(calls[1], "session"), Field(calls[0], "session"));
    EXPECT_EQ(Find(second, CKO_PRIVATE_KEY).size(), 4u);
}

TEST_F(Wpki, TokenStringLimits)
{
    const std::string msisdn32(32, '7');
    // A folder whose path leaves room for a file name of ten characters, and
    // the token file of 259 there (made here: a rewrite's temporary copy
    // would not fit Windows' path limit).
    const std::string deep = DeepFolder(259 - 11);
    std::filesystem::copy_file(Fixture(kMsisdn + ".wpki"), deep + "/46713.wpki");
    struct Case {
        const char* what;
        std::string tokenString;
        CK_RV expected;
        const char* traced;
    } cases[] = {
        {"no delimiter", folder + "/" + kMsisdn + ".wpki", CKR_DEVICE_ERROR, "No setting delimiter found"},
        {"msisdn of 32", TokenString(msisdn32 + ".wpki"), CKR_OK, nullptr},
        {"msisdn of 33", TokenString(msisdn32 + "7.wpki"), CKR_DEVICE_ERROR, "CTokenWPKI::Init() Msisdn too big"},
        {"file name shorter than the ending", TokenString("wpki"), CKR_DEVICE_ERROR, nullptr},
        {"server of 63", TokenString("46711.wpki", std::string(58, 's') + ":4711"), CKR_OK, nullptr},
        {"server of 64", TokenString("46712.wpki", std::string(59, 's') + ":4711"), CKR_DEVICE_ERROR, nullptr},
        {"path of 259", "s:1;" + deep + "/46713.wpki", CKR_OK, nullptr},
        {"path of 260", "s:1;" + deep + "/467134.wpki", CKR_DEVICE_ERROR, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(trace, "");
        CTokenWPKI token;
        EXPECT_EQ(token.Init(c.tokenString.c_str(), "x", 7), c.expected);
        if (c.traced)
            EXPECT_NE(Trace().find(c.traced), std::string::npos) << Trace();
        else
            EXPECT_EQ(Trace().find("CTokenWPKI::Init()"), std::string::npos) << Trace();
    }
    // The msisdn of 32 reached the server.
    bool seen = false;
    for (const std::string& line : Calls("wpkiInit"))
        seen = seen || Field(line, "msisdn") == msisdn32;
    EXPECT_TRUE(seen);

    // A Windows path: the msisdn follows the last backslash, and the server
    // part reaches wpkiInit as it stands.  The server refuses: that is Init's
    // answer, and nothing is written.
    Stub("fail wpkiInit 4660\n");
    const std::string windowsPath = "C:\\tokens\\sub\\46799988877.wpki";
    CTokenWPKI token;
    EXPECT_EQ(token.Init(("wpki.example:99;" + windowsPath).c_str(), "x", 8), 4660u);
    const auto calls = Calls("wpkiInit");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(Field(calls.back(), "msisdn"), "46799988877");
    EXPECT_EQ(Field(calls.back(), "server"), "wpki.example:99");
    EXPECT_EQ(Field(calls.back(), "buffer"), "yes");
    EXPECT_FALSE(std::filesystem::exists(windowsPath));
}

TEST_F(Wpki, SessionIdIsMadeOnceAndSharedByTheTokens)
{
    // None stored: eight digits are written, and the next token uses them.
    CTokenWPKI a, b;
    ASSERT_EQ(a.Init(TokenString("4670001.wpki").c_str(), "a", 1), CKR_OK) << Trace();
    const std::string id = a.SessionId();
    EXPECT_TRUE(IsEightDigits(id)) << id;
    EXPECT_NE(ReadText(config).find("SessionID=" + id + "\r\n"), std::string::npos) << ReadText(config);
    ASSERT_EQ(b.Init(TokenString("4670002.wpki").c_str(), "b", 2), CKR_OK);
    EXPECT_EQ(std::string(b.SessionId()), id);
    for (const std::string& line : Calls("wpkiInit"))
        EXPECT_EQ(Field(line, "session"), id);

    struct Case {
        const char* what;
        const char* stored;
        CK_RV expected;
        bool replaced;
    } cases[] = {
        {"a stored id", "SessionID=87654321\r\n", CKR_OK, false},
        {"nine characters", "SessionID=123456789\r\n", CKR_OK, true},
        {"an empty value", "SessionID=\r\n", CKR_DEVICE_ERROR, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Configure(c.stored);
        WriteFile(trace, "");
        CTokenWPKI token;
        EXPECT_EQ(token.Init(TokenString("4670003.wpki").c_str(), "c", 3), c.expected);
        const std::string now = token.SessionId();
        if (c.expected != CKR_OK) {
            EXPECT_NE(Trace().find("CTokenWPKI::Init() Failed to get session id"), std::string::npos) << Trace();
        } else if (c.replaced) {
            EXPECT_TRUE(IsEightDigits(now)) << now;
            EXPECT_NE(ReadText(config).find("SessionID=" + now + "\r\n"), std::string::npos);
            EXPECT_EQ(ReadText(config).find("123456789"), std::string::npos);
        } else {
            EXPECT_EQ(now, "87654321");
        }
    }
}

TEST_F(Wpki, ClientLibraryIsLoadedByFullPathOnly)
{
    const std::string name = std::filesystem::path(WPKISTUB_LIBRARY).filename().string();
    struct Case {
        const char* what;
        std::string library;
    } cases[] = {
        {"a bare name", name},
        {"a relative path", "./" + name},
        {"a missing file", folder + "/" + name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Configure("", "", c.library);
        WriteFile(trace, "");
        CTokenWPKI token;
        EXPECT_EQ(token.Init(TokenString(kMsisdn + ".wpki").c_str(), "x", 1), CKR_DEVICE_ERROR);
        EXPECT_NE(Trace().find("CTokenWPKI::Init() Failed to load " + c.library), std::string::npos) << Trace();
    }
    // Without a configured one, the client's place beside this code (here the
    // test program) is looked at, by its full path.
    Configure("", "", "");
    WriteFile(trace, "");
    CTokenWPKI byDefault;
    EXPECT_EQ(byDefault.Init(TokenString(kMsisdn + ".wpki").c_str(), "x", 1), CKR_DEVICE_ERROR);
    const std::string expected = platform::OwnLibraryFolder() + platform::LibraryFileName("wpkiClient");
    EXPECT_TRUE(platform::IsAbsolutePath(expected)) << expected;
    EXPECT_NE(Trace().find("CTokenWPKI::Init() Failed to load " + expected), std::string::npos) << Trace();
    EXPECT_TRUE(Calls("wpkiInit").empty());
#ifndef _WIN32
    // A copy that another account may replace is not loaded; the same copy
    // that only its owner may change is.
    const std::string copy = folder + "/" + name;
    std::filesystem::copy_file(WPKISTUB_LIBRARY, copy);
    namespace fs = std::filesystem;
    for (const fs::perms writable : {fs::perms::group_write, fs::perms::others_write}) {
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read | writable);
        Configure("", "", copy);
        WriteFile(trace, "");
        CTokenWPKI token;
        EXPECT_EQ(token.Init(TokenString(kMsisdn + ".wpki").c_str(), "x", 1), CKR_DEVICE_ERROR);
        EXPECT_NE(Trace().find("CTokenWPKI::Init() " + copy + " may be changed by another account"), std::string::npos)
            << Trace();
    }
    EXPECT_TRUE(Calls("wpkiInit").empty());
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    CTokenWPKI token;
    EXPECT_EQ(token.Init(TokenString(kMsisdn + ".wpki").c_str(), "x", 1), CKR_OK) << Trace();
#endif
}

TEST_F(Wpki, DeliveredFileIsCheckedBeforeItIsWritten)
{
    // A length beyond the buffer is refused, and nothing is written.
    Stub("length wpkiInit 8193\n");
    CTokenWPKI tooLong;
    EXPECT_EQ(tooLong.Init(TokenString(kMsisdn + ".wpki").c_str(), "x", 1), CKR_DEVICE_ERROR);
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + kMsisdn + ".wpki"));
    // A file that cannot be created is an error.
    Stub("");
    CTokenWPKI nowhere;
    const std::string missing = folder + "/missing/" + kMsisdn + ".wpki";
    EXPECT_EQ(nowhere.Init(("s:1;" + missing).c_str(), "x", 1), CKR_DEVICE_ERROR);
    EXPECT_NE(Trace().find("CTokenWPKI::Init() Failed to create " + missing), std::string::npos) << Trace();
    // A file the server refuses to deliver: its answer, nothing written.
    Stub("fail wpkiInit 48\n");
    CTokenWPKI refused;
    EXPECT_EQ(refused.Init(TokenString(kMsisdn + ".wpki").c_str(), "x", 1), CKR_DEVICE_ERROR);
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + kMsisdn + ".wpki"));
}

// ------------------------------------------------------------ through C_ calls

// [SlotN] "Setting" through C_Initialize: a WPKI token's setting, longer than a
// path, is read whole; a setting longer than a WPKI token's can be, or a file
// token's path longer than 259, is refused with a trace line and never cut to
// another file (the environment's slot list cuts its fields to the buffer).
TEST_F(Wpki, SlotSettingsAreReadWholeOrRefused)
{
    const std::string deep = DeepFolder(259 - 11);
    const std::string wpkiPath = deep + "/46713.wpki"; // of 259, the file made here as above
    std::filesystem::copy_file(Fixture(kMsisdn + ".wpki"), wpkiPath);
    const std::string server = std::string(58, 's') + ":4711";
    auto p12 = [&](std::size_t length) { return deep + "/" + std::string(length - deep.size() - 5, 'p') + ".p12"; };
    const char* tooLong = "CCryptoBox::OpenConfig() Setting of slot 100 too long, slot not used";
    struct Case {
        const char* what;
        std::string setting;
        bool fromEnvironment;
        const char* traced; // null: the slot is there
    } cases[] = {
        {"WPKI setting of 323", server + ";" + wpkiPath, false, nullptr},
        {"WPKI setting of 324", "s" + server + ";" + wpkiPath, false, tooLong},
        {"WPKI setting of 450", std::string(127, 's') + server + ";" + wpkiPath, false, tooLong},
        {"PKCS #12 path of 259", p12(259), false, nullptr},
        {"PKCS #12 path of 260", p12(260), false, "CCryptoBox::AddToken() Path of token 100 too long"},
        // Cut to 259 it would name the token of the row above.
        {"PKCS #12 path of 400 in the environment", p12(259) + std::string(137, 'x') + ".p12", true, tooLong},
    };
    CK_FUNCTION_LIST_PTR f = nullptr;
    ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pkcs11 = "[PKCS11]\r\nTrace=" + trace + "\r\n";
        const std::string slot = "100," + c.setting + ",Subscriber";
        initest::EnvScope clear("RERAZUZUDOV", nullptr), list("PEXLOSLOTS", c.fromEnvironment ? slot.c_str() : nullptr);
        Configure("", c.fromEnvironment
                          ? pkcs11
                          : pkcs11 + "[Slot100]\r\nSetting=" + c.setting + "\r\nDescription=Subscriber\r\n");
        WriteFile(trace, "");
        WriteFile(stubLog, "");
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID slots[32] = {};
        CK_ULONG count = 32;
        ASSERT_EQ(f->C_GetSlotList(CK_FALSE, slots, &count), CKR_OK);
        const bool present = std::find(slots, slots + count, CK_SLOT_ID(100)) != slots + count;
        CK_TOKEN_INFO info{};
        const CK_RV tokenInfo = f->C_GetTokenInfo(100, &info);
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
        if (c.traced) {
            EXPECT_FALSE(present);
            EXPECT_NE(Trace().find(c.traced), std::string::npos) << Trace();
            EXPECT_TRUE(Calls("wpkiInit").empty());
            continue;
        }
        EXPECT_TRUE(present) << Trace();
        EXPECT_EQ(Trace().find("too long"), std::string::npos) << Trace();
        EXPECT_EQ(tokenInfo, CKR_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 10), "Subscriber");
        if (c.setting.rfind(".wpki") == c.setting.size() - 5) {
            // The whole server part reached the server.
            const auto calls = Calls("wpkiInit");
            EXPECT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls.empty() ? "" : Field(calls[0], "server"), server);
        }
    }
}

class WpkiSlot : public Wpki {
protected:
    void SetUp() override
    {
        Wpki::SetUp();
        Configure("", "[PKCS11]\r\nTrace=" + trace + "\r\n[Slot100]\r\nSetting=" + TokenString(kMsisdn + ".wpki") +
                          "\r\nDescription=Subscriber\r\n");
        CK_FUNCTION_LIST_PTR list = nullptr;
        ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
        f = list;
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(f->C_OpenSession(100, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK)
            << Trace();
    }
    CK_OBJECT_HANDLE Key(CK_OBJECT_CLASS objectClass, std::uint8_t id)
    {
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_ID, &id, 1}};
        CK_OBJECT_HANDLE found[2] = {};
        CK_ULONG count = 0;
        EXPECT_EQ(f->C_FindObjectsInit(session, search, 2), CKR_OK);
        EXPECT_EQ(f->C_FindObjects(session, found, 2, &count), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
        EXPECT_EQ(count, 1u);
        return found[0];
    }
    CK_RV Sign(CK_MECHANISM_TYPE type, std::uint8_t id, const Bytes& data, Bytes& signature)
    {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        CK_RV rv = f->C_SignInit(session, &mechanism, Key(CKO_PRIVATE_KEY, id));
        if (rv != CKR_OK)
            return rv;
        CK_ULONG length = 0;
        rv = f->C_Sign(session, const_cast<CK_BYTE*>(data.data()), data.size(), nullptr, &length);
        if (rv != CKR_OK)
            return rv;
        signature.resize(length);
        rv = f->C_Sign(session, const_cast<CK_BYTE*>(data.data()), data.size(), signature.data(), &length);
        signature.resize(rv == CKR_OK ? length : 0);
        return rv;
    }
    CK_RV Verify(std::uint8_t id, const Bytes& data, const Bytes& signature)
    {
        CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
        CK_RV rv = f->C_VerifyInit(session, &mechanism, Key(CKO_PUBLIC_KEY, id));
        return rv != CKR_OK ? rv
                            : f->C_Verify(session, const_cast<CK_BYTE*>(data.data()), data.size(),
                                          const_cast<CK_BYTE*>(signature.data()), signature.size());
    }
    Bytes Encrypt(std::uint8_t id, const Bytes& data)
    {
        CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
        Bytes out(256);
        CK_ULONG length = out.size();
        EXPECT_EQ(f->C_EncryptInit(session, &mechanism, Key(CKO_PUBLIC_KEY, id)), CKR_OK);
        EXPECT_EQ(f->C_Encrypt(session, const_cast<CK_BYTE*>(data.data()), data.size(), out.data(), &length), CKR_OK);
        out.resize(length);
        return out;
    }
    CK_RV Decrypt(CK_MECHANISM_TYPE type, std::uint8_t id, const Bytes& input, Bytes& plain)
    {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        CK_RV rv = f->C_DecryptInit(session, &mechanism, Key(CKO_PRIVATE_KEY, id));
        if (rv != CKR_OK)
            return rv;
        plain.assign(256, 0);
        CK_ULONG length = plain.size();
        rv = f->C_Decrypt(session, const_cast<CK_BYTE*>(input.data()), input.size(), plain.data(), &length);
        plain.resize(rv == CKR_OK ? length : 0);
        return rv;
    }

    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE session = 0;
};

TEST_F(WpkiSlot, SignsAndDecryptsThroughTheServerWithTheKeyUsageCodes)
{
    CK_TOKEN_INFO info{};
    ASSERT_EQ(f->C_GetTokenInfo(100, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.model), 16), "WPKI            ");
    EXPECT_FALSE(info.flags & CKF_LOGIN_REQUIRED);

    // Signing: the DigestInfo goes to the server, which pads and signs; the
    // certificate's usage names the key.  Key 4 (dataEncipherment) does not sign.
    const Bytes data = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    struct SignCase {
        std::uint8_t id;
        const char* code;
    } signing[] = {{1, "S"}, {2, "S"}, {3, "N"}};
    for (const SignCase& c : signing) {
        SCOPED_TRACE(int(c.id));
        Bytes signature;
        ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, c.id, data, signature), CKR_OK) << Trace();
        EXPECT_EQ(signature.size(), 128u);
        const auto calls = Calls("wpkiSign");
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(Field(calls.back(), "code"), c.code);
        EXPECT_EQ(Field(calls.back(), "msisdn"), kMsisdn);
        EXPECT_EQ(Field(calls.back(), "data").substr(0, 30), "3021300906052b0e03021a05000414");
        if (c.id != 2) // the stub signs S with key 1
            EXPECT_EQ(Verify(c.id, data, signature), CKR_OK);
    }
    EXPECT_EQ(Calls("wpkiSign").size(), 3u) << "the length query makes no call";
    Bytes none;
    EXPECT_EQ(Sign(CKM_SHA1_RSA_PKCS, 4, data, none), CKR_KEY_FUNCTION_NOT_PERMITTED);
    CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_NE(f->C_GenerateKeyPair(session, &generate, nullptr, 0, nullptr, 0, &pub, &priv), CKR_OK);

    // Decryption: key 1 has no keyUsage ("U"), key 2 only digitalSignature
    // (the zero character), key 4 dataEncipherment ("D"); key 3 does not decrypt.
    const Bytes secret = {'a', ' ', 's', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y'};
    struct DecryptCase {
        std::uint8_t id;
        const char* code;
    } decrypting[] = {{1, "U"}, {2, "0"}, {4, "D"}};
    for (const DecryptCase& c : decrypting) {
        SCOPED_TRACE(int(c.id));
        const Bytes encrypted = Encrypt(c.id, secret);
        Bytes plain;
        ASSERT_EQ(Decrypt(CKM_RSA_PKCS, c.id, encrypted, plain), CKR_OK) << Trace();
        EXPECT_EQ(plain, secret);
        const auto calls = Calls("wpkiDecrypt");
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(Field(calls.back(), "code"), c.code);
        // What reaches the server is blinded.
        EXPECT_NE(Field(calls.back(), "data"), Hex(encrypted));
    }
    Bytes plain;
    EXPECT_EQ(Decrypt(CKM_RSA_PKCS, 3, Encrypt(1, secret), plain), CKR_KEY_FUNCTION_NOT_PERMITTED);

    // The server's failure is the caller's answer.
    Stub("fail wpkiSign 48\n");
    Bytes signature;
    EXPECT_EQ(Sign(CKM_SHA1_RSA_PKCS, 1, data, signature), CKR_DEVICE_ERROR);
}

TEST_F(WpkiSlot, DecryptionResultsAreCachedPerKey)
{
    const Bytes secret = {'k', 'e', 'y', ' ', 'o', 'n', 'e'};
    const Bytes encrypted = Encrypt(1, secret);
    Bytes plain;
    ASSERT_EQ(Decrypt(CKM_RSA_PKCS, 1, encrypted, plain), CKR_OK) << Trace();
    ASSERT_EQ(Decrypt(CKM_RSA_PKCS, 1, encrypted, plain), CKR_OK);
    EXPECT_EQ(plain, secret);
    EXPECT_EQ(Calls("wpkiDecrypt").size(), 1u) << "the second answer comes from the cache";
    // The raw block of key 1 comes from the cache too.
    Bytes raw1;
    ASSERT_EQ(Decrypt(CKM_RSA_X_509, 1, encrypted, raw1), CKR_OK);
    EXPECT_EQ(Calls("wpkiDecrypt").size(), 1u);
    ASSERT_EQ(raw1.size(), 128u);
    EXPECT_TRUE(std::equal(secret.begin(), secret.end(), raw1.end() - secret.size()));
    // The same input under another key is the server's again, with its own result.
    Bytes raw4;
    ASSERT_EQ(Decrypt(CKM_RSA_X_509, 4, encrypted, raw4), CKR_OK);
    EXPECT_EQ(Calls("wpkiDecrypt").size(), 2u);
    EXPECT_NE(raw4, raw1);

    // A failed server call, and a result that does not unblind (shorter than
    // the modulus), leave nothing behind.
    const Bytes other = Encrypt(1, {'t', 'w', 'o'});
    Stub("fail wpkiDecrypt 48\n");
    EXPECT_EQ(Decrypt(CKM_RSA_PKCS, 1, other, plain), CKR_DEVICE_ERROR);
    Stub("length wpkiDecrypt 127\n");
    EXPECT_EQ(Decrypt(CKM_RSA_PKCS, 1, other, plain), CKR_ENCRYPTED_DATA_LEN_RANGE);
    Stub("");
    ASSERT_EQ(Decrypt(CKM_RSA_PKCS, 1, other, plain), CKR_OK);
    EXPECT_EQ(plain, (Bytes{'t', 'w', 'o'}));
    EXPECT_EQ(Calls("wpkiDecrypt").size(), 5u);

    // The cache is bounded: after as many newer results, the first is asked again.
    for (std::size_t i = 0; i < CTokenWPKI::kMaxCachedResults; ++i)
        ASSERT_EQ(Decrypt(CKM_RSA_PKCS, 1, Encrypt(1, {static_cast<std::uint8_t>(i)}), plain), CKR_OK);
    const std::size_t before = Calls("wpkiDecrypt").size();
    ASSERT_EQ(Decrypt(CKM_RSA_PKCS, 1, encrypted, plain), CKR_OK);
    EXPECT_EQ(plain, secret);
    EXPECT_EQ(Calls("wpkiDecrypt").size(), before + 1);
}

TEST_F(WpkiSlot, ExtractableKeySignsInSoftware)
{
    // An extractable key (a session object: the token file keeps its keys
    // unextractable) is used by the token's engine here, without the server.
    const Bytes der = ReadFile(Fixture("key5.der"));
    DerArea outer, area;
    DerPrivateKeyInfo info;
    DerRsaPrivateKey rsa;
    ASSERT_GE(derDecode(info, outer, DER_T_PRIVATE_KEY_INFO, der.data(), der.size()), 0);
    ASSERT_GE(derDecode(rsa, area, DER_T_RSA_PRIVATE_KEY, info.privateKey.ptr, info.privateKey.len), 0);
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsaType = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::uint8_t id = 9;
    auto view = [](CK_ATTRIBUTE_TYPE type, const DerSlot& slot) {
        return CK_ATTRIBUTE{type, const_cast<std::uint8_t*>(slot.ptr), slot.len};
    };
    CK_ATTRIBUTE key[] = {
        {CKA_CLASS, &privateClass, sizeof privateClass},
        {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
        {CKA_TOKEN, &no, 1},
        {CKA_EXTRACTABLE, &yes, 1},
        {CKA_SENSITIVE, &no, 1},
        {CKA_SIGN, &yes, 1},
        {CKA_ID, &id, 1},
        view(CKA_MODULUS, rsa.modulus),
        view(CKA_PUBLIC_EXPONENT, rsa.publicExponent),
        view(CKA_PRIVATE_EXPONENT, rsa.privateExponent),
        view(CKA_PRIME_1, rsa.prime1),
        view(CKA_PRIME_2, rsa.prime2),
        view(CKA_EXPONENT_1, rsa.exponent1),
        view(CKA_EXPONENT_2, rsa.exponent2),
        view(CKA_COEFFICIENT, rsa.coefficient),
    };
    CK_OBJECT_HANDLE privateKey = 0, publicKey = 0;
    ASSERT_EQ(f->C_CreateObject(session, key, sizeof key / sizeof key[0], &privateKey), CKR_OK) << Trace();
    CK_ATTRIBUTE pub[] = {
        {CKA_CLASS, &publicClass, sizeof publicClass},
        {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
        {CKA_VERIFY, &yes, 1},
        view(CKA_MODULUS, rsa.modulus),
        view(CKA_PUBLIC_EXPONENT, rsa.publicExponent),
    };
    ASSERT_EQ(f->C_CreateObject(session, pub, sizeof pub / sizeof pub[0], &publicKey), CKR_OK);
    CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    CK_BYTE data[] = "signed here";
    CK_BYTE signature[256];
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(f->C_SignInit(session, &mechanism, privateKey), CKR_OK);
    ASSERT_EQ(f->C_Sign(session, data, sizeof data, signature, &length), CKR_OK) << Trace();
    ASSERT_EQ(f->C_VerifyInit(session, &mechanism, publicKey), CKR_OK);
    EXPECT_EQ(f->C_Verify(session, data, sizeof data, signature, length), CKR_OK);
    EXPECT_TRUE(Calls("wpkiSign").empty());
}

} // namespace
