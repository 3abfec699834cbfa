// The registry of component threads by destination bit and ::PostAcpMessage.
// Slots hold thread ids, not thread objects: a post goes through the message
// queue registry, so a thread that has just ended (and deleted itself) makes
// the post fail instead of being touched.
#include "server/acp_routing.h"

#include "basui/kvn_thread.h"
#include "log/trace.h"
#include "server/acp_contracts.h"
#include "platform/message_queue.h"

#include <array>
#include <bit>
#include <mutex>

namespace {

constexpr size_t kDestinations = 10; // bits 1 (main thread) to 512

std::mutex s_registryMutex;
std::array<kvn::ThreadId, kDestinations> s_threads{};

// Index of a single destination bit, or -1.
int SlotOf(uint32_t destination)
{
    if (destination == 0 || !std::has_single_bit(destination))
        return -1;
    const int slot = std::countr_zero(destination);
    return slot < static_cast<int>(kDestinations) ? slot : -1;
}

} // namespace

bool RegisterComponentThread(uint32_t destination, kvn::ThreadId thread)
{
    const int slot = SlotOf(destination);
    if (slot < 0)
        return false;
    std::lock_guard lock(s_registryMutex);
    s_threads[slot] = thread;
    return true;
}

void UnregisterComponentThread(uint32_t destination, kvn::ThreadId thread)
{
    const int slot = SlotOf(destination);
    if (slot < 0)
        return;
    std::lock_guard lock(s_registryMutex);
    if (s_threads[slot] == thread)
        s_threads[slot] = 0;
}

kvn::ThreadId GetComponentThread(uint32_t destination)
{
    const int slot = SlotOf(destination);
    if (slot < 0)
        return 0;
    std::lock_guard lock(s_registryMutex);
    return s_threads[slot];
}

bool PostAcpMessage(uint32_t destination, uint32_t id, uintptr_t wParam, intptr_t lParam)
{
    return acp_routing_detail::Post(destination, id, wParam, lParam, false);
}

bool acp_routing_detail::Post(uint32_t destination, uint32_t id, uintptr_t wParam, intptr_t lParam, bool typed)
{
    KVN_TRACE(TRACE_MASK_SERVER, "::PostAcpMessage");
    if (!typed && IsContractedAcpId(AcpReceiverOfDestination(destination), id))
        return CKvnThread::LogUntypedPostRefused(id) && false;
    const char* name = GetAcpMessageName(id);
    const kvn::ThreadId thread = GetComponentThread(destination);
    if (thread == 0) {
        KVN_LOG(LOG_TRACE, "Target thread %d not running. Message %d not sent: %s.", destination, id,
                name ? name : "");
        return false;
    }
    if (name)
        KVN_LOG(LOG_TRACE, "To: %d msgid: %s", thread, name);
    else
        KVN_LOG(LOG_TRACE, "To: %d msgid: %d", thread, id);
    if (kvn::PostToThread(thread, id, wParam, lParam))
        return true;
    KVN_LOG(LOG_TRACE, "Target thread %d not running. Message %d not sent: %s.", destination, id,
            name ? name : "");
    return false;
}
