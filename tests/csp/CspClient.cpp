/*
 * Points the provider at a PKCS#11 library and a configuration, then opens contexts on it and
 * gives access to its exports. The settings live in the registry and in files of the Wine prefix,
 * not in this process, so they outlast a test program and the last writer wins. A test therefore
 * builds a Rig first, acquires a context through advapi32 next, and only then asks for the direct
 * exports.
 */
#include "CspClient.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace csptest {

// Wine maps the Linux root to Z: by default, so "/tmp/a" becomes "Z:\tmp\a". An existing drive
// letter is replaced: "C:/x" becomes "Z:\x".
std::string WinPath(const std::string& linuxPath)
{
    std::string p = linuxPath;
    if (p.size() > 1 && p[1] == ':')
        p = p.substr(2);
    for (char& c : p)
        if (c == '/')
            c = '\\';
    return "Z:" + p;
}

void UseLibrary(const std::string& windowsPath)
{
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kRegistryKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
        // The byte count of a REG_SZ value includes the terminating null, hence the + 1.
        RegSetValueExA(key, "Image Path Cryptographic Library", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(windowsPath.c_str()), static_cast<DWORD>(windowsPath.size() + 1));
        RegCloseKey(key);
    }
}

std::string ConfigurationFolder(const std::string& name)
{
    // Two levels below the test's folder, so that the software-token folder
    // ("two levels above the configuration") belongs to the test too.
    return WinPath(std::string(SUITE_TEST_TMP_DIR) + "/csp_" + name + "/a/b");
}

std::string UseConfiguration(const std::string& name, const std::string& text)
{
    std::string folder = ConfigurationFolder(name);
    // CreateDirectoryA makes one level at a time, so the parents must come first. A folder left by
    // an earlier run only makes the call fail, which is ignored.
    CreateDirectoryA(WinPath(std::string(SUITE_TEST_TMP_DIR) + "/csp_" + name).c_str(), nullptr);
    CreateDirectoryA(WinPath(std::string(SUITE_TEST_TMP_DIR) + "/csp_" + name + "/a").c_str(), nullptr);
    CreateDirectoryA(folder.c_str(), nullptr);
    std::string path = folder + "\\velquist.ini";
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the Windows directory's file names it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    char windows[MAX_PATH];
    GetWindowsDirectoryA(windows, MAX_PATH);
    std::ofstream(std::string(windows) + "\\velquist.ini", std::ios::binary | std::ios::trunc)
        << "[Velquist Ondrel Base]\r\nConfFile=" << path << "\r\n";
    return path;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Hex(const uint8_t* p, size_t n)
{
    std::string out;
    // Two hex digits and the terminating null.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

HCRYPTPROV Acquire(const char* container, DWORD flags)
{
    HCRYPTPROV h = 0;
    if (!CryptAcquireContextA(&h, container, kProvider, PROV_RSA_FULL, flags))
        return 0;
    return h;
}

// A verify context needs no key container, so nothing has to exist or is left behind for the
// hashing done with it.
HCRYPTPROV AcquireMicrosoft()
{
    HCRYPTPROV h = 0;
    if (!CryptAcquireContextA(&h, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return 0;
    return h;
}

std::string KeyContainerName(const std::vector<uint8_t>& der, int slot)
{
    HCRYPTPROV ms = AcquireMicrosoft();
    HCRYPTHASH h = 0;
    BYTE digest[20] = {};
    DWORD len = sizeof digest;
    CryptCreateHash(ms, CALG_SHA1, 0, 0, &h);
    CryptHashData(h, der.data(), static_cast<DWORD>(der.size()), 0);
    CryptGetHashParam(h, HP_HASHVAL, digest, &len, 0);
    // The hash belongs to the context, so it is destroyed before the context is released.
    CryptDestroyHash(h);
    CryptReleaseContext(ms, 0);
    std::string name;
    char b[3];
    for (BYTE d : digest) {
        std::snprintf(b, sizeof b, "%02X", d);
        name += b;
    }
    // The result is 40 hex digits and the slot, ending in " (3)" for slot 3.
    return name + " (" + std::to_string(slot) + ")";
}

const Exports& Direct()
{
    // Filled once, on the first call, and kept for the whole run. GetModuleHandleA finds only a
    // module that is already loaded, so a first call made before any acquire would leave the
    // pointers null for good.
    static Exports e = [] {
        Exports x;
        x.module = GetModuleHandleA("Quibel.dll");
        // Deduces the function pointer type from the field it fills. An export that is not found
        // leaves that field null, which callers can test.
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
                reinterpret_cast<void*>(GetProcAddress(x.module, name)));
        };
        get(x.CPGenRandom, "CPGenRandom");
        get(x.CPReleaseContext, "CPReleaseContext");
        get(x.CPGetProvParam, "CPGetProvParam");
        get(x.CPSetProvParam, "CPSetProvParam");
        get(x.CPCreateHash, "CPCreateHash");
        get(x.CPHashData, "CPHashData");
        get(x.CPGetHashParam, "CPGetHashParam");
        get(x.CPSetHashParam, "CPSetHashParam");
        get(x.CPDestroyHash, "CPDestroyHash");
        get(x.CPGetUserKey, "CPGetUserKey");
        get(x.CPDestroyKey, "CPDestroyKey");
        get(x.CPAcquireContext, "CPAcquireContext");
        return x;
    }();
    return e;
}

// Has no counterpart that restores the former settings; the next Rig simply overwrites them.
Rig::Rig(const std::string& name, const std::string& library, const std::string& config)
{
    UseLibrary(library);
    UseConfiguration(name, config);
}

} // namespace csptest
