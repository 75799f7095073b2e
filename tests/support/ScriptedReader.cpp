/*
 * Plays the card side of a test from a list of steps. SendCommand compares each command with the
 * pattern of the step at m_next and gives back that step's answer or transport error. A difference
 * does not stop the run: the first one is kept as text in m_mismatch, and the command gets an
 * error status. After the run, Done and Report judge it from that text and from the steps still
 * left; SetScript clears both for another run.
 */
#include "tests/support/ScriptedReader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace cardtest {

namespace {

// Ends a driver loop that a repeat step would otherwise feed for ever: command 2001 is the first
// to get CKR_DEVICE_ERROR.
constexpr size_t kCommandBound = 2000;

int Nibble(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A pattern byte: a value, or -1 for "any byte"; a trailing -2 for "any rest".
std::vector<int> Pattern(const std::string& text)
{
    std::vector<int> out;
    std::string s;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) s += c;
    // Two characters make one entry, so "00 A4 XX *" becomes 0, 164, -1, -2. A single character
    // left at the end is dropped.
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '*') {
            out.push_back(-2);
            break;
        }
        if (i + 1 >= s.size()) break;
        if (std::toupper(static_cast<unsigned char>(s[i])) == 'X') out.push_back(-1);
        else out.push_back(Nibble(s[i]) * 16 + Nibble(s[i + 1]));
        i += 2;
    }
    return out;
}

std::string PatternText(const std::vector<int>& p)
{
    std::string out;
    char b[4];
    for (int v : p) {
        if (!out.empty()) out += ' ';
        if (v == -1) out += "XX";
        else if (v == -2) out += "*";
        else {
            std::snprintf(b, sizeof(b), "%02X", v);
            out += b;
        }
    }
    return out;
}

// Index of the first differing byte, or -1 when the command matches.
long FirstDifference(const std::vector<int>& p, const uint8_t* c, size_t n)
{
    // Lengths count too: pattern 00 A4 against command 00 A4 04 differs at byte 2, the first one
    // too many. A "*" also accepts an empty rest.
    size_t i = 0;
    for (; i < p.size(); ++i) {
        if (p[i] == -2) return -1;
        if (i >= n) return static_cast<long>(i);
        if (p[i] != -1 && p[i] != c[i]) return static_cast<long>(i);
    }
    return i == n ? -1 : static_cast<long>(i);
}

} // namespace

// Skips whatever is not a hex digit, so separators are free; a last digit without a partner is
// dropped.
std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : text) {
        int v = Nibble(c);
        if (v < 0) continue;
        if (hi < 0) hi = v;
        else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

std::string ToHex(const uint8_t* p, size_t n)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        std::snprintf(b, sizeof(b), "%02X", p[i]);
        out += b;
    }
    return out;
}

ScriptedReader::ScriptedReader(std::vector<Step> steps, std::string atr)
    : CReader(0, 0), m_steps(std::move(steps)), m_atr(Hex(atr))
{
    m_maxRead = 255;
}

ScriptedReader::~ScriptedReader() = default;

// The count of closes and the result set for Open carry over to the new script.
void ScriptedReader::SetScript(std::vector<Step> steps)
{
    m_steps = std::move(steps);
    m_next = 0;
    m_seen = 0;
    m_mismatch.clear();
    m_sent.clear();
}

bool ScriptedReader::Done() const
{
    if (!m_mismatch.empty()) return false;
    // A repeat step may be sent any number of times, even none, so it does not hold up the end.
    for (size_t i = m_next; i < m_steps.size(); ++i)
        if (!m_steps[i].repeat) return false;
    return true;
}

std::string ScriptedReader::Report() const
{
    if (!m_mismatch.empty()) return m_mismatch;
    std::ostringstream out;
    for (size_t i = m_next; i < m_steps.size(); ++i) {
        if (m_steps[i].repeat) continue;
        out << "step " << i << " never sent: " << PatternText(Pattern(m_steps[i].command)) << "\n";
    }
    return out.str();
}

CK_RV ScriptedReader::Open(uint8_t* atr, size_t& len)
{
    if (m_openResult != CKR_OK) return m_openResult;
    // An ATR longer than the caller's room is cut, and len reports the bytes copied.
    size_t n = std::min(len, m_atr.size());
    if (n) std::memcpy(atr, m_atr.data(), n);
    len = n;
    return CKR_OK;
}

CK_RV ScriptedReader::CloseCard()
{
    ++m_closes;
    return CKR_OK;
}

CK_RV ScriptedReader::SendCommand(const uint8_t* command, size_t len, uint8_t* response,
                                  size_t& responseLen, uint16_t& sw, uint32_t timeoutMs)
{
    ++m_seen;
    m_sent.emplace_back(command, command + len);
    sw = 0;
    if (m_seen > kCommandBound) {
        if (m_mismatch.empty()) m_mismatch = "the driver did not stop: more than 2000 commands\n";
        return CKR_DEVICE_ERROR;
    }
    std::ostringstream diff;
    if (m_next >= m_steps.size()) {
        // Only the first mismatch is kept, since later ones often just follow from it.
        if (m_mismatch.empty()) {
            diff << "command " << m_seen - 1 << " after the end of the script: "
                 << ToHex(command, len) << "\n";
            m_mismatch = diff.str();
        }
        sw = 0x6F00;
        responseLen = 0;
        return CKR_OK;
    }
    const Step& step = m_steps[m_next];
    std::vector<int> pattern = Pattern(step.command);
    long at = FirstDifference(pattern, command, len);
    // A step time-out of 0 accepts any time-out.
    bool timeoutBad = step.timeout != 0 && step.timeout != timeoutMs;
    if (at >= 0 || timeoutBad) {
        if (m_mismatch.empty()) {
            std::string want = PatternText(pattern);
            std::string got = ToHex(command, len);
            diff << "step " << m_next << ": command differs";
            if (at >= 0) diff << " at byte " << at;
            if (timeoutBad) diff << " (time-out " << timeoutMs << " ms, expected " << step.timeout << ")";
            diff << "\n  expected: " << want << "\n  sent:     " << got << "\n";
            // Each byte prints as three characters after a 12-character label, so byte 2 puts the
            // marks at column 18.
            if (at >= 0) diff << "            " << std::string(size_t(at) * 3, ' ') << "^^\n";
            m_mismatch = diff.str();
        }
        sw = 0x6F00;
        responseLen = 0;
        // Moves on after a mismatch too, so the next command meets its own step; a repeat step
        // keeps its place.
        if (!step.repeat) ++m_next;
        return CKR_OK;
    }
    if (!step.repeat) ++m_next;
    // A transport error leaves the response and its length untouched, with sw at 0.
    if (step.transport != CKR_OK) return step.transport;
    std::vector<uint8_t> answer = Hex(step.answer);
    if (answer.size() < 2) {
        responseLen = 0;
        return CKR_DEVICE_ERROR;
    }
    // The last two bytes are the status word, high byte first: "6F 10 90 00" gives sw 0x9000 and
    // two data bytes.
    sw = static_cast<uint16_t>((answer[answer.size() - 2] << 8) | answer.back());
    size_t n = answer.size() - 2;
    // A reader never hands over more than the room it was given.
    n = std::min(n, responseLen);
    if (n) std::memcpy(response, answer.data(), n);
    responseLen = n;
    return CKR_OK;
}

} // namespace cardtest
