// Fuzzes the card server's handling of one request record: decoding, the
// dispatch of every function code and the checked data-area accessors, with
// two simulated readers, the second holding a generic ISO card whose driver
// stays bound, so that raw commands reach the card.  Each input is one record
// (shorter inputs are zero-filled, longer ones cut); the connection that sent
// it closes afterwards, so no suspension outlives its input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/core/ApplicationHandler.h"
#include "server/core/IpcRequest.h"
#include "server/core/ReaderDiscovery.h"
#include "tools/cardsim/SimReader.h"

namespace {

constexpr const char* kImage =
    "personality iso\n"
    "atr 3B8A01804341524453494D303149\n"
    "df 3F00/5015\n"
    "ef 3F00/5015/5031 binary size=64 data=3003020101\n"
    "pin 1 value=31323334 tries=3\n";

class FuzzDiscovery final : public CReaderDiscovery {
public:
    CK_RV Search(ReaderSearch kind, const std::vector<KnownReader>& known, std::size_t room, std::uint32_t,
                 std::vector<FoundReader>& found) override
    {
        if (kind != ReaderSearch::PCSC || !known.empty())
            return CKR_OK;
        for (const char* name : {"Fuzz Reader 0", "Fuzz Reader 1"}) {
            FoundReader f;
            f.name = name;
            if (found.size() < room)
                found.push_back(f);
        }
        return CKR_OK;
    }
    std::unique_ptr<CReader> Create(CK_RV& rc, const std::string& name, std::uint32_t address,
                                    std::uint32_t) override
    {
        rc = CKR_OK;
        std::shared_ptr<cardsim::SimCard> card;
        if (name == "Fuzz Reader 1") {
            card = std::make_shared<cardsim::SimCard>();
            std::string error;
            card->LoadText(kImage, error);
        }
        return std::make_unique<cardsim::CReaderSim>(card, name, address);
    }
};

struct Server {
    Server() : app(2, 0, discovery)
    {
        app.SearchPCSCReaders();
        // A client of its own keeps the readers initialised across inputs,
        // and its first request binds the card driver.
        app.Initialize(0);
        std::uint8_t bytes[kIpcDataSize] = {};
        CDataArea area(std::span<std::uint8_t, kIpcDataSize>(bytes, kIpcDataSize));
        app.Dispatch(RequestCaller{0, true}, FN_GETTOKENINFO, 2, area, 0);
    }
    FuzzDiscovery discovery;
    CApplicationHandler app;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Server* server = new Server;
    std::uint8_t wire[kIpcRecordSize] = {};
    std::memcpy(wire, data, size < sizeof(wire) ? size : sizeof(wire));
    IpcRequest request;
    if (!request.Decode(wire))
        return 0;
    CDataArea area(std::span<std::uint8_t, kIpcDataSize>(request.data.data(), kIpcDataSize));
    server->app.Dispatch(RequestCaller{1, true}, request.function, request.slot, area, request.length);
    server->app.ConnectionClosed(1);
    return 0;
}
