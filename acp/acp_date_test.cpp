/*
 * Checks the day-count conversions in both directions, the handling of unset and out-of-range
 * counts, the formatted text and the split into words. The fixture sets the zone to UTC before
 * each test, because the conversions use local time and the expected numbers would otherwise vary
 * with the machine.
 */
#include "acp/acp_date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

class AcpDate : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        // localtime_r need not look at TZ again by itself, so the change is applied here.
        tzset();
    }
};

} // namespace

TEST_F(AcpDate, DayCountsOfKnownTimes)
{
    struct Case {
        const char* name;
        std::time_t t;
        double days;
    } cases[] = {
        {"1970-01-01 00:00", 0, 25569.0},
        {"2026-12-14 12:00", 1797249600, 46370.5},
        {"1899-12-30 06:00", -2209161600 + 6 * 3600, 0.25},
        {"1899-12-29 06:00", -2209161600 - 18 * 3600, -1.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(AcpDateFromTime(c.t), c.days);
        EXPECT_EQ(AcpDateToTime(c.days), c.t);
    }
    EXPECT_EQ(AcpDateToUnixSeconds(46370.5), 1797249600u);
}

TEST_F(AcpDate, UnsetAndOutOfRangeCounts)
{
    for (double d : {0.0, 1e12, -1e12, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(AcpDateToTime(d), -1);
        EXPECT_EQ(AcpFormatDate(d), "");
        EXPECT_EQ(AcpDateToUnixSeconds(d), 0u);
    }
    // Before 1970 there are no 32-bit seconds.
    EXPECT_EQ(AcpDateToUnixSeconds(100.0), 0u);
}

TEST_F(AcpDate, FormatsAsTheLocalTimeText)
{
    const std::time_t t = 1797249600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char expected[128];
    std::strftime(expected, sizeof expected, "%c", &tm);
    EXPECT_EQ(AcpFormatDate(46370.5), expected);
}

TEST_F(AcpDate, WordsRoundTrip)
{
    uint32_t low = 0, high = 0;
    // 46000.5 needs only 17 significant bits, so all of them fit in the high word and the low word
    // is 0.
    AcpDateToWords(46000.5, low, high);
    EXPECT_EQ(low, 0u);
    EXPECT_EQ(high, 0x40e67610u);
    EXPECT_EQ(AcpDateFromWords(low, high), 46000.5);
}
