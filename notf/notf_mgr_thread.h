#pragma once
// CNotfMgrThread: the notification manager's thread. Its message map
// (wParam, lParam):
//   ACP_NOTFMGR_INITSYSTEM, _SHUTSYSTEM, _DESTROY
//   ACP_NOTFMGR_INITNOTIFY / _SHUTNOTIFY        (part 1 or 2, success)
//   ACP_MAILASST_INITNOTIFY / _SHUTNOTIFY       (handler, success)
//   ACP_MAILASST_BINDREXX                       (CRexx*, 1)
//   ACP_VOICEASST_BINDREXX / _DETACHREXX        (CRexx*, 1)
//   ACP_VOICEASST_DETACHVOICEASSTNOTIFY         (CRexx*, 1)
//   ACP_MAILHNDLR_DETACHREXX                    (handler, CRexx*)
//   ACP_MAILHNDLR_DETACHMAILHNDLRNOTIFY         (handler, CRexx*)
// A handler is the IRexxBinder* its bind carried. A bind still queued when
// the thread ends is answered with a refusal, so no script waits for it.
#include "basui/base_mgr_thread.h"

class CNotfMgrThread : public CBaseMgrThread {
    KVN_DECLARE_THREAD_CLASS(CNotfMgrThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    CNotfMgrThread() = default;

    void OnInitSystem(uintptr_t, intptr_t);
    void OnShutSystem(uintptr_t, intptr_t);
    void OnDestroy(uintptr_t, intptr_t);
    void OnInitNotify(uintptr_t part, intptr_t success);
    void OnShutNotify(uintptr_t part, intptr_t success);
    void OnMailAsstInitNotify(uintptr_t handler, intptr_t success);
    void OnMailAsstShutNotify(uintptr_t handler, intptr_t success);
    void OnMailAsstBindRexx(uintptr_t rexx, intptr_t);
    void OnVoiceAsstBindRexx(uintptr_t rexx, intptr_t);
    void OnVoiceAsstDetachRexx(uintptr_t rexx, intptr_t);
    void OnVoiceAsstDetachNotify(uintptr_t rexx, intptr_t);
    void OnMailHndlrDetachRexx(uintptr_t handler, intptr_t rexx);
    void OnMailHndlrDetachNotify(uintptr_t handler, intptr_t rexx);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void ReleaseQueuedMessage(const kvn::Message& msg) override;
};
