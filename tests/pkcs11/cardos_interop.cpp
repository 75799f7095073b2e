// The simulated CardOS card with the PKCS #15 image end to end, inside the
// PC/SC rig: the real card server over pcscd and vpcd, the library driven by
// pkcs11-tool, ssh-keygen, p11tool and keytool and in process.  The token shows
// the card's label, serial and flags; the objects pair by CKA_ID; signatures
// of both mechanisms verify with openssl and were made by the card (its PSO
// commands are in the server's trace); wrong PINs count down the card's own
// tries; OpenSC's pkcs15-tool reads the same objects from the same card; and a
// card taken out of its reader closes its sessions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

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
    return Shell(std::string("pkcs11-tool --module '") + HARNIC_LIBRARY + "' " + args, code);
}

std::string Fixture(const std::string& name) { return suite::test::FixturePath("cards/p15/" + name); }

std::string Trim(std::string s)
{
    s.erase(0, s.find_first_not_of(" \t'"));
    s.erase(s.find_last_not_of(" \t'\r") + 1);
    return s;
}

// "kind ID label" of every object pkcs11-tool -O lists (kind: cert, pub, prv, data).
std::set<std::string> ToolObjects(const std::string& listing)
{
    std::set<std::string> out;
    std::istringstream lines(listing);
    std::string line, kind, label, id;
    auto flush = [&] {
        if (!kind.empty())
            out.insert(kind + " " + id + " " + label);
        kind.clear(), label.clear(), id.clear();
    };
    while (std::getline(lines, line)) {
        if (line.rfind("Certificate Object", 0) == 0 || line.rfind("Public Key Object", 0) == 0 ||
            line.rfind("Private Key Object", 0) == 0 || line.rfind("Data object", 0) == 0) {
            flush();
            kind = line[0] == 'C' ? "cert" : line[1] == 'u' ? "pub" : line[1] == 'r' ? "prv" : "data";
        } else if (!kind.empty() && line.rfind("  label:", 0) == 0) {
            label = Trim(line.substr(8));
        } else if (!kind.empty() && line.rfind("  ID:", 0) == 0) {
            id = Trim(line.substr(5));
        }
    }
    flush();
    return out;
}

// The same from pkcs15-tool --dump, and its PINs as "pin label flags".
std::set<std::string> DumpObjects(const std::string& dump, std::set<std::string>& pins)
{
    std::set<std::string> out;
    std::istringstream lines(dump);
    std::string line, kind, label, id, flags;
    auto flush = [&] {
        if (kind == "pin")
            pins.insert(label + (flags.find("soPin") != std::string::npos           ? " so"
                                 : flags.find("unblockingPin") != std::string::npos ? " unblocking"
                                                                                    : " user"));
        else if (!kind.empty())
            out.insert(kind + " " + id + " " + label);
        kind.clear(), label.clear(), id.clear(), flags.clear();
    };
    auto bracketed = [](const std::string& l) { return l.substr(l.find('[') + 1, l.rfind(']') - l.find('[') - 1); };
    while (std::getline(lines, line)) {
        if (line.rfind("X.509 Certificate [", 0) == 0) {
            flush(), kind = "cert", label = bracketed(line);
        } else if (line.rfind("Public RSA Key [", 0) == 0) {
            flush(), kind = "pub", label = bracketed(line);
        } else if (line.rfind("Private RSA Key [", 0) == 0) {
            flush(), kind = "prv", label = bracketed(line);
        } else if (line.rfind("PIN [", 0) == 0) {
            flush(), kind = "pin", label = bracketed(line);
        } else if (line.rfind("Data object '", 0) == 0) {
            flush(), kind = "data", label = Trim(line.substr(12));
        } else if (line.find("\tID ") == 0 || line.find("\tID:") == 0) {
            id = Trim(line.substr(line.find(':') + 1));
        } else if (line.find("\tFlags ") == 0) {
            flags = line;
        }
    }
    flush();
    return out;
}

std::string Hex(const std::string& bytes)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes)
        (s += d[c >> 4]) += d[c & 15];
    return s;
}

class CardOSInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!suite::test::InPcscRig())
            GTEST_SKIP() << suite::test::kPcscRigOnly;
        dir = suite::test::ScratchDir("cardos-interop");
        setenv("TOLVEX_RUN_DIR", dir.c_str(), 1);
        trace = dir + "/trace.txt";
        const std::string config = dir + "/velquist.ini";
        std::ofstream(config) << "[Smart Card Server]\r\nPoll=100\r\nTrace=" << trace << "\r\n[ATR]\r\nFile=" << dir
                              << "/smartcard.def\r\n";
        setenv("VELQUISTONDRELCONFIG", config.c_str(), 1);
    }
    void StartServer()
    {
        ASSERT_TRUE(server.Start(
            "/bin/sh", {"-c", std::string("exec '") + TOLVEX_PROGRAM + "' -v >'" + dir + "/console.txt' 2>&1"}));
        started = true;
        ASSERT_TRUE(WaitFor(
            [&] { return ReadText(trace).find("Callback READER INSERTED slot 1\n") != std::string::npos; }, 15s))
            << ReadText(trace);
    }
    void TearDown() override
    {
        if (started)
            EXPECT_TRUE(suite::test::StopCardServer(TOLVEX_PROGRAM, server));
    }

    std::string dir, trace;
    platform::ChildProcess server;
    bool started = false;
};

TEST_F(CardOSInterop, TokenObjectsSignaturesAndPeers)
{
    // OpenSC reads the card first, on its own (the card server is not up yet).
    int code = -1;
    const std::string dump = Shell("pkcs15-tool --reader 0 --dump", &code);
    ASSERT_EQ(code, 0) << dump;

    StartServer();
    std::string out = Tool("-L", &code);
    ASSERT_EQ(code, 0) << out;
    const std::size_t at = out.find("(0x0): Virtual PCD 00 00");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string slot = out.substr(at, out.find("Slot", at + 1) - at);
    EXPECT_NE(slot.find("token label        : Simulated PKCS15"), std::string::npos) << slot;
    EXPECT_NE(slot.find("serial num         : 12345678"), std::string::npos) << slot;
    EXPECT_NE(slot.find("login required"), std::string::npos) << slot;
    EXPECT_NE(slot.find("token initialized"), std::string::npos) << slot;
    EXPECT_NE(slot.find("token model        : CardOS/M4"), std::string::npos) << slot;

    // Without a log-in the certificates, public keys and data objects; with it
    // the private keys too, each with the CKA_ID of its certificate.
    const std::set<std::string> publicOnes = ToolObjects(Tool("--slot 0 -O"));
    const std::set<std::string> all = ToolObjects(Tool("--slot 0 -O --login --pin 123456"));
    const std::set<std::string> wantPublic = {"cert 45 Signing certificate", "cert 46 Decryption certificate",
                                              "pub 45 Signing key",          "pub 46 Decryption key",
                                              "data  Card Serial Number",    "data  Card note"};
    EXPECT_EQ(publicOnes, wantPublic);
    std::set<std::string> wantAll = wantPublic;
    wantAll.insert({"prv 45 Signing key", "prv 46 Decryption key"});
    EXPECT_EQ(all, wantAll);

    // The same objects as OpenSC lists them, apart from the pseudo object
    // (the card's serial) that only this token has; OpenSC's data objects
    // carry no iD.  Of OpenSC's PINs, the user PIN is this token's PIN: the
    // PUK unblocks it and the security officer is the card's own key here.
    std::set<std::string> pins;
    std::set<std::string> theirs = DumpObjects(dump, pins);
    std::set<std::string> ours = all;
    ours.erase("data  Card Serial Number");
    EXPECT_EQ(theirs, ours) << dump;
    EXPECT_EQ(pins, (std::set<std::string>{"User PIN user", "PUK unblocking", "SO PIN so"})) << dump;

    // Signatures by the card key, checked by openssl with the fixture's key.
    const std::string data = dir + "/data.txt", info = dir + "/info.bin", sig = dir + "/sig.bin";
    std::ofstream(data) << "signed on the simulated CardOS card\n";
    const auto psoBefore = suite::test::CountOf(ReadText(trace), "00 2a 80 86");
    out = Tool("--slot 0 --login --pin 123456 --sign --id 45 -m SHA1-RSA-PKCS --input-file '" + data +
                   "' --output-file '" + sig + "'",
               &code);
    ASSERT_EQ(code, 0) << out << ReadText(trace);
    EXPECT_EQ(ReadText(sig).size(), 256u);
    out = Shell("openssl dgst -sha1 -keyform DER -verify '" + Fixture("key1-pub.der") + "' -signature '" + sig + "' '" +
                    data + "'",
                &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

    out = Shell("{ printf '\\060\\041\\060\\011\\006\\005\\053\\016\\003\\002\\032\\005\\000\\004\\024';"
                " openssl dgst -sha1 -binary '" +
                    data + "'; } >'" + info + "'",
                &code);
    ASSERT_EQ(code, 0) << out;
    out = Tool("--slot 0 --login --pin 123456 --sign --id 45 -m RSA-PKCS --input-file '" + info + "' --output-file '" +
                   sig + "'",
               &code);
    ASSERT_EQ(code, 0) << out;
    out = Shell("openssl pkeyutl -verify -certin -inkey '" + Fixture("key1-cert.pem") + "' -in '" + info +
                    "' -sigfile '" + sig + "'",
                &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
    // Each signature is the card's: a PSO DECIPHER chain of two commands (the
    // last one "00 2a 80 86", the first "10 2a 80 86") per signature.
    EXPECT_TRUE(WaitFor([&] { return suite::test::CountOf(ReadText(trace), "00 2a 80 86") - psoBefore >= 2; }, 5s));
    const std::string t = ReadText(trace);
    EXPECT_EQ(suite::test::CountOf(t, "00 2a 80 86") - psoBefore, 2u) << t;
    EXPECT_GE(suite::test::CountOf(t, "10 2a 80 86 ff"), 2u);

    // ssh-keygen prints the card's keys as ssh-keygen -y prints the fixture's.
    const std::string pem = dir + "/key1.pem";
    std::ofstream(pem) << ReadText(Fixture("key1.pem"));
    chmod(pem.c_str(), 0600);
    std::string want = Shell("ssh-keygen -y -f '" + pem + "'", &code);
    ASSERT_EQ(code, 0) << want;
    want = want.substr(0, want.find_first_of(" \n", 8)); // "ssh-rsa BASE64"
    out = Shell(std::string("ssh-keygen -D '") + HARNIC_LIBRARY + "'", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find(want), std::string::npos) << out << "\nwanted " << want;

    // p11tool (GnuTLS) lists both certificates of the token.
    out = Shell(std::string("p11tool --provider '") + HARNIC_LIBRARY +
                    "' --list-all-certs 'pkcs11:token=Simulated%20PKCS15'",
                &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("Label: Signing certificate"), std::string::npos) << out;
    EXPECT_NE(out.find("Label: Decryption certificate"), std::string::npos) << out;

    // Java's SunPKCS11 provider sees a private key with its certificate.
    const std::string cfg = dir + "/java.cfg";
    std::ofstream(cfg) << "name = Card\nlibrary = " << HARNIC_LIBRARY << "\nslot = 0\n";
    out = Shell("timeout 120 keytool -list -keystore NONE -storetype PKCS11 -addprovider SunPKCS11 -providerArg '" +
                    cfg + "' -storepass 123456",
                &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("Signing certificate, PrivateKeyEntry"), std::string::npos) << out;

    // No PIN reaches the server's trace (the PIN's bytes, as the card would get them).
    EXPECT_EQ(t.find(Hex("123456")), std::string::npos);
}

TEST_F(CardOSInterop, WrongPinsCountDownTheCardsTries)
{
    // A card of its own in the second reader (slot id 2), so that the PIN it
    // locks is no other test's.
    StartServer();
    suite::test::RigCard card;
    std::string error;
    ASSERT_TRUE(card.Insert("cards/cardos-p15.card", error)) << error;
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_TOKEN_INFO info{};
    ASSERT_TRUE(WaitFor([&] { return C_GetTokenInfo(2, &info) == CKR_OK; }, 20s));
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    auto login = [&](const char* pin) {
        return C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                       static_cast<CK_ULONG>(std::strlen(pin)));
    };
    auto flags = [] {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(C_GetTokenInfo(2, &info), CKR_OK);
        return info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    };
    // Two wrong PINs, then the right one: the card counted two tries and
    // gives them back.  The CardOS driver learns no tries, so the token flags
    // stay clear.
    EXPECT_EQ(login("999999"), CKR_PIN_INCORRECT);
    EXPECT_EQ(login("999999"), CKR_PIN_INCORRECT);
    EXPECT_EQ(flags(), 0u);
    EXPECT_EQ(login("123456"), CKR_OK);
    EXPECT_EQ(C_Logout(session), CKR_OK);
    // Three wrong PINs lock it on the card: the right PIN is refused then.
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(login("999999"), CKR_OK);
    EXPECT_EQ(login("123456"), CKR_PIN_LOCKED);
    EXPECT_EQ(C_CloseSession(session), CKR_OK);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

TEST_F(CardOSInterop, RemovingTheCardClosesItsSessions)
{
    StartServer();
    suite::test::RigCard card;
    std::string error;
    ASSERT_TRUE(card.Insert("cards/cardos-p15.card", error)) << error;
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // The second reader's first slot (slot id 2 with the default two slots a reader).
    CK_TOKEN_INFO info{};
    ASSERT_TRUE(WaitFor([&] { return C_GetTokenInfo(2, &info) == CKR_OK; }, 20s));
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_SESSION_INFO si{};
    ASSERT_EQ(C_GetSessionInfo(session, &si), CKR_OK);
    card.Remove();
    EXPECT_TRUE(WaitFor([&] { return C_GetSessionInfo(session, &si) != CKR_OK; }, 20s));
    const CK_RV rv = C_GetSessionInfo(session, &si);
    EXPECT_TRUE(rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_CLOSED) << rv;
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

} // namespace
