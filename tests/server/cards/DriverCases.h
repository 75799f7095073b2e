// Table-driven driver tests: a case is a transcript of commands and canned
// answers, the driver operation that must send exactly those commands, its
// expected result and an optional check of the driver afterwards.  Every case
// of a driver can also be replayed against hostile cards (answers that claim
// more than they carry, 61 00, 6C 00, SW2 FF, empty successes, TLV lengths
// 82 FF FF): the driver must end, with an error or bounded data.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/Trace.h"
#include "tests/support/ScriptedReader.h"
#include "tests/support/TestSupport.h"

namespace cardtest {

template <class Card>
struct DriverCase {
    const char* name;
    std::vector<Step> steps;
    std::function<CK_RV(Card&)> run;
    CK_RV expect;
    std::function<void(Card&, ScriptedReader&)> check = nullptr;
    uint32_t protocol = 0;
    bool pinPad = false;
    uint32_t maxRead = 255;
};

inline std::vector<uint8_t> Counting(size_t n, uint8_t start = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
    return v;
}

inline std::string HexOf(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

// `n` copies of one hex byte, each followed by a space ("5A 5A ... ").
inline std::string Rep(size_t n, const char* byte)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) (s += byte) += ' ';
    return s;
}

// The trace lines written while it lives (the trace is on meanwhile).
class TraceCapture {
public:
    TraceCapture() : m_path((std::filesystem::path(suite::test::ScratchDir("trace")) / "trace.log").string())
    {
        std::filesystem::remove(m_path);
        TraceSetPath(m_path.c_str());
    }
    ~TraceCapture() { TraceSetPath(nullptr); }
    // What the trace holds so far, without the CR of Windows line ends.
    std::string Text() const
    {
        std::ifstream in(m_path, std::ios::binary);
        std::string out;
        for (char c : std::string(std::istreambuf_iterator<char>(in), {}))
            if (c != '\r') out += c;
        return out;
    }

private:
    std::string m_path;
};

// Plays one case with the driver that `make` builds over the scripted reader.
template <class Card, class Make>
void PlayCase(const DriverCase<Card>& t, Make make)
{
    ScriptedReader reader(t.steps);
    reader.SetProtocol(t.protocol);
    reader.SetPinPad(t.pinPad);
    reader.SetMaxRead(t.maxRead);
    std::unique_ptr<Card> card(make(&reader));
    CK_RV rv = t.run(*card);
    EXPECT_EQ(rv, t.expect) << t.name;
    EXPECT_TRUE(reader.Done()) << t.name << ": " << reader.Report();
    if (t.check) t.check(*card, reader);
}

// A transcript of one driver operation: the commands it must send with their
// canned answers, and the result it must give, over a reader of `protocol`
// (DefaultProtocol where a driver's cards mostly speak T=1).
template <class Card, uint32_t DefaultProtocol = 0>
struct Transcript {
    const char* name;
    std::vector<Step> steps;
    std::function<CK_RV(Card&)> run;
    CK_RV expect;
    uint32_t protocol = DefaultProtocol;
};

// Plays a transcript (any struct with the fields of Transcript) with the
// driver that `make` builds over the scripted reader: the operation gives the
// expected result and sends every scripted command, in order.
template <class T, class Make>
void PlayTranscript(const T& t, Make make)
{
    ScriptedReader reader(t.steps);
    reader.SetProtocol(t.protocol);
    reader.SetMaxRead(255);
    auto card = make(&reader);
    EXPECT_EQ(t.run(*card), t.expect) << t.name;
    EXPECT_TRUE(reader.Done()) << reader.Report();
}

// The answers of a hostile card, each given to every command of a case.
inline std::vector<std::string> HostileAnswers()
{
    return {"61 00", "6C 00", "61 FF", "9F FF", "90 FF", "63 CF", "90 00", "",
            "30 82 FF FF 90 00", HexOf(Counting(256)) + " 90 00", HexOf(Counting(256)) + " 61 FF",
            "00 90 00", "02 82 FF FF 61 04"};
}

// Replays every case's operation against each hostile answer: the driver
// ends within the reader's command bound (no endless loop) and writes nothing
// past the buffers it is given (the sanitizer build sees that).
template <class Card, class Make>
void PlayHostile(const std::vector<DriverCase<Card>>& cases, Make make)
{
    for (const DriverCase<Card>& t : cases) {
        for (const std::string& answer : HostileAnswers()) {
            Step any{"*", answer, 0, true};
            if (answer.empty()) any.transport = CKR_DEVICE_ERROR;
            ScriptedReader reader({any});
            reader.SetProtocol(t.protocol);
            reader.SetPinPad(t.pinPad);
            reader.SetMaxRead(t.maxRead);
            std::unique_ptr<Card> card(make(&reader));
            (void)t.run(*card);
            EXPECT_LT(reader.CommandsSeen(), 2000u) << t.name << " against " << answer;
        }
    }
}

} // namespace cardtest
