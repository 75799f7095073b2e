#include "platform/Files.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace platform {

namespace {

bool WriteAll(HANDLE file, const char* data, std::size_t size)
{
    while (size > 0) {
        DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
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
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
    bool ok = WriteAll(file, out.data(), out.size());
    ::CloseHandle(file);
    return ok;
}

bool PrepareOwnFile(const std::string& path, bool empty)
{
    if (path.empty())
        return false;
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = ::GetFileInformationByHandle(file, &info) &&
              (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
              (!empty || ::SetEndOfFile(file));
    ::CloseHandle(file);
    return ok;
}

bool WriteFileAtomically(const std::string& path, const void* data, std::size_t size)
{
    if (path.empty() || (data == nullptr && size != 0))
        return false;
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return false;
    static std::atomic<unsigned> counter{0};
    std::string temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temp = path + ".tmp" + std::to_string(::GetCurrentProcessId()) + "." +
               std::to_string(counter.fetch_add(1)) + "." + std::to_string(::GetTickCount());
        file = ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
            return false;
    }
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool ok = WriteAll(file, static_cast<const char*>(data), size);
    ok = ok && ::FlushFileBuffers(file);
    ok = ::CloseHandle(file) && ok;
    if (ok) {
        // A reader that has the file open at this moment makes the replacement
        // fail for a while: try again for up to about a second.
        ok = false;
        for (int attempt = 0; attempt < 100 && !ok; ++attempt) {
            ok = ::MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
            if (!ok) {
                DWORD error = ::GetLastError();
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

bool FileRewriteLock::Acquire(const std::string& path)
{
    Release();
    if (::GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return false;
    char full[MAX_PATH * 2];
    DWORD n = ::GetFullPathNameA(path.c_str(), sizeof(full), full, nullptr);
    if (n == 0 || n >= sizeof(full))
        return false;
    // FNV-1a of the case-folded full path names the mutex.
    unsigned long long hash = 1469598103934665603ULL;
    for (DWORD i = 0; i < n; ++i) {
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

void FileRewriteLock::Release()
{
    if (m_handle != nullptr) {
        ::ReleaseMutex(static_cast<HANDLE>(m_handle));
        ::CloseHandle(static_cast<HANDLE>(m_handle));
        m_handle = nullptr;
    }
}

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
    int flags = (update ? _O_RDWR : _O_RDONLY) | (binary ? _O_BINARY : _O_TEXT);
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), flags);
    if (fd < 0) {
        ::CloseHandle(file);
        return nullptr;
    }
    std::FILE* stream = ::_fdopen(fd, mode);
    if (stream == nullptr)
        ::_close(fd);
    return stream;
}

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

bool IsAbsolutePath(const std::string& path)
{
    if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':' && (path[2] == '\\' || path[2] == '/'))
        return true;
    return path.size() >= 3 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/') &&
           path[2] != '\\' && path[2] != '/';
}

std::string JoinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    if (folder.back() == '\\' || folder.back() == '/')
        return folder + name;
    return folder + "\\" + name;
}

} // namespace platform
