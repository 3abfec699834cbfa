// A user's side of host sessions and scripts: selecting and deselecting a
// session, operations on running scripts with the script authority, the
// script owners recorded per session, the status and script messages the
// user manager fans out, the status subscriptions and the answers to script
// prompts.
#include "user/user.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_script.h"
#include "acp/acp_msg_session.h"
#include "basui/server_state.h"
#include "host/emul.h"
#include "host/host_mgr.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "platform/thread_id.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/server_messages.h"
#include "svrcom/client_comm_handler.h"
#include "user/user_mgr.h"

// Carries one user's requests on sessions and scripts to the host and script managers as posted
// messages, and passes messages from those parts back to the user's connection. Requests are
// checked first against the logon state, the sessions the user may see and the script owner
// recorded for a session. Messages going out share ForwardOrRelease, which settles who frees them.
// The connection's handler pointer is read under m_csHandler and the session records under
// m_csSessionInfo, so callers on different threads see consistent values.
uintptr_t CUser::GetHandlerParam() const
{
    std::lock_guard guard(m_csHandler);
    return m_pClientCommHandler ? m_pClientCommHandler->AsParam() : 0;
}

bool CUser::IsSessionBound(int hSession) const
{
    // The lock is held across the lookup as well as the null test, because FindBoundEmul runs on
    // the pointer just tested.
    std::lock_guard guard(m_csHandler);
    return m_pClientCommHandler && m_pClientCommHandler->FindBoundEmul(static_cast<uint32_t>(hSession)) != nullptr;
}

// ---------------------------------------------------------------------------
// Selection

bool CUser::SelectSession(uint32_t hAcp)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::SelectSession");
    // The low 16 bits carry the session number: hAcp 0x00020005 gives session 5. The full hAcp
    // still goes into the request and the answer.
    const int hSession = static_cast<int>(hAcp & 0xFFFF);
    const std::string userId = GetUserID();
    if (!IsAvailable() || userId.empty()) {
        KVN_LOG(LOG_ERROR, "No users defined. Session selection not possible. hSession: %d", hSession);
        return false;
    }
    std::shared_ptr<IHostSession> session;
    if (CHostMgr* host = CHostMgr::s_pHostMgr)
        session = host->GetSession(hSession);
    // This test has to come before the general one below, which a session already selected would
    // pass too, so that it would be posted a second time.
    if (session && IsAuthorizedSession(*session) && IsSessionBound(hSession)) {
        // Selected already: the session would refuse it; nothing to do.
        KVN_LOG_USER_REFUSAL(userId, "select again", LOG_WARNING,
                             "Userid %s selected host session %s again: it is selected already", userId.c_str(),
                             session->GetSessionName().c_str());
        return false;
    }
    if (session && IsAuthorizedSession(*session)) {
        // A unique_lock is used so that it can be dropped early: handler and code pages are copied
        // into the request under the lock, while logging and posting run without it.
        std::unique_lock guard(m_csHandler);
        if (m_pClientCommHandler) {
            auto request = std::make_unique<CEmulSelectRequest>();
            request->pHandler = static_cast<IEmulClient*>(m_pClientCommHandler);
            request->hAcp = hAcp;
            request->nOemCP = m_nOemCP;
            request->nAnsiCP = m_nACP;
            request->nLCID = m_dwLCID;
            guard.unlock();
            KVN_LOG(LOG_PRIORITY, "Userid %s has selected host session: %s", UpperCase(userId).c_str(),
                    session->GetSessionName().c_str());
            // The host manager owns the request once it is posted.
            if (::PostAcpMessage(AcpPack<CHostMgrThread, ACP_HOSTMGR_SELECTSESSION>(request.get(), 0u))) {
                // The unique_ptr gives up the request only after a successful post. If the post
                // fails, it still owns the request and frees it on return.
                request.release();
                return true;
            }
            return false;
        }
        return false;
    }
    KVN_LOG(LOG_TRACE, "Userid %s has selected unavailable host session: %d", userId.c_str(), hSession);
    // A session that does not exist and one this user may not see get the same answer, so the
    // client cannot tell them apart.
    CAcpSessionContext* empty = CAcpSessionContext::Create(hAcp, false, 0, 0);
    // A successful post hands the buffer on; after a failed one it is still ours and must be
    // released here.
    if (empty && !PostExtendedToHandler(ACP_RESPONSE_SELECTSESSION, empty))
        empty->Release();
    return false;
}

// Returns true even when no handler is attached and nothing was posted, so the result does not
// tell whether a session was deselected.
bool CUser::DeselectSession(uint32_t hAcp)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::DeselectSession");
    const std::string userId = GetUserID();
    // Only a deselection that happens is told: one of a session this
    // connection has not selected writes nothing (the host manager drops
    // it, or ends a selection still on its way).
    if (!userId.empty() && (hAcp >> 16) == 0 && IsSessionBound(static_cast<int>(hAcp))) {
        std::shared_ptr<IHostSession> session;
        if (CHostMgr* host = CHostMgr::s_pHostMgr)
            session = host->GetSession(static_cast<int>(hAcp));
        if (session)
            KVN_LOG(LOG_PRIORITY, "Userid %s has deselected host session: %s", UpperCase(userId).c_str(),
                    session->GetSessionName().c_str());
    }
    const uintptr_t handler = GetHandlerParam();
    if (handler)
        ::PostAcpMessage(
            AcpPack<CHostMgrThread, ACP_MESSAGE_DESELECTSESSION>(hAcp, reinterpret_cast<IEmulClient*>(handler)));
    return true;
}

// ---------------------------------------------------------------------------
// Scripts

bool CUser::UpdateSessionInfo(const CAcpBuf& message)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::UpdateSessionInfo");
    const auto& status = static_cast<const CAcpScriptStatus&>(message);
    const int hSession = static_cast<int>(status.GetBoundSession());
    std::lock_guard guard(m_csSessionInfo);
    for (SessionInfo& info : m_listSessionInfo) {
        if (info.hSession != hSession)
            continue;
        // The first owner recorded stays: once it is OPER1, a later status naming OPER2 changes
        // nothing. At most 24 characters are kept.
        if (info.szOwner.empty())
            info.szOwner = status.GetScriptOwner().substr(0, 24);
        return true;
    }
    return false;
}

// Decides on script authority, unlike the overload taking a session object, which MaySeeSession
// uses for visibility. A session without a record is refused even to a user who may manage
// scripts.
bool CUser::IsAuthorizedSession(int hSession)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::IsAuthorizedSession");
    std::string owner;
    std::string name;
    {
        // Owner and name are copied out because the found pointer is valid only while the list is
        // locked.
        std::lock_guard guard(m_csSessionInfo);
        const SessionInfo* found = nullptr;
        for (const SessionInfo& info : m_listSessionInfo)
            if (info.hSession == hSession)
                found = &info;
        if (!found)
            return false;
        owner = found->szOwner;
        name = found->szSessionName;
    }
    // Without the right to manage scripts the user must be the recorded owner. An owner still
    // empty does not match a user id such as OPER1.
    if (!m_bManageScripts && owner != GetUserID())
        return false;
    KVN_LOG(LOG_TRACE, "Successfully authorized user: %s to session: %s", owner.c_str(), name.c_str());
    return true;
}

bool CUser::MaySeeSession(int hSession)
{
    std::shared_ptr<IHostSession> session;
    if (CHostMgr* host = CHostMgr::s_pHostMgr)
        session = host->GetSession(hSession);
    return session && IsAuthorizedSession(*session);
}

// True means the request was dealt with: either posted to the script manager or refused with a
// message to the user. False means it was dropped without telling the client: user not available,
// no record of the session, or a session it may not see.
bool CUser::ScriptOperation(uint32_t hAcp, uint32_t operation)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::ScriptOperation");
    const int hSession = static_cast<int>(hAcp & 0xFFFF);
    if (!IsAvailable())
        return false;
    std::string owner;
    std::string name;
    {
        // The block ends the lock before IsAuthorizedSession below takes the same mutex.
        std::lock_guard guard(m_csSessionInfo);
        const SessionInfo* found = nullptr;
        for (const SessionInfo& info : m_listSessionInfo)
            if (info.hSession == hSession)
                found = &info;
        if (!found)
            return false;
        owner = found->szOwner;
        name = found->szSessionName;
    }
    if (IsAuthorizedSession(hSession)) {
        // The user handle goes above bit 16 and the operation into the low byte: handle 5 and
        // operation 3 give 0x50003.
        const intptr_t lParam = static_cast<intptr_t>((m_hUser << 16) | (operation & 0xFF));
        ::PostAcpMessage(KVDEST_REXXMGR, ACP_MESSAGE_SCRIPTOPERATION, hAcp, lParam);
        return true;
    }
    // Every user keeps a record of every session, its list shows only those
    // it may see: a refusal naming one it may not would tell its name.
    if (!MaySeeSession(hSession)) {
        KVN_LOG(LOG_TRACE, "Script operation of userid %s on a session it may not see dropped. hSession: %d",
                GetUserID().c_str(), hSession);
        return false;
    }
    const std::string userId = GetUserID();
    KVN_LOG(LOG_TRACE, "Owner: %s, UserID: %s", owner.c_str(), userId.c_str());
    KVN_LOG(LOG_TRACE, "Operation on Rexx script %s not authorized.", name.c_str());
    ::LogClientMessageEx(userId.c_str(), 31604, KV_HACP_APPLICATION, name.c_str(), static_cast<int>(m_hUser));
    return true;
}

// ---------------------------------------------------------------------------
// What the user manager fans out

void CUser::ForwardOrRelease(uint32_t messageId, CAcpBuf* message, bool pass, const char* what)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::ForwardOrRelease");
    if (!message)
        return;
    // The order matters: posting comes last, so a message that is not to pass, or that comes
    // during shutdown, is never handed over and can be released here.
    if (!pass || IsServerStopping() || !PostExtendedToHandler(messageId, message)) {
        KVN_LOG(LOG_STATE, "ClientCommHandler detached or server shutting down. %s not sent.", what);
        message->Release();
    }
}

void CUser::SesStatusUpdate(CAcpBuf* status)
{
    ForwardOrRelease(ACP_MESSAGE_SESSTATUSUPDATE, status, true, "SESSTATUSUPDATE");
}

void CUser::ScrStatusUpdate(CAcpBuf* status)
{
    bool pass = false;
    // The owner must be read before ForwardOrRelease, which may free the message. A null status
    // leaves pass false and is then ignored there.
    if (status) {
        const std::string owner = static_cast<const CAcpScriptStatus*>(status)->GetScriptOwner();
        // Three conditions must hold: the user subscribed, is available, and either manages
        // scripts or owns this one. With OPER2 as owner, OPER1 gets the status only with the right
        // to manage scripts.
        pass = m_bScrStatusDisplay.load() && IsAvailable() && (m_bManageScripts || GetUserID() == owner);
    }
    ForwardOrRelease(ACP_MESSAGE_SCRSTATUSUPDATE, status, pass, "SCRSTATUSUPDATE");
}

void CUser::SvrStatusUpdate(CAcpBuf* status)
{
    ForwardOrRelease(ACP_MESSAGE_SVRSTATUSUPDATE, status, m_bSvrStatusDisplay.load(), "SVRSTATUSUPDATE");
}

void CUser::KvnPromptRequest(CAcpBuf* request)
{
    ForwardOrRelease(ACP_REQUEST_KVNPROMPT, request, true, "KVNPROMPT");
}

void CUser::KvnMsg(CAcpBuf* message)
{
    ForwardOrRelease(ACP_MESSAGE_KVNMSG, message, true, "KVNMSG");
}

void CUser::SvrStatusNotify(uint32_t hAcp, bool on)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::SvrStatusNotify");
    if (!IsAvailable()) {
        KVN_LOG(LOG_ERROR, "Server status subscription from a user not logged on ignored. hUser: %d",
                static_cast<int>(m_hUser));
        return;
    }
    m_bSvrStatusDisplay = on;
    // The answer finds this connection again by the user's handle (never
    // reused), not by the handler's address, which a later connection may
    // get once this one is gone.
    if (on && GetHandlerParam())
        ::PostAcpMessage(KVDEST_APP, ACP_SVRAPP_UPDATESVRSTATUS, hAcp, static_cast<intptr_t>(m_hUser));
}

void CUser::ScrStatusNotify(uint32_t hAcp, bool on)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::ScrStatusNotify");
    if (!IsAvailable()) {
        KVN_LOG(LOG_ERROR, "Script status subscription from a user not logged on ignored. hUser: %d",
                static_cast<int>(m_hUser));
        return;
    }
    // The flag is set before the update is requested; otherwise a quick status could reach
    // ScrStatusUpdate while it is still off and be dropped.
    m_bScrStatusDisplay = on;
    if (on && GetHandlerParam())
        ::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_UPDATESCRSTATUS>(hAcp, m_hUser));
}

// Takes over the answer: it goes to the thread waiting for the prompt or is released here.
void CUser::KvnPromptResponse(CAcpBuf* answer)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::KvnPromptResponse");
    if (!answer)
        return;
    CUserMgr* mgr = CUserMgr::GetUserMgr();
    uint32_t threadId = 0;
    // The tests run left to right, and TakePromptAnswer must succeed before threadId means
    // anything. An answer is not posted to thread 0 or to the current thread. Only a successful
    // post skips the release, as the pointer then travels in the message.
    if (!mgr || !mgr->TakePromptAnswer(this, answer->GetRequestHandle(), threadId) || threadId == 0 ||
        threadId == kvn::CurrentThreadId() ||
        !kvn::PostToThread(threadId, ACP_RESPONSE_KVNPROMPT, reinterpret_cast<uintptr_t>(answer), 0))
        answer->Release();
}
