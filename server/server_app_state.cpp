/*
 * Holds the shutdown event, the close flag and the status handler for the whole process; flag and
 * handler are atomics, so any thread can set or read them without a lock.
 */
#include "server/server_app_state.h"

#include <atomic>

kvn::Event s_evShutdownWait(true, false);

namespace {
std::atomic<bool> s_bCloseRequested{false};
std::atomic<ServerStatusUpdateHandler> s_statusUpdateHandler{nullptr};
} // namespace

void SetCloseRequested(bool requested)
{
    s_bCloseRequested.store(requested);
}

bool IsCloseRequested()
{
    return s_bCloseRequested.load();
}

void SetServerStatusUpdateHandler(ServerStatusUpdateHandler handler)
{
    s_statusUpdateHandler.store(handler);
}

ServerStatusUpdateHandler GetServerStatusUpdateHandler()
{
    return s_statusUpdateHandler.load();
}
