/*
 * Returns the version string fixed at build time, never failing.
 */
#include "platform/Version.h"

#ifndef SUITE_FILE_VERSION
#define SUITE_FILE_VERSION "0.0.0.0"
#endif

namespace platform {
bool ReadProgramFileVersion(std::string& out)
{
    out = SUITE_FILE_VERSION;
    return true;
}
}
