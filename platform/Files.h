// Files: appending a text line, replacing a whole file atomically, paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Appends `text` to the file, creating it (owner-only) when missing, in one
// write.  Text-file line ends of the target: "\n" becomes CR LF on Windows.
// Refuses a symbolic link (or reparse point) in the file's place.
bool AppendTextToFile(const std::string& path, std::string_view text);

// Makes sure the file is a regular file of this account: creates it empty
// and owner-only when missing, and with `empty` empties it.  Never follows a
// symbolic link (or reparse point) in its place, and leaves alone anything
// that is not a regular file of this account (false).  Windows leaves the
// owner to the file's access list.
bool PrepareOwnFile(const std::string& path, bool empty);

// Replaces the file's whole contents: writes a temporary file in the same
// folder, flushes it to disk and renames it over the old one, so a crash or a
// full disk leaves either the old or the new file, never a broken one.  An
// existing file keeps its permissions; a new one is its owner's only (0600 on
// Linux, the folder's inherited access list on Windows); a symbolic link is
// followed to its target.  The temporary copy ("<name>.tmp<process>.<n>..."),
// which holds the new contents, is its owner's only until it replaces the file
// and stays held by the writer (Linux: a lock on it; Windows: opened without
// sharing) so that RemoveStaleRewriteCopies tells a live copy from a stale one.
bool WriteFileAtomically(const std::string& path, const void* data, std::size_t size);

// Removes the temporary copies of the file that WriteFileAtomically left
// behind in its folder when the process writing them died: those whose name
// is the file's own name followed by the writer's temporary suffix and that no
// live writer holds.  Other files, and copies being written now, stay.
void RemoveStaleRewriteCopies(const std::string& path);

// Outcome of ReadRegularFile.
enum class FileReadStatus {
    Read,       // the whole file is in the buffer
    Missing,    // nothing of that name (the file or a folder on its way does not exist)
    NotRegular, // a folder, FIFO, device or socket in the file's place
    TooLarge,   // more than the limit
    Failed,     // there, but it cannot be opened or read (permissions, I/O error)
};

// Reads a whole regular file of at most `maxSize` bytes.  `resize(n)` makes
// the caller's buffer n bytes long, keeping its first bytes, and answers its
// first byte (null refuses: Failed); it is called with growing sizes and last
// with the number of bytes read.  The file is opened without waiting, so a
// FIFO or a device in its place is refused at once instead of blocking or
// streaming without end.
FileReadStatus ReadRegularFile(const std::string& path, std::size_t maxSize,
                               const std::function<std::uint8_t*(std::size_t)>& resize);

// fopen with a stdio mode ("rb", "r+b", ...).  On Windows the file is opened
// so that WriteFileAtomically may replace it while this stream is open (the
// stream keeps reading the old contents, as it does on Linux).
std::FILE* OpenFileStream(const std::string& path, const char* mode);

// Serialises read-modify-write rewrites of one file between processes: taken
// before the file is read, released after WriteFileAtomically replaced it.
// Linux: flock on the file itself, taken again when the file was replaced
// meanwhile; Windows: a named mutex derived from the file's full path.  Only
// a regular file is locked: a FIFO or device in its place is refused at once.
class FileRewriteLock {
public:
    FileRewriteLock() = default;
    ~FileRewriteLock() { Release(); }
    FileRewriteLock(const FileRewriteLock&) = delete;
    FileRewriteLock& operator=(const FileRewriteLock&) = delete;
    // Waits for the lock; false when the file is missing or cannot be locked.
    bool Acquire(const std::string& path);
    void Release();

private:
    int m_fd = -1;
    void* m_handle = nullptr;
};

// Whether a path on drive A ("a:" or "A:") finds no readable volume there; the
// probe shows no critical-error box.  Other paths, and every path on Linux,
// which has no drive letters: false.
bool DriveAVolumeMissing(const std::string& path);

// True for a full path: "/..." on Linux; "X:\...", "X:/..." or "\\server\..." on Windows.
bool IsAbsolutePath(const std::string& path);

// The folder and a name in it, with the target's separator ("/" or "\") put
// between them unless the folder already ends in one.
std::string JoinPath(const std::string& folder, const std::string& name);

} // namespace platform
