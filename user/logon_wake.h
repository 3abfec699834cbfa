#pragma once
// Telling the tries that wait in a logon line (CLogonCheckPlaces,
// CLogonIdPacing) their turns: each waiting try has a wake function, called
// outside the line's lock with the time its turn comes; a wake that returns
// false drops its try (it can no longer be told), and the others are told
// their moved turns again.
#include "platform/clock.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace kvn {

using LogonTicket = uint64_t;
using LogonWake = std::function<bool(TimePoint due)>;

struct LogonWakeCall {
    LogonTicket ticket;
    LogonWake wake;
    TimePoint due;
};

// collect(calls) under lock: the line's waiting tries and their turns into
// calls; false when the line is gone. drop(tickets) under lock: those tries
// leave the line.
template <class Collect, class Drop>
void WakeLogonLine(std::mutex& lock, Collect collect, Drop drop)
{
    for (;;) {
        std::vector<LogonWakeCall> calls;
        {
            std::lock_guard guard(lock);
            if (!collect(calls))
                return;
        }
        std::vector<LogonTicket> gone;
        for (const LogonWakeCall& call : calls)
            if (!call.wake || !call.wake(call.due))
                gone.push_back(call.ticket);
        if (gone.empty())
            return;
        std::lock_guard guard(lock);
        drop(gone);
    }
}

} // namespace kvn
