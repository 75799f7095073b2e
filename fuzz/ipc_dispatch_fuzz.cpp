// Fuzzes the card server's handling of one request record: decoding, the
// dispatch of every function code and the checked data-area accessors, with
// two fake readers (one holding a card).  Each input is one record (shorter
// inputs are zero-filled, longer ones cut); the connection that sent it
// closes afterwards, so no suspension outlives its input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "server/core/ApplicationHandler.h"
#include "server/core/IpcRequest.h"
#include "tests/server/core/FakeReaders.h"

namespace {

struct Server {
    Server() : app(2, 0, discovery)
    {
        discovery.AddReader("Fuzz Reader 0");
        discovery.AddReader("Fuzz Reader 1")->present = true;
        app.SearchPCSCReaders();
    }
    tolvex_test::FakeDiscovery discovery;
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
