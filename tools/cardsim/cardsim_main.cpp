// cardsim: a simulated card attached to the virtual reader driver.
//
//   cardsim --image FILE [--host 127.0.0.1] [--port 35963] [--wait-ms 5000]
//
// Connects to the driver (the card is then inserted), answers until the
// driver closes or SIGTERM/SIGINT arrives (the card is then removed).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/cardsim/SimCard.h"
#include "tools/cardsim/VpcdLink.h"

namespace {

// A signal handler receives only the signal number, so it reaches the link through this pointer.
cardsim::VpcdLink* g_link = nullptr;

void OnSignal(int)
{
    if (g_link)
        g_link->Stop();
}

int Usage()
{
    std::fprintf(stderr, "usage: cardsim --image FILE [--host ADDRESS] [--port N] [--wait-ms N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string image, host = "127.0.0.1";
    long port = 35963, waitMs = 5000;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Each option takes a value, so a last word without one is a usage error.
        if (i + 1 >= argc)
            return Usage();
        std::string value = argv[++i];
        char* end = nullptr;
        if (arg == "--image") {
            image = value;
        } else if (arg == "--host") {
            host = value;
        } else if (arg == "--port") {
            port = std::strtol(value.c_str(), &end, 10);
            // `end` must reach the terminator, so 80x is refused. The range keeps the later 16-bit
            // cast exact: 65536 would become 0.
            if (*end || port < 1 || port > 65535)
                return Usage();
        } else if (arg == "--wait-ms") {
            waitMs = std::strtol(value.c_str(), &end, 10);
            if (*end || waitMs < 0)
                return Usage();
        } else {
            return Usage();
        }
    }
    if (image.empty())
        return Usage();
    cardsim::SimCard card;
    std::string error;
    if (!card.LoadFile(image, error)) {
        std::fprintf(stderr, "cardsim: %s\n", error.c_str());
        return 1;
    }
    cardsim::VpcdLink link;
    // Set before the handlers are installed, so that they find the link.
    g_link = &link;
    // Zeroed flags leave out SA_RESTART, so a signal interrupts a blocked recv.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    if (!link.Connect(host, static_cast<std::uint16_t>(port), static_cast<int>(waitMs), error)) {
        std::fprintf(stderr, "cardsim: %s\n", error.c_str());
        return 1;
    }
    std::printf("cardsim: card attached to %s:%ld\n", host.c_str(), port);
    // Redirected output is buffered; without the flush a waiting script would not see this line
    // while Serve runs.
    std::fflush(stdout);
    bool ok = link.Serve(card);
    link.Close();
    std::printf("cardsim: card removed\n");
    // Exit status 0 means the driver closed or a signal stopped the link, 1 a failure, and 2 comes
    // from Usage.
    return ok ? 0 : 1;
}
