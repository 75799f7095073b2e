// ctapisim: a CT-API 1.1 card terminal library for tests, with up to four
// simulated cards (tools/cardsim) in its ICC slots.  It exports CT_init,
// CT_close and CT_data and answers the CT-BCS terminal commands RESET CT,
// REQUEST ICC STATUS, GET STATUS (manufacturer data), RESET ICC, EJECT ICC,
// PERFORM VERIFICATION and MODIFY VERIFICATION DATA; other commands go to the
// card of the ICC the destination address names (0 ICC 1, 2..4 ICC 2..4).
//
// Configuration: CTSim_Configure(text), or at the first CT_init the file
// named by the environment variable CTAPISIM_CONFIG.  One statement a line:
//   card ICC PATH        the card image in ICC 1..4
//   name TEXT            manufacturer (5) and type (5) as GET STATUS gives them
//   version TEXT         the version text after them (default "V2.1")
//   pin HEX / newpin HEX what the user types on the pad
//   pad ok|cancel        the pad's answer (cancel: 6401)
//   sw PREFIX SW         commands that begin with PREFIX (hex) answer SW alone
//   fail init|data       CT_init or CT_data answer ERR_CT (-8)
//   hang MS              CT_init takes MS milliseconds
// CTSim_Log hands out the commands received ("dad:hex" a line) and forgets them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/cardsim/SimCard.h"

#if defined(_WIN32)
#define CTSIM_EXPORT extern "C" __declspec(dllexport)
#else
#define CTSIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using cardsim::Bytes;

constexpr signed char kOk = 0;
constexpr signed char kErrInvalid = -1;
constexpr signed char kErrCt = -8;
constexpr signed char kErrMemory = -11;

struct Rule {
    Bytes prefix;
    std::uint16_t sw;
};

struct Terminal {
    std::mutex lock;
    bool configured = false;
    std::shared_ptr<cardsim::SimCard> cards[4];
    std::string name = "SIMULCTAPI";
    std::string version = "V2.1";
    Bytes pin, newPin;
    bool cancel = false;
    std::vector<Rule> rules;
    bool failInit = false, failData = false;
    long hangMs = 0;
    std::set<unsigned short> open;
    std::string log;
    std::string error;
};

Terminal& The()
{
    static Terminal terminal;
    return terminal;
}

void Configure(Terminal& t, const std::string& text)
{
    for (auto& card : t.cards)
        card.reset();
    t.name = "SIMULCTAPI";
    t.version = "V2.1";
    t.pin.clear();
    t.newPin.clear();
    t.cancel = false;
    t.rules.clear();
    t.failInit = t.failData = false;
    t.hangMs = 0;
    t.error.clear();
    t.configured = true;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        if (!(words >> key) || key[0] == '#')
            continue;
        std::string rest;
        std::getline(words >> std::ws, rest);
        bool ok = true;
        if (key == "card") {
            std::istringstream parts(rest);
            int icc = 0;
            std::string path;
            parts >> icc >> std::ws;
            std::getline(parts, path);
            auto card = std::make_shared<cardsim::SimCard>();
            std::string error;
            if (icc >= 1 && icc <= 4 && card->LoadFile(path, error))
                t.cards[icc - 1] = card;
            else
                t.error += "card: " + error + "\n";
        } else if (key == "name") {
            t.name = rest;
        } else if (key == "version") {
            t.version = rest;
        } else if (key == "pin") {
            t.pin = cardsim::ParseHex(rest, ok);
        } else if (key == "newpin") {
            t.newPin = cardsim::ParseHex(rest, ok);
        } else if (key == "pad") {
            t.cancel = rest == "cancel";
        } else if (key == "sw") {
            std::istringstream parts(rest);
            std::string prefix, sw;
            parts >> prefix >> sw;
            Bytes p = cardsim::ParseHex(prefix, ok);
            Bytes s = cardsim::ParseHex(sw, ok);
            if (ok && s.size() == 2)
                t.rules.push_back({p, static_cast<std::uint16_t>(s[0] << 8 | s[1])});
        } else if (key == "fail") {
            t.failInit |= rest == "init";
            t.failData |= rest == "data";
        } else if (key == "hang") {
            t.hangMs = std::atol(rest.c_str());
        }
    }
}

void ConfigureFromEnvironment(Terminal& t)
{
    if (t.configured)
        return;
    const char* path = std::getenv("CTAPISIM_CONFIG");
    std::string text;
    if (path) {
        std::ifstream file(path);
        std::stringstream all;
        all << file.rdbuf();
        text = all.str();
    }
    Configure(t, text);
}

Bytes WithSw(Bytes data, std::uint16_t sw)
{
    data.push_back(static_cast<std::uint8_t>(sw >> 8));
    data.push_back(static_cast<std::uint8_t>(sw));
    return data;
}

// The card APDU of a pad command with what the user typed written into its data.
Bytes PadApdu(const Terminal& t, const std::uint8_t* apdu, std::size_t length, bool modify)
{
    Bytes command(apdu, apdu + length);
    if (command.size() < 5)
        return command;
    std::size_t dataLength = std::min<std::size_t>(command[4], command.size() - 5);
    std::uint8_t* data = command.data() + 5;
    if (!modify) {
        std::copy_n(t.pin.begin(), std::min(t.pin.size(), dataLength), data);
    } else {
        std::size_t half = dataLength / 2;
        std::copy_n(t.pin.begin(), std::min(t.pin.size(), half), data);
        std::copy_n(t.newPin.begin(), std::min(t.newPin.size(), dataLength - half), data + half);
    }
    return command;
}

Bytes TerminalCommand(Terminal& t, const std::uint8_t* c, std::size_t n)
{
    if (n < 4)
        return WithSw({}, 0x6700);
    std::uint8_t icc = c[2];
    auto card = [&]() -> cardsim::SimCard* {
        return icc >= 1 && icc <= 4 ? t.cards[icc - 1].get() : nullptr;
    };
    switch (c[1]) {
    case 0x11: // RESET CT / RESET ICC
        if (icc == 0)
            return WithSw({}, 0x9000);
        if (!card())
            return WithSw({}, 0x6400);
        card()->Reset();
        return WithSw(card()->Atr(), c[3] == 0x01 ? 0x9001 : 0x9000);
    case 0x12: // REQUEST ICC STATUS
        if (!card())
            return WithSw({}, 0x6200);
        return WithSw({}, card()->Powered() ? 0x9000 : 0x6201);
    case 0x13: { // GET STATUS
        std::string text = t.name;
        text.resize(10, ' ');
        text += t.version;
        Bytes data = {0x46, static_cast<std::uint8_t>(text.size())};
        data.insert(data.end(), text.begin(), text.end());
        return WithSw(data, 0x9000);
    }
    case 0x15: // EJECT ICC
        if (card())
            card()->PowerOff();
        return WithSw({}, 0x9000);
    case 0x18:
    case 0x19: { // PERFORM VERIFICATION / MODIFY VERIFICATION DATA
        if (!card())
            return WithSw({}, 0x6200);
        if (t.cancel)
            return WithSw({}, 0x6401);
        // 20 18 icc 00 Lc [80 01 t] 52 L c p [p2] APDU
        std::size_t i = 5;
        if (c[1] == 0x18 && i + 3 <= n && c[i] == 0x80)
            i += 3;
        if (i + 2 > n || c[i] != 0x52)
            return WithSw({}, 0x6A00);
        i += c[1] == 0x18 ? 4 : 5;
        if (i > n)
            return WithSw({}, 0x6700);
        return card()->Process(PadApdu(t, c + i, n - i, c[1] == 0x19));
    }
    default: return WithSw({}, 0x6D00);
    }
}

} // namespace

CTSIM_EXPORT void CTSim_Configure(const char* text)
{
    Terminal& t = The();
    std::lock_guard<std::mutex> guard(t.lock);
    Configure(t, text ? text : ""); // terminals stay open as they are
    t.log.clear();
}

// Copies the log (zero-terminated, cut to room) and clears it; its full length.
CTSIM_EXPORT int CTSim_Log(char* out, int room)
{
    Terminal& t = The();
    std::lock_guard<std::mutex> guard(t.lock);
    return cardsim::TakeLog(t.log, out, room);
}

// Inserts (path non-empty) or removes the card of an ICC; 0, or -1.
CTSIM_EXPORT int CTSim_Card(int icc, const char* path)
{
    Terminal& t = The();
    std::lock_guard<std::mutex> guard(t.lock);
    if (icc < 1 || icc > 4)
        return -1;
    if (!path || !*path) {
        t.cards[icc - 1].reset();
        return 0;
    }
    auto card = std::make_shared<cardsim::SimCard>();
    std::string error;
    if (!card->LoadFile(path, error))
        return -1;
    t.cards[icc - 1] = card;
    return 0;
}

CTSIM_EXPORT signed char CT_init(unsigned short ctn, unsigned short pn)
{
    Terminal& t = The();
    long hang = 0;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        ConfigureFromEnvironment(t);
        t.log += "init:" + std::to_string(ctn) + "," + std::to_string(pn) + "\n";
        hang = t.hangMs;
    }
    if (hang > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(hang));
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.failInit)
        return kErrCt;
    if (!t.open.insert(ctn).second)
        return kErrInvalid; // already open
    return kOk;
}

CTSIM_EXPORT signed char CT_close(unsigned short ctn)
{
    Terminal& t = The();
    std::lock_guard<std::mutex> guard(t.lock);
    t.log += "close:" + std::to_string(ctn) + "\n";
    return t.open.erase(ctn) ? kOk : kErrInvalid;
}

CTSIM_EXPORT signed char CT_data(unsigned short ctn, unsigned char* dad, unsigned char* sad, unsigned short lenc,
                                 unsigned char* command, unsigned short* lenr, unsigned char* response)
{
    Terminal& t = The();
    std::lock_guard<std::mutex> guard(t.lock);
    if (!dad || !sad || !command || !lenr || !response)
        return kErrInvalid;
    t.log += std::to_string(*dad) + ":" + cardsim::LogHex(command, lenc) + "\n";
    if (!t.open.count(ctn))
        return kErrInvalid;
    if (t.failData)
        return kErrCt;
    Bytes answer;
    bool ruled = false;
    for (const Rule& rule : t.rules) {
        if (rule.prefix.size() <= lenc && std::equal(rule.prefix.begin(), rule.prefix.end(), command)) {
            answer = WithSw({}, rule.sw);
            ruled = true;
            break;
        }
    }
    if (!ruled) {
        if (*dad == 1) {
            answer = TerminalCommand(t, command, lenc);
        } else {
            int icc = *dad == 0 ? 1 : *dad;
            if (icc < 1 || icc > 4)
                return kErrInvalid;
            cardsim::SimCard* card = t.cards[icc - 1].get();
            if (!card || !card->Powered())
                return kErrCt;
            answer = card->Process(command, lenc);
        }
    }
    if (answer.size() > *lenr)
        return kErrMemory;
    std::memcpy(response, answer.data(), answer.size());
    *lenr = static_cast<unsigned short>(answer.size());
    std::uint8_t from = *dad;
    *dad = *sad;
    *sad = from;
    return kOk;
}
