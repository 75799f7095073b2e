/*
 * Converts seconds since 1970 to calendar fields and reports the local time zone's offset.
 */
#include "platform/CalendarTime.h"

#include <mutex>
#include <time.h>

namespace platform {

namespace {
void initZone()
{
    static std::once_flag once;
    std::call_once(once, [] { ::tzset(); });
}
} // namespace

bool UniversalCalendarTime(std::int64_t t, std::tm& out)
{
    const time_t v = time_t(t);
    return ::gmtime_r(&v, &out) != nullptr;
}

bool LocalCalendarTime(std::int64_t t, std::tm& out)
{
    // localtime_r need not read the zone settings itself, so tzset has to run first, once per
    // process.
    initZone();
    const time_t v = time_t(t);
    return ::localtime_r(&v, &out) != nullptr;
}

long TimeZoneSecondsWest()
{
    initZone();
    return ::timezone;
}

} // namespace platform
