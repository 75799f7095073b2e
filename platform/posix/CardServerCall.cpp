// Linux card-server call: a Unix stream socket named TOLVEX in the run
// directory.  A connection starts with the interface handshake (16-byte id,
// 16-bit major and minor version, little-endian; answered with a 32-bit
// status, 0 = accepted); then each call is a 32-bit little-endian length and
// the record, answered the same way.  A record of the wrong size is answered
// with length 0 and the connection is closed.
#include "platform/CardServerCall.h"
#include "platform/Directories.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>


namespace platform {

namespace {

constexpr std::size_t kHandshakeSize = 20;
constexpr unsigned kMaxConnections = 256;
constexpr int kHandshakeTimeoutMs = 5000;

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool ReadAll(int fd, std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

void PutLe32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t GetLe32(const std::uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool EnsureRunDirectory()
{
    std::string dir = RunDirectory();
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    struct stat st{};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string SocketPath()
{
    return RunDirectory() + "/" + kCardServerEndpoint;
}

} // namespace

bool CardServerCallerIsAdministrator(const CardServerCaller& caller, std::int64_t commandGroup)
{
    if (caller.uid == 0 || caller.uid == static_cast<std::uint32_t>(::geteuid()))
        return true;
    return commandGroup >= 0 && caller.gid == static_cast<std::uint32_t>(commandGroup);
}

// ---------------------------------------------------------------- server

struct CardServerEndpoint::Impl {
    struct Connection {
        int fd = -1;
        CardServerCaller caller;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    CallHandler onCall;
    GoneHandler onGone;
    unsigned maxCalls = kCardServerMaxCalls;
    std::string path;
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    std::thread listenThread;
    std::atomic<bool> stopping{false};
    std::uint64_t nextConnection = 1;

    std::mutex connLock;
    std::list<Connection> connections;

    std::mutex callLock;
    std::condition_variable callFree;
    unsigned activeCalls = 0;

    void ListenLoop();
    void Serve(Connection& c);
    void Reap(bool all);
};

void CardServerEndpoint::Impl::Reap(bool all)
{
    std::list<Connection> finished;
    {
        std::lock_guard<std::mutex> g(connLock);
        for (auto it = connections.begin(); it != connections.end();) {
            if (all || it->done.load()) {
                auto next = std::next(it);
                finished.splice(finished.end(), connections, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished)
        if (c.thread.joinable())
            c.thread.join();
}

void CardServerEndpoint::Impl::ListenLoop()
{
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        int r = ::poll(fds, 2, 1000);
        if (stopping.load())
            break;
        Reap(false);
        if (r <= 0 || !(fds[0].revents & POLLIN))
            continue;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> g(connLock);
        if (connections.size() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        Connection& c = connections.emplace_back();
        c.fd = fd;
        c.caller.connection = nextConnection++;
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            c.caller.uid = cred.uid;
            c.caller.gid = cred.gid;
            c.caller.pid = static_cast<std::uint32_t>(cred.pid);
        }
        c.thread = std::thread([this, &c] {
            Serve(c);
            c.done = true;
            std::uint8_t b = 0;
            (void)!::write(wakePipe[1], &b, 1);
        });
    }
}

void CardServerEndpoint::Impl::Serve(Connection& c)
{
    // The handshake must arrive promptly; calls may then be as far apart as the client likes.
    timeval tv{kHandshakeTimeoutMs / 1000, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::uint8_t hello[kHandshakeSize];
    std::uint8_t status[4];
    if (!ReadAll(c.fd, hello, sizeof(hello))) {
        ::close(c.fd);
        return;
    }
    bool accepted = std::memcmp(hello, kCardServerInterfaceId, 16) == 0 &&
                    (hello[16] | (hello[17] << 8)) == kCardServerVersionMajor &&
                    (hello[18] | (hello[19] << 8)) == kCardServerVersionMinor;
    PutLe32(status, accepted ? 0 : 1);
    if (!WriteAll(c.fd, status, sizeof(status)) || !accepted) {
        ::close(c.fd);
        return;
    }
    tv = {0, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    bool called = false;
    std::vector<std::uint8_t> record(kCardServerRecordSize);
    for (;;) {
        std::uint8_t header[4];
        if (!ReadAll(c.fd, header, sizeof(header)))
            break;
        std::uint32_t length = GetLe32(header);
        if (length != kCardServerRecordSize) {
            // Wrong size: refused without reading it, and the connection ends.
            PutLe32(header, 0);
            WriteAll(c.fd, header, sizeof(header));
            break;
        }
        if (!ReadAll(c.fd, record.data(), record.size()))
            break;
        {
            std::unique_lock<std::mutex> g(callLock);
            callFree.wait(g, [this] { return activeCalls < maxCalls; });
            ++activeCalls;
        }
        called = true;
        onCall(c.caller, record);
        {
            std::lock_guard<std::mutex> g(callLock);
            --activeCalls;
        }
        callFree.notify_one();
        if (!WriteAll(c.fd, header, sizeof(header)) || !WriteAll(c.fd, record.data(), record.size()))
            break;
    }
    ::close(c.fd);
    if (called && onGone)
        onGone(c.caller);
}

CardServerEndpoint::CardServerEndpoint() : m_impl(std::make_unique<Impl>()) {}

CardServerEndpoint::~CardServerEndpoint()
{
    Stop();
}

bool CardServerEndpoint::Start(CallHandler onCall, GoneHandler onGone, unsigned maxCalls)
{
    Impl& s = *m_impl;
    if (s.listenFd >= 0)
        return false;
    s.onCall = std::move(onCall);
    s.onGone = std::move(onGone);
    s.maxCalls = std::clamp(maxCalls, 1u, kCardServerMaxCalls);
    if (!EnsureRunDirectory())
        return false;
    s.path = SocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (s.path.size() >= sizeof(addr.sun_path))
        return false;
    std::memcpy(addr.sun_path, s.path.c_str(), s.path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Only one server runs (the caller holds the single-instance lock), so a
    // socket file left behind by an ended server is stale.
    ::unlink(s.path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::chmod(s.path.c_str(), 0666) != 0 || ::listen(fd, 64) != 0 || ::pipe2(s.wakePipe, O_CLOEXEC) != 0) {
        ::close(fd);
        ::unlink(s.path.c_str());
        return false;
    }
    s.listenFd = fd;
    s.stopping = false;
    s.listenThread = std::thread([&s] { s.ListenLoop(); });
    return true;
}

void CardServerEndpoint::Stop()
{
    Impl& s = *m_impl;
    if (s.listenFd < 0)
        return;
    s.stopping = true;
    std::uint8_t b = 0;
    (void)!::write(s.wakePipe[1], &b, 1);
    if (s.listenThread.joinable())
        s.listenThread.join();
    ::close(s.listenFd);
    ::unlink(s.path.c_str());
    s.listenFd = -1;
    {
        std::lock_guard<std::mutex> g(s.connLock);
        for (auto& c : s.connections)
            if (!c.done.load())
                ::shutdown(c.fd, SHUT_RDWR);
    }
    s.Reap(true);
    ::close(s.wakePipe[0]);
    ::close(s.wakePipe[1]);
    s.wakePipe[0] = s.wakePipe[1] = -1;
}

std::string CardServerEndpoint::Address() const
{
    return m_impl->path.empty() ? SocketPath() : m_impl->path;
}

// ---------------------------------------------------------------- client

struct CardServerConnection::Impl {
    int fd = -1;
};

CardServerConnection::CardServerConnection() : m_impl(std::make_unique<Impl>()) {}

CardServerConnection::~CardServerConnection()
{
    Close();
}

bool CardServerConnection::Connect()
{
    if (m_impl->fd >= 0)
        return true;
    std::string path = SocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return false;
    }
    std::uint8_t hello[kHandshakeSize];
    std::memcpy(hello, kCardServerInterfaceId, 16);
    hello[16] = kCardServerVersionMajor & 0xFF;
    hello[17] = kCardServerVersionMajor >> 8;
    hello[18] = kCardServerVersionMinor & 0xFF;
    hello[19] = kCardServerVersionMinor >> 8;
    std::uint8_t status[4];
    if (!WriteAll(fd, hello, sizeof(hello)) || !ReadAll(fd, status, sizeof(status)) || GetLe32(status) != 0) {
        ::close(fd);
        return false;
    }
    m_impl->fd = fd;
    return true;
}

bool CardServerConnection::CallRaw(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> answer)
{
    if (!Connect())
        return false;
    std::uint8_t header[4];
    PutLe32(header, static_cast<std::uint32_t>(bytes.size()));
    int fd = m_impl->fd;
    if (!WriteAll(fd, header, sizeof(header)) || !WriteAll(fd, bytes.data(), bytes.size()) ||
        !ReadAll(fd, header, sizeof(header))) {
        Close();
        return false;
    }
    std::uint32_t length = GetLe32(header);
    if (length == 0 || length != answer.size() || !ReadAll(fd, answer.data(), answer.size())) {
        Close();
        return false;
    }
    return true;
}

bool CardServerConnection::Call(std::span<std::uint8_t, kCardServerRecordSize> record)
{
    return CallRaw(record, record);
}

void CardServerConnection::Close()
{
    if (m_impl->fd >= 0) {
        ::close(m_impl->fd);
        m_impl->fd = -1;
    }
}

bool CardServerConnection::Connected() const
{
    return m_impl->fd >= 0;
}

} // namespace platform
