#pragma once
// CClientModemAsst: the assistant of the client modems. Init starts the
// telephony layer through a temporary device and logs the installed modems;
// InitSystem configures one answering device per configured modem, each
// with a CCommModemListenThread, and reports its start once every modem is
// accounted for (no modem configured: a report of success without being
// initialised). Every call a listener answers gets a
// CClientModemCommHandler on the listener's device (shared, reference
// counted). The stop cancels every device's waits; the last device dropped
// shuts the telephony layer down. A script's KVN_CNTL_TAPI_STOP and _START
// drive ShutSystem, Init and InitSystem on the manager's thread.
//
// CCommModemListenThread: one per modem. It opens its device for answering,
// reports, waits for the server's start, then answers calls one after
// another: it hands each to the manager's thread
// (ACP_MODEMASST_STARTCOMMHANDLER) and, in ProcessModemAccept, waits for the
// call's end (and for a dial-back and its call), then answers again.
#include "basui/kvn_thread.h"
#include "config/client_cfg.h"
#include "svrcom/client_listen_asst.h"

#include <memory>
#include <vector>

class CCommMgr;
class CDeviceModem;
namespace kvn {
class Event;
}

class CCommModemListenThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CCommModemListenThread)

public:
    CCommModemListenThread();

    // Set by the assistant before the thread is resumed: its configured
    // device (the assistant's reference) and the assistant's stop event.
    CDeviceModem* m_pDevice = nullptr;
    std::shared_ptr<kvn::Event> m_stopEvent;

    // Waits for the end of the answered call (and of a dial-back and its
    // call) and makes the device answer again; false ends the listener.
    bool ProcessModemAccept(CDeviceModem& device);

protected:
    bool InitInstance() override;
    int ExitInstance() override;

private:
    void AcceptLoop(CDeviceModem& device);
    bool IsStopping() const;
    // Closes the device and opens it again for answering.
    bool Reopen(CDeviceModem& device);

    // The device's dial-back count when the call was answered.
    uint32_t m_nDialBacksSeen = 0;
};

class CClientModemAsst : public CClientListenAsst {
public:
    explicit CClientModemAsst(CCommMgr& mgr);
    ~CClientModemAsst() override;

    bool Init() override;
    bool InitSystem() override;
    bool InitNotify(uintptr_t sender, bool ok) override;
    bool StartCommHandler(CDevice* device, bool ok) override;

    bool StartModemListeningThread();
    bool StartModemCommHandler(CDeviceModem* device);

protected:
    bool ShutSystemListenerThreads() override;
    void RemoveListenerDevice(size_t index) override;

private:
    // The n-th listen thread answers on the n-th device; the assistant holds
    // one reference on each.
    std::vector<CDeviceModem*> m_listDevices;
    std::vector<CClientModemCfg> m_arrModems;
    bool m_bNoModems = false; // the start report of "no modem configured"
};
