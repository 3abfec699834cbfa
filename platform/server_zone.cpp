/*
 * Keeps one offset for the whole process and converts times with it, or with the C library's zone
 * while none is set. Each reader loads the atomic once, so a change made meanwhile cannot mix two
 * settings within a call.
 */
#include "platform/server_zone.h"

#include <atomic>
#include <climits>

namespace kvn {

namespace {

// One word, so a reader never sees the flag of one setting with the minutes
// of another.
constexpr int32_t kNotSet = INT32_MIN;
std::atomic<int32_t> s_minutesWest{kNotSet};

} // namespace

int32_t ServerZoneMinutesWest()
{
    const int32_t minutes = s_minutesWest.load(std::memory_order_relaxed);
    if (minutes != kNotSet)
        return minutes;
    tzset();
    // tzset has just filled timezone, which counts seconds west of UTC: 18000 gives 300.
    return static_cast<int32_t>(timezone / 60);
}

void SetServerZoneMinutesWest(int32_t minutes)
{
    // The lowest value is the mark for no offset, so it is stored one higher and still counts as
    // set.
    s_minutesWest.store(minutes == kNotSet ? kNotSet + 1 : minutes, std::memory_order_relaxed);
}

void ResetServerZone()
{
    s_minutesWest.store(kNotSet, std::memory_order_relaxed);
}

bool ServerZoneIsSet()
{
    return s_minutesWest.load(std::memory_order_relaxed) != kNotSet;
}

bool ServerLocalTime(std::time_t when, std::tm& local)
{
    const int32_t minutes = s_minutesWest.load(std::memory_order_relaxed);
    bool ok = false;
    if (minutes == kNotSet) {
        ok = localtime_r(&when, &local) != nullptr;
    } else {
        // Widened before the multiplication, so a large offset does not overflow 32 bits.
        const std::time_t shifted = when - static_cast<std::time_t>(minutes) * 60;
        ok = gmtime_r(&shifted, &local) != nullptr;
    }
    if (!ok)
        local = std::tm{};
    return ok;
}

std::time_t ServerMakeTime(std::tm& local)
{
    const int32_t minutes = s_minutesWest.load(std::memory_order_relaxed);
    if (minutes == kNotSet)
        return std::mktime(&local);
    local.tm_isdst = 0;
    const std::time_t utc = timegm(&local);
    if (utc == static_cast<std::time_t>(-1))
        return utc;
    return utc + static_cast<std::time_t>(minutes) * 60;
}

} // namespace kvn
