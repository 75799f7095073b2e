/*
 * Accepts a path if its attributes can be read and it is not a directory.
 */
#include "platform/TrustedFile.h"

#include <windows.h>

namespace platform {

bool FileIsTrustedForLoading(const std::string& path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

} // namespace platform
