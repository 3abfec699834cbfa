#pragma once
// CClientTcpipAsst: the assistant of the TCP/IP client transport. It copies
// the TCP/IP settings (the port, 1035 by default) and starts one
// CPreLogonLoopThread listening on the port, which serves every connection
// until its logon is accepted (the manager then builds its
// CClientTcpipCommHandler from the hand-over); it reports its start once
// the loop's thread has reported. Its stop ends the loop (and its wait for
// the server's start); the stop is reported when the thread has ended.
//
// Every operation runs on the manager's thread.
#include "config/client_cfg.h"
#include "svrcom/client_listen_asst.h"

#include <memory>
#include <vector>

class CCommMgr;
class CDeviceTcpip;
class CPreLogonPort;

class CClientTcpipAsst : public CClientListenAsst {
public:
    explicit CClientTcpipAsst(CCommMgr& mgr);
    ~CClientTcpipAsst() override;

    bool Init() override;
    bool InitSystem() override;
    bool StartCommHandler(CDevice* device, bool ok) override;

    bool StartTcpipListeningThreads();
    // Logs the keep-alive time set on every client connection.
    bool PrintTcpipParameters() const;

    const CClientTcpipCfg& GetConfig() const { return m_cfg; }

protected:
    bool ShutSystemListenerThreads() override;
    void RemoveListenerDevice(size_t index) override;

private:
    // The n-th loop thread (the thread deletes itself) runs the n-th loop.
    std::vector<std::shared_ptr<CPreLogonPort>> m_ports;
    int m_nKeepAliveMs = 0;
    CClientTcpipCfg m_cfg;
};
