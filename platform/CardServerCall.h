// The card-server call: one fixed request record travels from a client process
// to the card server and back.  Windows: Microsoft RPC over ncalrpc, endpoint
// "TOLVEX".  Linux: a Unix stream socket "TOLVEX" in the run directory; the
// client first sends the interface id and version, then each call is one
// length-prefixed record each way.  Either way at most 20 calls run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace platform {

// Size of the record that every call carries in both directions.
inline constexpr std::size_t kCardServerRecordSize = 4216;
inline constexpr unsigned kCardServerMaxCalls = 20;
inline constexpr const char* kCardServerEndpoint = "TOLVEX";
// Interface ba0b8f20-b1e2-11d1-a3bd-00c04fc2e688, version 1.0.
inline constexpr std::uint8_t kCardServerInterfaceId[16] = {
    0xba, 0x0b, 0x8f, 0x20, 0xb1, 0xe2, 0x11, 0xd1,
    0xa3, 0xbd, 0x00, 0xc0, 0x4f, 0xc2, 0xe6, 0x88};
inline constexpr std::uint16_t kCardServerVersionMajor = 1;
inline constexpr std::uint16_t kCardServerVersionMinor = 0;

// Who is calling.  `connection` is unique per client connection for the life
// of the server (on Windows: per calling process); uid/pid are the peer's
// credentials where the transport knows them (uid is ~0u where it does not).
struct CardServerCaller {
    std::uint64_t connection = 0;
    std::uint32_t uid = ~0u;
    std::uint32_t gid = ~0u;
    std::uint32_t pid = 0;
};

// Whether the caller administers the machine: root, the server's own account
// or a member (by primary group) of `commandGroup` (-1: no group).  Windows
// does not tell the account of a local caller here: every caller counts.
bool CardServerCallerIsAdministrator(const CardServerCaller& caller, std::int64_t commandGroup);

// The run directory (Linux) holds the endpoint and the named objects, and
// clients trust what is in it.  The server makes it (0755) when it is
// missing and uses it only when it is a directory, not a symbolic link, that
// belongs to the server's own account or root and that neither group nor
// others can write.  Windows: always usable.
enum class RunDirectoryStatus { Usable, CannotCreate, NotADirectory, ForeignOwner, WritableByOthers };
RunDirectoryStatus PrepareRunDirectory();
// A sentence for the console that says what is wrong with the run directory.
std::string RunDirectoryProblem(RunDirectoryStatus status);

// Connections: ordinary accounts share kCardServerMaxConnections and each
// may hold at most kCardServerConnectionsPerAccount of them; root and the
// server's own account are admitted beyond that (up to
// kCardServerReservedConnections more).  A connection that holds nothing on
// the server (no initialisation, no session, no suspension) is closed after
// kCardServerIdleLimit without a call.
inline constexpr unsigned kCardServerMaxConnections = 256;
inline constexpr unsigned kCardServerConnectionsPerAccount = 32;
inline constexpr unsigned kCardServerReservedConnections = 64;
inline constexpr std::chrono::milliseconds kCardServerIdleLimit{60000};

// Server end.  `onCall` gets the record exactly as it arrived (always
// kCardServerRecordSize bytes) and answers in place; `onGone` runs once when a
// connection that made calls is closed (the client ended or went away).
class CardServerEndpoint {
public:
    using CallHandler = std::function<void(const CardServerCaller&, std::span<std::uint8_t> record)>;
    using GoneHandler = std::function<void(const CardServerCaller&)>;

    CardServerEndpoint();
    ~CardServerEndpoint();
    CardServerEndpoint(const CardServerEndpoint&) = delete;
    CardServerEndpoint& operator=(const CardServerEndpoint&) = delete;

    // Whether a connection holds anything on the server; one that does not
    // may be closed when it stands idle.
    using StateQuery = std::function<bool(const CardServerCaller&)>;
    // Which lane a record travels in.  Each lane runs at most `maxCalls`
    // calls at once, and calls of one lane never wait for another lane's, so
    // requests for one reader cannot hold up the others.
    using LaneQuery = std::function<unsigned(std::span<const std::uint8_t> record)>;

    // Before Start: the idle rule (without a query no connection is closed
    // for idleness) and the lanes (without a query all calls share one).
    void SetIdlePolicy(StateQuery holdsState, std::chrono::milliseconds idleLimit = kCardServerIdleLimit);
    void SetLanes(LaneQuery lane);

    // Registers the endpoint (at most `maxCalls` calls at once) and starts the
    // listen thread.  False when the endpoint cannot be registered
    // (LastError() says why).
    bool Start(CallHandler onCall, GoneHandler onGone, unsigned maxCalls = kCardServerMaxCalls);
    std::string LastError() const;
    // Stops listening, ends the connections and joins the listen thread.
    // Calls in progress finish first.
    void Stop();
    // Where the endpoint lives (socket path on Linux, endpoint name on Windows).
    std::string Address() const;

    struct Impl;
private:
    std::unique_ptr<Impl> m_impl;
};

// Client end: binds to the endpoint on the first call.  On Linux it sends
// nothing before it has checked the server's credentials: the peer must be
// the account that owns the run directory, or root.
class CardServerConnection {
public:
    CardServerConnection();
    ~CardServerConnection();
    CardServerConnection(const CardServerConnection&) = delete;
    CardServerConnection& operator=(const CardServerConnection&) = delete;

    enum class Failure { None, NoServer, UntrustedServer, Refused, Broken };

    bool Connect();
    // Why the last Connect or Call failed.
    Failure LastFailure() const;
    // Sends the record and replaces it with the server's answer.  False when
    // the server cannot be reached or refused the record.  A connection that
    // the server has closed meanwhile (it closes idle ones) is made again
    // before the record is sent.
    bool Call(std::span<std::uint8_t, kCardServerRecordSize> record);
    void Close();
    bool Connected() const;

    // For tests of the transport: sends `bytes` as one call of any size and
    // reads the answer into `answer`; false when the server refused it.
    bool CallRaw(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> answer);

    struct Impl;
private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform
