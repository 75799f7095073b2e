/*
 * Applies the PC/SC settings, loads the library, and creates a short-lived reader for each listed
 * name that is new, to learn its manufacturer and version. The settings must come before
 * wscard_init, because they can name the library to load.
 */
#include "server/readers/PcscDiscovery.h"

#include <algorithm>

#include "common/IniFile.h"
#include "server/readers/ReaderPCSC.h"

namespace {

void ReadPcscSettings()
{
    CConfigFile config;
    if (config.Open("rb") != ini::kOk)
        return;
    int value = 0;
    int rc = config.GetInt("PCSC", "SharedMode", &value);
    // A value that is not a number is passed on as GetInt left it, from a start of 0; a missing
    // key leaves the setting alone.
    if (rc == ini::kOk || rc == ini::kNotANumber)
        PcscSetShareMode(value);
    value = 0;
    rc = config.GetInt("PCSC", "LockTimeout", &value);
    if (rc == ini::kOk || rc == ini::kNotANumber)
        PcscSetLockTimeout(value);
    value = 0;
    rc = config.GetInt("PCSC", "ResetAfterPin", &value);
    if (rc == ini::kOk || rc == ini::kNotANumber)
        PcscSetResetAfterPin(value != 0);
    char library[256] = {};
    if (config.GetString("PCSC", "Library", library, sizeof(library)) == ini::kOk && library[0])
        PcscSetLibraryName(library);
}

} // namespace

CK_RV PcscSearchReaders(const std::vector<std::string>& knownNames, std::size_t room, ReaderAddress firstAddress,
                        std::vector<PcscFoundReader>& found)
{
    ReadPcscSettings();
    // The library stays loaded over the whole search.
    if (wscard_init() != 0)
        return CKR_GENERAL_ERROR;
    std::vector<std::string> names;
    PcscListReaders(names);
    for (const std::string& name : names) {
        if (found.size() >= room)
            break;
        if (std::find(knownNames.begin(), knownNames.end(), name) != knownNames.end())
            continue;
        // PC/SC may list a name twice; only its first successful probe is recorded.
        bool again = false;
        for (const PcscFoundReader& f : found)
            again = again || f.name == name;
        if (again)
            continue;
        CK_RV rc = CKR_OK;
        // The address follows the number of records, so a reader that fails leaves its address to
        // the next name. CReader::Create picks PC/SC only for 16 to 31, so firstAddress and room
        // must keep the sum in that range.
        auto reader = CReader::Create(rc, name, firstAddress + static_cast<ReaderAddress>(found.size()), 0);
        if (!reader)
            continue;
        PcscFoundReader entry;
        entry.name = name;
        entry.manufacturer = reader->Manufacturer();
        reader->GetVersion(entry.versionMajor, entry.versionMinor);
        found.push_back(std::move(entry));
    }
    // Balances wscard_init. Each probe reader has already been destroyed at the end of its own
    // loop pass.
    wscard_close();
    return CKR_OK;
}
