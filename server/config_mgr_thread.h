#pragma once
// CConfigMgrThread: the configuration manager's thread. Its messages go to
// the process's configuration manager: start, stop, the end of the loop,
// the two notifications, and the user manager's file-lock notices (traced
// only).
#include "basui/base_mgr_thread.h"

class CConfigMgrThread : public CBaseMgrThread {
    KVN_DECLARE_THREAD_CLASS(CConfigMgrThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    CConfigMgrThread() = default;

    void OnInitSystem(uintptr_t wParam, intptr_t lParam);
    void OnShutSystem(uintptr_t wParam, intptr_t lParam);
    void OnDestroy(uintptr_t wParam, intptr_t lParam);
    void OnInitNotify(uintptr_t id, intptr_t result);
    void OnShutNotify(uintptr_t id, intptr_t result);
    void OnFileLockNotify(uintptr_t user, intptr_t locked);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};
