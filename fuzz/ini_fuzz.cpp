// Fuzzes the configuration-file reader and writer: the input is the file.
// Every read operation runs over it, then one rewrite, after which the
// written key must read back.  The reader works on a named file (it opens the
// file for each operation and rewrites it through a temporary file and a
// rename), so the file lives on a memory file system where there is one: the
// writes and syncs of every input then stay in memory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/IniFile.h"

namespace {

std::string g_path;

void RemoveScratch()
{
    std::remove(g_path.c_str());
}

// A file of this process in /dev/shm when that is a writable directory, else in
// TMPDIR or /tmp.
const std::string& ScratchPath()
{
    if (g_path.empty()) {
        struct stat st {};
        const char* dir = "/dev/shm";
        if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || ::access(dir, W_OK) != 0) {
            const char* tmp = std::getenv("TMPDIR");
            dir = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
        }
        g_path = std::string(dir) + "/ini_fuzz." + std::to_string(::getpid()) + ".ini";
        std::atexit(RemoveScratch);
    }
    return g_path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& path = ScratchPath();
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size > 0)
            std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }

    CIniFile ini;
    if (ini.Open(path.c_str(), "r+b") != ini::kOk)
        return 0;
    char out[512], key[128], value[128];
    const char* sections[] = {"Smart Card Server", "PKCS11", "Cards", "Slot1", "S", "["};
    const char* keys[] = {"Trace", "Lang", "", "1", "Setting", "="};
    for (const char* s : sections)
        for (const char* k : keys) {
            ini.GetString(s, k, out, sizeof(out));
            ini.GetString(s, k, out, 3);
            int n = 0;
            ini.GetInt(s, k, &n);
        }
    for (const char* pattern : {"Slot*", "*", "S", "*x", "a*b"})
        for (int i = 0; i < 4; ++i)
            ini.EnumSections(i, pattern, out, sizeof(out));
    for (int i = 0; i < 8; ++i) {
        ini.GetEntry(i, "Cards", key, sizeof(key), value, sizeof(value));
        ini.GetEntry(i, "Cards", key, 2, value, 2);
    }
    int slot = 0;
    for (int i = 0; i < 4; ++i)
        GetConfiguredSlotId(ini, i, &slot);
    char setting[260], description[33];
    int w1, w2, w3, w4, w5;
    ReadSlotConfig(ini, 1, setting, sizeof(setting), description, sizeof(description), &w1, &w2, &w3, &w4, &w5);

    if (ini.SetString("PKCS11", "FuzzKey", "FuzzValue") == ini::kOk) {
        // The new line is the first line that begins with the key, unless an
        // earlier line of the section already did (that one was replaced).
        if (ini.GetString("PKCS11", "FuzzKey", out, sizeof(out)) != ini::kOk)
            __builtin_trap();
    }
    return 0;
}
