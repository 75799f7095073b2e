// Small facts about the running process: thread id and local time.
#pragma once

#include <cstdint>

namespace platform {

// The calling thread's id as the operating system numbers it (gettid on Linux).
std::uint32_t CurrentThreadId();

struct LocalTime {
    int year = 0;   // e.g. 2026
    int month = 0;  // 1..12
    int day = 0;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The local date and time now; false when it cannot be computed.
bool LocalTimeNow(LocalTime& out);

// A clock that never goes back, in nanoseconds from an unspecified start, read
// without a system call and only as fine as the system's timer tick (a few
// milliseconds): CLOCK_MONOTONIC_COARSE on Linux, GetTickCount64 on Windows.
std::int64_t CoarseMonotonicNs();

} // namespace platform
