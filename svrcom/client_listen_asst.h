#pragma once
// CClientListenAsst: the listener bookkeeping the TCP/IP, telnet and serial
// assistants share. Each of them starts listen threads on listening devices
// of its own kind; this base keeps the threads (their values as senders),
// counts their start reports into one ACP_COMMMGR_INITNOTIFY with the
// transport's part bit, drives the stop (the transport cancels its devices)
// and counts the end reports into one ACP_COMMMGR_SHUTNOTIFY. The transport
// keeps its devices parallel to the threads: the n-th thread listens on the
// n-th device, which the transport closes and drops when that thread ends.
//
// Every operation runs on the manager's thread.
#include "basui/kvn_thread.h"
#include "svrcom/comm_asst.h"

#include <memory>
#include <string>
#include <vector>

class CCommMgr;
namespace kvn {
class Event;
}

class CClientListenAsst : public CCommAsst {
public:
    ~CClientListenAsst() override;

    bool InitNotify(uintptr_t sender, bool ok) override;
    bool ShutSystem() override;
    bool ShutNotify(uintptr_t sender, bool ok) override;
    bool Shutdown() override;
    int GetFailedInitNotify() const override { return m_nFailedInitNotify; }

    bool IsInitialized() const { return m_bInitialized; }
    int GetListenerThreads() const { return m_nListenerThreads; }

protected:
    // className names the assistant in its log lines ("CClientTcpipAsst"),
    // transport the listeners ("TCPIP"); part is the transport's part bit.
    CClientListenAsst(CCommMgr& mgr, const char* className, const char* transport, uint32_t part);

    // The start's common first step: false (logged) while a start runs or
    // once started; else the start reports are expected anew and the stop
    // event is cleared.
    bool BeginInitSystem();
    // Logs whether the listen threads started.
    void LogListenersStarted(bool ok) const;
    // A listen thread started on the device the transport just added.
    void AddListener(CKvnThread* thread);

    // Wakes every listener so its thread ends (the stop event is set by the
    // caller's transport as it needs).
    virtual bool ShutSystemListenerThreads() = 0;
    // The index-th listener's thread has ended: its device is closed and
    // dropped.
    virtual void RemoveListenerDevice(size_t index) = 0;

    CCommMgr& m_mgr;
    bool m_bInitialized = false;
    bool m_bInitSystem = false;
    bool m_bShutSystem = false;
    int m_nConfiguredListeners = 0;
    int m_nRemainingNotify = 0;
    int m_nFailedInitNotify = 0;
    int m_nSucceededInitNotify = 0;
    int m_nListenerThreads = 0;
    // Set by the stop: a listener still waiting for the server's start ends.
    std::shared_ptr<kvn::Event> m_stopEvent;

private:
    std::string Name(const char* method) const { return m_strClass + "::" + method; }

    const std::string m_strClass;
    const std::string m_strTransport;
    const uint32_t m_nPart;
    // Parallel to the transport's devices: each listen thread (as its end
    // notice names it) and its queue, whose end is waited for before its
    // device goes.
    struct Listener {
        uintptr_t thread;
        std::shared_ptr<kvn::MessageQueue> queue;
    };
    std::vector<Listener> m_listThreads;
};
