// Real clients against libharnic.so with a PSE file configured as a slot of
// velquist.ini: OpenSC's pkcs11-tool lists the file's objects, signs (openssl
// verifies), changes the PIN, writes a certificate and generates a key pair
// into the file, and runs its own test.  Each check gets its own copy of the
// token file and its own configuration.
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
const std::string kPin = "1234";
const std::string kNewPin = "new-pin-5678";
constexpr int kSlot = 6;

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

// One check's token: a fresh copy of the fixture file as slot kSlot.
struct SlotToken {
    std::string dir, file, env, log;

    explicit SlotToken(const std::string& hint)
    {
        dir = suite::test::ScratchDir(hint);
        file = dir + "/alice.pse";
        const std::string config = dir + "/velquist.ini";
        std::filesystem::copy_file(suite::test::FixturePath("pse/golden_1234.pse"), file);
        std::ofstream(config) << "[Slot" << kSlot << "]\nSetting=" << file << "\nDescription=Alice\n";
        env = "env -u RERAZUZUDOV -u PEXLOSLOTS VELQUISTONDRELCONFIG=" + Quote(config) + " ";
    }
    // Runs pkcs11-tool on the slot (logged in with `pin` when given), keeps its
    // output in the log, and answers whether it exited 0.
    bool Tool(const std::string& arguments, std::string& out, const std::string& pin = "")
    {
        return Step(env + "pkcs11-tool --module " + Quote(kLibrary) + " --slot " + std::to_string(kSlot) +
                        (pin.empty() ? "" : " --login --pin " + Quote(pin)) + " " + arguments,
                    out);
    }
    bool Step(const std::string& command, std::string& out)
    {
        const int status = RunCommand(command, out);
        log += "$ " + command + "\n" + out + "[exit " + std::to_string(status) + "]\n";
        return status == 0;
    }
};

class PseSlotInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"pkcs11-tool", "openssl"})
            if (!Installed(program))
                GTEST_SKIP() << program << " is not installed";
    }
};

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST_F(PseSlotInterop, ObjectsBeforeAndAfterLogin)
{
    SlotToken token("pseslot-objects");
    std::string out;
    ASSERT_TRUE(token.Tool("-O", out)) << token.log;
    EXPECT_EQ(Count(out, "Certificate Object"), 1) << token.log;
    EXPECT_EQ(Count(out, "Public Key Object"), 1) << token.log;
    EXPECT_EQ(Count(out, "Private Key Object"), 0) << token.log;
    ASSERT_TRUE(token.Tool("-O", out, kPin)) << token.log;
    EXPECT_NE(out.find("Private Key Object; RSA"), std::string::npos) << token.log;
    EXPECT_EQ(Count(out, "ID:         0102\n"), 3) << token.log;
}

TEST_F(PseSlotInterop, SignatureVerifiesWithOpenssl)
{
    SlotToken token("pseslot-sign");
    const std::string data = token.dir + "/data.txt", signature = token.dir + "/data.sig",
                      publicKey = token.dir + "/pub.pem";
    std::ofstream(data) << "The quick brown fox jumps over the lazy dog\n";
    std::string out;
    ASSERT_TRUE(token.Tool("--sign -m SHA1-RSA-PKCS --input-file " + Quote(data) + " --output-file " + Quote(signature),
                           out, kPin))
        << token.log;
    ASSERT_TRUE(token.Step("openssl x509 -inform DER -in " + Quote(suite::test::FixturePath("p12/rsa_cert.der")) +
                               " -pubkey -noout > " + Quote(publicKey) + " && openssl dgst -sha1 -verify " +
                               Quote(publicKey) + " -signature " + Quote(signature) + " " + Quote(data),
                           out))
        << token.log;
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << token.log;
}

TEST_F(PseSlotInterop, ChangedPinOpensTheFile)
{
    SlotToken token("pseslot-pin");
    std::string out;
    ASSERT_TRUE(token.Tool("--change-pin --new-pin " + Quote(kNewPin), out, kPin)) << token.log;
    EXPECT_TRUE(token.Tool("-O --type privkey", out, kNewPin)) << token.log;
    EXPECT_NE(out.find("Private Key Object"), std::string::npos) << token.log;
    EXPECT_FALSE(token.Tool("-O --type privkey", out, kPin)) << token.log;
    EXPECT_NE(out.find("CKR_PIN_INCORRECT"), std::string::npos) << token.log;
}

// A generated key pair and a written certificate land in the file: a later run
// finds them, and pkcs11-tool's own test signs and verifies with every key.
TEST_F(PseSlotInterop, GeneratedKeyAndWrittenCertificateStay)
{
    SlotToken token("pseslot-write");
    const std::string certificate = token.dir + "/bob.der";
    std::string out;
    ASSERT_TRUE(token.Step("openssl req -x509 -newkey rsa:1024 -nodes -keyout /dev/null"
                           " -subj /CN=Bob -days 30 -outform DER -out " +
                               Quote(certificate),
                           out))
        << token.log;
    ASSERT_TRUE(token.Tool("--keypairgen --key-type rsa:1024 --id 05", out, kPin)) << token.log;
    ASSERT_TRUE(token.Tool("--write-object " + Quote(certificate) + " --type cert --id 05", out, kPin)) << token.log;
    ASSERT_TRUE(token.Tool("-O", out, kPin)) << token.log;
    EXPECT_EQ(Count(out, "ID:         05\n"), 3) << token.log;
    EXPECT_NE(out.find("subject:    DN: CN=Bob"), std::string::npos) << token.log;
    ASSERT_TRUE(token.Tool("--test --allow-sw", out, kPin)) << token.log;
    EXPECT_NE(out.find("No errors"), std::string::npos) << token.log;
}
