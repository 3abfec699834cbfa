// A connection from the network until its user logs on: its place among
// the connections waiting for logon, and the end of a wait that took too
// long.
#include "svrcom/client_comm_handler.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_logon.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/bytes.h"
#include "svrcom/acp_wire.h"
#include "svrcom/client_source.h"

#include <algorithm>
#include <chrono>
#include <span>

namespace {

// The longest user id or password a logon may carry.
constexpr uint32_t kMaxLogonText = 255;

} // namespace

void CClientCommHandler::WaitForLogon(std::unique_ptr<CLogonWaitGate::Place> place, int limitSeconds)
{
    std::lock_guard guard(m_lock);
    m_pLogonWait = std::move(place);
    if (m_pLogonWait)
        m_pLogonWait->SetClose([this] { return CloseToMakeRoom(); });
    m_nLogonLimitSeconds = limitSeconds;
    m_tLogonWaitEnd = m_clock.now() + std::chrono::seconds(limitSeconds);
}

bool CClientCommHandler::CloseToMakeRoom()
{
    {
        std::lock_guard guard(m_lock);
        if (!m_pLogonWait || !m_tLogonWaitEnd)
            return false; // logged on meanwhile, or ending already
        m_tLogonWaitEnd.reset(); // the place goes with the handler
        KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::CloseToMakeRoom");
        KVN_LOG(LOG_STATE, "Connection from %s waiting for logon closed to make room", m_strClientLocation.c_str());
    }
    // The reader ends on the cancel and the connection's stop follows.
    CancelReader();
    return true;
}

void CClientCommHandler::SetLogonInProgress(bool inProgress)
{
    std::lock_guard guard(m_lock);
    if (m_pLogonWait)
        m_pLogonWait->SetLogonInProgress(inProgress);
}

std::string CClientCommHandler::GetSourceKey()
{
    std::lock_guard guard(m_lock);
    return m_pDevice ? ClientSourceOf(*m_pDevice) : std::string();
}

std::shared_ptr<kvn::LogConnection> CClientCommHandler::LogConnection()
{
    std::lock_guard guard(m_lock);
    if (!m_logConnection)
        m_logConnection =
            std::make_shared<kvn::LogConnection>(SourceForLog(m_pDevice ? ClientSourceOf(*m_pDevice) : std::string()));
    return m_logConnection;
}

void CClientCommHandler::LoggedOn()
{
    m_bLoggedOn.store(true);
    LogConnection()->SetLoggedOn();
    std::lock_guard guard(m_lock);
    if (m_pLogonWait)
        m_pLogonWait->LogonAnswered();
    m_pLogonWait.reset();
    m_tLogonWaitEnd.reset();
}

bool CClientCommHandler::CheckLogonWait()
{
    if (m_bShutSystem)
        return false;
    {
        std::lock_guard guard(m_lock);
        if (!m_tLogonWaitEnd || m_clock.now() < *m_tLogonWaitEnd)
            return false;
        m_tLogonWaitEnd.reset(); // the place goes with the handler
        KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::CheckLogonWait");
        const std::string source = SourceForLog(GetSourceKey());
        KVN_LOG_STRANGER(source, LOG_WARNING, "Connection from %s closed: no logon within %d seconds",
                         source.c_str(), m_nLogonLimitSeconds);
    }
    // The reader ends on the cancel and the connection's stop follows.
    CancelReader();
    return true;
}

void CClientCommHandler::LogonAnswerSent()
{
    {
        // Its end from now on is no stranger's churn.
        std::lock_guard guard(m_lock);
        if (m_pLogonWait)
            m_pLogonWait->LogonAnswered();
    }
    if (!m_bEndAfterLogonAnswer.exchange(false))
        return;
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::LogonAnswerSent");
    KVN_LOG(LOG_STATE, "Connection from %s ends after its logon answer", GetClientLocation().c_str());
    CancelReader();
}

bool CClientCommHandler::RefuseOverlongLogon(const AcpHeader& header, const std::vector<uint8_t>& image)
{
    const uint32_t longest = LongestLogonText(header.msgid, image);
    if (longest <= kMaxLogonText)
        return false;
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::RefuseOverlongLogon");
    const std::string source = SourceForLog(GetSourceKey());
    KVN_LOG_STRANGER(source, LOG_WARNING, "Logon request from %s with a text of %u bytes refused; the connection ends",
                     source.c_str(), longest);
    CAcpLoginResponse* response = CAcpLoginResponse::Create(header.hAcp, KV_NOTAUTHORIZED, {}, 0, 0);
    if (!response) {
        CancelReader();
        return true;
    }
    EndAfterLogonAnswer();
    if (!PostExtendedMessageToHandler(ACP_RESPONSE_LOGINCLIENT, response)) {
        response->Release();
        CancelReader();
    }
    return true;
}
