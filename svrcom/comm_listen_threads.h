#pragma once
// The loop threads of the TCP/IP client port and of the local pipe, and what
// every listener of a port with a logon shares. A loop thread makes its
// device listen, reports its start, waits until the whole server has
// started (s_evServerInitialized), then serves every connection of its port
// on one event loop (svrcom/prelogon/prelogon_loop.h) until its logon is
// accepted; an accepted connection goes to the manager's thread
// (ACP_TCPIPASST_STARTLOGGEDON, ACP_IPCASST_STARTLOGGEDON), which builds
// its handler from the hand-over. A thread ends when its assistant stops
// the loop (or ends its wait for the server's start), or when its listener
// fails; it reports its end from ExitInstance and deletes itself.
#include "basui/kvn_thread.h"
#include "svrcom/prelogon/prelogon_loop.h"

#include <memory>
#include <string>

class CCommMgr;
class CDevice;
namespace kvn {
class DescriptorReserve;
class Event;
}

// Waits until the server has started or the stop event is set; true for
// the server's start.
bool WaitForServerStart(kvn::Event* stop);

// The descriptors a client listener leaves to the rest of the server (half
// of DESCRIPTOR_RESERVE), read when the assistant starts its listeners.
int ClientDescriptorReserve();
// The pipe's listener leaves the whole of DESCRIPTOR_RESERVE, as the
// Message Collector and the peer ports do.
int PipeDescriptorReserve();

// After an accept on a client port: true when the connection (its
// descriptor fd) would take one of the descriptors reserved for the rest of
// the server; it is then closed at once with a line through the strangers'
// budget. what names the port in that line ("Client", "Telnet", "Local").
bool CloseForDescriptorReserve(kvn::DescriptorReserve& reserve, CDevice& connection, int fd, const char* what);

// One port's loop and its doors to the communications manager: the
// manager's check at accept and admission (AdmitAtAccept), the server's
// stop, and the hand-over posted to the manager's thread. Shared by the
// assistant, which stops it, and the loop's thread, which runs it.
class CPreLogonPort final : private IPreLogonDoors {
public:
    // startLoggedOn: the manager's message for a connection handed over
    // (its wParam the CHandOver, owned by the message).
    CPreLogonPort(CCommMgr& mgr, PreLogonLoopConfig config, uint32_t startLoggedOn);
    ~CPreLogonPort() override;
    CPreLogonPort(const CPreLogonPort&) = delete;
    CPreLogonPort& operator=(const CPreLogonPort&) = delete;

    // A port's loop settings as the manager's make them: the logon
    // time-out, the send bound before logon, the reserve, the compression
    // proposal (client port only). A port with a machine of its own (telnet)
    // sets it before building its CPreLogonPort.
    static PreLogonLoopConfig ClientConfig(CCommMgr& mgr, PreLogonPort kind, std::string listenerName,
                                           int descriptorReserve);
    // A port's loop of those settings, on the handlers' clock.
    static std::shared_ptr<CPreLogonPort> ForClients(CCommMgr& mgr, PreLogonPort kind, std::string listenerName,
                                                     int descriptorReserve, uint32_t startLoggedOn);

    CPreLogonLoop& Loop() { return *m_loop; }
    // Any thread: the loop's Run returns (at once when it has not begun).
    void Stop() { m_loop->Stop(); }

private:
    bool ServerStopping() override;
    // The penalties are asked with the admission (Admit).
    bool RefuseAtAccept(const std::string&) override { return false; }
    std::unique_ptr<CLogonWaitGate::Place> Admit(CDevice& device) override;
    void HandOver(std::unique_ptr<CHandOver> handOver) override;

    CCommMgr& m_mgr;
    const uint32_t m_startLoggedOn;
    std::unique_ptr<CPreLogonLoop> m_loop;
};

class CPreLogonLoopThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CPreLogonLoopThread)

public:
    CPreLogonLoopThread();

    // Set by the assistant before the thread is resumed: the port's kind
    // (PreLogonPort::Tcpip or Ipc), its listening device (initialised, not
    // open; the thread's from here), its loop, and the assistant's stop.
    PreLogonPort m_kind = PreLogonPort::Tcpip;
    std::unique_ptr<CDevice> m_pListener;
    std::shared_ptr<CPreLogonPort> m_pPort;
    std::shared_ptr<kvn::Event> m_stopEvent;
    int m_nPort = 0;

protected:
    bool InitInstance() override;
    int ExitInstance() override;

private:
    // Opens the listener with the port's lines; false when it cannot.
    bool OpenListener();
    // The start or end report to the port's assistant.
    void Report(bool start, bool ok);
};
