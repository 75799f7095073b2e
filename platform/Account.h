// The account the process runs under, and who may write a folder.
#pragma once

#include <string>

namespace platform {

// The name of the account the process runs under, taken from the system's
// account records (never from the environment); empty when it cannot be read.
std::string CurrentAccountName();

// True when accounts other than the folder's owner may create files in it
// (group or world write on Linux).  Windows: always false; folders named in
// the configuration are expected to be the user's own.
bool FolderWritableByOthers(const std::string& path);

}  // namespace platform
