/*
 * Accepts a file only if it is regular, named by an absolute path, owned by root or the effective
 * user, and not writable by group or others; its immediate folder is then checked too.
 */
#include "platform/TrustedFile.h"

#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

bool OwnedByUs(const struct stat& st)
{
    return st.st_uid == 0 || st.st_uid == geteuid();
}

} // namespace

bool FileIsTrustedForLoading(const std::string& path)
{
    struct stat file {};
    if (path.empty() || path[0] != '/' || stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode))
        return false;
    if (!OwnedByUs(file) || (file.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    std::string folder = path.substr(0, path.rfind('/'));
    // For "/x.so" the last slash is at 0, leaving an empty folder name.
    if (folder.empty())
        folder = "/";
    struct stat dir {};
    if (stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))
        return false;
    // In a sticky folder, other users cannot rename or delete files they do not own.
    if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0)
        return false;
    return OwnedByUs(dir) || (dir.st_mode & S_ISVTX) != 0;
}

} // namespace platform
