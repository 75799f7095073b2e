/*
 * Loads a shared library through dlopen and hands out its symbols. Each object owns at most one
 * handle, which a move transfers and which Load and Unload give up. Pointers obtained from Symbol
 * must not be used after that.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <utility>

#include "platform/Files.h"

namespace platform {

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_error(std::move(other.m_error))
{
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept
{
    if (this != &other) {
        Unload();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_error = std::move(other.m_error);
    }
    return *this;
}

bool DynamicLibrary::Load(const std::string& fullPath)
{
    // The old library goes first, so a failed Load leaves nothing loaded.
    Unload();
    if (!IsAbsolutePath(fullPath)) {
        m_error = "not a full path: " + fullPath;
        return false;
    }
    // RTLD_NOW makes unresolved functions fail here and not at a later call.
    m_handle = ::dlopen(fullPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        const char* why = ::dlerror();
        m_error = why ? why : "dlopen failed";
        return false;
    }
    m_error.clear();
    return true;
}

void DynamicLibrary::Unload()
{
    if (m_handle != nullptr) {
        ::dlclose(m_handle);
        m_handle = nullptr;
    }
}

void* DynamicLibrary::Symbol(const char* name) const
{
    if (m_handle == nullptr || name == nullptr)
        return nullptr;
    return ::dlsym(m_handle, name);
}

std::string OwnLibraryFolder()
{
    Dl_info info{};
    // The address of this very function tells dladdr which loaded module holds this code.
    if (::dladdr(reinterpret_cast<void*>(&OwnLibraryFolder), &info) == 0 || info.dli_fname == nullptr)
        return {};
    // A main program's name comes as it was started, possibly relative.
    char* real = ::realpath(info.dli_fname, nullptr);
    if (real == nullptr)
        return {};
    std::string path = real;
    ::free(real);
    const std::size_t cut = path.rfind('/');
    // Keeps the trailing slash: "/opt/a/libb.so" gives "/opt/a/".
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string LibraryFileName(const std::string& baseName) { return "lib" + baseName + ".so"; }

} // namespace platform
