/*
 * Shares events and blocks of bytes between processes through small memory-mapped files.
 * CreateFile and OpenFile do the checking, sizing and mapping for both classes and hand over a
 * Mapped, whose fields the class then keeps until its Close. The object that created a name can
 * write and one that opened it can only read, so signalling belongs to the creator while waiting
 * works on both sides. Waiters sleep in the kernel on an event's sequence word, then judge from
 * the two event words and their own deadline whether to return.
 */
#include "platform/NamedObjects.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/CardServerCall.h"
#include "platform/Directories.h"

// Each name is a file in the run directory, one page long:
//   offset 0: magic (written last by the creator), kind, data size;
//   offset 64: the data: the mapping's bytes, or an event's state and sequence words.
// Only the creator opens it read-write; the file is 0644 in a folder that
// only its owner can write, and a client maps only files of that owner, so
// it can trust what it maps.

namespace platform {

namespace {

constexpr std::uint32_t kMagic = 0x4E515456; // "VTQN"
constexpr std::uint32_t kKindEvent = 1;
constexpr std::uint32_t kKindMapping = 2;
constexpr std::size_t kDataOffset = 64;

// Laid directly over the first bytes of the file, so creator and client must agree on it. The
// magic has to stay first: CreateFile clears everything after the first four bytes.
struct Header {
    std::uint32_t magic;
    std::uint32_t kind;
    std::uint32_t dataSize;
};

struct EventWords {
    std::uint32_t state;    // 1 set, 0 reset
    std::uint32_t sequence; // the futex word: changes on every Set and Pulse
};

// Gives atomic access to a plain 32-bit word in the mapping. The offset must be a multiple of 4,
// and on a client's read-only mapping only loads are possible, since a store would fault.
std::atomic_ref<std::uint32_t> Word(void* base, std::size_t offset)
{
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(static_cast<char*>(base) + offset));
}

constexpr std::size_t kMagicOffset = offsetof(Header, magic);
constexpr std::size_t kStateOffset = kDataOffset + offsetof(EventWords, state);
constexpr std::size_t kSequenceOffset = kDataOffset + offsetof(EventWords, sequence);

// The name must be a single path component: without a slash it cannot leave the run directory, and
// refusing a leading dot rules out "." and "..". The cast keeps bytes from 0x80 up from counting
// as negative where char is signed.
bool ValidName(const std::string& name)
{
    if (name.empty() || name.size() > 200 || name[0] == '.')
        return false;
    for (char c : name)
        if (c == '/' || c == '\0' || static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

// Adds the header room and rounds up to whole pages. With 4096-byte pages, 8 data bytes give 72
// and so 4096; 4033 data bytes give 4097 and so 8192.
std::size_t FileSizeFor(std::size_t dataSize)
{
    std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t total = kDataOffset + dataSize;
    return (total + page - 1) / page * page;
}

// Has no destructor: whoever holds one must either call Unmap or pass the fields on.
struct Mapped {
    int fd = -1;
    void* base = nullptr;
    std::size_t size = 0;
};

// Copes with a half-built Mapped, so error paths can call it at any stage. Closing the descriptor
// also gives up this holder's lock.
void Unmap(Mapped& m)
{
    if (m.base != nullptr)
        ::munmap(m.base, m.size);
    if (m.fd >= 0)
        ::close(m.fd);
    m = {};
}

// The creator's side.  `exclusive`: hold an exclusive lock on the file for as
// long as it is open, and answer AlreadyExists when another process holds it.
CreateResult CreateFile(const std::string& name, std::uint32_t kind, std::size_t dataSize, bool exclusive,
                        Mapped& out)
{
    if (!ValidName(name) || dataSize > 0x10000000)
        return CreateResult::Failed;
    // Only in a run directory of this account (or root) that nobody else can write.
    if (PrepareRunDirectory() != RunDirectoryStatus::Usable)
        return CreateResult::Failed;
    std::string dir = RunDirectory();
    // The file is opened relative to this descriptor, so the folder checked below is the one used
    // even if the path is renamed meanwhile.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return CreateResult::Failed;
    struct stat ds {};
    if (::fstat(dirFd, &ds) != 0 || (ds.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        (ds.st_uid != 0 && ds.st_uid != ::geteuid())) {
        ::close(dirFd);
        return CreateResult::Failed;
    }
    // Without O_EXCL an existing file is taken over, which lets a restarted creator reuse its old
    // name.
    int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    ::close(dirFd);
    if (fd < 0)
        return CreateResult::Failed;
    Mapped m;
    m.fd = fd;
    struct stat fs {};
    // The mode is set again because the umask may have narrowed it: with umask 077 the new file
    // would be 0600 and other accounts could not open it.
    if (::fstat(fd, &fs) != 0 || !S_ISREG(fs.st_mode) || fs.st_uid != ::geteuid() || ::fchmod(fd, 0644) != 0) {
        Unmap(m);
        return CreateResult::Failed;
    }
    // Locked before the size or contents are touched, so a refused second creator leaves the
    // holder's data as it was.
    if (exclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Read errno before Unmap, whose system calls may overwrite it.
        bool held = errno == EWOULDBLOCK;
        Unmap(m);
        return held ? CreateResult::AlreadyExists : CreateResult::Failed;
    }
    std::size_t size = FileSizeFor(dataSize);
    // The file only ever grows here; cutting it would make other processes that still map the lost
    // pages fault on access.
    if (static_cast<std::size_t>(fs.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        Unmap(m);
        return CreateResult::Failed;
    }
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        Unmap(m);
        return CreateResult::Failed;
    }
    m.base = base;
    m.size = size;
    auto* header = static_cast<Header*>(base);
    std::uint32_t oldMagic = Word(base, kMagicOffset).load(std::memory_order_acquire);
    // A file of the right kind with enough room keeps its contents, including an event's sequence
    // number. Each class's Create therefore clears what must not survive.
    if (oldMagic != kMagic || header->kind != kind || header->dataSize < dataSize) {
        // A new file (or a stale one of another shape): lay it out afresh.
        Word(base, kMagicOffset).store(0, std::memory_order_release);
        std::memset(static_cast<char*>(base) + sizeof(std::uint32_t), 0, size - sizeof(std::uint32_t));
        header->kind = kind;
        header->dataSize = static_cast<std::uint32_t>(dataSize);
        // Release order pairs with the acquire load in OpenFile: a client that sees this magic
        // also sees the kind and size written before it.
        Word(base, kMagicOffset).store(kMagic, std::memory_order_release);
    }
    out = m;
    return CreateResult::Created;
}

// NotFound covers what may still appear: no folder, no file, a file still too short or a magic not
// yet written. A wrong kind, too small a data size or a failed check gives Failed. `out` is
// written only on success.
OpenResult OpenFile(const std::string& name, std::uint32_t kind, std::size_t dataSize, Mapped& out)
{
    if (!ValidName(name))
        return OpenResult::Failed;
    std::string dir = RunDirectory();
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return errno == ENOENT ? OpenResult::NotFound : OpenResult::Failed;
    // A folder that others than its owner can write holds nothing to trust.
    struct stat ds {};
    if (::fstat(dirFd, &ds) != 0 || (ds.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(dirFd);
        return OpenResult::Failed;
    }
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dirFd);
    if (fd < 0)
        return errno == ENOENT ? OpenResult::NotFound : OpenResult::Failed;
    Mapped m;
    m.fd = fd;
    struct stat fs {};
    // Made by the folder's owner, the server's account (or root), and
    // writable by nobody else.
    if (::fstat(fd, &fs) != 0 || !S_ISREG(fs.st_mode) || (fs.st_uid != ds.st_uid && fs.st_uid != 0) ||
        (fs.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Unmap(m);
        return OpenResult::Failed;
    }
    std::size_t size = FileSizeFor(dataSize);
    // Checked before mapping, because touching a page beyond the end of the file raises SIGBUS.
    if (static_cast<std::size_t>(fs.st_size) < size) {
        Unmap(m);
        return OpenResult::NotFound; // still being made
    }
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        Unmap(m);
        return OpenResult::Failed;
    }
    m.base = base;
    m.size = size;
    const auto* header = static_cast<const Header*>(base);
    if (Word(base, kMagicOffset).load(std::memory_order_acquire) != kMagic) {
        Unmap(m);
        return OpenResult::NotFound;
    }
    if (header->kind != kind || header->dataSize < dataSize) {
        Unmap(m);
        return OpenResult::Failed;
    }
    out = m;
    return OpenResult::Ok;
}

// FUTEX_WAIT sleeps only if the word still equals `value`, compared atomically by the kernel, so a
// Set just before the sleep is not missed. For FUTEX_WAKE `value` is the number of waiters to
// wake. The timeout is relative.
long Futex(std::uint32_t* word, int op, std::uint32_t value, const struct timespec* timeout)
{
    // Shared futexes (no FUTEX_PRIVATE_FLAG): the word lives in a file mapping
    // that other processes see.  FUTEX_WAIT needs only read access to it.
    return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

std::uint32_t* SequenceWord(void* base)
{
    return reinterpret_cast<std::uint32_t*>(static_cast<char*>(base) + kSequenceOffset);
}

using Clock = std::chrono::steady_clock;

} // namespace

// ---------------------------------------------------------------- events

CreateResult NamedEvent::Create(const std::string& name)
{
    Close();
    Mapped m;
    CreateResult r = CreateFile(name, kKindEvent, sizeof(EventWords), false, m);
    if (r != CreateResult::Created)
        return r;
    m_fd = m.fd;
    m_base = m.base;
    m_mapped = m.size;
    m_writable = true;
    // A reused file may still say 1 from an earlier run, which would release waiters at once.
    // Reset does nothing until m_base and m_writable are set, so it comes last.
    Reset();
    return r;
}

OpenResult NamedEvent::Open(const std::string& name)
{
    Close();
    Mapped m;
    OpenResult r = OpenFile(name, kKindEvent, sizeof(EventWords), m);
    if (r != OpenResult::Ok)
        return r;
    m_fd = m.fd;
    m_base = m.base;
    m_mapped = m.size;
    m_writable = false;
    return r;
}

// Also right for an object that was never opened. The file stays in the run directory for a later
// Create.
void NamedEvent::Close()
{
    Mapped m{m_fd, m_base, m_mapped};
    Unmap(m);
    m_fd = -1;
    m_base = nullptr;
    m_mapped = 0;
    m_writable = false;
}

bool NamedEvent::IsOpen() const
{
    return m_base != nullptr;
}

std::uint32_t NamedEvent::Sequence() const
{
    return m_base ? Word(m_base, kSequenceOffset).load(std::memory_order_acquire) : 0;
}

// The event stays set until Reset or Pulse, and every waiter is woken. The sequence must change
// before the wake, or a woken thread could find nothing new and sleep again.
bool NamedEvent::Set()
{
    if (!m_writable)
        return false;
    Word(m_base, kStateOffset).store(1, std::memory_order_release);
    Word(m_base, kSequenceOffset).fetch_add(1, std::memory_order_acq_rel);
    Futex(SequenceWord(m_base), FUTEX_WAKE, INT_MAX, nullptr);
    return true;
}

// Leaves the sequence alone, so a waiter released by Set still notices it: it saw 7, Set made it
// 8, and 8 differs from 7 although the state is 0 again.
bool NamedEvent::Reset()
{
    if (!m_writable)
        return false;
    Word(m_base, kStateOffset).store(0, std::memory_order_release);
    return true;
}

bool NamedEvent::Pulse()
{
    if (!m_writable)
        return false;
    // Waiters compare the sequence word with what they saw when they began, so
    // every thread already waiting counts the pulse even after the reset below.
    Word(m_base, kSequenceOffset).fetch_add(1, std::memory_order_acq_rel);
    Futex(SequenceWord(m_base), FUTEX_WAKE, INT_MAX, nullptr);
    // Clears an earlier Set too, so a wait that begins after the pulse sleeps.
    Word(m_base, kStateOffset).store(0, std::memory_order_release);
    return true;
}

WaitResult NamedEvent::Wait(int timeoutMs)
{
    NamedEvent* self = this;
    int r = WaitAny(&self, 1, timeoutMs);
    if (r == 0)
        return WaitResult::Signalled;
    return r == -1 ? WaitResult::TimedOut : WaitResult::Failed;
}

// Returns the lowest index that is signalled, -1 on time-out or -2 on failure. A negative time-out
// waits without limit. Nothing is reset, so an event left set is returned again by the next call.
int NamedEvent::WaitAny(NamedEvent* const* events, std::size_t count, int timeoutMs)
{
    if (events == nullptr || count == 0 || count > FUTEX_WAITV_MAX)
        return -2;
    for (std::size_t i = 0; i < count; ++i)
        if (events[i] == nullptr || events[i]->m_base == nullptr)
            return -2;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    // Taken once, before the loop: loading these again in each round would swallow a pulse that
    // came between two looks.
    std::vector<std::uint32_t> seen(count);
    for (std::size_t i = 0; i < count; ++i)
        seen[i] = Word(events[i]->m_base, kSequenceOffset).load(std::memory_order_acquire);
    for (;;) {
        for (std::size_t i = 0; i < count; ++i) {
            void* base = events[i]->m_base;
            if (Word(base, kStateOffset).load(std::memory_order_acquire) == 1 ||
                Word(base, kSequenceOffset).load(std::memory_order_acquire) != seen[i])
                return static_cast<int>(i);
        }
        struct timespec rel {};
        const struct timespec* relPtr = nullptr;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
            // Tested after the events, so a time-out of 0 still looks once and a signal at the
            // last moment still counts.
            if (left <= 0)
                return -1;
            rel.tv_sec = static_cast<time_t>(left / 1000000000);
            rel.tv_nsec = static_cast<long>(left % 1000000000);
            relPtr = &rel;
        }
        long r;
        if (count == 1) {
            r = Futex(SequenceWord(events[0]->m_base), FUTEX_WAIT, seen[0], relPtr);
        } else {
            std::vector<struct futex_waitv> waiters(count);
            for (std::size_t i = 0; i < count; ++i) {
                waiters[i] = {};
                waiters[i].val = seen[i];
                waiters[i].uaddr = reinterpret_cast<std::uintptr_t>(SequenceWord(events[i]->m_base));
                waiters[i].flags = FUTEX_32;
            }
            struct timespec abs {};
            const struct timespec* absPtr = nullptr;
            // futex_waitv wants an absolute time where FUTEX_WAIT takes a relative one. The
            // nanoseconds must stay below one second: 10 s 700000000 ns plus 500000000 ns becomes
            // 11 s 200000000 ns.
            if (relPtr != nullptr) {
                ::clock_gettime(CLOCK_MONOTONIC, &abs);
                abs.tv_sec += rel.tv_sec;
                abs.tv_nsec += rel.tv_nsec;
                if (abs.tv_nsec >= 1000000000) {
                    abs.tv_sec += 1;
                    abs.tv_nsec -= 1000000000;
                }
                absPtr = &abs;
            }
            r = ::syscall(SYS_futex_waitv, waiters.data(), static_cast<unsigned>(count), 0u, absPtr,
                          CLOCK_MONOTONIC);
            if (r < 0 && errno == ENOSYS) {
                // Kernels before 5.16: look again every few milliseconds.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
        }
        // EAGAIN means a word changed before the sleep began. Like a signal, a time-out or a wake,
        // it leads back to the loop, where the words and the deadline decide.
        if (r < 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT)
            return -2;
    }
}

// ---------------------------------------------------------------- mappings

CreateResult NamedMapping::Create(const std::string& name, std::size_t size, bool exclusive)
{
    Close();
    Mapped m;
    CreateResult r = CreateFile(name, kKindMapping, size, exclusive, m);
    if (r != CreateResult::Created)
        return r;
    m_fd = m.fd;
    m_base = m.base;
    m_mapped = m.size;
    m_data = static_cast<char*>(m.base) + kDataOffset;
    // m_size is what the caller asked for, while m_mapped is the page-rounded length that munmap
    // needs.
    m_size = size;
    m_writable = true;
    // CreateFile keeps the bytes of a matching old file, so they are cleared here.
    std::memset(m_data, 0, size);
    return r;
}

OpenResult NamedMapping::Open(const std::string& name, std::size_t size)
{
    Close();
    Mapped m;
    OpenResult r = OpenFile(name, kKindMapping, size, m);
    if (r != OpenResult::Ok)
        return r;
    m_fd = m.fd;
    m_base = m.base;
    m_mapped = m.size;
    m_data = static_cast<char*>(m.base) + kDataOffset;
    m_size = size;
    m_writable = false;
    return r;
}

// m_data points into the mapping and must go with it. For an exclusive mapping this also frees the
// name for another creator.
void NamedMapping::Close()
{
    Mapped m{m_fd, m_base, m_mapped};
    Unmap(m);
    m_fd = -1;
    m_base = nullptr;
    m_mapped = 0;
    m_data = nullptr;
    m_size = 0;
    m_writable = false;
}

} // namespace platform
