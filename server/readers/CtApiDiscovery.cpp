/*
 * Turns the CT-API part of the configuration into process-wide settings, then walks the terminal
 * ports and records what each ICC slot answers. A search rereads the settings first, so its probes
 * run with the library configured at that moment, and without a usable library nothing is probed.
 * Each probe reader lives only long enough for its name, manufacturer and version to be copied.
 * The caller receives plain records and no open reader.
 */
#include "server/readers/CtApiDiscovery.h"

#include <algorithm>
#include <memory>

#include "common/IniFile.h"
#include "common/Trace.h"
#include "server/readers/ReaderCTAPI.h"
#include "server/readers/ReaderProbe.h"

// Starts from the current settings, so a key that is absent keeps its earlier value. Both early
// false returns leave extraPorts and the stored settings untouched.
bool CtApiReadSettings(std::vector<int>& extraPorts)
{
    CConfigFile config;
    if (config.Open("rb") != ini::kOk)
        return false;
    CtApiSettings settings = CtApiGetSettings();
    char text[520] = {};
    if (config.GetString("CT API", "Library", text, 256) != ini::kOk || !text[0])
        return false;
    settings.library = text;
    const char* names[] = {"CT_init", "CT_close", "CT_data"};
    std::string* fields[] = {&settings.initName, &settings.closeName, &settings.dataName};
    for (int i = 0; i < 3; ++i) {
        text[0] = 0;
        if (config.GetString("CT API", names[i], text, 256) == ini::kOk && text[0])
            *fields[i] = text;
    }
    // Unlike the function names above, an empty text is accepted here and replaces the earlier
    // list.
    text[0] = 0;
    if (config.GetString("CT API", "HasPinPad", text, 512) == ini::kOk)
        settings.pinPadList = text;
    const char* integers[] = {"SharedMode", "MaxReadBytes", "MaxICC", "EnterPinTimeOut"};
    std::int32_t* values[] = {&settings.shareMode, &settings.maxReadBytes, &settings.maxIcc,
                              &settings.enterPinTimeOut};
    for (int i = 0; i < 4; ++i) {
        int value = 0;
        int rc = config.GetInt("CT API", integers[i], &value);
        // A value that is not a number is stored as whatever GetInt left in value, which starts at
        // 0. Other failures keep the earlier setting.
        if (rc == ini::kOk || rc == ini::kNotANumber)
            *values[i] = value;
    }
    extraPorts.clear();
    for (int i = 1; i <= 4; ++i) {
        int value = 0;
        std::string key = "ExtraPort" + std::to_string(i);
        // Each key stands alone: with only ExtraPort1 and ExtraPort3 present, the list gets those
        // two in that order.
        if (config.GetInt("CT API", key.c_str(), &value) == ini::kOk)
            extraPorts.push_back(value);
    }
    return CtApiSetSettings(settings);
}

CK_RV CtApiSearchTerminals(const std::vector<ReaderAddress>& knownAddresses, std::size_t room,
                           std::uint32_t ignoredPorts, std::vector<CtApiFoundReader>& found,
                           std::chrono::milliseconds probeLimit)
{
    std::vector<int> extraPorts;
    if (!CtApiReadSettings(extraPorts))
        return CKR_DEVICE_ERROR;
    std::vector<int> ports;
    // Port n is governed by bit n - 1, so a mask of 0x4 leaves out port 3. The extra ports added
    // below are not masked.
    for (int port = 1; port <= 9; ++port)
        if (!(ignoredPorts & (1u << (port - 1))))
            ports.push_back(port);
    ports.insert(ports.end(), extraPorts.begin(), extraPorts.end());
    for (int port : ports) {
        // The limit keeps ICC slots apart: port 0xFFFF at ICC 1 gives 0x1001F, just below port 0
        // at ICC 2, 0x10020. A negative port would wrap in the unsigned address.
        if (port < 0 || port > 0xFFFF)
            continue;
        // Serial readers are addressed by the bare port number, so port 3 is passed over when
        // address 3 is known.
        if (std::find(knownAddresses.begin(), knownAddresses.end(), static_cast<ReaderAddress>(port)) !=
            knownAddresses.end())
            continue;
        for (int icc = 1; icc <= 4 && found.size() < room; ++icc) {
            // Port 2 with ICC 3 gives 32 + 2 + 2 x 0x10000 = 0x20022.
            ReaderAddress address = reader_address::kFirstCtApi + static_cast<ReaderAddress>(port) +
                                    static_cast<ReaderAddress>(icc - 1) * reader_address::kIccStep;
            // A known slot is passed over without ending the port, so the higher ICCs are still
            // probed.
            if (std::find(knownAddresses.begin(), knownAddresses.end(), address) != knownAddresses.end())
                continue;
            bool abandoned = false;
            CK_RV probeRc = CKR_OK;
            std::unique_ptr<CReader> reader = ProbeReader(address, 9600, probeLimit, probeRc, abandoned);
            if (abandoned)
                TraceLog("Dirty kill of thread during search for CardTerminal readers on port %d (icc %d)\n", port,
                         icc);
            // An abandoned probe or an empty slot ends this port only; the outer loop goes on with
            // the next one.
            if (!reader)
                break;
            CtApiFoundReader entry;
            entry.address = address;
            entry.name = reader->Name();
            entry.manufacturer = reader->Manufacturer();
            reader->GetVersion(entry.versionMajor, entry.versionMinor);
            found.push_back(std::move(entry));
        }
        if (found.size() >= room)
            break;
    }
    return CKR_OK;
}
