#pragma once
// CHostMgrThread: the host manager's thread. Its message map hands each
// message to the process's host manager (CHostMgr::s_pHostMgr). Sessions
// travel as their message key (IHostSession::MessageKey); one that the
// manager no longer lists is dropped.
#include "basui/base_mgr_thread.h"

class CEmulSelectRequest;
class CTelnetInfo;
class IEmulClient;
class IHostSessionUser;
class IRexxConsoleScript;

class CHostMgrThread : public CBaseMgrThread {
    KVN_DECLARE_THREAD_CLASS(CHostMgrThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    void OnInitSystem(uintptr_t wParam, intptr_t lParam);
    void OnShutSystem(uintptr_t wParam, intptr_t lParam);
    void OnDestroy(uintptr_t wParam, intptr_t lParam);
    void OnInitNotify(uintptr_t session, intptr_t result);
    void OnShutNotify(uintptr_t session, intptr_t result);
    // Messages with a contract (server/acp_contracts.h) take its types.
    void OnSelectSession(CEmulSelectRequest* request, uint32_t);
    void OnDeselectSession(uint32_t hAcp, IEmulClient* handler);
    void OnBindRexx(IRexxConsoleScript* script, uint32_t);
    void OnDetachRexx(const void* script, const void* session);
    void OnTelnetOperation(const void* session, CTelnetInfo* request);
    // wParam: the hAcp of the user's request; lParam: the IHostSessionUser.
    void OnSendSessionList(uint32_t hAcp, IHostSessionUser* user);
    void OnReport(uintptr_t argument, intptr_t lParam);
    // A session part's start or end report (wParam: the session's CEmul).
    template <uint32_t Part>
    void OnPartInitNotify(uintptr_t session, intptr_t result);
    template <uint32_t Part>
    void OnPartShutNotify(uintptr_t session, intptr_t result);
    void OnShutNotifyOther(uintptr_t session, intptr_t part);
    void OnBindEmulNotify(uintptr_t session, intptr_t binder);
    void OnDetachEmulNotify(uintptr_t session, intptr_t part);
    void OnBindTrapHandler(uintptr_t session, intptr_t handler);
    void OnDetachTrapHandler(uintptr_t session, intptr_t lParam);
    // wParam: the script's IEmulRexxSession; lParam: the host session.
    void OnBindRexxSession(uintptr_t rexxSession, intptr_t session);
    void OnDetachRexxSession(uintptr_t rexxSession, intptr_t session);
    void OnNewScreenRequest(uintptr_t session, intptr_t lParam);
    void OnStopScriptNotify(uintptr_t session, intptr_t lParam);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};
