// Running the card server as a service, its exit event and the console or
// signal controls that end it.
//
// Windows: a service of the service control manager; the exit event is a
// named auto-reset event that "-stop" sets from another process; console
// controls come from SetConsoleCtrlHandler.
// Linux: "service" runs in the foreground under the service manager, other
// process modes run as a daemon; "-install"/"-remove" write and remove a
// systemd unit file in the unit folder (TOLVEX_UNIT_DIR, else
// /etc/systemd/system); the exit event lives in the server process and is set
// by SIGINT, SIGQUIT, SIGHUP or SIGTERM, which is how "-stop" reaches it: the
// server's process id is read from the single-instance mapping.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// Console control events, numbered as Win32 numbers them.  Linux: SIGINT is
// Ctrl+C, SIGQUIT Break, SIGHUP Close, SIGTERM Shutdown; there is no logoff.
enum ConsoleControl : std::uint32_t {
    kControlC = 0,
    kControlBreak = 1,
    kControlClose = 2,
    kControlLogoff = 5,
    kControlShutdown = 6,
};

// Calls `handler` on a thread of its own for every console control event.
bool SetConsoleControlHandler(std::function<void(std::uint32_t event)> handler);

// A console for the program ("-v"): Windows allocates one and sets its title.
void OpenConsole(const std::string& title);

// Detaches from the terminal to run in the background (Linux); nothing on Windows.
bool Daemonize();

// An error message for the user: a message box on Windows (with the
// program's title), standard error and the system log on Linux.  With
// TOLVEX_MESSAGES=stderr set, Windows writes to standard error too instead of
// showing a box (for tests without a user).
void ShowErrorMessage(const std::string& title, const std::string& text);

// Whether a file that a service reads its settings from may be trusted: on
// Linux it must belong to root or to the service's own account and be
// writable by nobody else; Windows leaves that to the file's access list.
bool ServiceMayTrustFile(const std::string& path);

// The server's exit event, auto-reset, not signalled at start.
class ExitEvent {
public:
    ExitEvent() = default;
    ~ExitEvent() { Close(); }
    ExitEvent(const ExitEvent&) = delete;
    ExitEvent& operator=(const ExitEvent&) = delete;

    bool Create(const std::string& name);
    void Set();
    void Wait();
    void Close();

private:
    void* m_handle = nullptr;
};

// The single-instance guard: a named object only one live process can hold.
// The holder's process id is kept in it.
class SingleInstance {
public:
    SingleInstance() = default;
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    // False when another process holds it or it cannot be made.
    bool Acquire(const std::string& name, std::size_t size);

private:
    void* m_impl = nullptr;
};

// "-stop": asks the running server to end through its exit event.
enum class StopRequest {
    Told,        // a running server was told to end
    NotRunning,  // no running server was found
    NotPermitted // a server runs, but this account may not stop it
};
StopRequest SignalServerExit(const std::string& exitEventName, const std::string& instanceName);

// The service of the service manager.
struct ServiceDefinition {
    std::string name;        // "Tolvex"
    std::string displayName; // "Velquist Smart Card Server"
    std::string imagePath;   // Windows: the image path with its argument
};

enum class ServiceState : std::uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
enum class ServiceControlCode : std::uint32_t { Stop = 1, Pause = 2, Continue = 3, Interrogate = 4 };

// Runs `serviceMain` as the service's main routine under the service manager
// (Windows: StartServiceCtrlDispatcher; the routine runs on the service
// thread once `onControl` is registered).  Linux: runs it at once.  Returns
// 0 when the service ran and stopped, else the system's error code.
int RunService(const std::string& name, std::function<void()> serviceMain,
               std::function<void(std::uint32_t control)> onControl);
// Reports the service's state (accepted controls: stop, except while start is pending).
bool ReportServiceStatus(ServiceState state, std::uint32_t exitCode, std::uint32_t checkpoint,
                         std::uint32_t waitHint);

// The service-manager actions.  Each says what failed in `error` ("" when
// nothing did) and `done` what it did (Linux).
void ServiceInstall(const ServiceDefinition& service, std::string& error, std::string& done);
void ServiceRemove(const ServiceDefinition& service, std::string& error, std::string& done);
// Starts the service (Windows: through the manager, waiting up to 10 s for it
// to run; Linux: starts this program as a daemon).
void ServiceStart(const ServiceDefinition& service, std::string& error, std::string& done);
// Windows: sends the stop control and waits up to 10 s for the service to stop.
void ServiceStop(const ServiceDefinition& service);

} // namespace platform
