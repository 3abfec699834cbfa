#pragma once
// CClientTcpipAsst: the assistant of the TCP/IP client transport. It copies
// the TCP/IP settings (the port, 1035 by default), opens one listening
// device on the port with one CCommTcpipListenThread, reports its start
// once the listener has reported, and builds a CClientTcpipCommHandler for
// every connection the listener accepts. Its stop cancels the listener's
// accept (and its wait for the server's start); the stop is reported when
// the listener has ended.
//
// Every operation runs on the manager's thread.
#include "config/client_cfg.h"
#include "svrcom/comm_asst.h"

#include <memory>
#include <vector>

class CCommMgr;
class CDeviceTcpip;
namespace kvn {
class Event;
}

class CClientTcpipAsst : public CCommAsst {
public:
    explicit CClientTcpipAsst(CCommMgr& mgr);
    ~CClientTcpipAsst() override;

    bool Init() override;
    bool InitSystem() override;
    bool InitNotify(uintptr_t sender, bool ok) override;
    bool ShutSystem() override;
    bool ShutNotify(uintptr_t sender, bool ok) override;
    bool Shutdown() override;
    bool StartCommHandler(CDevice* device, bool ok) override;
    int GetFailedInitNotify() const override { return m_nFailedInitNotify; }

    bool StartTcpipListeningThreads();
    bool ShutSystemTcpipListenerThreads();
    bool StartTcpipCommHandler(std::unique_ptr<CDeviceTcpip> device);
    // Logs the keep-alive time set on every client connection.
    bool PrintTcpipParameters() const;

    bool IsInitialized() const { return m_bInitialized; }
    const CClientTcpipCfg& GetConfig() const { return m_cfg; }

private:
    CCommMgr& m_mgr;
    bool m_bInitialized = false;
    bool m_bInitSystem = false;
    bool m_bShutSystem = false;
    int m_nConfiguredListeners = 0;
    int m_nRemainingNotify = 0;
    int m_nFailedInitNotify = 0;
    int m_nSucceededInitNotify = 0;
    int m_nListenerThreads = 0;
    // Kept in parallel: the n-th listen thread (its value as a sender; the
    // thread deletes itself) listens on the n-th device.
    std::vector<uintptr_t> m_listThreads;
    std::vector<std::unique_ptr<CDeviceTcpip>> m_listDevices;
    // Set by the stop: a listener still waiting for the server's start ends.
    std::shared_ptr<kvn::Event> m_stopEvent;
    CClientTcpipCfg m_cfg;
};
