/*
 * Reads, appends to, replaces and opens files through Win32 handles, mostly to control sharing and
 * links more closely than the C runtime does. WriteFileAtomically writes a uniquely named copy
 * beside the target and renames it over the target; RemoveStaleRewriteCopies later deletes copies
 * left by processes that have ended, recognising them by that same name pattern, so the two must
 * change together. FileRewriteLock serialises rewriters of one file across processes, but no
 * function here takes it: callers must hold it around their own read-change-write sequence.
 */
#include "platform/Files.h"
#include "platform/FileReadLoop.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace platform {

namespace {

// Loops because WriteFile takes a 32-bit count and may write less than asked. A size of 0x50000000
// goes out as 0x40000000 and then 0x10000000; size 0 succeeds without a call.
bool WriteAll(HANDLE file, const char* data, std::size_t size)
{
    while (size > 0) {
        DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        // A successful write of zero bytes counts as failure, since the loop would otherwise make
        // no progress.
        if (!::WriteFile(file, data, chunk, &written, nullptr) || written == 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

} // namespace

bool AppendTextToFile(const std::string& path, std::string_view text)
{
    if (path.empty())
        return false;
    // FILE_APPEND_DATA without FILE_WRITE_DATA makes the system place each write at the current
    // end of the file, even when other handles append too. The reparse-point flag opens a link
    // itself rather than its target, so the attribute test below can refuse it.
    HANDLE file = ::CreateFileA(path.c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        ::CloseHandle(file);
        return false;
    }
    // The trace file is a text file: LF becomes CR LF, as the C runtime's text mode does.
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        // "a\nb" becomes "a\r\nb"; text that already has CR LF gains a second CR.
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
    bool ok = WriteAll(file, out.data(), out.size());
    ::CloseHandle(file);
    return ok;
}

// Makes sure the file exists and can be opened for writing, and cuts it to zero length if `empty`
// is set. OPEN_ALWAYS keeps the contents at opening, so a link or folder is turned down before
// anything is truncated.
bool PrepareOwnFile(const std::string& path, bool empty)
{
    if (path.empty())
        return false;
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    // The order matters: SetEndOfFile runs only once the attributes have passed. The file pointer
    // is still at 0, so the cut leaves an empty file.
    bool ok = ::GetFileInformationByHandle(file, &info) &&
              (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
              (!empty || ::SetEndOfFile(file));
    ::CloseHandle(file);
    return ok;
}

// Readers of `path` see either the old contents or the new, not a half-written file. On failure
// the target keeps its old contents and the temporary copy is deleted. Null data is accepted only
// with size 0, which produces an empty file.
bool WriteFileAtomically(const std::string& path, const void* data, std::size_t size)
{
    if (path.empty() || (data == nullptr && size != 0))
        return false;
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return false;
    // Shared by all threads of the process, so two writers of the same path get different copy
    // names.
    static std::atomic<unsigned> counter{0};
    std::string temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        // Process 1234 writing "a.cfg" gets a name like "a.cfg.tmp1234.0.567". IsRewriteCopyName
        // parses this layout.
        temp = path + ".tmp" + std::to_string(::GetCurrentProcessId()) + "." +
               std::to_string(counter.fetch_add(1)) + "." + std::to_string(::GetTickCount());
        file = ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        // CREATE_NEW refuses a name that exists, and the next attempt uses a new counter value.
        // Other errors would recur, so they end the call.
        if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
            return false;
    }
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool ok = WriteAll(file, static_cast<const char*>(data), size);
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    ok = ok && ::FlushFileBuffers(file);
    // Closed even after a failed write, and before the move, because this handle shares nothing
    // and would block the rename.
    ok = ::CloseHandle(file) && ok;
    if (ok) {
        // A reader that has the file open at this moment makes the replacement
        // fail for a while: try again for up to about a second.
        ok = false;
        for (int attempt = 0; attempt < 100 && !ok; ++attempt) {
            ok = ::MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
            if (!ok) {
                DWORD error = ::GetLastError();
                // Access denied can also have a lasting cause, such as a read-only target; the
                // call then uses up all its attempts before failing.
                if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED && error != ERROR_LOCK_VIOLATION)
                    break;
                ::Sleep(10);
            }
        }
    }
    if (!ok) {
        ::DeleteFileA(temp.c_str());
        return false;
    }
    return true;
}

namespace {

// Whether a folder entry is one of WriteFileAtomically's copies of the file:
// "<name>.tmp" (in any case), the writer's process id, ".", a counter, "." and
// a tick count; the process id goes to `pid`.
bool IsRewriteCopyName(const char* entry, const std::string& prefix, unsigned long& pid)
{
    // With prefix "a.cfg.tmp", the entry "A.CFG.tmp1234.0.567" matches and yields pid 1234, while
    // "a.cfg.tmp1234.bak" fails at its second field, which has no digits.
    if (::_strnicmp(entry, prefix.c_str(), prefix.size()) != 0)
        return false;
    const char* p = entry + prefix.size();
    unsigned long long value = 0;
    for (int field = 0; field < 3; ++field) {
        const char* digits = p;
        unsigned long long number = 0;
        // Twenty digits are enough for any 64-bit number. A longer run stops here and then fails
        // the test for the dot or the end of the string.
        while (*p >= '0' && *p <= '9' && p - digits < 20)
            number = number * 10 + static_cast<unsigned>(*p++ - '0');
        if (p == digits)
            return false;
        if (field == 0)
            value = number;
        if (field < 2 && *p++ != '.')
            return false;
    }
    // Nothing may follow the third number, and the first must fit a 32-bit process id.
    if (*p != '\0' || value > 0xFFFFFFFFULL)
        return false;
    pid = static_cast<unsigned long>(value);
    return true;
}

// A process id since reused by another program also counts as running, so that copy is left for a
// later call.
bool ProcessRunning(DWORD pid)
{
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return ::GetLastError() == ERROR_ACCESS_DENIED; // there, but another account's
    DWORD code = 0;
    // A process that has ended can still be opened while someone holds a handle to it, so the exit
    // code decides.
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
}

} // namespace

void RemoveStaleRewriteCopies(const std::string& path)
{
    if (path.empty())
        return;
    // "C:\data\a.cfg" splits into the folder "C:\data\" and the prefix "a.cfg.tmp". The folder is
    // kept because the search returns bare names, and DeleteFileA needs it put back.
    const std::size_t slash = path.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp";
    WIN32_FIND_DATAA found{};
    HANDLE search = ::FindFirstFileA((folder + prefix + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        unsigned long pid = 0;
        // The wildcard is looser than the real pattern, so each name is parsed again. In this
        // do-while loop `continue` jumps to the FindNextFileA condition, so a skipped entry still
        // advances the search.
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
            !IsRewriteCopyName(found.cFileName, prefix, pid))
            continue;
        // A live writer (this process's other threads included) keeps its copy;
        // one still open elsewhere refuses the deletion (it was made without sharing).
        if (pid == ::GetCurrentProcessId() || ProcessRunning(pid))
            continue;
        ::DeleteFileA((folder + found.cFileName).c_str());
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
}

// Maps each outcome to a status: only an absent file or path, or an empty name, is Missing, while
// other opening errors are Failed. The contents go into memory supplied by `resize`.
FileReadStatus ReadRegularFile(const std::string& path, std::size_t maxSize,
                               const std::function<std::uint8_t*(std::size_t)>& resize)
{
    if (path.empty())
        return FileReadStatus::Missing;
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileReadStatus::Missing
                                                                              : FileReadStatus::Failed;
    }
    // Closes the handle on every return below, including after ReadToEnd has used it in the
    // lambda.
    struct HandleCloser {
        HANDLE handle;
        ~HandleCloser() { ::CloseHandle(handle); }
    } closer{file};
    // A pipe, a console or a serial port in the file's place is no file.
    if (::GetFileType(file) != FILE_TYPE_DISK)
        return FileReadStatus::NotRegular;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info))
        return FileReadStatus::Failed;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return FileReadStatus::NotRegular;
    const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // Tested in 64 bits before the cast, so a file of 4 GB or more cannot be cut down to a small
    // size where size_t has 32 bits.
    if (size > maxSize)
        return FileReadStatus::TooLarge;
    return ReadToEnd(static_cast<std::size_t>(size), maxSize, resize,
                     [file](std::uint8_t* buffer, std::size_t room, std::size_t& got) {
                         const DWORD chunk = room > 0x40000000 ? 0x40000000 : static_cast<DWORD>(room);
                         DWORD n = 0;
                         if (!::ReadFile(file, buffer, chunk, &n, nullptr))
                             return false;
                         // At the end of the file ReadFile succeeds with n = 0, so `got` becomes 0
                         // while the result is still true.
                         got = n;
                         return true;
                     });
}

// Waits without limit for a mutex named after the file, which must already exist. A Windows mutex
// belongs to the thread that acquired it, so Release must run on that same thread.
bool FileRewriteLock::Acquire(const std::string& path)
{
    Release();
    if (::GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return false;
    char full[MAX_PATH * 2];
    // The full path makes "a.cfg" and ".\a.cfg" lead to one name. As the current folder is used,
    // it must be right at the time of the call.
    DWORD n = ::GetFullPathNameA(path.c_str(), sizeof(full), full, nullptr);
    if (n == 0 || n >= sizeof(full))
        return false;
    // FNV-1a of the case-folded full path names the mutex.
    unsigned long long hash = 1469598103934665603ULL;
    for (DWORD i = 0; i < n; ++i) {
        // Slashes and ASCII letters are folded so that "C:/Data/A.cfg" and "c:\data\a.cfg" share a
        // mutex; other letters keep their case. Every process must fold and hash alike, or they
        // would lock different mutexes.
        char c = full[i] == '/' ? '\\' : full[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    char name[64];
    std::snprintf(name, sizeof(name), "VelquistFileRewrite-%016llx", hash);
    HANDLE mutex = ::CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr)
        return false;
    DWORD r = ::WaitForSingleObject(mutex, INFINITE);
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) { // an owner that died leaves it to us
        ::CloseHandle(mutex);
        return false;
    }
    m_handle = mutex;
    return true;
}

// Gives up ownership before closing; closing the handle alone would not release the mutex. Does
// nothing if no lock is held.
void FileRewriteLock::Release()
{
    if (m_handle != nullptr) {
        ::ReleaseMutex(static_cast<HANDLE>(m_handle));
        ::CloseHandle(static_cast<HANDLE>(m_handle));
        m_handle = nullptr;
    }
}

// Read modes are opened by hand to add FILE_SHARE_DELETE, which lets others rename or delete the
// file while the stream is open. Modes that create or write from the start go to fopen.
std::FILE* OpenFileStream(const std::string& path, const char* mode)
{
    if (mode == nullptr || mode[0] != 'r')
        return std::fopen(path.c_str(), mode);
    bool update = std::strchr(mode, '+') != nullptr;
    bool binary = std::strchr(mode, 'b') != nullptr;
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ | (update ? GENERIC_WRITE : 0),
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    // "r+b" gives _O_RDWR with _O_BINARY; plain "r" gives _O_RDONLY with _O_TEXT.
    int flags = (update ? _O_RDWR : _O_RDONLY) | (binary ? _O_BINARY : _O_TEXT);
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), flags);
    if (fd < 0) {
        ::CloseHandle(file);
        return nullptr;
    }
    std::FILE* stream = ::_fdopen(fd, mode);
    // The descriptor owns the handle by now, so _close releases both; CloseHandle here would leave
    // the descriptor dangling.
    if (stream == nullptr)
        ::_close(fd);
    return stream;
}

// True only for a path on drive A: whose volume cannot be read. Other paths return false without
// touching a drive.
bool DriveAVolumeMissing(const std::string& path)
{
    if (path.size() < 2 || (path[0] != 'a' && path[0] != 'A') || path[1] != ':')
        return false;
    // An empty floppy drive would otherwise ask the user to insert a disk.
    const UINT previous = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    const BOOL readable = ::GetVolumeInformationA("A:\\", nullptr, 0, nullptr, nullptr, nullptr,
                                                  nullptr, 0);
    ::SetErrorMode(previous);
    return !readable;
}

// "C:\x" and "\\server\share" qualify. "C:x" and "\x" do not, because they depend on the current
// folder or drive.
bool IsAbsolutePath(const std::string& path)
{
    if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':' && (path[2] == '\\' || path[2] == '/'))
        return true;
    return path.size() >= 3 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/') &&
           path[2] != '\\' && path[2] != '/';
}

// Adds a backslash only where needed: "C:\d" and "a" give "C:\d\a", while an empty folder returns
// the name alone.
std::string JoinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    if (folder.back() == '\\' || folder.back() == '/')
        return folder + name;
    return folder + "\\" + name;
}

} // namespace platform
