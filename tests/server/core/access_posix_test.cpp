// The card server among other local accounts (Linux): the run directory it
// accepts, the credentials its clients check before they send anything, the
// event files they trust, the share of the endpoint one account may take,
// who may stop the server and the trace file it makes.  The other account is
// real: made for the run and removed at its end.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkcs11.h"
#include "platform/CardServerCall.h"
#include "platform/Environment.h"
#include "platform/NamedObjects.h"
#include "server/core/IpcRequest.h"
#include "tests/server/core/OtherAccount.h"
#include "tests/server/core/ServerTestSupport.h"

using namespace std::chrono_literals;
using tolvex_test::Child;
using tolvex_test::OtherAccount;

namespace {

std::string RunDir(const std::string& hint, mode_t mode = 0755)
{
    std::string dir = tolvex_test::UseScratchRunDirectory(hint);
    ::chmod(dir.c_str(), mode);
    return dir;
}

bool GetSlotList(platform::CardServerConnection& c)
{
    std::array<std::uint8_t, kIpcRecordSize> wire{};
    IpcRequest r;
    r.function = FN_GETSLOTLIST;
    r.result = 0x77;
    r.Encode(wire);
    return c.Call(wire) && r.Decode(wire) && r.result == CKR_OK;
}

bool ServerAnswers(std::chrono::milliseconds limit)
{
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        platform::CardServerConnection c;
        if (GetSlotList(c))
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// `tolvex -v` in the scratch run directory, ended at the end of the test.
class Server {
public:
    bool Start()
    {
        return m_child.StartProgram({TOLVEX_PROGRAM, "-v"}) && ServerAnswers(10s);
    }
    int Stop()
    {
        m_child.Stop();
        return m_child.Wait(20s);
    }
    Child& Process() { return m_child; }

private:
    Child m_child;
};

class AccessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        OtherAccount();
        // No configuration of the machine steers these servers.
        m_config = suite::test::ScratchDir("access-config") + "/velquist.ini";
        std::ofstream(m_config) << "[Smart Card Server]\nPoll=100\nIgnorePorts=511\n[PCSC]\nDetect=0\n";
        platform::SetEnvironment("VELQUISTONDRELCONFIG", m_config.c_str());
    }
    std::string m_config;
};

} // namespace

// The server uses a run directory only when it belongs to its own account
// (or root) and nobody else can write it; every other directory gets its own
// message and exit code, and nothing is made in it.
TEST_F(AccessTest, TheServerRefusesARunDirectoryThatAnotherAccountControls)
{
    const auto& other = OtherAccount();
    struct Case {
        const char* name;
        mode_t mode;
        bool foreignOwner;
        const char* message;
    } cases[] = {
        {"another account's", 0755, true, "belongs to another account"},
        {"writable by all", 0777, false, "can be written by other accounts"},
        {"sticky and writable by all", 01777, false, "can be written by other accounts"},
        {"writable by the group", 0775, false, "can be written by other accounts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = RunDir("refused");
        if (c.foreignOwner)
            ASSERT_EQ(::chown(dir.c_str(), other.uid, other.gid), 0);
        ::chmod(dir.c_str(), c.mode);
        Child tolvex;
        ASSERT_TRUE(tolvex.StartProgram({TOLVEX_PROGRAM, "-v"}));
        int code = tolvex.Wait(20s);
        EXPECT_EQ(code, 2) << tolvex.Output();
        EXPECT_NE(tolvex.Output().find(c.message), std::string::npos) << tolvex.Output();
        EXPECT_EQ(tolvex.Output().find("already running"), std::string::npos) << tolvex.Output();
        EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the server made files in " << dir;
    }
}

// A directory where the socket belongs leaves no server running without an
// endpoint: it says why and ends with its own exit code.
TEST_F(AccessTest, ADirectoryInThePlaceOfTheSocketEndsTheServerWithItsOwnMessage)
{
    std::string dir = RunDir("socket-dir");
    std::filesystem::create_directory(dir + "/TOLVEX");
    Child tolvex;
    ASSERT_TRUE(tolvex.StartProgram({TOLVEX_PROGRAM, "-v"}));
    int code = tolvex.Wait(20s);
    EXPECT_EQ(code, 3) << tolvex.Output();
    EXPECT_NE(tolvex.Output().find("Unable to initiate the server IPC services"), std::string::npos)
        << tolvex.Output();
    EXPECT_NE(tolvex.Output().find("not a socket"), std::string::npos) << tolvex.Output();
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/TOLVEX"));
}

// Another account listening on the endpoint's name is not the card server:
// the client checks the peer's credentials before it sends anything, so not
// even the handshake reaches it.
TEST_F(AccessTest, AClientSendsNothingToAnEndpointOfAnotherAccount)
{
    const auto& other = OtherAccount();
    std::string dir = RunDir("relay");
    std::string path = dir + "/TOLVEX";
    Child relay;
    ASSERT_TRUE(relay.Start([&] {
        // Bound as root in root's directory, listening as the other account:
        // the credentials a client sees are the listener's.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::chmod(path.c_str(), 0666) != 0)
            return 10;
        if (!tolvex_test::Become(other) || ::listen(fd, 4) != 0)
            return 11;
        int client = ::accept(fd, nullptr, nullptr);
        if (client < 0)
            return 12;
        timeval tv{3, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char byte;
        return ::recv(client, &byte, 1, 0) > 0 ? 1 : 0; // 1: something was sent
    }));
    platform::CardServerConnection connection;
    bool connected = false;
    // Until the other account's endpoint is there (up to 30 s on a loaded machine).
    for (int i = 0; i < 1500; ++i) {
        connected = connection.Connect();
        if (connected || connection.LastFailure() != platform::CardServerConnection::Failure::NoServer)
            break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(connected);
    EXPECT_EQ(connection.LastFailure(), platform::CardServerConnection::Failure::UntrustedServer);
    EXPECT_EQ(relay.Wait(10s), 0) << "the client sent bytes to another account's endpoint";
}

// Clients map only event and mapping files of the run directory's owner, in
// a directory that nobody else can write.
TEST_F(AccessTest, ClientsOpenOnlyEventFilesOfTheDirectorysOwner)
{
    const auto& other = OtherAccount();
    struct Case {
        const char* name;
        mode_t dirMode;
        bool foreignFile;
        bool opens;
    } cases[] = {
        {"the owner's file", 0755, false, true},
        {"another account's file", 0755, true, false},
        {"a directory the group can write", 0775, false, false},
        {"a directory all can write", 0777, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = RunDir("events");
        platform::NamedEvent server;
        platform::NamedMapping area;
        ASSERT_EQ(server.Create("SmartCardInsertedEvent"), platform::CreateResult::Created);
        ASSERT_EQ(area.Create("QarnCallBackArea", 4), platform::CreateResult::Created);
        if (c.foreignFile) {
            ASSERT_EQ(::chown((dir + "/SmartCardInsertedEvent").c_str(), other.uid, other.gid), 0);
            ASSERT_EQ(::chown((dir + "/QarnCallBackArea").c_str(), other.uid, other.gid), 0);
        }
        ::chmod(dir.c_str(), c.dirMode);
        platform::NamedEvent client;
        platform::NamedMapping view;
        EXPECT_EQ(client.Open("SmartCardInsertedEvent") == platform::OpenResult::Ok, c.opens);
        EXPECT_EQ(view.Open("QarnCallBackArea", 4) == platform::OpenResult::Ok, c.opens);
    }
}

// One account's idle connections do not lock the others out: it gets its
// share of the endpoint, and another account's client is served.
TEST_F(AccessTest, ThreeHundredIdleConnectionsOfOneAccountLeaveOthersServed)
{
    const auto& other = OtherAccount();
    RunDir("idle");
    platform::CardServerEndpoint endpoint;
    ASSERT_TRUE(endpoint.Start([](const platform::CardServerCaller&, std::span<std::uint8_t> record) { record[8] = 0; },
                               nullptr));
    Child hog;
    ASSERT_TRUE(hog.Start(
        [] {
            // 300 connections through the handshake, held open; the exit code
            // is how many the server took (at most 255 shows).
            std::vector<std::unique_ptr<platform::CardServerConnection>> held;
            int accepted = 0;
            for (int i = 0; i < 300; ++i) {
                auto c = std::make_unique<platform::CardServerConnection>();
                if (c->Connect())
                    ++accepted;
                held.push_back(std::move(c));
            }
            std::printf("accepted %d\n", accepted);
            std::fflush(stdout);
            std::this_thread::sleep_for(5s);
            return accepted > 255 ? 255 : accepted;
        },
        &other));
    // While the hog holds its connections, this account is still served.
    std::this_thread::sleep_for(2s);
    platform::CardServerConnection mine;
    EXPECT_TRUE(GetSlotList(mine));
    int accepted = hog.Wait(30s);
    EXPECT_GT(accepted, 0) << hog.Output();
    EXPECT_LE(accepted, static_cast<int>(platform::kCardServerConnectionsPerAccount)) << hog.Output();
    endpoint.Stop();
}

// "-stop" from an account that may not stop the server says so and fails;
// the server keeps running.
TEST_F(AccessTest, StopByAnAccountThatMayNotStopTheServerFails)
{
    const auto& other = OtherAccount();
    RunDir("stop");
    Server server;
    ASSERT_TRUE(server.Start()) << server.Process().Output();
    Child stop;
    ASSERT_TRUE(stop.StartProgram({TOLVEX_PROGRAM, "-stop"}, &other));
    int code = stop.Wait(20s);
    EXPECT_NE(code, 0) << stop.Output();
    EXPECT_NE(stop.Output().find("may not stop"), std::string::npos) << stop.Output();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(ServerAnswers(10s)) << "the server ended";
    server.Stop();
}

// The trace file the server empties at its start is made owner-only; a file
// of another account in its place is neither emptied nor written.
TEST_F(AccessTest, TheTraceFileIsTheServersOwn)
{
    const auto& other = OtherAccount();
    const std::string folder = suite::test::ScratchDir("trace");
    ::chmod(folder.c_str(), 01777);
    struct Case {
        const char* name;
        bool foreign;
    } cases[] = {{"a new file", false}, {"another account's file", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunDir("trace-run");
        const std::string trace = folder + "/tolvex-" + std::to_string(c.foreign) + ".trc";
        if (c.foreign) {
            std::ofstream(trace) << "kept\n";
            ASSERT_EQ(::chown(trace.c_str(), other.uid, other.gid), 0);
            ::chmod(trace.c_str(), 0666);
        }
        std::ofstream(m_config) << "[Smart Card Server]\nPoll=100\nIgnorePorts=511\nClearTrace=1\nTrace=" << trace
                                << "\n[PCSC]\nDetect=0\n";
        mode_t old = ::umask(022);
        Server server;
        bool started = server.Start();
        ::umask(old);
        ASSERT_TRUE(started) << server.Process().Output();
        server.Stop();
        struct stat st{};
        ASSERT_EQ(::stat(trace.c_str(), &st), 0);
        std::ifstream in(trace);
        std::stringstream text;
        text << in.rdbuf();
        if (c.foreign) {
            EXPECT_EQ(text.str(), "kept\n");
            EXPECT_EQ(st.st_uid, other.uid);
        } else {
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_NE(text.str().find("Card supervisor successfully started"), std::string::npos);
        }
    }
}
