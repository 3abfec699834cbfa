// What the client sends: the two send paths of the to-server thread with
// their downgrade hooks, the link's timers and the delivery of accumulated
// screens.
#include "clicom/server_comm_handler.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "basui/kvn_thread.h"
#include "client/client_messages.h"
#include "clicom/to_server_thread.h"
#include "device/device.h"
#include "emul2/emul_keys.h"
#include "log/trace.h"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

namespace {

// The counterpart of WordAt on the receiving side: lowest byte first, so 0x1234 is written as 34
// 12 00 00.
void PutWord(uint8_t* at, uint32_t v)
{
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
    at[2] = static_cast<uint8_t>(v >> 16);
    at[3] = static_cast<uint8_t>(v >> 24);
}

// The 24-byte header as it travels: word 0 and the element word are 0.
void PutHeader(uint8_t* at, uint32_t msgid, uint32_t length, uint32_t hAcp, uint32_t lParam)
{
    PutWord(at, 0);
    PutWord(at + 4, msgid);
    PutWord(at + 8, length);
    PutWord(at + 12, hAcp);
    PutWord(at + 16, lParam);
    PutWord(at + 20, 0);
}

constexpr uint32_t kNoSessionHAcp = ACP_HSESSION_NONE;

} // namespace

// Consumes message on every path, so the caller is done with it whatever is returned. True means
// only that the message was queued; PostExtendedMessageToServerExe does the writing.
bool CServerCommHandler::PostExtendedMessageToHandler(uint32_t messageId, CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::PostExtendedMessageToHandler");
    if (!message)
        return false;
    // Checked before queuing, because a message without a send handler would have nobody on the
    // other thread to release its buffer.
    if (!CToServerThread::MapsMessage(messageId)) {
        KVN_LOG(LOG_ERROR, "No send handler for msgid: %d. Message not sent.", messageId);
        message->Release(1);
        return false;
    }
    if (PostToServerThread(messageId, reinterpret_cast<uintptr_t>(message), 0))
        return true;
    KVN_LOG(LOG_TRACE, "ToServer thread not running. Message not sent. msgid: %d", messageId);
    message->Release(1);
    return false;
}

// Queues two plain values, so a failed post leaves nothing to release. As with the extended path,
// true does not mean that the server has received anything.
bool CServerCommHandler::PostImmediateMessageToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::PostImmediateMessageToHandler");
    if (PostToServerThread(messageId, wParam, static_cast<intptr_t>(lParam)))
        return true;
    KVN_LOG(LOG_TRACE, "ToServer thread not running. Message not sent. msgid: %d", messageId);
    return false;
}

// Returns true only when all bytes are written, at once for length 0. After a failure part of the
// data may already be out. failureText must take one number, the device's last error.
bool CServerCommHandler::WriteToDevice(const uint8_t* data, size_t length, const char* failureText)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::WriteToDevice");
    if (!m_pDevice)
        return false;
    size_t remaining = length;
    while (remaining > 0) {
        // A write may take only part: if 60 of 100 bytes are accepted, remaining is 40 and the
        // next write starts at byte 60.
        const size_t n = m_pDevice->Write(data + (length - remaining), remaining);
        if (n > 0) {
            // Without min, a count larger than the one asked for would wrap the unsigned remaining
            // round to a huge value.
            remaining -= std::min(n, remaining);
            continue;
        }
        // No data is not treated as a failure: nothing was taken, so the same bytes are offered
        // again.
        if (m_pDevice->m_nLastError == KV_DEVICE_NO_DATA)
            continue;
        KVN_LOG(LOG_TRACE, failureText, m_pDevice->m_nLastError.load());
        return false;
    }
    return true;
}

// Once past the null check, all paths lead to the single release at the end, including a bad
// length, disabled communication and a failed write. Do not add an early return between them.
int CServerCommHandler::PostExtendedMessageToServerExe(CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::PostExtendedMessageToServerExe");
    if (!message)
        return 0;
    KVN_LOG(LOG_TRACE, "At entry. cbAcpBuf: %d  hSession: %d msgid: %d", message->cbLength,
            message->GetSessionHandle(), message->msgid);
    int result = 0;
    // A length of exactly 24 is refused too: a bare header has no body and belongs to the
    // immediate path.
    if (message->cbLength <= AcpHeader::kSize || message->cbLength > AcpHeader::kMaxLength) {
        KVN_LOG(LOG_ERROR, "Invalid message length. Message not sent. msgid: %d cbAcpBuf: %d", message->msgid,
                message->cbLength);
    } else if (IsCommunicationDisabled()) {
        KVN_LOG(LOG_TRACE, "Communication disabled.  Cannot send message to server application.");
    } else if (CAcpBuf* toSend = DowngradeExtendedMessageToServer(message, m_downgradeArea)) {
        // toSend is either message itself or the form made for an older server. Everything sent
        // and logged below comes from toSend, while the release at the end is for message.
        if (toSend == message)
            KVN_LOG(LOG_TRACE, "Downgrading not required. msgid: %d cbAcpBuf: %d hSession: %d lparam: %d",
                    toSend->msgid, toSend->cbLength, toSend->GetSessionHandle(), toSend->lparam);
        else
            KVN_LOG(LOG_TRACE, "Message downgraded. msgid: %d cbAcpBuf: %d hSession: %d lparam: %d", toSend->msgid,
                    toSend->cbLength, toSend->GetSessionHandle(), toSend->lparam);
        if (const char* name = CKvnThread::AcpMessageName(toSend->msgid))
            KVN_LOG(LOG_TRACE, "Beginning send of message to server. msgid: %s", name);
        else
            KVN_LOG(LOG_TRACE, "Beginning send of message to server. msgid: %d", toSend->msgid);
        KVN_LOG(LOG_TRACE, "cbAcpBuf: %d lparam: %d hSession: %d", toSend->cbLength, toSend->lparam,
                toSend->GetSessionHandle());
        // Header and body go out as one block. The header is written anew field by field and the
        // body follows at byte 24; the buffer is a member, so its storage is reused from one send
        // to the next.
        m_sendImage.resize(toSend->cbLength);
        PutHeader(m_sendImage.data(), toSend->msgid, toSend->cbLength, toSend->hAcp, toSend->lparam);
        const std::span<const uint8_t> body = std::as_const(*toSend).Body();
        std::copy(body.begin(), body.end(), m_sendImage.begin() + AcpHeader::kSize);
        if (WriteToDevice(m_sendImage.data(), m_sendImage.size(), "DeviceWrite failure. LastError: %d")) {
            result = 1;
            KVN_LOG(LOG_TRACE, "Send succeeded. msgid: %d hSession: %d cbSend: %d", toSend->msgid,
                    toSend->GetSessionHandle(), toSend->cbLength);
        } else {
            KVN_LOG(LOG_TRACE, "Send failed. msgid: %d hSession: %d", toSend->msgid, toSend->GetSessionHandle());
        }
    }
    message->Release(1);
    return result;
}

int CServerCommHandler::PostImmediateMessageToServerExe(uint32_t messageId, uintptr_t wParam, uintptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::PostImmediateMessageToServerExe");
    if (IsCommunicationDisabled()) {
        KVN_LOG(LOG_TRACE, "Communication disabled.  Cannot send message to server application.");
        return 0;
    }
    // The hook runs before the header is filled from these same variables, so whatever it changes
    // in them is what travels.
    if (!DowngradeImmediateMessageToServer(messageId, wParam, lParam)) {
        KVN_LOG(LOG_TRACE, "Non-downgradable message. msgid: %d cbAcpBuf: %d", messageId, 24);
        return 0;
    }
    uint8_t image[AcpHeader::kSize];
    // wParam goes out as hAcp. Both values are cut to their low 32 bits, since the header has no
    // room for more.
    PutHeader(image, messageId, AcpHeader::kSize, static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
    if (trace.Enabled(LOG_TRACE)) {
        if (const char* name = CKvnThread::AcpMessageName(messageId))
            KVN_LOG(LOG_TRACE, "Beginning send of message to server. msgid: %s", name);
        else
            KVN_LOG(LOG_TRACE, "Beginning send of message to server. msgid: %d", messageId);
        // A keystroke's value may be a typed character of a password.
        if (messageId == ACP_INPUT_KEYSTROKE)
            KVN_LOG(LOG_TRACE, "cbAcpBuf: %d lparam: %s", 24,
                    kvn::emul::KeyForLog(static_cast<uint32_t>(lParam)).c_str());
        else
            KVN_LOG(LOG_TRACE, "cbAcpBuf: %d lparam: %d", 24, static_cast<uint32_t>(lParam));
    }
    const bool sent = WriteToDevice(image, sizeof image, "DeviceWrite failure. errno: %d");
    // Comes after the write, which may loop for some time, and runs whether or not the write
    // worked.
    StartTimer();
    if (sent) {
        KVN_LOG(LOG_TRACE, "Send succeeded. sendSize: %d.", 24);
        return 1;
    }
    KVN_LOG(LOG_TRACE, "Send failed.");
    return 0;
}

// The server has not answered the connect request in time. The id is cleared so that a late answer
// in PostMessageFromServer finds 0 and does not try to kill the timer again.
void CServerCommHandler::OnConnectTimer(uint32_t timerId)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CToServerThread::OnTimer");
    if (m_toServerQueue)
        m_toServerQueue->killTimer(timerId);
    m_nConnectTimerId = 0;
    KVN_LOG(LOG_TRACE, "Connect request timer expired");
    const std::string name = GetServerName();
    LogClientMessageEx(static_cast<CCommHandler*>(nullptr), 16106, kNoSessionHAcp, name.c_str());
    if (m_pDevice)
        m_pDevice->CancelBlocking();
}

// Works in two stages: the first expiry logs a warning and starts the second timer, and the second
// asks the client manager to shut the server. A file exchange in progress postpones either stage.
void CServerCommHandler::OnInactivityTimer(uint32_t timerId)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CToServerThread::OnTimer");
    // An expiry may already be queued when its timer is replaced. Acting on it would count against
    // the new period, so only the current id is accepted.
    if (timerId != m_nInactivityTimerId.load()) {
        // A timer this link no longer runs.
        if (m_toServerQueue)
            m_toServerQueue->killTimer(timerId);
        return;
    }
    if (m_nFileRequests != 0 || m_nFileResponses != 0) {
        // A configuration transfer is under way.
        StartTimer();
        return;
    }
    const std::string name = GetServerName();
    if (m_bSecondStage) {
        // The timer is stopped before the shutdown is asked for, so that it cannot expire again
        // and post a second request.
        if (const uint32_t id = m_nInactivityTimerId.exchange(0); id && m_toServerQueue)
            m_toServerQueue->killTimer(id);
        LogClientMessageEx(this, 16102, kNoSessionHAcp, name.c_str());
        ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSERVER, reinterpret_cast<uintptr_t>(this), 0);
        return;
    }
    // The period is in milliseconds and the division drops the rest: 90000 gives 90 seconds, 1500
    // gives 1.
    const std::string text = std::to_string(m_nSecondPeriod / 1000) + " seconds on server " + name;
    LogClientMessageEx(this, 16104, kNoSessionHAcp, text.c_str());
    Start2ndTimer();
}

bool CServerCommHandler::ReadyBesideAccumulated(const CAcpQueueSet& set) const
{
    // Under the accumulation lock. The held-back screens occupy elements of
    // the set themselves (two sessions fill the 2-element pool above its
    // ready mark of 1): they are not counted, or the set could never become
    // ready while they wait.
    for (int32_t i = 0; i < set.GetQueueCount(); ++i) {
        const CAcpQueue* pool = set.GetQueue(i);
        int32_t held = 0;
        // A held screen counts only against the pool its element came from; one without an element
        // header counts against none.
        for (const AccumulatedScreen& s : m_accumulated)
            held += s.screen->pElemHdr && s.screen->pElemHdr->GetQueue() == pool ? 1 : 0;
        // Each pool has to pass on its own. With a ready mark of 1, three elements in use and one
        // of them held leave 2, so the set is not ready; with two held, 1 is left and it passes.
        if (pool->GetCurrent() - held > pool->GetReadyMark())
            return false;
    }
    return true;
}

// Delivers all held screens at once or none of them, and in the second case queues another check
// for itself.
void CServerCommHandler::DeliverAccumulatedScreens(uintptr_t wParam)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CToServerThread::OnCheckQueue");
    std::lock_guard lock(m_accumulationLock);
    // With nothing held no new check is queued, which is what ends the polling.
    if (m_accumulated.empty())
        return;
    CAcpQueueSet* set = m_pFromServerQueueSet.get();
    if (set && ReadyBesideAccumulated(*set)) {
        set->GetQueueReadyStatus(); // clears the full flag once the set is ready as a whole
        KVN_LOG(LOG_TRACE, "FromServer queue ready. Applying delta.");
        for (AccumulatedScreen& s : m_accumulated) {
            // The buffer was created as a full screen, but cells still marked unchanged make it a
            // delta. Its own msgid must agree with the id it is posted under, and it has to be set
            // first because the post gives the buffer away.
            s.screen->msgid = ACP_OUTPUT_FULLSCREEN_DELTA;
            // The console lock is taken inside the accumulation lock.
            PostToConsole(s.hSession, ACP_OUTPUT_FULLSCREEN_DELTA, s.screen->hAcp, s.screen, 0,
                          "No session to receive message. Server: %s Session: %d msgid: %d");
        }
        // PostToConsole has consumed each reference, even for a session without a console. The
        // entries are therefore dropped without a release, and under the same lock, so that
        // AccumulateScreen cannot find a stale pointer.
        m_accumulated.clear();
        return;
    }
    KVN_LOG(LOG_TRACE, "FromServer queue not ready.");
    // Each folded update posts a check of its own. Testing the queue first stops these from
    // multiplying, since one waiting check covers all sessions.
    if (m_toServerQueue && !m_toServerQueue->hasQueued(ACP_TOSVR_CHECKQUEUE))
        m_toServerQueue->post(ACP_TOSVR_CHECKQUEUE, wParam, 0);
    std::this_thread::yield();
}
