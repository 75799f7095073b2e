#include "platform/Directories.h"

#include <cstdlib>
#include <mutex>

#include "platform/Environment.h"

namespace platform {

namespace {
std::mutex g_lock;
std::string g_windowsDir;
std::string g_runDir;

std::string FromEnvironment(const char* value, const char* fallback)
{
    return (value != nullptr && *value != '\0') ? std::string(value) : std::string(fallback);
}
} // namespace

bool WindowsDirectory(std::string& out)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_windowsDir.empty()) {
            out = g_windowsDir;
            return true;
        }
    }
    // The folder of the base configuration: a program that runs with more
    // rights than its caller does not let the caller's environment choose it.
    out = FromEnvironment(TrustedEnvironment("VELQUIST_WINDOWS_DIR"), "/etc");
    return true;
}

void SetWindowsDirectoryOverride(const std::string& folder)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_windowsDir = folder;
}

std::string RunDirectory()
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_runDir.empty())
            return g_runDir;
    }
    return FromEnvironment(std::getenv("TOLVEX_RUN_DIR"), "/run/tolvex");
}

void SetRunDirectoryOverride(const std::string& folder)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_runDir = folder;
}

} // namespace platform
