// Logon requests as they reach the user's thread: one request at a time per
// connection, tries of one source answered one after another, and the
// answers that failed logons delay (the throttle of the users manager, a
// timer of this thread).
#include "user/user.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_logon.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "svrcom/client_comm_handler.h"
#include "user/user_mgr.h"
#include "user/user_threads.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

// Redundant logon requests answered on one connection before it is closed.
constexpr int kRedundantLogonsAnswered = 3;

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

// Milliseconds from now to a time point, at least 1, held in 64 bits and
// given to a thread timer (32 bits) no further than the throttle's cap.
uint32_t TimerPeriod(kvn::TimePoint due, kvn::TimePoint now)
{
    const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    const int64_t cap = std::chrono::milliseconds(CLogonThrottle::kLongestDelay).count();
    return static_cast<uint32_t>(std::clamp<int64_t>(ms, 1, cap));
}

CLogonThrottle* Throttle()
{
    CUserMgr* mgr = CUserMgr::GetUserMgr();
    return mgr ? &mgr->LogonThrottle() : nullptr;
}

} // namespace

CLogonThrottle::Keys CUser::LogonKeys(const std::string& userId)
{
    CLogonThrottle::Keys keys;
    keys.userId = UpperCase(userId);
    if (CClientCommHandler* handler = Handler())
        keys.source = handler->GetSourceKey();
    return keys;
}

void CUser::RefuseRedundantLogon(uint32_t hAcp)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::RefuseRedundantLogon");
    if (++m_nRedundantLogons > kRedundantLogonsAnswered) {
        if (m_nRedundantLogons == kRedundantLogonsAnswered + 1) {
            CClientCommHandler* handler = Handler();
            KVN_LOG(LOG_WARNING, "Connection from %s closed after %d redundant logon requests. User ID: %s",
                    handler ? handler->GetClientLocation().c_str() : "", kRedundantLogonsAnswered + 1,
                    GetUserID().c_str());
            if (handler)
                handler->ShutSystemFromClientThread();
        }
        return;
    }
    std::string dialback;
    RespondToLoginRequest("Redundant login request detected", hAcp, KV_NOTAUTHORIZED, dialback);
}

void CUser::TakeLoginRequest(uint32_t messageId, CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::TakeLoginRequest");
    if (!message)
        return;
    const uint32_t hAcp = message->hAcp;
    if (m_pHeldLogin) {
        message->Release();
        KVN_LOG_STRANGER(m_strSource, LOG_WARNING, "Login request while another waits for its answer. hUser: %d",
                         static_cast<int>(m_hUser));
        // The waiting try keeps its place: this refusal tests no password.
        RefuseRedundantLogon(hAcp);
        return;
    }
    CLogonThrottle* throttle = Throttle();
    if (!throttle || !throttle->Enabled()) {
        RunLoginRequest(messageId, message);
        return;
    }
    kvn::Clock& clock = m_pClock ? *m_pClock : kvn::DefaultClock();
    const kvn::TimePoint now = clock.now();
    // The timer first: the try that is answered before this one restarts
    // it when this one's turn comes.
    const uint32_t timer = kvn::SetThreadTimer(TimerPeriod(now + CLogonThrottle::kLongestDelay, now));
    if (timer == 0) {
        KVN_LOG(LOG_ERROR, "No timer for a delayed logon answer. hUser: %d", static_cast<int>(m_hUser));
        RunLoginRequest(messageId, message);
        return;
    }
    m_logonKeys = LogonKeys(UserIdOf(messageId, *message));
    const std::weak_ptr<kvn::MessageQueue> queue = m_threadQueue;
    const CLogonThrottle::Turn turn =
        throttle->Join(m_logonKeys, now, [queue, timer](kvn::TimePoint due) {
            const std::shared_ptr<kvn::MessageQueue> q = queue.lock();
            return q && q->setTimer(timer, TimerPeriod(due, q->clock().now())) != 0;
        });
    m_logonTicket = turn.ticket;
    if (turn.due && *turn.due <= now) {
        kvn::KillThreadTimer(timer);
        RunLogonTry(messageId, message);
        return;
    }
    // The held request is a copy of its own: the connection's pool, where
    // the request came, may go before the answer is due.
    CAcpBuf* held = CAcpBuf::CreateFromImage(nullptr, message->Image(), 1, CAcp::kAcpVersion);
    message->Release();
    if (!held) {
        KVN_LOG(LOG_ERROR, "No memory to hold a delayed logon request. hUser: %d", static_cast<int>(m_hUser));
        kvn::KillThreadTimer(timer);
        LeaveLogonLine();
        return;
    }
    m_pHeldLogin = held;
    m_nHeldLoginId = messageId;
    m_nHeldLoginTimer = timer;
    const std::string& source = m_logonKeys.source;
    if (turn.due) {
        kvn::SetThreadTimer(TimerPeriod(*turn.due, now), timer);
        KVN_LOG_STRANGER(m_strSource, LOG_INFO,
                         "Logon answer for user %s (%s) waits %lld ms after failed logons. User handle: %d",
                m_logonKeys.userId.c_str(), source.c_str(),
                static_cast<long long>(std::chrono::ceil<std::chrono::milliseconds>(*turn.due - now).count()),
                static_cast<int>(m_hUser));
    } else {
        KVN_LOG_STRANGER(m_strSource, LOG_INFO,
                         "Logon answer for user %s (%s) waits for the earlier logons of its source. User handle: %d",
                         m_logonKeys.userId.c_str(), source.c_str(), static_cast<int>(m_hUser));
    }
}

bool CUser::LoginDelayTimer(uint32_t timerId)
{
    if (timerId == 0 || timerId != m_nHeldLoginTimer)
        return false;
    KVN_TRACE(TRACE_MASK_USER, "CUser::LoginDelayTimer");
    CLogonThrottle* throttle = Throttle();
    kvn::Clock& clock = m_pClock ? *m_pClock : kvn::DefaultClock();
    const kvn::TimePoint now = clock.now();
    if (m_pHeldLogin && Handler() && throttle && m_logonTicket) {
        const std::optional<kvn::TimePoint> due = throttle->Due(*m_logonTicket, now);
        if (!due || *due > now) {
            // Not its turn yet, or its delay runs: the timer runs on.
            kvn::SetThreadTimer(TimerPeriod(due ? *due : now + CLogonThrottle::kLongestDelay, now), timerId);
            return true;
        }
    }
    kvn::KillThreadTimer(timerId);
    m_nHeldLoginTimer = 0;
    CAcpBuf* message = std::exchange(m_pHeldLogin, nullptr);
    if (message && !Handler()) {
        // The connection went while the answer waited.
        message->Release();
        LeaveLogonLine();
        return true;
    }
    RunLogonTry(m_nHeldLoginId, message);
    return true;
}

void CUser::RunLogonTry(uint32_t messageId, CAcpBuf* message)
{
    CClientCommHandler* handler = Handler();
    if (handler)
        handler->SetLogonInProgress(true);
    m_bRunningLogonTry = true;
    RunLoginRequest(messageId, message);
    m_bRunningLogonTry = false;
    // A try that ended without a logon answer gives its place back.
    LeaveLogonLine();
    if (handler && Handler() == handler)
        handler->SetLogonInProgress(false);
}

void CUser::RunLoginRequest(uint32_t messageId, CAcpBuf* message)
{
    if (messageId == ACP_REQUEST_LOGINWITHNEWPSW)
        LoginWithNewPsw(message);
    else
        LoginClient(message);
}

void CUser::LeaveLogonLine()
{
    if (m_pHeldLogin) {
        m_pHeldLogin->Release();
        m_pHeldLogin = nullptr;
        if (m_nHeldLoginTimer)
            kvn::KillThreadTimer(m_nHeldLoginTimer);
        m_nHeldLoginTimer = 0;
    }
    const std::optional<CLogonThrottle::Ticket> ticket = std::exchange(m_logonTicket, std::nullopt);
    if (!ticket)
        return;
    kvn::Clock& clock = m_pClock ? *m_pClock : kvn::DefaultClock();
    if (CLogonThrottle* throttle = Throttle())
        throttle->Leave(*ticket, clock.now());
}

void CUser::NoteLogonAnswer(uint32_t code)
{
    const bool authorized = IsAuthorized(code);
    if (m_bRunningLogonTry && m_logonTicket) {
        kvn::Clock& clock = m_pClock ? *m_pClock : kvn::DefaultClock();
        if (CLogonThrottle* throttle = Throttle())
            throttle->Answered(*m_logonTicket, authorized, clock.now());
        m_logonTicket.reset();
    }
    if (authorized)
        if (CClientCommHandler* handler = Handler())
            handler->LoggedOn();
}
