// tolvex-events: a client that initialises with the card server (so that it
// watches the cards) and prints the slot events it sees, for the demo and for
// diagnosis.
//
//   tolvex-events [SECONDS] [COUNT]
//
// Prints one line per event ("CARD INSERTED slot 2") until COUNT events were
// seen or SECONDS passed (defaults 10 and unlimited), then finalises.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/CardServerCall.h"
#include "platform/NamedObjects.h"
#include "server/core/IpcRequest.h"

namespace {

constexpr const char* kEventNames[4] = {"SmartReaderInsertedEvent", "SmartReaderRemovedEvent",
                                        "SmartCardInsertedEvent", "SmartCardRemovedEvent"};
constexpr const char* kEventTexts[4] = {"READER INSERTED", "READER REMOVED", "CARD INSERTED", "CARD REMOVED"};

bool Call(platform::CardServerConnection& connection, std::uint32_t function)
{
    IpcRequest request;
    request.function = function;
    std::array<std::uint8_t, kIpcRecordSize> wire{};
    request.Encode(wire);
    return connection.Call(wire) && request.Decode(wire) && request.result == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int count = argc > 2 ? std::atoi(argv[2]) : -1;
    platform::NamedEvent events[4];
    platform::NamedMapping area;
    bool open = false;
    for (int tries = 0; tries < 200 && !open; ++tries) {
        open = area.IsOpen() || area.Open(kCallbackAreaName, kCallbackAreaSize) == platform::OpenResult::Ok;
        for (int i = 0; i < 4 && open; ++i)
            open = events[i].IsOpen() || events[i].Open(kEventNames[i]) == platform::OpenResult::Ok;
        if (!open)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!open) {
        // Files that another account than the run directory's owner made, or
        // in a directory that others can write, are not opened.
        std::fprintf(stderr, "tolvex-events: the card server's events are not there (or not the server's)\n");
        return 1;
    }
    platform::CardServerConnection connection;
    if (!Call(connection, FN_INITIALIZE)) {
        if (connection.LastFailure() == platform::CardServerConnection::Failure::UntrustedServer)
            std::fprintf(stderr, "tolvex-events: the endpoint is not the card server's (it belongs to another account)\n");
        else
            std::fprintf(stderr, "tolvex-events: FN_INITIALIZE failed\n");
        return 1;
    }
    std::printf("tolvex-events: watching\n");
    std::fflush(stdout);
    platform::NamedEvent* list[4] = {&events[0], &events[1], &events[2], &events[3]};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int seen = 0; count < 0 || seen < count;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        int index = platform::NamedEvent::WaitAny(list, 4, static_cast<int>(left.count()));
        if (index == -2)
            break;
        if (index < 0)
            continue;
        std::uint32_t slot = IpcLoadLe32(static_cast<const std::uint8_t*>(area.Data()));
        std::printf("%s slot %u\n", kEventTexts[index], slot);
        std::fflush(stdout);
        ++seen;
    }
    Call(connection, FN_FINALIZE);
    return 0;
}
