// The simulated Cryptoflex with the PKCS #15 image end to end, inside the PC/SC
// rig: the real card server over pcscd and vpcd (T=0 answers, class bytes C0 and
// F0) and the library driven by pkcs11-tool.  After a log-in the token lists the
// card's certificates and keys, and a signature with the signing key verifies
// with openssl; the officer logs in with the card's transport key.  No PIN or
// key reaches the card server's trace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "pkcs11.h"
#include "platform/Process.h"
#include "tests/support/PcscRig.h"

using namespace std::chrono_literals;

namespace {

std::string Tool(const std::string& args)
{
    return suite::test::RunCommand(std::string("pkcs11-tool --module '") + HARNIC_LIBRARY + "' --slot 0 " + args +
                                   " 2>&1; echo \"exit=$?\"");
}

TEST(CryptoflexInterop, ListsObjectsAndSignsThroughTheCardServer)
{
    if (!suite::test::InPcscRig())
        GTEST_SKIP() << suite::test::kPcscRigOnly;
    const std::string dir = suite::test::ScratchDir("cryptoflex-interop");
    setenv("TOLVEX_RUN_DIR", dir.c_str(), 1);
    const std::string config = dir + "/velquist.ini";
    const std::string trace = dir + "/trace.txt";
    std::ofstream(config) << "[Smart Card Server]\r\nPoll=100\r\nPinCount=2\r\nTrace=" << trace
                          << "\r\n[ATR]\r\nFile=" << dir << "/smartcard.def\r\n";
    setenv("VELQUISTONDRELCONFIG", config.c_str(), 1);

    platform::ChildProcess server;
    ASSERT_TRUE(server.Start("/bin/sh",
                             {"-c", std::string("exec '") + TOLVEX_PROGRAM + "' -v >'" + dir + "/console.txt' 2>&1"}));
    ASSERT_TRUE(suite::test::WaitFor(
        [&] { return suite::test::ReadText(trace).find("Callback READER INSERTED slot 1\n") != std::string::npos; },
        15s))
        << suite::test::ReadText(trace);

    // The objects after a log-in: both certificates, both private keys.
    std::string out = Tool("-O --login --pin 123456");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out << suite::test::ReadText(trace);
    EXPECT_EQ(suite::test::CountOf(out, "Certificate Object"), 2u) << out;
    EXPECT_EQ(suite::test::CountOf(out, "Private Key Object; RSA"), 2u) << out;
    EXPECT_NE(out.find("Signing certificate"), std::string::npos) << out;
    EXPECT_NE(out.find("Decryption key"), std::string::npos) << out;

    // A signature of the signing key (iD 45) over the SHA-256 DigestInfo of a
    // text, checked by openssl with the key's public half.
    const std::string data = dir + "/data.txt", info = dir + "/info.bin", sig = dir + "/sig.bin";
    std::ofstream(data) << "signed on the simulated Cryptoflex\n";
    suite::test::RunCommand("{ printf '\\060\\061\\060\\015\\006\\011\\140\\206\\110\\001\\145\\003\\004\\002\\001"
                            "\\005\\000\\004\\040'; openssl dgst -sha256 -binary '" +
                            data + "'; } >'" + info + "'");
    ASSERT_EQ(suite::test::ReadText(info).size(), 51u);
    out =
        Tool("--login --pin 123456 --sign --id 45 -m RSA-PKCS --input-file '" + info + "' --output-file '" + sig + "'");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out << suite::test::ReadText(trace);
    EXPECT_EQ(suite::test::ReadText(sig).size(), 128u);
    out = suite::test::RunCommand("openssl dgst -sha256 -keyform DER -verify '" +
                                  suite::test::FixturePath("cards/p15/key1-1024-pub.der") + "' -signature '" + sig +
                                  "' '" + data + "' 2>&1");
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

    // A wrong PIN is refused by the card.
    out = Tool("--login --pin 999999 -O");
    EXPECT_EQ(out.find("exit=0"), std::string::npos) << out;
    EXPECT_NE(out.find("CKR_PIN_INCORRECT"), std::string::npos) << out;

    // The officer logs in with the card's transport key (VERIFY KEY), through
    // the library in this process (an officer needs a read-write session); a
    // wrong key is refused by the card.
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    auto login = [&](const char* key) {
        return C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(key)),
                       static_cast<CK_ULONG>(std::strlen(key)));
    };
    EXPECT_EQ(login("11111111"), CKR_PIN_INCORRECT);
    EXPECT_EQ(login("87654321"), CKR_OK) << suite::test::ReadText(trace);
    EXPECT_EQ(C_Logout(session), CKR_OK);
    EXPECT_EQ(C_CloseSession(session), CKR_OK);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);

    EXPECT_TRUE(suite::test::StopCardServer(TOLVEX_PROGRAM, server));
    const std::string t = suite::test::ReadText(trace);
    EXPECT_NE(t.find("Card: Schlumberger Cryptoflex\n"), std::string::npos);
    // (The token's serial is 12345678: the PINs are looked for as the card's bytes.)
    for (const char* secret : {"313233343536", "393939393939", "3837363534333231", "3131313131313131"})
        EXPECT_EQ(t.find(secret), std::string::npos) << secret;
}

} // namespace
