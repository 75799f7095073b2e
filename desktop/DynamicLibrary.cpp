/*
 * Finds, loads and releases shared libraries through the system's own loader. A caller turns a
 * name into a full path with ResolveInstalledPath, opens it with OpenLibrary, fetches entry points
 * with LibrarySymbol and ends with CloseLibrary. A failed step gives an empty path or a null
 * handle, which the following steps accept, so a caller may test just the final result.
 */
#include "desktop/DynamicLibrary.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <stdlib.h>
#endif

namespace desktop {

bool IsFullPath(const char* path) {
  if (!path || !*path) return false;
#ifdef _WIN32
  // "C:x.dll" is refused because it depends on the current folder of the drive. The tests stop at
  // the terminator, so a short string is not read past its end.
  if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && (path[2] == '\\' || path[2] == '/'))
    return true;
  return (path[0] == '\\' && path[1] == '\\');
#else
  return path[0] == '/';
#endif
}

std::string InstallationFolder() {
#ifdef _WIN32
  HMODULE self = nullptr;
  // The address of this function selects the module, so code linked into a DLL gets the folder of
  // the DLL. The reference count stays as it was, so there is nothing to release.
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&InstallationFolder), &self);
  char buf[MAX_PATH + 1] = {};
  DWORD n = GetModuleFileNameA(self, buf, MAX_PATH);
  std::string path(buf, n);
  size_t cut = path.find_last_of("\\/");
#else
  Dl_info info{};
  std::string path;
  if (dladdr(reinterpret_cast<void*>(&InstallationFolder), &info) && info.dli_fname) {
    // The main program's name is given as it was started, possibly relative.
    char* real = realpath(info.dli_fname, nullptr);
    if (real) {
      path = real;
      free(real);
    }
  }
  size_t cut = path.find_last_of('/');
#endif
  // The cut keeps the separator: "/opt/a/lib.so" gives "/opt/a/".
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string ResolveInstalledPath(const char* name) {
  if (!name) return std::string();
  if (IsFullPath(name)) return name;
  std::string folder = InstallationFolder();
  // Without a folder the bare name is not handed on, because the loader would search for it.
  return folder.empty() ? std::string() : folder + name;
}

LibraryHandle OpenLibrary(const char* path) {
  if (!IsFullPath(path)) return nullptr;
#ifdef _WIN32
  // With a full path the altered search order looks for the DLL's own dependencies
  // beside it, not in the application's folder.
  std::string native(path);
  // IsFullPath also accepts "C:/", but LoadLibraryEx needs backslashes in a path.
  for (char& c : native)
    if (c == '/') c = '\\';
  return LoadLibraryExA(native.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
#else
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

void* LibrarySymbol(LibraryHandle lib, const char* name) {
  if (!lib) return nullptr;
#ifdef _WIN32
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
#else
  return dlsym(lib, name);
#endif
}

void CloseLibrary(LibraryHandle lib) {
  if (!lib) return;
#ifdef _WIN32
  FreeLibrary(static_cast<HMODULE>(lib));
#else
  dlclose(lib);
#endif
}

bool ProcessTerminating() {
#ifdef _WIN32
  using Fn = BOOLEAN(WINAPI*)();
  // Looked up once; if the export is missing, the answer is false.
  static Fn fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlDllShutdownInProgress")));
  return fn && fn();
#else
  return false;
#endif
}

}  // namespace desktop
