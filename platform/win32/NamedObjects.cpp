/*
 * Wraps named Win32 events and shared memory so that one process creates and writes while others
 * open and wait or read. Create gives a writable object with an explicit access list; Open asks
 * for the least access and leaves m_writable false, which blocks Set, Reset and Pulse. Each Create
 * or Open first closes what the object held, so a failed call leaves it closed.
 */
#include "platform/NamedObjects.h"

#include <cstring>
#include <vector>
#include <windows.h>
// after windows.h, which it needs
#include <sddl.h>

namespace platform {

namespace {

// Everyone may wait (SYNCHRONIZE) or read (generic read); only the system,
// administrators and the creating process itself (whose handle is granted on
// creation) may signal or write.
struct Security {
    explicit Security(const char* sddl)
    {
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
            attributes.nLength = sizeof(attributes);
            attributes.lpSecurityDescriptor = descriptor;
            attributes.bInheritHandle = FALSE;
        }
    }
    // The conversion function allocates the descriptor with LocalAlloc, so it is freed with
    // LocalFree. The object must outlive the Create call that uses get().
    ~Security()
    {
        if (descriptor != nullptr)
            ::LocalFree(descriptor);
    }
    SECURITY_ATTRIBUTES* get() { return descriptor != nullptr ? &attributes : nullptr; }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{};
};

constexpr const char* kEventSddl = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100000;;;WD)";
constexpr const char* kMappingSddl = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;WD)";

// Barring backslashes rules out prefixes such as "Global\", so names stay in the caller's default
// namespace.
bool ValidName(const std::string& name)
{
    return !name.empty() && name.size() < MAX_PATH && name.find('\\') == std::string::npos;
}

} // namespace

// ---------------------------------------------------------------- events

CreateResult NamedEvent::Create(const std::string& name)
{
    Close();
    if (!ValidName(name))
        return CreateResult::Failed;
    Security security(kEventSddl);
    // TRUE makes it a manual-reset event: once set, it releases every waiter until it is reset.
    // FALSE starts it unsignalled.
    HANDLE h = ::CreateEventA(security.get(), TRUE, FALSE, name.c_str());
    if (h == nullptr)
        return CreateResult::Failed;
    m_handle = h;
    m_writable = true;
    // An existing event of this name is opened instead and may still be signalled, so it is reset
    // to start like a new one. The error code is read before another API call can change it.
    if (::GetLastError() == ERROR_ALREADY_EXISTS)
        ::ResetEvent(h);
    return CreateResult::Created;
}

OpenResult NamedEvent::Open(const std::string& name)
{
    Close();
    if (!ValidName(name))
        return OpenResult::Failed;
    // SYNCHRONIZE is all that Wait needs and all that the access list grants to everyone.
    HANDLE h = ::OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    if (h == nullptr) {
        DWORD error = ::GetLastError();
        return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? OpenResult::NotFound
                                                                                 : OpenResult::Failed;
    }
    m_handle = h;
    m_writable = false;
    return OpenResult::Ok;
}

void NamedEvent::Close()
{
    if (m_handle != nullptr)
        ::CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
    m_writable = false;
}

bool NamedEvent::IsOpen() const
{
    return m_handle != nullptr;
}

std::uint32_t NamedEvent::Sequence() const
{
    return 0;
}

// m_writable is true only between a successful Create and the next Close, so a null handle does
// not reach SetEvent.
bool NamedEvent::Set()
{
    return m_writable && ::SetEvent(static_cast<HANDLE>(m_handle));
}

bool NamedEvent::Reset()
{
    return m_writable && ::ResetEvent(static_cast<HANDLE>(m_handle));
}

// Releases the threads waiting at this moment and leaves the event unsignalled; a Wait that begins
// later does not see it.
bool NamedEvent::Pulse()
{
    return m_writable && ::PulseEvent(static_cast<HANDLE>(m_handle));
}

// A negative timeout waits forever and 0 only tests the state. The event stays signalled after a
// successful wait.
WaitResult NamedEvent::Wait(int timeoutMs)
{
    if (m_handle == nullptr)
        return WaitResult::Failed;
    DWORD r = ::WaitForSingleObject(static_cast<HANDLE>(m_handle),
                                    timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (r == WAIT_OBJECT_0)
        return WaitResult::Signalled;
    return r == WAIT_TIMEOUT ? WaitResult::TimedOut : WaitResult::Failed;
}

// Returns the index of a signalled event, -1 on timeout, or -2 for bad arguments or a failed wait.
// One null or closed entry rejects the whole list. If several events are signalled, the lowest
// index wins: with entries 1 and 3 set, the result is 1.
int NamedEvent::WaitAny(NamedEvent* const* events, std::size_t count, int timeoutMs)
{
    if (events == nullptr || count == 0 || count > MAXIMUM_WAIT_OBJECTS)
        return -2;
    std::vector<HANDLE> handles(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (events[i] == nullptr || events[i]->m_handle == nullptr)
            return -2;
        handles[i] = static_cast<HANDLE>(events[i]->m_handle);
    }
    DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(count), handles.data(), FALSE,
                                       timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (r < WAIT_OBJECT_0 + count)
        return static_cast<int>(r - WAIT_OBJECT_0);
    return r == WAIT_TIMEOUT ? -1 : -2;
}

// ---------------------------------------------------------------- mappings

CreateResult NamedMapping::Create(const std::string& name, std::size_t size, bool exclusive)
{
    Close();
    // The limit of 0x10000000 bytes keeps the size within the low 32-bit argument, so the high one
    // can be 0.
    if (!ValidName(name) || size == 0 || size > 0x10000000)
        return CreateResult::Failed;
    Security security(kMappingSddl);
    HANDLE h = ::CreateFileMappingA(INVALID_HANDLE_VALUE, security.get(), PAGE_READWRITE, 0,
                                    static_cast<DWORD>(size), name.c_str());
    if (h == nullptr)
        return CreateResult::Failed;
    // Must be read straight after the creation, before another call replaces the error code.
    bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    // An exclusive caller leaves the existing mapping untouched. Without `exclusive` it is shared,
    // and the memset below clears it for every process that has it mapped.
    if (existed && exclusive) {
        ::CloseHandle(h);
        return CreateResult::AlreadyExists;
    }
    void* view = ::MapViewOfFile(h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
    if (view == nullptr) {
        ::CloseHandle(h);
        return CreateResult::Failed;
    }
    // Stored only once both the handle and the view exist, so m_data and m_size are valid together
    // or not at all.
    m_handle = h;
    m_data = view;
    m_size = size;
    m_writable = true;
    std::memset(view, 0, size);
    return CreateResult::Created;
}

OpenResult NamedMapping::Open(const std::string& name, std::size_t size)
{
    Close();
    if (!ValidName(name) || size == 0)
        return OpenResult::Failed;
    HANDLE h = ::OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (h == nullptr) {
        DWORD error = ::GetLastError();
        return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? OpenResult::NotFound
                                                                                 : OpenResult::Failed;
    }
    // Fails if the existing mapping is too small for `size`. The view is read-only, so writing
    // through m_data would fault.
    void* view = ::MapViewOfFile(h, FILE_MAP_READ, 0, 0, size);
    if (view == nullptr) {
        ::CloseHandle(h);
        return OpenResult::Failed;
    }
    m_handle = h;
    m_data = view;
    m_size = size;
    m_writable = false;
    return OpenResult::Ok;
}

// Copes with an object that holds nothing, so repeated calls do no harm. Pointers into the view
// become invalid here.
void NamedMapping::Close()
{
    if (m_data != nullptr)
        ::UnmapViewOfFile(m_data);
    if (m_handle != nullptr)
        ::CloseHandle(static_cast<HANDLE>(m_handle));
    m_data = nullptr;
    m_handle = nullptr;
    m_size = 0;
    m_writable = false;
}

} // namespace platform
