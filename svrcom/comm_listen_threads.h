#pragma once
// The listen threads of the TCP/IP client port and of the local pipe. Each
// makes its device listen, reports its start, waits until the whole server
// has started (s_evServerInitialized), then accepts connections one after
// another and hands each accepted device to the manager's thread
// (ACP_TCPIPASST_STARTCOMMHANDLER, ACP_IPCASST_STARTCOMMHANDLER), which asks
// the assistant for a connection handler. A thread ends when its accept is
// cancelled (the assistant's stop), when its device fails, or when a
// connection arrives while the server stops; it reports its end from
// ExitInstance and deletes itself.
//
// The devices are the assistant's: the thread only uses them, and the
// assistant closes and deletes them once it has the thread's end report.
// The assistant's stop event ends a thread still waiting for the server's
// start, so a stop never waits on a server that did not finish starting.
#include "basui/kvn_thread.h"

#include <memory>
#include <string>

class CClientIpcAsst;
class CCommMgr;
class CDevice;
class CClientTcpipAsst;
class CDeviceIpc;
class CDeviceTcpip;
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

class CCommTcpipListenThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CCommTcpipListenThread)

public:
    CCommTcpipListenThread();

    // Set by the assistant before the thread is resumed.
    CDeviceTcpip* m_pDevice = nullptr;
    CClientTcpipAsst* m_pAsst = nullptr;
    std::shared_ptr<kvn::Event> m_stopEvent;
    int m_nPort = 0;
    int m_nDescriptorReserve = 0;
    CCommMgr* m_pMgr = nullptr;

protected:
    bool InitInstance() override;
    int ExitInstance() override;

private:
    void AcceptLoop(CDeviceTcpip& device);
};

class CCommIpcListenThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CCommIpcListenThread)

public:
    CCommIpcListenThread();

    // Set by the assistant before the thread is resumed: its pipe device.
    CDeviceIpc* m_pDevice = nullptr;
    CClientIpcAsst* m_pAsst = nullptr;
    std::shared_ptr<kvn::Event> m_stopEvent;
    int m_nDescriptorReserve = 0;
    CCommMgr* m_pMgr = nullptr;

protected:
    bool InitInstance() override;
    int ExitInstance() override;

private:
    void AcceptLoop(CDeviceIpc& device);
};
