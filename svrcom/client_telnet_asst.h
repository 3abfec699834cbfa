#pragma once
// CClientTelnetAsst: the assistant of the telnet front end. The
// communications manager creates it when the server profile enables telnet
// connections with a valid port; it starts one CPreLogonLoopThread
// listening on that port, whose loop speaks telnet to every terminal until
// its logon is accepted (the manager then builds its
// CClientTelnetCommHandler from the hand-over); it reports its start once
// the loop's thread has reported. Its stop ends the loop (and its wait for
// the server's start); the stop is reported when the thread has ended.
//
// Every operation runs on the manager's thread.
#include "basui/kvn_thread.h"
#include "svrcom/client_listen_asst.h"

#include <memory>
#include <vector>

class CClientCommHandler;
class CCommMgr;
class CDeviceTcpip;
class CPreLogonPort;
struct CHandOver;
namespace kvn {
class Clock;
class Event;
} // namespace kvn

class CClientTelnetAsst : public CClientListenAsst {
public:
    explicit CClientTelnetAsst(CCommMgr& mgr);
    ~CClientTelnetAsst() override;

    bool Init() override;
    bool InitSystem() override;
    bool StartCommHandler(CDevice* device, bool ok) override;

    bool StartTelnetListeningThread();

    // The handler of a terminal whose logon the loop accepted, made from its
    // hand-over on the handlers' clock; the manager starts it.
    static CClientCommHandler* MakeLoggedOnHandler(CHandOver& handOver, kvn::Clock& clock);

    int GetListeningPort() const { return m_nListeningPort; }

protected:
    bool ShutSystemListenerThreads() override;
    void RemoveListenerDevice(size_t index) override;

private:
    // The n-th loop thread (the thread deletes itself) runs the n-th loop.
    std::vector<std::shared_ptr<CPreLogonPort>> m_ports;
    // Replaced by the profile's port at every start.
    int m_nListeningPort = 23;
};
