#include "platform/descriptor_limit.h"

#include <cerrno>
#include <mutex>
#include <sys/resource.h>

namespace kvn {
namespace {

std::once_flag s_raiseOnce;
DescriptorLimit s_limit;
// Read by forked children without a lock: written once before any child.
rlimit s_childLimit;
volatile bool s_bChildLimitSet = false;

void Raise()
{
    rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        s_limit.error = errno;
        return;
    }
    s_limit.before = rl.rlim_cur;
    s_limit.soft = rl.rlim_cur;
    s_limit.hard = rl.rlim_max;
    if (rl.rlim_cur == rl.rlim_max)
        return;
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        s_limit.error = errno;
        return;
    }
    s_limit.soft = raised.rlim_cur;
    s_childLimit = rl;
    s_bChildLimitSet = true;
}

} // namespace

DescriptorLimit RaiseDescriptorLimit()
{
    std::call_once(s_raiseOnce, Raise);
    return s_limit;
}

void RestoreChildDescriptorLimit()
{
    if (s_bChildLimitSet)
        ::setrlimit(RLIMIT_NOFILE, &s_childLimit);
}

} // namespace kvn
