/*
 * Runs the message loop for the process's REXX manager: the table pairs each message id with a
 * handler, and a handler with work to do looks the manager up afresh and forwards the call, so a
 * manager that is gone is noticed per message. Pointers travel as message words. A start message
 * owns its script description, which is freed by OnStartScript or StartScript's taker, or by
 * ReleaseQueuedMessage when the thread ends first. A status request names its user by handle only,
 * and a receiver object finds that user again for each step.
 */
#include "rexx/rexx_mgr_thread.h"

#include "acp/acp_ids.h"
#include "acp/acp_msg_script.h"
#include "log/trace.h"
#include "platform/thread_id.h"
#include "rexx/rexx.h"
#include "rexx/rexx_mgr.h"
#include "rexx/rexx_status_receiver.h"
#include "server/acp_contracts.h"
#include "server/rexx_script_info.h"
#include "user/user.h"
#include "user/user_mgr.h"

#include <functional>
#include <memory>

KVN_IMPLEMENT_THREAD_CLASS(CRexxMgrThread)

namespace {

using T = CRexxMgrThread;
// Typed entries hand the handler its two words already converted to the types in its signature;
// plain entries pass the raw uintptr_t and intptr_t, and the handler converts them itself. A
// handler's signature and its kind of entry must therefore change together.
const AcpMessageEntry s_rexxMgrMap[] = {
    KVN_ON_MESSAGE(ACP_REXXMGR_INITSYSTEM, T, OnInitSystem),
    KVN_ON_MESSAGE(ACP_REXXMGR_SHUTSYSTEM, T, OnShutSystem),
    KVN_ON_MESSAGE(ACP_REXXMGR_DESTROY, T, OnDestroy),
    KVN_ON_TYPED_MESSAGE(ACP_REXXMGR_INITNOTIFY, T, OnInitNotify),
    KVN_ON_TYPED_MESSAGE(ACP_REXXMGR_SHUTNOTIFY, T, OnShutNotify),
    KVN_ON_MESSAGE(ACP_REXXMGR_STOPSCRIPT, T, OnStopScript),
    KVN_ON_TYPED_MESSAGE(ACP_REXXMGR_STARTSCRIPT, T, OnStartScript),
    KVN_ON_TYPED_MESSAGE(ACP_REXXMGR_UPDATESCRSTATUS, T, OnUpdateScrStatus),
    KVN_ON_TYPED_MESSAGE(ACP_REXXMGR_STOPSCRIPTNOTIFY, T, OnStopScriptNotify),
    KVN_ON_MESSAGE(ACP_REXXMGR_TESTOBJREXXHEALTH, T, OnTestObjectRexxHealth),
    KVN_ON_MESSAGE(ACP_REXXMGR_REPORT, T, OnReport),
    KVN_ON_MESSAGE(ACP_MESSAGE_SCRIPTOPERATION, T, OnScriptOperation),
};

} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CRexxMgrThread, CBaseMgrThread, s_rexxMgrMap)

bool CRexxMgrThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgrThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CRexxMgrThread.", static_cast<int>(kvn::CurrentThreadId()));
    return CBaseMgrThread::InitInstance();
}

int CRexxMgrThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgrThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CRexxMgrThread.", static_cast<int>(kvn::CurrentThreadId()));
    return CBaseMgrThread::ExitInstance();
}

void CRexxMgrThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    // Only the start message is treated here as owning its first word. It never reached
    // OnStartScript, so nothing else will delete the description. The return keeps the base class
    // from handling the same message again.
    if (msg.id == ACP_REXXMGR_STARTSCRIPT) {
        delete acp_typed::FromWord<CRexxScriptInfo*>(msg.wParam);
        return;
    }
    CBaseMgrThread::ReleaseQueuedMessage(msg);
}

void CRexxMgrThread::OnInitSystem(uintptr_t, intptr_t)
{
    if (CRexxMgr* mgr = CRexxMgr::GetRexxMgr())
        mgr->InitSystem();
}

void CRexxMgrThread::OnShutSystem(uintptr_t, intptr_t)
{
    if (CRexxMgr* mgr = CRexxMgr::GetRexxMgr())
        mgr->ShutSystem();
}

void CRexxMgrThread::OnDestroy(uintptr_t, intptr_t)
{
    // With no manager to call, the handler itself posts the quit message, since otherwise this
    // request would leave the message loop running.
    if (CRexxMgr* mgr = CRexxMgr::GetRexxMgr())
        mgr->Destroy();
    else
        kvn::PostQuitMessage(0);
}

void CRexxMgrThread::OnInitNotify(CRexx* script, uint32_t success)
{
    // The first word can be the value 0x400 instead of a script's address, so it is passed on as a
    // number and must not be dereferenced here.
    if (CRexxMgr* mgr = CRexxMgr::GetRexxMgr())
        mgr->InitNotify(reinterpret_cast<uintptr_t>(script), success != 0);
}

void CRexxMgrThread::OnShutNotify(CRexx* script, uint32_t success)
{
    if (CRexxMgr* mgr = CRexxMgr::GetRexxMgr())
        mgr->ShutNotify(script, success != 0);
}

void CRexxMgrThread::OnStopScript(uintptr_t, intptr_t)
{
}

void CRexxMgrThread::OnStartScript(CRexxScriptInfo* info, uint32_t)
{
    // Ownership is taken before the manager is looked up, so the description is freed even when
    // there is no manager to start it.
    std::unique_ptr<CRexxScriptInfo> owned(info);
    if (CRexxMgr* mgr = CRexxMgr::GetRexxMgr())
        mgr->StartScript(std::move(owned));
}

namespace {

// The connection that asked, by its user's handle: every step finds the
// user again under the users manager's lock, so a connection that went while
// the request waited here (or while the list is sent) gets nothing, and
// nothing of it is touched.
class CUserStatusReceiver final : public IRexxStatusReceiver {
public:
    explicit CUserStatusReceiver(uint32_t hUser) : m_hUser(hUser) {}
    std::string GetUserID() const override
    {
        std::string userId;
        // The id stays empty both for a user that is gone and for one that is not available, so
        // callers cannot tell the two apart.
        With([&](CUser& user) {
            if (user.IsAvailable())
                userId = user.GetUserID();
        });
        return userId;
    }
    bool ManagesAllScripts() const override
    {
        bool all = false;
        // The default of false means that a user who has gone manages no scripts.
        With([&](CUser& user) { all = user.HasManageScriptsAuthority(); });
        return all;
    }
    void UpdateSessionInfo(const CAcpScriptStatus& status) override
    {
        With([&](CUser& user) { user.UpdateSessionInfo(status); });
    }
    bool PostScriptStatus(CAcpScriptStatus* status) override
    {
        // Stays false when the user is gone as well as when the post is refused, so the manager
        // sees one kind of failure.
        bool taken = false;
        With([&](CUser& user) { taken = user.PostExtendedToHandler(ACP_MESSAGE_SCRSTATUSUPDATE, status); });
        return taken;
    }

private:
    bool With(const std::function<void(CUser&)>& fn) const
    {
        // The function does not run when there is no users manager or the user is not found. That
        // is why each caller with a result sets its default before calling.
        CUserMgr* users = CUserMgr::GetUserMgr();
        return users && users->WithUser(m_hUser, fn);
    }
    uint32_t m_hUser;
};

} // namespace

void CRexxMgrThread::OnUpdateScrStatus(uint32_t hAcp, uint32_t hUser)
{
    CRexxMgr* mgr = CRexxMgr::GetRexxMgr();
    // Handle 0 stands for no user, so such a request ends before a receiver is made.
    if (!mgr || !hUser)
        return;
    // The manager may supply a receiver of its own for this handle; the users manager's lookup is
    // only the fallback.
    std::unique_ptr<IRexxStatusReceiver> receiver = mgr->MakeStatusReceiver(hUser);
    if (!receiver)
        receiver = std::make_unique<CUserStatusReceiver>(hUser);
    // The receiver is destroyed when this handler returns, so the reference is good only during
    // the call.
    mgr->UpdateScrStatus(hAcp, *receiver);
}

void CRexxMgrThread::OnStopScriptNotify(CRexx*, uint32_t)
{
    if (CRexxMgr* mgr = CRexxMgr::GetRexxMgr())
        mgr->StopScriptNotify();
}

void CRexxMgrThread::OnTestObjectRexxHealth(uintptr_t, intptr_t)
{
}

void CRexxMgrThread::OnReport(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgrThread::OnReport");
    KVN_LOG(LOG_TRACE, "Received ACP_REXXMGR_REPORT message");
    if (CRexxMgr* mgr = CRexxMgr::GetRexxMgr())
        mgr->ReportMemory(wParam, lParam);
}

void CRexxMgrThread::OnScriptOperation(uintptr_t hAcp, intptr_t word)
{
    // The second word stays packed: user 3 with operation 2 arrives as 0x00030002 and is passed on
    // whole as 32 bits.
    if (CRexxMgr* mgr = CRexxMgr::GetRexxMgr())
        mgr->ScriptOperation(static_cast<uint32_t>(hAcp), static_cast<uint32_t>(word));
}
