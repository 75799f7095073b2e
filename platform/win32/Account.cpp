/*
 * Asks Windows for the current user's name, giving an empty string on failure.
 */
#include "platform/Account.h"

#include <windows.h>

namespace platform {

std::string CurrentAccountName() {
    char name[257];
    DWORD length = sizeof(name);
    if (!GetUserNameA(name, &length) || length == 0) return {};
    // length includes the terminating null: "bob" reports 4.
    return std::string(name, length - 1);
}

bool FolderWritableByOthers(const std::string&) { return false; }

}  // namespace platform
