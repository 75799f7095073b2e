/*
 * Looks up the account the process acts as and tests a folder's write permissions for group and
 * others.
 */
#include "platform/Account.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace platform {

std::string CurrentAccountName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // For an account without a passwd entry the call returns 0 but leaves result null, so both are
    // tested.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
        result == nullptr || result->pw_name == nullptr)
        return {};
    return result->pw_name;
}

bool FolderWritableByOthers(const std::string& path) {
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) return false;
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace platform
