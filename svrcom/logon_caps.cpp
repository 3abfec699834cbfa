/*
 * Shrinks the bounds on connections before logon to fit the descriptor limit. CapLogonLimits turns
 * soft limit and reserve into a shared room, scales both alive bounds into it and reports the
 * given ones it lowered. DescriptorSoftLimit supplies a limit from the process or from a test
 * override.
 */
#include "svrcom/logon_caps.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <climits>

namespace {

std::atomic<uint64_t> s_softLimitForTests{0};

void Tell(std::string* lowered, const char* keyword, int from, int to)
{
    if (!lowered || to >= from)
        return;
    if (!lowered->empty())
        *lowered += ", ";
    *lowered += std::string(keyword) + " " + std::to_string(from) + " lowered to " + std::to_string(to);
}

} // namespace

CLogonWaitGate::Limits CapLogonLimits(CLogonWaitGate::Limits limits, uint64_t softLimit, int reserve,
                                      LogonBoundsGiven given, std::string* lowered)
{
    if (lowered)
        lowered->clear();
    const uint64_t kept = reserve > 0 ? static_cast<uint64_t>(reserve) : 0;
    // The test keeps the unsigned subtraction from wrapping when the reserve exceeds the limit.
    const uint64_t left = softLimit > kept ? softLimit - kept : 0;
    // Room for one of each at least.
    const int64_t room = static_cast<int64_t>(std::clamp<uint64_t>(left / 2, 2, INT_MAX));
    const int alive = limits.AliveBound();
    const int64_t both = static_cast<int64_t>(alive) + limits.known;
    int cappedAlive = alive;
    int cappedKnown = limits.known;
    if (both > room) {
        // With 3000 and 1000 asked and a room of 1920, this gives 3000 * 1920 / 4000 = 1440 and
        // 480. The 64-bit room keeps the product from overflowing int.
        cappedAlive = static_cast<int>(std::max<int64_t>(1, alive * room / both));
        cappedKnown = static_cast<int>(std::max<int64_t>(1, limits.known * room / both));
    }
    // Waiting connections are at most half of those alive once the cap
    // lowered them; a bound given below the room is the operator's choice.
    const int cappedTotal = cappedAlive < alive ? std::min(limits.total, std::max(1, cappedAlive / 2)) : limits.total;
    // The asked values are still read from limits here, so it is overwritten only after the
    // telling.
    if (given.alive)
        Tell(lowered, "MAX_CONNECTIONS_BEFORE_LOGON", alive, cappedAlive);
    if (given.known)
        Tell(lowered, "KNOWN_MAX_CONNECTIONS_BEFORE_LOGON", limits.known, cappedKnown);
    if (given.total)
        Tell(lowered, "MAX_PENDING_LOGONS", limits.total, cappedTotal);
    limits.alive = cappedAlive;
    limits.known = cappedKnown;
    limits.total = cappedTotal;
    return limits;
}

uint64_t DescriptorSoftLimit()
{
    if (const uint64_t set = s_softLimitForTests.load(); set != 0)
        return set;
    rlimit rl{};
    // An unlimited or unreadable limit becomes the largest value, which the cap clamps to a room
    // of INT_MAX.
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return rl.rlim_cur;
}

void SetDescriptorSoftLimitForTests(uint64_t limit)
{
    s_softLimitForTests.store(limit);
}
