// The simulated Starcos SPK 2.3 card with the PKCS #15 image end to end,
// inside the PC/SC rig: the real card server over pcscd and vpcd, the library
// driven by pkcs11-tool and in process.  A signature made after a log-in
// verifies with openssl; wrong PINs make the token show a low try count, then
// the final try, then a locked PIN; pkcs11-tool --unlock-pin with the PUK sets
// a new PIN and clears the flags.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "pkcs11.h"
#include "platform/Process.h"
#include "tests/support/PcscRig.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using suite::test::ReadText;
using suite::test::Shell;
using suite::test::WaitFor;

namespace {

std::string Tool(const std::string& args, int* code = nullptr)
{
    return Shell(std::string("pkcs11-tool --module '") + HARNIC_LIBRARY + "' --slot 0 " + args, code);
}

// The token flags line of the card's token (slot 0, the first reader's).
std::string TokenFlags()
{
    std::string out = Shell(std::string("pkcs11-tool --module '") + HARNIC_LIBRARY + "' -L");
    std::size_t at = out.find("(0x0): Virtual PCD 00 00");
    if (at != std::string::npos)
        at = out.find("token flags", at);
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
}

TEST(StarcosInterop, SignTriesAndUnlockThroughTheCardServer)
{
    if (!std::getenv("PCSC_RIG"))
        GTEST_SKIP() << "runs inside scripts/pcsc-rig.sh";
    const std::string dir = suite::test::ScratchDir("starcos-interop");
    setenv("TOLVEX_RUN_DIR", dir.c_str(), 1);
    const std::string config = dir + "/velquist.ini";
    const std::string trace = dir + "/trace.txt";
    std::ofstream(config) << "[Smart Card Server]\r\nPoll=100\r\nPinCount=2\r\nTrace=" << trace
                          << "\r\n[ATR]\r\nFile=" << dir << "/smartcard.def\r\n";
    setenv("VELQUISTONDRELCONFIG", config.c_str(), 1);

    platform::ChildProcess server;
    ASSERT_TRUE(server.Start("/bin/sh",
                             {"-c", std::string("exec '") + TOLVEX_PROGRAM + "' -v >'" + dir + "/console.txt' 2>&1"}));
    ASSERT_TRUE(
        WaitFor([&] { return ReadText(trace).find("Callback READER INSERTED slot 1\n") != std::string::npos; }, 15s))
        << ReadText(trace);

    int code = -1;
    std::string out = Shell(std::string("pkcs11-tool --module '") + HARNIC_LIBRARY + "' -L", &code);
    ASSERT_EQ(code, 0) << out;
    ASSERT_NE(out.find("token label        : Simulated PKCS15"), std::string::npos) << out;

    // A signature of the signing key (iD 45) over the SHA-256 DigestInfo of a
    // text, checked by openssl with the key's public half.
    const std::string data = dir + "/data.txt", info = dir + "/info.bin", sig = dir + "/sig.bin";
    std::ofstream(data) << "signed on the simulated Starcos card\n";
    out = Shell(
        "{ printf '\\060\\061\\060\\015\\006\\011\\140\\206\\110\\001\\145\\003\\004\\002\\001\\005\\000\\004\\040';"
        " openssl dgst -sha256 -binary '" +
            data + "'; } >'" + info + "'",
        &code);
    ASSERT_EQ(code, 0) << out;
    ASSERT_EQ(ReadText(info).size(), 51u);
    out =
        Tool("--login --pin 123456 --sign --id 45 -m RSA-PKCS --input-file '" + info + "' --output-file '" + sig + "'",
             &code);
    ASSERT_EQ(code, 0) << out << ReadText(trace);
    EXPECT_EQ(ReadText(sig).size(), 256u);
    out = Shell("openssl dgst -sha256 -keyform DER -verify '" + suite::test::FixturePath("cards/p15/key1-pub.der") +
                    "' -signature '" + sig + "' '" + data + "'",
                &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
    EXPECT_EQ(TokenFlags().find("count low"), std::string::npos) << TokenFlags();

    // Wrong PINs through the library in this process, whose open session keeps
    // the card server's driver of the card (a client that comes alone has the
    // card identified again, and the Starcos driver learns tries only from the
    // card's answers): the card's 63Cx answers reach the token flags, down to a
    // locked PIN.
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    auto login = [&](const char* pin) {
        return C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                       static_cast<CK_ULONG>(std::strlen(pin)));
    };
    auto flags = [] {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(C_GetTokenInfo(0, &info), CKR_OK);
        return info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    };
    EXPECT_EQ(flags(), 0u);
    EXPECT_EQ(login("999999"), CKR_PIN_INCORRECT);
    EXPECT_EQ(flags(), CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(login("999999"), CKR_PIN_INCORRECT);
    EXPECT_EQ(flags(), CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
    EXPECT_NE(login("999999"), CKR_OK);
    EXPECT_EQ(flags(), CKF_USER_PIN_LOCKED);
    EXPECT_EQ(login("123456"), CKR_PIN_LOCKED);
    // pkcs11-tool sees the same flags.
    EXPECT_NE(TokenFlags().find("user PIN locked"), std::string::npos) << TokenFlags();

    // A wrong PUK unlocks nothing; the PUK unlocks the PIN and sets it anew,
    // and the token's flags are clear again.
    out = Tool("--unlock-pin --puk 87654321 --new-pin 654321", &code);
    EXPECT_NE(code, 0) << out;
    EXPECT_EQ(flags(), CKF_USER_PIN_LOCKED);
    out = Tool("--unlock-pin --puk 12345678 --new-pin 654321", &code);
    EXPECT_EQ(code, 0) << out << ReadText(trace);
    EXPECT_EQ(flags(), 0u);
    EXPECT_EQ(login("654321"), CKR_OK);
    EXPECT_EQ(C_Logout(session), CKR_OK);
    EXPECT_EQ(C_CloseSession(session), CKR_OK);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);

    out =
        Tool("--login --pin 654321 --sign --id 45 -m RSA-PKCS --input-file '" + info + "' --output-file '" + sig + "'",
             &code);
    EXPECT_EQ(code, 0) << out;
    out = Shell("openssl dgst -sha256 -keyform DER -verify '" + suite::test::FixturePath("cards/p15/key1-pub.der") +
                    "' -signature '" + sig + "' '" + data + "'",
                &code);
    EXPECT_EQ(code, 0) << out;

    platform::ChildProcess stop;
    ASSERT_TRUE(stop.Start(TOLVEX_PROGRAM, {"-stop"}));
    EXPECT_TRUE(stop.Wait(30000, code));
    EXPECT_TRUE(server.Wait(30000, code));
    const std::string t = ReadText(trace);
    EXPECT_NE(t.find("Card: G&D Starcos\n"), std::string::npos);
    // No PIN or PUK reaches the server's trace.
    // (The token's serial is 12345678: the PINs are looked for as the card's bytes.)
    for (const char* secret : {"313233343536", "393939393939", "363534333231", "3132333435363738", "999999", "654321"})
        EXPECT_EQ(t.find(secret), std::string::npos) << secret;
}

} // namespace
