// Logon requests as they reach the user's thread: one request at a time per
// connection, each checked when its turn comes (its paced id's, a place
// among its source's checks), and a failure's answer held for its delay
// (the throttle of the users manager, timers of this thread).
#include "user/user.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_logon.h"
#include "log/keyed_line_limiter.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "server/server_messages.h"
#include "svrcom/client_comm_handler.h"
#include "svrcom/known_sources.h"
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
    // The cast is unchecked, so messageId must be the one the buffer was received with; a wrong
    // pairing would read the id through the wrong class.
    if (messageId == ACP_REQUEST_LOGINWITHNEWPSW)
        return static_cast<const CAcpLoginPswRequest&>(message).GetUserID();
    return static_cast<const CAcpLoginRequest&>(message).GetUserID();
}

// Milliseconds from now to a time point, at least 1, held in 64 bits and
// given to a thread timer (32 bits) no further than the throttle's cap.
uint32_t TimerPeriod(kvn::TimePoint due, kvn::TimePoint now)
{
    // Rounded up, so a timer does not fire before its due time: 1.2 ms left gives 2. A due time
    // already past gives zero or a negative count, which the clamp below turns into 1.
    const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    const int64_t cap = std::chrono::milliseconds(CLogonThrottle::kLongestDelay).count();
    return static_cast<uint32_t>(std::clamp<int64_t>(ms, 1, cap));
}

long long Milliseconds(std::chrono::nanoseconds d)
{
    return static_cast<long long>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

} // namespace

// Builds the keys the throttle files a try under. The id is upper-cased, so "oper1" and "OPER1"
// share one record. Without a handler the source keeps its default. The lookup of known sources
// needs both other keys, so it comes last.
CLogonThrottle::Keys CUser::LogonKeys(const std::string& userId)
{
    CLogonThrottle::Keys keys;
    keys.userId = UpperCase(userId);
    if (CClientCommHandler* handler = Handler())
        keys.source = handler->GetSourceKey();
    if (const std::shared_ptr<CKnownSources> known = ServerKnownSources())
        keys.knownForId = known->IsKnownFor(keys.source, keys.userId);
    return keys;
}

// Answers requests 1 to 3 as not authorized. The fourth is logged and shuts the connection instead
// of being answered, and later ones still arriving are dropped without a word.
void CUser::RefuseRedundantLogon(uint32_t hAcp)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::RefuseRedundantLogon");
    if (++m_nRedundantLogons > kRedundantLogonsAnswered) {
        // Tested for equality, so that requests after the fourth neither log nor shut the
        // connection again.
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

// Answers a try the throttle would not let into its line, with no password tested and no ticket
// held. Where no session handle is set yet, one is made from the upper 16 bits of hAcp: 0x00050001
// gives 5.
void CUser::RefuseUncheckedLogon(uint32_t hAcp, const CLogonThrottle::Keys& keys)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::RefuseUncheckedLogon");
    NoteRefusedUnchecked(keys.userId, m_strSource);
    m_eClientState = KV_LOGINRESPONDED_NOTAUTHORIZED;
    // Another request on the connection is redundant, as after any answer
    // (a telnet terminal asks for the id again).
    if (m_eClientType != KV_CLIENT_TYPE_TELNET && m_hAcpSesLst == 0)
        m_hAcpSesLst = CAcp::MakeAcpHandle(KV_HACP_APPLICATION, static_cast<uint16_t>(hAcp >> 16));
    std::string dialback;
    RespondToLoginRequest({}, hAcp, KV_NOTAUTHORIZED, dialback);
}

void CUser::NotePacingBegan(const std::string& userId)
{
    NoteIdPacingBegan(userId, m_strSource);
}

// Takes over the message: each path below releases it or passes it on to be run. The outcome is
// one of three: refused now, run now, or copied and held until LoginDelayTimer finds that its turn
// has come.
void CUser::TakeLoginRequest(uint32_t messageId, CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::TakeLoginRequest");
    if (!message)
        return;
    // Read first, because the refusals below need the handle after the message has been released.
    const uint32_t hAcp = message->hAcp;
    if (m_pHeldLogin || m_pHeldAnswer) {
        message->Release();
        KVN_LOG_STRANGER(m_strSource, LOG_WARNING, "Login request while another waits for its answer. hUser: %d",
                         static_cast<int>(m_hUser));
        // The waiting try keeps its place: this refusal tests no password.
        RefuseRedundantLogon(hAcp);
        return;
    }
    CLogonThrottle* throttle = ServerLogonThrottle();
    // Without a throttle the request runs with no ticket, and NoteLogonAnswer then has no place to
    // settle.
    if (!throttle) {
        RunLoginRequest(messageId, message);
        return;
    }
    kvn::Clock& clock = m_pClock ? *m_pClock : kvn::DefaultClock();
    const kvn::TimePoint now = clock.now();
    // The timer first: whatever frees this try's turn restarts it.
    const uint32_t timer = kvn::SetThreadTimer(TimerPeriod(now + CLogonThrottle::kLongestDelay, now));
    // Zero means no timer was to be had. A held request could then never be woken, so it is run at
    // once without joining the line.
    if (timer == 0) {
        KVN_LOG(LOG_ERROR, "No timer for a delayed logon answer. hUser: %d", static_cast<int>(m_hUser));
        RunLoginRequest(messageId, message);
        return;
    }
    // Kept in a member because the answer comes later: NoteLogonAnswer and HoldLogonAnswer name
    // the id and source from here.
    m_logonKeys = LogonKeys(UserIdOf(messageId, *message));
    // The wake-up captures a weak reference and the timer's id, not this user. Called after the
    // queue has gone, it returns false and touches nothing.
    const std::weak_ptr<kvn::MessageQueue> queue = m_threadQueue;
    const CLogonThrottle::Step step = throttle->Join(m_logonKeys, [queue, timer](kvn::TimePoint due) {
        const std::shared_ptr<kvn::MessageQueue> q = queue.lock();
        return q && q->setTimer(timer, TimerPeriod(due, q->clock().now())) != 0;
    });
    if (step.next == CLogonThrottle::Next::Refuse) {
        kvn::KillThreadTimer(timer);
        message->Release();
        RefuseUncheckedLogon(hAcp, m_logonKeys);
        return;
    }
    // Stored before the try runs, since NoteLogonAnswer settles the place by this ticket.
    m_logonTicket = step.ticket;
    if (step.next == CLogonThrottle::Next::Check) {
        kvn::KillThreadTimer(timer);
        RunLogonTry(messageId, message);
        return;
    }
    // The held request is a copy of its own: the connection's pool, where
    // the request came, may go before its turn comes.
    CAcpBuf* held = CAcpBuf::CreateFromImage(nullptr, message->Image(), 1, CAcp::kAcpVersion);
    message->Release();
    if (!held) {
        KVN_LOG(LOG_ERROR, "No memory to hold a delayed logon request. hUser: %d", static_cast<int>(m_hUser));
        // m_pHeldLogin is still null here, so LeaveLogonLine would not stop the timer; it has to
        // be killed separately.
        kvn::KillThreadTimer(timer);
        LeaveLogonLine();
        return;
    }
    m_pHeldLogin = held;
    m_nHeldLoginId = messageId;
    m_nHeldLoginTimer = timer;
    // With a due time the same timer is set again to fire then. Without one it keeps the longest
    // delay set above, unless the wake-up given to Join shortens it.
    if (step.due)
        kvn::SetThreadTimer(TimerPeriod(*step.due, now), timer);
    NoteLogonWait(m_strSource, m_logonKeys.userId, m_logonKeys.source,
                  step.due ? std::optional<std::chrono::nanoseconds>(*step.due - now) : std::nullopt, m_hUser);
}

// Returns true when the timer was one of the two delay timers of this user, the held answer's or
// the held request's, and false for any other id.
bool CUser::LoginDelayTimer(uint32_t timerId)
{
    // Both timer fields are 0 while idle, so an id of 0 would otherwise match one of them.
    if (timerId == 0)
        return false;
    if (timerId == m_nHeldAnswerTimer) {
        SendHeldLogonAnswer();
        return true;
    }
    if (timerId != m_nHeldLoginTimer)
        return false;
    KVN_TRACE(TRACE_MASK_USER, "CUser::LoginDelayTimer");
    CLogonThrottle* throttle = ServerLogonThrottle();
    kvn::Clock& clock = m_pClock ? *m_pClock : kvn::DefaultClock();
    const kvn::TimePoint now = clock.now();
    // The throttle is asked again at each firing, as a timer running out does not by itself mean
    // the turn has come. If the connection, the throttle or the ticket is gone there is nothing to
    // ask, and the wait ends below.
    if (m_pHeldLogin && Handler() && throttle && m_logonTicket) {
        const CLogonThrottle::Step step = throttle->Advance(*m_logonTicket);
        if (step.next != CLogonThrottle::Next::Check) {
            // Not its turn yet: the timer runs on (or until it is woken).
            kvn::SetThreadTimer(TimerPeriod(step.due ? *step.due : now + CLogonThrottle::kLongestDelay, now),
                                timerId);
            return true;
        }
    }
    // The timer and the held fields are cleared before the try runs. RunLogonTry ends in
    // LeaveLogonLine, which would otherwise find the request still held and release it a second
    // time.
    kvn::KillThreadTimer(timerId);
    m_nHeldLoginTimer = 0;
    CAcpBuf* message = std::exchange(m_pHeldLogin, nullptr);
    if (message && !Handler()) {
        // The connection went while the request waited.
        message->Release();
        LeaveLogonLine();
        return true;
    }
    RunLogonTry(m_nHeldLoginId, message);
    return true;
}

// Runs one try whose turn has come. The flag set around it ties an answer to the ticket: an answer
// given outside a try, such as a redundant request's refusal, leaves the waiting try's ticket
// alone.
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
    // The handler may have gone or changed during the try, so the old pointer is compared with the
    // current one before it is used again.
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

// Drops a held request with its timer and gives the place in the throttle back. With nothing held
// and no ticket it does nothing, so it may follow a try that has already been answered.
void CUser::LeaveLogonLine()
{
    if (m_pHeldLogin) {
        m_pHeldLogin->Release();
        m_pHeldLogin = nullptr;
        if (m_nHeldLoginTimer)
            kvn::KillThreadTimer(m_nHeldLoginTimer);
        m_nHeldLoginTimer = 0;
    }
    // Emptied before Leave, so that one ticket is not given back twice.
    const std::optional<CLogonThrottle::Ticket> ticket = std::exchange(m_logonTicket, std::nullopt);
    if (!ticket)
        return;
    if (CLogonThrottle* throttle = ServerLogonThrottle())
        throttle->Leave(*ticket);
}

// Settles the try with the throttle and returns how long its answer must wait: zero after a
// success, the throttle's delay after a failure. A success also marks the handler as logged on and
// records its source as known for the id.
std::chrono::milliseconds CUser::NoteLogonAnswer(uint32_t code)
{
    const bool authorized = IsAuthorizedLogon(code);
    CLogonThrottle::Outcome outcome;
    if (m_bRunningLogonTry && m_logonTicket) {
        if (CLogonThrottle* throttle = ServerLogonThrottle())
            outcome = throttle->Answered(*m_logonTicket, authorized, !m_strFailedLogonKey.empty());
        // An answered ticket is spent; clearing it keeps the LeaveLogonLine at the end of
        // RunLogonTry from leaving the line for it as well.
        m_logonTicket.reset();
        if (outcome.pacingBegan)
            NotePacingBegan(m_logonKeys.userId);
    }
    if (!authorized)
        return outcome.delay;
    CClientCommHandler* handler = Handler();
    if (!handler)
        return std::chrono::milliseconds(0);
    handler->LoggedOn();
    // An operator is expected from here for this id from now on.
    if (const std::shared_ptr<CKnownSources> known = ServerKnownSources())
        known->NoteLogon(handler->GetSourceKey(), UpperCase(GetUserID()));
    return std::chrono::milliseconds(0);
}

// Keeps the response until SendHeldLogonAnswer posts or releases it, when the timer fires or,
// failing a timer, at once.
void CUser::HoldLogonAnswer(CAcpBuf* response, uint32_t hAcpLogin, std::chrono::milliseconds delay,
                            std::vector<std::pair<uint32_t, std::string>> explanations)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::HoldLogonAnswer");
    m_answerExplanations = std::move(explanations);
    kvn::Clock& clock = m_pClock ? *m_pClock : kvn::DefaultClock();
    const kvn::TimePoint now = clock.now();
    const uint32_t timer = kvn::SetThreadTimer(TimerPeriod(now + delay, now));
    // The fields are filled before the timer is tested, because the path without a timer sends
    // from the same fields.
    m_pHeldAnswer = response;
    m_hHeldAnswerAcp = hAcpLogin;
    m_nHeldAnswerTimer = timer;
    if (timer == 0) {
        KVN_LOG(LOG_ERROR, "No timer for a delayed logon answer. hUser: %d", static_cast<int>(m_hUser));
        SendHeldLogonAnswer();
        return;
    }
    KVN_LOG_STRANGER(m_strSource, LOG_INFO,
                     "Logon answer for user %s (%s) waits %lld ms after failed logons. User handle: %d",
                     m_logonKeys.userId.c_str(), m_logonKeys.source.c_str(), Milliseconds(delay),
                     static_cast<int>(m_hUser));
}

void CUser::SendHeldLogonAnswer()
{
    if (m_nHeldAnswerTimer)
        kvn::KillThreadTimer(m_nHeldAnswerTimer);
    m_nHeldAnswerTimer = 0;
    // Taken out of the member, so a further call finds nothing and returns.
    CAcpBuf* response = std::exchange(m_pHeldAnswer, nullptr);
    if (!response)
        return;
    // The explanations go out ahead of the answer they belong to.
    SendExplanations(std::exchange(m_answerExplanations, {}));
    // Held from the null test through both posts, so that they use the same handler.
    std::lock_guard guard(m_csHandler);
    // A successful post hands the response over, and it is not touched afterwards. With no
    // handler, or when the post fails, it is still owned here and must be released.
    if (!m_pClientCommHandler || !m_pClientCommHandler->PostExtendedMessageToHandler(ACP_RESPONSE_LOGINCLIENT,
                                                                                     response)) {
        response->Release();
        return;
    }
    // Follows the answer, under the handle saved from the request; telnet terminals are not sent
    // it.
    if (m_eClientType != KV_CLIENT_TYPE_TELNET)
        m_pClientCommHandler->PostImmediateMessageToHandler(ACP_OUTPUT_LOGONTYPE, m_hHeldAnswerAcp,
                                                            LogonTypeOfServer());
}
