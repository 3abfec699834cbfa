#pragma once
// CTrapMgr: the trap component of kvserver (destination 64, component id
// 0x200). It creates a trap handler for every host session that asks
// (ACP_TRAPMGR_BINDEMUL), routes adds by session handle and requestor binds
// by session name, and takes part in the server's start and stop chain:
// its stop ends every handler (each releases its session, stops its scanner
// and destroys its traps) before it answers.
//
// Process-wide parts every thread uses directly: the trap-handle counter
// (requestors take a handle when they build a request) and the component's
// shut-down flag (while set no trap is added or scanned and no firing is
// reported).
#include "server/component_mgr.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CEmul;
class CTrapHandler;
class CTrapRequest;

namespace kvn {
class MessageQueue;
}

class CTrapMgr : public CComponentMgr {
public:
    explicit CTrapMgr(ThreadMode mode = ThreadMode::Own);
    ~CTrapMgr() override;

    // The next trap handle: 1, 2, 3, ... for the life of the process,
    // across every session. Any thread.
    static int32_t CreateTrapHandle();
    static bool IsShuttingDown() { return s_bShutSystem.load(); }
    static void SetShuttingDown(bool on) { s_bShutSystem.store(on); }
    // The process's trap manager (set by its constructor), or null.
    static CTrapMgr* GetTrapMgr() { return s_pTrapMgr.load(); }

    // ---- Life cycle (the manager's thread) ----
    bool Init() override;
    bool InitSystem() override;
    bool ShutSystem() override;
    bool Disable() override;
    bool InitNotify(CTrapHandler* handler, bool ok);
    bool ShutNotify(CTrapHandler* handler, bool ok);
    bool Destroy();

    // ---- Sessions and requestors (the manager's thread) ----
    // A new handler for the session; while the component stops it is told
    // to stop as soon as it has started.
    bool BindEmul(CEmul* session);
    // Takes the request; refusals answer (trap handle, 0).
    bool AddTrap(std::unique_ptr<CTrapRequest> request, int sessionHandle);
    bool BindRequestor(const std::shared_ptr<kvn::MessageQueue>& requestor, const std::string& sessionName);

    int GetHandlerCount() const { return static_cast<int>(m_listHandlers.size()); }

private:
    std::shared_ptr<CTrapHandler> FindByHandle(int sessionHandle) const;
    std::shared_ptr<CTrapHandler> FindByName(const std::string& sessionName) const;

    static std::mutex s_trapHandleLock;
    static int32_t s_hLastTrap; // under s_trapHandleLock
    static std::atomic<bool> s_bShutSystem;
    static std::atomic<CTrapMgr*> s_pTrapMgr;

    CTrapHandler* m_pLastHandler = nullptr;
    CEmul* m_pLastEmul = nullptr;
    std::vector<std::shared_ptr<CTrapHandler>> m_listHandlers; // creation order
};
