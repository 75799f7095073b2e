// The running program's file version as "%d.%d.%d.%d": from the version
// resource of the program file on Windows, the build's version on Linux.
#pragma once

#include <string>

namespace platform {
bool ReadProgramFileVersion(std::string& out);
}
