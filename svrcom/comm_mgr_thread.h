#pragma once
// CCommMgrThread: the communications manager's thread. Its message map
// carries the manager's own messages (start, stop, end of the loop, the
// notifications, the read-health timer), every control message addressed
// to a connection handler (ACP_CLIHNDLR_, handed to the handler if it is
// still listed) and the messages of the transport assistants (handed to the
// assistant of the transport). Its end is the component's stop report.
#include "basui/base_mgr_thread.h"

#include <cstdint>

class CCommMgrThread : public CBaseMgrThread {
    KVN_DECLARE_THREAD_CLASS(CCommMgrThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    CCommMgrThread() = default;

    void OnTimer(uintptr_t timerId, intptr_t lParam);
    void OnInitSystem(uintptr_t wParam, intptr_t lParam);
    void OnShutSystem(uintptr_t wParam, intptr_t lParam);
    void OnDestroy(uintptr_t wParam, intptr_t lParam);
    void OnInitNotify(uintptr_t sender, intptr_t result);
    void OnShutNotify(uintptr_t sender, intptr_t result);
    // ACP_COMMMGR_CNTLTAPI: wParam CNTLTAPI_START or CNTLTAPI_STOP, lParam the
    // thread that waits for ACP_REXX_CNTLTAPINOTIFY (0: none).
    void OnControlTelephony(uintptr_t action, intptr_t replyThread);
    template <uint32_t Id>
    void OnHandlerMessage(uintptr_t handler, intptr_t lParam);
    template <int Transport>
    void OnAsstInitNotify(uintptr_t sender, intptr_t ok);
    template <int Transport>
    void OnAsstShutNotify(uintptr_t sender, intptr_t ok);
    template <int Transport>
    void OnAsstStartCommHandler(uintptr_t device, intptr_t ok);
    // A connection whose logon a port's loop accepted (wParam its CHandOver, owned).
    void OnStartLoggedOn(uintptr_t handOver, intptr_t);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    // An accepted device still queued at the end is deleted.
    void ReleaseQueuedMessage(const kvn::Message& msg) override;
};
