#pragma once
// CServerHostMgrLinks: the host manager's links in the server: posts go
// through ::PostAcpMessage, server messages through ::LogServerMessage, and
// the user manager's state comes from the server manager, and a script is
// reached through the IRexxConsoleScript it gave with ACP_HOSTMGR_BINDREXX.
// The scripts' session locks are the REXX manager's (an ISessionLockKeeper
// reached through the server manager); a server without one keeps none.
#include "host/emul_links.h"
#include "host/host_session.h"

// How the server reaches a script by its id: the REXX manager sets the
// poster while it runs (null: none). Any thread.
using ScriptPoster = bool (*)(uint32_t scriptId, uint32_t messageId, uintptr_t wParam, intptr_t lParam);
void SetScriptPoster(ScriptPoster poster);
// Posts to the script's own thread; false when there is no such script.
bool PostAcpMessageToScriptById(uint32_t scriptId, uint32_t messageId, uintptr_t wParam, intptr_t lParam);

class CServerHostMgrLinks : public IHostMgrLinks {
public:
    bool PostAcpMessage(uint32_t destination, uint32_t messageId, uintptr_t wParam, intptr_t lParam) override;
    bool PostToUserMgr(const AcpTypedMessage<CUserMgrThread>& message) override;
    void LogServerMessage(uint32_t number) override;
    bool IsUserMgrRunning() override;
    void AddSessionLock(const std::string& sessionName) override;
    bool PostAcpMessageToRexx(uintptr_t script, uint32_t messageId, uintptr_t wParam, intptr_t lParam) override;
    std::string GetScriptName(uintptr_t script) override;
};

// The sessions' router in the server: the same routing, client messages
// through the server's message catalogue, operator notices to the log.
class CServerEmulRouter : public IEmulRouter {
public:
    bool PostAcpMessage(uint32_t destination, uint32_t messageId, uintptr_t wParam, intptr_t lParam) override;
    bool IsUserMgrRunning() override;
    bool DisableSessionLock(const std::string& sessionName) override;
    bool RemoveSessionLock(const std::string& sessionName) override;
    void LogClientMessage(IEmulClient* handler, uint32_t number, const std::string& insert) override;
    void ShowMessageBox(const std::string& text) override;
    bool PostAcpMessageToScript(uint32_t scriptId, uint32_t messageId, uintptr_t wParam, intptr_t lParam) override;
};
