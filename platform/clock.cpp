#include "platform/clock.h"

namespace kvn {

Clock& DefaultClock()
{
    static SteadyClock clock;
    return clock;
}

} // namespace kvn
