// Linux service control: foreground and daemon runs, a systemd unit file, the
// exit event inside the server process, and signals for the controls.
#include "platform/Service.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "platform/Files.h"
#include "platform/NamedObjects.h"
#include "platform/Process.h"

extern char** environ;

namespace platform {

namespace {

std::string UnitDirectory()
{
    const char* dir = std::getenv("TOLVEX_UNIT_DIR");
    return dir && *dir ? dir : "/etc/systemd/system";
}

std::string UnitPath(const ServiceDefinition& service)
{
    std::string name = service.name;
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return JoinPath(UnitDirectory(), name + ".service");
}

} // namespace

bool SetConsoleControlHandler(std::function<void(std::uint32_t)> handler)
{
    // The signals are taken by one thread with sigwait, so the handler may do
    // anything; every thread started later inherits the blocked mask.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM})
        sigaddset(&set, s);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return false;
    std::thread([set, handler = std::move(handler)] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0)
                continue;
            switch (sig) {
            case SIGINT: handler(kControlC); break;
            case SIGQUIT: handler(kControlBreak); break;
            case SIGHUP: handler(kControlClose); break;
            case SIGTERM: handler(kControlShutdown); break;
            }
        }
    }).detach();
    return true;
}

void OpenConsole(const std::string&) {}

bool Daemonize()
{
    // The usual double fork is not needed: the parent ends at once and the
    // child leads a new session without a terminal.
    pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid > 0)
        std::_Exit(0);
    if (::setsid() < 0)
        return false;
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2)
            ::close(null);
    }
    return ::chdir("/") == 0;
}

void ShowErrorMessage(const std::string& title, const std::string& text)
{
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    ::syslog(LOG_ERR, "%s", text.c_str());
}

bool ServiceMayTrustFile(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
    return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// ---------------------------------------------------------------- exit event

namespace {
struct Semaphore {
    sem_t sem;
};
}

bool ExitEvent::Create(const std::string&)
{
    if (m_handle)
        return true;
    auto* s = new Semaphore;
    if (sem_init(&s->sem, 0, 0) != 0) {
        delete s;
        return false;
    }
    m_handle = s;
    return true;
}

void ExitEvent::Set()
{
    // Auto-reset: one waiter is released, and a set that comes before the wait is kept.
    auto* s = static_cast<Semaphore*>(m_handle);
    int value = 0;
    if (s && sem_getvalue(&s->sem, &value) == 0 && value == 0)
        sem_post(&s->sem);
}

void ExitEvent::Wait()
{
    auto* s = static_cast<Semaphore*>(m_handle);
    if (!s)
        return;
    while (sem_wait(&s->sem) != 0 && errno == EINTR) {
    }
}

void ExitEvent::Close()
{
    if (auto* s = static_cast<Semaphore*>(m_handle)) {
        sem_destroy(&s->sem);
        delete s;
        m_handle = nullptr;
    }
}

// ---------------------------------------------------------------- single instance

SingleInstance::~SingleInstance()
{
    delete static_cast<NamedMapping*>(m_impl);
}

bool SingleInstance::Acquire(const std::string& name, std::size_t size)
{
    auto* mapping = new NamedMapping;
    if (mapping->Create(name, size < 4 ? 4 : size, true) != CreateResult::Created || !mapping->WritableData()) {
        delete mapping;
        return false;
    }
    auto pid = static_cast<std::uint32_t>(::getpid());
    std::memcpy(mapping->WritableData(), &pid, sizeof(pid));
    delete static_cast<NamedMapping*>(m_impl);
    m_impl = mapping;
    return true;
}

StopRequest SignalServerExit(const std::string&, const std::string& instanceName)
{
    NamedMapping mapping;
    if (mapping.Open(instanceName, 4) != OpenResult::Ok)
        return StopRequest::NotRunning;
    std::uint32_t pid = 0;
    std::memcpy(&pid, mapping.Data(), sizeof(pid));
    if (pid == 0 || pid == static_cast<std::uint32_t>(::getpid()))
        return StopRequest::NotRunning;
    // Only a process of this program is told: a process id left behind by an
    // ended server may name any other process by now.  A process that this
    // account may not even look at is one it may not signal either.
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/%u/exe", pid);
    char target[4096];
    ssize_t n = ::readlink(link, target, sizeof(target) - 1);
    if (n <= 0)
        return errno == EACCES || errno == EPERM ? StopRequest::NotPermitted : StopRequest::NotRunning;
    if (std::string(target, static_cast<std::size_t>(n)) != ExecutablePath())
        return StopRequest::NotRunning;
    if (::kill(static_cast<pid_t>(pid), SIGTERM) == 0)
        return StopRequest::Told;
    return errno == EPERM ? StopRequest::NotPermitted : StopRequest::NotRunning;
}

// ---------------------------------------------------------------- service manager

int RunService(const std::string&, std::function<void()> serviceMain, std::function<void(std::uint32_t)>)
{
    serviceMain();
    return 0;
}

bool ReportServiceStatus(ServiceState, std::uint32_t, std::uint32_t, std::uint32_t)
{
    return true;
}

void ServiceInstall(const ServiceDefinition& service, std::string& error, std::string& done)
{
    std::string path = UnitPath(service);
    std::string unit = "[Unit]\nDescription=" + service.displayName +
                       "\n\n[Service]\nType=simple\nExecStart=" + ExecutablePath() +
                       " service\nRestart=on-failure\n\n[Install]\nWantedBy=multi-user.target\n";
    if (!WriteFileAtomically(path, unit.data(), unit.size())) {
        error = "Failed to create service (0x" + std::to_string(errno) + ").";
        return;
    }
    ::chmod(path.c_str(), 0644);
    done = "Wrote " + path + "; enable it with: systemctl enable --now " + service.name;
}

void ServiceRemove(const ServiceDefinition& service, std::string& error, std::string& done)
{
    std::string path = UnitPath(service);
    if (::unlink(path.c_str()) != 0) {
        if (errno != ENOENT)
            error = "Failed to remove service (0x" + std::to_string(errno) + ").";
        return;
    }
    done = "Removed " + path;
}

void ServiceStart(const ServiceDefinition&, std::string& error, std::string& done)
{
    // The program without arguments runs as a daemon.
    std::string self = ExecutablePath();
    char* argv[] = {self.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) {
        error = "Failed to get create new process\n";
        return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0); // the daemon's parent ends at once, after the run directory's check
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "The server did not start (exit code " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")\n";
        return;
    }
    done = "Started " + self;
}

void ServiceStop(const ServiceDefinition&) {}

} // namespace platform
