// The program's reader discovery.  PC/SC readers come from the reader
// drivers once they are plugged in here; card terminals need a configured
// CT-API library, and the serial readers their probes.  Until then the
// searches find nothing.
#include <memory>

#include "server/core/ReaderDiscovery.h"
#include "server/readers/Reader.h"

namespace {

class CSystemReaderDiscovery final : public CReaderDiscovery {
public:
    CK_RV Search(ReaderSearch kind, const std::vector<KnownReader>&, std::size_t, std::uint32_t,
                 std::vector<FoundReader>&) override
    {
        switch (kind) {
        case ReaderSearch::PCSC: return CKR_GENERAL_ERROR; // no PC/SC library loaded
        case ReaderSearch::CTAPI: return CKR_DEVICE_ERROR; // no CT-API library configured
        case ReaderSearch::Serial: return CKR_OK;
        }
        return CKR_GENERAL_ERROR;
    }

    std::unique_ptr<CReader> Create(CK_RV& rc, const std::string&, std::uint32_t, std::uint32_t) override
    {
        rc = CKR_OK;
        return nullptr;
    }
};

} // namespace

std::unique_ptr<CReaderDiscovery> MakeSystemReaderDiscovery()
{
    return std::make_unique<CSystemReaderDiscovery>();
}
