// Broken-down calendar time and the C runtime's time zone.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// Universal / local broken-down time of `t` seconds since 1970; false if the
// run time cannot express it.
bool UniversalCalendarTime(std::int64_t t, std::tm& out);
bool LocalCalendarTime(std::int64_t t, std::tm& out);

// The run time's time-zone value: seconds west of universal time, standard time.
long TimeZoneSecondsWest();

} // namespace platform
