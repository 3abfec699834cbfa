// What waits to be sent to a client, bounded: every message queued for the
// to-client thread is counted against the connection's bound (notices, what
// others send it, also against a bound of their own and never up to the
// connection's bound); the reader
// waits before its next read while the count is over it; a connection over
// it before logon, over it for too long, past twice it, or whose send makes
// no progress for too long, ends with one warning line naming its address
// and user id.
#include "svrcom/client_comm_handler.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/client_source.h"
#include "svrcom/to_client_thread.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>

namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

size_t Kb(size_t bytes)
{
    return bytes / 1024;
}

} // namespace

void CClientCommHandler::SetSendLimits(const ClientSendLimits& limits)
{
    m_sendLimits = limits;
    m_pSendQueue->SetBound(limits.queueBytes);
    m_pInputBound->SetBound(limits.queuedKeys);
}

bool CClientCommHandler::CountQueued(size_t bytes)
{
    switch (m_pSendQueue->Add(bytes)) {
    case CSendQueueBound::Admit::Counted:
        return true;
    case CSendQueueBound::Admit::PastCeiling:
        // Any thread may post here, some holding their own locks: the
        // manager's thread logs the end and stops the connection.
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_SHUTSYSTEM, AsParam(), KV_SHUTSYSTEM_SEND_QUEUE);
        return false;
    case CSendQueueBound::Admit::Refused:
    case CSendQueueBound::Admit::Full:
        break;
    }
    return false;
}

CClientCommHandler::NoticeResult CClientCommHandler::PostNoticeToHandler(uint32_t messageId, uintptr_t wParam,
                                                                         uintptr_t lParam, const NoticeSender& sender)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::PostNoticeToHandler");
    const bool extended = messageId >= ACP_INPUT_STRING && messageId <= AcpHeader::kLastId;
    if (messageId == ACP_OUTPUT_DELTA || (extended && wParam == 0) || !CToClientThread::TakesMessage(messageId) ||
        IsContractedAcpId(AcpReceiver::ToClient, messageId)) {
        KVN_LOG(LOG_ERROR, "Message not sent to clients. msgid: 0x%x", messageId);
        return NoticeResult::Gone;
    }
    const std::shared_ptr<kvn::MessageQueue> queue = ToClientQueue();
    if (!queue || m_bShutSystem)
        return NoticeResult::Gone;
    const kvn::Message message{messageId, wParam, static_cast<intptr_t>(lParam)};
    const size_t bytes = CToClientThread::QueuedBytes(message);
    CNoticeBound::Refusal why = CNoticeBound::Refusal::None;
    auto notice = std::make_unique<CQueuedNotice>();
    notice->message = message;
    notice->ticket = NoticeRoomOf(sender.room)->Reserve(bytes, sender, why);
    if (!notice->ticket)
        return why == CNoticeBound::Refusal::SenderFull    ? NoticeResult::SenderFull
               : why == CNoticeBound::Refusal::SenderShare ? NoticeResult::SenderShare
                                                           : NoticeResult::Full;
    // Never the notice that takes the connection to its bound: the reader
    // would wait and the connection end for what others sent it.
    switch (m_pSendQueue->AddBelowBound(bytes)) {
    case CSendQueueBound::Admit::Counted:
        break;
    case CSendQueueBound::Admit::Full:
        return NoticeResult::Full;
    case CSendQueueBound::Admit::Refused:
    case CSendQueueBound::Admit::PastCeiling:
        return NoticeResult::Gone;
    }
    std::lock_guard pending(m_pendingLock);
    m_pending.CloseRuns();
    if (!queue->post(ACP_TOCLI_NOTICE, reinterpret_cast<uintptr_t>(notice.get()), 0)) {
        m_pSendQueue->Remove(bytes);
        return NoticeResult::Gone; // the ticket goes, the message stays the caller's
    }
    notice.release(); // the to-client thread's now
    return NoticeResult::Queued;
}

bool CClientCommHandler::EndForSendQueue(const std::string& reason)
{
    m_pSendQueue->Close();
    if (m_bSendQueueEnded.exchange(true))
        return false;
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::EndForSendQueue");
    const std::string userId = GetClientUserID();
    const char* shownId = userId.empty() ? "none" : userId.c_str();
    if (m_bLoggedOn) {
        KVN_LOG(LOG_WARNING, "Connection from %s (user id %s) closed: %s", GetClientLocation().c_str(), shownId,
                reason.c_str());
    } else {
        // A stranger's: within the strangers' budget of lines.
        KVN_LOG_STRANGER(SourceForLog(GetSourceKey()), LOG_WARNING, "Connection from %s (user id %s) closed: %s",
                         GetClientLocation().c_str(), shownId, reason.c_str());
    }
    return true;
}

bool CClientCommHandler::WaitForSendRoom()
{
    if (!m_pSendQueue->IsOver())
        return true;
    const size_t bound = m_pSendQueue->GetBound();
    if (!m_bLoggedOn) {
        EndForSendQueue(Format("%zu KB wait to be sent before logon, over its bound of %zu KB",
                               Kb(m_pSendQueue->Queued()), Kb(bound)));
        return false;
    }
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::WaitForSendRoom");
    KVN_LOG(LOG_TRACE, "Reading from %s waits: %zu bytes wait to be sent, its bound is %zu",
            GetClientLocation().c_str(), m_pSendQueue->Queued(), bound);
    if (!m_pSendQueue->WaitForRoom())
        return false;
    KVN_LOG(LOG_TRACE, "Reading from %s goes on: %zu bytes wait to be sent", GetClientLocation().c_str(),
            m_pSendQueue->Queued());
    return true;
}

bool CClientCommHandler::CheckSendHealth()
{
    if (m_bShutSystem)
        return false;
    const kvn::TimePoint now = m_clock.now();
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const int64_t writeStart = m_tWriteStartMs.load();
    std::string reason;
    if (writeStart != kNoWrite && nowMs - writeStart >= int64_t{m_sendLimits.stalledSendSeconds} * 1000) {
        reason = Format("nothing could be sent to it for %d seconds", m_sendLimits.stalledSendSeconds);
    } else if (const std::optional<kvn::TimePoint> since = m_pSendQueue->OverSince()) {
        const size_t bound = Kb(m_pSendQueue->GetBound());
        if (!m_bLoggedOn)
            reason = Format("%zu KB wait to be sent before logon, over its bound of %zu KB",
                            Kb(m_pSendQueue->Queued()), bound);
        else if (now - *since >= std::chrono::seconds(m_sendLimits.overSeconds))
            reason = Format("more than its bound of %zu KB has waited to be sent for %d seconds", bound,
                            m_sendLimits.overSeconds);
    }
    if (reason.empty())
        return false;
    EndForSendQueue(reason);
    // The reader ends on the cancel (or leaves its wait) and the
    // connection's stop follows; the blocked write fails at once.
    CancelReader();
    return true;
}

void CClientCommHandler::ShutSystemForSendQueue()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::ShutSystemForSendQueue");
    EndForSendQueue(Format("more than twice its bound of %zu KB was to wait to be sent",
                           Kb(m_pSendQueue->GetBound())));
    CancelReader();
}
