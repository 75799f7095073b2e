// Helpers shared by the crypto tests: hex conversion and the portable/accelerated switch.
#pragma once

#include "CryptoLib/cpu.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cryptotest {

inline std::vector<std::uint8_t> Hex(const std::string& text)
{
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(std::uint8_t(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline std::string ToHex(const std::uint8_t* data, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < length; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

inline std::string ToHex(const std::vector<std::uint8_t>& v) { return ToHex(v.data(), v.size()); }

inline std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Runs a test body with the portable code forced and, where the processor
// offers them, with its AES / SHA instructions.
struct PathGuard {
    explicit PathGuard(bool portable) { cryptolib::cpuForcePortable(portable); }
    ~PathGuard() { cryptolib::cpuForcePortable(false); }
};

} // namespace cryptotest
