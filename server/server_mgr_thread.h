#pragma once
// CServerMgrThread: the server manager's thread. Its message map hands the
// start and stop chain's messages to the process's server manager. When it
// ends it tells the main thread (ACP_SVRAPP_SHUTNOTIFY) and sets
// s_evShutdownWait.
#include "basui/base_mgr_thread.h"

class CServerMgrThread : public CBaseMgrThread {
    KVN_DECLARE_THREAD_CLASS(CServerMgrThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    void OnInitSystem(uintptr_t wParam, intptr_t lParam);
    void OnShutSystem(uintptr_t wParam, intptr_t lParam);
    void OnDestroy(uintptr_t wParam, intptr_t lParam);
    void OnInitNotify(uintptr_t kvcid, intptr_t result);
    void OnShutNotify(uintptr_t kvcid, intptr_t result);
    void OnReport(uintptr_t report, intptr_t parameter);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};
