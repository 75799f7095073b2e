// The serial part of reader discovery: the COM port mapping of section
// [Serial Ports] and the probes of COM1 to COM9 for De La Rue and ActivCard
// readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "server/readers/Reader.h"

struct SerialFoundReader {
    ReaderAddress address = 0; // the COM port
    std::string name;
    std::string manufacturer;
    std::uint8_t versionMajor = 0;
    std::uint8_t versionMinor = 0;
    ReaderType type = ReaderType::Unknown;
};

// Reads the serial settings: [Serial Ports] "COM1".."COM9" map a port to a
// device (a port without a key opens the system's own); [ActivCard]
// "Library" names the ActivCard reader library by its full path, and
// "FirstOpenSucceeds" 0 makes the first open of the process ask the reader.
void SerialReadSettings();

// Probes COM1 to COM9, less those whose bit is set in `ignoredPorts` and
// those a row has as its address, at most `room` readers.  A probe that does
// not end within `probeLimit` is given up (its thread keeps its own record) and traced.
CK_RV SerialSearchReaders(const std::vector<ReaderAddress>& knownAddresses, std::size_t room,
                          std::uint32_t ignoredPorts, std::vector<SerialFoundReader>& found,
                          std::chrono::milliseconds probeLimit = std::chrono::seconds(3));
