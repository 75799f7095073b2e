// test-card-server: the library's test card server as a program, for outside
// PKCS#11 clients.  It listens in the run directory (TOLVEX_RUN_DIR) until it
// gets SIGTERM or SIGINT, answering from its model:
//
//   test-card-server [--readers N] [--card SLOT]... [--pin PIN] [--ready FILE]
//
// --card puts a card into a slot (default: slot 0 only); --ready names a file
// written once the server listens.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/TestCardServer.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

} // namespace

int main(int argc, char** argv)
{
    suite::test::TestCardServer server;
    std::string ready;
    bool cardsGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "test-card-server: %s needs a value\n", argv[i]);
            return 2;
        }
        const char* value = argv[++i];
        if (option == "--readers") {
            server.SetReaders(static_cast<std::uint32_t>(std::strtoul(value, nullptr, 0)));
        } else if (option == "--card") {
            if (!cardsGiven)
                server.SetCard(0, false);
            cardsGiven = true;
            server.SetCard(static_cast<std::uint32_t>(std::strtoul(value, nullptr, 0)), true);
        } else if (option == "--pin") {
            server.SetPin(value);
        } else if (option == "--ready") {
            ready = value;
        } else {
            std::fprintf(stderr, "test-card-server: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    if (!server.Start()) {
        std::fprintf(stderr, "test-card-server: cannot listen\n");
        return 1;
    }
    if (!ready.empty())
        std::ofstream(ready) << "listening\n";
    while (!g_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.Stop();
    return 0;
}
