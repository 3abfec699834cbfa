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
#include "svrcom/client_listen_asst.h"

#include <memory>
#include <vector>

class CCommMgr;
class CDeviceTcpip;

class CClientTcpipAsst : public CClientListenAsst {
public:
    explicit CClientTcpipAsst(CCommMgr& mgr);
    ~CClientTcpipAsst() override;

    bool Init() override;
    bool InitSystem() override;
    bool StartCommHandler(CDevice* device, bool ok) override;

    bool StartTcpipListeningThreads();
    bool StartTcpipCommHandler(std::unique_ptr<CDeviceTcpip> device);
    // Logs the keep-alive time set on every client connection.
    bool PrintTcpipParameters() const;

    const CClientTcpipCfg& GetConfig() const { return m_cfg; }

protected:
    bool ShutSystemListenerThreads() override;
    void RemoveListenerDevice(size_t index) override;

private:
    // The n-th listen thread (the thread deletes itself) listens on the n-th
    // device.
    std::vector<std::unique_ptr<CDeviceTcpip>> m_listDevices;
    CClientTcpipCfg m_cfg;
};
