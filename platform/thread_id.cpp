/*
 * Hands out numeric thread ids from one atomic counter and keeps each thread's own in a
 * thread_local, where 0 means that it has none yet.
 */
#include "platform/thread_id.h"

#include <atomic>

namespace kvn {

namespace {

std::atomic<ThreadId> g_nextId{1};
thread_local ThreadId t_id = 0;

} // namespace

ThreadId ReserveThreadId()
{
    ThreadId id = g_nextId.fetch_add(1, std::memory_order_relaxed);
    if (id == 0) // after a wrap, 0 stays "no thread"
        id = g_nextId.fetch_add(1, std::memory_order_relaxed);
    return id;
}

ThreadId CurrentThreadId()
{
    if (t_id == 0)
        t_id = ReserveThreadId();
    return t_id;
}

void AdoptThreadId(ThreadId id)
{
    t_id = id;
}

} // namespace kvn
