#pragma once
// CClientMgrThread: the client manager's thread. Its message map hands the
// life-cycle messages and the connects to the client manager and relays the
// server links' reports to the links. When it ends it tells the main thread
// (ACP_CLIAPP_SHUTNOTIFY 64, 1) and sets the client's shut-down event.
#include "basui/base_mgr_thread.h"

class CClientMgrThread : public CBaseMgrThread {
    KVN_DECLARE_THREAD_CLASS(CClientMgrThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    // The manager's component id in ACP_CLIAPP_INITNOTIFY and _SHUTNOTIFY.
    static constexpr uintptr_t kComponentId = 64;

    void OnInitSystem(uintptr_t wParam, intptr_t lParam);
    void OnShutSystem(uintptr_t wParam, intptr_t lParam);
    void OnDestroy(uintptr_t wParam, intptr_t lParam);
    void OnInitNotify(uintptr_t wParam, intptr_t lParam);
    void OnShutNotify(uintptr_t wParam, intptr_t lParam);
    void OnTcpipConnect(uintptr_t wParam, intptr_t lParam);
    void OnIpcConnect(uintptr_t wParam, intptr_t lParam);
    void OnSerialConnect(uintptr_t wParam, intptr_t lParam);
    void OnModemConnect(uintptr_t wParam, intptr_t lParam);
    void OnSelectSession(uintptr_t wParam, intptr_t lParam);
    void OnShutServer(uintptr_t wParam, intptr_t lParam);
    void OnShutServerNotify(uintptr_t wParam, intptr_t lParam);
    template <uint32_t Id>
    void OnLinkReport(uintptr_t wParam, intptr_t lParam);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    // A connect request still queued when the thread ends is handed back.
    void ReleaseQueuedMessage(const kvn::Message& msg) override;
};
