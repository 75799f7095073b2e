// Named events and named file mappings shared between the card server and its
// clients.
//
// The server creates them read-write; clients open them read-only: a client can
// wait for an event and read a mapping, but can neither signal nor write, so no
// client can forge a card event or the callback area.
//
// Windows: real named Win32 events and file mappings (clients get SYNCHRONIZE
// and FILE_MAP_READ only).  Linux: one small file per name in the run
// directory (platform/Directories.h), mapped shared; an event is a state word
// and a futex sequence word in it.  A client that starts before the server
// gets OpenResult::NotFound and may try again later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

enum class OpenResult { Ok, NotFound, Failed };
enum class CreateResult { Created, AlreadyExists, Failed };
enum class WaitResult { Signalled, TimedOut, Failed };

class NamedEvent {
public:
    NamedEvent() = default;
    ~NamedEvent() { Close(); }
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // Server side: creates the manual-reset event, not signalled, or takes over
    // one a former server left behind (clients that still hold it keep working).
    CreateResult Create(const std::string& name);
    // Client side: opens an existing event for waiting only.
    OpenResult Open(const std::string& name);
    void Close();
    bool IsOpen() const;
    // Only on an event this process created.
    bool Set();
    bool Reset();
    // Wakes every thread waiting now and leaves the event reset.
    bool Pulse();
    // Waits up to `timeoutMs` milliseconds (-1: no limit).
    WaitResult Wait(int timeoutMs);
    // Waits for the first of several events; its index, -1 on time-out, -2 on failure.
    static int WaitAny(NamedEvent* const* events, std::size_t count, int timeoutMs);
    // How often the event was set or pulsed so far, so that a waiter can tell
    // how many signals it slept through (Linux); 0 where the system keeps no
    // count (Windows).
    std::uint32_t Sequence() const;

private:
    void* m_handle = nullptr;        // Windows: the event handle
    void* m_base = nullptr;          // Linux: the mapped file
    std::size_t m_mapped = 0;
    int m_fd = -1;
    bool m_writable = false;
};

class NamedMapping {
public:
    NamedMapping() = default;
    ~NamedMapping() { Close(); }
    NamedMapping(const NamedMapping&) = delete;
    NamedMapping& operator=(const NamedMapping&) = delete;

    // Server side: creates the area of `size` bytes, zero-filled, read-write.
    // With `exclusive`, a name that another live creator holds gives
    // AlreadyExists and nothing is opened (single-instance test); without it an
    // existing area is taken over.
    CreateResult Create(const std::string& name, std::size_t size, bool exclusive = false);
    // Client side: maps an existing area of at least `size` bytes read-only.
    OpenResult Open(const std::string& name, std::size_t size);
    void Close();
    bool IsOpen() const { return m_data != nullptr; }
    bool IsWritable() const { return m_writable; }
    const void* Data() const { return m_data; }
    // Null unless this process created the area.
    void* WritableData() { return m_writable ? m_data : nullptr; }
    std::size_t Size() const { return m_size; }

private:
    void* m_handle = nullptr;        // Windows: the mapping handle
    void* m_data = nullptr;
    void* m_base = nullptr;          // Linux: the whole mapped file
    std::size_t m_mapped = 0;
    std::size_t m_size = 0;
    int m_fd = -1;
    bool m_writable = false;
};

} // namespace platform
