// Reading the configuration at scale: C_Initialize of the built library with a
// velquist.ini of many [SlotN] sections, and card identification with a
// smartcard.def of many [ATR] entries.
//
//   config_bench [--library=PATH] [--sections=N,...] [--entries=N,...] [--rounds=N]
//
// No outside program reads these files, so there is no second module to set
// beside ours: each size is printed with its time per section (or entry) and
// with the ratio of its time to the smallest size's.  A reading that grows
// with the size alone shows a ratio close to the size ratio (10 for 10x the
// sections); one that reads the file again per section shows its square.
//
// The slots name .p12 files that do not exist (new, empty tokens), then empty
// .p12 files all in one folder (also empty tokens), so the time is the
// configuration's and the slots' own, not a PKCS#12 decoder's.  The
// card is the simulated ISO card in process; no entry matches its ATR, so the
// whole section is read before the built-in rules decide.
#include "pkcs11.h"
#include "platform/DynamicLibrary.h"
#include "platform/Environment.h"
#include "server/cards/CardIdentify.h"
#include "tools/cardsim/SimCard.h"
#include "tools/cardsim/SimReader.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#ifndef HARNIC_LIBRARY
#define HARNIC_LIBRARY "libharnic.so"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int g_rounds = 1;

std::vector<int> Sizes(const char* text)
{
    std::vector<int> out;
    for (const char* p = text; *p != '\0';) {
        out.push_back(std::atoi(p));
        p = std::strchr(p, ',');
        if (p == nullptr) break;
        ++p;
    }
    out.erase(std::remove_if(out.begin(), out.end(), [](int n) { return n <= 0; }), out.end());
    return out;
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The fastest of the rounds, in seconds.
template <class F>
double Best(F&& run)
{
    double best = 1e300;
    for (int r = 0; r < g_rounds; ++r) {
        const auto start = Clock::now();
        if (!run()) return -1;
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

void PrintHeader(const char* what, const char* unit)
{
    std::printf("\n%s\n%10s %12s %14s %10s\n", what, unit, "seconds", "us per item", "ratio");
}

void PrintRow(int size, double seconds, int firstSize, double firstSeconds)
{
    if (seconds < 0) {
        std::printf("%10d %12s\n", size, "failed");
        return;
    }
    const double ratio = firstSeconds > 0 ? seconds / firstSeconds : 0;
    std::printf("%10d %12.3f %14.2f %9.1fx  (size %.0fx)\n", size, seconds, seconds * 1e6 / size, ratio,
                static_cast<double>(size) / firstSize);
    std::fflush(stdout);
}

bool BenchInitialize(const std::string& library, const std::vector<int>& sizes, const std::string& dir,
                     bool existing)
{
    platform::DynamicLibrary module;
    if (!module.Load(library)) {
        std::fprintf(stderr, "cannot load %s: %s\n", library.c_str(), module.LastError().c_str());
        return false;
    }
    auto getList = module.Function<CK_C_GetFunctionList>("C_GetFunctionList");
    CK_FUNCTION_LIST_PTR f = nullptr;
    if (getList == nullptr || getList(&f) != CKR_OK || f == nullptr) {
        std::fprintf(stderr, "%s has no function list\n", library.c_str());
        return false;
    }
    PrintHeader(existing ? "C_Initialize with [SlotN] sections (each an empty .p12 file, all in one folder)"
                         : "C_Initialize with [SlotN] sections (each a new .p12 token)",
                "sections");
    int firstSize = 0;
    double firstSeconds = 0;
    for (int size : sizes) {
        const std::string config = dir + "/velquist-" + std::to_string(size) + ".ini";
        std::string text = "[PKCS11]\r\nLanguage=1\r\n\r\n";
        text.reserve(static_cast<std::size_t>(size) * 80);
        const std::string folder = dir + (existing ? "/files" : "/tokens");
        for (int n = 1; n <= size; ++n) {
            const std::string number = std::to_string(n);
            const std::string file = folder + "/t" + number + ".p12";
            if (existing) WriteText(file, "");
            text += "[Slot" + number + "]\r\nSetting=" + file + "\r\nDescription=Token " + number + "\r\n\r\n";
        }
        if (existing) {
            // A folder of token files that has been there a while.
            std::error_code ignored;
            fs::last_write_time(folder, fs::last_write_time(folder, ignored) - std::chrono::hours(1), ignored);
        }
        WriteText(config, text);
        platform::SetEnvironment("VELQUISTONDRELCONFIG", config.c_str());
        CK_ULONG slots = 0;
        double finalize = 1e300;
        const double seconds = Best([&] {
            if (f->C_Initialize(nullptr) != CKR_OK) return false;
            const auto started = Clock::now();
            slots = 0;
            const bool listed = f->C_GetSlotList(CK_FALSE, nullptr, &slots) == CKR_OK;
            const bool ended = f->C_Finalize(nullptr) == CKR_OK;
            finalize = std::min(finalize, std::chrono::duration<double>(Clock::now() - started).count());
            return ended && listed;
        });
        // Best timed C_Initialize with the slot list and C_Finalize; the
        // start alone is the figure.
        const double start = seconds >= 0 ? seconds - finalize : seconds;
        if (seconds >= 0 && slots < static_cast<CK_ULONG>(size)) {
            std::fprintf(stderr, "only %lu slots for %d sections\n", static_cast<unsigned long>(slots), size);
            return false;
        }
        if (firstSize == 0) {
            firstSize = size;
            firstSeconds = start;
        }
        PrintRow(size, start, firstSize, firstSeconds);
        if (seconds >= 0)
            std::printf("%10s %12.3f  C_GetSlotList and C_Finalize after it\n", "", finalize);
    }
    platform::SetEnvironment("VELQUISTONDRELCONFIG", nullptr);
    return true;
}

bool BenchIdentify(const std::vector<int>& sizes, const std::string& dir)
{
    auto card = std::make_shared<cardsim::SimCard>();
    std::string error;
    if (!card->LoadText("personality iso\natr 3B8A01804341524453494D303149\n", error)) {
        std::fprintf(stderr, "simulated card: %s\n", error.c_str());
        return false;
    }
    cardsim::CReaderSim reader(card);
    PrintHeader("Card identification with [ATR] entries (none matches)", "entries");
    int firstSize = 0;
    double firstSeconds = 0;
    for (int size : sizes) {
        const std::string def = dir + "/smartcard-" + std::to_string(size) + ".def";
        std::string text = "[ATR]\r\n";
        text.reserve(static_cast<std::size_t>(size) * 64);
        char line[96];
        for (int n = 0; n < size; ++n) {
            // Card type keys the identification knows, with ATRs of the card's
            // length that differ from it.
            std::snprintf(line, sizeof line, "Starcos %d=3B 8A 01 80 43 41 52 44 53 %02X %02X 30 31 49\r\n", n,
                          (n >> 8) & 0xFF, n & 0xFF);
            text += line;
        }
        text += "\r\n[Other]\r\nKey=Value\r\n";
        WriteText(def, text);
        CCard::SetCardDefinitionFile(def.c_str());
        const double seconds = Best([&] {
            std::unique_ptr<CCard> identified(CCard::IdentifyNewCard(&reader));
            return identified != nullptr && identified->GetCardType() == CardTypeISO;
        });
        if (firstSize == 0) {
            firstSize = size;
            firstSeconds = seconds;
        }
        PrintRow(size, seconds, firstSize, firstSeconds);
    }
    CCard::SetCardDefinitionFile(nullptr);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string library = HARNIC_LIBRARY;
    std::vector<int> sections = {1000, 10000};
    std::vector<int> entries = {1000, 10000};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--library=", 0) == 0) library = arg.substr(10);
        else if (arg.rfind("--sections=", 0) == 0) sections = Sizes(argv[i] + 11);
        else if (arg.rfind("--entries=", 0) == 0) entries = Sizes(argv[i] + 10);
        else if (arg.rfind("--rounds=", 0) == 0) g_rounds = std::max(1, std::atoi(argv[i] + 9));
        else {
            std::fprintf(stderr, "usage: %s [--library=PATH] [--sections=N,...] [--entries=N,...] [--rounds=N]\n",
                         argv[0]);
            return 2;
        }
    }
    std::error_code ignored;
    const fs::path dir = fs::temp_directory_path() / ("config_bench." + std::to_string(::getpid()));
    fs::create_directories(dir / "tokens", ignored);
    fs::create_directories(dir / "files", ignored);
    bool ok = true;
    if (!sections.empty()) {
        ok = BenchInitialize(library, sections, dir.string(), false) && ok;
        ok = BenchInitialize(library, sections, dir.string(), true) && ok;
    }
    if (!entries.empty()) ok = BenchIdentify(entries, dir.string()) && ok;
    fs::remove_all(dir, ignored);
    return ok ? 0 : 1;
}
