// The CT-API part of reader discovery: the [CT API] settings and the card
// terminals found on their ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "server/readers/Reader.h"

struct CtApiFoundReader {
    ReaderAddress address = 0;     // 32 + port + (ICC - 1) x 0x10000
    std::string name;              // "%s %s" of manufacturer and type
    std::string manufacturer;
    std::uint8_t versionMajor = 0;
    std::uint8_t versionMinor = 0;
};

// Reads section [CT API] ("Library", "CT_init", "CT_close", "CT_data",
// "HasPinPad", "SharedMode", "MaxReadBytes", "MaxICC", "EnterPinTimeOut",
// "ExtraPort1".."ExtraPort4") into the process-wide CT-API settings; false
// when no library is configured (or it is not a full path).
bool CtApiReadSettings(std::vector<int>& extraPorts);

// Probes ports 1 to 9 (less those whose bit is set in `ignoredPorts`, and
// those a row has as its address, `knownAddresses`), then the extra ports,
// ICC 1 to 4 each, until an ICC gives no reader; at most `room` readers.  A
// probe that does not end within `probeLimit` is abandoned (its thread keeps
// its own record) and traced.  0, or 0x30 when no CT-API library is configured.
CK_RV CtApiSearchTerminals(const std::vector<ReaderAddress>& knownAddresses, std::size_t room,
                           std::uint32_t ignoredPorts, std::vector<CtApiFoundReader>& found,
                           std::chrono::milliseconds probeLimit = std::chrono::seconds(30));
