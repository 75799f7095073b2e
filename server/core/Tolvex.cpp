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
#include "platform/CardServerCall.h"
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

// Exit codes: each way of not running has its own.
constexpr int kExitFailed = 1;          // already running, not permitted, not started
constexpr int kExitRunDirectory = 2;    // the run directory cannot be used
constexpr int kExitNoEndpoint = 3;      // the endpoint cannot be made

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

int StopServer()
{
    platform::StopRequest told = platform::SignalServerExit(kExitEventName, kInstanceName);
    platform::ServiceStop(kService);
    if (told == platform::StopRequest::NotPermitted) {
        platform::ShowErrorMessage(kTitle, "The card server runs, but this account may not stop it.");
        return kExitFailed;
    }
    return 0;
}

int StartServer()
{
    std::string error, done;
    platform::ServiceStart(kService, error, done);
    if (!error.empty())
        Announce(error);
    if (!done.empty())
        Announce(done + "\n");
    return error.empty() ? 0 : kExitFailed;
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

// Runs the server until the exit event is set.  A server that cannot make
// its endpoint serves nobody: it says so and ends (kExitNoEndpoint).
int RunServer(bool reportService)
{
    auto supervisor =
        std::make_unique<CCardSupervisor>(SupervisorSettings::Read(reportService), MakeSystemReaderDiscovery());
    if (!supervisor->Serving()) {
        std::string why = supervisor->EndpointProblem();
        platform::ShowErrorMessage(kTitle, "Unable to initiate the server IPC services" +
                                               (why.empty() ? std::string(".") : ": " + why));
        supervisor.reset();
        return kExitNoEndpoint;
    }
    if (reportService)
        platform::ReportServiceStatus(platform::ServiceState::Running, 0, 0, 0);
    std::thread worker([s = supervisor.get()] { s->Run(); });
    g_exitEvent.Wait();
    Announce("Time to die...\n");
    supervisor->SetStop();
    supervisor->Terminate();
    worker.join();
    supervisor.reset();
    return 0;
}

int g_serviceExit = 0;

void ServiceMain()
{
    platform::SetConsoleControlHandler(ConsoleCtrlHandler);
    g_serviceExit = RunServer(true);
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
    if (arg == "-start")
        return StartServer();
    if (arg == "-stop")
        return StopServer();
    if (arg == "-restart") {
        if (int rc = StopServer(); rc != 0)
            return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(10000));
        return StartServer();
    }

    // The endpoint, the instance guard and the event files live in the run
    // directory, and clients trust what is there: a directory that another
    // account owns or can write is not used.  Checked before the server
    // leaves the terminal, so that the caller sees why.
    platform::RunDirectoryStatus runDirectory = platform::PrepareRunDirectory();
    if (runDirectory != platform::RunDirectoryStatus::Usable) {
        platform::ShowErrorMessage(kTitle, platform::RunDirectoryProblem(runDirectory));
        return kExitRunDirectory;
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
        return kExitFailed;
    }
    // The exit event exists before anything can ask the server to stop.
    g_exitEvent.Create(kExitEventName);

    if (service) {
        int rc = platform::RunService(kService.name, ServiceMain, ServiceCtrlHandler);
        return rc != 0 ? rc : g_serviceExit;
    }

    if (!platform::SetConsoleControlHandler(ConsoleCtrlHandler))
        Announce("Failed to set console controll handler\n");
    int rc = RunServer(false);
    g_exitEvent.Close();
    return rc;
}
