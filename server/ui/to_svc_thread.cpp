/*
 * Writes the server's records to the service pipe from one message loop, so one record is finished
 * before the next begins. Start and stop pass through the same queue: a start request posts a
 * notify to this thread, which answers the handler. A stop request cancels the pipe and posts a
 * notify, which posts the destroy message that quits the queue; ExitInstance sends the stop
 * answer. The device is fetched from the shared link for each record, so a record handled while
 * none is set is dropped with an error in the log.
 */
#include "server/ui/to_svc_thread.h"

#include "acp/acp_ids.h"
#include "device/device_ipc.h"
#include "log/trace.h"

#include <algorithm>

const AcpMessageEntry s_toSvcMap[] = {
    KVN_ON_MESSAGE(ACP_TOSVC_DESTROY, CToSvcThread, OnDestroy),
    KVN_ON_MESSAGE(ACP_TOSVC_INITSYSTEM, CToSvcThread, OnInitSystem),
    KVN_ON_MESSAGE(ACP_TOSVC_SHUTSYSTEM, CToSvcThread, OnShutSystem),
    KVN_ON_MESSAGE(ACP_TOSVC_INITNOTIFY, CToSvcThread, OnInitNotify),
    KVN_ON_MESSAGE(ACP_TOSVC_SHUTNOTIFY, CToSvcThread, OnShutNotify),
    KVN_ON_MESSAGE(ACP_TOSVC_SERVERID, CToSvcThread, OnServerId),
    KVN_ON_MESSAGE(ACP_TOSVC_SERVERSTATUS, CToSvcThread, OnServerStatus),
};
KVN_IMPLEMENT_MESSAGE_MAP(CToSvcThread, CKvnThread, s_toSvcMap)

CToSvcThread::CToSvcThread(std::shared_ptr<CSvcLink> link)
    : m_pLink(std::move(link))
{
}

bool CToSvcThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CToSvcThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CToSvcThread.", static_cast<int>(GetThreadId()));
    return true;
}

int CToSvcThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CToSvcThread::ExitInstance");
    // The handler gets its stop answer here, not from OnShutNotify, which just moves the stop on
    // to the destroy message.
    m_pLink->Owner().PostAcpMessageToSvcHandler(ACP_SVCHNDLR_SHUTNOTIFY, KV_TOSVC_THREAD, 1);
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CToSvcThread.", static_cast<int>(GetThreadId()));
    return CKvnThread::ExitInstance();
}

void CToSvcThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    // Both messages own a heap record through lParam. OnServerId and OnServerStatus free it when
    // they run; a message released without reaching them must free it here, or the record leaks.
    if (msg.id == ACP_TOSVC_SERVERID || msg.id == ACP_TOSVC_SERVERSTATUS)
        delete reinterpret_cast<CSvcRecord*>(msg.lParam);
    else
        CKvnThread::ReleaseQueuedMessage(msg);
}

void CToSvcThread::OnDestroy(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CToSvcThread::OnDestroy");
    queue().quit(0);
}

void CToSvcThread::OnInitSystem(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CToSvcThread::OnInitSystem");
    PostAcpMessage(ACP_TOSVC_INITNOTIFY, KV_TOSVC_THREAD, 1);
}

void CToSvcThread::OnShutSystem(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CToSvcThread::OnShutSystem");
    // Every record queued before the stop has been written: the pipe is
    // done with. The cancel also ends the reader's blocked read.
    if (auto device = m_pLink->Device())
        device->CancelBlocking();
    PostAcpMessage(ACP_TOSVC_SHUTNOTIFY, KV_TOSVC_THREAD, 1);
}

void CToSvcThread::OnInitNotify(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CToSvcThread::OnInitNotify");
    m_pLink->Owner().PostAcpMessageToSvcHandler(ACP_SVCHNDLR_INITNOTIFY, KV_TOSVC_THREAD, 1);
}

void CToSvcThread::OnShutNotify(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CToSvcThread::OnShutNotify");
    PostAcpMessage(ACP_TOSVC_DESTROY, 0, 0);
}

void CToSvcThread::OnServerId(uintptr_t, intptr_t record)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CToSvcThread::OnServerId");
    // Ownership is taken first, so the record is freed whether the write succeeds, fails or finds
    // no device.
    std::unique_ptr<CSvcRecord> owned(reinterpret_cast<CSvcRecord*>(record));
    KVN_LOG(LOG_STATE, "Received ACP_TOSVC_SERVERID");
    if (owned)
        SendMessageToService(*owned);
}

void CToSvcThread::OnServerStatus(uintptr_t, intptr_t record)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CToSvcThread::OnServerStatus");
    std::unique_ptr<CSvcRecord> owned(reinterpret_cast<CSvcRecord*>(record));
    KVN_LOG(LOG_STATE, "Received ACP_TOSVC_SERVERSTATUS");
    if (owned)
        SendMessageToService(*owned);
}

bool CToSvcThread::SendMessageToService(const CSvcRecord& record)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CToSvcThread::SendMessageToService");
    // The server builds its records itself: their length always fits.
    const uint32_t msglen = std::min<uint32_t>(SvcRecordWord(record, 4), KVSVC_RECORD_SIZE);
    KVN_LOG(LOG_STATE, "msglen: %d", static_cast<int>(msglen));
    // This copy of the shared_ptr keeps the device alive through the writes, even if the link's
    // device is cleared meanwhile.
    const std::shared_ptr<CDeviceIpc> device = m_pLink->Device();
    if (!device) {
        KVN_LOG(LOG_ERROR, "Service pipe not open. Message not sent: %d", static_cast<int>(msglen));
        return false;
    }
    size_t written = 0;
    // Write may take fewer bytes than offered: after 60 of 100, the next pass offers the 40 bytes
    // from offset 60. A result of 0 ends the loop, which would otherwise spin.
    while (written < msglen) {
        const size_t n = device->Write(record.data() + written, msglen - written);
        if (n == 0)
            break;
        written += n;
    }
    // A length word of 0 skips the loop and counts as a failure, since nothing was sent.
    if (written == msglen && written > 0) {
        KVN_LOG(LOG_TRACE, "Message write succeeded. Bytes written: %d", static_cast<int>(written));
        return true;
    }
    KVN_LOG(LOG_ERROR, "Message write failed. nLastError: 0x%x", static_cast<unsigned>(device->m_nLastError.load()));
    return false;
}
