/*
 * Raises the process's soft descriptor limit to the hard one, keeps the old limit for children,
 * and judges whether accepting another descriptor would eat into a reserve. Raise runs once, and
 * later callers get the stored result. DescriptorReserve avoids listing the open descriptors on
 * each call by estimating from its last count.
 */
#include "platform/descriptor_limit.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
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
    // Stays the effective limit if raising it fails below.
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
    // Set after the limit is filled in, so a child that sees the flag finds a complete value.
    s_bChildLimitSet = true;
}

} // namespace

DescriptorLimit RaiseDescriptorLimit()
{
    std::call_once(s_raiseOnce, Raise);
    return s_limit;
}

// Counts the entries of /proc/self/fd, leaving out "." and ".."; no value means the folder could
// not be opened.
std::optional<uint64_t> CountOpenDescriptors()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return std::nullopt;
    uint64_t n = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++n;
    ::closedir(dir);
    return n > 0 ? n - 1 : 0; // the folder's own descriptor
}

bool DescriptorReserve::Short(int fd)
{
    if (m_nReserve <= 0 || fd < 0)
        return false;
    rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return false;
    const uint64_t limit = rl.rlim_cur;
    const uint64_t reserve = static_cast<uint64_t>(m_nReserve);
    const auto freeWith = [&](uint64_t open) { return limit > open ? limit - open : 0; };
    const uint64_t below = static_cast<uint64_t>(fd) + 1; // every number below fd is taken
    // The last count plus the calls since and this one, but never less than fd itself proves.
    uint64_t open = std::max(below, m_nCounted + m_nAcceptedSince + 1);
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    // Counts anew when there is no count yet, it is a second old, or the estimate nears the
    // reserve. With limit 1024 and reserve 100, an estimate above 824 does so. If fd alone shows a
    // shortage, counting is skipped.
    if (freeWith(below) >= reserve &&
        (m_nCountedAtMs < 0 || nowMs - m_nCountedAtMs >= 1000 || freeWith(open) < 2 * reserve)) {
        const std::optional<uint64_t> counted = CountOpenDescriptors();
        // Not a descriptor left to count them with: short indeed.
        open = counted ? std::max(*counted, below) : limit;
        m_nCounted = open;
        m_nAcceptedSince = 0;
        m_nCountedAtMs = nowMs;
    } else {
        ++m_nAcceptedSince;
    }
    m_nLastFree = freeWith(std::max(open, below));
    return m_nLastFree < reserve;
}

void RestoreChildDescriptorLimit()
{
    if (s_bChildLimitSet)
        ::setrlimit(RLIMIT_NOFILE, &s_childLimit);
}

} // namespace kvn
