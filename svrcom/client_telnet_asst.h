#pragma once
// CClientTelnetAsst: the assistant of the telnet front end. The
// communications manager creates it when the server profile enables telnet
// connections with a valid port; it opens one listening device on that port
// with one CCommTelnetListenThread, reports its start once the listener has
// reported, and builds a CClientTelnetCommHandler for every connection the
// listener accepts. Its stop cancels the listener's accept (and its wait for
// the server's start); the stop is reported when the listener has ended.
//
// Every operation runs on the manager's thread.
#include "basui/kvn_thread.h"
#include "svrcom/comm_asst.h"

#include <memory>
#include <vector>

class CCommMgr;
class CDeviceTcpip;
namespace kvn {
class Event;
}

class CClientTelnetAsst : public CCommAsst {
public:
    explicit CClientTelnetAsst(CCommMgr& mgr);
    ~CClientTelnetAsst() override;

    bool Init() override;
    bool InitSystem() override;
    bool InitNotify(uintptr_t sender, bool ok) override;
    bool ShutSystem() override;
    bool ShutNotify(uintptr_t sender, bool ok) override;
    bool Shutdown() override;
    bool StartCommHandler(CDevice* device, bool ok) override;
    int GetFailedInitNotify() const override { return m_nFailedInitNotify; }

    bool StartTelnetListeningThread();
    bool ShutSystemTelnetListenerThreads();
    bool StartTelnetCommHandler(std::unique_ptr<CDeviceTcpip> device);

    bool IsInitialized() const { return m_bInitialized; }
    int GetListeningPort() const { return m_nListeningPort; }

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
    std::vector<uintptr_t> m_listThreads;
    std::vector<std::unique_ptr<CDeviceTcpip>> m_listDevices;
    std::shared_ptr<kvn::Event> m_stopEvent;
    // Replaced by the profile's port at every start.
    int m_nListeningPort = 23;
};

class CCommTelnetListenThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CCommTelnetListenThread)

public:
    CCommTelnetListenThread();

    // Set by the assistant before the thread is resumed.
    CDeviceTcpip* m_pDevice = nullptr;
    CClientTelnetAsst* m_pAsst = nullptr;
    std::shared_ptr<kvn::Event> m_stopEvent;
    int m_nPort = 0;

protected:
    bool InitInstance() override;
    int ExitInstance() override;

private:
    void AcceptLoop(CDeviceTcpip& device);
};
