// The simulated SetCOS 4.4.1 card with an empty PKCS #15 application end to
// end, inside the PC/SC rig: the real card server over pcscd and vpcd and the
// library driven by pkcs11-tool.  A key pair is generated on the card, listed
// after the card is removed and inserted again (the card runs again from the
// image it wrote), signs for the public key read back (openssl verifies), a
// certificate issued for that key is stored, deleted and stored again, the
// key's label changed (PyKCS11) shows after a re-insert; then OpenSC's
// pkcs15-tool reads what the suite wrote.  The other way round,
// OpenSC's pkcs15-init writes a blank card and the suite reads it and signs.
// No PIN reaches the card server's trace.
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
    // Also waits until pcscd has seen the reader empty and then this card in
    // it: neither OpenSC's tools nor a library's first slot listing wait for a
    // card that pcscd has not seen yet.
    bool StartSeen(const std::string& image, const std::string& log)
    {
        auto reader = [](const char* state) {
            return [state] {
                return suite::test::RunCommand("opensc-tool -l 2>/dev/null").find(std::string("0    ") + state) !=
                       std::string::npos;
            };
        };
        return suite::test::WaitFor(reader("No"), 10s) && Start(image, log) && suite::test::WaitFor(reader("Yes"), 10s);
    }
    void Stop()
    {
        process.Kill();
        int code = 0;
        process.Wait(5000, code);
    }
};

// The configuration of the card server in `dir`, with `definitions` as its
// card-identification file's [ATR] section.
void Configure(const std::string& dir, const std::string& definitions = "")
{
    setenv("TOLVEX_RUN_DIR", dir.c_str(), 1);
    const std::string config = dir + "/velquist.ini";
    std::ofstream(config) << "[Smart Card Server]\r\nPoll=100\r\nPinCount=2\r\nTrace=" << dir
                          << "/trace.txt\r\n[ATR]\r\nFile=" << dir << "/smartcard.def\r\n";
    if (!definitions.empty())
        std::ofstream(dir + "/smartcard.def") << "[ATR]\r\n" << definitions;
    setenv("VELQUISTONDRELCONFIG", config.c_str(), 1);
}

// Runs a command of OpenSC or openssl; its output ends with "exit=CODE".  Its
// input is empty, so a tool that would ask for a PIN fails instead of waiting.
std::string Peer(const std::string& command)
{
    return suite::test::RunCommand("{ " + command + "; } </dev/null 2>&1; echo \"exit=$?\"");
}

// Issues a certificate for the public key in `pub` (PEM or DER): a test CA
// made in `dir` signs it.  The certificate is written to `cert` as DER.
std::string IssueCertificate(const std::string& dir, const std::string& pub, const std::string& subject,
                             const std::string& cert)
{
    return Peer("cd '" + dir + "' && openssl genrsa -out ca.key 2048 && openssl req -x509 -new -key ca.key -subj " +
                "'/CN=Test CA' -days 30 -out ca.pem && openssl req -new -key ca.key -subj '/CN=" + subject +
                "' -out req.csr && openssl x509 -req -in req.csr -CA ca.pem -CAkey ca.key -set_serial 45 -days 30 " +
                "-force_pubkey '" + pub + "' -outform DER -out '" + cert + "'");
}

TEST(SetCosInterop, GeneratesStoresAndDeletesObjectsThatOpenSCReads)
{
    if (!suite::test::InPcscRig())
        GTEST_SKIP() << suite::test::kPcscRigOnly;
    const std::string dir = suite::test::ScratchDir("setcos-interop");
    const std::string trace = dir + "/trace.txt";
    Configure(dir);
    // The card's image: a copy that the card writes back.
    const std::string image = dir + "/setcos.card";
    {
        std::ifstream in(suite::test::FixturePath("cards/setcos-p15.card"));
        std::ofstream out(image, std::ios::trunc);
        out << in.rdbuf() << "keep\nwritelog " << dir << "/writes.log\n";
    }
    Card card;
    ASSERT_TRUE(card.StartSeen(image, dir + "/card.txt"));
    Server server;
    ASSERT_TRUE(server.Start(dir)) << suite::test::ReadText(trace);

    std::string out = Tool("--login --pin 1234 --keypairgen --key-type rsa:1024 --id 45 --label k1");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out << suite::test::ReadText(trace);

    // The card removed and inserted again: it runs from what it wrote.
    card.Stop();
    ASSERT_TRUE(server.Stop());
    ASSERT_TRUE(card.StartSeen(image, dir + "/card.txt"));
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

    // A certificate issued for that public key stored, deleted and stored again.
    const std::string cert = dir + "/cert.der";
    out = IssueCertificate(dir, pub, "k1", cert);
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
    const std::string write = "--login --pin 1234 --write-object '" + cert + "' --type cert --id 45 --label k1";
    out = Tool(write);
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out << suite::test::ReadText(trace);
    out = Tool("-O");
    EXPECT_EQ(suite::test::CountOf(out, "Certificate Object"), 1u) << out;
    out = Tool("--login --pin 1234 --delete-object --type cert --id 45");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out << suite::test::ReadText(trace);
    out = Tool("-O");
    EXPECT_EQ(suite::test::CountOf(out, "Certificate Object"), 0u) << out;
    out = Tool(write);
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out << suite::test::ReadText(trace);

    // A label change (C_SetAttributeValue through PyKCS11) shows after the
    // card is removed and inserted again.
    const std::string relabel = dir + "/relabel.py";
    std::ofstream(relabel) << "import sys, PyKCS11\n"
                              "from PyKCS11.LowLevel import CKA_CLASS, CKA_ID, CKA_LABEL, CKO_PRIVATE_KEY, "
                              "CKF_RW_SESSION, CKF_SERIAL_SESSION\n"
                              "lib = PyKCS11.PyKCS11Lib()\n"
                              "lib.load(sys.argv[1])\n"
                              "session = lib.openSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION)\n"
                              "session.login('1234')\n"
                              "keys = session.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_ID, (0x45,))])\n"
                              "assert len(keys) == 1, keys\n"
                              "session.setAttributeValue(keys[0], [(CKA_LABEL, 'k1 renamed')])\n"
                              "session.logout()\n"
                              "session.closeSession()\n";
    out = Peer("/usr/bin/python3 '" + relabel + "' '" + HARNIC_LIBRARY + "'");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out << suite::test::ReadText(trace);
    card.Stop();
    ASSERT_TRUE(server.Stop());
    ASSERT_TRUE(card.StartSeen(image, dir + "/card.txt"));
    ASSERT_TRUE(server.Start(dir)) << suite::test::ReadText(trace);
    out = Tool("-O --login --pin 1234");
    EXPECT_NE(out.find("label:      k1 renamed"), std::string::npos) << out;

    ASSERT_TRUE(server.Stop());
    const std::string t = suite::test::ReadText(trace);
    EXPECT_NE(t.find("Card: Setec 4.4.1\n"), std::string::npos);
    EXPECT_EQ(t.find("3132333400000000"), std::string::npos);

    // OpenSC reads what the suite wrote (its own pcsc-lite client, the rig's pcscd).
    out = Peer("pkcs15-tool --dump");
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
    EXPECT_NE(out.find("Private RSA Key [k1 renamed]"), std::string::npos) << out;
    EXPECT_NE(out.find("45"), std::string::npos) << out;
    EXPECT_EQ(suite::test::CountOf(out, "X.509 Certificate"), 1u) << out;
    out = Peer("pkcs15-tool --read-public-key 45");
    EXPECT_NE(out.find("BEGIN PUBLIC KEY"), std::string::npos) << out;
    // The certificate OpenSC reads is the one stored, and its key is the card's.
    const std::string read = dir + "/read.pem", mine = dir + "/cert.pem";
    out = Peer("pkcs15-tool --read-certificate 45 -o '" + read + "' && openssl x509 -inform DER -in '" + cert +
               "' -out '" + mine + "'");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
    EXPECT_EQ(suite::test::ReadText(read), suite::test::ReadText(mine));
    out =
        Peer("openssl x509 -in '" + read + "' -noout -pubkey | openssl pkey -pubin -outform DER | cmp - '" + pub + "'");
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
    card.Stop();
}

// OpenSC writes a blank SetCOS 4.4.1 card (the ATR its setcos driver knows for
// that card, given to the card server through its card-identification file):
// the PKCS #15 application with SO PIN and PUK, the user PIN, an RSA key pair
// made on the card and a certificate issued for its public key.  The card
// server then reads that card through the library: pkcs11-tool lists the key
// and the certificate, signs with the key, and openssl verifies the signature
// with the public key of the certificate read back.
TEST(SetCosInterop, OpenSCWritesTheSuiteReadsAndSigns)
{
    if (!suite::test::InPcscRig())
        GTEST_SKIP() << suite::test::kPcscRigOnly;
    const std::string dir = suite::test::ScratchDir("setcos-opensc");
    const std::string atr = "3B9F94801FC30068114405014649534531C807900018";
    Configure(dir, "Setec SetCos 4.4.1=3B9F94801FC30068114405014649534531C8XXXXXXXX\r\n");
    const std::string image = dir + "/blank.card";
    std::ofstream(image, std::ios::trunc)
        << "personality setcos441\natr " << atr << "\nkeep\nwritelog " << dir << "/writes.log\n";
    Card card;
    ASSERT_TRUE(card.StartSeen(image, dir + "/card.txt")) << suite::test::ReadText(dir + "/card.txt");

    const std::string so = " --so-pin 87654321", user = " --pin 1234";
    std::string out = Peer("pkcs15-init --create-pkcs15 --so-pin 87654321 --so-puk 12345678");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
    out = Peer("pkcs15-init --store-pin --auth-id 01 --label 'User PIN' --pin 1234 --puk 12345678" + so);
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
    out = Peer("pkcs15-init --generate-key rsa/1024 --auth-id 01 --id 45 --label k1" + user + so);
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
    const std::string pub = dir + "/pub.pem", cert = dir + "/cert.der";
    out = Peer("pkcs15-tool --read-public-key 45 -o '" + pub + "'");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
    out = IssueCertificate(dir, pub, "k1", cert);
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
    out = Peer("pkcs15-init --store-certificate '" + cert + "' --format der --id 45 --label k1" + user + so);
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out;

    // The card removed and inserted again, with the card server reading it.
    card.Stop();
    ASSERT_TRUE(card.StartSeen(image, dir + "/card.txt"));
    Server server;
    ASSERT_TRUE(server.Start(dir)) << suite::test::ReadText(dir + "/trace.txt");
    out = Tool("-O --login --pin 1234");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out << suite::test::ReadText(dir + "/trace.txt");
    EXPECT_EQ(suite::test::CountOf(out, "Private Key Object; RSA"), 1u) << out;
    EXPECT_EQ(suite::test::CountOf(out, "Certificate Object"), 1u) << out;
    // OpenSC's public key entry names no PIN (no authId), and the profile
    // lists a key only under a user PIN.
    EXPECT_EQ(suite::test::CountOf(out, "Public Key Object"), 0u) << out;
    EXPECT_NE(out.find("k1"), std::string::npos) << out;

    const std::string data = dir + "/data.txt", info = dir + "/info.bin", sig = dir + "/sig.bin",
                      back = dir + "/back.der", certPub = dir + "/cert-pub.pem";
    std::ofstream(data) << "signed with the key OpenSC made\n";
    suite::test::RunCommand("{ printf '\\060\\061\\060\\015\\006\\011\\140\\206\\110\\001\\145\\003\\004\\002\\001"
                            "\\005\\000\\004\\040'; openssl dgst -sha256 -binary '" +
                            data + "'; } >'" + info + "'");
    out = Tool("--login --pin 1234 --sign --id 45 -m RSA-PKCS --input-file '" + info + "' --output-file '" + sig + "'");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out << suite::test::ReadText(dir + "/trace.txt");
    out = Tool("--read-object --type cert --id 45 --output-file '" + back + "'");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
    ASSERT_TRUE(server.Stop());
    card.Stop();
    EXPECT_EQ(suite::test::ReadText(back), suite::test::ReadText(cert));
    out = Peer("openssl x509 -inform DER -in '" + back + "' -noout -pubkey >'" + certPub + "'");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
    EXPECT_EQ(suite::test::ReadText(certPub), suite::test::ReadText(pub));
    out = Peer("openssl dgst -sha256 -verify '" + certPub + "' -signature '" + sig + "' '" + data + "'");
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
    const std::string t = suite::test::ReadText(dir + "/trace.txt");
    EXPECT_NE(t.find("Card: Setec 4.4.1\n"), std::string::npos);
    EXPECT_EQ(t.find("3132333400000000"), std::string::npos);
}

} // namespace
