#pragma once
// The host manager's links and the sessions' router for tests that run a
// script against the real host manager: posts to the host manager and the
// trap component go to their threads, the server manager's shut-down answer
// is recorded, everything else is accepted and dropped.
#include "acp/acp_ids.h"
#include "host/emul_links.h"
#include "host/host_mgr_links.h"
#include "host/host_session.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

#include <condition_variable>
#include <mutex>
#include <string>

class HostMgrTestLinks : public IHostMgrLinks, public IEmulRouter {
public:
    bool PostAcpMessage(uint32_t destination, uint32_t id, uintptr_t wParam, intptr_t lParam) override
    {
        if (destination == HOSTMGR_DEST_HOST)
            return ::PostAcpMessage(KVDEST_HOSTMGR, id, wParam, lParam);
        if (destination == ACP_DEST_TRAPMGR)
            return ::PostAcpMessage(KVDEST_TRAPMGR, id, wParam, lParam);
        std::lock_guard lock(m);
        if (id == ACP_SVRMGR_SHUTNOTIFY)
            ended = true;
        cv.notify_all();
        return true;
    }
    void LogServerMessage(uint32_t) override {}
    bool IsUserMgrRunning() override { return false; }
    void AddSessionLock(const std::string&) override {}
    bool PostAcpMessageToRexx(uintptr_t, uint32_t, uintptr_t, intptr_t) override { return false; }
    std::string GetScriptName(uintptr_t) override { return {}; }
    bool DisableSessionLock(const std::string&) override { return true; }
    bool RemoveSessionLock(const std::string&) override { return true; }
    void LogClientMessage(IEmulClient*, uint32_t, const std::string&) override {}
    void ShowMessageBox(const std::string&) override {}

    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
};
