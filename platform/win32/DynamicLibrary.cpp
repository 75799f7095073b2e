/*
 * Owns one loaded DLL at a time and looks up symbols in it. Load drops the earlier library before
 * trying the new one, so after a failure nothing is loaded and m_error tells why. Pointers from
 * Symbol are good only while the library stays loaded.
 */
#include "platform/DynamicLibrary.h"

#include <utility>
#include <windows.h>

#include "platform/Files.h"

namespace platform {

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_error(std::move(other.m_error))
{
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept
{
    // Without this test, assigning an object to itself would unload the library it is meant to
    // keep.
    if (this != &other) {
        Unload();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_error = std::move(other.m_error);
    }
    return *this;
}

bool DynamicLibrary::Load(const std::string& fullPath)
{
    Unload();
    // LOAD_WITH_ALTERED_SEARCH_PATH has undefined behaviour with a relative path.
    if (!IsAbsolutePath(fullPath)) {
        m_error = "not a full path: " + fullPath;
        return false;
    }
    // The library's own folder, not the current one, supplies its dependencies.
    HMODULE module = ::LoadLibraryExA(fullPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        m_error = "LoadLibrary failed with error " + std::to_string(::GetLastError());
        return false;
    }
    m_handle = module;
    m_error.clear();
    return true;
}

void DynamicLibrary::Unload()
{
    if (m_handle != nullptr) {
        ::FreeLibrary(static_cast<HMODULE>(m_handle));
        m_handle = nullptr;
    }
}

void* DynamicLibrary::Symbol(const char* name) const
{
    if (m_handle == nullptr || name == nullptr)
        return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(m_handle), name));
}

std::string OwnLibraryFolder()
{
    HMODULE self = nullptr;
    // The address of this very function identifies the module holding it, be it a DLL or the
    // program. The reference count is left unchanged, so there is no handle to free.
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCSTR>(&OwnLibraryFolder), &self))
        return {};
    char buffer[MAX_PATH + 1] = {};
    const DWORD n = ::GetModuleFileNameA(self, buffer, MAX_PATH);
    // A result of MAX_PATH means the name was cut short.
    if (n == 0 || n >= MAX_PATH)
        return {};
    const std::string path(buffer, n);
    const std::size_t cut = path.find_last_of("\\/");
    // The separator is kept: "C:\app\x.dll" gives "C:\app\", so a file name can be appended
    // directly.
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string LibraryFileName(const std::string& baseName) { return baseName + ".dll"; }

} // namespace platform
