// Whether a file may be loaded as code into the service: a library named in
// the configuration must not be replaceable by another account.
#pragma once

#include <string>

namespace platform {

// Linux: a regular file (after links) owned by root or the running account,
// writable by neither group nor others, in a folder that group and others
// cannot write either (unless the folder is sticky).  Windows: the file
// exists (its access list is the installation's concern).
bool FileIsTrustedForLoading(const std::string& path);

} // namespace platform
