// The PC/SC part of reader discovery: the [PCSC] settings and the readers
// that PC/SC lists and the reader table does not have yet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "server/readers/Reader.h"

struct PcscFoundReader {
    std::string name;          // the reader's full name, as PC/SC lists it
    std::string manufacturer;
    std::uint8_t versionMajor = 0;
    std::uint8_t versionMinor = 0;
};

// Reads "SharedMode", "LockTimeout", "ResetAfterPin" and "Library" of section [PCSC] from the
// configuration file into the process-wide PC/SC settings (a "Library" that is
// not a full path is refused), then lists the PC/SC readers.  Each name that is
// not in `knownNames` (compared whole) is probed with CReader::Create at
// address `firstAddress` + its position among the new ones, at most `room` of
// them; a reader that cannot be created is left out.  0 (also when nothing is
// new), or 5 when the PC/SC library cannot be loaded.
CK_RV PcscSearchReaders(const std::vector<std::string>& knownNames, std::size_t room, ReaderAddress firstAddress,
                        std::vector<PcscFoundReader>& found);
