/*
 * Starts, waits for and ends a child process, and gives the id and path of the current one. Start
 * builds a quoted command line and keeps the process handle, and Wait collects the exit code and
 * records that the child has exited. Until Wait has seen the end, Running stays true, even for a
 * process that has already finished by itself.
 */
#include "platform/Process.h"

#include <windows.h>

namespace platform {

ProcessId CurrentProcessId()
{
    return static_cast<ProcessId>(::GetCurrentProcessId());
}

std::uint32_t ForkGeneration() { return 0; }

std::string ExecutablePath()
{
    char buf[MAX_PATH * 4];
    DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof(buf));
    // A path that does not fit returns the buffer size itself, so n equal to sizeof(buf) means a
    // cut-off path.
    if (n == 0 || n >= sizeof(buf))
        return {};
    return std::string(buf, n);
}

namespace {
// Quotes one argument the way the C runtime's command-line parser reads it back.
std::string QuoteArgument(const std::string& arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special to the parser only in front of a quote. A run there is doubled
        // and one more escapes the quote: one backslash and a quote become three backslashes and a
        // quote.
        if (c == '"')
            out.append(backslashes * 2 + 1, '\\');
        else
            out.append(backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    // The closing quote comes next, so a trailing run is doubled as well; a single last backslash
    // would otherwise escape that quote.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}
}

ChildProcess::~ChildProcess()
{
    // TerminateProcess only starts the termination, so an unlimited wait follows before the handle
    // is closed.
    if (Running()) {
        Kill();
        int code;
        Wait(-1, code);
    }
    if (m_handle)
        ::CloseHandle(static_cast<HANDLE>(m_handle));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
{
    *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    // After the swap the other object holds the former child, and its destructor ends that child
    // if it is still marked as running.
    std::swap(m_pid, other.m_pid);
    std::swap(m_handle, other.m_handle);
    std::swap(m_exited, other.m_exited);
    std::swap(m_exitCode, other.m_exitCode);
    return *this;
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args)
{
    std::string cmd = QuoteArgument(program);
    for (const auto& a : args)
        cmd += " " + QuoteArgument(a);
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessA(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &si, &pi))
        return false;
    ::CloseHandle(pi.hThread);
    if (m_handle)
        ::CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = pi.hProcess;
    m_pid = pi.dwProcessId;
    m_exited = false;
    return true;
}

bool ChildProcess::Wait(int timeoutMs, int& exitCode)
{
    if (!m_handle)
        return false;
    if (m_exited) {
        exitCode = m_exitCode;
        return true;
    }
    // A time-out returns false with exitCode untouched, and the caller may wait again.
    DWORD r = ::WaitForSingleObject(static_cast<HANDLE>(m_handle),
                                    timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (r != WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    ::GetExitCodeProcess(static_cast<HANDLE>(m_handle), &code);
    m_exited = true;
    m_exitCode = static_cast<int>(code);
    exitCode = m_exitCode;
    return true;
}

void ChildProcess::Kill()
{
    if (m_handle && !m_exited)
        ::TerminateProcess(static_cast<HANDLE>(m_handle), 137);
}

bool ChildProcess::Running() const
{
    return m_handle != nullptr && !m_exited;
}

} // namespace platform
