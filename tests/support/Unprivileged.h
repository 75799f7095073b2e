// Parts of a test that must run without privileges (Linux).  Root ignores
// permission bits, so a check that a file cannot be read runs in a child
// process that has given root up; a test run by another account needs nothing.
#pragma once

#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace suite::test {

// The ids a child of a root test takes (the customary "nobody" numbers; the
// kernel needs no account of that name).
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

// The exit code of a child that could not give root up: the test is skipped.
inline constexpr int kCannotDropPrivileges = 77;

// In the child: gives root up when it has it.  False when that fails.
inline bool DropPrivileges()
{
    if (::geteuid() != 0)
        return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(kUnprivilegedGid) == 0 && ::setuid(kUnprivilegedUid) == 0 &&
           ::geteuid() == kUnprivilegedUid;
}

// Makes a file or folder the unprivileged child's own (nothing to do when the
// test itself runs without root).
inline bool GiveToUnprivileged(const std::string& path)
{
    return ::geteuid() != 0 || ::chown(path.c_str(), kUnprivilegedUid, kUnprivilegedGid) == 0;
}

} // namespace suite::test
