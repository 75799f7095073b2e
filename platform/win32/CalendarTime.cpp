#include "platform/CalendarTime.h"

#include <mutex>
#include <time.h>

namespace platform {

namespace {
void initZone()
{
    static std::once_flag once;
    std::call_once(once, [] { _tzset(); });
}
} // namespace

bool UniversalCalendarTime(std::int64_t t, std::tm& out)
{
    const __time64_t v = t;
    return _gmtime64_s(&out, &v) == 0;
}

bool LocalCalendarTime(std::int64_t t, std::tm& out)
{
    initZone();
    const __time64_t v = t;
    return _localtime64_s(&out, &v) == 0;
}

long TimeZoneSecondsWest()
{
    initZone();
    // msvcrt.dll has no _get_timezone; its _timezone variable holds the same value.
    return _timezone;
}

} // namespace platform
