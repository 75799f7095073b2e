// The program's reader discovery: PC/SC readers by their names, card
// terminals through the CT-API library configured in [CT API], serial readers
// by probing the COM ports.
#include <memory>

#include "server/core/ReaderDiscovery.h"
#include "server/readers/CtApiDiscovery.h"
#include "server/readers/PcscDiscovery.h"
#include "server/readers/Reader.h"
#include "server/readers/SerialDiscovery.h"

namespace {

// Routes each kind of search to its own library call and turns the differing result types into
// FoundReader records. It holds no state: the readers already known come in with each call, and
// new ones are appended to the caller's list.
class CSystemReaderDiscovery final : public CReaderDiscovery {
public:
    CK_RV Search(ReaderSearch kind, const std::vector<KnownReader>& known, std::size_t room,
                 std::uint32_t ignoredPorts, std::vector<FoundReader>& found) override
    {
        // PC/SC takes no ignoredPorts, because its readers are told apart by name and not by port.
        switch (kind) {
        case ReaderSearch::PCSC: return SearchPcsc(known, room, found);
        case ReaderSearch::CTAPI: return SearchCtApi(known, room, ignoredPorts, found);
        case ReaderSearch::Serial: return SearchSerial(known, room, ignoredPorts, found);
        }
        // Reached only when kind holds a value outside the three cases; found is then untouched.
        return CKR_GENERAL_ERROR;
    }

    std::unique_ptr<CReader> Create(CK_RV& rc, const std::string& name, std::uint32_t address,
                                    std::uint32_t baud) override
    {
        return CReader::Create(rc, name, address, baud);
    }

private:
    // Serial and CT-API searches recognise known readers by address, so only that part of each
    // record is passed on, in the same order.
    static std::vector<ReaderAddress> AddressesOf(const std::vector<KnownReader>& known)
    {
        std::vector<ReaderAddress> addresses;
        for (const KnownReader& k : known)
            addresses.push_back(k.address);
        return addresses;
    }

    // Adds what a reader search found; `typeOf` gives each reader's type.
    template <class Found, class TypeOf>
    static void Add(std::vector<Found>& readers, TypeOf typeOf, std::vector<FoundReader>& found)
    {
        // The strings are moved out of the source records, so the readers list must not be used
        // for its names after this call. Entries already in found are kept.
        for (Found& r : readers) {
            FoundReader f;
            f.address = r.address;
            f.name = std::move(r.name);
            f.manufacturer = std::move(r.manufacturer);
            f.versionMajor = r.versionMajor;
            f.versionMinor = r.versionMinor;
            f.type = typeOf(r);
            found.push_back(std::move(f));
        }
    }

    static CK_RV SearchSerial(const std::vector<KnownReader>& known, std::size_t room, std::uint32_t ignoredPorts,
                              std::vector<FoundReader>& found)
    {
        std::vector<SerialFoundReader> readers;
        CK_RV rc = SerialSearchReaders(AddressesOf(known), room, ignoredPorts, readers);
        // Runs before rc is returned and whatever its value, so readers found ahead of a failure
        // still reach the caller. The lambda passes on the type that the probe reported for each
        // reader.
        Add(readers, [](const SerialFoundReader& r) { return static_cast<int>(r.type); }, found);
        return rc;
    }

    static CK_RV SearchCtApi(const std::vector<KnownReader>& known, std::size_t room, std::uint32_t ignoredPorts,
                             std::vector<FoundReader>& found)
    {
        std::vector<CtApiFoundReader> terminals;
        CK_RV rc = CtApiSearchTerminals(AddressesOf(known), room, ignoredPorts, terminals);
        // Every terminal gets the one type CTAPI, so the lambda ignores its argument.
        Add(terminals, [](const CtApiFoundReader&) { return static_cast<int>(ReaderType::CTAPI); }, found);
        return rc;
    }

    // PC/SC readers by their full names; the table gives each new one the
    // address 16 + its row.
    static CK_RV SearchPcsc(const std::vector<KnownReader>& known, std::size_t room, std::vector<FoundReader>& found)
    {
        std::vector<std::string> names;
        for (const KnownReader& k : known)
            names.push_back(k.name);
        std::vector<PcscFoundReader> readers;
        // The third argument is the address of the first free row: with 3 known readers it is
        // kFirstPcsc + 3. It counts all entries of known, so the caller's list must match the rows
        // of its table.
        CK_RV rc = PcscSearchReaders(names, room, reader_address::kFirstPcsc + static_cast<ReaderAddress>(known.size()),
                                     readers);
        // Written out instead of calling Add, because this loop sets no address; the table assigns
        // it from the row.
        for (PcscFoundReader& r : readers) {
            FoundReader f;
            f.name = std::move(r.name);
            f.manufacturer = std::move(r.manufacturer);
            f.versionMajor = r.versionMajor;
            f.versionMinor = r.versionMinor;
            f.type = static_cast<int>(ReaderType::PCSC);
            found.push_back(std::move(f));
        }
        return rc;
    }
};

} // namespace

std::unique_ptr<CReaderDiscovery> MakeSystemReaderDiscovery()
{
    return std::make_unique<CSystemReaderDiscovery>();
}
