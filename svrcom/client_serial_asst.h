#pragma once
// CClientSerialAsst: the assistant of the client serial lines. It binds the
// serial line library, copies the configured lines, opens and sets up each
// line with one CCommSerialListenThread, reports its start once every line
// is accounted for (a line that cannot be opened is a failed report), and
// builds a CClientSerialCommHandler for every caller a listener accepts. The
// lines are shared with the handler of their current call (reference
// counted); the stop cancels every line's waits and signals its disconnect
// event, and the stop is reported when every listener has ended.
//
// CCommSerialListenThread: one per line. It reports its start, waits for the
// server's start, then waits for a caller (Accept), hands the line to the
// manager's thread (ACP_SERIALASST_STARTCOMMHANDLER) and waits for the
// call's end (WaitForDisconnect); after the handler's own stop it closes and
// reopens the line for the next caller.
//
// The assistant's operations run on the manager's thread.
#include "basui/kvn_thread.h"
#include "config/client_cfg.h"
#include "svrcom/client_listen_asst.h"

#include <memory>
#include <vector>

class CCommMgr;
class CDeviceSerial;
namespace kvn {
class Event;
}

class CCommSerialListenThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CCommSerialListenThread)

public:
    CCommSerialListenThread();

    // Set by the assistant before the thread is resumed: its open line.
    CDeviceSerial* m_pDevice = nullptr;
    std::shared_ptr<kvn::Event> m_stopEvent;
    // The pause before a line is opened again (2000 ms; tests shorten it).
    static uint32_t s_nReopenPauseMs;

protected:
    bool InitInstance() override;
    int ExitInstance() override;

private:
    void AcceptLoop(CDeviceSerial& device);
};

class CClientSerialAsst : public CClientListenAsst {
public:
    explicit CClientSerialAsst(CCommMgr& mgr);
    ~CClientSerialAsst() override;

    bool Init() override;
    bool InitSystem() override;
    bool StartCommHandler(CDevice* device, bool ok) override;

    bool StartSerialListeningThreads();
    bool StartSerialCommHandler(CDeviceSerial* device);

protected:
    bool ShutSystemListenerThreads() override;
    void RemoveListenerDevice(size_t index) override;

private:
    // The n-th listen thread on the n-th line; the assistant holds one
    // reference on each line.
    std::vector<CDeviceSerial*> m_listDevices;
    std::vector<CClientSerialCfg> m_arrLines;
};
