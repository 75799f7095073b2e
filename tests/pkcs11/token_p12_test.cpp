// The PKCS#12 file token: OpenSSL-made files opened with their PIN, objects
// made, changed and removed in the file, PIN changes that OpenSSL reads back,
// PIN policy, presence by the file's time, and a PIN change killed at any
// moment leaving a file that opens with the old or the new PIN.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CryptoLib/pkcs12.h"
#include "FileTokenLook.h"
#include "TokenObjects.h"
#include "common/AttributeList.h"
#include "common/ObjectTable.h"
#include "common/PkcsObject.h"
#include "common/Trace.h"
#include "pkcs11.h"
#include "pkcs11/TokenP12.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
Bytes Fixture(const std::string& name) { return ReadFile(suite::test::FixturePath("p12/" + name)); }

// A scratch copy of a fixture file.
std::string Copy(const std::string& fixture, const std::string& hint, const std::string& as = "")
{
    const std::string path = suite::test::ScratchDir(hint) + "/" + (as.empty() ? fixture : as);
    std::filesystem::copy_file(suite::test::FixturePath("p12/" + fixture), path,
                               std::filesystem::copy_options::overwrite_existing);
    return path;
}

// The configuration file the library reads (VELQUISTONDRELCONFIG).
void UseConfiguration(const std::string& text)
{
    static const std::string path = suite::test::ScratchDir("p12_config") + "/velquist.ini";
    WriteFile(path, text);
    platform::SetEnvironment("VELQUISTONDRELCONFIG", path.c_str());
}

CByteBuffer Pin(const std::string& text)
{
    CByteBuffer pin;
    pin.Assign(text.data(), static_cast<std::uint32_t>(text.size()));
    return pin;
}

// A DER walker of the test's own, for the parts of the fixture keys.
struct Tlv {
    const std::uint8_t* start;
    std::size_t header, length;
    Bytes body() const { return Bytes(start + header, start + header + length); }
};
Tlv ReadTlv(const std::uint8_t* p)
{
    std::size_t length = p[1], header = 2;
    if (length & 0x80) {
        const std::size_t n = length & 0x7F;
        length = 0;
        for (std::size_t i = 0; i < n; ++i)
            length = (length << 8) | p[2 + i];
        header += n;
    }
    return {p, header, length};
}
std::vector<Bytes> Children(const Bytes& element)
{
    std::vector<Bytes> out;
    const Tlv outer = ReadTlv(element.data());
    for (const std::uint8_t* p = element.data() + outer.header; p < element.data() + outer.header + outer.length;) {
        const Tlv t = ReadTlv(p);
        out.emplace_back(p, p + t.header + t.length);
        p += t.header + t.length;
    }
    return out;
}
// The RSAPrivateKey INTEGER contents of a PKCS #8 key: n, e, d, p, q, dP, dQ, qInv.
std::vector<Bytes> RsaParts(const Bytes& pkcs8)
{
    const Bytes rsa = ReadTlv(Children(pkcs8)[2].data()).body();
    std::vector<Bytes> parts;
    for (const Bytes& i : Children(rsa))
        parts.push_back(ReadTlv(i.data()).body());
    parts.erase(parts.begin()); // version
    return parts;
}
Bytes Unsigned(Bytes b)
{
    while (b.size() > 1 && b[0] == 0)
        b.erase(b.begin());
    return b;
}

// Whether a file opens with a PIN, through the codec alone.
CK_RV OpenWith(const std::string& path, const std::string& pin)
{
    CPkcs12Context codec;
    codec.Read(path.c_str());
    std::string withZero = pin + '\0';
    return codec.CheckPIN(reinterpret_cast<const std::uint8_t*>(withZero.data()), withZero.size());
}

bool HaveOpenSsl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// What `openssl pkcs12 -nodes` prints of a file, as DER: the certificate, or
// the key as PKCS #8.
Bytes OpenSslPart(const std::string& path, bool key)
{
    const std::string out = path + (key ? ".openssl-key.der" : ".openssl-cert.der");
    const std::string command = "openssl pkcs12 -legacy -in \"" + path + "\" -passin pass:1234 -nodes " +
                                (key ? "-nocerts | openssl pkcs8 -topk8 -nocrypt" : "-nokeys | openssl x509") +
                                " -outform DER -out \"" + out + "\" 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return {};
    return ReadFile(out);
}

class P12Token : public ::testing::Test {
protected:
    void SetUp() override { UseConfiguration("[PKCS11]\r\n"); }
};

TEST_F(P12Token, OpenSslFilesOpenWithTheirPin)
{
    struct Case {
        const char* file;
        const char* key; // the key kind of the fixture
    } cases[] = {{"legacy.p12", "rsa"}, {"des3.p12", "rsa"},        {"des2.p12", "rsa"},       {"rc2_128.p12", "rsa"},
                 {"rc4.p12", "rsa"},    {"plain_certs.p12", "rsa"}, {"legacy_dsa.p12", "dsa"}, {"rc2_40.p12", "dsa"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = Copy(c.file, "p12_open");
        Bytes cert = Fixture(std::string(c.key) + "_cert.der");
        Bytes key = Fixture(std::string(c.key) + "_key.der");
        if (HaveOpenSsl()) {
            // Where openssl runs, the token must show exactly what it prints.
            cert = OpenSslPart(path, false);
            key = OpenSslPart(path, true);
            ASSERT_FALSE(cert.empty());
            ASSERT_FALSE(key.empty());
        }
        CTokenP12 token;
        ASSERT_EQ(token.Init(path.c_str(), "Test token", 7), CKR_OK);
        // Before the login: the certificates of the file's open part.
        const bool openCertificates = std::string(c.file) == "plain_certs.p12";
        EXPECT_EQ(Find(token, CKO_CERTIFICATE).size(), openCertificates ? 1u : 0u);
        EXPECT_TRUE(Find(token, CKO_PRIVATE_KEY).empty());

        EXPECT_EQ(token.Login(CKU_USER, Pin("4321")), CKR_PIN_INCORRECT);
        EXPECT_EQ(token.Login(CKU_USER, Pin("1234")), CKR_OK);
        EXPECT_EQ(token.Login(CKU_USER, Pin("1234")), CKR_USER_ALREADY_LOGGED_IN);
        // After it the encrypted ones too, each once.
        const auto certs = Find(token, CKO_CERTIFICATE);
        ASSERT_EQ(certs.size(), 1u);
        EXPECT_EQ(Value(token, certs[0], CKA_VALUE), cert);
        const std::string label = std::string("Test ") + c.key;
        EXPECT_EQ(Value(token, certs[0], CKA_LABEL), Bytes(label.begin(), label.end()));
        const auto keys = Find(token, CKO_PRIVATE_KEY);
        if (std::string(c.key) == "dsa") {
            // The token's keys are RSA keys; the DSA key stays in the file, intact.
            EXPECT_TRUE(keys.empty());
            CPkcs12Context codec;
            codec.Read(path.c_str());
            ASSERT_EQ(codec.CheckPIN(reinterpret_cast<const std::uint8_t*>("1234"), 5), CKR_OK);
            std::vector<std::uint8_t> buffer(1 << 16);
            CK_ULONG count = 0;
            ASSERT_EQ(codec.GetObjects(&count, buffer.data(), buffer.size()), CKR_OK);
            bool seen = false;
            for (CK_ULONG i = 0; i < count; ++i) {
                P12Object o;
                std::memcpy(&o, buffer.data() + i * sizeof o, sizeof o);
                if (o.objectClass == CKO_PRIVATE_KEY)
                    seen = Bytes(o.value, o.value + o.valueLength) == key;
            }
            EXPECT_TRUE(seen);
            continue;
        }
        ASSERT_EQ(keys.size(), 1u);
        const std::vector<Bytes> parts = RsaParts(key);
        EXPECT_EQ(Value(token, keys[0], CKA_MODULUS), Unsigned(parts[0]));
        EXPECT_EQ(Value(token, keys[0], CKA_PUBLIC_EXPONENT), parts[1]);
        EXPECT_EQ(Value(token, keys[0], CKA_PRIVATE_EXPONENT), parts[2]);
        EXPECT_EQ(Value(token, keys[0], CKA_PRIME_1), parts[3]);
        EXPECT_EQ(Value(token, keys[0], CKA_PRIME_2), parts[4]);
        EXPECT_EQ(Value(token, keys[0], CKA_COEFFICIENT), parts[7]);
        // Key, certificate and public key share the file's localKeyID.
        const Bytes id = Value(token, keys[0], CKA_ID);
        EXPECT_FALSE(id.empty());
        EXPECT_EQ(Value(token, certs[0], CKA_ID), id);
        const auto publics = Find(token, CKO_PUBLIC_KEY);
        ASSERT_EQ(publics.size(), 1u);
        EXPECT_EQ(Value(token, publics[0], CKA_ID), id);
        EXPECT_EQ(Value(token, publics[0], CKA_MODULUS), Unsigned(parts[0]));

        // Logout forgets the private objects.
        EXPECT_EQ(token.Logout(), CKR_OK);
        EXPECT_TRUE(Find(token, CKO_PRIVATE_KEY).empty());
        EXPECT_EQ(Find(token, CKO_CERTIFICATE).size(), 1u);
    }
}

TEST_F(P12Token, FilesTheCodecCannotOpenAreNotAWrongPin)
{
    // OpenSSL 3's default (PBES2 with AES, a SHA-256 MAC): refused as such,
    // with a trace line that names the algorithm.
    const std::string trace = suite::test::ScratchDir("p12_refused_trace") + "/trace.log";
    TraceSetPath(trace.c_str());
    CTokenP12 pbes2;
    ASSERT_EQ(pbes2.Init(Copy("pbes2.p12", "p12_refused").c_str(), "x", 1), CKR_OK);
    const CK_RV rv = pbes2.Login(CKU_USER, Pin("1234"));
    EXPECT_NE(rv, CKR_OK);
    EXPECT_NE(rv, CKR_PIN_INCORRECT);
    EXPECT_EQ(pbes2.Login(CKU_USER, Pin("4321")), rv) << "the PIN never decides";
    TraceSetPath(nullptr);
    const Bytes log = ReadFile(trace);
    const std::string text(log.begin(), log.end());
    EXPECT_NE(text.find("Unsupported MAC algorithm"), std::string::npos) << text;
    EXPECT_NE(text.find("CTokenP12::Login() Failed to verify PIN"), std::string::npos) << text;
    // A file without a MAC cannot be opened with a PIN.
    CTokenP12 nomac;
    ASSERT_EQ(nomac.Init(Copy("nomac.p12", "p12_refused").c_str(), "x", 1), CKR_OK);
    EXPECT_EQ(nomac.Login(CKU_USER, Pin("1234")), CKR_PIN_INCORRECT);
    // A PIN holding a zero byte is not cut short there.
    CTokenP12 legacy;
    ASSERT_EQ(legacy.Init(Copy("legacy.p12", "p12_refused").c_str(), "x", 1), CKR_OK);
    EXPECT_EQ(legacy.Login(CKU_USER, Pin(std::string("1234\0zz", 7))), CKR_PIN_INCORRECT);
    // A missing file is an empty token that takes any PIN.
    CTokenP12 empty;
    const std::string missing = suite::test::ScratchDir("p12_missing") + "/new.p12";
    ASSERT_EQ(empty.Init(missing.c_str(), "x", 1), CKR_OK);
    EXPECT_EQ(empty.Login(CKU_USER, Pin("anything")), CKR_OK);
}

TEST_F(P12Token, TokenInformationAndSerialNumber)
{
    const std::string path = Copy("legacy.p12", "p12_info");
    const auto time = std::filesystem::last_write_time(path);
    CTokenP12 token;
    ASSERT_EQ(token.Init(path.c_str(), "A label that is longer than thirty-two bytes", 3), CKR_OK);
    CK_TOKEN_INFO info;
    ASSERT_EQ(token.GetInfo(&info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "A label that is longer than thir");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), "Velquist                        ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.model), 16), "PKCS 12         ");
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(time).time_since_epoch())
            .count();
    char expected[17];
    std::snprintf(expected, sizeof expected, "%010lld", seconds);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16),
              std::string(expected, 10) + std::string(1, '\0') + "     ");
    EXPECT_EQ(info.flags & ~CK_FLAGS{CKF_TOKEN_INITIALIZED}, CK_FLAGS{CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED});
    EXPECT_EQ(info.ulMinPinLen, 2u);
    EXPECT_EQ(info.ulMaxPinLen, 32u);
    EXPECT_EQ(info.hardwareVersion.major, 1);
    EXPECT_EQ(info.firmwareVersion.major, 3);
    EXPECT_EQ(info.firmwareVersion.minor, 2);
    EXPECT_EQ(token.GetDeviceError(), 3u);

    // A file its owner may not write makes a write-protected token.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    CTokenP12 readOnly;
    ASSERT_EQ(readOnly.Init(path.c_str(), "x", 3), CKR_OK);
    EXPECT_TRUE(readOnly.IsWriteProtected());
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    CK_UTF8CHAR field[16];
    EXPECT_EQ(SerialFromFileTime(path + ".none", field, sizeof field, nullptr), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 16), "0               ");
    EXPECT_EQ(SerialFromFileTime(path, field, 10, nullptr), CKR_BUFFER_TOO_SMALL);
}

TEST_F(P12Token, PresenceFollowsTheFileTime)
{
    const std::string path = Copy("plain_certs.p12", "p12_presence");
    CTokenP12 token;
    ASSERT_EQ(token.Init(path.c_str(), "x", 1), CKR_OK);
    ASSERT_EQ(token.Login(CKU_USER, Pin("1234")), CKR_OK);
    ASSERT_EQ(Find(token, CKO_PRIVATE_KEY).size(), 1u);
    EXPECT_TRUE(token.IsPresent());
    // One hour either way: a file system keeping local times, the same token.
    auto time = std::filesystem::last_write_time(path);
    std::filesystem::last_write_time(path, time + 3600s);
    AwaitNextPresenceLook();
    EXPECT_TRUE(token.IsPresent());
    EXPECT_TRUE(token.LoginRequired());
    std::filesystem::last_write_time(path, time);
    AwaitNextPresenceLook();
    EXPECT_TRUE(token.IsPresent());
    // Any other change came from outside: absent once, logged out, objects dropped.
    std::filesystem::last_write_time(path, time + 3601s);
    AwaitNextPresenceLook();
    EXPECT_FALSE(token.IsPresent());
    EXPECT_FALSE(token.LoginRequired());
    EXPECT_TRUE(token.IsPresent());
    EXPECT_TRUE(Find(token, CKO_PRIVATE_KEY).empty());
    EXPECT_EQ(Find(token, CKO_CERTIFICATE).size(), 1u) << "reloaded from the file";

    // The token's own writes are no outside change.
    ASSERT_EQ(token.Login(CKU_USER, Pin("1234")), CKR_OK);
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(token.SetPIN(Pin("1234"), Pin("5678")), CKR_OK);
    EXPECT_TRUE(token.IsPresent());
    EXPECT_TRUE(token.LoginRequired());

    // An outside change that the token's own rewrite meets before any look
    // is not hidden by the rewrite's new time: the next look, at once, still
    // finds the file changed.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 7200s);
    ASSERT_EQ(token.SetPIN(Pin("5678"), Pin("1234")), CKR_OK);
    EXPECT_FALSE(token.IsPresent());
    EXPECT_FALSE(token.LoginRequired());
    EXPECT_TRUE(token.IsPresent());

    // With SoftTokenAlwaysPresent the file need not even exist.
    UseConfiguration("[PKCS11]\r\nSoftTokenAlwaysPresent=1\r\n");
    CTokenP12 always;
    ASSERT_EQ(always.Init((path + ".gone.p12").c_str(), "x", 1), CKR_OK);
    EXPECT_TRUE(always.IsPresent());
}

// "a:" names drive A only where there are drive letters: on Linux a file of
// that name is a file like any other, present while it is there.
TEST_F(P12Token, ADriveLetterOnlyWhereThereAreDrives)
{
    if (platform::IsAbsolutePath("a:\\"))
        GTEST_SKIP() << "drive letters: a real drive A";
    const std::string path = Copy("plain_certs.p12", "p12_drive_letter", "a:plain.p12");
    const std::filesystem::path back = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::path(path).parent_path());
    {
        CTokenP12 token;
        ASSERT_EQ(token.Init("a:plain.p12", "x", 1), CKR_OK);
        EXPECT_TRUE(token.IsPresent());
        EXPECT_EQ(Find(token, CKO_CERTIFICATE).size(), 1u);
    }
    std::filesystem::current_path(back);
}

TEST_F(P12Token, PinChangeIsReadByOtherReaders)
{
    const std::string path = Copy("legacy.p12", "p12_setpin");
    {
        CTokenP12 token;
        ASSERT_EQ(token.Init(path.c_str(), "x", 1), CKR_OK);
        // Not logged in: SetPIN logs in for the change and out again.
        EXPECT_EQ(token.SetPIN(Pin("9999"), Pin("5678")), CKR_PIN_INCORRECT);
        EXPECT_EQ(token.SetPIN(Pin("1234"), Pin("5")), CKR_PIN_LEN_RANGE);
        EXPECT_EQ(token.SetPIN(Pin("1234"), Pin("5678")), CKR_OK);
        EXPECT_FALSE(token.LoginRequired());
        // Logged in: the login and its objects stay.
        ASSERT_EQ(token.Login(CKU_USER, Pin("5678")), CKR_OK);
        const auto keys = Find(token, CKO_PRIVATE_KEY);
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(token.SetPIN(Pin("5678"), Pin("24680")), CKR_OK);
        EXPECT_TRUE(token.LoginRequired());
        EXPECT_EQ(Find(token, CKO_PRIVATE_KEY), keys);
    }
    EXPECT_EQ(OpenWith(path, "1234"), CKR_PIN_INCORRECT);
    EXPECT_EQ(OpenWith(path, "24680"), CKR_OK);
    CTokenP12 again;
    ASSERT_EQ(again.Init(path.c_str(), "x", 1), CKR_OK);
    ASSERT_EQ(again.Login(CKU_USER, Pin("24680")), CKR_OK);
    const auto keys = Find(again, CKO_PRIVATE_KEY);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(Value(again, keys[0], CKA_PRIVATE_EXPONENT), RsaParts(Fixture("rsa_key.der"))[2]);

    // OpenSSL reads the new file and finds the same key (where openssl runs).
    const std::string out = path + ".key.der";
    const std::string command = "openssl pkcs12 -legacy -in \"" + path +
                                "\" -passin pass:24680 -nocerts -nodes 2>/dev/null | "
                                "openssl pkcs8 -topk8 -nocrypt -outform DER -out \"" +
                                out + "\" 2>/dev/null";
    if (!HaveOpenSsl())
        GTEST_SKIP() << "no openssl here";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(ReadFile(out), Fixture("rsa_key.der"));
}

TEST_F(P12Token, PinPolicyFromTheConfigurationAndTheFile)
{
    UseConfiguration("[Soft Tokens]\r\nMinPinLen=4\r\nMaxPinLen=12\r\nMaxInRow=2\r\nMaxInSeq=3\r\n"
                     "MinDigits=1\r\nMinNonDigits=1\r\n");
    const std::string path = Copy("legacy.p12", "p12_policy");
    {
        CTokenP12 token;
        ASSERT_EQ(token.Init(path.c_str(), "x", 1), CKR_OK);
        EXPECT_FALSE(token.PolicyFound());
        EXPECT_EQ(token.PinPolicy().minPinLen, 4);
        struct Case {
            const char* pin;
            bool valid;
        } cases[] = {
            {"a1b2", true},   {"a1", false},    {"a1b2c3d4e5f6g", false}, {"abcdef", false}, {"123456", false},
            {"x11y", true},   {"x111y", false}, {"1234x", false},         {"x9123", true},   {"QWE7", true},
            {"qWeR7", false}, {"z7cba", true},  {"z7dcba", false},        {"mnbv5", false},  {"8765zz", false},
        };
        for (const Case& c : cases)
            EXPECT_EQ(token.IsPinValid(reinterpret_cast<const unsigned char*>(c.pin), std::strlen(c.pin)), c.valid)
                << c.pin;
        // The first login writes the policy into the file.
        ASSERT_EQ(token.Login(CKU_USER, Pin("1234")), CKR_OK);
        EXPECT_TRUE(token.PolicyFound());
        EXPECT_EQ(token.SetPIN(Pin("1234"), Pin("aaa111")), CKR_PIN_INVALID);
        EXPECT_EQ(token.SetPIN(Pin("1234"), Pin("a1b2")), CKR_OK);
    }
    {
        // A PIN change without a login: the login inside it writes the policy
        // into the file first, within the same hold of the file.
        const std::string other = Copy("legacy.p12", "p12_policy_setpin");
        CTokenP12 token;
        ASSERT_EQ(token.Init(other.c_str(), "x", 1), CKR_OK);
        ASSERT_EQ(token.SetPIN(Pin("1234"), Pin("b2c3")), CKR_OK);
        EXPECT_FALSE(token.LoginRequired());
        EXPECT_EQ(OpenWith(other, "b2c3"), CKR_OK);
    }
    // Without the settings the file's own policy holds.
    UseConfiguration("[PKCS11]\r\n");
    CTokenP12 token;
    ASSERT_EQ(token.Init(path.c_str(), "x", 1), CKR_OK);
    EXPECT_TRUE(token.PolicyFound());
    const P12PinPolicy& p = token.PinPolicy();
    EXPECT_EQ(
        std::vector<int>({p.format, p.minPinLen, p.maxPinLen, p.maxInRow, p.maxInSeq, p.minDigits, p.minNonDigits}),
        std::vector<int>({7, 4, 12, 2, 3, 1, 1}));
    CK_TOKEN_INFO info;
    token.GetInfo(&info);
    EXPECT_EQ(info.ulMinPinLen, 4u);
    EXPECT_EQ(info.ulMaxPinLen, 12u);
    EXPECT_EQ(OpenWith(path, "a1b2"), CKR_OK);

    // The default policy: 2 to 32 characters, nothing else.
    CTokenP12 plain;
    ASSERT_EQ(plain.Init(Copy("legacy.p12", "p12_policy_default").c_str(), "x", 1), CKR_OK);
    EXPECT_EQ(plain.SetPIN(Pin("1234"), Pin("1")), CKR_PIN_LEN_RANGE);
    EXPECT_TRUE(plain.IsPinValid(reinterpret_cast<const unsigned char*>("aaaaaaaaaa"), 10));
    EXPECT_TRUE(plain.IsPinValid(reinterpret_cast<const unsigned char*>("12"), 2));
}

// Builds a private-key template from a PKCS #8 key through the loaders.
void PrivateKeyTemplate(CAttributeList& list, const Bytes& pkcs8, const std::string& id, const std::string& label)
{
    CToken loader;
    auto key = loader.LoadPrivateKey(nullptr, 0, pkcs8.data(), pkcs8.size());
    ASSERT_TRUE(key);
    CAttributeList* all = key->Attributes();
    ASSERT_NE(all, nullptr);
    CK_ULONG length = 0;
    all->Export(nullptr, &length, true);
    Bytes block(length);
    ASSERT_EQ(all->Export(block.data(), &length, true), CKR_OK);
    ASSERT_EQ(list.Import(block.data(), length, true), CKR_OK);
    list.SetAttribute(CKA_ID, id.data(), id.size());
    list.SetAttribute(CKA_LABEL, label.data(), label.size());
}

// A change the file refuses (a label for an object that has no bag) is not
// made in memory either.
TEST_F(P12Token, ChangeTheFileRefusesLeavesTheObject)
{
    const std::string path = Copy("legacy.p12", "p12_refused_change");
    CTokenP12 token;
    ASSERT_EQ(token.Init(path.c_str(), "x", 1), CKR_OK);
    ASSERT_EQ(token.Login(CKU_USER, Pin("1234")), CKR_OK);
    CAttributeList pub;
    pub.SetULong(CKA_CLASS, CKO_PUBLIC_KEY);
    pub.SetULong(CKA_KEY_TYPE, CKK_RSA);
    pub.SetBool(CKA_TOKEN, CK_TRUE);
    pub.SetAttribute(CKA_MODULUS, "\xC5", 1);
    pub.SetAttribute(CKA_PUBLIC_EXPONENT, "\x03", 1);
    pub.SetAttribute(CKA_ID, "\x09", 1);
    pub.SetAttribute(CKA_LABEL, "pub", 3);
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(token.Create(&handle, pub), CKR_OK);
    const Bytes before = ReadFile(path);
    for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_ID}) {
        CAttributeList change;
        change.SetAttribute(type, "\x0A\x0B", 2);
        EXPECT_EQ(token.SetAttributeValue(handle, change), CKR_DEVICE_ERROR) << type;
    }
    EXPECT_EQ(Value(token, handle, CKA_LABEL), (Bytes{'p', 'u', 'b'}));
    EXPECT_EQ(Value(token, handle, CKA_ID), Bytes{0x09});
    EXPECT_EQ(ReadFile(path), before);
}

TEST_F(P12Token, ObjectsMadeChangedAndRemovedInTheFile)
{
    const std::string path = Copy("legacy.p12", "p12_objects");
    CTokenP12 token;
    ASSERT_EQ(token.Init(path.c_str(), "x", 1), CKR_OK);
    CAttributeList cert;
    const Bytes certValue = Fixture("dsa_cert.der");
    cert.SetULong(CKA_CLASS, CKO_CERTIFICATE);
    cert.SetULong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    cert.SetBool(CKA_TOKEN, CK_TRUE);
    cert.SetAttribute(CKA_VALUE, certValue.data(), certValue.size());
    cert.SetAttribute(CKA_ID, "\x02", 1);
    cert.SetAttribute(CKA_LABEL, "bob", 3);
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(token.Create(&handle, cert), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(token.Login(CKU_USER, Pin("1234")), CKR_OK);
    ASSERT_EQ(token.Create(&handle, cert), CKR_OK);

    // A 4096-bit key fits as any other.
    CAttributeList big;
    PrivateKeyTemplate(big, Fixture("rsa4096_key.der"), "\x03", "big");
    CK_OBJECT_HANDLE bigHandle = 0;
    ASSERT_EQ(token.Create(&bigHandle, big), CKR_OK);
    // A public key lives in memory only.
    CAttributeList pub;
    pub.SetULong(CKA_CLASS, CKO_PUBLIC_KEY);
    pub.SetULong(CKA_KEY_TYPE, CKK_RSA);
    pub.SetBool(CKA_TOKEN, CK_TRUE);
    pub.SetAttribute(CKA_MODULUS, "\xC5", 1);
    pub.SetAttribute(CKA_PUBLIC_EXPONENT, "\x03", 1);
    pub.SetAttribute(CKA_ID, "\x09", 1);
    const Bytes before = ReadFile(path);
    CK_OBJECT_HANDLE pubHandle = 0;
    ASSERT_EQ(token.Create(&pubHandle, pub), CKR_OK);
    EXPECT_EQ(ReadFile(path), before);
    token.Logout();

    auto reopen = [&](CTokenP12& t) {
        ASSERT_EQ(t.Init(path.c_str(), "x", 1), CKR_OK);
        ASSERT_EQ(t.Login(CKU_USER, Pin("1234")), CKR_OK);
    };
    {
        CTokenP12 t;
        reopen(t);
        EXPECT_EQ(Find(t, CKO_CERTIFICATE).size(), 2u);
        const auto keys = Find(t, CKO_PRIVATE_KEY);
        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(Value(t, keys[1], CKA_MODULUS).size(), 512u);
        EXPECT_EQ(Value(t, keys[1], CKA_LABEL), (Bytes{'b', 'i', 'g'}));
        // The key without a certificate brings its public key; the one made in memory is gone.
        EXPECT_EQ(Find(t, CKO_PUBLIC_KEY).size(), 2u);

        // CKA_ID of the original key: its certificate and public key follow.
        const auto original = keys[0];
        const Bytes oldId = Value(t, original, CKA_ID);
        CAttributeList used;
        used.SetAttribute(CKA_ID, "\x03", 1);
        EXPECT_EQ(t.SetAttributeValue(original, used), CKR_ATTRIBUTE_VALUE_INVALID);
        CAttributeList change;
        change.SetAttribute(CKA_ID, "\x07\x07", 2);
        change.SetAttribute(CKA_LABEL, "renamed", 7);
        ASSERT_EQ(t.SetAttributeValue(original, change), CKR_OK);
        CAttributeList search;
        search.SetAttribute(CKA_ID, "\x07\x07", 2);
        CK_OBJECT_HANDLE found[8];
        CK_ULONG count = 8;
        t.FindObjects(search, found, &count);
        EXPECT_EQ(count, 3u);
        // A read-only attribute changes nothing, not even the earlier ones.
        CAttributeList mixed;
        mixed.SetAttribute(CKA_LABEL, "never", 5);
        mixed.SetAttribute(CKA_VALUE, "x", 1);
        EXPECT_EQ(t.SetAttributeValue(original, mixed), CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(Value(t, original, CKA_LABEL), (Bytes{'r', 'e', 'n', 'a', 'm', 'e', 'd'}));
    }
    {
        CTokenP12 t;
        reopen(t);
        const auto keys = Find(t, CKO_PRIVATE_KEY);
        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(Value(t, keys[0], CKA_ID), (Bytes{7, 7}));
        EXPECT_EQ(Value(t, keys[0], CKA_LABEL), (Bytes{'r', 'e', 'n', 'a', 'm', 'e', 'd'}));
        CAttributeList search;
        search.SetAttribute(CKA_ID, "\x07\x07", 2);
        search.SetULong(CKA_CLASS, CKO_CERTIFICATE);
        CK_OBJECT_HANDLE found[2];
        CK_ULONG count = 2;
        t.FindObjects(search, found, &count);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(Value(t, found[0], CKA_LABEL), (Bytes{'T', 'e', 's', 't', ' ', 'r', 's', 'a'}))
            << "the certificate keeps its own name";
        // Removing the key leaves its certificate; removing a public key leaves both.
        const auto publics = Find(t, CKO_PUBLIC_KEY);
        ASSERT_EQ(t.Destroy(publics[0]), CKR_OK);
        ASSERT_EQ(t.Destroy(keys[0]), CKR_OK);
    }
    CTokenP12 t;
    reopen(t);
    EXPECT_EQ(Find(t, CKO_PRIVATE_KEY).size(), 1u);
    EXPECT_EQ(Find(t, CKO_CERTIFICATE).size(), 2u);
}

// Child: changes the PIN of args[0] back and forth between 1234 and 5678 until killed.
suite::test::ChildRegistrar pinFlipper("p12-pin-flip", [](const std::vector<std::string>& args) {
    const std::string path = args.at(0);
    std::string pins[2] = {"1234", "5678"};
    for (int round = 0;; ++round) {
        CTokenP12 token;
        if (token.Init(path.c_str(), "x", 1) != CKR_OK)
            return 10;
        const int from = OpenWith(path, pins[0]) == CKR_OK ? 0 : 1;
        if (token.SetPIN(Pin(pins[from]), Pin(pins[1 - from])) != CKR_OK)
            return 11;
        if (round == 0)
            std::ofstream(path + ".started") << "started\n";
    }
});

TEST_F(P12Token, KilledPinChangeLeavesOldOrNewPin)
{
    const std::string path = Copy("legacy.p12", "p12_kill");
    const std::string folder = std::filesystem::path(path).parent_path().string();
    int opened[2] = {0, 0};
    int copiesLeft = 0;
    for (int i = 0; i < 12; ++i) {
        platform::ChildProcess child;
        std::filesystem::remove(path + ".started");
        ASSERT_TRUE(child.Start(suite::test::SelfPath(), {"--child=p12-pin-flip", path}));
        for (int wait = 0; wait < 400 && !std::filesystem::exists(path + ".started"); ++wait)
            std::this_thread::sleep_for(10ms);
        // Growing delays land the kill at different points of a rewrite.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + 17 * i));
        child.Kill();
        int code = 0;
        ASSERT_TRUE(child.Wait(10000, code));
        const bool old = OpenWith(path, "1234") == CKR_OK;
        const bool fresh = OpenWith(path, "5678") == CKR_OK;
        ASSERT_TRUE(old || fresh) << "round " << i;
        ++opened[old ? 0 : 1];
        std::filesystem::remove(path + ".started");
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename() != "legacy.p12")
                ++copiesLeft;
    }
    EXPECT_GT(opened[0] + opened[1], 0);
    // The file still holds the key, and the next open of the token removes
    // the copies that the killed rewrites left behind.
    CTokenP12 token;
    ASSERT_EQ(token.Init(path.c_str(), "x", 1), CKR_OK);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"legacy.p12"}) << copiesLeft << " copies were left in 12 kills";
    ASSERT_EQ(token.Login(CKU_USER, Pin(OpenWith(path, "1234") == CKR_OK ? "1234" : "5678")), CKR_OK);
    EXPECT_EQ(Find(token, CKO_PRIVATE_KEY).size(), 1u);
}

} // namespace
