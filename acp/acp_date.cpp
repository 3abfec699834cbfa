/*
 * Converts between calendar time and the wire's day count, and moves a day count in and out of its
 * two 32-bit words. Counts coming in pass through DateToTm, which rejects unset and out-of-range
 * values and yields broken-down local time for mktime or strftime. The other way, localtime_r
 * splits the time and DaysFromCivil counts the days. Results depend on the process time zone, so
 * one count can name different instants on two machines.
 */
#include "acp/acp_date.h"

#include <cmath>
#include <cstring>

namespace {

// Days from 1899-12-30 to 1970-01-01.
constexpr int64_t kEpochDays = 25569;
// Day counts from year 100 to 9999 are accepted.
constexpr double kMinDays = -657434.0;
constexpr double kMaxDays = 2958465.0;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March so that the leap day comes last; January and February belong to
    // the year before. 1 January 1970 becomes day 306 of year 1969 and comes out as 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days before dividing by 365. Without doe / 1460, day 1460
    // would fall into year 4 instead of being 29 February at the end of year 3.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

// The broken-down local time a day count names; false when not set or out
// of range. Before 1899-12-30 the fraction counts forward from the day.
bool DateToTm(double d, std::tm& tm)
{
    // NaN fails both range comparisons, so it needs the isfinite test.
    if (d == 0 || !std::isfinite(d) || d < kMinDays || d > kMaxDays)
        return false;
    double day = std::trunc(d);
    // Truncation goes toward zero: -1.25 splits into day -1 and 0.25, which is 06:00 on
    // 1899-12-29. Rounding down would give day -2 and 18:00.
    double frac = std::fabs(d - day);
    int64_t seconds = std::llround(frac * 86400.0);
    if (seconds >= 86400) {
        seconds -= 86400;
        day += d < 0 ? -1 : 1;
    }
    int y = 0, m = 0, dd = 0;
    CivilFromDays(static_cast<int64_t>(day) - kEpochDays, y, m, dd);
    std::memset(&tm, 0, sizeof tm);
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = dd;
    tm.tm_hour = static_cast<int>(seconds / 3600);
    tm.tm_min = static_cast<int>(seconds / 60 % 60);
    tm.tm_sec = static_cast<int>(seconds % 60);
    // -1 leaves it to mktime to find out whether daylight saving applies.
    tm.tm_isdst = -1;
    return true;
}

} // namespace

double AcpDateFromTime(std::time_t t)
{
    std::tm tm{};
    if (!localtime_r(&t, &tm))
        return 0;
    const int64_t days = DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                       static_cast<unsigned>(tm.tm_mday)) + kEpochDays;
    const double frac = (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) / 86400.0;
    // Below day 0 the time of day is subtracted, matching how DateToTm splits the count: day -1 at
    // 06:00 is -1.25.
    return days >= 0 ? days + frac : days - frac;
}

std::time_t AcpDateToTime(double d)
{
    std::tm tm{};
    if (!DateToTm(d, tm))
        return -1;
    return std::mktime(&tm);
}

std::string AcpFormatDate(double d)
{
    std::tm tm{};
    if (!DateToTm(d, tm))
        return {};
    // mktime works on a copy, so when it fails the fields as decoded are still there to be
    // formatted.
    std::tm normal = tm;
    if (std::mktime(&normal) != -1)
        tm = normal;  // fills the weekday and the daylight-saving flag
    char text[128];
    const size_t n = std::strftime(text, sizeof text, "%c", &tm);
    return std::string(text, n);
}

uint32_t AcpDateToUnixSeconds(double d)
{
    const std::time_t t = AcpDateToTime(d);
    // Catches the -1 of a failed conversion, times before 1970 and times past 32 bits; all give 0.
    if (t < 0 || static_cast<uint64_t>(t) > UINT32_MAX)
        return 0;
    return static_cast<uint32_t>(t);
}

void AcpDateToWords(double d, uint32_t& low, uint32_t& high)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    low = static_cast<uint32_t>(bits);
    high = static_cast<uint32_t>(bits >> 32);
}

double AcpDateFromWords(uint32_t low, uint32_t high)
{
    const uint64_t bits = static_cast<uint64_t>(high) << 32 | low;
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}
