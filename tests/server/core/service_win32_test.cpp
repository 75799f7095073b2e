// Windows only: Tolvex as a service of the service control manager:
// "-install" registers it, "-start" runs it, it answers requests, "-stop"
// stops it, "-remove" deletes it.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <thread>

#include "pkcs11.h"
#include "platform/CardServerCall.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "server/core/IpcRequest.h"

using namespace std::chrono_literals;

namespace {

int RunTolvex(const std::vector<std::string>& args)
{
    platform::ChildProcess p;
    if (!p.Start(TOLVEX_PROGRAM, args))
        return -100;
    int code = -1;
    return p.Wait(60000, code) ? code : -101;
}

// The service's state, or 0 when it is not installed.
DWORD ServiceState()
{
    SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return 0;
    SC_HANDLE service = ::OpenServiceA(manager, "Tolvex", SERVICE_QUERY_STATUS);
    DWORD state = 0;
    SERVICE_STATUS status{};
    if (service && ::QueryServiceStatus(service, &status))
        state = status.dwCurrentState;
    if (service)
        ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
    return state;
}

bool WaitForState(DWORD wanted)
{
    for (int i = 0; i < 150; ++i) {
        if (ServiceState() == wanted)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

} // namespace

TEST(TolvexService, InstallStartAnswerStopRemove)
{
    platform::SetEnvironment("TOLVEX_MESSAGES", "stderr");
    // An installed service starts with the prefix and would hold the endpoint
    // for every later test: it goes at the end, whatever happens.
    struct Removal {
        ~Removal()
        {
            // Wine's manager may keep the entry for a while after the
            // removal; switched to demand start first, a lingering entry
            // cannot start with the next prefix and take the endpoint from
            // later tests.
            if (SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
                if (SC_HANDLE service = ::OpenServiceA(manager, "Tolvex", SERVICE_CHANGE_CONFIG)) {
                    ::ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
                    ::CloseServiceHandle(service);
                }
                ::CloseServiceHandle(manager);
            }
            RunTolvex({"-remove"});
        }
    } removal;
    RunTolvex({"-remove"}); // left over from an earlier run
    char system[MAX_PATH];
    ASSERT_GT(::GetSystemDirectoryA(system, MAX_PATH), 0u);
    // The service's image path is the program in the system directory.
    ASSERT_TRUE(::CopyFileA(TOLVEX_PROGRAM, (std::string(system) + "\\Tolvex.exe").c_str(), FALSE));

    // Wine's service manager may still be settling after the prefix started:
    // an installation made then can be lost, so it is repeated until it holds.
    for (int i = 0; i < 20 && ServiceState() == 0; ++i) {
        ASSERT_EQ(RunTolvex({"-install"}), 0);
        if (ServiceState() == 0)
            std::this_thread::sleep_for(500ms);
    }
    if (ServiceState() == 0)
        GTEST_SKIP() << "the service manager did not keep the installation";
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_EQ(RunTolvex({"-start"}), 0);
    if (ServiceState() == 0)
        GTEST_SKIP() << "the service manager lost the installation";
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));

    bool answered = false;
    for (int i = 0; i < 100 && !answered; ++i) {
        platform::CardServerConnection c;
        IpcRequest r;
        r.function = FN_GETSLOTLIST;
        r.result = 0x77;
        std::array<std::uint8_t, kIpcRecordSize> wire{};
        r.Encode(wire);
        if (c.Call(wire)) {
            r.Decode(wire);
            answered = r.result == CKR_OK;
        }
        if (!answered)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(answered);

    EXPECT_EQ(RunTolvex({"-stop"}), 0);
    EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
    EXPECT_EQ(RunTolvex({"-remove"}), 0);
    EXPECT_EQ(ServiceState(), 0u);
}
