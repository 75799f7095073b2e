// Windows service control: the service control manager, the named exit
// event, console controls and message boxes.
#include "platform/Service.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/NamedObjects.h"

namespace platform {

namespace {

// Windows calls the console routine without a context pointer, so the handler has to be kept in a
// global.
std::function<void(std::uint32_t)> g_consoleHandler;

BOOL WINAPI ConsoleRoutine(DWORD event)
{
    if (g_consoleHandler)
        g_consoleHandler(event);
    // TRUE marks the event as handled, with or without a handler set, and keeps the default
    // routine from ending the process on Ctrl+C.
    return TRUE;
}

// The service's routines: the dispatcher calls them without a context.
std::string g_serviceName;
std::function<void()> g_serviceMain;
std::function<void(std::uint32_t)> g_serviceControl;
// Set by ServiceEntry. While it is null, ReportServiceStatus returns false.
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
std::mutex g_statusLock;

void WINAPI ServiceHandler(DWORD control)
{
    if (g_serviceControl)
        g_serviceControl(control);
}

void WINAPI ServiceEntry(DWORD, LPSTR*)
{
    // Registration comes before the service's main function, because that function needs the
    // handle to report its status.
    g_statusHandle = ::RegisterServiceCtrlHandlerA(g_serviceName.c_str(), ServiceHandler);
    if (!g_statusHandle)
        return;
    if (g_serviceMain)
        g_serviceMain();
}

// Closes whatever was opened when the scope ends, the service before its manager, also when
// OpenTheService succeeds only halfway.
struct ServiceHandles {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    ~ServiceHandles()
    {
        if (service)
            ::CloseServiceHandle(service);
        if (manager)
            ::CloseServiceHandle(manager);
    }
};

bool OpenTheService(const ServiceDefinition& def, ServiceHandles& h)
{
    h.manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!h.manager)
        return false;
    h.service = ::OpenServiceA(h.manager, def.name.c_str(), SERVICE_ALL_ACCESS);
    // The definition's display name is tried as a second service name when the first cannot be
    // opened.
    if (!h.service)
        h.service = ::OpenServiceA(h.manager, def.displayName.c_str(), SERVICE_ALL_ACCESS);
    return h.service != nullptr;
}

// The format must take exactly one unsigned value. Text beyond 127 characters is cut off.
std::string Win32Error(const char* format, DWORD error)
{
    char text[128];
    std::snprintf(text, sizeof(text), format, static_cast<unsigned>(error));
    return text;
}

} // namespace

bool SetConsoleControlHandler(std::function<void(std::uint32_t)> handler)
{
    // The handler is stored before the routine is registered, so that the first event already
    // finds it.
    g_consoleHandler = std::move(handler);
    return ::SetConsoleCtrlHandler(ConsoleRoutine, TRUE) != 0;
}

void OpenConsole(const std::string& title)
{
    ::AllocConsole();
    ::SetConsoleTitleA(title.c_str());
}

bool Daemonize()
{
    return true;
}

void ShowErrorMessage(const std::string& title, const std::string& text)
{
    // With this variable set to "stderr" the text is printed, and no message box waits for
    // somebody to close it.
    const char* mode = std::getenv("TOLVEX_MESSAGES");
    if (mode && std::strcmp(mode, "stderr") == 0) {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
        return;
    }
    ::MessageBoxA(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
}

bool ServiceMayTrustFile(const std::string&)
{
    return true;
}

// ---------------------------------------------------------------- exit event

bool ExitEvent::Create(const std::string& name)
{
    if (m_handle)
        return true;
    // Only the server's account and the administrators may set it; the
    // default descriptor of the creating account gives exactly that.
    m_handle = ::CreateEventA(nullptr, FALSE, FALSE, name.c_str());
    // CreateEventA also succeeds when an event of this name exists already, so true does not mean
    // that the event is new.
    return m_handle != nullptr;
}

void ExitEvent::Set()
{
    if (m_handle)
        ::SetEvent(m_handle);
}

// The event resets itself, so one Set releases one Wait. A Set that comes first is kept until the
// next Wait. Without an event, Wait returns at once.
void ExitEvent::Wait()
{
    if (m_handle)
        ::WaitForSingleObject(m_handle, INFINITE);
}

void ExitEvent::Close()
{
    if (m_handle) {
        ::CloseHandle(m_handle);
        m_handle = nullptr;
    }
}

StopRequest SignalServerExit(const std::string& exitEventName, const std::string&)
{
    // Only the right to set the event is requested. A refusal for lack of rights shows that the
    // event exists and is reported apart; every other failure counts as not running. Told means
    // that the event was signalled, not that the server has ended.
    HANDLE event = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, exitEventName.c_str());
    if (!event)
        return ::GetLastError() == ERROR_ACCESS_DENIED ? StopRequest::NotPermitted : StopRequest::NotRunning;
    ::SetEvent(event);
    ::CloseHandle(event);
    return StopRequest::Told;
}

// ---------------------------------------------------------------- single instance

SingleInstance::~SingleInstance()
{
    delete static_cast<NamedMapping*>(m_impl);
}

bool SingleInstance::Acquire(const std::string& name, std::size_t size)
{
    auto* mapping = new NamedMapping;
    // Only a newly created mapping counts, so a name that is already taken makes Acquire fail. The
    // mapping held so far is given up after the new one exists, and a failure leaves it in place.
    if (mapping->Create(name, size, true) != CreateResult::Created) {
        delete mapping;
        return false;
    }
    delete static_cast<NamedMapping*>(m_impl);
    m_impl = mapping;
    return true;
}

// ---------------------------------------------------------------- service manager

int RunService(const std::string& name, std::function<void()> serviceMain,
               std::function<void(std::uint32_t)> onControl)
{
    // The three globals must be filled before the dispatcher starts, since ServiceEntry reads them
    // on a thread of its own.
    g_serviceName = name;
    g_serviceMain = std::move(serviceMain);
    g_serviceControl = std::move(onControl);
    SERVICE_TABLE_ENTRYA table[] = {{g_serviceName.data(), ServiceEntry}, {nullptr, nullptr}};
    // This call blocks until the service has stopped. It fails at once when the process was not
    // started by the service control manager, and the error code becomes the return value.
    if (!::StartServiceCtrlDispatcherA(table))
        return static_cast<int>(::GetLastError());
    return 0;
}

bool ReportServiceStatus(ServiceState state, std::uint32_t exitCode, std::uint32_t checkpoint,
                         std::uint32_t waitHint)
{
    // Reports may come from the service's main thread and from its control handler; the lock sends
    // them one after the other.
    std::lock_guard<std::mutex> g(g_statusLock);
    if (!g_statusHandle)
        return false;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    // The number is passed on unchanged, so the values of ServiceState must equal the Win32
    // SERVICE_ state constants.
    status.dwCurrentState = static_cast<DWORD>(state);
    // A service that is still starting announces no controls, so the manager sends it no stop
    // request until a later state is reported.
    status.dwControlsAccepted = state == ServiceState::StartPending ? 0 : SERVICE_ACCEPT_STOP;
    status.dwWin32ExitCode = exitCode;
    status.dwServiceSpecificExitCode = 0;
    status.dwCheckPoint = checkpoint;
    status.dwWaitHint = waitHint;
    return ::SetServiceStatus(g_statusHandle, &status) != 0;
}

// Registers the service to start with the system, in a process of its own and, as no account is
// given, under LocalSystem. On success error is left as it was.
void ServiceInstall(const ServiceDefinition& def, std::string& error, std::string&)
{
    SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        error = Win32Error("Failed to create service (0x%02x).", ::GetLastError());
        return;
    }
    SC_HANDLE service = ::CreateServiceA(manager, def.name.c_str(), def.displayName.c_str(), SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                         def.imagePath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    // The error code is fetched before the manager handle is closed, as a later call could replace
    // it.
    if (!service)
        error = Win32Error("Failed to create service (0x%02x).", ::GetLastError());
    else
        ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
}

void ServiceRemove(const ServiceDefinition& def, std::string& error, std::string&)
{
    ServiceHandles h;
    if (!OpenTheService(def, h))
        return;
    // DeleteService only marks the service; it disappears once all open handles to it are closed
    // and it has stopped. A service that cannot be opened returns earlier, with error untouched.
    if (!::DeleteService(h.service))
        error = Win32Error("Failed to remove service (0x%02x).", ::GetLastError());
}

void ServiceStart(const ServiceDefinition& def, std::string&, std::string&)
{
    ServiceHandles h;
    if (!OpenTheService(def, h))
        return;
    SERVICE_STATUS status{};
    if (::QueryServiceStatus(h.service, &status) && status.dwCurrentState == SERVICE_RUNNING)
        return;
    if (!::StartServiceA(h.service, 0, nullptr))
        return;
    // Polls once a second, for about ten seconds at most. The caller is not told whether the
    // service reached the running state.
    for (int i = 0; i < 10; ++i) {
        if (::QueryServiceStatus(h.service, &status) && status.dwCurrentState == SERVICE_RUNNING)
            return;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void ServiceStop(const ServiceDefinition& def)
{
    ServiceHandles h;
    if (!OpenTheService(def, h))
        return;
    SERVICE_STATUS status{};
    ::ControlService(h.service, SERVICE_CONTROL_STOP, &status);
    // The result of the stop request is not needed: for a service that is already stopped the
    // request fails, and the first query here ends the loop.
    for (int i = 0; i < 10; ++i) {
        if (::QueryServiceStatus(h.service, &status) && status.dwCurrentState == SERVICE_STOPPED)
            return;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

} // namespace platform
