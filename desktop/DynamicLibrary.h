// Run-time loading of libraries for the desktop programs.  Libraries are loaded by
// full path only: a bare file name is taken from the folder of the module that holds
// this code (the installation folder), never from a search that includes the current
// or the application folder.
#ifndef DESKTOP_DYNAMICLIBRARY_H
#define DESKTOP_DYNAMICLIBRARY_H

#include <string>

namespace desktop {

using LibraryHandle = void*;

// True when the path names a file by full path (drive or UNC on Windows, "/" on Linux).
bool IsFullPath(const char* path);
// The folder of the module that holds this code, with a trailing separator.
std::string InstallationFolder();
// The path given when it is full, otherwise the installation folder plus the name.
std::string ResolveInstalledPath(const char* name);

LibraryHandle OpenLibrary(const char* path);     // NULL on failure or for a relative path
void* LibrarySymbol(LibraryHandle lib, const char* name);
void CloseLibrary(LibraryHandle lib);
// True while the process is shutting down (a DLL detach at process exit), when calling
// into other libraries is no longer safe.
bool ProcessTerminating();

}  // namespace desktop

#endif
