// What stands in a token file's place: a file that is there but cannot be
// read, a FIFO, a device or a folder is no token (never an empty one that
// takes any PIN and whose PIN change replaces the key file), and the library
// starts at once instead of waiting on it.  A file that does not exist is a
// new token, made for its owner alone.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ByteBuffer.h"
#include "common/Trace.h"
#include "pkcs11.h"
#include "pkcs11/TokenP12.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/Unprivileged.h"
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string Fixture(const std::string& kind)
{
    return suite::test::FixturePath(kind == "p12" ? "p12/legacy.p12" : "pse/golden_1234.pse");
}

// What a careless application does with the slot: log in with any PIN and
// change the PIN.  0 when the slot refuses both (or is not there at all).
enum Fault { kNone = 0, kNoStart = 3, kLoggedIn = 4, kPinChanged = 5, kNoTrace = 6 };

int TryTheSlot(const std::string& config, const std::string& trace)
{
    platform::SetEnvironment("VELQUISTONDRELCONFIG", config.c_str());
    if (C_Initialize(nullptr) != CKR_OK)
        return kNoStart;
    int fault = kNone;
    CK_SESSION_HANDLE session = 0;
    if (C_OpenSession(5, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) == CKR_OK) {
        CK_UTF8CHAR any[] = "anything", fresh[] = "chosen";
        if (C_Login(session, CKU_USER, any, 8) == CKR_OK)
            fault = kLoggedIn;
        if (C_SetPIN(session, any, 8, fresh, 6) == CKR_OK)
            fault = kPinChanged;
        C_CloseSession(session);
    }
    C_Finalize(nullptr);
    if (fault == kNone && !trace.empty()) {
        const Bytes log = ReadFile(trace);
        const std::string text(log.begin(), log.end());
        if (text.find("is not a regular file") == std::string::npos && text.find("Failed to read") == std::string::npos)
            fault = kNoTrace;
    }
    return fault;
}

// Child: the slot of the configuration, as an account without privileges
// when asked.
suite::test::ChildRegistrar slotChild("token-file-slot", [](const std::vector<std::string>& args) {
#ifndef _WIN32
    if (args.at(1) == "unprivileged" && !suite::test::DropPrivileges())
        return suite::test::kCannotDropPrivileges;
#endif
    return TryTheSlot(args.at(0), args.at(2));
});

// Runs the child; -1 when it has not ended after 20 s (it waited on the file).
int RunSlotChild(const std::string& config, const char* account, const std::string& trace)
{
    platform::ChildProcess child;
    EXPECT_TRUE(child.Start(suite::test::SelfPath(), {"--child=token-file-slot", config, account, trace}));
    int code = -1;
    if (!child.Wait(20000, code)) {
        child.Kill();
        child.Wait(10000, code);
        return -1;
    }
    return code;
}

// A configuration with the file as [Slot5] and a trace file, in the folder.
std::string Configure(const std::string& folder, const std::string& file, const std::string& trace)
{
    const std::string config = folder + "/velquist.ini";
    std::ofstream(config, std::ios::binary | std::ios::trunc)
        << "[PKCS11]\r\nTrace=" << trace << "\r\n\r\n[Slot5]\r\nSetting=" << file << "\r\nDescription=T\r\n";
    return config;
}

} // namespace

TEST(TokenFiles, AFileThatIsThereButCannotBeReadIsNoToken)
{
    for (const std::string kind : {"p12", "pse"}) {
        SCOPED_TRACE(kind);
        // Outside the build tree: the folder, the configuration and the trace
        // belong to the account that uses the token, as they would.
        const fs::path folder =
            fs::temp_directory_path() / ("token-unreadable-" + std::to_string(platform::CurrentProcessId()) + kind);
        fs::remove_all(folder);
        fs::create_directories(folder);
        const std::string file = (folder / ("key." + kind)).string();
        fs::copy_file(Fixture(kind), file);
        const Bytes before = ReadFile(file);
        const std::string trace = (folder / "trace.log").string();
        const std::string config = Configure(folder.string(), file, trace);
#ifdef _WIN32
        // Another program holds the file open without sharing.
        HANDLE held = ::CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        const int code = TryTheSlot(config, trace);
        ::CloseHandle(held);
#else
        // Its owner may write it, not read it.
        for (const fs::path& p : {folder, fs::path(file), fs::path(config)})
            ASSERT_TRUE(suite::test::GiveToUnprivileged(p.string()));
        ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
        const int code = RunSlotChild(config, "unprivileged", trace);
        if (code == suite::test::kCannotDropPrivileges) {
            fs::remove_all(folder);
            GTEST_SKIP() << "this system does not let the test give root up";
        }
        ::chmod(file.c_str(), 0600);
#endif
        EXPECT_EQ(code, kNone) << "4: any PIN logged in, 5: the PIN change went through, 6: no trace line";
        EXPECT_EQ(ReadFile(file), before) << "the key file is as it was";
        fs::remove_all(folder);
    }
}

TEST(TokenFiles, WhatIsNoFileInTheSlotsPlaceIsRefusedAtOnce)
{
    const std::string folder = suite::test::ScratchDir("token-no-file");
    struct Case {
        std::string name;
        std::string kind;
    };
    std::vector<Case> cases;
    for (const std::string kind : {"p12", "pse"}) {
        const std::string dir = folder + "/dir." + kind;
        fs::create_directories(dir);
        cases.push_back({dir, kind});
#ifndef _WIN32
        const std::string fifo = folder + "/fifo." + kind;
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        cases.push_back({fifo, kind});
        const std::string zero = folder + "/zero." + kind;
        fs::create_symlink("/dev/zero", zero);
        cases.push_back({zero, kind});
#endif
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string trace = folder + "/trace.log";
        fs::remove(trace);
        const std::string config = Configure(folder, c.name, trace);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RunSlotChild(config, "", trace), kNone) << "-1: C_Initialize or a login waited on the file";
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    }
}

TEST(TokenFiles, AMissingFileIsANewTokenMadeForItsOwner)
{
    const std::string folder = suite::test::ScratchDir("token-new");
    for (const std::string kind : {"p12", "pse"}) {
        SCOPED_TRACE(kind);
        const std::string file = folder + "/new." + kind;
        const std::string config = Configure(folder, file, "");
        platform::SetEnvironment("VELQUISTONDRELCONFIG", config.c_str());
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(C_OpenSession(5, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        CK_UTF8CHAR any[] = "anything", fresh[] = "chosen";
        EXPECT_EQ(C_Login(session, CKU_USER, any, 8), CKR_OK) << "a new token takes its first PIN";
        EXPECT_EQ(C_SetPIN(session, any, 8, fresh, 6), CKR_OK);
        C_CloseSession(session);
        C_Finalize(nullptr);
        ASSERT_TRUE(fs::exists(file));
#ifndef _WIN32
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "a new key file is its owner's alone";
#endif
    }
}
