// Linux only: "-install" and "-remove" write and remove the systemd unit file
// in the unit folder; "-start" starts the server as a daemon and "-stop" ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkcs11.h"
#include "platform/CardServerCall.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "platform/Service.h"
#include "server/core/IpcRequest.h"
#include "tests/server/core/ServerTestSupport.h"

using namespace std::chrono_literals;

namespace {

// The negative codes tell a program that did not start (-100) from one that did not end within 30
// seconds (-101). The "-start" call must therefore return while the daemon runs on.
int RunTolvex(const std::vector<std::string>& args)
{
    platform::ChildProcess p;
    if (!p.Start(TOLVEX_PROGRAM, args))
        return -100;
    int code = -1;
    return p.Wait(30000, code) ? code : -101;
}

// Each call opens a new connection and sends one slot list request. The result goes out as 0x77,
// so a record that comes back unchanged does not count as an answer. A failed call means no
// answer.
bool Answers()
{
    platform::CardServerConnection c;
    std::array<std::uint8_t, kIpcRecordSize> wire{};
    IpcRequest r;
    r.function = FN_GETSLOTLIST;
    r.result = 0x77;
    r.Encode(wire);
    if (!c.Call(wire))
        return false;
    r.Decode(wire);
    return r.result == CKR_OK;
}

// Asks every 50 ms until the server's state matches or the limit has passed. With false it waits
// for the server to fall silent. The steady clock keeps the limit right when the system time is
// changed.
bool Eventually(bool wanted, std::chrono::milliseconds limit)
{
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (Answers() == wanted)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

} // namespace

TEST(TolvexLinux, InstallWritesAUnitFileAndRemoveDeletesIt)
{
    const std::string dir = tolvex_test::UseScratchRunDirectory("unit");
    platform::SetEnvironment("TOLVEX_UNIT_DIR", dir.c_str());
    EXPECT_EQ(RunTolvex({"-install"}), 0);
    std::ifstream unit(dir + "/tolvex.service");
    ASSERT_TRUE(unit.good());
    std::stringstream text;
    text << unit.rdbuf();
    // The line break is part of the text looked for, so nothing may follow the "service" argument
    // on that line.
    EXPECT_NE(text.str().find("ExecStart=" + std::string(TOLVEX_PROGRAM) + " service\n"), std::string::npos);
    EXPECT_NE(text.str().find("Description=Velquist Smart Card Server"), std::string::npos);
    EXPECT_EQ(RunTolvex({"-remove"}), 0);
    EXPECT_FALSE(std::filesystem::exists(dir + "/tolvex.service"));
    // Removing twice is no error: the exit code stays 0 when the unit file is already gone.
    EXPECT_EQ(RunTolvex({"-remove"}), 0); // nothing to remove
}

TEST(TolvexLinux, StartRunsADaemonThatStopEnds)
{
    tolvex_test::UseScratchRunDirectory("daemon");
    platform::SetEnvironment("VELQUISTONDRELCONFIG", nullptr);
    ASSERT_EQ(RunTolvex({"-start"}), 0);
    ASSERT_TRUE(Eventually(true, 10s)) << "the daemon does not answer";
    EXPECT_EQ(RunTolvex({"-stop"}), 0);
    // The check allows up to 10 seconds after "-stop" returns for the daemon to stop answering.
    EXPECT_TRUE(Eventually(false, 10s)) << "the daemon is still running";
}

TEST(TolvexLinux, AServiceTrustsOnlySettingsNobodyElseCanWrite)
{
    const std::string dir = suite::test::ScratchDir("trust");
    const std::string file = dir + "/velquist.ini";
    // The unnamed stream closes at the end of this statement, so the file is complete before its
    // permissions are changed.
    std::ofstream(file) << "[Smart Card Server]\n";
    struct Case {
        std::filesystem::perms perms;
        bool trusted;
    };
    using std::filesystem::perms;
    // In octal the modes are 644, 602 and 420. Reading by others is accepted, but a write bit for
    // either the group or others is enough to refuse the file.
    for (const Case& c : {Case{perms::owner_read | perms::owner_write | perms::group_read | perms::others_read, true},
                          Case{perms::owner_read | perms::owner_write | perms::others_write, false},
                          Case{perms::owner_read | perms::group_write, false}}) {
        // This replaces the whole mode, so no bit carries over from the case before.
        std::filesystem::permissions(file, c.perms);
        EXPECT_EQ(platform::ServiceMayTrustFile(file), c.trusted) << static_cast<int>(c.perms);
    }
    // A file that does not exist is refused too, not treated as harmless.
    EXPECT_FALSE(platform::ServiceMayTrustFile(dir + "/missing.ini"));
}
