#include "platform/clock.h"

namespace kvn {

Clock& DefaultClock()
{
    // Never destroyed: a thread may drop the last hold on its queue while
    // the process exits.
    static SteadyClock* clock = new SteadyClock;
    return *clock;
}

} // namespace kvn
