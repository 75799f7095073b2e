/*
 * Starts, waits for and kills a child process, and tells the current process its id, its program
 * path and how often it was forked. Start records the child's id, Wait collects its end, and Kill
 * and Running rely on those records alone. A child that has ended therefore counts as running
 * until Wait collects it.
 */
#include "platform/Process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {

ProcessId CurrentProcessId()
{
    return static_cast<ProcessId>(::getpid());
}

namespace {
std::atomic<std::uint32_t> g_forkGeneration{0};
void countFork() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }
} // namespace

// The first call registers the handler, so only later forks count. It runs in the child: after one
// fork the child reads 1 while the parent still reads 0.
std::uint32_t ForkGeneration()
{
    static const bool registered = ::pthread_atfork(nullptr, nullptr, countFork) == 0;
    (void)registered;
    return g_forkGeneration.load(std::memory_order_relaxed);
}

std::string ExecutablePath()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

ChildProcess::~ChildProcess()
{
    if (Running()) {
        Kill();
        int code;
        Wait(-1, code);
    }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
{
    *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    std::swap(m_pid, other.m_pid);
    std::swap(m_handle, other.m_handle);
    std::swap(m_exited, other.m_exited);
    std::swap(m_exitCode, other.m_exitCode);
    return *this;
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    m_pid = static_cast<ProcessId>(pid);
    m_exited = false;
    return true;
}

bool ChildProcess::Wait(int timeoutMs, int& exitCode)
{
    if (m_pid == 0)
        return false;
    // The kernel hands out an exit status once, so later calls answer from the stored code.
    if (m_exited) {
        exitCode = m_exitCode;
        return true;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(static_cast<pid_t>(m_pid), &status, timeoutMs < 0 ? 0 : WNOHANG);
        if (r == static_cast<pid_t>(m_pid)) {
            m_exited = true;
            // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            exitCode = m_exitCode;
            return true;
        }
        if (r < 0 && errno != EINTR)
            return false;
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::Kill()
{
    // Once collected, the id may belong to another process, so it must not be signalled.
    if (m_pid != 0 && !m_exited)
        ::kill(static_cast<pid_t>(m_pid), SIGKILL);
}

bool ChildProcess::Running() const
{
    return m_pid != 0 && !m_exited;
}

} // namespace platform
