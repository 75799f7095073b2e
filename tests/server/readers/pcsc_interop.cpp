// The PC/SC reader against pcsc-lite's pcscd with the virtual reader driver
// and the simulated card, inside the PC/SC rig (scripts/pcsc-rig.sh), which
// attaches tests/fixtures/cards/basic.card to the first reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Trace.h"
#include "platform/Process.h"
#include "server/readers/PcscDiscovery.h"
#include "server/readers/ReaderPCSC.h"
#include "tests/support/PcscRig.h"
#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimCard.h"
#include "tools/cardsim/VpcdLink.h"

namespace {

using suite::test::CountOf;
using suite::test::kRigReader0;
using suite::test::kRigReader1;
using suite::test::ReadText;
using suite::test::RunCommand;
using suite::test::WaitFor;

// The separator goes before each byte except the first, so the text never ends in one: two bytes
// 0x3b 0x8a with ":" give "3b:8a". A length of zero gives an empty string.
std::string ToHex(const std::uint8_t* data, std::size_t length, const char* separator = "")
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < length; ++i) {
        if (i && *separator)
            s += separator;
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

// The trace path, share mode and lock timeout are set through free functions and outlast a reader
// object. SetUp therefore gives each test the same start (mode 0, timeout 30), and TearDown puts
// these values back for whatever runs next.
class PcscRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so the test body does not run and tracePath stays empty.
        // GoogleTest still calls TearDown, which needs nothing that SetUp made.
        if (!suite::test::InPcscRig())
            GTEST_SKIP() << suite::test::kPcscRigOnly;
        tracePath = suite::test::ScratchDir("pcsc") + "/trace.txt";
        TraceSetPath(tracePath.c_str());
        // Mode 0 connects exclusively for each command or request, mode 1 connects shared with a
        // transaction, and mode 2 connects shared and keeps the connection between requests.
        PcscSetShareMode(0);
        PcscSetLockTimeout(30);
    }
    void TearDown() override
    {
        TraceSetPath(nullptr);
        PcscSetShareMode(0);
        PcscSetLockTimeout(30);
    }
    // Reads the whole file afresh, so counts taken from it are running totals since the start of
    // the test, not since the last call.
    std::string Trace() { return ReadText(tracePath); }

    // Sends one command and keeps two results apart: the return value says whether the exchange
    // worked, and sw is the card's own answer. A card that refuses a command can still give
    // CKR_OK, so callers check both.
    static CK_RV Send(CReader& reader, const std::vector<std::uint8_t>& apdu, std::vector<std::uint8_t>& data,
                      std::uint16_t& sw)
    {
        // 256 bytes is the most data a short APDU can return. The length goes in as the buffer's
        // capacity and comes back as the number of bytes received.
        data.assign(256, 0);
        std::size_t length = data.size();
        CK_RV rv = reader.LockedSendCommand(apdu.data(), apdu.size(), data.data(), length, sw, 0);
        // Cuts the buffer down to the answer. After a failure it is emptied, so no caller takes
        // the zero filling for card data.
        data.resize(rv == CKR_OK ? length : 0);
        return rv;
    }

    std::string tracePath;
};

TEST_F(PcscRig, ListsTheVirtualReaders)
{
    // The real libpcsclite.so.1 has no "A"-suffixed names: the loader finds
    // SCardListReaders, SCardConnect and SCardStatus without the suffix.
    std::vector<std::string> names;
    ASSERT_EQ(PcscListReaders(names), CKR_OK) << Trace();
    EXPECT_EQ(names, (std::vector<std::string>{kRigReader0, kRigReader1}));
}

TEST_F(PcscRig, DiscoveryFindsTheNewReadersAndReadsTheSettings)
{
    std::string config = suite::test::ScratchDir("pcsc-config") + "/velquist.ini";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the search reads it.
    std::ofstream(config) << "[PCSC]\r\nSharedMode=2\r\nLockTimeout=7\r\nLibrary=pcsclite.so\r\n";
    setenv("VELQUISTONDRELCONFIG", config.c_str(), 1);
    std::vector<PcscFoundReader> found;
    ASSERT_EQ(PcscSearchReaders({}, 16, 16, found), CKR_OK) << Trace();
    unsetenv("VELQUISTONDRELCONFIG");
    // Both values differ from the 0 and 30 that SetUp put in place, so they can only have come
    // from the settings file.
    EXPECT_EQ(PcscShareMode(), 2);
    EXPECT_EQ(PcscLockTimeout(), 7);
    EXPECT_EQ(PcscLibraryName(), "libpcsclite.so.1"); // "pcsclite.so" is not a full path: refused
    // This has to be an ASSERT, because the lines below index both elements.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, kRigReader0);
    EXPECT_EQ(found[0].manufacturer, kRigReader0); // a PC/SC reader's manufacturer is its name
    EXPECT_EQ(found[1].name, kRigReader1);

    found.clear();
    // The first argument names readers already known. They are left out of the result, so only the
    // second reader comes back.
    ASSERT_EQ(PcscSearchReaders({kRigReader0}, 16, 17, found), CKR_OK);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, kRigReader1);
    found.clear();
    // The second argument limits how many readers are returned: with 1, only one of the two
    // present is reported.
    ASSERT_EQ(PcscSearchReaders({}, 1, 16, found), CKR_OK);
    EXPECT_EQ(found.size(), 1u);
}

TEST_F(PcscRig, AtrAndSelectAgreeWithOpenSc)
{
    // A starting value other than CKR_OK shows that Create really writes rc on success.
    CK_RV rc = 99;
    auto reader = CReader::Create(rc, kRigReader0, 16, 0);
    ASSERT_NE(reader, nullptr) << Trace();
    EXPECT_EQ(rc, CKR_OK);
    EXPECT_EQ(reader->Type(), ReaderType::PCSC);
    EXPECT_EQ(reader->Name(), kRigReader0);
    EXPECT_EQ(reader->Manufacturer(), kRigReader0);
    // Not keeping the connection matters for this test: in exclusive mode, opensc-tool could not
    // reach the card while this reader still held it.
    EXPECT_FALSE(reader->KeepsConnection());
    EXPECT_TRUE(reader->CardPresent());

    std::uint8_t atr[64];
    std::size_t length = sizeof(atr);
    ASSERT_EQ(reader->LockedOpen(atr, length), CKR_OK) << Trace();
    // opensc-tool prints the ATR as lower-case hex pairs joined by colons and ends the line, hence
    // the separator and the added newline in the comparison.
    std::string openscAtr = RunCommand("opensc-tool -r 0 -a 2>/dev/null");
    EXPECT_EQ(ToHex(atr, length, ":") + "\n", openscAtr);
    // The fixed value also ties the test to the simulated card. Agreement with opensc-tool alone
    // would hold for any card in the reader.
    EXPECT_EQ(ToHex(atr, length), "3b8a01804341524453494d303149");

    // A two-byte answer: no data, the status word.
    std::vector<std::uint8_t> data;
    std::uint16_t sw = 0;
    // P2 0x0C asks the card for no file information, so a successful answer is the status word
    // alone.
    ASSERT_EQ(Send(*reader, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, data, sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_TRUE(data.empty());
    // The FCI of the application DF, byte for byte as opensc-tool receives it.
    ASSERT_EQ(Send(*reader, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x15, 0x00}, data, sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    // These are the same bytes as the command just sent. The two must be changed together, or the
    // answers are no longer comparable.
    std::string opensc = RunCommand("opensc-tool -r 0 -s 00A4000002501500 2>/dev/null");
    std::string hex;
    for (std::uint8_t b : data) {
        // Two digits, a space and the terminating null fill the four characters exactly.
        char two[4];
        std::snprintf(two, sizeof(two), "%02X ", b);
        hex += two;
    }
    EXPECT_NE(opensc.find("Received (SW1=0x90, SW2=0x00)"), std::string::npos) << opensc;
    // opensc-tool prints 16 bytes per line with a text column.
    std::string printed;
    std::istringstream lines(opensc);
    // Data lines are recognised by the space at index 2, after the first hex pair. Sixteen bytes
    // of three characters each take 48 columns, so cutting there drops the text column, whose
    // letters could otherwise pass for hex digits.
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 48 && line[2] == ' ' && line.find("Sending") == std::string::npos)
            printed += line.substr(0, 48);
        else if (!line.empty() && line[2] == ' ' && line.find("Sending") == std::string::npos)
            printed += line.substr(0, std::min<std::size_t>(line.size(), 48));
    std::string compactOpensc, compactOurs;
    for (char c : printed)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            compactOpensc += c;
    for (char c : hex)
        if (c != ' ')
            compactOurs += c;
    // Only as many digits as our answer holds are compared, so anything left over from the end of
    // a short last line does not count.
    EXPECT_EQ(compactOpensc.substr(0, compactOurs.size()), compactOurs) << opensc;
}

TEST_F(PcscRig, ConnectionPerCommandOutsideARequestAndOncePerRequest)
{
    CK_RV rc = 0;
    auto reader = CReader::Create(rc, kRigReader0, 16, 0);
    ASSERT_NE(reader, nullptr);
    std::vector<std::uint8_t> data;
    std::uint16_t sw = 0;
    const std::vector<std::uint8_t> select = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    // Nothing holds the reader locked yet, so each of these two commands connects and disconnects
    // by itself, which gives the counts of 2 below.
    ASSERT_EQ(Send(*reader, select, data, sw), CKR_OK);
    ASSERT_EQ(Send(*reader, select, data, sw), CKR_OK);
    std::string trace = Trace();
    EXPECT_EQ(CountOf(trace, "PCSC - Connecting exclusive towards reader 'Virtual PCD 00 00' ...\n"), 2u) << trace;
    EXPECT_EQ(CountOf(trace, "PCSC - Reader 'Virtual PCD 00 00' disconnected\n"), 2u);
    EXPECT_EQ(CountOf(trace, "PCSC - Reader 'Virtual PCD 00 00' connected with T=1\n"), 2u);

    // From here the first command connects and the second reuses that connection until Unlock
    // closes it. The totals therefore rise by one, from 2 to 3, for two more commands.
    reader->SetKeepLocked(true);
    ASSERT_EQ(Send(*reader, select, data, sw), CKR_OK);
    ASSERT_EQ(Send(*reader, select, data, sw), CKR_OK);
    reader->Unlock();
    trace = Trace();
    EXPECT_EQ(CountOf(trace, "Connecting exclusive towards"), 3u) << trace;
    EXPECT_EQ(CountOf(trace, "disconnected\n"), 3u);
}

TEST_F(PcscRig, SharedWithTransactionAndKeptConnection)
{
    const std::vector<std::uint8_t> select = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    std::vector<std::uint8_t> data;
    std::uint16_t sw = 0;
    {
        PcscSetShareMode(1);
        CK_RV rc = 0;
        auto reader = CReader::Create(rc, kRigReader0, 16, 0);
        ASSERT_NE(reader, nullptr);
        EXPECT_FALSE(reader->KeepsConnection());
        reader->SetKeepLocked(true);
        // With the reader kept locked, the transaction stays open after this command returns, and
        // that is what the other client has to wait for.
        ASSERT_EQ(Send(*reader, select, data, sw), CKR_OK);
        // Another client shares the card, but its transaction waits for the end of ours.
        std::string other;
        std::atomic<bool> done{false};
        // RunCommand returns only when opensc-tool has ended, so done stays false while that
        // program is blocked. The string is read only after the join, and the flag is atomic
        // because it is polled while the thread runs.
        std::thread client([&] {
            other = RunCommand("opensc-tool -r 0 -s 00A4000C023F00 2>&1");
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_FALSE(done.load());
        // Must come before the join: the client waits for this transaction to end, so joining
        // first would leave both sides waiting for each other.
        reader->Unlock();
        client.join();
        EXPECT_NE(other.find("SW1=0x90, SW2=0x00"), std::string::npos) << other;
        std::string trace = Trace();
        EXPECT_EQ(CountOf(trace, "PCSC - Connecting shared towards reader 'Virtual PCD 00 00' ...\n"), 1u) << trace;
        EXPECT_EQ(CountOf(trace, "disconnected\n"), 1u);
    }
    {
        PcscSetShareMode(2);
        CK_RV rc = 0;
        auto reader = CReader::Create(rc, kRigReader0, 16, 0);
        ASSERT_NE(reader, nullptr);
        EXPECT_TRUE(reader->KeepsConnection());
        // Two complete requests on one reader. Unlock ends each request but leaves the connection
        // open, so the second does not connect again.
        for (int request = 0; request < 2; ++request) {
            reader->SetKeepLocked(true);
            ASSERT_EQ(Send(*reader, select, data, sw), CKR_OK);
            reader->Unlock();
        }
        std::string trace = Trace();
        // The trace still holds the first block's lines: one connection from there and one from
        // here make 2, while the single disconnection belongs to the first block.
        EXPECT_EQ(CountOf(trace, "Connecting shared towards"), 2u) << trace; // one per reader object
        EXPECT_EQ(CountOf(trace, "disconnected\n"), 1u);                    // the kept one is still open
        reader.reset();
        EXPECT_EQ(CountOf(Trace(), "disconnected\n"), 2u); // closed by the destructor
    }
}

TEST_F(PcscRig, AVerifiedPinDoesNotOutliveTheRequestWhenSet)
{
    const std::vector<std::uint8_t> verify = {0x00, 0x20, 0x00, 0x01, 0x04, 0x31, 0x32, 0x33, 0x34};
    std::vector<std::uint8_t> data;
    std::uint16_t sw = 0;
    for (bool reset : {false, true}) {
        // TearDown does not restore this setting, so the test switches it off itself after the
        // loop.
        PcscSetResetAfterPin(reset);
        CK_RV rc = 0;
        auto reader = CReader::Create(rc, kRigReader0, 16, 0);
        ASSERT_NE(reader, nullptr);
        reader->SetKeepLocked(true);
        ASSERT_EQ(Send(*reader, verify, data, sw), CKR_OK);
        EXPECT_EQ(sw, 0x9000);
        // Ends the request and gives up the exclusive connection, so that opensc-tool can connect.
        // With the setting on, the verified state must be gone from the card by then.
        reader->Unlock();
        // Another program asks the card whether the PIN is verified.
        std::string other = RunCommand("opensc-tool -r 0 -s 0020000100 2>&1");
        // A VERIFY without data only asks for the state. 0x9000 means the PIN is still verified,
        // and 0x63C3 means it is not, with three tries left.
        EXPECT_NE(other.find(reset ? "SW1=0x63, SW2=0xC3" : "SW1=0x90, SW2=0x00"), std::string::npos)
            << reset << other;
    }
    PcscSetResetAfterPin(false);
}

// A second program that holds the card exclusively until the file args[1]
// appears (at most a minute).
suite::test::ChildRegistrar holdExclusive("hold-exclusive", [](const std::vector<std::string>& args) {
    // Separate exit codes tell a bad call or a library that does not load (3) from a card that
    // could not be taken (4).
    if (args.size() != 2 || wscard_init() != 0)
        return 3;
    platform::pcsc::Context context = 0;
    platform::pcsc::Handle card = 0;
    std::uint32_t protocol = 0;
    if (wscard_EstablishContext(context) != 0 ||
        wscard_Connect(context, kRigReader0, platform::pcsc::kShareExclusive, 3, card, protocol) != 0)
        return 4;
    // Written only once the exclusive connection exists, so the parent can take this file as proof
    // that the card is held.
    std::ofstream(args[0]) << "held\n";
    // 3000 rounds of 20 ms make the minute. The bound lets the process end and free the card even
    // if the parent never writes the file.
    for (int i = 0; i < 3000 && !std::filesystem::exists(args[1]); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wscard_Disconnect(card, platform::pcsc::kLeaveCard);
    wscard_ReleaseContext(context);
    wscard_close();
    return 0;
});

TEST_F(PcscRig, RetriesWhileAnotherProgramHoldsTheCard)
{
    const std::string dir = suite::test::ScratchDir("hold");
    const std::string marker = dir + "/held", release = dir + "/release";
    platform::ChildProcess child;
    // The test program starts itself again in the child role. The marker arrives there as args[0]
    // and the release file as args[1].
    ASSERT_TRUE(child.Start(suite::test::SelfPath(), {"--child=hold-exclusive", marker, release}));
    // The child lets go when told, however long the retries take here.
    struct Release {
        std::string path;
        // letGo is declared after child and so is destroyed before it. An ASSERT that returns
        // early thus still tells the child to finish before the child object goes away.
        ~Release() { std::ofstream(path) << "go\n"; }
    } letGo{release};
    // Comparing the content, not just the file's existence, avoids going on when the file has been
    // created but not yet written.
    ASSERT_TRUE(WaitFor([&] { return ReadText(marker) == "held\n"; }, std::chrono::seconds(60)));

    // With a limit of 3, the first two failures are logged as "1 of 3" and "2 of 3" and the third
    // as "breaking", so " of 3)" occurs only twice.
    PcscSetLockTimeout(3);
    CK_RV rc = 0;
    auto reader = CReader::Create(rc, kRigReader0, 16, 0);
    ASSERT_NE(reader, nullptr);
    std::uint8_t atr[64];
    std::size_t length = sizeof(atr);
    // The caller is told that no token is present although a card is in the reader. The real
    // cause, the PC/SC sharing violation 0x8010000b, appears only in the trace.
    EXPECT_EQ(reader->LockedOpen(atr, length), CKR_TOKEN_NOT_PRESENT);
    std::string trace = Trace();
    EXPECT_NE(trace.find("PCSC - Connecting reader 'Virtual PCD 00 00' failed ... (1 of 3)\n"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("PCSC - Connecting reader 'Virtual PCD 00 00' failed ... (2 of 3)\n"), std::string::npos);
    EXPECT_NE(trace.find("PCSC - Connecting reader 'Virtual PCD 00 00' failed ... breaking\n"), std::string::npos);
    EXPECT_EQ(CountOf(trace, " of 3)"), 2u);
    EXPECT_NE(trace.find("PCSC - Connecting reader 'Virtual PCD 00 00' failed, rc = 0x8010000b ("),
              std::string::npos);
    // The child must be released before the wait below, or it would hold on until its own minute
    // is over. letGo writes the same file again at the end, which does no harm.
    std::ofstream(release) << "go\n";
    int code = -1;
    EXPECT_TRUE(child.Wait(30000, code));
    EXPECT_EQ(code, 0);
}

TEST_F(PcscRig, CardsComingAndGoing)
{
    CK_RV rc = 0;
    // One reader object is used throughout, so the test shows that it follows a card's arrival and
    // removal without being created again.
    auto reader = CReader::Create(rc, kRigReader1, 17, 0);
    ASSERT_NE(reader, nullptr);
    EXPECT_FALSE(reader->CardPresent());
    std::uint8_t atr[64];
    std::size_t length = sizeof(atr);
    EXPECT_EQ(reader->LockedOpen(atr, length), CKR_TOKEN_NOT_PRESENT);

    suite::test::RigCard card;
    std::string error;
    ASSERT_TRUE(card.Insert("cards/basic.card", error)) << error;
    // pcscd sees a card come or go at its next look at the reader.
    EXPECT_TRUE(WaitFor([&] { return reader->CardPresent(); }, std::chrono::seconds(30)));
    // The length is passed by reference and the failed open may have changed it, so the full
    // capacity is set again.
    length = sizeof(atr);
    EXPECT_EQ(reader->LockedOpen(atr, length), CKR_OK) << Trace();
    card.Remove();
    EXPECT_TRUE(WaitFor([&] { return !reader->CardPresent(); }, std::chrono::seconds(30)));
}

// Native only (Windows leaves a file's access list to the installation).
TEST(PcscLibraryFile, ALibraryAnotherAccountCanReplaceIsRefused)
{
    const std::string dir = suite::test::ScratchDir("pcsc-trust");
    const std::string copy = dir + "/fakepcsc.so";
    // The test works on a copy, so the permission changes below do not touch the built library or
    // its directory.
    std::filesystem::copy_file(FAKE_PCSC_LIBRARY, copy);
    const std::string trace = dir + "/trace.txt";
    TraceSetPath(trace.c_str());
    ASSERT_TRUE(PcscSetLibraryName(copy));
    std::filesystem::permissions(copy, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    EXPECT_EQ(wscard_init(), -1);
    // The file's permission is taken back before the directory's is widened, so the second refusal
    // can only come from the directory. Whoever may write there could swap the file without being
    // able to write to it.
    std::filesystem::permissions(copy, std::filesystem::perms::others_write, std::filesystem::perm_options::remove);
    std::filesystem::permissions(dir, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    EXPECT_EQ(wscard_init(), -1);
    std::filesystem::permissions(dir, std::filesystem::perms::others_write, std::filesystem::perm_options::remove);
    EXPECT_EQ(wscard_init(), -1); // loads now, and is refused for its missing entry points
    TraceSetPath(nullptr);
    // The library name outlasts this test, so the default is put back for the tests that need the
    // real library.
    EXPECT_TRUE(PcscSetLibraryName(platform::pcsc::DefaultLibraryName()));
    std::string text = ReadText(trace);
    // One refusal is for the writable file and one for the writable directory. A third would mean
    // that the last attempt had not got past the permission check.
    EXPECT_EQ(CountOf(text, "wscard_init() PC/SC library '" + copy + "' refused: another account can replace it\n"), 2u)
        << text;
    EXPECT_NE(text.find("wscard_init() Failed to get function 'SCardTransmit' from PC/SC library '" + copy + "'"),
              std::string::npos);
}

} // namespace

// A card that does not answer holds up its own reader only: the other reader
// works meanwhile, the command fails with CKR_DEVICE_ERROR at the exchange's
// time limit, the reader refuses at once while the card still hangs, and once
// the card lets go it is reset and works again.
TEST_F(PcscRig, ACardThatHangsFailsAtTheTimeLimitAndHoldsUpOnlyItsReader)
{
    suite::test::RigCard card;
    std::string error;
    // The card holds the command 8 s, the exchange limit is 3 s, and what must
    // not wait for the hung card has a bound well short of what waiting takes:
    // room for a loaded machine.
    ASSERT_TRUE(card.Insert("cards/basic.card", error, "hang 80EE ms=8000\n")) << error;
    // The exchange limit goes back before the card is taken out.
    struct Cleanup {
        // Runs on an early return too, so a failed ASSERT does not leave the short limit in place
        // for later tests.
        ~Cleanup() { PcscSetExchangeLimit(kPcscExchangeLimit); }
    } cleanup;

    CK_RV rc = 0;
    auto hung = CReader::Create(rc, kRigReader1, 17, 0);
    auto other = CReader::Create(rc, kRigReader0, 16, 0);
    ASSERT_NE(hung, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(WaitFor([&] { return hung->CardPresent(); }, std::chrono::seconds(30)));

    PcscSetExchangeLimit(std::chrono::milliseconds(3000));
    const std::vector<std::uint8_t> select = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    const std::vector<std::uint8_t> hang = {0x80, 0xEE, 0x00, 0x00};
    std::vector<std::uint8_t> data;
    std::uint16_t sw = 0;
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    // The starting value is neither CKR_OK nor CKR_DEVICE_ERROR, so it cannot pass for a result
    // from the thread.
    std::atomic<CK_RV> hungRv{0xFFFF};
    std::thread stuck([&] {
        // The thread has its own buffer and status word, because the main thread uses data and sw
        // at the same time.
        std::vector<std::uint8_t> d;
        std::uint16_t s = 0;
        hungRv = Send(*hung, hang, d, s);
    });
    // Gives the hanging command time to reach its card, so that the other reader is measured while
    // the exchange is under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto before = Clock::now();
    EXPECT_EQ(Send(*other, select, data, sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    // About 2800 ms of the 3000 ms limit remain at this point, so a command that waited for the
    // hung exchange would exceed 1500 ms.
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(1500)) << "the other reader waited for the hung card";
    stuck.join();
    auto took = Clock::now() - start;
    EXPECT_EQ(hungRv.load(), CKR_DEVICE_ERROR);
    // The lower bound leaves 100 ms of tolerance under the 3000 ms limit. The upper one stays
    // below the 8000 ms hang, so waiting for the card's own answer would fail.
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::milliseconds(6000));
    // Reading the flag also clears it: the first call reports the timeout and the second finds
    // nothing.
    EXPECT_TRUE(hung->TakeExchangeTimedOut());
    EXPECT_FALSE(hung->TakeExchangeTimedOut());
    EXPECT_NE(Trace().find("did not answer within 3000 ms"), std::string::npos) << Trace();

    // While the card still holds the command, the reader refuses at once.
    before = Clock::now();
    // Any error will do here, since what counts is the time. About five seconds of the hang
    // remain, so a call that waited for the card would break the 2000 ms bound.
    EXPECT_NE(Send(*hung, select, data, sw), CKR_OK);
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(2000));

    // The card answers at last; it is reset and serves the next command.
    bool back = false;
    // Commands are refused until the card lets go, so the loop tries every 100 ms for up to a
    // minute. It needs both CKR_OK and 0x9000, because a completed exchange alone does not show
    // that the card carried out the command.
    for (auto end = Clock::now() + std::chrono::seconds(60); !back && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        back = Send(*hung, select, data, sw) == CKR_OK && sw == 0x9000;
    }
    EXPECT_TRUE(back) << Trace();
    EXPECT_NE(Trace().find("A command given up at its time limit ended; the card was reset"), std::string::npos);
}
