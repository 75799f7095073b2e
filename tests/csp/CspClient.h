// The CryptoAPI test client's helpers: the provider reached through advapi32 as
// Windows programs reach it, the suite's configuration in the Wine prefix, and the
// provider's exports called directly where advapi32 would stand in the way.
#pragma once

#include <windows.h>

#include <wincrypt.h>

#include <cstdint>
#include <string>
#include <vector>

namespace csptest {

inline const char kProvider[] = "Velquist Cryptographic Service Provider";
inline const char kRegistryKey[] =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Velquist Cryptographic Service Provider";

// Windows path of a file of the build tree (given as a Linux path).
std::string WinPath(const std::string& linuxPath);

// The PKCS#11 library the provider loads ("Image Path Cryptographic Library").
void UseLibrary(const std::string& windowsPath);

// Writes the configuration file (the text of velquist.ini) into a folder of the test's
// own and names it in the Windows directory's velquist.ini; returns its path.
std::string UseConfiguration(const std::string& name, const std::string& text);
// The folder that holds the configuration of UseConfiguration.
std::string ConfigurationFolder(const std::string& name);

std::string ReadFile(const std::string& path);

std::string Hex(const uint8_t* p, size_t n);
inline std::string Hex(const std::vector<uint8_t>& v) { return Hex(v.data(), v.size()); }

// A certificate's container name: the SHA-1 of its DER in upper-case hexadecimal (from
// the Microsoft provider), a blank and the slot in parentheses.
std::string KeyContainerName(const std::vector<uint8_t>& der, int slot);

// An acquire through advapi32; 0 on failure (the last error kept).
HCRYPTPROV Acquire(const char* container, DWORD flags);
HCRYPTPROV AcquireMicrosoft();

// The provider's own exports, for calls that advapi32 would wrap or refuse.
struct Exports {
    HMODULE module = nullptr;
    BOOL(WINAPI* CPGenRandom)(HCRYPTPROV, DWORD, BYTE*) = nullptr;
    BOOL(WINAPI* CPReleaseContext)(HCRYPTPROV, DWORD) = nullptr;
    BOOL(WINAPI* CPGetProvParam)(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD) = nullptr;
    BOOL(WINAPI* CPSetProvParam)(HCRYPTPROV, DWORD, const BYTE*, DWORD) = nullptr;
    BOOL(WINAPI* CPCreateHash)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*) = nullptr;
    BOOL(WINAPI* CPHashData)(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD) = nullptr;
    BOOL(WINAPI* CPGetHashParam)(HCRYPTPROV, HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD) = nullptr;
    BOOL(WINAPI* CPSetHashParam)(HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE*, DWORD) = nullptr;
    BOOL(WINAPI* CPDestroyHash)(HCRYPTPROV, HCRYPTHASH) = nullptr;
    BOOL(WINAPI* CPGetUserKey)(HCRYPTPROV, DWORD, HCRYPTKEY*) = nullptr;
    BOOL(WINAPI* CPDestroyKey)(HCRYPTPROV, HCRYPTKEY) = nullptr;
    BOOL(WINAPI* CPAcquireContext)(HCRYPTPROV*, LPCSTR, DWORD, void*) = nullptr;
};
// The provider DLL as advapi32 loaded it (after a first acquire).
const Exports& Direct();

// Sets up the common state of a test program: the library, the configuration.
struct Rig {
    explicit Rig(const std::string& name, const std::string& library, const std::string& config = "");
};

} // namespace csptest
