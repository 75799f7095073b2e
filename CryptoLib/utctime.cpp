// Time texts for the DER encoder.
#include "CryptoLib/utctime.h"

#include "platform/CalendarTime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// 30 x 86400 seconds. Offsets from now of at least this much are moved to the following midnight.
constexpr std::int32_t kThirtyDays = 2592000;

bool localMode()
{
    static const bool local = [] {
        const char* zone = std::getenv("ZQ_TZ");
        // An unset variable yields null, which must be ruled out before strcmp.
        return zone && std::strcmp(zone, "LOCAL") == 0;
    }();
    return local;
}

bool leapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month)  // month 0..11
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && leapYear(year) ? 29 : days[month];
}

// The next day at 00:00, seconds unchanged.
void nextMidnight(std::tm& tm)
{
    tm.tm_hour = 0;
    tm.tm_min = 0;
    // tm_mday counts from 1 but tm_mon from 0, hence the different limits. 31 December 2023 rolls
    // through both branches to 1 January 2024.
    if (++tm.tm_mday > daysInMonth(tm.tm_year + 1900, tm.tm_mon)) {
        tm.tm_mday = 1;
        if (++tm.tm_mon > 11) {
            tm.tm_mon = 0;
            ++tm.tm_year;
        }
    }
}

} // namespace

int utcTimeFormat(char* buffer, std::size_t bufferLength, std::int32_t time, int type)
{
    if (type != kUtcTimeTag && type != kGeneralizedTimeTag)
        return kUtcTimeBadType;
    const bool generalized = type == kGeneralizedTimeTag;

    // Widened first, because now plus an offset can exceed 32 bits.
    std::int64_t when = time;
    if (time < kUtcTimeAbsoluteFrom) {
        using namespace std::chrono;
        when += duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    }

    std::tm tm{};
    long offset = 0;  // seconds west of universal time
    if (localMode() && !generalized) {
        if (!platform::LocalCalendarTime(when, tm))
            return kUtcTimeBadType;
        // Daylight time moves the clock an hour east, so 18000 seconds west becomes 14400.
        offset = platform::TimeZoneSecondsWest() - (tm.tm_isdst > 0 ? 3600 : 0);
    } else if (!platform::UniversalCalendarTime(when, tm)) {
        return kUtcTimeBadType;
    }

    // Tests the caller's value, not `when`, so absolute times keep their time of day. In local
    // mode the midnight is a local one.
    if (time >= kThirtyDays && time < kUtcTimeAbsoluteFrom)
        nextMidnight(tm);

    const int year = tm.tm_year + 1900;
    // Counts the terminator: 14 for a UTCTime ending in Z, 16 for a GeneralizedTime, 18 for a
    // UTCTime with an offset.
    const std::size_t needed = (generalized ? 2 : 0) + 12 + (offset == 0 ? 2 : 6);
    if (bufferLength < needed)
        return kUtcTimeBufferTooSmall;

    char* p = buffer;
    if (generalized)
        p += std::snprintf(p, 3, "%s", year < 2000 ? "19" : "20");
    p += std::snprintf(p, 13, "%.2d%.2d%.2d%.2d%.2d%.2d", year % 100, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (offset == 0) {
        *p++ = 'Z';
        *p = '\0';
    } else {
        // The offset counts westward, so its sign is inverted in the text: 18000 prints -0500 and
        // -19800 prints +0530.
        const long absolute = offset < 0 ? -offset : offset;
        p += std::snprintf(p, 6, "%c%.2ld%.2ld", offset < 0 ? '+' : '-', absolute / 3600,
                           (absolute % 3600) / 60);
    }
    // p rests on the terminating zero, which the length therefore leaves out.
    return int(p - buffer);
}
