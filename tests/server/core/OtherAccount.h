// Access-control tests meet the card server as a second, unprivileged local
// account.  The account is made with useradd when the first test needs it and
// removed with userdel when the program ends; where no account can be made
// (not root, no useradd) the program ends with the skip code 77.
//
// Linux only.  Children are forked: `RunAs` runs a function or a program as
// the account (group first, then user, no supplementary groups).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace tolvex_test {

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

namespace detail {

inline int RunQuiet(const std::vector<std::string>& argv)
{
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline Account& TheAccount()
{
    static Account account;
    return account;
}

inline void RemoveAccount()
{
    Account& a = TheAccount();
    if (a.name.empty())
        return;
    RunQuiet({"userdel", a.name});
    RunQuiet({"groupdel", a.name});
    a.name.clear();
}

} // namespace detail

// The second account, made on first use; null where none can be made.
inline const Account* TryOtherAccount()
{
    Account& a = detail::TheAccount();
    if (!a.name.empty())
        return &a;
    const std::string name = "tlvx" + std::to_string(::getpid());
    if (::geteuid() != 0 ||
        detail::RunQuiet({"useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin",
                          name}) != 0)
        return nullptr;
    passwd* pw = ::getpwnam(name.c_str());
    if (!pw) {
        detail::RunQuiet({"userdel", name});
        return nullptr;
    }
    a.name = name;
    a.uid = pw->pw_uid;
    a.gid = pw->pw_gid;
    std::atexit(detail::RemoveAccount);
    return &a;
}

// The second account; where none can be made the program ends with the skip code.
inline const Account& OtherAccount()
{
    if (const Account* a = TryOtherAccount())
        return *a;
    std::fprintf(stderr, "No second account can be made here: the access-control tests are skipped\n");
    std::fflush(stderr);
    std::_Exit(77);
}

inline bool Become(const Account& a)
{
    return ::setgroups(0, nullptr) == 0 && ::setgid(a.gid) == 0 && ::setuid(a.uid) == 0;
}

// A child process, forked; its standard output and error are collected.
class Child {
public:
    // Runs `body` in the child (as `account` when given) and exits with its result.
    bool Start(const std::function<int()>& body, const Account* account = nullptr)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        m_pid = ::fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0) {
            ::close(fds[0]);
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            if (account && !Become(*account))
                ::_exit(126);
            ::_exit(body());
        }
        ::close(fds[1]);
        m_out = fds[0];
        return true;
    }

    // Runs a program (full path, arguments) in the child.
    bool StartProgram(const std::vector<std::string>& argv, const Account* account = nullptr)
    {
        return Start(
            [argv] {
                std::vector<char*> args;
                for (const std::string& arg : argv)
                    args.push_back(const_cast<char*>(arg.c_str()));
                args.push_back(nullptr);
                ::execv(args[0], args.data());
                return 127;
            },
            account);
    }

    // Waits up to `timeout` for the end; the exit code, or -1 when it did not end.
    int Wait(std::chrono::milliseconds timeout)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            Drain(10);
            int status = 0;
            pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                Drain(0);
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= end)
                return -1;
        }
    }

    void Stop(int signal = SIGTERM)
    {
        if (m_pid > 0)
            ::kill(m_pid, signal);
    }

    const std::string& Output() const { return m_text; }

    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }

private:
    void Drain(int waitMs)
    {
        if (m_out < 0)
            return;
        pollfd p{m_out, POLLIN, 0};
        while (::poll(&p, 1, waitMs) > 0) {
            char buffer[4096];
            ssize_t n = ::read(m_out, buffer, sizeof(buffer));
            if (n <= 0) {
                ::close(m_out);
                m_out = -1;
                return;
            }
            m_text.append(buffer, static_cast<std::size_t>(n));
            waitMs = 0;
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;
};

} // namespace tolvex_test
