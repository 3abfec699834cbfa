#pragma once
// The users' message-loop threads. CUserMgrThread carries the user
// manager's messages (life cycle, the users' notifications, the fan-out);
// its end reports the component's stop. CUserThread serves one CUser: what
// its client sends (routed by the connection handler), what the user
// manager fans out and the connection's life-cycle answers. Each operation
// releases the message objects it does not pass on; messages that arrive
// for operations this server does not carry yet are released and logged.
#include "basui/base_mgr_thread.h"
#include "basui/kvn_thread.h"

#include <cstdint>
#include <string>

class CUser;

class CUserMgrThread : public CBaseMgrThread {
    KVN_DECLARE_THREAD_CLASS(CUserMgrThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    void OnTimer(uintptr_t wParam, intptr_t lParam);
    void OnInitSystem(uintptr_t wParam, intptr_t lParam);
    void OnShutSystem(uintptr_t wParam, intptr_t lParam);
    void OnDestroy(uintptr_t wParam, intptr_t lParam);
    void OnInitNotify(uintptr_t wParam, intptr_t lParam);
    void OnShutNotify(uintptr_t wParam, intptr_t lParam);
    void OnConnectNotify(uintptr_t wParam, intptr_t lParam);
    void OnSendUserList(uintptr_t wParam, intptr_t lParam);
    void OnNotifyUsers(uintptr_t wParam, intptr_t lParam);
    void OnLogNotify(uintptr_t wParam, intptr_t lParam);
    void OnLogNotifyEx(uintptr_t wParam, intptr_t lParam);
    void OnSendMessage(uintptr_t wParam, intptr_t lParam);
    void OnLogoffUser(uintptr_t wParam, intptr_t lParam);
    void OnKvnMsg(uintptr_t wParam, intptr_t lParam);
    void OnSesStatusUpdate(uintptr_t wParam, intptr_t lParam);
    void OnScrStatusUpdate(uintptr_t wParam, intptr_t lParam);
    void OnSvrStatusUpdate(uintptr_t wParam, intptr_t lParam);
    void OnShutSessionNotify(uintptr_t wParam, intptr_t lParam);
    void OnKvnPromptRequest(uintptr_t wParam, intptr_t lParam);
    // Messages whose operations come later: the object is released.
    template <uint32_t Id>
    void OnReleaseWParam(uintptr_t wParam, intptr_t lParam);
    template <uint32_t Id>
    void OnLogOnly(uintptr_t wParam, intptr_t lParam);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void ReleaseQueuedMessage(const kvn::Message& msg) override;
};

class CUserThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CUserThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    CUserThread() = default;
    ~CUserThread() override;

    void SetUserID(const std::string& userId);

    void OnTimer(uintptr_t wParam, intptr_t lParam);
    void OnInitSystem(uintptr_t wParam, intptr_t lParam);
    void OnShutSystem(uintptr_t wParam, intptr_t lParam);
    void OnDestroy(uintptr_t wParam, intptr_t lParam);
    void OnInitNotify(uintptr_t wParam, intptr_t lParam);
    void OnShutNotify(uintptr_t wParam, intptr_t lParam);
    void OnDetachCommHandler(uintptr_t wParam, intptr_t lParam);
    void OnSendSessionList(uintptr_t wParam, intptr_t lParam);
    void OnSendUserList(uintptr_t wParam, intptr_t lParam);
    void OnBindUserNotify(uintptr_t wParam, intptr_t lParam);
    void OnDetachUserNotify(uintptr_t wParam, intptr_t lParam);
    void OnConnectClient(uintptr_t wParam, intptr_t lParam);
    void OnLoginClient(uintptr_t wParam, intptr_t lParam);
    void OnLoginWithNewPsw(uintptr_t wParam, intptr_t lParam);
    void OnLogNotify(uintptr_t wParam, intptr_t lParam);
    void OnUsrStatusUpdate(uintptr_t wParam, intptr_t lParam);
    void OnDeselectSession(uintptr_t wParam, intptr_t lParam);
    void OnLogTraceLevel(uintptr_t wParam, intptr_t lParam);
    void OnSelectSession(uintptr_t wParam, intptr_t lParam);
    void OnSvrStatusNotify(uintptr_t wParam, intptr_t lParam);
    void OnScrStatusNotify(uintptr_t wParam, intptr_t lParam);
    void OnScriptOperation(uintptr_t wParam, intptr_t lParam);
    void OnRestartServer(uintptr_t wParam, intptr_t lParam);
    void OnUpdateUserCfg(uintptr_t wParam, intptr_t lParam);
    void OnUpdateSrvrLogLvl(uintptr_t wParam, intptr_t lParam);
    // The messages that carry a message object to one of the user's
    // operations.
    template <uint32_t Id>
    void OnBuffer(uintptr_t wParam, intptr_t lParam);
    template <uint32_t Id>
    void OnReleaseWParam(uintptr_t wParam, intptr_t lParam);
    template <uint32_t Id>
    void OnLogOnly(uintptr_t wParam, intptr_t lParam);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void ReleaseQueuedMessage(const kvn::Message& msg) override;

private:
    CUser* m_pUser = nullptr;
    std::string m_hszUserID;
};

// Message ids that carry a message object in wParam to a user's thread or
// the manager's.
bool UserMessageCarriesBuffer(uint32_t id);
