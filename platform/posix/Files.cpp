#include "platform/Files.h"
#include "platform/FileReadLoop.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <utility>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Whether a folder entry is one of WriteFileAtomically's copies of the file:
// "<name>.tmp", the writer's process id, ".", a counter and the six letters
// or digits mkstemp put in place of "XXXXXX".
bool IsRewriteCopyName(const char* entry, const std::string& prefix)
{
    if (std::strncmp(entry, prefix.c_str(), prefix.size()) != 0)
        return false;
    const char* p = entry + prefix.size();
    const char* digits = p;
    while (*p >= '0' && *p <= '9')
        ++p;
    if (p == digits || *p != '.')
        return false;
    const char* rest = ++p;
    std::size_t n = std::strlen(rest);
    if (n < 7)
        return false;
    for (std::size_t i = 0; i + 6 < n; ++i)
        if (rest[i] < '0' || rest[i] > '9')
            return false;
    for (std::size_t i = n - 6; i < n; ++i)
        if (!std::isalnum(static_cast<unsigned char>(rest[i])))
            return false;
    return true;
}

// Whether a folder entry is WriteFileAtomically's copy of any file.
bool IsAnyRewriteCopyName(const char* entry)
{
    const char* tmp = nullptr;
    for (const char* p = std::strstr(entry, ".tmp"); p != nullptr; p = std::strstr(p + 1, ".tmp"))
        tmp = p;
    return tmp != nullptr && IsRewriteCopyName(entry, std::string(entry, static_cast<std::size_t>(tmp - entry) + 4));
}

// Folders that held no copy of any file when they were last looked through,
// as they were then: while a folder's modification time stays as it was, no
// entry was made in it since, so opening each of many tokens in one folder
// reads the folder once.  A folder changed in the last seconds is not
// remembered: its time may not yet tell a later change from that state.
std::mutex g_cleanFoldersLock;
std::map<std::pair<dev_t, ino_t>, timespec> g_cleanFolders;

bool FolderKnownClean(const struct stat& folder)
{
    std::lock_guard<std::mutex> guard(g_cleanFoldersLock);
    const auto it = g_cleanFolders.find({folder.st_dev, folder.st_ino});
    return it != g_cleanFolders.end() && it->second.tv_sec == folder.st_mtim.tv_sec &&
           it->second.tv_nsec == folder.st_mtim.tv_nsec;
}

void RememberCleanFolder(const struct stat& folder)
{
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec - folder.st_mtim.tv_sec < 3)
        return;
    std::lock_guard<std::mutex> guard(g_cleanFoldersLock);
    if (g_cleanFolders.size() >= 4096)
        g_cleanFolders.clear();
    g_cleanFolders[{folder.st_dev, folder.st_ino}] = folder.st_mtim;
}

std::string FolderOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace

bool AppendTextToFile(const std::string& path, std::string_view text)
{
    if (path.empty())
        return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, text.data(), text.size());
    ::close(fd);
    return ok;
}

bool PrepareOwnFile(const std::string& path, bool empty)
{
    if (path.empty())
        return false;
    // Without blocking: a FIFO put in the file's place must not hold the caller.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              (!empty || ::ftruncate(fd, 0) == 0);
    ::close(fd);
    return ok;
}

bool WriteFileAtomically(const std::string& requested, const void* data, std::size_t size)
{
    if (requested.empty() || (data == nullptr && size != 0))
        return false;
    std::string path = requested;
    struct stat old {};
    bool exists = ::lstat(path.c_str(), &old) == 0;
    if (exists && S_ISLNK(old.st_mode)) {
        // Replace the link's target, not the link.
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) == nullptr)
            return false;
        path = resolved;
        exists = ::lstat(path.c_str(), &old) == 0;
    }
    if (exists && !S_ISREG(old.st_mode))
        return false;

    // The copy is made 0600 (mkstemp) and locked before anything is written to
    // it; the lock, held until the copy has replaced the file, tells
    // RemoveStaleRewriteCopies that its writer is alive.
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + "XXXXXX";
        fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat made {}, named {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &made) == 0 &&
            ::lstat(temp.c_str(), &named) == 0 && made.st_dev == named.st_dev && made.st_ino == named.st_ino)
            break;
        // A cleaner took the fresh copy for a stale one: start again with another.
        ::close(fd);
        fd = -1;
    }
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, static_cast<const char*>(data), size);
    ok = ok && ::fsync(fd) == 0;
    if (ok && exists) {
        // The new contents are on disk: now the copy may take the old file's
        // permissions and owner.
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
        if (ok && ::geteuid() == 0)
            (void)::fchown(fd, old.st_uid, old.st_gid);
    }
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    ok = (::close(fd) == 0) && ok;
    if (!ok)
        return false;
    // Make the rename itself durable.
    int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return true;
}

void RemoveStaleRewriteCopies(const std::string& requested)
{
    if (requested.empty())
        return;
    std::string path = requested;
    char resolved[PATH_MAX];
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // The copies are made beside the link's target.
        if (::realpath(path.c_str(), resolved) == nullptr)
            return;
        path = resolved;
    }
    const std::string folder = FolderOf(path);
    const std::size_t slash = path.find_last_of('/');
    const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp";
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;
    struct stat before {};
    if (::fstat(dirFd, &before) == 0 && FolderKnownClean(before)) {
        ::close(dirFd);
        return;
    }
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        return;
    }
    std::vector<std::string> stale;
    bool anyCopy = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (IsRewriteCopyName(entry->d_name, prefix))
            stale.emplace_back(entry->d_name);
        else if (!anyCopy)
            anyCopy = IsAnyRewriteCopyName(entry->d_name);
    }
    if (stale.empty() && !anyCopy)
        RememberCleanFolder(before);
    for (const std::string& name : stale) {
        int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held {}, named {};
        // Unlocked means its writer is gone (a live writer holds the lock
        // until its copy has become the file).
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            ::unlinkat(dirFd, name.c_str(), 0);
        ::close(fd);
    }
    ::closedir(dir);
}

FileReadStatus ReadRegularFile(const std::string& path, std::size_t maxSize,
                               const std::function<std::uint8_t*(std::size_t)>& resize)
{
    if (path.empty())
        return FileReadStatus::Missing;
    // O_NONBLOCK: opening a FIFO without a writer returns at once; a regular
    // file reads the same with or without it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? FileReadStatus::Missing : FileReadStatus::Failed;
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return FileReadStatus::Failed;
    if (!S_ISREG(info.st_mode))
        return FileReadStatus::NotRegular;
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > maxSize)
        return FileReadStatus::TooLarge;
    return ReadToEnd(static_cast<std::size_t>(info.st_size), maxSize, resize,
                     [fd](std::uint8_t* buffer, std::size_t room, std::size_t& got) {
                         for (;;) {
                             const ssize_t n = ::read(fd, buffer, room);
                             if (n < 0 && errno == EINTR)
                                 continue;
                             if (n < 0)
                                 return false;
                             got = static_cast<std::size_t>(n);
                             return true;
                         }
                     });
}

bool FileRewriteLock::Acquire(const std::string& path)
{
    Release();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            return false;
        }
        int r;
        do {
            r = ::flock(fd, LOCK_EX);
        } while (r != 0 && errno == EINTR);
        struct stat held {}, now {};
        if (r == 0 && ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            m_fd = fd;
            return true;
        }
        ::close(fd);
        if (r != 0)
            return false;
        // The file was replaced while we waited: lock the new one.
    }
    return false;
}

void FileRewriteLock::Release()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

std::FILE* OpenFileStream(const std::string& path, const char* mode)
{
    return std::fopen(path.c_str(), mode);
}

bool DriveAVolumeMissing(const std::string&)
{
    return false;
}

bool IsAbsolutePath(const std::string& path)
{
    return !path.empty() && path[0] == '/';
}

std::string JoinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    if (folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

} // namespace platform
