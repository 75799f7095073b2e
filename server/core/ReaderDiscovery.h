// How the card server finds its readers.  The application handler asks a
// CReaderDiscovery for the readers of each kind that are not in its table yet,
// and the request handlers ask it for the reader of their row.  The program
// uses the system's discovery (PC/SC, card terminals, serial readers); tests
// use a double that hands out readers of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11.h"

class CReader;

enum class ReaderSearch { PCSC, CTAPI, Serial };

// A row the table already has: its reader's full name and address.
struct KnownReader {
    std::string name;
    std::uint32_t address = 0;
};

// A reader found by a search.
struct FoundReader {
    std::uint32_t address = 0;      // ReaderAddress of the row (PC/SC: filled in by the table)
    std::string name;               // the reader's full name (PC/SC: the name the handler connects with)
    std::string manufacturer;
    std::uint8_t versionMajor = 0;
    std::uint8_t versionMinor = 0;
    int type = 6;                   // ReaderType
};

class CReaderDiscovery {
public:
    virtual ~CReaderDiscovery() = default;

    // Appends to `found` the readers of `kind` that are not among `known`, at
    // most `room` of them, probing no COM port whose bit is set in
    // `ignoredPorts` (bit n-1 for COMn).  CK_RV: 0 when the search ran (also
    // when it found nothing), else the search's failure (0x30 for a
    // card-terminal search without a configured library, 5 when the reader
    // system is missing).
    virtual CK_RV Search(ReaderSearch kind, const std::vector<KnownReader>& known, std::size_t room,
                         std::uint32_t ignoredPorts, std::vector<FoundReader>& found) = 0;

    // The reader for a row (the request handler's own), from its name and
    // address; null with rc set when none can be made.
    virtual std::unique_ptr<CReader> Create(CK_RV& rc, const std::string& name, std::uint32_t address,
                                            std::uint32_t baud) = 0;
};

// The discovery the program uses.
std::unique_ptr<CReaderDiscovery> MakeSystemReaderDiscovery();
