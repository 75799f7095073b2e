/*
 * Applies the serial part of the configuration and then looks for readers port by port. Each
 * search first reads the settings again, so that the device mapping and the ActivCard library are
 * in place before a port is probed. The probes run one after another, and a found reader is kept
 * only as a copied description.
 */
#include "server/readers/SerialDiscovery.h"

#include <algorithm>
#include <memory>

#include "common/IniFile.h"
#include "common/Trace.h"
#include "platform/SerialPort.h"
#include "server/readers/ReaderActivCard.h"
#include "server/readers/ReaderProbe.h"

namespace {
constexpr std::uint32_t kLastPort = 9;
}

void SerialReadSettings()
{
    CConfigFile config;
    bool open = config.Open("rb") == ini::kOk;
    for (std::uint32_t port = 1; port <= kLastPort; ++port) {
        char device[256] = {};
        std::string key = "COM" + std::to_string(port);
        // A port without a key is set to an empty device, which clears a mapping left by an
        // earlier read.
        if (open && config.GetString("Serial Ports", key.c_str(), device, sizeof(device)) == ini::kOk)
            platform::SetSerialPortDevice(port, device);
        else
            platform::SetSerialPortDevice(port, "");
    }
    // Starts from the current settings, so fields not read from the file keep their values.
    ActivCardSettings activCard = ActivCardGetSettings();
    char library[256] = {};
    if (!open || config.GetString("ActivCard", "Library", library, sizeof(library)) != ini::kOk)
        library[0] = 0;
    activCard.library = library;
    int firstOpen = 1;
    if (open && config.GetInt("ActivCard", "FirstOpenSucceeds", &firstOpen) != ini::kOk)
        firstOpen = 1;
    activCard.firstOpenSucceeds = firstOpen != 0;
    // A library that is not a full path is refused: no ActivCard reader then.
    if (!ActivCardSetSettings(activCard)) {
        TraceLog("SerialReadSettings() ActivCard library is not a full path, ignored (%s)\n", activCard.library);
        activCard.library.clear();
        // Handed over again with an empty library, so that the FirstOpenSucceeds value is still
        // passed on.
        ActivCardSetSettings(activCard);
    }
}

CK_RV SerialSearchReaders(const std::vector<ReaderAddress>& knownAddresses, std::size_t room,
                          std::uint32_t ignoredPorts, std::vector<SerialFoundReader>& found,
                          std::chrono::milliseconds probeLimit)
{
    SerialReadSettings();
    // Entries already in `found` on entry count towards `room`. With the default limit of 3
    // seconds, nine hanging ports take about 27 seconds.
    for (std::uint32_t port = 1; port <= kLastPort && found.size() < room; ++port) {
        // Bit 0 stands for COM1: a mask of 0x5 skips COM1 and COM3.
        if (ignoredPorts & (1u << (port - 1)))
            continue;
        if (std::find(knownAddresses.begin(), knownAddresses.end(), port) != knownAddresses.end())
            continue;
        bool abandoned = false;
        CK_RV rc = CKR_OK;
        std::unique_ptr<CReader> reader = ProbeReader(port, 9600, probeLimit, rc, abandoned);
        if (abandoned)
            TraceLog("Dirty kill of thread during search on port %d\n", static_cast<int>(port));
        // Covers an abandoned probe as well as a port where no reader was made.
        if (!reader)
            continue;
        SerialFoundReader entry;
        entry.address = port;
        entry.name = reader->Name();
        entry.manufacturer = reader->Manufacturer();
        reader->GetVersion(entry.versionMajor, entry.versionMinor);
        entry.type = reader->Type();
        found.push_back(std::move(entry));
    }
    return CKR_OK;
}
