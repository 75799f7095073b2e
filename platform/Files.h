// Files: appending a text line, replacing a whole file atomically, paths.
#pragma once

#include <cstddef>
#include <cstdio>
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
// existing file keeps its permissions; a symbolic link is followed to its target.
bool WriteFileAtomically(const std::string& path, const void* data, std::size_t size);

// fopen with a stdio mode ("rb", "r+b", ...).  On Windows the file is opened
// so that WriteFileAtomically may replace it while this stream is open (the
// stream keeps reading the old contents, as it does on Linux).
std::FILE* OpenFileStream(const std::string& path, const char* mode);

// Serialises read-modify-write rewrites of one file between processes: taken
// before the file is read, released after WriteFileAtomically replaced it.
// Linux: flock on the file itself, taken again when the file was replaced
// meanwhile; Windows: a named mutex derived from the file's full path.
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
