/*
 * Reads the thread id, local time and a monotonic clock from Windows.
 */
#include "platform/System.h"

#include <windows.h>

namespace platform {

std::uint32_t CurrentThreadId()
{
    return static_cast<std::uint32_t>(::GetCurrentThreadId());
}

bool LocalTimeNow(LocalTime& out)
{
    SYSTEMTIME st{};
    ::GetLocalTime(&st);
    out.year = st.wYear;
    out.month = st.wMonth;
    out.day = st.wDay;
    out.hour = st.wHour;
    out.minute = st.wMinute;
    out.second = st.wSecond;
    return true;
}

std::int64_t CoarseMonotonicNs()
{
    // Milliseconds become nanoseconds, but the value still moves in steps of several milliseconds.
    return static_cast<std::int64_t>(::GetTickCount64()) * 1000000;
}

} // namespace platform
