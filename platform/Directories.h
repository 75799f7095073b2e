// Where the suite's shared files live: the Windows directory (home of the base
// "velquist.ini") and the card server's run directory (its named events,
// mappings and socket on Linux).
#pragma once

#include <string>

namespace platform {

// The Windows directory: GetWindowsDirectory on Windows; /etc on Linux.  The
// environment variable VELQUIST_WINDOWS_DIR, or SetWindowsDirectoryOverride,
// moves it (tests point it at a scratch folder); the variable is read as
// TrustedEnvironment reads it.  False when it cannot be found.
bool WindowsDirectory(std::string& out);
// An empty text removes the override.
void SetWindowsDirectoryOverride(const std::string& folder);

// The card server's run directory: /run/tolvex on Linux, moved by the
// environment variable TOLVEX_RUN_DIR or SetRunDirectoryOverride.  Windows
// keeps its named objects in the kernel's namespace and needs no folder: there
// the call answers the override or the variable, else an empty text.
std::string RunDirectory();
void SetRunDirectoryOverride(const std::string& folder);

} // namespace platform
