// UTCTime and GeneralizedTime texts. The zone mode is read once per process,
// so each ZQ_TZ / TZ combination runs in a child process of its own.
#include "CryptoLib/utctime.h"

#include "platform/CalendarTime.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

// args: ZQ_TZ value ("-" for unset), TZ value, time, type, expected text.
suite::test::ChildRegistrar formatChild("utctime-format", [](const std::vector<std::string>& a) {
    if (a.size() != 5)
        return 2;
    platform::SetEnvironment("ZQ_TZ", a[0] == "-" ? nullptr : a[0].c_str());
    platform::SetEnvironment("TZ", a[1].c_str());
    char text[32];
    const int n = utcTimeFormat(text, sizeof(text), std::int32_t(std::stol(a[2])), std::stoi(a[3]));
    if (n < 0 || std::string(text, std::size_t(n)) != a[4]) {
        std::fprintf(stderr, "got %d \"%s\", want \"%s\"\n", n, n >= 0 ? text : "", a[4].c_str());
        return 1;
    }
    return 0;
});

struct ZoneCase {
    const char* zq;
    const char* tz;
    std::int32_t time;
    int type;
    const char* expected;
};

constexpr std::int32_t k2000 = 946684800;     // 2000-01-01 00:00:00 UTC
constexpr std::int32_t k2000July = 962409600; // 2000-07-01 00:00:00 UTC
constexpr std::int32_t k1995 = 788918400;     // 1995-01-01 00:00:00 UTC

// Zones are POSIX-style TZ texts that both targets' run times understand.
const ZoneCase kZoneCases[] = {
    {"-", "CET-1CEST", k2000, kUtcTimeTag, "000101000000Z"},
    {"-", "CET-1CEST", k2000, kGeneralizedTimeTag, "20000101000000Z"},
    {"-", "IST-5:30", k2000, kUtcTimeTag, "000101000000Z"},
    {"-", "UTC0", k1995, kGeneralizedTimeTag, "19950101000000Z"},
    {"LOCAL", "CET-1CEST", k2000, kUtcTimeTag, "000101010000+0100"},
    {"LOCAL", "CET-1CEST", k2000, kGeneralizedTimeTag, "20000101000000Z"},
    {"LOCAL", "CET-1CEST", k2000July, kUtcTimeTag, "000701020000+0200"},
    {"LOCAL", "IST-5:30", k2000, kUtcTimeTag, "000101053000+0530"},
    {"LOCAL", "EST5EDT", k2000, kUtcTimeTag, "991231190000-0500"},
    {"LOCAL", "UTC0", k2000, kUtcTimeTag, "000101000000Z"},
    {"local", "CET-1CEST", k2000, kUtcTimeTag, "000101000000Z"},  // the comparison is exact
};

std::string UniversalText(std::int64_t t, const char* format)
{
    std::tm tm{};
    platform::UniversalCalendarTime(t, tm);
    char text[32];
    std::strftime(text, sizeof(text), format, &tm);
    return text;
}

std::int64_t Now()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

TEST(UtcTime, ZonesAndModes)
{
    for (const auto& c : kZoneCases) {
        platform::ChildProcess child;
        ASSERT_TRUE(child.Start(suite::test::SelfPath(),
                                {"--child=utctime-format", c.zq, c.tz, std::to_string(c.time),
                                 std::to_string(c.type), c.expected}));
        int code = -1;
        ASSERT_TRUE(child.Wait(60000, code));
        EXPECT_EQ(code, 0) << "ZQ_TZ=" << c.zq << " TZ=" << c.tz << " time " << c.time << " type "
                           << c.type << " -> " << c.expected;
    }
}

TEST(UtcTime, BufferSizes)
{
    char text[32];
    EXPECT_EQ(utcTimeFormat(text, 13, k2000, kGeneralizedTimeTag), kUtcTimeBufferTooSmall);
    EXPECT_EQ(utcTimeFormat(text, 15, k2000, kGeneralizedTimeTag), kUtcTimeBufferTooSmall);
    EXPECT_EQ(utcTimeFormat(text, 16, k2000, kGeneralizedTimeTag), 15);
    EXPECT_STREQ(text, "20000101000000Z");
    EXPECT_EQ(utcTimeFormat(text, sizeof(text), k2000, 4), kUtcTimeBadType);
}

TEST(UtcTime, BufferSizesUtc)
{
    platform::ChildProcess child;
    // 13 bytes are too small for a 13-character UTCTime; 14 are enough.
    ASSERT_TRUE(child.Start(suite::test::SelfPath(), {"--child=utctime-small"}));
    int code = -1;
    ASSERT_TRUE(child.Wait(60000, code));
    EXPECT_EQ(code, 0);
}

namespace {
suite::test::ChildRegistrar smallChild("utctime-small", [](const std::vector<std::string>&) {
    platform::SetEnvironment("ZQ_TZ", nullptr);
    char text[32];
    if (utcTimeFormat(text, 13, k2000, kUtcTimeTag) != kUtcTimeBufferTooSmall)
        return 1;
    return utcTimeFormat(text, 14, k2000, kUtcTimeTag) == 13 ? 0 : 1;
});
} // namespace

// Small values are offsets from now: 0 is now; 30 days or more are moved to
// the next day at 00:00 with the seconds kept. GeneralizedTime is universal
// in every mode, so these run in this process.
TEST(UtcTime, OffsetsFromNow)
{
    char text[32];
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::int64_t before = Now();
        ASSERT_EQ(utcTimeFormat(text, sizeof(text), 0, kGeneralizedTimeTag), 15);
        const std::string now = text;
        ASSERT_EQ(utcTimeFormat(text, sizeof(text), -86400, kGeneralizedTimeTag), 15);
        const std::string yesterday = text;
        ASSERT_EQ(utcTimeFormat(text, sizeof(text), 40 * 86400, kGeneralizedTimeTag), 15);
        const std::string later = text;
        if (Now() != before)
            continue;  // a second boundary passed; try again
        EXPECT_EQ(now, UniversalText(before, "%Y%m%d%H%M%SZ"));
        EXPECT_EQ(yesterday, UniversalText(before - 86400, "%Y%m%d%H%M%SZ"));
        EXPECT_EQ(later, UniversalText(before + 41 * 86400, "%Y%m%d0000%SZ"));
        return;
    }
    FAIL() << "clock kept moving";
}
