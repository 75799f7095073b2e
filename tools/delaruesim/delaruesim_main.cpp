// delaruesim: a simulated De La Rue reader on a pty, with a simulated card.
//
//   delaruesim [--model 122|132] [--card IMAGE] [--link PATH]
//
// Prints the pty's slave path (and makes PATH a link to it), then answers
// until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tools/delaruesim/DeLaRuePty.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int)
{
    g_stop = 1;
}

int Usage()
{
    std::fprintf(stderr, "usage: delaruesim [--model 122|132] [--card IMAGE] [--link PATH]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int model = 122;
    std::string image, link;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            return Usage();
        std::string value = argv[++i];
        if (arg == "--model")
            model = std::atoi(value.c_str());
        else if (arg == "--card")
            image = value;
        else if (arg == "--link")
            link = value;
        else
            return Usage();
    }
    if (model != 122 && model != 132)
        return Usage();
    cardsim::DeLaRueDevice device(model);
    if (!image.empty()) {
        auto card = std::make_shared<cardsim::SimCard>();
        std::string error;
        if (!card->LoadFile(image, error)) {
            std::fprintf(stderr, "delaruesim: %s\n", error.c_str());
            return 1;
        }
        device.Insert(card);
    }
    cardsim::DeLaRuePty pty(device);
    std::string error;
    if (!pty.Start(error)) {
        std::fprintf(stderr, "delaruesim: %s\n", error.c_str());
        return 1;
    }
    if (!link.empty()) {
        ::unlink(link.c_str());
        if (::symlink(pty.SlavePath().c_str(), link.c_str()) != 0) {
            std::perror("delaruesim: symlink");
            return 1;
        }
    }
    std::printf("%s\n", pty.SlavePath().c_str());
    std::fflush(stdout);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    while (!g_stop)
        ::pause();
    pty.Stop();
    if (!link.empty())
        ::unlink(link.c_str());
    return 0;
}
