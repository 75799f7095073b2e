// The simulated SetCOS 4.4.1 card with an empty PKCS #15 application end to
// end, inside the PC/SC rig: the real card server over pcscd and vpcd and the
// library driven by pkcs11-tool.  A key pair is generated on the card, listed
// after the card is removed and inserted again (the card runs again from the
// image it wrote), signs for the public key read back (openssl verifies), a
// certificate is stored and deleted; then OpenSC's pkcs15-tool reads what the
// suite wrote.  No PIN reaches the card server's trace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/Process.h"
#include "tests/support/PcscRig.h"

using namespace std::chrono_literals;

namespace {

std::string Tool(const std::string& args)
{
    return suite::test::RunCommand(std::string("pkcs11-tool --module '") + HARNIC_LIBRARY + "' --slot 0 " + args +
                                   " 2>&1; echo \"exit=$?\"");
}

struct Server {
    platform::ChildProcess process;
    std::string trace;
    bool Start(const std::string& dir)
    {
        trace = dir + "/trace.txt";
        std::remove(trace.c_str());
        if (!process.Start("/bin/sh",
                           {"-c", std::string("exec '") + TOLVEX_PROGRAM + "' -v >>'" + dir + "/console.txt' 2>&1"}))
            return false;
        return suite::test::WaitFor(
            [&] { return suite::test::ReadText(trace).find("Callback READER INSERTED slot 1\n") != std::string::npos; },
            15s);
    }
    bool Stop() { return suite::test::StopCardServer(TOLVEX_PROGRAM, process); }
};

// The simulated card on the rig's slot 0, from `image`, until Stop.
struct Card {
    platform::ChildProcess process;
    bool Start(const std::string& image, const std::string& log)
    {
        const char* program = std::getenv("PCSC_RIG_CARDSIM");
        const char* port = std::getenv("PCSC_RIG_PORT0");
        if (!program || !port)
            return false;
        return process.Start("/bin/sh", {"-c", std::string("exec '") + program + "' --image '" + image + "' --port " +
                                                   port + " >>'" + log + "' 2>&1"});
    }
    void Stop()
    {
        process.Kill();
        int code = 0;
        process.Wait(5000, code);
    }
};

TEST(SetCosInterop, GeneratesStoresAndDeletesObjectsThatOpenSCReads)
{
    if (!suite::test::InPcscRig())
        GTEST_SKIP() << suite::test::kPcscRigOnly;
    const std::string dir = suite::test::ScratchDir("setcos-interop");
    setenv("TOLVEX_RUN_DIR", dir.c_str(), 1);
    const std::string config = dir + "/velquist.ini";
    const std::string trace = dir + "/trace.txt";
    std::ofstream(config) << "[Smart Card Server]\r\nPoll=100\r\nPinCount=2\r\nTrace=" << trace
                          << "\r\n[ATR]\r\nFile=" << dir << "/smartcard.def\r\n";
    setenv("VELQUISTONDRELCONFIG", config.c_str(), 1);
    // The card's image: a copy that the card writes back.
    const std::string image = dir + "/setcos.card";
    {
        std::ifstream in(suite::test::FixturePath("cards/setcos-p15.card"));
        std::ofstream out(image, std::ios::trunc);
        out << in.rdbuf() << "keep\nwritelog " << dir << "/writes.log\n";
    }
    Card card;
    ASSERT_TRUE(card.Start(image, dir + "/card.txt"));
    Server server;
    ASSERT_TRUE(server.Start(dir)) << suite::test::ReadText(trace);

    std::string out = Tool("--login --pin 1234 --keypairgen --key-type rsa:1024 --id 45 --label k1");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out << suite::test::ReadText(trace);

    // The card removed and inserted again: it runs from what it wrote.
    card.Stop();
    ASSERT_TRUE(server.Stop());
    ASSERT_TRUE(card.Start(image, dir + "/card.txt"));
    ASSERT_TRUE(server.Start(dir)) << suite::test::ReadText(trace);
    out = Tool("-O --login --pin 1234");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
    EXPECT_EQ(suite::test::CountOf(out, "Private Key Object; RSA"), 1u) << out;
    EXPECT_EQ(suite::test::CountOf(out, "Public Key Object; RSA 1024 bits"), 1u) << out;
    EXPECT_NE(out.find("k1"), std::string::npos) << out;

    // A signature with it verifies with the public key read back.
    const std::string data = dir + "/data.txt", info = dir + "/info.bin", sig = dir + "/sig.bin",
                      pub = dir + "/pub.der";
    std::ofstream(data) << "signed on the simulated SetCOS card\n";
    suite::test::RunCommand("{ printf '\\060\\061\\060\\015\\006\\011\\140\\206\\110\\001\\145\\003\\004\\002\\001"
                            "\\005\\000\\004\\040'; openssl dgst -sha256 -binary '" +
                            data + "'; } >'" + info + "'");
    out = Tool("--login --pin 1234 --sign --id 45 -m RSA-PKCS --input-file '" + info + "' --output-file '" + sig + "'");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out << suite::test::ReadText(trace);
    out = Tool("--read-object --type pubkey --id 45 --output-file '" + pub + "'");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
    out = suite::test::RunCommand("openssl dgst -sha256 -keyform DER -verify '" + pub + "' -signature '" + sig + "' '" +
                                  data + "' 2>&1");
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

    // A certificate stored and deleted again.
    const std::string cert = suite::test::FixturePath("p15/cert-other.der");
    out = Tool("--login --pin 1234 --write-object '" + cert + "' --type cert --id 51 --label other");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out << suite::test::ReadText(trace);
    out = Tool("-O");
    EXPECT_EQ(suite::test::CountOf(out, "Certificate Object"), 1u) << out;
    out = Tool("--login --pin 1234 --delete-object --type cert --id 51");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out << suite::test::ReadText(trace);
    out = Tool("-O");
    EXPECT_EQ(suite::test::CountOf(out, "Certificate Object"), 0u) << out;

    ASSERT_TRUE(server.Stop());
    const std::string t = suite::test::ReadText(trace);
    EXPECT_NE(t.find("Card: Setec 4.4.1\n"), std::string::npos);
    EXPECT_EQ(t.find("3132333400000000"), std::string::npos);

    // OpenSC reads what the suite wrote (its own pcsc-lite client, the rig's pcscd).
    out = suite::test::RunCommand("pkcs15-tool --dump 2>&1; echo \"exit=$?\"");
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
    EXPECT_NE(out.find("k1"), std::string::npos) << out;
    EXPECT_NE(out.find("45"), std::string::npos) << out;
    out = suite::test::RunCommand("pkcs15-tool --read-public-key 45 2>&1; echo \"exit=$?\"");
    EXPECT_NE(out.find("BEGIN PUBLIC KEY"), std::string::npos) << out;
    card.Stop();
}

} // namespace
