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
#include "svrcom/client_listen_asst.h"

#include <memory>
#include <vector>

class CCommMgr;
class CDeviceTcpip;
namespace kvn {
class Event;
}

class CClientTelnetAsst : public CClientListenAsst {
public:
    explicit CClientTelnetAsst(CCommMgr& mgr);
    ~CClientTelnetAsst() override;

    bool Init() override;
    bool InitSystem() override;
    bool StartCommHandler(CDevice* device, bool ok) override;

    bool StartTelnetListeningThread();
    bool StartTelnetCommHandler(std::unique_ptr<CDeviceTcpip> device);

    int GetListeningPort() const { return m_nListeningPort; }

protected:
    bool ShutSystemListenerThreads() override;
    void RemoveListenerDevice(size_t index) override;

private:
    std::vector<std::unique_ptr<CDeviceTcpip>> m_listDevices;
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
    int m_nDescriptorReserve = 0;

protected:
    bool InitInstance() override;
    int ExitInstance() override;

private:
    void AcceptLoop(CDeviceTcpip& device);
};
