// Processes: starting a program with arguments, waiting for it, ending it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using ProcessId = std::uint32_t;

ProcessId CurrentProcessId();

// A count that a child made by fork sees one higher than its parent did (0
// where processes are not forked). Reading it costs no system call; forks
// before the first call are not counted.
std::uint32_t ForkGeneration();

// Full path of the running program.
std::string ExecutablePath();

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;

    // Starts `program` (a full path) with `args`; false if it could not start.
    bool Start(const std::string& program, const std::vector<std::string>& args);
    // Waits up to `timeoutMs` (-1: for ever); true with the exit code if it ended.
    bool Wait(int timeoutMs, int& exitCode);
    // Ends the process at once (SIGKILL / TerminateProcess).
    void Kill();
    bool Running() const;
    ProcessId Id() const { return m_pid; }

private:
    ProcessId m_pid = 0;
    void* m_handle = nullptr; // the process handle on Windows
    bool m_exited = false;
    int m_exitCode = 0;
};

} // namespace platform
