// Tolvex, the card server: the command line, the single-instance guard, the
// service and console runs, and the exit event that ends the server.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/Trace.h"
#include "platform/Service.h"
#include "server/core/Announce.h"
#include "server/core/CardSupervisor.h"
#include "platform/Version.h"
#include "server/core/ReaderDiscovery.h"

namespace {

constexpr const char* kTitle = "Velquist Smart Card Server";
constexpr const char* kInstanceName = "TOLVEX Mapping";
constexpr std::size_t kInstanceSize = 32;
constexpr const char* kExitEventName = "TolvexExitEvent";

const platform::ServiceDefinition kService{"Tolvex", kTitle, "%SystemRoot%\\system32\\Tolvex.exe service"};

platform::ExitEvent g_exitEvent;

void InstallServer()
{
    std::string error, done;
    platform::ServiceInstall(kService, error, done);
    if (!error.empty())
        platform::ShowErrorMessage(kTitle, error);
    if (!done.empty())
        Announce(done + "\n");
}

void StopServer()
{
    platform::SignalServerExit(kExitEventName, kInstanceName);
    platform::ServiceStop(kService);
}

void StartServer()
{
    std::string error, done;
    platform::ServiceStart(kService, error, done);
    if (!error.empty())
        Announce(error);
    if (!done.empty())
        Announce(done + "\n");
}

void RemoveServer()
{
    StopServer();
    std::string error, done;
    platform::ServiceRemove(kService, error, done);
    if (!error.empty())
        platform::ShowErrorMessage(kTitle, error);
    if (!done.empty())
        Announce(done + "\n");
}

void ConsoleCtrlHandler(std::uint32_t event)
{
    switch (event) {
    case platform::kControlC:
        g_exitEvent.Set();
        Announce("Got CTRL_C_EVENT event\n");
        break;
    case platform::kControlBreak:
        g_exitEvent.Set();
        Announce("Got CTRL_BREAK_EVENT event\n");
        break;
    case platform::kControlClose:
        g_exitEvent.Set();
        Announce("Got CTRL_CLOSE_EVENT event\n");
        break;
    case platform::kControlShutdown:
        g_exitEvent.Set();
        Announce("Got CTRL_SHUTDOWN_EVENT event\n");
        break;
    case platform::kControlLogoff:
        // The server keeps running when a user logs off.
        Announce("Got CTRL_LOGOFF_EVENT event\n");
        break;
    default:
        Announce(AnnounceFormat("Got unknown event (%d)\n", static_cast<int>(event)));
        break;
    }
}

void ServiceCtrlHandler(std::uint32_t control)
{
    using platform::ServiceControlCode;
    using platform::ServiceState;
    switch (static_cast<ServiceControlCode>(control)) {
    case ServiceControlCode::Stop:
        TraceLog("Someone called SERVICE_CONTROL_STOP\n");
        // Set, not pulsed: the event exists before the service reports that it
        // runs, and a stop that comes before the wait is kept.
        g_exitEvent.Set();
        platform::ReportServiceStatus(ServiceState::StopPending, 0, 1, 5000);
        break;
    case ServiceControlCode::Pause:
        TraceLog("Someone called SERVICE_CONTROL_PAUSE\n");
        platform::ReportServiceStatus(ServiceState::Running, 0, 0, 0);
        break;
    case ServiceControlCode::Continue:
        TraceLog("Someone called SERVICE_CONTROL_CONTINUE\n");
        platform::ReportServiceStatus(ServiceState::Running, 0, 0, 0);
        break;
    case ServiceControlCode::Interrogate:
        TraceLog("Someone called SERVICE_CONTROL_INTERROGATE\n");
        platform::ReportServiceStatus(ServiceState::Running, 0, 0, 0);
        break;
    default:
        TraceLog("Someone called with invalid service controll code (%d)\n", static_cast<int>(control));
        platform::ReportServiceStatus(ServiceState::Running, 0, 0, 0);
        break;
    }
}

// Runs the server until the exit event is set.
void RunServer(bool reportService)
{
    auto supervisor =
        std::make_unique<CCardSupervisor>(SupervisorSettings::Read(reportService), MakeSystemReaderDiscovery());
    if (reportService)
        platform::ReportServiceStatus(platform::ServiceState::Running, 0, 0, 0);
    std::thread worker([s = supervisor.get()] { s->Run(); });
    g_exitEvent.Wait();
    Announce("Time to die...\n");
    supervisor->SetStop();
    supervisor->Terminate();
    worker.join();
    supervisor.reset();
}

void ServiceMain()
{
    platform::SetConsoleControlHandler(ConsoleCtrlHandler);
    RunServer(true);
    g_exitEvent.Close();
    platform::ReportServiceStatus(platform::ServiceState::Stopped, 0, 0, 0);
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    // The whole argument text decides, compared as a whole.
    std::string args;
    for (int i = 1; i < argc; ++i)
        args += (i > 1 ? " " : "") + std::string(argv[i]);
    const std::string arg = Lower(args);

    bool service = arg == "service";
    bool console = arg == "-v";
    if (arg == "-install") {
        InstallServer();
        return 0;
    }
    if (arg == "-remove") {
        RemoveServer();
        return 0;
    }
    if (arg == "-start") {
        StartServer();
        return 0;
    }
    if (arg == "-stop") {
        StopServer();
        return 0;
    }
    if (arg == "-restart") {
        StopServer();
        std::this_thread::sleep_for(std::chrono::milliseconds(10000));
        StartServer();
        return 0;
    }

    if (console) {
        platform::OpenConsole(kTitle);
        SetAnnounceConsole(true);
    } else if (!service && !platform::Daemonize()) {
        return 1;
    }

    std::string version;
    if (platform::ReadProgramFileVersion(version))
        Announce("Version " + version + "\n");

    platform::SingleInstance instance;
    if (!instance.Acquire(kInstanceName, kInstanceSize)) {
        platform::ShowErrorMessage(kTitle, "The application is already running.");
        return 1;
    }
    // The exit event exists before anything can ask the server to stop.
    g_exitEvent.Create(kExitEventName);

    if (service)
        return platform::RunService(kService.name, ServiceMain, ServiceCtrlHandler);

    if (!platform::SetConsoleControlHandler(ConsoleCtrlHandler))
        Announce("Failed to set console controll handler\n");
    RunServer(false);
    g_exitEvent.Close();
    return 0;
}
