/*
 * Finds the Windows folder and the run folder, each from an override first and then from an
 * environment variable; only the Windows folder goes on to ask the system. One mutex guards both
 * overrides, which may be set from any thread, and it is released before the environment is read.
 */
#include "platform/Directories.h"

#include <cstdlib>
#include <mutex>
#include <windows.h>

#include "platform/Environment.h"

namespace platform {

namespace {
std::mutex g_lock;
std::string g_windowsDir;
std::string g_runDir;

std::string FromEnvironment(const char* value)
{
    return (value != nullptr && *value != '\0') ? std::string(value) : std::string();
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
    std::string fromEnv = FromEnvironment(TrustedEnvironment("VELQUIST_WINDOWS_DIR"));
    if (!fromEnv.empty()) {
        out = fromEnv;
        return true;
    }
    char buf[MAX_PATH];
    UINT n = ::GetWindowsDirectoryA(buf, sizeof(buf));
    // On success n excludes the terminating null; a value of the buffer's size or more is the size
    // needed, and buf holds no usable path.
    if (n == 0 || n >= sizeof(buf))
        return false;
    out.assign(buf, n);
    return true;
}

void SetWindowsDirectoryOverride(const std::string& folder)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // An empty folder removes the override, because WindowsDirectory treats empty as unset.
    g_windowsDir = folder;
}

std::string RunDirectory()
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_runDir.empty())
            return g_runDir;
    }
    return FromEnvironment(std::getenv("TOLVEX_RUN_DIR"));
}

void SetRunDirectoryOverride(const std::string& folder)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_runDir = folder;
}

} // namespace platform
