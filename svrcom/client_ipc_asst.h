#pragma once
// CClientIpcAsst: the assistant of the local named pipe "KvIPC_PIPE". The
// pipe is always enabled; the assistant starts its one CPreLogonLoopThread,
// which serves every client of the pipe until its logon is accepted (the
// manager then builds its CClientIpcCommHandler from the hand-over), and
// reports its start when the loop's thread has reported. The pipe admits
// every local user (the device's own check closes any other peer). Its
// stop ends the loop (and its wait for the server's start); the stop is
// reported when the loop's thread has ended, at once when none runs.
//
// Every operation runs on the manager's thread.
#include "config/client_cfg.h"
#include "basui/kvn_thread.h"
#include "svrcom/comm_asst.h"

#include <memory>
#include <utility>

class CCommMgr;
class CDeviceIpc;
class CPreLogonPort;
namespace kvn {
class Event;
}

// The pipe the server listens on for local clients.
inline constexpr const char* KV_IPC_PIPE_NAME = "KvIPC_PIPE";

class CClientIpcAsst : public CCommAsst {
public:
    explicit CClientIpcAsst(CCommMgr& mgr);
    ~CClientIpcAsst() override;

    bool Init() override;
    bool InitSystem() override;
    bool InitNotify(uintptr_t bits, bool ok) override;
    bool ShutSystem() override;
    bool ShutNotify(uintptr_t bits, bool ok) override;
    bool Shutdown() override;
    bool StartCommHandler(CDevice* device, bool ok) override;

    bool StartIpcListeningThread();
    bool ShutSystemIpcListenThread();

    bool IsInitialized() const { return m_bInitialized; }

private:
    CCommMgr& m_mgr;
    // The listen thread while it runs (it deletes itself: only compared).
    uintptr_t m_pListenThread = 0;
    // Its queue: its end is waited for before the pipe closes.
    std::shared_ptr<kvn::MessageQueue> m_listenQueue;
    bool m_bInitSystem = false;
    bool m_bShutSystem = false;
    bool m_bInitialized = false;
    uint32_t m_dwInitBits = 0;
    uint32_t m_dwShutBits = 0;
    uint32_t m_dwExpectedBits = KV_IPCLISTEN_THREAD;
    // The pipe's loop, shared with its thread (which owns the pipe).
    std::shared_ptr<CPreLogonPort> m_pPort;
    std::shared_ptr<kvn::Event> m_stopEvent;
    CClientIpcCfg m_cfg;
};
