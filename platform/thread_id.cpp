#include "platform/thread_id.h"

#include <atomic>

namespace kvn {

uint32_t CurrentThreadId()
{
    static std::atomic<uint32_t> next{1};
    thread_local const uint32_t id = next.fetch_add(1, std::memory_order_relaxed);
    return id;
}

} // namespace kvn
