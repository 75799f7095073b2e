// A reader for driver tests that plays a transcript: each step names the command
// APDU the driver must send (hex, blanks ignored, "XX" matches any byte, a
// trailing "*" any rest), the time-out it must give (0: not checked) and the
// card's canned answer (data bytes, then SW1 SW2).  The first command that does
// not match is kept as a readable diff; the reader then answers 6F 00.
//
// Hostile cards: a step may repeat for ever (an endless 61xx), and every answer
// is handed over as scripted, whatever length the driver asked for.  A driver
// that sends more than a bound of commands is stopped with a transport error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "server/readers/Reader.h"

namespace cardtest {

struct Step {
    std::string command;        // expected command pattern
    std::string answer;         // data then status word, hex
    uint32_t timeout = 0;       // expected time-out in ms; 0 = any
    bool repeat = false;        // matches every further command
    CK_RV transport = CKR_OK;   // a transport failure instead of an answer
};

std::vector<uint8_t> Hex(const std::string& text);
std::string ToHex(const uint8_t* p, size_t n);

class ScriptedReader : public CReader {
public:
    explicit ScriptedReader(std::vector<Step> steps = {}, std::string atr = "3B 00");
    ~ScriptedReader() override;

    void SetScript(std::vector<Step> steps);
    void SetAtrHex(const std::string& atr) { m_atr = Hex(atr); }
    void SetOpenResult(CK_RV rv) { m_openResult = rv; }
    void SetProtocol(uint32_t p) { m_protocol = p; }
    void SetMaxRead(uint32_t n) { m_maxRead = n; }
    void SetKeepsConnection(bool keep) { m_keepsConnection = keep; }
    void SetPinPad(bool on) { m_hasPinPad = on; }

    // True when every step was played and nothing mismatched.
    bool Done() const;
    // The first mismatch, or what is left of the script.
    std::string Report() const;
    size_t CommandsSeen() const { return m_seen; }
    int CloseCount() const { return m_closes; }
    const std::vector<std::vector<uint8_t>>& Sent() const { return m_sent; }

    uint8_t PinPadFormat1() const { return PinPad().format1; }
    uint8_t PinPadFormat2() const { return PinPad().format2; }

protected:
    bool EnableLock() override { return true; }
    bool DisableLock() override { return true; }
    bool IsCardPresent() override { return true; }
    CK_RV Open(uint8_t* atr, size_t& len) override;
    CK_RV CloseCard() override;
    CK_RV SendCommand(const uint8_t* command, size_t len, uint8_t* response,
                      size_t& responseLen, uint16_t& sw, uint32_t timeoutMs) override;

private:
    std::vector<Step> m_steps;
    size_t m_next = 0;
    size_t m_seen = 0;
    std::string m_mismatch;
    std::vector<uint8_t> m_atr;
    CK_RV m_openResult = CKR_OK;
    int m_closes = 0;
    std::vector<std::vector<uint8_t>> m_sent;
};

} // namespace cardtest
