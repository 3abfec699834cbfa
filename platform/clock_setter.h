#pragma once
// Setting the machine's clock. The server sets it from a script through
// ClockSetter; the system one needs the right to set the clock. Tests put a
// recording setter in its place, so no test changes the machine's clock.
#include <cerrno>

namespace kvn {

// A local date and time, as the fields are given (not normalised).
struct LocalDateTime {
    int year = 0;  // four digits
    int month = 0; // 1..12
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

class ClockSetter {
public:
    virtual ~ClockSetter() = default;
    // Sets the machine's local time; 0, or the errno of the refusal.
    virtual int SetLocalTime(const LocalDateTime& when) = 0;
};

// The process's setter: the one installed, else the system's
// (mktime, then clock_settime of CLOCK_REALTIME).
ClockSetter& GetClockSetter();
// Installs a setter (null: the system's again). Not owned.
void SetClockSetter(ClockSetter* setter);

} // namespace kvn
