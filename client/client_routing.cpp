// The client's destinations (main thread and client manager), its
// ::PostAcpMessage, the closing flag and the main thread's handlers of
// catalogue messages. Slots hold thread ids, not thread objects: a post goes
// through the message queue registry, so a thread that has just ended makes
// the post fail instead of being touched.
#include "client/client_messages.h"

#include "log/trace.h"
#include "platform/message_queue.h"

#include <array>
#include <atomic>
#include <mutex>

namespace {

std::mutex s_registryMutex;
std::array<kvn::ThreadId, 2> s_threads{}; // destination 1, destination 2

std::atomic<bool> s_closing{false};

std::mutex s_handlersMutex;
ClientMainThreadHandlers s_handlers;

int SlotOf(uint32_t destination)
{
    return destination == KVCLIDEST_APP ? 0 : destination == KVCLIDEST_CLIMGR ? 1 : -1;
}

} // namespace

bool RegisterClientThread(uint32_t destination, kvn::ThreadId thread)
{
    const int slot = SlotOf(destination);
    if (slot < 0)
        return false;
    std::lock_guard lock(s_registryMutex);
    s_threads[slot] = thread;
    return true;
}

void UnregisterClientThread(uint32_t destination, kvn::ThreadId thread)
{
    const int slot = SlotOf(destination);
    if (slot < 0)
        return;
    std::lock_guard lock(s_registryMutex);
    if (s_threads[slot] == thread)
        s_threads[slot] = 0;
}

kvn::ThreadId GetClientThread(uint32_t destination)
{
    const int slot = SlotOf(destination);
    if (slot < 0)
        return 0;
    std::lock_guard lock(s_registryMutex);
    return s_threads[slot];
}

bool PostAcpMessage(uint32_t destination, uint32_t id, uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "::PostAcpMessage");
    const char* name = GetAcpMessageName(id);
    const kvn::ThreadId thread = GetClientThread(destination);
    if (thread != 0) {
        KVN_LOG(LOG_TRACE, "To: %d msgid: %s", thread, name);
        if (kvn::PostToThread(thread, id, wParam, lParam))
            return true;
    }
    KVN_LOG(LOG_TRACE, "Target thread %d not running. Message %d not sent: %s.", destination, id, name);
    return false;
}

void SetClientClosing(bool closing)
{
    s_closing.store(closing);
}

bool IsClientClosing()
{
    return s_closing.load();
}

void SetClientMainThreadHandlers(ClientMainThreadHandlers handlers)
{
    std::lock_guard lock(s_handlersMutex);
    s_handlers = std::move(handlers);
}

// The handlers when the caller is the registered main thread and they are
// installed; empty otherwise.
ClientMainThreadHandlers MainThreadHandlersForCaller()
{
    const kvn::ThreadId main = GetClientThread(KVCLIDEST_APP);
    if (main == 0 || main != kvn::CurrentThreadId())
        return {};
    std::lock_guard lock(s_handlersMutex);
    return s_handlers;
}
