// Loading a shared library (.so / .dll) by its full path and finding its symbols.
// A relative name is refused: a library is never looked for in the current
// directory or along a search path.
#pragma once

#include <string>

namespace platform {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary() { Unload(); }
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;

    // Loads the library at `fullPath` (unloading one loaded before); false for a
    // relative path or a library that does not load (see LastError).
    bool Load(const std::string& fullPath);
    void Unload();
    bool IsLoaded() const { return m_handle != nullptr; }
    // The symbol's address, or null.
    void* Symbol(const char* name) const;
    template <typename F>
    F Function(const char* name) const
    {
        return reinterpret_cast<F>(Symbol(name));
    }
    const std::string& LastError() const { return m_error; }

private:
    void* m_handle = nullptr;
    std::string m_error;
};

// The folder of the program or library this code is linked into (the
// installation's library folder), with a closing separator; empty when it
// cannot be found.
std::string OwnLibraryFolder();
// The file name of a shared library: "lib<base>.so" on Linux, "<base>.dll" on Windows.
std::string LibraryFileName(const std::string& baseName);

} // namespace platform
