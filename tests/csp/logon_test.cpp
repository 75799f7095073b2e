// Keys for logon processes: in a program named in [CSP] "WinLogon" the exchange key of
// a reader-form container is the one whose certificate has the smart-card-logon
// extended key usage; elsewhere the first certificate with keyEncipherment decides.
#include "CspClient.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace csptest;

namespace {

// Holds the token script and the call log of the suite; SetUpTestSuite creates this folder before
// it writes the script there.
std::string Scratch() { return WinPath(std::string(SUITE_TEST_TMP_DIR) + "/csp_logon"); }
std::string Fixture(const char* name) { return WinPath(std::string(CSP_FIXTURES) + "/" + name); }

std::vector<uint8_t> FixtureBytes(const char* name)
{
    std::string s = ReadFile(Fixture(name));
    return std::vector<uint8_t>(s.begin(), s.end());
}

class Logon : public ::testing::Test {
protected:
    // Builds one token with two certificate and key pairs. The pair exchange.der (id 01) comes
    // before logon.der (id 02), so picking the first suitable certificate and picking by logon
    // usage give different answers.
    static void SetUpTestSuite()
    {
        CreateDirectoryA(Scratch().c_str(), nullptr);
        std::string script = Scratch() + "\\token.script";
        std::ofstream(script, std::ios::binary | std::ios::trunc)
            << "slot 1 \"Logon Reader\"\n"
            << "token \"Logon Card\" pin 1234 flags login\n"
            << "cert \"" << Fixture("exchange.der") << "\" id 01\n"
            << "keypair \"" << Fixture("exchange.key.der") << "\" id 01\n"
            << "cert \"" << Fixture("logon.der") << "\" id 02\n"
            << "keypair \"" << Fixture("logon.key.der") << "\" id 02\n"
            << "slot 1000 \"Crypto Token\" software\ntoken \"Crypto\"\n";
        SetEnvironmentVariableA("FAKE_P11_SCRIPT", script.c_str());
        SetEnvironmentVariableA("FAKE_P11_LOG", (Scratch() + "\\calls.log").c_str());
        static Rig rig("logon", FAKE_P11_DLL, "[CSP]\r\n");
    }

    // The certificate of the container's exchange key (KP_CERTIFICATE).
    std::vector<uint8_t> ExchangeCertificate()
    {
        // A new context for each call, so the choice is made again after the test has changed the
        // configuration.
        HCRYPTPROV h = csptest::Acquire("\\\\.\\Logon Reader\\", CRYPT_SILENT);
        if (!h)
            return {};
        HCRYPTKEY key = 0;
        std::vector<uint8_t> cert(4096);
        DWORD len = static_cast<DWORD>(cert.size());
        // len goes in as the 4096 bytes of room and comes back as the certificate's size. If
        // either call fails the result is empty, which equals neither fixture.
        if (CryptGetUserKey(h, AT_KEYEXCHANGE, &key) && CryptGetKeyParam(key, KP_CERTIFICATE, cert.data(), &len, 0))
            cert.resize(len);
        else
            cert.clear();
        if (key)
            CryptDestroyKey(key);
        CryptReleaseContext(h, 0);
        return cert;
    }
};

TEST_F(Logon, LogonProcessesTakeTheCertificateWithTheSmartCardLogonUsage)
{
    EXPECT_EQ(ExchangeCertificate(), FixtureBytes("exchange.der"));
    // The second name in the list has to match the executable this test runs in. The last step
    // removes the setting again and expects the first certificate back, so the choice does not
    // stick in the process.
    UseConfiguration("logon", "[CSP]\r\nWinLogon=winlogon.exe;csp_logon_test.exe\r\n");
    EXPECT_EQ(ExchangeCertificate(), FixtureBytes("logon.der"));
    UseConfiguration("logon", "[CSP]\r\n");
    EXPECT_EQ(ExchangeCertificate(), FixtureBytes("exchange.der"));
}

} // namespace
