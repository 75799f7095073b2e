// Real clients against libharnic.so with a PKCS #12 file configured as a slot
// of velquist.ini: OpenSC's pkcs11-tool (objects, signing, PIN change),
// OpenSSH's ssh-keygen -D and Java's keytool through the SunPKCS11 provider.
// openssl checks what the clients produce.  Each check gets its own copy of
// the token file and its own configuration, so a PIN change stays within it.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

const std::string kLibrary = HARNIC_LIBRARY;
// The fixture file's PIN and the slot number the configuration gives it.
const std::string kPin = "1234";
const std::string kNewPin = "new-pin-5678";
constexpr int kSlot = 5;

// Runs a shell command line; its exit status and everything it wrote.
int RunCommand(const std::string& command, std::string& output)
{
    output.clear();
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::array<char, 4096> chunk;
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        output.append(chunk.data(), n);
    return pclose(pipe);
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

bool Installed(const std::string& program)
{
    std::string out;
    return RunCommand("command -v " + program, out) == 0;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "ssh-rsa AAAA... comment" without the comment.
std::string KeyWithoutComment(const std::string& line)
{
    std::istringstream in(line);
    std::string kind, blob;
    in >> kind >> blob;
    return kind + " " + blob;
}

// The key material every check shares, made once from the committed fixture:
// the private key as PEM (for ssh-keygen -y), the public key as PEM (for
// openssl's verification), a PKCS #12 file of the same key and certificate
// whose certificate is not encrypted, and a second certificate to import.
struct KeyFiles {
    std::string dir, privatePem, publicPem, openCertificateP12, otherCertificate, error;
};

const KeyFiles& Keys()
{
    static const KeyFiles keys = [] {
        KeyFiles k;
        k.dir = suite::test::ScratchDir("p12slot-keys");
        k.privatePem = k.dir + "/key.pem";
        k.publicPem = k.dir + "/pub.pem";
        k.openCertificateP12 = k.dir + "/open-certificate.p12";
        k.otherCertificate = k.dir + "/bob.der";
        const std::string key = suite::test::FixturePath("p12/rsa_key.der");
        const std::string certificate = suite::test::FixturePath("p12/rsa_cert.der");
        const std::string certificatePem = k.dir + "/cert.pem";
        std::string out;
        if (RunCommand("openssl pkey -inform DER -in " + Quote(key) + " -out " + Quote(k.privatePem) +
                           " && chmod 600 " + Quote(k.privatePem) + " && openssl pkey -in " + Quote(k.privatePem) +
                           " -pubout -out " + Quote(k.publicPem) + " && openssl x509 -inform DER -in " +
                           Quote(certificate) + " -out " + Quote(certificatePem) +
                           " && openssl pkcs12 -export -legacy -certpbe NONE -name 'Test rsa'"
                           " -inkey " +
                           Quote(k.privatePem) + " -in " + Quote(certificatePem) + " -passout pass:" + kPin + " -out " +
                           Quote(k.openCertificateP12) +
                           " && openssl req -x509 -newkey rsa:1024 -nodes -keyout /dev/null"
                           " -subj /CN=Bob -days 30 -outform DER -out " +
                           Quote(k.otherCertificate),
                       out) != 0)
            k.error = out;
        return k;
    }();
    return keys;
}

// The token files: what `openssl pkcs12 -export -legacy` writes (certificate
// and key encrypted, so a client sees nothing before its login), and the same
// with the certificate left open (a client sees it and its public key without
// a PIN, as ssh-keygen -D needs).
enum class TokenFile { Legacy, OpenCertificate };

// One check's token: a fresh copy of a token file, a configuration that makes
// it slot kSlot, and the environment prefix that points a client at it.
struct SlotToken {
    std::string dir, file, config, env;

    SlotToken(const std::string& hint, TokenFile kind)
    {
        dir = suite::test::ScratchDir(hint);
        file = dir + "/alice smith.p12";
        config = dir + "/velquist.ini";
        std::filesystem::copy_file(
            kind == TokenFile::Legacy ? suite::test::FixturePath("p12/legacy.p12") : Keys().openCertificateP12, file);
        std::ofstream ini(config);
        ini << "[Slot" << kSlot << "]\nSetting=" << file << "\nDescription=Alice Smith\n";
        // The slot lists of the environment would replace the file's sections.
        env = "env -u RERAZUZUDOV -u PEXLOSLOTS VELQUISTONDRELCONFIG=" + Quote(config) + " ";
    }

    std::string Pkcs11Tool(const std::string& arguments) const
    {
        return env + "pkcs11-tool --module " + Quote(kLibrary) + " --slot " + std::to_string(kSlot) + " " + arguments;
    }
    std::string Pkcs11ToolLoggedIn(const std::string& arguments, const std::string& pin) const
    {
        return Pkcs11Tool("--login --pin " + Quote(pin) + " " + arguments);
    }
};

// A check runs clients, records what they wrote, and fails with that record.
struct Check {
    const char* name;
    std::vector<const char*> programs; // skipped when one of them is missing
    TokenFile file;
    void (*run)(const SlotToken&, std::string& log);
};

// Runs a command, keeps its output in the log, and answers whether it exited 0.
bool Step(const std::string& command, std::string& output, std::string& log)
{
    const int status = RunCommand(command, output);
    log += "$ " + command + "\n" + output + "[exit " + std::to_string(status) + "]\n";
    return status == 0;
}

void ListsTheSlot(const SlotToken& token, std::string& log)
{
    std::string out;
    ASSERT_TRUE(Step(token.env + "pkcs11-tool --module " + Quote(kLibrary) + " -L", out, log));
    static_assert(kSlot < 10, "pkcs11-tool shows the id in hex");
    EXPECT_NE(out.find("(0x" + std::to_string(kSlot) + "): "), std::string::npos);
    EXPECT_NE(out.find("alice smith.p12"), std::string::npos);
    EXPECT_NE(out.find("token label        : Alice Smith"), std::string::npos);
    EXPECT_NE(out.find("login required"), std::string::npos);
}

void ListsObjectsWithOneId(const SlotToken& token, std::string& log)
{
    std::string out;
    ASSERT_TRUE(Step(token.Pkcs11ToolLoggedIn("-O", kPin), out, log));
    EXPECT_NE(out.find("Certificate Object"), std::string::npos);
    EXPECT_NE(out.find("Public Key Object; RSA 2048 bits"), std::string::npos);
    EXPECT_NE(out.find("Private Key Object; RSA"), std::string::npos);
    std::set<std::string> ids;
    int idLines = 0;
    for (const std::string& line : Lines(out)) {
        const auto at = line.find("ID:");
        if (at == std::string::npos || line.find_first_not_of(' ') != at)
            continue;
        ++idLines;
        ids.insert(line.substr(line.find_first_not_of(' ', at + 3)));
    }
    EXPECT_EQ(idLines, 3);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_FALSE(ids.empty() || ids.begin()->empty());
}

void PublicObjectsWithoutLogin(const SlotToken& token, std::string& log)
{
    std::string out;
    ASSERT_TRUE(Step(token.Pkcs11Tool("-O"), out, log));
    EXPECT_NE(out.find("Certificate Object"), std::string::npos);
    EXPECT_NE(out.find("Public Key Object"), std::string::npos);
    EXPECT_EQ(out.find("Private Key Object"), std::string::npos);
}

void SignatureVerifies(const SlotToken& token, std::string& log)
{
    const std::string data = token.dir + "/data.txt", signature = token.dir + "/data.sig";
    std::ofstream(data) << "The quick brown fox jumps over the lazy dog\n";
    std::string out;
    ASSERT_TRUE(
        Step(token.Pkcs11ToolLoggedIn(
                 "--sign -m SHA1-RSA-PKCS --input-file " + Quote(data) + " --output-file " + Quote(signature), kPin),
             out, log));
    EXPECT_EQ(std::filesystem::file_size(signature), 256u);
    ASSERT_TRUE(Step("openssl dgst -sha1 -verify " + Quote(Keys().publicPem) + " -signature " + Quote(signature) + " " +
                         Quote(data),
                     out, log));
    EXPECT_NE(out.find("Verified OK"), std::string::npos);
}

void ChangedPinOpensTheFile(const SlotToken& token, std::string& log)
{
    std::string out;
    ASSERT_TRUE(Step(token.Pkcs11ToolLoggedIn("--change-pin --new-pin " + Quote(kNewPin), kPin), out, log));
    // openssl reads the rewritten file with the new PIN only, and finds the key.
    const std::string keyOut = token.dir + "/opened.pem";
    ASSERT_TRUE(Step("openssl pkcs12 -legacy -in " + Quote(token.file) + " -passin pass:" + Quote(kNewPin) +
                         " -nodes -out " + Quote(keyOut),
                     out, log));
    ASSERT_TRUE(Step("openssl pkey -in " + Quote(keyOut) + " -pubout | cmp - " + Quote(Keys().publicPem), out, log));
    EXPECT_FALSE(Step("openssl pkcs12 -legacy -in " + Quote(token.file) + " -passin pass:" + Quote(kPin) +
                          " -nodes -out /dev/null",
                      out, log));
    // The token itself takes the new PIN from now on, and the old one no longer.
    EXPECT_TRUE(Step(token.Pkcs11ToolLoggedIn("-O --type privkey", kNewPin), out, log));
    EXPECT_NE(out.find("Private Key Object"), std::string::npos);
    EXPECT_FALSE(Step(token.Pkcs11ToolLoggedIn("-O --type privkey", kPin), out, log));
    EXPECT_NE(out.find("CKR_PIN_INCORRECT"), std::string::npos);
}

// A certificate that pkcs11-tool writes to the token is in the file: the
// token shows it again after a reload, and openssl finds its bag.
void WrittenCertificateIsInTheFile(const SlotToken& token, std::string& log)
{
    std::string out;
    ASSERT_TRUE(Step(token.Pkcs11ToolLoggedIn(
                         "--write-object " + Quote(Keys().otherCertificate) + " --type cert --id 02 --label bob", kPin),
                     out, log));
    ASSERT_TRUE(Step(token.Pkcs11ToolLoggedIn("-O --type cert", kPin), out, log));
    EXPECT_NE(out.find("  label:      bob\n  subject:    DN: CN=Bob"), std::string::npos);
    EXPECT_NE(out.find("  ID:         02\n"), std::string::npos);
    EXPECT_NE(out.find("  label:      Test rsa"), std::string::npos);
    ASSERT_TRUE(
        Step("openssl pkcs12 -legacy -in " + Quote(token.file) + " -passin pass:" + kPin + " -nokeys", out, log));
    EXPECT_NE(out.find("friendlyName: bob"), std::string::npos);
    EXPECT_NE(out.find("subject=CN = Bob"), std::string::npos);
    EXPECT_NE(out.find("friendlyName: Test rsa"), std::string::npos);
}

// pkcs11-tool's own test signs, verifies and decrypts with the token's key
// (--allow-sw: the mechanisms are software ones).
void SelfTestPasses(const SlotToken& token, std::string& log)
{
    std::string out;
    ASSERT_TRUE(Step(token.Pkcs11ToolLoggedIn("--test --allow-sw", kPin), out, log));
    EXPECT_NE(out.find("No errors"), std::string::npos);
    int verified = 0;
    for (const std::string& line : Lines(out))
        verified += line == "    SHA1-RSA-PKCS: OK";
    EXPECT_EQ(verified, 2); // signed, then verified
    EXPECT_NE(out.find("Decryption (currently only for RSA)\n  testing key 0 (Test rsa)\n"
                       "    RSA-PKCS: OK"),
              std::string::npos);
}

// A key too short to protect anything is refused with the mechanism's size
// range (it once crashed the client), and without the PIN no key is made.
void ShortKeyAndNoLoginAreRefused(const SlotToken& token, std::string& log)
{
    std::string out;
    EXPECT_FALSE(Step(token.Pkcs11ToolLoggedIn("--keypairgen --key-type rsa:128 --id 51", kPin), out, log));
    EXPECT_NE(out.find("CKR_KEY_SIZE_RANGE"), std::string::npos);
    EXPECT_FALSE(Step(token.Pkcs11Tool("--keypairgen --key-type rsa:1024 --id 52"), out, log));
    EXPECT_NE(out.find("CKR_USER_NOT_LOGGED_IN"), std::string::npos);
    ASSERT_TRUE(Step(token.Pkcs11ToolLoggedIn("-O", kPin), out, log));
    EXPECT_EQ(out.find("ID:         51"), std::string::npos);
    EXPECT_EQ(out.find("ID:         52"), std::string::npos);
}

void SshKeygenPrintsTheKey(const SlotToken& token, std::string& log)
{
    std::string expected, listed;
    ASSERT_TRUE(Step("ssh-keygen -y -f " + Quote(Keys().privatePem), expected, log));
    ASSERT_TRUE(Step(token.env + "ssh-keygen -D " + Quote(kLibrary), listed, log));
    const std::string key = KeyWithoutComment(expected);
    int keys = 0;
    for (const std::string& line : Lines(listed)) {
        if (line.rfind("ssh-", 0) != 0)
            continue;
        ++keys;
        EXPECT_EQ(KeyWithoutComment(line), key);
    }
    EXPECT_GE(keys, 1);
}

// keytool's configuration of the SunPKCS11 provider for a slot.
std::string KeytoolList(const SlotToken& token, int slot, std::string& log)
{
    const std::string config = token.dir + "/sunpkcs11-" + std::to_string(slot) + ".cfg";
    std::ofstream(config) << "name = harnic\nlibrary = " << kLibrary << "\nslot = " << slot << "\n";
    // keytool speaks the user's language; the checks read its English texts.
    return token.env +
           "keytool -J-Duser.language=en -J-Duser.country=US -list -keystore NONE "
           "-storetype PKCS11 -providerClass sun.security.pkcs11.SunPKCS11 "
           "-providerArg " +
           Quote(config) + " -storepass " + Quote(kPin);
}

void KeytoolListsThePrivateKeyEntry(const SlotToken& token, std::string& log)
{
    std::string out;
    ASSERT_TRUE(Step(KeytoolList(token, kSlot, log), out, log));
    EXPECT_NE(out.find("Your keystore contains 1 entry"), std::string::npos);
    EXPECT_NE(out.find("Test rsa, PrivateKeyEntry,"), std::string::npos);
    // The entry's certificate is the file's: openssl gives the same fingerprint.
    std::string fingerprint;
    ASSERT_TRUE(Step("openssl x509 -inform DER -noout -fingerprint -sha256 -in " +
                         Quote(suite::test::FixturePath("p12/rsa_cert.der")),
                     fingerprint, log));
    const auto at = fingerprint.find('=');
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(
        out.find("Certificate fingerprint (SHA-256): " + fingerprint.substr(at + 1, fingerprint.find('\n') - at - 1)),
        std::string::npos);
}

void KeytoolOpensTheCryptoToken(const SlotToken& token, std::string& log)
{
    std::string out;
    ASSERT_TRUE(Step(KeytoolList(token, 1000, log), out, log));
    EXPECT_NE(out.find("Your keystore contains 0 entries"), std::string::npos);
}

const std::vector<Check> kChecks = {
    {"Pkcs11ToolListsTheSlot", {"pkcs11-tool"}, TokenFile::Legacy, ListsTheSlot},
    {"Pkcs11ToolListsObjectsWithOneId", {"pkcs11-tool"}, TokenFile::Legacy, ListsObjectsWithOneId},
    {"Pkcs11ToolSeesPublicObjectsWithoutLogin",
     {"pkcs11-tool", "openssl"},
     TokenFile::OpenCertificate,
     PublicObjectsWithoutLogin},
    {"Pkcs11ToolSignatureVerifiesWithOpenssl", {"pkcs11-tool", "openssl"}, TokenFile::Legacy, SignatureVerifies},
    {"Pkcs11ToolChangedPinOpensTheFileInOpenssl",
     {"pkcs11-tool", "openssl"},
     TokenFile::Legacy,
     ChangedPinOpensTheFile},
    {"Pkcs11ToolWrittenCertificateIsInTheFile",
     {"pkcs11-tool", "openssl"},
     TokenFile::Legacy,
     WrittenCertificateIsInTheFile},
    {"Pkcs11ToolSelfTestPasses", {"pkcs11-tool"}, TokenFile::Legacy, SelfTestPasses},
    {"Pkcs11ToolShortKeyAndNoLoginAreRefused", {"pkcs11-tool"}, TokenFile::Legacy, ShortKeyAndNoLoginAreRefused},
    {"SshKeygenPrintsTheFilesKey", {"ssh-keygen", "openssl"}, TokenFile::OpenCertificate, SshKeygenPrintsTheKey},
    {"KeytoolListsThePrivateKeyEntry", {"keytool", "openssl"}, TokenFile::Legacy, KeytoolListsThePrivateKeyEntry},
    {"KeytoolOpensTheCryptoToken", {"keytool"}, TokenFile::Legacy, KeytoolOpensTheCryptoToken},
};

// gtest names a failing case by its check.
void PrintTo(const Check& check, std::ostream* out) { *out << check.name; }

class P12Slot : public testing::TestWithParam<Check> {};

TEST_P(P12Slot, ClientCheck)
{
    const Check& check = GetParam();
    for (const char* program : check.programs) {
        if (!Installed(program))
            GTEST_SKIP() << program << " is not installed";
    }
    for (const char* program : check.programs) {
        if (std::string(program) == "openssl") {
            ASSERT_TRUE(Keys().error.empty()) << Keys().error;
        }
    }
    const SlotToken token(std::string("p12slot-") + check.name, check.file);
    std::string log;
    check.run(token, log);
    if (HasFailure())
        ADD_FAILURE() << "client output:\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Clients, P12Slot, testing::ValuesIn(kChecks),
                         [](const testing::TestParamInfo<Check>& info) { return std::string(info.param.name); });

} // namespace
