#pragma once
// CAppMgrThread: the application manager's thread (destination 512). Its
// message map (wParam, lParam):
//   ACP_APPMGR_INITSYSTEM, _SHUTSYSTEM, _DESTROY
//   ACP_APPMGR_INITNOTIFY / _SHUTNOTIFY   (listener bit or CPeerHandler*, result)
//   ACP_APPMGR_STARTA2HANDLER / _STARTAEHANDLER (accepted CDeviceIpc*, 1)
//   ACP_APPMGR_STOPA2HANDLER / _STOPAEHANDLER   (CDeviceIpc*, handler)
//   ACP_A2HNDLR_* / ACP_AEHNDLR_* notices       (handler, result)
//   ACP_APPMGR_PEEROPEN / _PEEROPENINCOMING     (CPeerHandlerInfo*, 0 or 1)
//   ACP_APPMGR_IDNOTIFY                   (CPeerHandler*, 1 exchanged or 0)
//   ACP_REQUESTOR_STARTSCRIPTNOTIFY, ACP_APPMGR_SCRIPTFAILED,
//   ACP_APPMGR_SCRIPTCOMPLETED            (CRexxScriptInfo* the thread frees)
//   ACP_PEERHNDLR_INITNOTIFY*/SHUTNOTIFY* (CPeerHandler*, result)
//   ACP_PEERHNDLR_DETACHREXX, _DETACHPEERHNDLRNOTIFY (CPeerHandler*, CRexx*)
//   the timer message                     (timer id)
// The messages that carry objects have contracts (server/acp_contracts.h)
// and typed handlers; the handler notices carry keys looked up again.
// What is still queued when it ends is freed: listener requests with their
// devices, accepted pipe devices, script descriptions.
#include "basui/base_mgr_thread.h"

class CDeviceIpc;
class CPeerHandlerInfo;
class CRexx;
class CRexxScriptInfo;

class CAppMgrThread : public CBaseMgrThread {
    KVN_DECLARE_THREAD_CLASS(CAppMgrThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    CAppMgrThread() = default;

    void OnInitSystem(uintptr_t, intptr_t);
    void OnShutSystem(uintptr_t, intptr_t);
    void OnDestroy(uintptr_t, intptr_t);
    void OnInitNotify(uintptr_t bitOrHandler, intptr_t result);
    void OnShutNotify(uintptr_t bitOrHandler, intptr_t result);
    void OnStartA2Handler(CDeviceIpc* device, uint32_t flag);
    void OnStartAeHandler(CDeviceIpc* device, uint32_t flag);
    void OnStopA2Handler(uintptr_t device, intptr_t handler);
    void OnStopAeHandler(uintptr_t device, intptr_t handler);
    void OnInitNotifyToA2(uintptr_t handler, intptr_t result);
    void OnInitNotifyFromA2(uintptr_t handler, intptr_t result);
    void OnShutNotifyToA2(uintptr_t handler, intptr_t result);
    void OnShutNotifyFromA2(uintptr_t handler, intptr_t result);
    void OnInitNotifyToAe(uintptr_t handler, intptr_t result);
    void OnInitNotifyFromAe(uintptr_t handler, intptr_t result);
    void OnShutNotifyToAe(uintptr_t handler, intptr_t result);
    void OnShutNotifyFromAe(uintptr_t handler, intptr_t result);
    void OnPeerOpen(CPeerHandlerInfo* request, uint32_t);
    void OnIdNotify(uintptr_t handler, intptr_t flag);
    void OnPeerClose(CPeerHandlerInfo* request, uint32_t);
    void OnPeerSend(CPeerHandlerInfo* request, uint32_t);
    void OnPeerRcv(CPeerHandlerInfo* request, uint32_t);
    void OnPeerSendRcv(CPeerHandlerInfo* request, uint32_t);
    void OnPeerQuery(CPeerHandlerInfo* request, uint32_t);
    void OnPeerRcvCancel(CPeerHandlerInfo* request, uint32_t);
    void OnPeerSendRcvCancel(CPeerHandlerInfo* request, uint32_t);
    // A script's operation on an open link (its message id).
    void PeerOperation(uint32_t id, CPeerHandlerInfo* request);
    void OnStartScriptNotify(CRexxScriptInfo* info, uint32_t started);
    void OnScriptFailed(CRexxScriptInfo* info, uint32_t);
    void OnScriptCompleted(CRexxScriptInfo* info, uint32_t);
    void OnToPeerInitNotify(uintptr_t handler, intptr_t result);
    void OnFromPeerInitNotify(uintptr_t handler, intptr_t result);
    void OnToPeerShutNotify(uintptr_t handler, intptr_t result);
    void OnFromPeerShutNotify(uintptr_t handler, intptr_t result);
    void OnDetachRexx(const void* handler, CRexx* script);
    void OnDetachPeerHndlrNotify(const void* handler, CRexx* script);
    void OnTimer(uintptr_t timerId, intptr_t);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void ReleaseQueuedMessage(const kvn::Message& msg) override;
};
