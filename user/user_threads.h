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

class CAcceptedLogon;
class CAcpBuf;
class CUser;
class IClientUser;
class IEmulClient;
struct CMsgTarget;

class CUserMgrThread : public CBaseMgrThread {
    KVN_DECLARE_THREAD_CLASS(CUserMgrThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    void OnTimer(uintptr_t wParam, intptr_t lParam);
    void OnInitSystem(uintptr_t wParam, intptr_t lParam);
    void OnShutSystem(uintptr_t wParam, intptr_t lParam);
    void OnDestroy(uintptr_t wParam, intptr_t lParam);
    // Messages with a contract (server/acp_contracts.h) take its types.
    void OnInitNotify(CUser* user, uint32_t ok);
    void OnShutNotify(CUser* user, uint32_t ok);
    void OnConnectNotify(IEmulClient* handler, uint32_t);
    void OnLogonAccepted(IEmulClient* handler, CAcceptedLogon* accepted);
    void OnSendUserList(uint32_t hAcp, IClientUser* user);
    void OnNotifyUsers(IClientUser* user, int clientState);
    void OnFreeUser(CUser* user, uint32_t turn);
    void OnUserCfgLoaded(uintptr_t, intptr_t);
    void OnLogNotify(CMsgTarget* target, uint32_t number);
    void OnLogNotifyEx(CAcpBuf* message, CMsgTarget* target);
    void OnSendMessage(CAcpBuf* request, CUser* user);
    void OnLogoffUser(CAcpBuf* request, CUser* user);
    void OnKvnMsg(CAcpBuf* message, uint32_t);
    void OnSesStatusUpdate(CAcpBuf* status, const void* session);
    void OnScrStatusUpdate(CAcpBuf* status, uint32_t);
    void OnSvrStatusUpdate(CAcpBuf* status, uint32_t hUser);
    void OnShutSessionNotify(uintptr_t wParam, intptr_t lParam);
    void OnKvnPromptRequest(CAcpBuf* request, uint32_t);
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
    // Messages with a contract (server/acp_contracts.h) take its types.
    void OnInitSystem(CUser* user, uint32_t);
    void OnShutSystem(uintptr_t wParam, intptr_t lParam);
    void OnDestroy(uintptr_t wParam, intptr_t lParam);
    void OnInitNotify(uintptr_t wParam, intptr_t lParam);
    void OnShutNotify(uintptr_t wParam, intptr_t lParam);
    void OnDetachCommHandler(IEmulClient* handler, IClientUser*);
    void OnSendSessionList(uintptr_t wParam, intptr_t lParam);
    void OnSendUserList(CAcpBuf* list, uint32_t);
    void OnBindUserNotify(IEmulClient* handler, uint32_t ok);
    void OnDetachUserNotify(IEmulClient* handler, IClientUser*);
    void OnConnectClient(CAcpBuf* request, uint32_t);
    void OnLoginClient(CAcpBuf* request, uint32_t);
    void OnLoginWithNewPsw(CAcpBuf* request, uint32_t);
    void OnLogNotify(uintptr_t wParam, intptr_t lParam);
    void OnUsrStatusUpdate(CAcpBuf* status, uint32_t);
    void OnDeselectSession(uintptr_t wParam, intptr_t lParam);
    void OnLogTraceLevel(uintptr_t wParam, intptr_t lParam);
    void OnSelectSession(uintptr_t wParam, intptr_t lParam);
    void OnSvrStatusNotify(uintptr_t wParam, intptr_t lParam);
    void OnScrStatusNotify(uintptr_t wParam, intptr_t lParam);
    void OnScriptOperation(uintptr_t wParam, intptr_t lParam);
    void OnRestartServer(uintptr_t wParam, intptr_t lParam);
    void OnUpdateUserCfg(uintptr_t wParam, intptr_t lParam);
    void OnUserCfgLoaded(uintptr_t, intptr_t);
    void OnUpdateSrvrLogLvl(uintptr_t wParam, intptr_t lParam);
    // The messages that carry a message object to one of the user's
    // operations.
    template <uint32_t Id>
    void OnBuffer(CAcpBuf* message, uint32_t);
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
