// The system's clock setter and the process's installed one.
#include "platform/clock_setter.h"

#include <atomic>
#include <ctime>

namespace kvn {
namespace {

// Reads the fields as local time and sets the realtime clock, returning 0 or an errno value.
class SystemClockSetter final : public ClockSetter {
public:
    int SetLocalTime(const LocalDateTime& when) override
    {
        std::tm local{};
        // tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
        local.tm_year = when.year - 1900;
        local.tm_mon = when.month - 1;
        local.tm_mday = when.day;
        local.tm_hour = when.hour;
        local.tm_min = when.minute;
        local.tm_sec = when.second;
        // Lets mktime decide whether daylight saving applies.
        local.tm_isdst = -1;
        const std::time_t t = std::mktime(&local);
        if (t == static_cast<std::time_t>(-1))
            return EINVAL;
        const timespec ts{t, 0};
        return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : errno;
    }
};

SystemClockSetter s_system;
std::atomic<ClockSetter*> s_installed{nullptr};

} // namespace

ClockSetter& GetClockSetter()
{
    // Loaded once, so the test and the use see the same pointer.
    ClockSetter* setter = s_installed.load();
    return setter ? *setter : s_system;
}

// Null brings the system setter back; the caller keeps ownership.
void SetClockSetter(ClockSetter* setter)
{
    s_installed = setter;
}

} // namespace kvn
