#pragma once
// CPassiveTrapMgr: the trap component of kvserver until trap scanning is part
// of the server. It answers the server manager's start and stop like the
// other stand-in managers and binds every session that asks for a trap
// handler (ACP_TRAPMGR_BINDEMUL) to a passive one: it scans nothing, so the
// session never waits for a scan, and it lets the session go when told to.
// Sessions start and stop through the same steps as with real traps.
//
// The handlers are kept by a CPassiveTraps that outlives the manager: a
// session may still speak to its handler after the trap component stopped.
#include "basui/base_mgr.h"

#include <memory>
#include <mutex>
#include <vector>

class CEmul;
class CPassiveTrapHandler;
class CPassiveTrapThread;

class CPassiveTraps {
public:
    CPassiveTraps();
    ~CPassiveTraps();

    // A handler for the session, kept until the session has let it go; the
    // handlers already let go are freed here.
    CPassiveTrapHandler* Bind(CEmul* session);
    // Asks the host manager to take every handler still bound from its
    // session (the trap component stops).
    void DetachAll();

private:
    std::mutex m_lock;
    std::vector<std::unique_ptr<CPassiveTrapHandler>> m_handlers;
};

class CPassiveTrapMgr : public CBaseMgr {
public:
    explicit CPassiveTrapMgr(CPassiveTraps& traps);
    ~CPassiveTrapMgr() override;

    // Starts the thread and makes it the trap component's destination.
    bool Init() override;

private:
    CPassiveTraps& m_traps;
    std::unique_ptr<CPassiveTrapThread> m_thread;
};
