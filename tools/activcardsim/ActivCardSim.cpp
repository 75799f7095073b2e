// activcardsim: an ActivCard reader library for tests, with a simulated card
// (tools/cardsim).  It exports the nine ASC entry points the card server
// looks up and answers them from the card; results can be injected and an
// entry point can throw.
//
// Configuration: ACSim_Configure(text), one statement a line:
//   card PATH            the card image in the reader (none: no card)
//   result NAME CODE [N] the entry point NAME answers CODE, N times (default: every time)
//   throw NAME           the entry point NAME throws a C++ exception
//   length NAME N        ASCT0Read or ASCState reports N bytes whatever it wrote
// ACSim_Card(path) inserts (non-empty) or removes the card.  ACSim_Log hands
// out the calls received (one line each, with their arguments) and forgets them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tools/cardsim/SimCard.h"

#if defined(_WIN32)
#define ACSIM_EXPORT extern "C" __declspec(dllexport)
#else
#define ACSIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using cardsim::Bytes;

constexpr std::int32_t kBadHandle = -4;
constexpr std::int32_t kNoCard = -9;
constexpr std::int32_t kCardRemoved = -10;

struct Injected {
    std::int32_t code = 0;
    int times = -1; // -1: every time
};

struct Reader {
    std::mutex lock;
    std::shared_ptr<cardsim::SimCard> card;
    std::map<std::string, Injected> results;
    std::map<std::string, bool> throws;
    std::map<std::string, std::uint32_t> lengths;
    std::uint32_t context = 0;
    std::uint32_t cardHandle = 0;
    std::string log;
};

Reader& The()
{
    static Reader reader;
    return reader;
}

// What was injected for `name`: true with the code to answer.
bool Inject(Reader& r, const std::string& name, std::int32_t& code)
{
    if (r.throws.count(name))
        throw std::runtime_error("activcardsim: " + name + " throws");
    auto it = r.results.find(name);
    if (it == r.results.end() || it->second.times == 0)
        return false;
    code = it->second.code;
    if (it->second.times > 0)
        --it->second.times;
    return true;
}

std::shared_ptr<cardsim::SimCard> LoadCard(const std::string& path)
{
    auto card = std::make_shared<cardsim::SimCard>();
    std::string error;
    if (!card->LoadFile(path, error))
        return nullptr;
    return card;
}

} // namespace

ACSIM_EXPORT void ACSim_Configure(const char* text)
{
    Reader& r = The();
    std::lock_guard<std::mutex> guard(r.lock);
    r.card.reset();
    r.results.clear();
    r.throws.clear();
    r.lengths.clear();
    r.log.clear();
    std::istringstream lines(text ? text : "");
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key, name;
        if (!(words >> key) || key[0] == '#')
            continue;
        if (key == "card") {
            std::getline(words >> std::ws, name);
            r.card = LoadCard(name);
        } else if (key == "result") {
            Injected injected;
            words >> name >> injected.code;
            if (!(words >> injected.times))
                injected.times = -1;
            r.results[name] = injected;
        } else if (key == "throw") {
            words >> name;
            r.throws[name] = true;
        } else if (key == "length") {
            std::uint32_t n = 0;
            words >> name >> n;
            r.lengths[name] = n;
        }
    }
}

ACSIM_EXPORT int ACSim_Card(const char* path)
{
    Reader& r = The();
    std::lock_guard<std::mutex> guard(r.lock);
    if (!path || !*path) {
        r.card.reset();
        return 0;
    }
    r.card = LoadCard(path);
    return r.card ? 0 : -1;
}

// Copies the log (zero-terminated, cut to room) and clears it; its full length.
ACSIM_EXPORT int ACSim_Log(char* out, int room)
{
    Reader& r = The();
    std::lock_guard<std::mutex> guard(r.lock);
    return cardsim::TakeLog(r.log, out, room);
}

ACSIM_EXPORT std::int32_t ASCContextAllocate(std::uint32_t* context, std::int32_t a, std::int32_t b)
{
    Reader& r = The();
    std::lock_guard<std::mutex> guard(r.lock);
    r.log += "ASCContextAllocate " + std::to_string(a) + " " + std::to_string(b) + "\n";
    std::int32_t code = 0;
    if (Inject(r, "ASCContextAllocate", code))
        return code;
    // One reader at a time: its context is always 1.
    r.context = 1;
    *context = r.context;
    return 0;
}

ACSIM_EXPORT std::int32_t ASCContextRelease(std::uint32_t context)
{
    Reader& r = The();
    std::lock_guard<std::mutex> guard(r.lock);
    r.log += "ASCContextRelease " + std::to_string(context) + "\n";
    std::int32_t code = 0;
    if (Inject(r, "ASCContextRelease", code))
        return code;
    if (context != r.context)
        return kBadHandle;
    r.context = 0;
    return 0;
}

ACSIM_EXPORT std::int32_t ASCConnect(std::uint32_t context, const char* model, const char* port, std::int32_t mode,
                                     std::uint32_t* card, std::int32_t a, std::int32_t b)
{
    Reader& r = The();
    std::lock_guard<std::mutex> guard(r.lock);
    r.log += "ASCConnect " + std::to_string(context) + " " + (model ? model : "(null)") + " " +
             (port ? port : "(null)") + " " + std::to_string(mode) + " " + std::to_string(a) + " " +
             std::to_string(b) + "\n";
    std::int32_t code = 0;
    if (Inject(r, "ASCConnect", code))
        return code;
    if (context == 0 || context != r.context)
        return kBadHandle;
    if (!r.card)
        return kNoCard;
    r.card->Reset();
    r.cardHandle = 0x100 + context;
    *card = r.cardHandle;
    return 0;
}

ACSIM_EXPORT std::int32_t ASCDisconnect(std::uint32_t card, std::int32_t disposition, std::int32_t a)
{
    Reader& r = The();
    std::lock_guard<std::mutex> guard(r.lock);
    r.log += "ASCDisconnect " + std::to_string(card) + " " + std::to_string(disposition) + " " +
             std::to_string(a) + "\n";
    std::int32_t code = 0;
    if (Inject(r, "ASCDisconnect", code))
        return code;
    if (card == 0 || card != r.cardHandle)
        return kBadHandle;
    if (r.card)
        r.card->PowerOff();
    r.cardHandle = 0;
    return 0;
}

ACSIM_EXPORT std::int32_t ASCState(std::uint32_t card, const char* port, void* out1, void* out2, void* out3,
                                   void* out4)
{
    Reader& r = The();
    std::lock_guard<std::mutex> guard(r.lock);
    r.log += "ASCState " + std::to_string(card) + " " + (port ? port : "(null)") + " " + (out1 ? "p" : "0") +
             (out2 ? "p" : "0") + (out3 ? "p" : "0") + (out4 ? "p" : "0") + "\n";
    std::int32_t code = 0;
    if (Inject(r, "ASCState", code))
        return code;
    if (card == 0)
        return r.card ? 0 : kNoCard;
    if (card != r.cardHandle)
        return kBadHandle;
    if (!r.card)
        return kCardRemoved;
    // Connected: out1/out2 are either the ATR buffer and its length (in: the
    // room), or two state words; an ATR is written when the length says room.
    auto* length = static_cast<std::uint32_t*>(out2);
    const Bytes& atr = r.card->Atr();
    if (out1 && length && *length >= 8 && *length != 0x0101) {
        if (atr.size() > *length)
            return -3;
        std::memcpy(out1, atr.data(), atr.size());
        *length = static_cast<std::uint32_t>(atr.size());
        auto forced = r.lengths.find("ASCState");
        if (forced != r.lengths.end())
            *length = forced->second;
    } else {
        if (out1)
            *static_cast<std::uint32_t*>(out1) = 0x0101;
        if (out2)
            *static_cast<std::uint32_t*>(out2) = 0x0101;
    }
    return 0;
}

ACSIM_EXPORT std::int32_t ASCReset(std::uint32_t, std::int32_t, std::int32_t)
{
    return 0;
}

ACSIM_EXPORT std::int32_t ASCT0Read(std::uint32_t card, const std::uint8_t* header, const std::uint8_t* unused,
                                    std::uint32_t unusedLength, std::uint8_t* response, std::uint32_t* length,
                                    std::uint8_t* sw1, std::uint8_t* sw2, std::int32_t a)
{
    Reader& r = The();
    std::lock_guard<std::mutex> guard(r.lock);
    std::uint32_t room = length ? *length : 0;
    r.log += "ASCT0Read " + std::to_string(card) + " " + cardsim::LogHex(header, 4) + " " +
             (unused ? "p" : "0") + " " + std::to_string(unusedLength) + " " + std::to_string(room) + " " + std::to_string(a) + "\n";
    std::int32_t code = 0;
    if (Inject(r, "ASCT0Read", code))
        return code;
    if (card == 0 || card != r.cardHandle || !header || !length || !sw1 || !sw2)
        return kBadHandle;
    if (!r.card)
        return kCardRemoved;
    // The card is asked for as many bytes as the room holds (P3 = room, 00 for 256).
    Bytes apdu(header, header + 4);
    apdu.push_back(static_cast<std::uint8_t>(room));
    Bytes answer = r.card->Process(apdu);
    std::size_t data = answer.size() - 2;
    std::size_t copied = std::min<std::size_t>(data, room);
    if (response)
        std::memcpy(response, answer.data(), copied);
    *length = static_cast<std::uint32_t>(copied);
    auto forced = r.lengths.find("ASCT0Read");
    if (forced != r.lengths.end())
        *length = forced->second;
    *sw1 = answer[answer.size() - 2];
    *sw2 = answer[answer.size() - 1];
    return 0;
}

ACSIM_EXPORT std::int32_t ASCT0Write(std::uint32_t card, const std::uint8_t* header, const std::uint8_t* data,
                                     std::uint32_t dataLength, std::uint8_t* sw1, std::uint8_t* sw2, std::int32_t a)
{
    Reader& r = The();
    std::lock_guard<std::mutex> guard(r.lock);
    r.log += "ASCT0Write " + std::to_string(card) + " " + cardsim::LogHex(header, 4) + " " +
             cardsim::LogHex(data, dataLength) + " " + std::to_string(dataLength) + " " + std::to_string(a) + "\n";
    std::int32_t code = 0;
    if (Inject(r, "ASCT0Write", code))
        return code;
    if (card == 0 || card != r.cardHandle || !header || !sw1 || !sw2 || dataLength > 255)
        return kBadHandle;
    if (!r.card)
        return kCardRemoved;
    Bytes apdu(header, header + 4);
    apdu.push_back(static_cast<std::uint8_t>(dataLength));
    if (data)
        apdu.insert(apdu.end(), data, data + dataLength);
    Bytes answer = r.card->Process(apdu);
    *sw1 = answer[answer.size() - 2];
    *sw2 = answer[answer.size() - 1];
    return 0;
}

ACSIM_EXPORT std::int32_t ASCGetVersion(char* text, std::uint32_t room)
{
    if (text && room > 0) {
        std::strncpy(text, "activcardsim 1.0", room - 1);
        text[room - 1] = 0;
    }
    return 0;
}
