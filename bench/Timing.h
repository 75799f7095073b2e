// Timing helpers of the card benchmarks: the median, mean and 99th percentile
// of an operation's calls, and the text of a trace file.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

struct Figures {
    double median = 0, mean = 0, p99 = 0;
};

// Microseconds per call of `op` over `rounds` rounds after `warmUp` calls
// that are not counted; false as soon as a call fails.
inline bool Measure(int rounds, int warmUp, const std::function<bool()>& op, Figures& figures)
{
    std::vector<double> times;
    for (int i = 0; i < rounds + warmUp; ++i) {
        auto start = Clock::now();
        if (!op())
            return false;
        auto end = Clock::now();
        if (i >= warmUp)
            times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times)
        sum += t;
    figures.median = times[times.size() / 2];
    figures.mean = sum / static_cast<double>(times.size());
    figures.p99 = times[times.size() * 99 / 100];
    return true;
}

// The whole of a file (empty when it cannot be read).
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace bench
