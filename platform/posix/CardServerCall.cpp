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
#include <map>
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
// The handshake and the rest of a record once its length arrived must come
// promptly, and an answer must be taken promptly, or the connection ends.
constexpr int kTransferTimeoutMs = 5000;

// A send or recv that waits longer than this returns -1 with EAGAIN, which WriteAll and ReadAll
// take as failure. 5000 ms becomes tv_sec 5 and tv_usec 0; 2500 would become 2 and 500000.
void SetTransferTimeouts(int fd)
{
    timeval tv{kTransferTimeoutMs / 1000, (kTransferTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error return, where a plain send would raise SIGPIPE and by default end the process.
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

// True only when all n bytes arrived. A recv result of 0 means the peer closed its side, so a
// record cut short counts as failure.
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
    // The top byte is widened to unsigned before the shift; as a promoted int, a value of 0x80 or
    // more shifted by 24 would run into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string SocketPath()
{
    return RunDirectory() + "/" + kCardServerEndpoint;
}

bool IsServerAccount(std::uint32_t uid)
{
    return uid == 0 || uid == static_cast<std::uint32_t>(::geteuid());
}

} // namespace

RunDirectoryStatus PrepareRunDirectory()
{
    const std::string dir = RunDirectory();
    // Creating first and looking at errno afterwards leaves no gap between a check and the
    // creation. A folder that already exists goes through the same tests below as a new one.
    if (::mkdir(dir.c_str(), 0755) == 0) {
        // The umask may have taken bits away; the folder is 0755 whatever it says.
        ::chmod(dir.c_str(), 0755);
    } else if (errno != EEXIST) {
        return RunDirectoryStatus::CannotCreate;
    }
    // A symbolic link could be pointed elsewhere after this check.
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return RunDirectoryStatus::NotADirectory;
    if (!IsServerAccount(st.st_uid))
        return RunDirectoryStatus::ForeignOwner;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return RunDirectoryStatus::WritableByOthers;
    return RunDirectoryStatus::Usable;
}

// The CannotCreate text reads errno, so this has to follow the failed PrepareRunDirectory before
// another call changes it.
std::string RunDirectoryProblem(RunDirectoryStatus status)
{
    const std::string dir = RunDirectory();
    switch (status) {
    case RunDirectoryStatus::Usable: return "";
    case RunDirectoryStatus::CannotCreate:
        return "The run directory " + dir + " cannot be created: " + std::strerror(errno) + ".";
    case RunDirectoryStatus::NotADirectory:
        return "The run directory " + dir + " is not a directory (or is a symbolic link).";
    case RunDirectoryStatus::ForeignOwner:
        return "The run directory " + dir + " belongs to another account; it must belong to root or to the server's account.";
    case RunDirectoryStatus::WritableByOthers:
        return "The run directory " + dir + " can be written by other accounts; it must be writable by its owner only.";
    }
    return "";
}

bool CardServerCallerIsAdministrator(const CardServerCaller& caller, std::int64_t commandGroup)
{
    if (IsServerAccount(caller.uid))
        return true;
    // A negative commandGroup means that no group qualifies. The sign is tested first because -1
    // cast to 32 bits is 4294967295 and would be compared as if it were a gid.
    return commandGroup >= 0 && caller.gid == static_cast<std::uint32_t>(commandGroup);
}

// ---------------------------------------------------------------- server

struct CardServerEndpoint::Impl {
    // One accepted client. Its thread keeps a reference to this list node, so the node must stay
    // in place and outlive the thread; Serve closes fd.
    struct Connection {
        int fd = -1;
        CardServerCaller caller;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    CallHandler onCall;
    GoneHandler onGone;
    StateQuery holdsState;
    std::chrono::milliseconds idleLimit = kCardServerIdleLimit;
    LaneQuery lane;
    unsigned maxCalls = kCardServerMaxCalls;
    std::string path;
    std::string lastError;
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    std::thread listenThread;
    std::atomic<bool> stopping{false};
    std::uint64_t nextConnection = 1;

    std::mutex connLock;
    std::list<Connection> connections;

    std::mutex callLock;
    std::condition_variable callFree;
    // Guarded by callLock. A lane's entry is erased when its count falls to 0, so idle lanes do
    // not pile up in the map.
    std::map<unsigned, unsigned> activeCalls; // by lane

    void ListenLoop();
    bool Admit(const CardServerCaller& caller);
    void Serve(Connection& c);
    bool WaitForCall(Connection& c);
    void Reap(bool all);
};

// Takes connections out of the list under connLock but joins them after releasing it, so a thread
// still busy with a call does not hold up others that need the lock. The nodes are destroyed on
// return, after the joins; destroying a joinable std::thread would end the process.
void CardServerEndpoint::Impl::Reap(bool all)
{
    std::list<Connection> finished;
    {
        std::lock_guard<std::mutex> g(connLock);
        for (auto it = connections.begin(); it != connections.end();) {
            if (all || it->done.load()) {
                auto next = std::next(it);
                // splice moves the node itself, so the reference its thread holds stays valid. The
                // iterator now belongs to the other list, hence the saved next.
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

// Under connLock.  One account cannot take the endpoint from the others: each
// ordinary account has its share, and root and the server's own account
// always find room.
bool CardServerEndpoint::Impl::Admit(const CardServerCaller& caller)
{
    std::size_t open = 0, ofAccount = 0;
    for (const Connection& c : connections) {
        if (c.done.load())
            continue;
        ++open;
        if (c.caller.uid == caller.uid)
            ++ofAccount;
    }
    // Open connections of all accounts count against both limits. If the maximum were 10 and the
    // reserve 2, an eleventh connection would be admitted for root but not for an ordinary
    // account.
    if (IsServerAccount(caller.uid))
        return open < kCardServerMaxConnections + kCardServerReservedConnections;
    return open < kCardServerMaxConnections && ofAccount < kCardServerConnectionsPerAccount;
}

// One thread both accepts clients and joins ended connections. It wakes on a new client, on a byte
// in the wake pipe, or after 1000 ms, and checks stopping right after each wait, before any
// accept.
void CardServerEndpoint::Impl::ListenLoop()
{
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        int r = ::poll(fds, 2, 1000);
        if (stopping.load())
            break;
        if (fds[1].revents & POLLIN) {
            std::uint8_t drain[64];
            (void)!::read(wakePipe[0], drain, sizeof(drain));
        }
        // Must run before connLock is taken further down: Reap locks the same mutex, which is not
        // recursive.
        Reap(false);
        if (r <= 0 || !(fds[0].revents & POLLIN))
            continue;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        CardServerCaller caller;
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            ::close(fd);
            continue;
        }
        caller.uid = cred.uid;
        caller.gid = cred.gid;
        caller.pid = static_cast<std::uint32_t>(cred.pid);
        std::lock_guard<std::mutex> g(connLock);
        if (!Admit(caller)) {
            ::close(fd);
            continue;
        }
        Connection& c = connections.emplace_back();
        c.fd = fd;
        c.caller = caller;
        c.caller.connection = nextConnection++;
        // The order matters: done is set before the byte is written, so the listener that wakes
        // finds the connection finished and joins it.
        c.thread = std::thread([this, &c] {
            Serve(c);
            c.done = true;
            std::uint8_t b = 0;
            (void)!::write(wakePipe[1], &b, 1);
        });
    }
}

// Waits for the next call on the connection.  A connection that holds
// nothing on the server is given up after the idle limit.
bool CardServerEndpoint::Impl::WaitForCall(Connection& c)
{
    for (;;) {
        pollfd p{c.fd, POLLIN, 0};
        // Without a state query the wait has no limit, so poll cannot return 0 and the empty
        // holdsState below is not called. With one, it is asked again each time the limit expires.
        int wait = holdsState ? static_cast<int>(idleLimit.count()) : -1;
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || stopping.load())
            return false;
        // Also true when the peer has closed or Stop has shut the socket down; the ReadAll that
        // follows then fails and ends Serve's loop.
        if (r > 0)
            return true;
        if (!holdsState(c.caller))
            return false;
    }
}

void CardServerEndpoint::Impl::Serve(Connection& c)
{
    SetTransferTimeouts(c.fd);
    std::uint8_t hello[kHandshakeSize];
    std::uint8_t status[4];
    if (!ReadAll(c.fd, hello, sizeof(hello))) {
        ::close(c.fd);
        return;
    }
    // Both versions must match exactly. Bytes 0x02 0x01 read as 0x0102, that is 258.
    bool accepted = std::memcmp(hello, kCardServerInterfaceId, 16) == 0 &&
                    (hello[16] | (hello[17] << 8)) == kCardServerVersionMajor &&
                    (hello[18] | (hello[19] << 8)) == kCardServerVersionMinor;
    PutLe32(status, accepted ? 0 : 1);
    if (!WriteAll(c.fd, status, sizeof(status)) || !accepted) {
        ::close(c.fd);
        return;
    }

    bool called = false;
    std::vector<std::uint8_t> record(kCardServerRecordSize);
    while (WaitForCall(c)) {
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
        // Taken before the call and kept, because the handler's answer comes back in the same
        // record and the count must be lowered for the lane where it was raised. Without a lane
        // query all calls share lane 0.
        const unsigned laneOf = lane ? lane(record) : 0;
        {
            std::unique_lock<std::mutex> g(callLock);
            // Waits while the lane has maxCalls calls running. With maxCalls 2, a third call in
            // lane 1 waits while a first call in lane 2 goes ahead.
            callFree.wait(g, [&] { return activeCalls[laneOf] < maxCalls; });
            ++activeCalls[laneOf];
        }
        called = true;
        onCall(c.caller, record);
        {
            std::lock_guard<std::mutex> g(callLock);
            if (--activeCalls[laneOf] == 0)
                activeCalls.erase(laneOf);
        }
        // Waiters of all lanes share one condition variable, so waking a single one could pick a
        // thread whose lane is still full.
        callFree.notify_all();
        // header still holds the request's length, which is also the answer's length, so it is
        // sent back unchanged.
        if (!WriteAll(c.fd, header, sizeof(header)) || !WriteAll(c.fd, record.data(), record.size()))
            break;
    }
    ::close(c.fd);
    // A client that never made a call is not reported. The handler runs before done is set, and
    // Stop joins this thread, so Stop waits for it.
    if (called && onGone)
        onGone(c.caller);
}

CardServerEndpoint::CardServerEndpoint() : m_impl(std::make_unique<Impl>()) {}

CardServerEndpoint::~CardServerEndpoint()
{
    Stop();
}

// Connection threads read both values without a lock, so they have to be set before Start.
void CardServerEndpoint::SetIdlePolicy(StateQuery holdsState, std::chrono::milliseconds idleLimit)
{
    m_impl->holdsState = std::move(holdsState);
    m_impl->idleLimit = idleLimit;
}

void CardServerEndpoint::SetLanes(LaneQuery lane)
{
    m_impl->lane = std::move(lane);
}

std::string CardServerEndpoint::LastError() const
{
    return m_impl->lastError;
}

bool CardServerEndpoint::Start(CallHandler onCall, GoneHandler onGone, unsigned maxCalls)
{
    Impl& s = *m_impl;
    if (s.listenFd >= 0)
        return false;
    s.onCall = std::move(onCall);
    s.onGone = std::move(onGone);
    // A limit of 0 would leave every call waiting in Serve, so the lowest value is 1.
    s.maxCalls = std::clamp(maxCalls, 1u, kCardServerMaxCalls);
    s.lastError.clear();
    RunDirectoryStatus dirStatus = PrepareRunDirectory();
    if (dirStatus != RunDirectoryStatus::Usable) {
        s.lastError = RunDirectoryProblem(dirStatus);
        return false;
    }
    s.path = SocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero: with Linux's 108-byte sun_path, 107 characters
    // fit and 108 do not.
    if (s.path.size() >= sizeof(addr.sun_path)) {
        s.lastError = "The endpoint path " + s.path + " is too long.";
        return false;
    }
    std::memcpy(addr.sun_path, s.path.c_str(), s.path.size() + 1);
    // Only one server runs (the caller holds the single-instance lock), so a
    // socket left behind by an ended server is stale.  Anything else in its
    // place is left alone, and the endpoint is not made.
    struct stat old{};
    if (::lstat(s.path.c_str(), &old) == 0) {
        if (!S_ISSOCK(old.st_mode)) {
            s.lastError = "The endpoint " + s.path + " cannot be made: something that is not a socket is in its place.";
            return false;
        }
        ::unlink(s.path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        s.lastError = std::string("No socket for the endpoint: ") + std::strerror(errno) + ".";
        return false;
    }
    // Every local account may call the endpoint.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::chmod(s.path.c_str(), 0666) != 0 || ::listen(fd, 64) != 0 || ::pipe2(s.wakePipe, O_CLOEXEC) != 0) {
        s.lastError = "The endpoint " + s.path + " cannot be made: " + std::strerror(errno) + ".";
        ::close(fd);
        ::unlink(s.path.c_str());
        return false;
    }
    s.listenFd = fd;
    s.stopping = false;
    s.listenThread = std::thread([&s] { s.ListenLoop(); });
    return true;
}

// The listener ends first, so the connection list no longer grows; then open sockets are shut down
// and their threads joined. The wake pipe is closed last because those threads write to it. A call
// already in its handler is waited for.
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
        // shutdown wakes a thread blocked in poll or recv but leaves the descriptor open, since
        // closing it is Serve's job.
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
    Failure failure = Failure::None;
};

CardServerConnection::CardServerConnection() : m_impl(std::make_unique<Impl>()) {}

CardServerConnection::~CardServerConnection()
{
    Close();
}

CardServerConnection::Failure CardServerConnection::LastFailure() const
{
    return m_impl->failure;
}

bool CardServerConnection::Connect()
{
    if (m_impl->fd >= 0)
        return true;
    m_impl->failure = Failure::NoServer;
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
    // Nothing is sent before the server has shown who it is: the account
    // that owns the run directory, or root.  Anyone else listening there is
    // not the card server, whatever the socket is called.
    ucred cred{};
    socklen_t len = sizeof(cred);
    struct stat dir{};
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || ::stat(RunDirectory().c_str(), &dir) != 0 ||
        (cred.uid != 0 && cred.uid != dir.st_uid)) {
        ::close(fd);
        m_impl->failure = Failure::UntrustedServer;
        return false;
    }
    SetTransferTimeouts(fd);
    std::uint8_t hello[kHandshakeSize];
    std::memcpy(hello, kCardServerInterfaceId, 16);
    hello[16] = kCardServerVersionMajor & 0xFF;
    hello[17] = kCardServerVersionMajor >> 8;
    hello[18] = kCardServerVersionMinor & 0xFF;
    hello[19] = kCardServerVersionMinor >> 8;
    std::uint8_t status[4];
    if (!WriteAll(fd, hello, sizeof(hello)) || !ReadAll(fd, status, sizeof(status)) || GetLe32(status) != 0) {
        ::close(fd);
        m_impl->failure = Failure::Refused;
        return false;
    }
    // Calls may take as long as the card needs: no time limit on the answer.
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    m_impl->fd = fd;
    m_impl->failure = Failure::None;
    return true;
}

// Sends one record and reads its answer, connecting first if needed. A failed exchange is not
// repeated, since the server may already have carried out the call.
bool CardServerConnection::CallRaw(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> answer)
{
    if (m_impl->fd >= 0) {
        // Between calls the server sends nothing: anything readable now is
        // the end of a connection the server closed (an idle one), so a new
        // one is made before the record goes out.
        pollfd p{m_impl->fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0)
            Close();
    }
    if (!Connect())
        return false;
    std::uint8_t header[4];
    PutLe32(header, static_cast<std::uint32_t>(bytes.size()));
    int fd = m_impl->fd;
    if (!WriteAll(fd, header, sizeof(header)) || !WriteAll(fd, bytes.data(), bytes.size()) ||
        !ReadAll(fd, header, sizeof(header))) {
        // The stream may have stopped in the middle of a message, so the connection cannot be used
        // again; the next call opens a new one.
        Close();
        m_impl->failure = Failure::Broken;
        return false;
    }
    std::uint32_t length = GetLe32(header);
    if (length == 0 || length != answer.size() || !ReadAll(fd, answer.data(), answer.size())) {
        Close();
        m_impl->failure = length == 0 ? Failure::Refused : Failure::Broken;
        return false;
    }
    return true;
}

// One buffer can serve both ways because the request is sent in full before any answer byte is
// read. After a failure the record may be partly overwritten.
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
