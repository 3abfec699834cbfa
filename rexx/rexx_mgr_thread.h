#pragma once
// CRexxMgrThread: the REXX manager's thread (0x1CB0 to 0x1CBA, 0x1C06).
// Each message calls the process's REXX manager.
//
// Message parameters:
//   ACP_REXXMGR_STARTSCRIPT      (CRexxScriptInfo*, -): the thread owns it,
//                                also when still queued at its end
//   ACP_REXXMGR_INITNOTIFY       (0x400 or CRexx*, success)
//   ACP_REXXMGR_SHUTNOTIFY       (CRexx* or 0, success)
//   ACP_MESSAGE_SCRIPTOPERATION  (hAcp, user << 16 | operation)
//   ACP_REXXMGR_UPDATESCRSTATUS  (hAcp, the handle of the user of the
//                                connection that asked)
#include "basui/base_mgr_thread.h"

class CRexx;
class CRexxScriptInfo;

class CRexxMgrThread : public CBaseMgrThread {
    KVN_DECLARE_THREAD_CLASS(CRexxMgrThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    CRexxMgrThread() = default;

    void OnInitSystem(uintptr_t, intptr_t);
    void OnShutSystem(uintptr_t, intptr_t);
    void OnDestroy(uintptr_t, intptr_t);
    void OnInitNotify(CRexx* script, uint32_t success);
    void OnShutNotify(CRexx* script, uint32_t success);
    void OnStopScript(uintptr_t, intptr_t);
    void OnStartScript(CRexxScriptInfo* info, uint32_t);
    void OnUpdateScrStatus(uint32_t hAcp, uint32_t hUser);
    void OnStopScriptNotify(CRexx* script, uint32_t);
    void OnTestObjectRexxHealth(uintptr_t, intptr_t);
    void OnReport(uintptr_t wParam, intptr_t lParam);
    void OnScriptOperation(uintptr_t hAcp, intptr_t word);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void ReleaseQueuedMessage(const kvn::Message& msg) override;
};
