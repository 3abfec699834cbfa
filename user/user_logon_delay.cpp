// Logon requests as they reach the user's thread: one request at a time,
// and the answers that failed logons delay (the throttle of the users
// manager, a timer of this thread).
#include "user/user.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_logon.h"
#include "device/device_ipc.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "svrcom/client_comm_handler.h"
#include "user/user_mgr.h"
#include "user/user_threads.h"

#include <chrono>

namespace {

// The user id a logon request names.
std::string UserIdOf(uint32_t messageId, const CAcpBuf& message)
{
    if (messageId == ACP_REQUEST_LOGINWITHNEWPSW)
        return static_cast<const CAcpLoginPswRequest&>(message).GetUserID();
    return static_cast<const CAcpLoginRequest&>(message).GetUserID();
}

bool IsAuthorized(uint32_t code)
{
    return code == KV_AUTHORIZED_NODIALBACK || code == KV_AUTHORIZED_DIALBACK;
}

} // namespace

CLogonThrottle::Keys CUser::LogonKeys(const std::string& userId) const
{
    CLogonThrottle::Keys keys;
    if (!userId.empty())
        keys.userId = "user " + UpperCase(userId);
    uint32_t address = 0;
    std::string text;
    if (GetClientAddress(address, text) && !text.empty()) {
        keys.origin = "ip " + text;
        return keys;
    }
    std::lock_guard guard(m_csHandler);
    const auto* pipe = m_pClientCommHandler ? dynamic_cast<const CDeviceIpc*>(m_pClientCommHandler->GetDevice())
                                            : nullptr;
    if (pipe)
        if (const std::optional<uint32_t> uid = pipe->GetPeerUid())
            keys.origin = "uid " + std::to_string(*uid);
    return keys;
}

void CUser::TakeLoginRequest(uint32_t messageId, CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::TakeLoginRequest");
    if (!message)
        return;
    const uint32_t hAcp = message->hAcp;
    std::string dialback;
    if (m_pHeldLogin) {
        message->Release();
        KVN_LOG(LOG_WARNING, "Login request while another waits for its answer. hUser: %d", static_cast<int>(m_hUser));
        // The waiting request keeps its keys: this refusal tests no password.
        std::optional<CLogonThrottle::Keys> waiting = std::move(m_logonKeys);
        m_logonKeys.reset();
        RespondToLoginRequest("Redundant login request detected", hAcp, KV_NOTAUTHORIZED, dialback);
        m_logonKeys = std::move(waiting);
        return;
    }
    m_logonKeys = LogonKeys(UserIdOf(messageId, *message));
    CUserMgr* mgr = CUserMgr::GetUserMgr();
    kvn::Clock& clock = m_pClock ? *m_pClock : kvn::DefaultClock();
    const kvn::TimePoint now = clock.now();
    const kvn::TimePoint at = mgr ? mgr->LogonThrottle().AnswerTime(*m_logonKeys, now) : now;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(at - now);
    if (wait.count() <= 0) {
        RunLoginRequest(messageId, message);
        return;
    }
    // The held request is a copy of its own: the connection's pool, where
    // the request came, may go before the answer is due.
    CAcpBuf* held = CAcpBuf::CreateFromImage(nullptr, message->Image(), 1, CAcp::kAcpVersion);
    if (!held) {
        KVN_LOG(LOG_ERROR, "No memory to hold a delayed logon request. hUser: %d", static_cast<int>(m_hUser));
        RunLoginRequest(messageId, message);
        return;
    }
    message->Release();
    m_nHeldLoginTimer = kvn::SetThreadTimer(static_cast<uint32_t>(wait.count()));
    if (m_nHeldLoginTimer == 0) {
        KVN_LOG(LOG_ERROR, "No timer for a delayed logon answer. hUser: %d", static_cast<int>(m_hUser));
        RunLoginRequest(messageId, held);
        return;
    }
    m_pHeldLogin = held;
    m_nHeldLoginId = messageId;
    KVN_LOG(LOG_INFO, "Logon answer for %s (%s) waits %lld ms after failed logons. User handle: %d",
            m_logonKeys->userId.c_str(), m_logonKeys->origin.c_str(), static_cast<long long>(wait.count()),
            static_cast<int>(m_hUser));
}

bool CUser::LoginDelayTimer(uint32_t timerId)
{
    if (timerId == 0 || timerId != m_nHeldLoginTimer)
        return false;
    KVN_TRACE(TRACE_MASK_USER, "CUser::LoginDelayTimer");
    kvn::KillThreadTimer(timerId);
    m_nHeldLoginTimer = 0;
    CAcpBuf* message = m_pHeldLogin;
    m_pHeldLogin = nullptr;
    if (message && !Handler()) {
        // The connection went while the answer waited.
        message->Release();
        m_logonKeys.reset();
        return true;
    }
    RunLoginRequest(m_nHeldLoginId, message);
    return true;
}

void CUser::RunLoginRequest(uint32_t messageId, CAcpBuf* message)
{
    if (messageId == ACP_REQUEST_LOGINWITHNEWPSW)
        LoginWithNewPsw(message);
    else
        LoginClient(message);
}

void CUser::NoteLogonAnswer(uint32_t code)
{
    const bool authorized = IsAuthorized(code);
    if (m_logonKeys) {
        kvn::Clock& clock = m_pClock ? *m_pClock : kvn::DefaultClock();
        if (CUserMgr* mgr = CUserMgr::GetUserMgr())
            mgr->LogonThrottle().Answered(*m_logonKeys, authorized, clock.now());
        m_logonKeys.reset();
    }
    if (authorized)
        if (CClientCommHandler* handler = Handler())
            handler->LoggedOn();
}
